// Tunnels into the guest through the agent's port 1101: what a tunnel leads
// to, the dial with its one-line handshake, and the two-way relay between two
// descriptors that the tunnel socket uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/foundation/error.h"
#include "platform/vz/socket_device.h"

namespace corvane::agent {

inline constexpr std::uint32_t kAgentAPIPort = 1100;
inline constexpr std::uint32_t kAgentTunnelPort = 1101;
inline constexpr std::uint32_t kAgentPushPort = 1102;
// The reply line may hold up to this many bytes with its line feed.
inline constexpr std::size_t kMaxTunnelReplyBytes = 1025;
// How long the agent may take to answer a tunnel's request line. The agent
// bounds its own work on a request (the read and its dial) by 15 s, so a
// reply later than this comes from an agent that took the connection and
// will never answer it (one starting, stopping or stuck): the wait ends
// instead of holding a pool thread and the connection for good.
inline constexpr std::chrono::milliseconds kTunnelHandshakeLimit{20'000};

struct CorvaneTunnelTarget {
    enum class Kind { port, unixSocket, udpPort };
    Kind kind = Kind::port;
    std::uint16_t port = 0;
    std::string path;

    static CorvaneTunnelTarget tcp(std::uint16_t port) { return {Kind::port, port, {}}; }
    static CorvaneTunnelTarget udp(std::uint16_t port) { return {Kind::udpPort, port, {}}; }
    static CorvaneTunnelTarget unixSocket(std::string path) { return {Kind::unixSocket, 0, std::move(path)}; }

    // The request line without its line end.
    std::string handshakeLine() const;
    // What the target is in a sentence: "port 22", "UDP port 53", "the
    // socket /var/run/docker.sock".
    std::string description() const;
    // A line typed by a local client; none when it names no target.
    static std::optional<CorvaneTunnelTarget> parse(std::string_view line);

    friend bool operator==(const CorvaneTunnelTarget& a, const CorvaneTunnelTarget& b)
    {
        return a.kind == b.kind && a.port == b.port && a.path == b.path;
    }
};

inline constexpr std::string_view kTunnelErrorDomain = "com.halvorn.corvane.Tunnel";
enum class CorvaneTunnelErrorCode : long { dialFailed = 1, invalidResponse = 2, agentNotUp = 3 };
constexpr std::string_view errorDomain(CorvaneTunnelErrorCode) { return kTunnelErrorDomain; }

class CorvaneTunnelError : public platform::Error {
public:
    // "Tunnel dial failed: " + the agent's trimmed reply line.
    static CorvaneTunnelError dialFailed(const std::string& reply);
    // "Invalid response from tunnel server"
    static CorvaneTunnelError invalidResponse();
    // Nothing in the guest takes tunnels yet (its agent hasn't started, or
    // isn't installed): "The guest agent isn't up yet, so <target> in the
    // guest can't be reached. Wait for the VM to finish starting, then try
    // again." It names the target the caller asked for, never the agent's
    // own port.
    static CorvaneTunnelError agentNotUp(const CorvaneTunnelTarget& target);

private:
    using platform::Error::Error;
};

class CorvaneTunnelDialer {
public:
    CorvaneTunnelDialer(vz::VirtioSocketDevicePtr device, std::uint32_t sessionID)
        : device_(std::move(device)), sessionID_(sessionID) {}

    // An open connection positioned just after the agent's reply line; the
    // caller owns it. On failure the connection is already closed. The
    // connect runs on the main queue, the handshake on the pool. Nothing
    // listening on the agent's tunnel port is `agentNotUp` for the target.
    asio::awaitable<vz::VirtioSocketConnectionPtr> dial(CorvaneTunnelTarget target) const;

    // The handshake on a connected descriptor (blocking, for at most
    // `limit` in all); throws on failure without closing anything. An agent
    // silent past the limit is `dialFailed`, saying it didn't answer.
    static void handshake(int fd, std::uint32_t sessionID, const CorvaneTunnelTarget& target,
                          std::chrono::milliseconds limit = kTunnelHandshakeLimit);

    const vz::VirtioSocketDevicePtr& device() const { return device_; }
    std::uint32_t sessionID() const { return sessionID_; }

private:
    vz::VirtioSocketDevicePtr device_;
    std::uint32_t sessionID_;
};

using CorvaneTunnelDialerPtr = std::shared_ptr<const CorvaneTunnelDialer>;

// Relays bytes both ways between two descriptors on two threads, each
// direction with `relayStream` (spliced where the kernel allows); the end of
// one direction shuts down the writing side of its destination (half-close)
// while the other goes on. `onFinish` runs once, on the thread of the
// direction that ended last; closing the descriptors is its job.
class FDBridge : public std::enable_shared_from_this<FDBridge> {
public:
    static std::shared_ptr<FDBridge> start(int a, int b, std::function<void()> onFinish);

private:
    FDBridge(int a, int b, std::function<void()> onFinish) : a_(a), b_(b), onFinish_(std::move(onFinish)) {}
    void pump(int from, int to);
    int a_, b_;
    std::function<void()> onFinish_;
    std::mutex lock_;
    int remaining_ = 2;
};

}  // namespace corvane::agent
