// Host port forwarding: one listener per enabled forward on its host address
// and port. Each accepted TCP connection gets its own tunnel to the guest
// port and is relayed both ways until both sides end; unlike a bridge that
// closes on the client's half-close, the relay passes the half-close on and
// still delivers what the guest service answers afterwards. Each UDP flow
// (one remote address and port) gets its own "CONNECT-UDP" tunnel carrying
// framed datagrams, closed after 120 to 150 s without traffic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/config/port_forward_config.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {

// The words for the user when a listener can't listen, chosen by the error's
// symbolic name; any other error gives the system's own text.
std::string listenerFailureReason(int errnoValue);

class UDPForwardListener;

class HostPortForwardController : public std::enable_shared_from_this<HostPortForwardController> {
public:
    // (forward, none) once a listener is up; (forward, reason) when it can't listen.
    using ListenerState = std::function<void(const PortForwardConfig&, std::optional<std::string>)>;

    static std::shared_ptr<HostPortForwardController> make(std::vector<PortForwardConfig> forwards,
                                                            CorvaneTunnelDialerPtr dialer);
    ~HostPortForwardController();

    // Assigned before start.
    ListenerState onListenerState;

    // Listens for every kept forward, in order.
    void start();
    // Stops listening and closes every relay; a tunnel still being dialled is
    // closed as soon as its dial completes. Not restarted afterwards. Any thread.
    void stop();

    const std::vector<PortForwardConfig>& forwards() const { return forwards_; }
    // Open TCP relays and UDP flows.
    std::size_t activeRelays() const;

private:
    HostPortForwardController(std::vector<PortForwardConfig> forwards, CorvaneTunnelDialerPtr dialer);
    void startListener(const PortForwardConfig& forward);
    void startUDPListener(const PortForwardConfig& forward);
    static void acceptLoop(std::weak_ptr<HostPortForwardController> weak, PortForwardConfig forward, int listenFD);
    void openTunnel(const PortForwardConfig& forward, int client);
    void tunnelOpened(std::uint64_t id, int client, vz::VirtioSocketConnectionPtr connection);
    void relayFinished(std::uint64_t id);

    struct Relay {
        int client = -1;
        vz::VirtioSocketConnectionPtr connection;
    };

    std::vector<PortForwardConfig> forwards_;
    CorvaneTunnelDialerPtr dialer_;
    mutable std::mutex lock_;
    std::map<std::string, int> listeners_;  // forward id -> listening descriptor
    std::map<std::uint64_t, Relay> relays_;
    std::map<std::string, std::shared_ptr<UDPForwardListener>> udpListeners_;  // forward id ->
    std::uint64_t nextID_ = 1;
    bool stopped_ = false;
};

}  // namespace corvane::agent
