// The small rules of the settings editor that other views share: the memory
// size as text, the checks of a port forward's host address, disk sizes,
// MAC addresses and port texts. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app {

// "8 GB" for a whole number of GiB, else one decimal ("1.5 GB"), with a
// full stop in every locale and no grouping.
std::string formatMemoryGB(std::uint64_t memoryMB);

// "localhost" in any case, or an IPv4 or IPv6 address the system's parser
// takes; white space and line breaks around it are ignored.
bool isValidHostAddress(std::string_view text);
// Exactly "0.0.0.0", "::" or "0:0:0:0:0:0:0:0" once trimmed.
bool isAllInterfacesAddress(std::string_view text);
// Trimmed of white space and line breaks (U+0085 and the Unicode spaces too).
std::string trimmedHostText(std::string_view text);

// A whole number of GB from 1 to 16384, the fraction cut; none otherwise.
std::optional<std::uint64_t> validDiskSizeGB(double sizeGB);

// The platform's MAC parser accepts the text.
bool isValidMACAddress(const std::string& text);
// A new random locally administered unicast address, lower-case hex.
std::string randomMACAddressText();

// A port from 1 to 65535 in text that, trimmed, is a decimal integer with an
// optional sign; none otherwise.
std::optional<std::uint16_t> parsePort(std::string_view text);
// A port field's number clamped to 1…65535.
std::uint16_t clampedPort(std::int64_t value);

// A whole number typed into a number field: digits with an optional sign,
// surrounded by blanks at most; none for anything else.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

}  // namespace corvane::app
