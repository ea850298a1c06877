// Small text helpers shared by the agent client's parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace corvane::agent {

// UTF-8 with every byte that starts no well-formed sequence replaced by U+FFFD.
using corvane::repairedUTF8;

// Trims spaces, tabs, CR and LF at both ends.
std::string_view trimWhitespace(std::string_view text);

// Percent-encodes every byte except the unreserved characters and those in
// `alsoAllowed`.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed);

// The first `count` user-perceived characters of `text`.
std::string prefixCharacters(std::string_view text, std::size_t count);

// `value` with one decimal, as "%.1f" writes it.
std::string formatOneDecimal(double value);

// The session id as the sync sentinel carries it: 0xFF, then the id most
// significant byte first.
std::string syncSentinel(std::uint32_t sessionID);

}  // namespace corvane::agent
