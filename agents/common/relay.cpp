#include "agents/common/relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/stream_relay.h"

namespace corvane::agent {

std::shared_ptr<Conn> dialInet(int family, int type, int port, std::chrono::milliseconds timeout, int* failure) {
    auto failed = [&](int code) -> std::shared_ptr<Conn> {
        if (failure != nullptr) *failure = code;
        return nullptr;
    };
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed(errno);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            const int saved = errno;
            ::close(fd);
            return failed(saved);
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready <= 0) {
            ::close(fd);
            return failed(ready == 0 ? ETIMEDOUT : errno);
        }
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            return failed(error != 0 ? error : errno);
        }
    }
    return std::make_shared<Conn>(fd, family == AF_INET ? "127.0.0.1" : "[::1]");
}

namespace {

// One direction between connections of which one has no descriptor (a
// stream of the agent channel): read into a buffer, written on, until the
// source ends or either side fails.
void copyStream(Conn& from, Conn& to, std::string_view alreadyRead = {}) {
    try {
        if (!alreadyRead.empty()) to.write(alreadyRead.data(), alreadyRead.size());
        std::string buffer(kRelayChunkBytes, '\0');
        for (std::size_t n; (n = from.read(buffer.data(), buffer.size())) > 0;) to.write(buffer.data(), n);
    } catch (const std::exception&) {
    }
}

}  // namespace

// Each direction through `relayStream`, spliced where the kernel allows, or
// copied where a side is a stream of the agent channel, except that the
// channel's engine reads the target itself for what goes to the host (under
// emulation a thread copying into the stream cost the guest as much again
// as the channel); whatever ends a direction, its destination's sending
// side is shut. The bytes the reader
// already holds behind the request line go to the target first.
void bridgeStreams(BufferedReader& hostReader, Conn& host, Conn& target) {
    std::string early(hostReader.buffered(), '\0');
    if (!early.empty()) readFull(hostReader, early.data(), early.size());
    const bool descriptors = host.fd() >= 0 && target.fd() >= 0;
    std::thread toTarget([&] {
        if (descriptors) {
            (void)relayStream(host.fd(), target.fd(), StreamRelayOptions{.alreadyRead = early});
        } else {
            copyStream(host, target, early);
        }
        target.closeWrite();
    });
    if (descriptors) {
        (void)relayStream(target.fd(), host.fd());
    } else if (!host.sendFrom(target)) {
        copyStream(target, host);
    }
    host.closeWrite();
    toTarget.join();
}

}  // namespace corvane::agent
