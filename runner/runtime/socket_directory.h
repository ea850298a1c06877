// The per-user folder of the runners' Unix sockets (<vm-id>.ctl, .sock,
// .docker.sock, .tty), and the check that makes it private before a socket
// is bound there.
#pragma once

#include <cstddef>
#include <filesystem>

namespace corvane::runtime {

// A socket path with its terminating zero must fit 104 bytes.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// "$HOME/.corvane/run", or "/private/tmp/corvane-<uid>" (under the system
// root) when a socket name of 49 bytes would not fit after it. Pure; does
// not create the folder.
std::filesystem::path runSocketDirectory();

// Creates the folder (mode 0700) and checks through one descriptor that it
// is a directory, not a link, owned by this user and closed to others
// (tightening a too open mode of the user's own folder). Throws the file
// system's error when it can't be made, else an EACCES error naming it.
std::filesystem::path privateSocketDirectory();

}  // namespace corvane::runtime
