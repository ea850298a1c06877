/*
 * Carries UDP datagrams between a bound host socket and the guest, giving each remote address its
 * own tunnel. The receiving thread looks up or creates a flow for each datagram; a new flow starts
 * a dial on the main queue, and its datagrams queue until the tunnel opens. A second thread per
 * flow then sends that queue and goes on to relay the guest's frames back to the remote. The
 * listener's lock guards the flow map and the stop flag, each flow's own lock guards that flow's
 * state, and no path holds both at once. Failures, idleness and stop all end a flow through
 * closeFlow.
 */
#include "runner/agentclient/udp_forward.h"

#include <cerrno>
#include <netdb.h>
#include <unistd.h>
#include <vector>

#include "platform/dispatch/task.h"
#include "runner/agentclient/datagram_frame.h"
#include "protocol/agentwire/http_codec.h"
#include "runner/agentclient/named_thread.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/vsock_descriptor.h"

namespace corvane::agent {

namespace {
// Datagrams a flow keeps while its tunnel is being dialled; later ones are
// dropped, as a busy network would.
constexpr std::size_t kMaxPendingDatagrams = 256;
}  // namespace

// Shared by the receiving thread, the dial, the guest-side thread and the idle timer. The key and
// remote address are filled in before the flow leaves the listener's lock and don't change
// afterwards, so they are read without the flow's lock.
struct UDPForwardListener::Flow {
    std::string key;
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;

    std::mutex lock;
    bool closed = false;
    // Set once the tunnel is open; `ready` once the guest-side thread has
    // sent what arrived during the dial, after which the receiving thread
    // writes into the tunnel itself. Only one thread writes at a time.
    std::shared_ptr<VsockDescriptor> vsock;
    bool ready = false;
    std::vector<std::string> pending;
    dispatch::TimePoint lastActivity;
    dispatch::ScheduledWork idleCheck;
};

std::shared_ptr<UDPForwardListener> UDPForwardListener::bind(const PortForwardConfig& forward,
                                                             CorvaneTunnelDialerPtr dialer, int& failure)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(forward.hostPort);
    if (::getaddrinfo(forward.hostAddress.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        // getaddrinfo reports its own codes, not an errno, so a fixed errno stands in for them.
        failure = EADDRNOTAVAIL;
        return nullptr;
    }
    int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        // Saved before close, which may overwrite errno.
        failure = errno;
        if (fd >= 0) ::close(fd);
        ::freeaddrinfo(found);
        return nullptr;
    }
    ::freeaddrinfo(found);
    return std::shared_ptr<UDPForwardListener>(new UDPForwardListener(forward, std::move(dialer), fd));
}

// Every thread that uses the socket holds the listener, so the descriptor is
// closed only after the last of them has left.
UDPForwardListener::~UDPForwardListener() { ::close(fd_); }

void UDPForwardListener::start()
{
    // The thread's copy of the shared pointer keeps the listener, and so the descriptor, alive
    // until the loop returns.
    startDetachedThread("com.halvorn.Corvane.port-forward.host", 512 * 1024,
                        [self = shared_from_this()] { self->receiveLoop(); });
}

void UDPForwardListener::stop()
{
    std::map<std::string, std::shared_ptr<Flow>> flows;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stopped_ = true;
        // closeFlow takes lock_ itself and erases from flows_, so the flows are moved out here and
        // closed once the lock is released.
        flows.swap(flows_);
    }
    // Wakes the receiving thread: its next receive returns at once.
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [key, flow] : flows) closeFlow(flow);
}

std::size_t UDPForwardListener::flowCount() const
{
    std::lock_guard guard(lock_);
    return flows_.size();
}

void UDPForwardListener::receiveLoop()
{
    // One byte more than a frame can carry, so a larger datagram shows.
    std::string buffer(kMaxDatagramBytes + 1, '\0');
    for (;;) {
        sockaddr_storage remote{};
        socklen_t remoteLength = sizeof remote;
        // With MSG_TRUNC the result is the datagram's full length even when the buffer held less
        // of it, which is what the size check below relies on.
        ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&remote),
                                 &remoteLength);
        {
            std::lock_guard guard(lock_);
            if (stopped_) return;
        }
        if (got < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
        if (got < 0) return;
        // Empty datagrams and those a frame can't carry are dropped.
        if (got == 0 || static_cast<std::size_t>(got) > kMaxDatagramBytes) continue;
        received(remote, remoteLength, buffer.substr(0, static_cast<std::size_t>(got)));
    }
}

void UDPForwardListener::received(const sockaddr_storage& remote, socklen_t remoteLength, std::string datagram)
{
    // The raw bytes of the address serve as the key, so two ports on one host are two flows.
    std::string key(reinterpret_cast<const char*>(&remote), remoteLength);
    std::shared_ptr<Flow> flow;
    bool created = false;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        auto& slot = flows_[key];
        if (!slot) {
            slot = std::make_shared<Flow>();
            slot->key = key;
            slot->remote = remote;
            slot->remoteLength = remoteLength;
            slot->lastActivity = dispatch::now();
            created = true;
        }
        flow = slot;
    }
    if (created) {
        // Everything the coroutine needs is passed as a parameter, because parameters are kept in
        // its frame while a lambda's captures would be gone once the lambda is. The weak pointer
        // lets the listener be destroyed during a dial.
        auto dial = [](std::weak_ptr<UDPForwardListener> weak, std::shared_ptr<Flow> flow,
                       CorvaneTunnelDialerPtr dialer, std::uint16_t guestPort) -> asio::awaitable<void> {
            vz::VirtioSocketConnectionPtr connection;
            std::string failure;
            try {
                connection = co_await dialer->dial(CorvaneTunnelTarget::udp(guestPort));
            } catch (const platform::Error& error) {
                failure = error.localizedDescription();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            auto self = weak.lock();
            if (!connection) {
                logRuntime(LogLevel::error,
                           "[PortForward] Tunnel dial to guest:" + std::to_string(guestPort) + " failed: " + failure);
                // With the failed flow out of the map, the next datagram from that remote starts a
                // new dial.
                if (self) self->closeFlow(flow);
                co_return;
            }
            if (!self) {
                connection->close();
                co_return;
            }
            self->tunnelOpened(flow, std::move(connection));
        };
        auto body = dial(weak_from_this(), flow, dialer_, forward_.guestPort);
        dispatch::spawn(dispatch::Queue::main(), std::move(body));
    }
    std::shared_ptr<VsockDescriptor> vsock;
    {
        std::lock_guard guard(flow->lock);
        if (flow->closed) return;
        flow->lastActivity = dispatch::now();
        // The datagram that created the flow normally queues here too. An open tunnel isn't enough
        // to write directly: until `ready` is set, the guest-side thread may still be sending
        // older datagrams.
        if (!flow->ready) {
            if (flow->pending.size() < kMaxPendingDatagrams) flow->pending.push_back(std::move(datagram));
            return;
        }
        // Copied out so that a send that blocks doesn't hold the flow's lock and keep closeFlow
        // waiting.
        vsock = flow->vsock;
    }
    bool sent = false;
    if (vsock->beginUse()) {
        try {
            sendAll(vsock->fd(), encodeDatagramFrame(datagram));
            sent = true;
        } catch (const std::exception&) {
        }
        vsock->endUse();
    }
    if (!sent) closeFlow(flow);
}

void UDPForwardListener::tunnelOpened(const std::shared_ptr<Flow>& flow, vz::VirtioSocketConnectionPtr connection)
{
    auto vsock = std::make_shared<VsockDescriptor>(std::move(connection));
    {
        std::lock_guard guard(flow->lock);
        // A flow closed during the dial had no tunnel for closeFlow to close, so the new one is
        // closed here.
        if (flow->closed) {
            vsock->close();
            return;
        }
        flow->vsock = vsock;
    }
    scheduleIdleCheck(flow);
    startDetachedThread("com.halvorn.Corvane.port-forward.bridge", 512 * 1024,
                        [self = shared_from_this(), flow] { self->pumpGuest(flow); });
}

void UDPForwardListener::pumpGuest(const std::shared_ptr<Flow>& flow)
{
    std::shared_ptr<VsockDescriptor> vsock;
    {
        std::lock_guard guard(flow->lock);
        vsock = flow->vsock;
    }
    // First what arrived while the tunnel was being dialled, in order.
    for (;;) {
        // Each round takes the whole queue and sends it unlocked. If 3 datagrams wait and 2 more
        // arrive meanwhile, the second round sends those 2 and the third finds the queue empty.
        std::vector<std::string> pending;
        {
            std::lock_guard guard(flow->lock);
            if (flow->closed) return;
            if (flow->pending.empty()) {
                // Set under the same lock that saw the queue empty; otherwise a datagram queued in
                // between would stay there unsent.
                flow->ready = true;
                break;
            }
            pending.swap(flow->pending);
        }
        if (!vsock->beginUse()) return;
        bool sent = true;
        try {
            for (const auto& datagram : pending) sendAll(vsock->fd(), encodeDatagramFrame(datagram));
        } catch (const std::exception&) {
            sent = false;
        }
        vsock->endUse();
        if (!sent) {
            closeFlow(flow);
            return;
        }
    }
    for (;;) {
        if (!vsock->beginUse()) break;
        auto datagram = readDatagramFrame(vsock->fd());
        vsock->endUse();
        // No frame means the stream ended, possibly partway through a frame.
        if (!datagram) break;
        {
            std::lock_guard guard(flow->lock);
            if (flow->closed) break;
            flow->lastActivity = dispatch::now();
        }
        ::sendto(fd_, datagram->data(), datagram->size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&flow->remote), flow->remoteLength);
    }
    closeFlow(flow);
}

void UDPForwardListener::scheduleIdleCheck(const std::shared_ptr<Flow>& flow)
{
    // Weak pointers, so a waiting timer keeps neither the listener nor the flow alive.
    std::weak_ptr<UDPForwardListener> weakListener = weak_from_this();
    std::weak_ptr<Flow> weakFlow = flow;
    auto work = dispatch::asyncAfter(dispatch::Queue::global(), kUDPIdleCheckInterval, [weakListener, weakFlow] {
        auto self = weakListener.lock();
        auto flow = weakFlow.lock();
        if (!self || !flow) return;
        bool idle = false;
        {
            std::lock_guard guard(flow->lock);
            if (flow->closed) return;
            // With the last datagram 1 s after the tunnel opened, the check at 120 s sees 119 s of
            // silence and schedules another, and the one at 150 s closes the flow.
            idle = dispatch::now() - flow->lastActivity >= kUDPIdleLimit;
        }
        if (idle)
            self->closeFlow(flow);
        else
            self->scheduleIdleCheck(flow);
    });
    // If the flow was closed before this line, the cancel missed this timer; its callback then
    // finds `closed` set and returns.
    std::lock_guard guard(flow->lock);
    flow->idleCheck = work;
}

void UDPForwardListener::closeFlow(const std::shared_ptr<Flow>& flow)
{
    std::shared_ptr<VsockDescriptor> vsock;
    {
        std::lock_guard guard(flow->lock);
        // Several threads may get here for one flow; the first does the work and the rest return.
        if (flow->closed) return;
        flow->closed = true;
        flow->pending.clear();
        vsock = flow->vsock;
        flow->idleCheck.cancel();
    }
    {
        std::lock_guard guard(lock_);
        auto found = flows_.find(flow->key);
        // The entry may already be gone, since stop empties the map before closing its flows.
        if (found != flows_.end() && found->second == flow) flows_.erase(found);
    }
    if (vsock) {
        // Shutdown comes first because the guest-side thread may be blocked reading from the
        // tunnel.
        vsock->shutdown();
        vsock->close();
    }
}

}  // namespace corvane::agent
