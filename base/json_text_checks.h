// What the tests and the fuzz target of base/json_text.h hold its reader and
// writer to: the JSON library's own trees and texts.
#pragma once

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/coding_fwd.h"

namespace corvane::testing {

using ::corvane::sameJSONTree;

// The wire text as the library writes it: compact, ill-formed UTF-8 replaced,
// and then every slash escaped (a slash can stand only inside a string).
inline std::string libraryWireText(const nlohmann::json& json) {
    const std::string plain = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(plain.size());
    for (const char c : plain) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace corvane::testing
