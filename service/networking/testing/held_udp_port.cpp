/*
 * Binds a UDP socket to the loopback address and keeps it open, so the port stays taken until
 * release() or the destructor closes it.
 */
#include "service/networking/testing/held_udp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::networking::testing {

HeldUDPPort::HeldUDPPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind() picks a free port; getsockname() then writes the chosen
    // one back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("couldn't bind a UDP port of 127.0.0.1");
    port_ = ntohs(address.sin_port);
}

HeldUDPPort::~HeldUDPPort() { release(); }

void HeldUDPPort::release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor after an explicit release() doesn't close a
    // reused descriptor.
    fd_ = -1;
}

}  // namespace corvane::networking::testing
