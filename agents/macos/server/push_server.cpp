/*
 * Pushes numbered JSON lines to every connected host. The acceptor hands each host to a detached
 * thread, which checks the sentinel, registers the connection and queues its "hello". A push takes
 * its number and its place in the serial send queue under one mutex, and the queue then writes the
 * line with the mutex released. Nothing is read from a host after its sentinel, so one that has
 * left is noticed, and dropped, when a line can't be sent to it.
 */
#include "agents/macos/server/push_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::macagent {

namespace {

// Writes the whole line within the push write time-out. The failure's name
// when it can't: "eof" for a failed send, "timedOut" when the time ran out.
std::optional<std::string_view> sendLine(int fd, std::string_view line, std::chrono::milliseconds timeout)
{
    // One deadline covers the whole line, not each send: with 1,000 ms allowed, a first wait of
    // 700 ms leaves 300 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t offset = 0;
    while (offset < line.size()) {
        // MSG_DONTWAIT keeps a full socket from blocking past the deadline, and MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, line.data() + offset, line.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return "eof";
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0 and
        // count as timed out too early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return "timedOut";
        // The result of poll isn't needed: whether it saw room, an error, a signal or the
        // time-out, the loop tries the send again and judges by that.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left));
    }
    return std::nullopt;
}

}  // namespace

struct AgentPushServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::uint32_t p, std::chrono::milliseconds timeout)
        // A send waits for each host's socket, up to the write timeout.
        : port(p),
          writeTimeout(timeout),
          sendQueue(dispatch::Queue::serialForBlockingWork("com.halvorn.CorvaneAgent.push-send")) {}

    // A connection hears only what was pushed from its own "hello" on: a
    // message queued before it registered went to the hosts of then.
    struct Connection {
        int fd;
        std::shared_ptr<agent::Conn> conn;
        // The first sequence number this connection may hear.
        std::int64_t joinedAt = 0;
    };

    std::uint32_t port;
    std::chrono::milliseconds writeTimeout;
    mutable std::mutex mutex;  // connections, nextSequence, callbacks
    std::vector<Connection> connections;
    std::int64_t nextSequence = 1;
    std::function<void()> onConnected, onDisconnected;
    VsockAcceptor acceptor;
    // Serial, so lines leave in the order they were queued and two lines never mix on one socket.
    dispatch::Queue sendQueue;

    void hostConnected(std::shared_ptr<agent::Conn> conn);
    void sendToAll(std::int64_t sequence, const std::string& line);
    void push(AgentPushEnvelope envelope);
    // Under mutex.
    void pushLocked(AgentPushEnvelope envelope);
};

void AgentPushServer::Impl::hostConnected(std::shared_ptr<agent::Conn> conn)
{
    const int fd = blockingDescriptor(*conn);
    unsigned char sentinel[1 + agent::kSyncSentinelIDBytes];
    // Blocks for the marker and the ID, which is why each host has its own thread. Returning early
    // lets go of the connection.
    if (!receiveExactly(fd, sentinel, sizeof sentinel) || sentinel[0] != agent::kSyncSentinelMarker) {
        agentLog("[AgentPushServer] Rejecting connection: missing Sync Sentinel");
        return;
    }
    unsigned char idBytes[agent::kSyncSentinelIDBytes] = {sentinel[1], sentinel[2], sentinel[3], sentinel[4]};
    agentLog(fmt::format("[AgentPushServer][Session:{}] Host connected, fd={}", agent::sentinelSessionID(idBytes), fd));
    std::function<void()> callback;
    {
        // Registered and greeted in one step, so "hello" is the first
        // thing the connection hears.
        std::lock_guard guard(mutex);
        // Tested under the mutex because stop ends the acceptor before it takes the list: this
        // connection is either in the list that stop takes or not registered at all.
        if (!acceptor.running()) return;
        // Takes the number that "hello" is about to get. If nextSequence is 5, "hello" is 5 and is
        // heard, while a line numbered 4 and still queued is skipped.
        connections.push_back({fd, std::move(conn), nextSequence});
        AgentPushEnvelope hello;
        hello.type = "hello";
        pushLocked(std::move(hello));
        callback = onConnected;
    }
    // Called on a copy with the mutex released, so the callback may itself push or ask for the
    // connection count.
    if (callback) callback();
}

void AgentPushServer::Impl::push(AgentPushEnvelope envelope)
{
    std::lock_guard guard(mutex);
    pushLocked(std::move(envelope));
}

void AgentPushServer::Impl::pushLocked(AgentPushEnvelope envelope)
{
    // Numbering and queueing happen under the same lock, so queue order is sequence order. The
    // number is used up even if encoding then fails, so hosts can't count on numbers without gaps.
    const std::int64_t sequence = nextSequence++;
    envelope.sequence = sequence;
    std::string line;
    try {
        line = encodeJSON(envelope);
    } catch (const std::exception&) {
        return;
    }
    line.push_back('\n');
    // The queue belongs to Impl, so the task holds only a weak pointer; a strong one would let
    // queued work keep Impl alive.
    sendQueue.post([weak = weak_from_this(), sequence, line = std::move(line)] {
        if (const auto self = weak.lock()) self->sendToAll(sequence, line);
    });
}

void AgentPushServer::Impl::sendToAll(std::int64_t sequence, const std::string& line)
{
    // Works on a copy, so a slow host holds up the send queue but not the mutex. The copied
    // pointers keep the connections alive during the writes.
    std::vector<Connection> targets;
    {
        std::lock_guard guard(mutex);
        for (const auto& connection : connections)
            if (connection.joinedAt <= sequence) targets.push_back(connection);
    }
    std::vector<int> failed;
    for (const auto& target : targets) {
        if (const auto failure = sendLine(target.fd, line, writeTimeout)) {
            agentLog(fmt::format("[AgentPushServer] Failed to push to fd {}: {}", target.fd, *failure));
            // After a failure part of the line may already be out, so the connection has to go: a
            // later line would be joined to the broken one.
            failed.push_back(target.fd);
        }
    }
    if (failed.empty()) return;
    std::vector<Connection> removed;
    bool nowEmpty = false;
    std::function<void()> callback;
    {
        std::lock_guard guard(mutex);
        const auto before = connections.size();
        for (auto it = connections.begin(); it != connections.end();) {
            if (std::find(failed.begin(), failed.end(), it->fd) != failed.end()) {
                removed.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // True only if this call removed the last connection. With two hosts, one failure gives no
        // callback and two give a single one. If stop has taken the list meanwhile, there is none.
        nowEmpty = before > 0 && connections.empty() && !removed.empty();
        callback = onDisconnected;
    }
    removed.clear();  // closes each removed connection
    if (nowEmpty && callback) callback();
}

AgentPushServer::AgentPushServer(std::uint32_t port, std::chrono::milliseconds writeTimeout)
    : impl_(std::make_shared<Impl>(port, writeTimeout)) {}

AgentPushServer::~AgentPushServer() { stop(); }

void AgentPushServer::setOnClientConnected(std::function<void()> callback)
{
    std::lock_guard guard(impl_->mutex);
    impl_->onConnected = std::move(callback);
}

void AgentPushServer::setOnClientDisconnected(std::function<void()> callback)
{
    std::lock_guard guard(impl_->mutex);
    impl_->onDisconnected = std::move(callback);
}

void AgentPushServer::start()
{
    VsockAcceptor::Handlers handlers;
    // The detached thread may outlive the server, so it holds a weak pointer and drops the
    // connection if Impl is gone.
    handlers.onHost = [weak = std::weak_ptr<Impl>(impl_)](std::shared_ptr<agent::Conn> conn) {
        std::thread([weak, conn = std::move(conn)]() mutable {
            if (const auto self = weak.lock()) self->hostConnected(std::move(conn));
        }).detach();
    };
    handlers.onOtherPeer = [](std::uint32_t cid) {
        agentLog(fmt::format("[AgentPushServer] Rejected connection from unauthorized CID {}", cid));
    };
    impl_->acceptor.start("AgentPushServer", impl_->port, 5, std::move(handlers));
}

void AgentPushServer::stop()
{
    // Must come first, so that a host still in its handshake finds the acceptor stopped and
    // doesn't register after the list is taken.
    impl_->acceptor.stop();
    std::vector<Impl::Connection> taken;
    {
        std::lock_guard guard(impl_->mutex);
        taken.swap(impl_->connections);
    }
    // Shuts down without closing: a write under way fails at once, yet its descriptor number can't
    // pass to another connection while it is in use.
    for (const auto& connection : taken) ::shutdown(connection.fd, SHUT_RDWR);
    // Writes already queued finish (and fail) before the descriptors close.
    if (!taken.empty()) impl_->sendQueue.post([taken = std::move(taken)] {});
}

void AgentPushServer::push(AgentPushEnvelope envelope) { impl_->push(std::move(envelope)); }

std::uint32_t AgentPushServer::port() const { return impl_->port; }

void AgentPushServer::waitForQueuedWrites() const
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Runs after everything queued before it, so the wait covers those lines and no later ones.
    // Don't call this from the disconnect callback: that runs on the send queue, which would then
    // wait for itself.
    impl_->sendQueue.post([done] { done->set_value(); });
    finished.wait();
}

std::size_t AgentPushServer::connectionCount() const
{
    std::lock_guard guard(impl_->mutex);
    // A host that has left still counts until a write to it fails.
    return impl_->connections.size();
}

}  // namespace corvane::macagent
