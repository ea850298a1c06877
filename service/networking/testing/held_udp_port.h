// For the DNS tests: a port of 127.0.0.1 that another program holds, as
// one that has not let go of it would.
#pragma once

#include <cstdint>

namespace corvane::networking::testing {

// A UDP socket (close-on-exec) bound to a free port of 127.0.0.1 that the
// system chose, held until release() or the end of the object.
class HeldUDPPort {
public:
    HeldUDPPort();
    ~HeldUDPPort();
    HeldUDPPort(const HeldUDPPort&) = delete;
    HeldUDPPort& operator=(const HeldUDPPort&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes the socket: the port is free again.
    void release();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace corvane::networking::testing
