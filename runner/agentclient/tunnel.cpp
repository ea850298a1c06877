/*
 * Opens a tunnel in two stages and relays bytes between descriptors. A dial connects on the main
 * queue, then runs the blocking handshake on the pool: session sentinel, request line, one reply
 * line that must be "OK". Only after that does the connection carry tunnel data. The bridge is
 * independent of the dial: it runs one thread per direction, and the two share a locked counter
 * that decides which of them reports the finish.
 */
#include "runner/agentclient/tunnel.h"

#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dispatch/task.h"
#include "protocol/agentwire/http_codec.h"
#include "runner/agentclient/named_thread.h"
#include "base/stream_relay.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/agentclient/text_util.h"
#include "runner/agentclient/vsock_descriptor.h"

namespace corvane::agent {

std::string CorvaneTunnelTarget::handshakeLine() const
{
    switch (kind) {
    case Kind::port: return "CONNECT " + std::to_string(port);
    case Kind::udpPort: return "CONNECT-UDP " + std::to_string(port);
    case Kind::unixSocket: return "CONNECT-UNIX " + path;
    }
    // Reached only when `kind` holds a value outside its enumerators.
    return {};
}

std::string CorvaneTunnelTarget::description() const
{
    switch (kind) {
    case Kind::port: return "port " + std::to_string(port);
    case Kind::udpPort: return "UDP port " + std::to_string(port);
    case Kind::unixSocket: return "the socket " + path;
    }
    return {};
}

namespace {

// Digits with one optional sign, as the platform's integer parser reads
// them; the value must be 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text)
{
    std::int64_t value = 0;
    if (!parseSignedDecimal(text, value) || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<CorvaneTunnelTarget> CorvaneTunnelTarget::parse(std::string_view line)
{
    // Drops the line end a client sends, so "CONNECT 22\r\n" parses as port 22.
    std::string_view text = trimWhitespace(line);
    // A line break left inside the text would split the handshake line, which is sent as a single
    // line, so such input names no target.
    if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 >= text.size()) return std::nullopt;
    std::string_view keyword = text.substr(0, space);
    // Everything after the first space, so a socket path may itself contain spaces. It has at
    // least one character here, which `front()` below relies on.
    std::string_view argument = text.substr(space + 1);
    if (keyword == "CONNECT" || keyword == "CONNECT-UDP") {
        auto port = parsePort(argument);
        if (!port) return std::nullopt;
        return keyword == "CONNECT" ? tcp(*port) : udp(*port);
    }
    if (keyword == "CONNECT-UNIX") {
        if (argument.front() != '/') return std::nullopt;
        return unixSocket(std::string(argument));
    }
    return std::nullopt;
}

CorvaneTunnelError CorvaneTunnelError::dialFailed(const std::string& reply)
{
    return CorvaneTunnelError(std::string(kTunnelErrorDomain), static_cast<long>(CorvaneTunnelErrorCode::dialFailed),
                              "Tunnel dial failed: " + reply);
}

CorvaneTunnelError CorvaneTunnelError::invalidResponse()
{
    return CorvaneTunnelError(std::string(kTunnelErrorDomain),
                              static_cast<long>(CorvaneTunnelErrorCode::invalidResponse),
                              "Invalid response from tunnel server");
}

CorvaneTunnelError CorvaneTunnelError::agentNotUp(const CorvaneTunnelTarget& target)
{
    return CorvaneTunnelError(std::string(kTunnelErrorDomain), static_cast<long>(CorvaneTunnelErrorCode::agentNotUp),
                              "The guest agent isn't up yet, so " + target.description() +
                                  " in the guest can't be reached. Wait for the VM to finish starting, then try "
                                  "again.");
}

void CorvaneTunnelDialer::handshake(int fd, std::uint32_t sessionID, const CorvaneTunnelTarget& target,
                                    std::chrono::milliseconds limit)
{
    // Fixed once, before sending, so time spent in the sends also counts against the wait for the
    // reply.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sendAll(fd, syncSentinel(sessionID));
    sendAll(fd, target.handshakeLine() + "\r\n");
    // One byte per receive, so nothing after the line end is consumed: it
    // belongs to the tunnel (a server's greeting). The deadline covers the
    // whole line: an agent dribbling bytes can't stretch it.
    std::string reply;
    for (;;) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with a zero timeout.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This check also keeps a negative timeout from reaching `poll`, which would then wait
        // without end.
        if (left.count() <= 0)
            throw CorvaneTunnelError::dialFailed("the guest agent didn't answer within " +
                                                 std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                                                 " s");
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) throw HTTPCodecError::eof();
        // A timeout isn't reported here: the next pass finds the deadline gone and throws the
        // error that names the limit.
        if (polled == 0) continue;
        char byte;
        ssize_t received = ::recv(fd, &byte, 1, 0);
        if (received < 0 && errno == EINTR) continue;
        // Zero means the peer closed before finishing its line, which counts as a failure even if
        // some bytes of a reply had arrived.
        if (received <= 0) throw HTTPCodecError::eof();
        reply.push_back(byte);
        if (byte == '\n') break;
        // Tested after the line feed check, so 1024 bytes plus a line feed are accepted, while a
        // 1025th byte that is not a line feed is refused.
        if (reply.size() >= kMaxTunnelReplyBytes) throw CorvaneTunnelError::invalidResponse();
    }
    // The trimmed view points into the temporary repaired string, so it is copied into `trimmed`
    // within the same statement.
    std::string trimmed(trimWhitespace(repairedUTF8(reply)));
    if (trimmed != "OK") throw CorvaneTunnelError::dialFailed(trimmed);
}

namespace {
// The parameters are taken by value because a coroutine's frame keeps copies of them, while a
// reference could dangle by the time the body runs on the main queue.
asio::awaitable<vz::VirtioSocketConnectionPtr> connectOnMain(vz::VirtioSocketDevicePtr device,
                                                                       std::uint32_t port,
                                                                       CorvaneTunnelTarget target)
{
    try {
        co_return device->connectNow(port);
    } catch (const platform::Error& error) {
        // No endpoint, or one nobody takes: the guest has no agent serving
        // tunnels yet. The caller asked for its own target, not for the
        // agent's port, so that is what the refusal names.
        if (error.is(std::errc::no_such_file_or_directory) || error.is(std::errc::connection_refused))
            throw CorvaneTunnelError::agentNotUp(target);
        // Other errors reach the caller unchanged.
        throw;
    }
}
}  // namespace

asio::awaitable<vz::VirtioSocketConnectionPtr> CorvaneTunnelDialer::dial(CorvaneTunnelTarget target) const
{
    auto connection = co_await dispatch::runOn(dispatch::Queue::main(), connectOnMain(device_, kAgentTunnelPort, target));
    // Copied to a local so that the work below captures the value and not `this`.
    auto sessionID = sessionID_;
    // Holds its own reference to the connection, so the descriptor's owner stays alive while the
    // handshake blocks on a pool thread. A failure comes back as a value and is rethrown in the
    // coroutine.
    auto work = [connection, sessionID, target]() -> std::exception_ptr {
        try {
            handshake(connection->fileDescriptor(), sessionID, target);
            return nullptr;
        } catch (...) {
            // `handshake` leaves the descriptor open when it throws, so closing it falls to this
            // handler.
            VsockDescriptor(connection).close();
            return std::current_exception();
        }
    };
    std::exception_ptr failure = co_await dispatch::runBlocking(std::move(work));
    if (failure) std::rethrow_exception(failure);
    co_return connection;
}

std::shared_ptr<FDBridge> FDBridge::start(int a, int b, std::function<void()> onFinish)
{
    std::shared_ptr<FDBridge> bridge(new FDBridge(a, b, std::move(onFinish)));
    // Each thread's closure owns a reference, so the bridge lives until both directions return
    // even if the caller drops the pointer.
    startDetachedThread("com.halvorn.Corvane.bridge.a\u2192b", 256 * 1024, [bridge] { bridge->pump(bridge->a_, bridge->b_); });
    startDetachedThread("com.halvorn.Corvane.bridge.b\u2192a", 256 * 1024, [bridge] { bridge->pump(bridge->b_, bridge->a_); });
    return bridge;
}

// However the relay ended, the destination's writing side is shut down, so its peer sees an end of
// stream. The descriptors stay open because the other direction may still be using both.
void FDBridge::pump(int from, int to)
{
    (void)relayStream(from, to);
    ::shutdown(to, SHUT_WR);
    bool last = false;
    {
        std::lock_guard guard(lock_);
        // The count goes from 2 to 1 to 0, and under the lock exactly one thread sees 0.
        last = --remaining_ == 0;
    }
    // Called after the lock is released, so the callback never runs while `lock_` is held. An
    // empty callback is skipped, and then nothing here closes the descriptors.
    if (last && onFinish_) onFinish_();
}

}  // namespace corvane::agent
