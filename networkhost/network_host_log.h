// The network host's own log: "Corvane/logs/CorvaneNetworkHost.log" under
// Application Support, one line per message ("2025-03-04T05:06:07Z <message>"),
// each line also on standard error, which the service points at the host's
// launch log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvane::networkhost {

// Once a line takes the file to this size it is moved to "<file>.1" (one
// older file kept), so a host that runs for months stays within 16 MiB.
inline constexpr std::uint64_t kNetworkHostLogRotationBytes = 8u * 1024u * 1024u;

std::filesystem::path networkHostLogURL();

// Writes one line; never fails toward the caller. Safe from any thread: each
// line is one append, so lines of different threads never interleave.
void networkHostLog(std::string_view message);

namespace network_host_log_testing {

// Every line (with its time and line feed) goes to `sink` instead of the
// file and standard error, so that a fuzz target's millions of lines stay
// in memory; an empty sink writes them again. Set it before any thread logs.
void setLineSink(std::function<void(std::string_view line)> sink);

}  // namespace network_host_log_testing

}  // namespace corvane::networkhost
