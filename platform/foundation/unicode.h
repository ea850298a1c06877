// Unicode text handling through ICU, so that lengths and word boundaries are
// counted the way a user sees the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The extended grapheme clusters of UTF-8 text, each as its own UTF-8 string.
std::vector<std::string> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);
// The first `count` grapheme clusters of `text` (all of it when shorter).
std::string prefixGraphemes(std::string_view text, std::size_t count);

// Code points of UTF-8 text; ill-formed sequences read as U+FFFD.
std::vector<char32_t> codePoints(std::string_view text);
std::string utf8FromCodePoint(char32_t codePoint);

// General categories L* (letters), M* (marks), N* (numbers).
bool isLetter(char32_t codePoint);
bool isMark(char32_t codePoint);
bool isNumber(char32_t codePoint);
bool isWhitespaceOrNewline(char32_t codePoint);

// Full Unicode lower-casing (locale-independent).
std::string lowercased(std::string_view text);
// Case folding for caseless comparison.
std::string caseFolded(std::string_view text);
// The canonical composed form (NFC), so that canonically equivalent texts
// are the same bytes; UTF-8 bytes then compare in code-point order.
std::string nfcNormalized(std::string_view text);
// The user's locale's case-insensitive ordering (a collator of secondary
// strength): negative when `a` comes first, 0 when they compare equal.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);
// Trims white space and new lines at both ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace corvane::platform
