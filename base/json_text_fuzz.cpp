// Holds the fast JSON reader and the wire writer to the JSON library on
// arbitrary bytes: whatever the reader reads, the library must read into the
// same tree, and the writer must write what the library writes, both for the
// tree and for the bytes taken as one string. Any difference is a fault, as
// is a syntax error of the reader's that the library reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_coding.h"
#include "base/json_text_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::Json;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    Json fast;
    const auto reading = corvane::detail::readJSONText(bytes, corvane::kMaxJSONDepth, fast);
    const bool read = reading == corvane::detail::FastJSONReading::read;
    std::optional<Json> library;
    try {
        library = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception&) {
    }
    if (read && (!library || !corvane::testing::sameJSONTree(fast, *library))) std::abort();
    // What the reader calls malformed, readJSON reports as no JSON without
    // asking the library: the library must refuse it too.
    if (reading == corvane::detail::FastJSONReading::malformed && library) std::abort();

    const auto writesLikeTheLibrary = [](const Json& json) {
        std::string out;
        try {
            corvane::detail::appendCompactJSON(out, json);
        } catch (const std::invalid_argument&) {
            return true;  // a number that is not finite, which the parser never gives
        }
        return out == corvane::testing::libraryWireText(json);
    };
    if (library && !writesLikeTheLibrary(*library)) std::abort();
    if (!writesLikeTheLibrary(Json(std::string(bytes)))) std::abort();
    return 0;
}
