// A listening socket handed over by the init system (systemd's socket
// activation): the unit's socket is made and listened on by PID 1 before the
// daemon runs, so a client that connects while the daemon is not running yet
// (or has ended for being idle) starts it instead of being refused.
//
// The hand-over is two variables and a descriptor: `LISTEN_PID` names the
// process the descriptors are for, `LISTEN_FDS` how many there are, starting
// at 3. No library is needed to read it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

// The first descriptor the init system passes.
inline constexpr int kFirstActivatedDescriptor = 3;

// Takes the listening socket passed for `path`: a Unix stream socket that
// listens, bound at `path` (or at another name of the same file, such as
// /run for /var/run), made close-on-exec and non-blocking. The variables are
// removed from the environment in every case, so no child takes them as its
// own, and any other descriptor passed is closed.
//
// None when nothing was passed to this process (no variables, or
// `LISTEN_PID` names another process: the descriptors are then not ours and
// stay as they are). Throws platform::Error (POSIX domain, EBADF) when
// descriptors were passed to this process but none of them is such a
// socket; those are closed then, since nothing here will serve them.
std::optional<UniqueFd> takeActivatedListeningSocket(const std::filesystem::path& path);

}  // namespace corvane::platform
