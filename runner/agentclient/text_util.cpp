/*
 * Stateless text helpers: trimming and percent-encoding work byte by byte, while cutting to
 * characters and formatting numbers are handed to library calls.
 */
#include "runner/agentclient/text_util.h"

#include <fmt/format.h>

#include "platform/foundation/unicode.h"

namespace corvane::agent {

// The result is a view into the caller's storage, so it must not outlive that text.
std::string_view trimWhitespace(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed)
{
    std::string out;
    // Read as unsigned, so a byte above 0x7F formats as two hex digits: "é" in UTF-8 becomes
    // %C3%A9.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        // A NUL is escaped even when `alsoAllowed` contains one.
        if (unreserved || (c != 0 && alsoAllowed.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(fmt::format("%{:02X}", c));
        }
    }
    return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count)
{
    return platform::prefixGraphemes(text, count);
}

std::string formatOneDecimal(double value)
{
    return fmt::format("{:.1f}", value);
}

}  // namespace corvane::agent
