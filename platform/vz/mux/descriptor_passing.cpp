/*
 * Both functions wrap one data buffer and one control buffer in a msghdr, so the bytes and the
 * descriptor travel in a single socket call and errno stays the caller's to read.
 */
#include "platform/vz/mux/descriptor_passing.h"

#include <sys/socket.h>

#include <cstring>

namespace corvane::vz::mux {

ssize_t sendWithDescriptor(int socket, const void* data, std::size_t size, int fd, int flags)
{
    iovec io{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // With a negative fd the control fields stay zero, making this a plain send.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer's size.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    return ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
}

ssize_t receiveWithDescriptor(int socket, void* data, std::size_t size, int& fd, int flags)
{
    // Set before the call, so a failed receive also leaves -1.
    fd = -1;
    iovec io{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptor is installed, leaving no gap for another thread's
    // exec.
    const ssize_t n = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
    return n;
}

}  // namespace corvane::vz::mux
