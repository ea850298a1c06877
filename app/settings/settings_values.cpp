/*
 * Turns what is typed into the settings form into checked values, and values back into text. Host
 * address checks run on the output of trimmedHostText, and parsePort builds on parseWholeNumber,
 * so a change to either helper reaches its callers too. Unusable input comes back as false or an
 * empty optional rather than an exception, while clampedPort pulls a number into range instead of
 * refusing it.
 */
#include "app/settings/settings_values.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/foundation/unicode.h"
#include "platform/vz/configuration.h"

namespace corvane::app {

std::string formatMemoryGB(std::uint64_t memoryMB)
{
    // The remainder decides the form: 8192 gives "8 GB" and 0 gives "0 GB", but 2047 is no
    // multiple of 1024 and rounds to "2.0 GB".
    if (memoryMB % 1024 == 0) return std::to_string(memoryMB / 1024) + " GB";
    // snprintf's "%.1f" follows the C locale, which the process never
    // changes: the separator is a full stop whatever the user's locale.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(memoryMB) / 1024.0);
    return buffer;
}

std::string trimmedHostText(std::string_view text)
{
    // Trimming works on code points, not bytes, because white space such as U+0085 takes two bytes
    // in UTF-8.
    const auto points = platform::codePoints(text);
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && platform::isWhitespaceOrNewline(points[first])) ++first;
    while (last > first && platform::isWhitespaceOrNewline(points[last - 1])) --last;
    std::string result;
    for (std::size_t i = first; i < last; ++i) result += platform::utf8FromCodePoint(points[i]);
    return result;
}

bool isValidHostAddress(std::string_view text)
{
    const std::string trimmed = trimmedHostText(text);
    if (trimmed.empty()) return false;
    if (platform::lowercased(trimmed) == "localhost") return true;
    // A NUL inside the text would make the parser judge only its start.
    if (trimmed.find('\0') != std::string::npos) return false;
    unsigned char address[16];
    if (::inet_pton(AF_INET, trimmed.c_str(), address) == 1) return true;
    return ::inet_pton(AF_INET6, trimmed.c_str(), address) == 1;
}

bool isAllInterfacesAddress(std::string_view text)
{
    // This compares spellings, not addresses: "0::0" is a valid host address but gives false here.
    const std::string trimmed = trimmedHostText(text);
    return trimmed == "0.0.0.0" || trimmed == "::" || trimmed == "0:0:0:0:0:0:0:0";
}

std::optional<std::uint64_t> validDiskSizeGB(double sizeGB)
{
    // The range is checked before the fraction is cut, so 16384.5 is refused rather than becoming
    // 16384.
    if (!(sizeGB >= 1.0) || !(sizeGB <= 16384.0)) return std::nullopt;  // NaN fails both
    return static_cast<std::uint64_t>(sizeGB);
}

bool isValidMACAddress(const std::string& text) { return vz::MACAddress::parse(text).has_value(); }

std::string randomMACAddressText() { return vz::MACAddress::randomLocallyAdministered().string(); }

std::optional<std::int64_t> parseWholeNumber(std::string_view text)
{
    const std::string trimmed = platform::trimmedWhitespace(text);
    std::string_view digits = trimmed;
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no leading plus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Stopping before the end means other characters follow, as in "80.5"; a number too large for
    // 64 bits sets the error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    const auto value = parseWholeNumber(text);
    // The check is made on the 64-bit value, since narrowing first would turn 65536 into 0.
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::uint16_t clampedPort(std::int64_t value)
{
    if (value < 1) return 1;
    if (value > 65535) return 65535;
    return static_cast<std::uint16_t>(value);
}

}  // namespace corvane::app
