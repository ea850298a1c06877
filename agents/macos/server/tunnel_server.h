// The tunnel server, vsock port 1101: "CONNECT <port>" to a TCP service on
// 127.0.0.1, answered "OK" and then relayed both ways until both ends are
// done. A host that ends its sending side half-closes the local connection,
// so the service's reply still reaches the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agents/macos/server/vsock_server.h"

namespace corvane::macagent {

class AgentTunnelServer {
public:
    explicit AgentTunnelServer(std::uint32_t port = 1101);
    ~AgentTunnelServer();
    AgentTunnelServer(const AgentTunnelServer&) = delete;
    AgentTunnelServer& operator=(const AgentTunnelServer&) = delete;

    // Listens (backlog 32); throws AgentTunnelServerError.
    void start();
    std::uint32_t port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The port of a valid request line ("CONNECT" and a decimal port 1..65535,
// a leading "+" allowed, separated by spaces); none for any other line.
std::optional<int> parseConnectLine(std::string_view line);

// The longest request line before its line feed.
inline constexpr std::size_t kMaxTunnelLineBytes = 1024;

}  // namespace corvane::macagent
