// The tunnel channel (vsock port 1101): one request line names a loopback
// TCP port, a loopback UDP port or a Unix socket, and the connection is then
// spliced to it (UDP datagrams framed by a 2-byte big-endian length).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/conn.h"
#include "agents/linux/logger.h"

namespace corvane::agent {

// The text after "ERROR " in a refusal.
class TunnelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TunnelTarget {
    std::shared_ptr<Conn> conn;
    std::string description;
    bool datagram = false;
};

// The port of a CONNECT or CONNECT-UDP line: 1 to 65535 in plain decimal
// digits; none for anything else.
std::optional<int> tunnelPort(std::string_view text);
// Dials the target of a trimmed request line; throws TunnelError.
TunnelTarget openTunnelTarget(std::string_view line, std::chrono::milliseconds dialTimeout);
// One byte at a time up to the newline (kept); "line too long" after 1,024
// bytes without one.
std::string readTunnelLine(BufferedReader& reader, std::size_t limit = 1024);

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
public:
    TunnelServer(std::unique_ptr<Listener> listener, Logger& log);
    void serve();
    void shutdown();
    int activeTunnels() const { return active_.load(); }
    // The UDP idle limit; tests shorten it.
    std::chrono::milliseconds udpIdle{std::chrono::seconds(120)};

private:
    void handle(const std::shared_ptr<Conn>& conn);

    std::unique_ptr<Listener> listener_;
    Logger& log_;
    StopSignal closed_;
    std::atomic<int> active_{0};
};

}  // namespace corvane::agent
