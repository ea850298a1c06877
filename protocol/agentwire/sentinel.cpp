/*
 * Packs a session id into the marker and four bytes, and turns four such bytes back into text;
 * both functions must agree on the byte order.
 */
#include "protocol/agentwire/sentinel.h"

#include <fmt/format.h>

namespace corvane::agent {

std::string syncSentinel(std::uint32_t sessionID)
{
    std::string bytes(1 + kSyncSentinelIDBytes, '\0');
    bytes[0] = static_cast<char>(kSyncSentinelMarker);
    bytes[1] = static_cast<char>((sessionID >> 24) & 0xFF);
    bytes[2] = static_cast<char>((sessionID >> 16) & 0xFF);
    bytes[3] = static_cast<char>((sessionID >> 8) & 0xFF);
    bytes[4] = static_cast<char>(sessionID & 0xFF);
    return bytes;
}

std::string sentinelSessionID(const unsigned char (&bytes)[kSyncSentinelIDBytes])
{
    // Widening first keeps the shift by 24 unsigned; bytes 00 00 01 2a give "0000012a".
    const std::uint32_t id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                             (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    return fmt::format("{:08x}", id);
}

}  // namespace corvane::agent
