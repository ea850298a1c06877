/*
 * Listens on a Unix socket and joins each accepted client to a service in the guest. start hands
 * the listening descriptor to a detached accept thread, which gives each admitted client a thread
 * of its own; that thread settles the target, has the dial run on the main queue, blocks for its
 * result and passes both descriptors to FDBridge. The threads hold weak references, so they don't
 * keep an idle socket object alive. lock_ guards listenFD_ and stopped_, through which stop
 * reaches the accept thread.
 */
#include "runner/agentclient/tunnel_socket.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <variant>

#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/socket_peer.h"
#include "runner/agentclient/named_thread.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/text_util.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::agent {

namespace fs = std::filesystem;

RunnerTunnelSocketError RunnerTunnelSocketError::pathTooLong(const std::string& path)
{
    return RunnerTunnelSocketError(std::string(kTunnelSocketErrorDomain),
                                   static_cast<long>(RunnerTunnelSocketErrorCode::pathTooLong),
                                   "The socket's path is " + std::to_string(path.size()) + " bytes, more than the " +
                                       std::to_string(platform::kMaxUnixSocketPathBytes) + " macOS allows: " + path);
}

CorvaneTunnelTarget dockerSocketTarget() { return CorvaneTunnelTarget::unixSocket("/var/run/docker.sock"); }

// The path depends on the user in the guest: 1000 gives /run/user/1000/podman/podman.sock.
CorvaneTunnelTarget podmanSocketTarget(unsigned guestUserID)
{
    return CorvaneTunnelTarget::unixSocket("/run/user/" + std::to_string(guestUserID) + "/podman/podman.sock");
}

namespace {

// Also sent when no complete line arrived, since a time-out, end of stream and an over-long line
// all come back as no line.
constexpr std::string_view kMalformedReply = "ERROR expected CONNECT <port> or CONNECT-UNIX <path>\n";
constexpr std::string_view kNoAnswerReply = "ERROR the guest agent didn't answer\n";
// At most this many bytes may precede the request line's LF.
constexpr std::size_t kMaxRequestLineBytes = 1023;

// A client thread's wait for the asynchronous dial. A result that arrives
// after the wait gave up is refused, so its sender disposes of it.
template <class T>
class BlockingResult {
public:
    // Returns whether the waiter can still get the result. On false the caller keeps it and must
    // release what it holds, such as an open connection.
    bool resolve(T result)
    {
        {
            std::lock_guard guard(lock_);
            if (abandoned_) return false;
            value_ = std::move(result);
        }
        signal_.notify_one();
        return true;
    }

    std::optional<T> wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock guard(lock_);
        signal_.wait_for(guard, timeout, [this] { return value_.has_value(); });
        // Set under the same hold of the lock as the last look at the value, so a result is either
        // returned here or refused by resolve and can't get lost between the two.
        if (!value_) abandoned_ = true;
        return value_;
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    std::optional<T> value_;
    bool abandoned_ = false;
};

// A connection, or the description of the dial's failure.
using DialOutcome = std::variant<vz::VirtioSocketConnectionPtr, std::string>;

// Takes its arguments by value because it may outlive the client thread, which leaves when its
// wait times out.
asio::awaitable<void> dialInto(CorvaneTunnelDialerPtr dialer, CorvaneTunnelTarget target,
                               std::shared_ptr<BlockingResult<DialOutcome>> result)
{
    std::string failure;
    try {
        auto connection = co_await dialer->dial(target);
        // The client gave up waiting: nobody owns this tunnel.
        if (!result->resolve(connection)) connection->close();
        co_return;
    } catch (const platform::Error& error) {
        failure = error.localizedDescription();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A refused failure text needs no clean-up, so the return value is ignored here.
    result->resolve(failure);
}

// Replies are one write whose outcome doesn't matter; a client that went
// away must not raise SIGPIPE in the runner.
void reply(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. Zero switches
// the time-out off, which handleClient relies on before bridging.
void setReceiveTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// One byte per read, so nothing after the LF is consumed: it belongs to the
// tunnel. None on end of stream, an error, the time-out or an over-long line.
std::optional<std::string> readRequestLine(int fd)
{
    std::string line;
    for (;;) {
        char byte;
        ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (byte == '\n') return repairedUTF8(line);
        line.push_back(byte);
        // The line feed isn't counted but a CR is: 1023 bytes followed by a line feed pass, and a
        // 1024th other byte ends the read.
        if (line.size() > kMaxRequestLineBytes) return std::nullopt;
    }
}

// The step is a verb phrase that completes the sentence, as in "couldn't bind the tunnel socket
// at". The code is passed in because clean-up calls may change errno before the error is built.
platform::Error posixError(int code, const fs::path& path, std::string_view step)
{
    return platform::Error::posix(code,
                                  "Corvane couldn't " + std::string(step) + " the tunnel socket at " + path.string() +
                                      ".",
                                  "Check the socket folder and start the VM again.");
}

}  // namespace

std::shared_ptr<RunnerTunnelSocket> RunnerTunnelSocket::make(fs::path socketPath,
                                                             std::optional<CorvaneTunnelTarget> fixedTarget,
                                                             DialerProvider dialer, TunnelSocketLimits limits)
{
    // The constructor is private, which rules out make_shared; a shared owner is needed because
    // start takes a weak reference to the object.
    return std::shared_ptr<RunnerTunnelSocket>(
        new RunnerTunnelSocket(std::move(socketPath), std::move(fixedTarget), std::move(dialer), limits));
}

RunnerTunnelSocket::RunnerTunnelSocket(fs::path socketPath, std::optional<CorvaneTunnelTarget> fixedTarget,
                                       DialerProvider dialer, TunnelSocketLimits limits)
    : socketPath_(std::move(socketPath)), fixedTarget_(std::move(fixedTarget)), dialer_(std::move(dialer)),
      limits_(limits)
{
}

RunnerTunnelSocket::~RunnerTunnelSocket() { stop(); }

void RunnerTunnelSocket::start()
{
    provisioning::privateSocketDirectory();
    // A socket file left at this path would make bind fail with an address in use, so it is
    // removed first.
    const std::string path = socketPath_.string();
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw posixError(errno, socketPath_, "create");
    // Must come before the copy into sun_path, which has a fixed size and isn't checked again.
    if (path.size() > platform::kMaxUnixSocketPathBytes) {
        ::close(fd);
        throw RunnerTunnelSocketError::pathTooLong(path);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // Counts the bytes before sun_path, the path and its terminating zero, which the zeroed
    // address supplies.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int code = errno;
        ::close(fd);
        throw posixError(code, socketPath_, "bind");
    }
    // From here on the socket file exists, so a failure has to remove it as well as close the
    // descriptor.
    if (::listen(fd, 16) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw posixError(code, socketPath_, "listen on");
    }
    ::chmod(path.c_str(), 0600);
    {
        // Stored before the thread starts, so that stop can find the descriptor as soon as clients
        // can be accepted.
        std::lock_guard guard(lock_);
        listenFD_ = fd;
    }
    try {
        startDetachedThread("com.halvorn.Corvane.tunnel-socket", 0,
                            [weak = weak_from_this(), fd] { acceptLoop(weak, fd); });
    } catch (const std::system_error& error) {
        {
            // No thread took over the descriptor, so it is closed here; the member is cleared
            // first so that a later stop doesn't shut down a reused number.
            std::lock_guard guard(lock_);
            listenFD_ = -1;
        }
        ::close(fd);
        ::unlink(path.c_str());
        throw posixError(error.code().value(), socketPath_, "start the accept thread of");
    }
    logRuntime(LogLevel::info, "[TunnelSocket] listening at " + path);
}

void RunnerTunnelSocket::stop()
{
    int fd = -1;
    {
        // The exchange gives the descriptor to one caller, and a second stop finds -1 and returns.
        // Nothing clears stopped_ again, so a stopped object serves no further clients.
        std::lock_guard guard(lock_);
        stopped_ = true;
        fd = std::exchange(listenFD_, -1);
    }
    if (fd < 0) return;
    // The shutdown wakes the accept thread, which closes the descriptor as it
    // leaves: closing it here could hand its number to another file while
    // the thread is about to accept on it.
    ::shutdown(fd, SHUT_RDWR);
    ::unlink(socketPath_.c_str());
}

void RunnerTunnelSocket::acceptLoop(std::weak_ptr<RunnerTunnelSocket> weak, int listenFD)
{
    for (;;) {
        int client = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 && errno == EINTR) continue;
        if (client < 0) break;
        auto socket = weak.lock();
        // An object that is already gone counts as stopped.
        bool stopped = true;
        if (socket) {
            std::lock_guard guard(socket->lock_);
            stopped = socket->stopped_;
        }
        if (stopped) {
            ::close(client);
            break;
        }
        // Gives up the strong reference before the slower steps. If it was the last one, the
        // destructor runs stop on this thread and takes lock_, which the block above has released.
        socket.reset();
        // Only this user's programs reach the guest: the socket file's mode
        // doesn't stop a process that may override file permissions.
        if (const auto peer = platform::socketPeerUserID(client); peer != ::getuid()) {
            logRuntime(LogLevel::warn, "[TunnelSocket] refused a connection from user " +
                                              (peer ? std::to_string(*peer) : std::string("unknown")) + ".");
            ::close(client);
            continue;
        }
        try {
            // A client may block its thread for its request line and its dial, so others must not
            // wait behind it. If the thread can't be started, only this client is dropped.
            startDetachedThread("com.halvorn.Corvane.tunnel-socket.client", 0, [weak, client] {
                if (auto socket = weak.lock())
                    socket->handleClient(client);
                else
                    ::close(client);
            });
        } catch (const std::system_error&) {
            ::close(client);
        }
    }
    ::close(listenFD);
}

// Owns the client descriptor: each early return closes it, and on success the bridge's callback
// does. It must not run on the main queue, where the dial it blocks on has to make progress.
void RunnerTunnelSocket::handleClient(int client)
{
    // With a fixed target the client talks the service's own protocol from the first byte, so a
    // status line would be taken for service data; failures there just close the connection.
    const bool speaks = !fixedTarget_;
    CorvaneTunnelTarget target;
    if (fixedTarget_) {
        target = *fixedTarget_;
    } else {
        setReceiveTimeout(client, limits_.requestLine);
        auto line = readRequestLine(client);
        auto parsed = line ? CorvaneTunnelTarget::parse(*line) : std::nullopt;
        if (!parsed) {
            reply(client, kMalformedReply);
            ::close(client);
            return;
        }
        target = *parsed;
    }
    // Asked anew for each client, because the dialer comes and goes with the guest agent.
    auto dialer = dialer_ ? dialer_() : nullptr;
    if (!dialer) {
        if (speaks) reply(client, "ERROR " + CorvaneTunnelError::agentNotUp(target).localizedDescription() + "\n");
        ::close(client);
        return;
    }
    auto result = std::make_shared<BlockingResult<DialOutcome>>();
    dispatch::spawn(dispatch::Queue::main(), dialInto(dialer, target, result));
    auto outcome = result->wait(limits_.dial);
    if (!outcome) {
        if (speaks) reply(client, kNoAnswerReply);
        ::close(client);
        return;
    }
    if (auto* failure = std::get_if<std::string>(&*outcome)) {
        if (speaks) {
            std::string text = *failure;
            // The client reads one line, so line feeds within the text become spaces: "a\nb" is
            // sent as "ERROR a b".
            for (char& c : text)
                if (c == '\n') c = ' ';
            reply(client, "ERROR " + text + "\n");
        }
        ::close(client);
        return;
    }
    auto connection = std::get<vz::VirtioSocketConnectionPtr>(*outcome);
    // The limit was meant for the request line; left on, it would make reads fail on a tunnel that
    // is merely quiet.
    setReceiveTimeout(client, std::chrono::milliseconds(0));
    // Sent before the bridge starts, or bytes from the guest could reach the client ahead of the
    // OK.
    if (speaks) reply(client, "OK\n");
    // The callback holds the connection, keeping its descriptor open until the relay ends, and
    // holds nothing of this object, so bridged clients survive stop.
    FDBridge::start(client, connection->fileDescriptor(), [client, connection] {
        ::close(client);
        connection->close();
    });
}

}  // namespace corvane::agent
