/*
 * Trims, splits and cuts UTF-8 text for the forms and orders names for lists. Trimming, line
 * splitting and cutting by characters all step through the text with codePointAt, so a multi-byte
 * character is never cut in two. A stray byte counts as one character, which keeps these loops
 * moving forward on malformed text. splitKeyFields and finderOrderLess look only at ASCII
 * characters and work on single bytes. Nothing is shared between calls.
 */
#include "app/create/form_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace corvane::app {

namespace {

// The code point at `i` and its length in bytes (1 for a stray byte).
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view text, std::size_t i)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the tests
    // on the lead byte would fail.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The top bits of the first byte give the length: 0xC2 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 0xE, so three.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is treated as a stray byte, so the loop below
    // can't read past the end.
    if (i + length > text.size()) length = 1;
    // The lead byte gives its low bits and each following byte six more. For C2 A0 that is 0x02,
    // then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    std::uint32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(i + k) & 0x3F);
    return {value, length};
}

bool isSpaceSeparator(std::uint32_t c)
{
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool isLineBreak(std::uint32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

template <class Blank>
std::string trimBy(std::string_view text, Blank blank)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [c, length] = codePointAt(text, start);
        if (!blank(c)) break;
        start += length;
    }
    // The end is found by walking forward, because a character's length is known from its first
    // byte only. It moves past each character that isn't blank, so for " a b " it stops at 4 and
    // the result is "a b". Blank text leaves it at start, giving an empty result.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        const auto [c, length] = codePointAt(text, i);
        i += length;
        if (!blank(c)) end = i;
    }
    return std::string(text.substr(start, end - start));
}

std::vector<std::size_t> characterStarts(std::string_view text)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); i += codePointAt(text, i).second) starts.push_back(i);
    return starts;
}

}  // namespace

std::string trimSpaces(std::string_view text)
{
    return trimBy(text, [](std::uint32_t c) { return c == '\t' || isSpaceSeparator(c); });
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trimBy(text, [](std::uint32_t c) { return c == '\t' || isSpaceSeparator(c) || isLineBreak(c); });
}

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = codePointAt(text, i);
        if (isLineBreak(c)) {
            // This drops empty pieces and also makes CR LF one break: CR ends the piece, and LF
            // then finds nothing collected.
            if (!current.empty()) lines.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, length));
        }
        i += length;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::vector<std::string> splitKeyFields(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        // With two fields taken, the rest goes in whole, inner spaces included: "ssh-ed25519 AAAA
        // my laptop" ends with "my laptop".
        if (fields.size() == 2) {
            fields.emplace_back(line.substr(i));
            break;
        }
        // With no further space find gives npos, which min turns into the end of the line.
        const std::size_t end = std::min(line.find(' ', i), line.size());
        fields.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return fields;
}

std::string prefixCharacters(std::string_view text, std::size_t count)
{
    const auto starts = characterStarts(text);
    // Covers short and empty text, and guarantees that starts[count] exists below. For "éa" the
    // starts are 0 and 2, so one character is the first two bytes.
    if (starts.size() <= count) return std::string(text);
    return std::string(text.substr(0, starts[count]));
}

std::string suffixCharacters(std::string_view text, std::size_t count)
{
    const auto starts = characterStarts(text);
    if (starts.size() <= count) return std::string(text);
    return std::string(text.substr(starts[starts.size() - count]));
}

bool finderOrderLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            // Digit runs are compared as text, so their length can't overflow a number. Without
            // leading zeros the longer run is the larger: "VM 2" comes before "VM 10". One digit
            // always stays, so "000" becomes "0".
            std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ei;
            j = ej;
            continue;
        }
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[j]));
        if (x != y) return x < y;
        ++i;
        ++j;
    }
    // One name is the beginning of the other as far as these rules go; the one that ended comes
    // first.
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Reached for names such as "vm01" and "vm1", which the loop finds equal. Comparing bytes
    // keeps different names from counting as equivalent.
    return a < b;
}

}  // namespace corvane::app
