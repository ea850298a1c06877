// Test fixture: pairs of connected stream sockets, Unix or TCP over
// loopback, and the bytes pushed through them.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::testing {

enum class StreamKind { unixStream, tcp };

// A TCP listener on a free loopback port, which goes into `address`.
inline int listenOnLoopback(int backlog, sockaddr_in& address)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return listener;
}

// Two connected stream sockets; closed at destruction.
struct ConnectedStreams {
    int fds[2] = {-1, -1};
    explicit ConnectedStreams(StreamKind kind)
    {
        if (kind == StreamKind::unixStream) {
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            return;
        }
        sockaddr_in address{};
        const int listener = listenOnLoopback(1, address);
        fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fds[0], reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~ConnectedStreams()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (fds[end] >= 0) ::close(fds[end]);
        fds[end] = -1;
    }
    ConnectedStreams(const ConnectedStreams&) = delete;
    ConnectedStreams& operator=(const ConnectedStreams&) = delete;
};

// Bytes whose order shows: a chunk lost, doubled or swapped changes them.
inline std::string streamPattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline void sendAllOf(int fd, const std::string& bytes)
{
    for (std::size_t offset = 0; offset < bytes.size();) {
        ssize_t put = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        ASSERT_GT(put, 0);
        offset += static_cast<std::size_t>(put);
    }
}

inline std::string readToEnd(int fd)
{
    std::string bytes;
    char buffer[16384];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    return bytes;
}

}  // namespace corvane::testing
