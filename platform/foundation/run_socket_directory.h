// The per-user folder of the per-VM Unix-domain sockets ("<id>.ctl",
// "<id>.sock", "<id>.docker.sock", "<id>.tty"): "$HOME/.corvane/run", or
// "/private/tmp/corvane-<uid>" (under the system root) when the home path is
// so long that the longest socket name would not fit a socket address. The
// one rule every program that places or looks for those sockets follows.
#pragma once

#include <cstddef>
#include <filesystem>

namespace corvane::platform {

// "/" + the 36-character lower-case identifier + ".docker.sock".
inline constexpr std::size_t kLongestSocketNameBytes = 49;

// Pure: creates nothing.
std::filesystem::path runSocketDirectory();

// The rule itself, over a given home folder.
std::filesystem::path runSocketDirectoryFor(const std::filesystem::path& home);

}  // namespace corvane::platform
