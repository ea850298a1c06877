// What the agent's three servers share: the failure of a start, worded the
// way this agent words it, the listener with its accepting thread and the
// host's connection rule, and plain reads of an accepted connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agents/common/conn.h"
#include "platform/foundation/error.h"

namespace corvane::macagent {

inline constexpr std::string_view kVsockServerErrorDomain = "com.halvorn.corvane.agent.VsockServer";
enum class VsockServerErrorCode : long { socketCreateFailed = 1, bindFailed = 2, listenFailed = 3 };
constexpr std::string_view errorDomain(VsockServerErrorCode) { return kVsockServerErrorDomain; }

// A failed start of a server: "AF_VSOCK socket creation failed: errno=<n>",
// "vsock bind on port <port> failed: errno=<n>" or "vsock listen failed: errno=<n>".
class VsockServerError : public platform::Error {
public:
    VsockServerError(VsockServerErrorCode code, int errnoValue, std::uint32_t port);
    int errnoValue() const { return errno_; }

private:
    int errno_;
};
using AgentHTTPServerError = VsockServerError;
using AgentPushServerError = VsockServerError;
using AgentTunnelServerError = VsockServerError;

// Listens on a vsock port with the backlog; throws VsockServerError.
std::unique_ptr<agent::Listener> listenOnVsock(std::uint32_t port, int backlog);

// A server's listener and the thread that accepts on it. A connection from
// the host (CID 2) goes to `onHost` on the accepting thread, which must hand
// it on at once; one from any other peer is closed and its CID goes to
// `onOtherPeer`. A failed accept ends the loop; unless it came from stop(),
// it goes to `onAcceptFailed`. The handlers may use what the acceptor's
// owner holds: the owner stops the acceptor before that goes away.
class VsockAcceptor {
public:
    struct Handlers {
        std::function<void(std::shared_ptr<agent::Conn>)> onHost;
        std::function<void(std::uint32_t peerCID)> onOtherPeer;
        std::function<void(const std::exception& error)> onAcceptFailed;
    };

    VsockAcceptor() = default;
    VsockAcceptor(const VsockAcceptor&) = delete;
    VsockAcceptor& operator=(const VsockAcceptor&) = delete;
    ~VsockAcceptor();

    // Listens on the port with the backlog (throws VsockServerError), logs
    // "[<name>] Listening on vsock port <port>" and starts accepting.
    void start(std::string_view name, std::uint32_t port, int backlog, Handlers handlers);
    // Ends accepting: running() turns false, the listener closes and the
    // accepting thread is waited for. Not to be called from a handler.
    void stop();
    // True from a successful start until stop().
    bool running() const { return running_.load(); }

private:
    void acceptLoop(std::shared_ptr<agent::Listener> listener, Handlers handlers);

    std::atomic<bool> running_{false};
    std::mutex mutex_;  // listener_, thread_
    std::shared_ptr<agent::Listener> listener_;
    std::thread thread_;
};

// The accepted connection's descriptor made blocking: the servers read and
// write it with plain calls and no deadlines.
int blockingDescriptor(const agent::Conn& conn);

// Receives exactly `count` bytes into `data`; false when the peer closed or
// a receive failed first.
bool receiveExactly(int fd, unsigned char* data, std::size_t count);

}  // namespace corvane::macagent
