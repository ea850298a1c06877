// A client's end of a Unix stream socket, as tests reach the servers they
// start in their temporary folders.
#pragma once

#include <optional>
#include <string>

namespace corvane::testing {

// A close-on-exec connection to the Unix socket at `path`; -1 when nothing
// listens there (or the path does not fit a socket address).
int connectUnixSocket(const std::string& path);

// Why this test program can't connect to a socket as another user here (it
// doesn't run as root, or setpriv is missing), or nothing.
std::optional<std::string> whyNoOtherUserPeer();

// What a client of another user reads back from the Unix socket at `path`
// after sending `request` and ending its writing side: this program run
// again (its "--unix-client" mode) through setpriv as nobody (65534, no
// groups), with CAP_DAC_OVERRIDE kept in its inheritable and ambient sets,
// so the socket file's mode and its private folder don't stop it and only
// the server's own check of its peer can. "" when the server closed the
// connection unanswered; none when it couldn't connect at all (or didn't
// end within a minute).
std::optional<std::string> converseAsOtherUser(const std::string& path, const std::string& request);

}  // namespace corvane::testing
