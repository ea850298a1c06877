// A descriptor sent with bytes over a Unix socket (SCM_RIGHTS), as the
// agent channel hands streams to listeners and the QMP client hands files
// to qemu. POSIX only, like the rest of this folder.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace corvane::vz::mux {

// sendmsg of `size` bytes carrying `fd` (none when -1), with `flags`; its result.
ssize_t sendWithDescriptor(int socket, const void* data, std::size_t size, int fd, int flags);
// recvmsg of at most `size` bytes; `fd` is the descriptor that came with
// them (close-on-exec), or -1. Its result.
ssize_t receiveWithDescriptor(int socket, void* data, std::size_t size, int& fd, int flags);

}  // namespace corvane::vz::mux
