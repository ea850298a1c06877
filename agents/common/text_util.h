// Small text helpers of the guest agent: trimming, splitting, Go-style
// quoting for log and error lines, percent decoding and lexical path
// cleaning. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent {

std::string_view trimSpace(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
// Splits at every occurrence of `separator` (empty pieces kept).
std::vector<std::string> split(std::string_view text, char separator);
// Splits at runs of white space; no empty pieces.
std::vector<std::string> fields(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// The text in double quotes with backslash escapes, as log lines and error
// texts show a value the user typed.
std::string quoteText(std::string_view text);

// Percent decoding by path-segment rules: escapes are decoded and a plus
// sign stays a plus sign. None for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it (never above the root of
// an absolute path), no trailing slash. An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// A decimal integer of exactly the whole text (an optional sign, digits).
std::optional<long long> parseInteger(std::string_view text);

// The last element of a path ("/a/b" → "b").
std::string baseName(std::string_view path);
// The folder of a path ("/a/b" → "/a", "b" → ".").
std::string dirName(std::string_view path);

// Lower-case hexadecimal digits of bytes.
std::string hexString(const unsigned char* data, std::size_t size);

}  // namespace corvane::agent
