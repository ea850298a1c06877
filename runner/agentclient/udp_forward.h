// The UDP side of host port forwarding: one bound socket per forward; every
// remote address and port that sends to it is a flow with its own
// "CONNECT-UDP" tunnel, datagrams framed inside it both ways. A flow ends
// when either side fails or after 120 to 150 s without a datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "models/config/port_forward_config.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {

// A flow is closed by the first idle check that finds this much silence;
// checks run every kUDPIdleCheckInterval.
inline constexpr std::chrono::seconds kUDPIdleLimit{120};
inline constexpr std::chrono::seconds kUDPIdleCheckInterval{30};

class UDPForwardListener : public std::enable_shared_from_this<UDPForwardListener> {
public:
    // Binds the forward's host address and port; none with `failure` set to
    // the errno of the step that failed.
    static std::shared_ptr<UDPForwardListener> bind(const PortForwardConfig& forward, CorvaneTunnelDialerPtr dialer,
                                                    int& failure);
    ~UDPForwardListener();

    // Starts the receiving thread.
    void start();
    // Ends the receiving thread and closes every flow. Any thread.
    void stop();
    std::size_t flowCount() const;

private:
    struct Flow;
    UDPForwardListener(PortForwardConfig forward, CorvaneTunnelDialerPtr dialer, int fd)
        : forward_(std::move(forward)), dialer_(std::move(dialer)), fd_(fd) {}
    void receiveLoop();
    void received(const sockaddr_storage& remote, socklen_t remoteLength, std::string datagram);
    void tunnelOpened(const std::shared_ptr<Flow>& flow, vz::VirtioSocketConnectionPtr connection);
    void pumpGuest(const std::shared_ptr<Flow>& flow);
    void closeFlow(const std::shared_ptr<Flow>& flow);
    void scheduleIdleCheck(const std::shared_ptr<Flow>& flow);

    PortForwardConfig forward_;
    CorvaneTunnelDialerPtr dialer_;
    int fd_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Flow>> flows_;
    bool stopped_ = false;
};

}  // namespace corvane::agent
