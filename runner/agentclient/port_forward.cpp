/*
 * Accepts connections on host ports and carries each one to a guest port through its own tunnel. A
 * TCP connection passes from the accept thread in acceptLoop to openTunnel, is dialled on the main
 * queue by dialForRelay, and reaches tunnelOpened, which registers it and starts the copying; UDP
 * forwards are handed to UDPForwardListener. The maps and stopped_ are shared between threads
 * under lock_. Accept threads, dials and bridges hold the controller weakly, so releasing its last
 * owner runs stop through the destructor.
 */
#include "runner/agentclient/port_forward.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dispatch/task.h"
#include "runner/agentclient/named_thread.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/udp_forward.h"

namespace corvane::agent {

std::string listenerFailureReason(int errnoValue)
{
    switch (errnoValue) {
    case EACCES: return "ports below 1024 need administrator rights";
    case EADDRINUSE: return "the port is already in use on this Mac";
    case EADDRNOTAVAIL: return "that address isn't one of this Mac's";
    default: return std::strerror(errnoValue);
    }
}

namespace {

std::string endpointText(const PortForwardConfig& forward)
{
    return forward.hostAddress + ":" + std::to_string(forward.hostPort);
}

// A listening TCP socket on the forward's address and port, or the errno of
// the step that failed.
int listenOn(const PortForwardConfig& forward, int& failure)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(forward.hostPort);
    if (::getaddrinfo(forward.hostAddress.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        // A resolver error is no errno value, so a failed lookup is reported as an unavailable
        // address.
        failure = EADDRNOTAVAIL;
        return -1;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT; a
    // port with a live listener still fails with EADDRINUSE.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        // Read before close(), which may change errno.
        failure = errno;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// A listener is made, bound and listening in one step here, so every failure
// is one of making it: the line names the system's error, while the owner
// still gets the reason worded for the user.
void logCouldNotListen(const PortForwardConfig& forward, int failure)
{
    logRuntime(LogLevel::error,
               "[PortForward] Could not listen on " + endpointText(forward) + ": " + std::strerror(failure));
}

// Owns client until opened takes it: after a failed dial, or when the controller is gone, it is
// closed here. The dialer comes as its own shared pointer, so a dial can finish after the
// controller's end.
asio::awaitable<void> dialForRelay(std::weak_ptr<HostPortForwardController> weak, CorvaneTunnelDialerPtr dialer,
                                   PortForwardConfig forward, int client,
                                   std::function<void(vz::VirtioSocketConnectionPtr)> opened)
{
    std::optional<std::string> failure;
    vz::VirtioSocketConnectionPtr connection;
    try {
        connection = co_await dialer->dial(CorvaneTunnelTarget::tcp(forward.guestPort));
    } catch (const platform::Error& error) {
        failure = error.localizedDescription();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        logRuntime(LogLevel::error,
                   "[PortForward] Tunnel dial to guest:" + std::to_string(forward.guestPort) + " failed: " + *failure);
        ::close(client);
        co_return;
    }
    if (weak.expired()) {
        ::close(client);
        connection->close();
        co_return;
    }
    opened(std::move(connection));
}

}  // namespace

std::shared_ptr<HostPortForwardController> HostPortForwardController::make(std::vector<PortForwardConfig> forwards,
                                                                           CorvaneTunnelDialerPtr dialer)
{
    return std::shared_ptr<HostPortForwardController>(
        new HostPortForwardController(std::move(forwards), std::move(dialer)));
}

HostPortForwardController::HostPortForwardController(std::vector<PortForwardConfig> forwards,
                                                     CorvaneTunnelDialerPtr dialer)
    : dialer_(std::move(dialer))
{
    // Disabled forwards are dropped for good here, so forwards() and start() see only enabled
    // ones.
    for (auto& forward : forwards)
        if (forward.enabled) forwards_.push_back(std::move(forward));
}

HostPortForwardController::~HostPortForwardController() { stop(); }

void HostPortForwardController::start()
{
    for (const auto& forward : forwards_) startListener(forward);
}

void HostPortForwardController::startListener(const PortForwardConfig& forward)
{
    if (forward.effectiveProtocol() == PortForwardConfig::PortProtocol::udp) {
        startUDPListener(forward);
        return;
    }
    int failure = 0;
    int fd = listenOn(forward, failure);
    if (fd < 0) {
        logCouldNotListen(forward, failure);
        if (onListenerState) onListenerState(forward, listenerFailureReason(failure));
        return;
    }
    {
        std::lock_guard guard(lock_);
        listeners_[forward.id.string()] = fd;
    }
    // The thread gets a copy of the forward and only a weak reference; a strong one would keep the
    // destructor, and with it stop, from running while accept4 blocks.
    startDetachedThread("com.halvorn.Corvane.port-forward.host", 0,
                        [weak = weak_from_this(), forward, fd] { acceptLoop(weak, forward, fd); });
    logRuntime(LogLevel::info, "[PortForward] Listening " + endpointText(forward) +
                                   " -> guest:" + std::to_string(forward.guestPort));
    if (onListenerState) onListenerState(forward, std::nullopt);
}

void HostPortForwardController::startUDPListener(const PortForwardConfig& forward)
{
    int failure = 0;
    auto listener = UDPForwardListener::bind(forward, dialer_, failure);
    if (!listener) {
        logCouldNotListen(forward, failure);
        if (onListenerState) onListenerState(forward, listenerFailureReason(failure));
        return;
    }
    {
        std::lock_guard guard(lock_);
        // A stop since the bind has already emptied the map, so a listener added now would not be
        // stopped by it.
        if (stopped_) {
            listener->stop();
            return;
        }
        udpListeners_[forward.id.string()] = listener;
    }
    listener->start();
    logRuntime(LogLevel::info, "[PortForward] Listening " + endpointText(forward) +
                                   " -> guest:" + std::to_string(forward.guestPort));
    if (onListenerState) onListenerState(forward, std::nullopt);
}

void HostPortForwardController::acceptLoop(std::weak_ptr<HostPortForwardController> weak, PortForwardConfig forward,
                                           int listenFD)
{
    for (;;) {
        int client = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (client < 0) break;
        // Locked anew for each client and released at the end of the turn, so waiting for the next
        // client keeps no controller alive.
        auto self = weak.lock();
        if (!self) {
            ::close(client);
            break;
        }
        self->openTunnel(forward, client);
    }
    // The listener's descriptor is closed here, by the one thread using it.
    ::close(listenFD);
}

// Gives the client an id and starts its dial. The id is the relay's key from here on, since the
// system can hand out a descriptor's number again once it is closed.
void HostPortForwardController::openTunnel(const PortForwardConfig& forward, int client)
{
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (stopped_) {
            ::close(client);
            return;
        }
        id = nextID_++;
    }
    auto weak = weak_from_this();
    // Called only after a successful dial. If the controller ended meanwhile, both ends are closed
    // here, as nobody else would do it.
    auto opened = [weak, id, client](vz::VirtioSocketConnectionPtr connection) {
        if (auto self = weak.lock())
            self->tunnelOpened(id, client, std::move(connection));
        else {
            ::close(client);
            connection->close();
        }
    };
    dispatch::spawn(dispatch::Queue::main(), dialForRelay(weak, dialer_, forward, client, std::move(opened)));
}

void HostPortForwardController::tunnelOpened(std::uint64_t id, int client, vz::VirtioSocketConnectionPtr connection)
{
    {
        std::lock_guard guard(lock_);
        // A dial that outlived stop: its tunnel is closed at once.
        if (!stopped_) relays_[id] = Relay{client, connection};
    }
    bool kept = false;
    {
        std::lock_guard guard(lock_);
        // A missing id means stop came first: either nothing was added above, or stop has taken
        // the entry out since.
        kept = relays_.count(id) > 0;
    }
    if (!kept) {
        ::close(client);
        connection->close();
        return;
    }
    auto weak = weak_from_this();
    // The finish callback holds the connection, so it outlives the map entry that stop removes.
    // From here on the callback is also what closes client, and it erases the entry only if the
    // controller still exists.
    FDBridge::start(client, connection->fileDescriptor(), [weak, id, client, connection] {
        ::close(client);
        connection->close();
        if (auto self = weak.lock()) self->relayFinished(id);
    });
}

void HostPortForwardController::relayFinished(std::uint64_t id)
{
    std::lock_guard guard(lock_);
    relays_.erase(id);
}

std::size_t HostPortForwardController::activeRelays() const
{
    std::lock_guard guard(lock_);
    // A TCP tunnel counts once its dial has succeeded; two relays and one UDP listener with three
    // flows give 5.
    std::size_t open = relays_.size();
    for (const auto& [id, listener] : udpListeners_) open += listener->flowCount();
    return open;
}

// Marks the controller stopped and moves the maps into locals under the lock, then shuts
// everything down without it, so a relay's finish can take the lock in relayFinished. Later calls,
// such as the destructor's, return at the stopped_ check.
void HostPortForwardController::stop()
{
    onListenerState = nullptr;
    std::map<std::string, int> listeners;
    std::map<std::uint64_t, Relay> relays;
    std::map<std::string, std::shared_ptr<UDPForwardListener>> udpListeners;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stopped_ = true;
        listeners.swap(listeners_);
        relays.swap(relays_);
        udpListeners.swap(udpListeners_);
    }
    for (auto& [id, listener] : udpListeners) listener->stop();
    // Shut down, not closed: this makes the waiting accept4 fail, and acceptLoop then closes the
    // descriptor itself. A number closed here could be reused while that thread still waits on it.
    for (auto& [id, fd] : listeners) ::shutdown(fd, SHUT_RDWR);
    // Shutting both sides down ends the relay's two directions; its finish
    // closes the descriptors, so none is closed under a running copy.
    for (auto& [id, relay] : relays) {
        ::shutdown(relay.client, SHUT_RDWR);
        ::shutdown(relay.connection->fileDescriptor(), SHUT_RDWR);
    }
}

}  // namespace corvane::agent
