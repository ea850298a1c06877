// Test fixture: IPv4 loopback sockets on ports the system picks.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::agent::testing {

// 127.0.0.1 at `port`.
inline sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A new socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1 on a
// port the system picks, which goes to `port`; a stream socket also listens.
inline int bindLoopback(int type, std::uint16_t& port, int backlog = 4)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (type == SOCK_STREAM) ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback listener held open, so its port is taken for its lifetime.
struct TakenPort {
    std::uint16_t port = 0;
    int fd = bindLoopback(SOCK_STREAM, port);
    TakenPort() = default;
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    ~TakenPort() { ::close(fd); }
};

// A port of `type` that was free a moment ago (bound once, then closed).
inline std::uint16_t freePort(int type = SOCK_STREAM)
{
    std::uint16_t port = 0;
    ::close(bindLoopback(type, port));
    return port;
}

}  // namespace corvane::agent::testing
