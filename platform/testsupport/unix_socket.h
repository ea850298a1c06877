// A client's end of a Unix stream socket, as tests reach the servers they
// start in their temporary folders.
#pragma once

#include <string>

namespace corvane::testing {

// A close-on-exec connection to the Unix socket at `path`; -1 when nothing
// listens there (or the path does not fit a socket address).
int connectUnixSocket(const std::string& path);

}  // namespace corvane::testing
