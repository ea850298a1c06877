// The sync sentinel that opens every host connection to a guest agent: one
// marker byte, then the host's session id, most significant byte first. The
// two parts are read apart because the agents answer a wrong marker and a
// short id differently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::agent {

inline constexpr unsigned char kSyncSentinelMarker = 0xFF;
inline constexpr std::size_t kSyncSentinelIDBytes = 4;

// The five bytes for a session id.
std::string syncSentinel(std::uint32_t sessionID);

// The four id bytes as eight lower-case hexadecimal digits, the form the
// agents log and compare.
std::string sentinelSessionID(const unsigned char (&bytes)[kSyncSentinelIDBytes]);

}  // namespace corvane::agent
