// Who is at the other end of a connected Unix socket. Every socket a local
// user can reach serves only its own user, asked of the system rather than
// trusted to the socket file's mode: a process that may override file
// permissions reaches the file all the same.
#pragma once

#include <sys/types.h>

#include <optional>

namespace corvane::platform {

// The user id the peer had when it connected; none when the system can't
// tell (not a Unix socket, or the call failed).
std::optional<uid_t> socketPeerUserID(int fd);

// Whether the peer runs as this process's own (real) user; false when that
// can't be told.
bool socketPeerIsOwnUser(int fd);

// The same, or the peer is root, which may reach into this process anyway:
// the rule of the sockets that lead into a running guest (its agent's ports,
// its console). False when the peer can't be told.
bool socketPeerIsOwnUserOrRoot(int fd);

}  // namespace corvane::platform
