// The fast paths under parseJSON and writeJSON's wire form. Both give exactly
// the bytes and trees of the JSON library's own parser and serializer (with
// the forward slash escaped, as every program of the system writes it), only
// without their per-character overhead: large replies spend most of their
// coding time here. Include only from the coding layer's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_instantiation.h"

namespace corvane::detail {

// Reads `bytes` when they are well-formed JSON nested at most `maxDepth`
// deep, into the very tree the JSON library's parser builds (the same number
// kinds, the last of duplicate keys winning). Returns false, with `out` left
// unspecified, for anything else (a syntax error, a byte order mark, a number
// that overflows, deeper nesting): the caller then takes the library's parser,
// which decides and words the failure.
bool readWellFormedJSON(std::string_view bytes, std::size_t maxDepth, nlohmann::json& out);

// The same reading, telling apart what it can't read: `malformed` is a syntax
// error the library's parser refuses as well (a reader that only needs to
// know the bytes are no JSON can stop there), `undecided` what only the
// library settles (a byte order mark, nesting past `maxDepth`, a number out
// of range, bytes holding a NUL, where the library's input ends).
enum class FastJSONReading { read, malformed, undecided };
FastJSONReading readJSONText(std::string_view bytes, std::size_t maxDepth, nlohmann::json& out);

// The pieces of the compact form, for the writers that go straight from a
// value to text: a string quoted and escaped (ill-formed UTF-8 replaced by
// U+FFFD, "/" written as "\/"), integers in decimal, and a double in the
// library's shortest form (std::invalid_argument when it is not finite).
void appendJSONString(std::string& out, std::string_view text);
void appendJSONInteger(std::string& out, std::int64_t value);
void appendJSONInteger(std::string& out, std::uint64_t value);
void appendJSONDouble(std::string& out, double value);

// The two compact forms of a parser's tree: the library's own, and the one
// the open value made of the tree writes (an unsigned number past the signed
// range as the double it becomes, what is no JSON data as null).
enum class CompactForm { library, openValue };

// Appends the compact form of `json`: what the library's dump() writes with
// ill-formed UTF-8 replaced by U+FFFD, but with every "/" written as "\/".
// Throws std::invalid_argument for a number that is not finite.
void appendCompactJSON(std::string& out, const nlohmann::json& json, CompactForm form = CompactForm::library);

}  // namespace corvane::detail
