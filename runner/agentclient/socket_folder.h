// The per-user folder of the runner's Unix sockets and the check that makes
// it private before a socket is bound there. The runtime keeps the same two
// functions for its own sockets; they are repeated here because the runtime
// will in turn attach the guest agent, and the agent client must not depend
// on it.
#pragma once

#include <cstddef>
#include <filesystem>

namespace corvane::agent {

// A socket path with its terminating zero must fit 104 bytes.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// "$HOME/.corvane/run", or "/private/tmp/corvane-<uid>" (under the system
// root) when a socket name of 49 bytes would not fit after it. Pure.
std::filesystem::path runSocketDirectory();

// Creates the folder (mode 0700) and checks through one descriptor that it
// is a directory, not a link, owned by this user and closed to others (a too
// open mode of the user's own folder is tightened). Throws the file system's
// error when it can't be made, else an EACCES error naming it.
std::filesystem::path privateSocketDirectory();

}  // namespace corvane::agent
