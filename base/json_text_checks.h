// What the tests and the fuzz target of base/json_text.h hold its reader and
// writer to: the JSON library's own trees and texts.
#pragma once

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::testing {

// Equal values of the same kinds all the way down; the library's own ==
// takes 1, 1u and 1.0 for one another.
inline bool sameJSONTree(const nlohmann::json& a, const nlohmann::json& b) {
    using Json = nlohmann::json;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        const auto& x = a.get_ref<const Json::object_t&>();
        const auto& y = b.get_ref<const Json::object_t&>();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k)
            if (i->first != k->first || !sameJSONTree(i->second, k->second)) return false;
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameJSONTree(a[i], b[i])) return false;
        return true;
    }
    case Json::value_t::number_float: {
        // Bit for bit, so that -0.0 and 0.0 stay apart.
        const double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
    }
}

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
