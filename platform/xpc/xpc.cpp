#include "platform/xpc/xpc.h"
#include "platform/xpc/xpc_frame.h"
#include "platform/xpc/xpc_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "platform/dispatch/executor.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/daemons.h"
#include "platform/launchd/launchd.h"
#include "platform/security/security.h"

namespace corvane::xpc {

namespace fs = std::filesystem;
using platform::Error;
using platform::UniqueFd;
using Socket = asio::local::stream_protocol::socket;

namespace {

// ----- Process-wide settings ---------------------------------------------------------------

std::mutex gSettingsMutex;
// The uid reported instead of the kernel's, or -1 for none: read on every
// connection from every thread, so without a lock they would all share.
std::atomic<std::int64_t> gPeerUidOverride{-1};
std::chrono::milliseconds gOnDemandStartTimeout{10'000};

std::optional<uid_t> peerUidOverride() {
    const std::int64_t uid = gPeerUidOverride.load(std::memory_order_relaxed);
    if (uid < 0) return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::chrono::milliseconds onDemandStartTimeout() {
    std::lock_guard lock(gSettingsMutex);
    return gOnDemandStartTimeout;
}

// ----- Frames ------------------------------------------------------------------------------
//
// The frame layout is in xpc_frame.h.

// One message ready to go: its length prefix and header (with the method's
// name) apart from its data argument, so that the argument is sent from
// where it lies instead of being copied behind the header. The argument is
// bytes, text (a reply made as text) or text shared with other replies,
// only one of them. Shared text in sealed memory goes as that memory's
// descriptor, passed with the frame, whose data is then the text's length.
struct Frame {
    std::vector<std::uint8_t> head;
    Data data;
    std::string text;
    std::shared_ptr<const SharedText> shared;  // also keeps the passed descriptor open
    int passed = -1;

    std::span<const std::uint8_t> body() const {
        if (shared && passed < 0)
            return {reinterpret_cast<const std::uint8_t*>(shared->bytes().data()), shared->bytes().size()};
        if (!text.empty()) return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
        return {data.data(), data.size()};
    }
    std::size_t size() const { return head.size() + body().size(); }
};

Frame encodeFrame(FrameKind kind, std::uint64_t id, std::string_view method, Data data) {
    Frame frame;
    frame.head = encodeHead(kind, id, method, data.size());
    frame.data = std::move(data);
    return frame;
}

Frame encodeFrame(FrameKind kind, std::uint64_t id, std::string text) {
    Frame frame;
    frame.head = encodeHead(kind, id, {}, text.size());
    frame.text = std::move(text);
    return frame;
}

// A reply of shared text: as its sealed memory when that is made, else inline.
Frame encodeSharedReply(std::uint64_t id, std::shared_ptr<const SharedText> shared) {
    Frame frame;
    if (const int memory = shared->memory(); memory >= 0) {
        frame.data = encodeSharedMemorySize(shared->bytes().size());
        frame.head = encodeHead(FrameKind::replyInSharedMemory, id, {}, frame.data.size());
        frame.passed = memory;
    } else {
        frame.head = encodeHead(FrameKind::reply, id, {}, shared->bytes().size());
    }
    frame.shared = std::move(shared);
    return frame;
}

Frame encodeFailure(std::uint64_t id, XPCErrorCode code) {
    const auto value = static_cast<std::uint32_t>(code);
    return encodeFrame(FrameKind::failure, id, {},
                       Data{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// A reply in shared memory made an inline reply of the same text.
void makeInline(Frame& frame) {
    const auto header = decodeHeader(frame.head.data() + 4, frame.head.size() - 4);
    frame.head = encodeHead(FrameKind::reply, header ? header->id : 0, {}, frame.shared->bytes().size());
    frame.data.clear();
    frame.passed = -1;
}

// Sends what the socket takes now of `frame` past its first `written`
// bytes, header and argument in one call; what sendmsg(2) returns. A
// descriptor the frame passes goes with its first bytes (a frame that
// passes one is a few bytes, which the socket takes at once or not at all).
ssize_t sendSome(int fd, const Frame& frame, std::size_t written) {
    const auto body = frame.body();
    iovec parts[2];
    std::size_t count = 0;
    if (written < frame.head.size())
        parts[count++] = {const_cast<std::uint8_t*>(frame.head.data()) + written, frame.head.size() - written};
    const std::size_t bodyWritten = written > frame.head.size() ? written - frame.head.size() : 0;
    if (bodyWritten < body.size())
        parts[count++] = {const_cast<std::uint8_t*>(body.data()) + bodyWritten, body.size() - bodyWritten};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (frame.passed >= 0 && written == 0) {
        std::memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* passing = CMSG_FIRSTHDR(&message);
        passing->cmsg_level = SOL_SOCKET;
        passing->cmsg_type = SCM_RIGHTS;
        passing->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(passing), &frame.passed, sizeof(int));
    }
    return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}


// The one frame a listener sends a peer it refused.
const std::vector<std::uint8_t>& refusalFrame() {
    static const std::vector<std::uint8_t> frame = encodeHead(FrameKind::refusal, 0, {}, 0);
    return frame;
}

// Tells a peer it was refused, if its socket takes the few bytes now: the
// socket is new and empty, so it does, and a peer that can't be told
// anything at once is told nothing rather than waited for.
void sendRefusal(int fd) {
    const auto& frame = refusalFrame();
    (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Whether what waits unread on `fd` is a listener's refusal.
bool refusalWaiting(int fd) {
    const auto& frame = refusalFrame();
    std::uint8_t waiting[4 + kFrameHeaderBytes];
    const ssize_t got = ::recv(fd, waiting, sizeof waiting, MSG_DONTWAIT | MSG_PEEK);
    return got == static_cast<ssize_t>(frame.size()) && std::equal(frame.begin(), frame.end(), waiting);
}

// ----- Sockets -----------------------------------------------------------------------------

// Lets a message of a few megabytes (a large library's reply) go into the
// socket in one or a few writes instead of a round of wake-ups on both
// sides for every 200 KiB; the system caps the size at its own limit.
void allowLargeWrites(int fd) {
    const int bytes = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Frames up to this size fit the socket's own send buffer at once; only a
// larger one asks for the large buffer, so that a connection of small
// messages (most of them) spends no call on it.
constexpr std::size_t kLargeFrameBytes = 128 * 1024;

// Received bytes not yet handled (a request's buffer is 16 KiB at least),
// grown without being zeroed first as messages are.
using InputBuffer = Data;

// A receive buffer per thread, lent to the connection reading on it: a
// connection keeps one of its own only while the start of a message waits in
// it, so a connection per request (the command-line client's) allocates none.
thread_local InputBuffer tSpareInput;
constexpr std::size_t kLargestSpareInput = std::size_t{1} << 20;

// A message whose data is at least this long is read straight into a data
// buffer of its own size once its header is in, which the handler is given:
// the receive buffer neither grows to the message's size nor is copied out
// of (a reply of megabytes would cost both a buffer of its size and a pass
// over every byte).
constexpr std::size_t kDirectDataBytes = 64 * 1024;

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

PeerCredentials credentialsOf(int fd) {
    PeerCredentials peer;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        peer.uid = credentials.uid;
        peer.gid = credentials.gid;
        peer.pid = credentials.pid;
    }
    if (auto uid = peerUidOverride()) peer.uid = *uid;
    return peer;
}

struct ConnectAttempt {
    UniqueFd fd;  // connected, when valid
    int error = 0;
};

// Never waits: a listener whose backlog is full answers EAGAIN.
ConnectAttempt tryConnect(const std::string& path) {
    ConnectAttempt attempt;
    auto address = socketAddress(path);
    if (!address) {
        attempt.error = ENAMETOOLONG;
        return attempt;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        attempt.error = errno;
        return attempt;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        attempt.error = errno;
        return attempt;
    }
    attempt.fd = std::move(fd);
    return attempt;
}

using PrivateStrand = asio::strand<asio::any_io_executor>;

// The queue's executor; the global queue's work runs in parallel, so a
// connection on it gets a strand of its own to keep its socket's work in order.
asio::any_io_executor executorFor(const dispatch::Queue& queue, std::optional<PrivateStrand>* privateStrand = nullptr) {
    auto executor = dispatch::executorOf(queue);
    if (queue.isGlobal()) {
        PrivateStrand strand = asio::make_strand(executor);
        if (privateStrand) *privateStrand = strand;
        return strand;
    }
    return executor;
}

// Makes `folder` (and its parents) with `mode`: 0700 for a user's sockets,
// 0755 for a machine-wide service's, whose socket any user may reach (its
// listener's peer checks decide who is served). A folder that is a link or
// another user's is refused, since the socket inside would then be theirs to
// replace.
void makeSocketFolder(const fs::path& folder, unsigned mode) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throw Error::posix(errno, "The folder for the service's socket \"" + folder.string() + "\" couldn't be made.",
                           "Check that the folder above it can be written, then try again.");
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw Error::posix(EPERM, "The folder for the service's socket \"" + folder.string() +
                                      "\" belongs to someone else.",
                           "Remove the folder, then try again.");
    if ((info.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0)
        throw Error::posix(errno, "The folder for the service's socket \"" + folder.string() +
                                      "\" couldn't be given its permissions.",
                           "Remove the folder, then try again.");
}

void prepareSocketFolder(const fs::path& socketPath, ServiceScope scope) {
    const fs::path folder = socketPath.parent_path();
    if (scope == ServiceScope::privileged) return makeSocketFolder(folder, 0755);
    const fs::path fallbackRoot =
        platform::systemPath("/private/tmp") / ("corvane-" + std::to_string(::getuid()));
    if (scope == ServiceScope::user && folder.parent_path() == fallbackRoot) makeSocketFolder(fallbackRoot, 0700);
    makeSocketFolder(folder, 0700);
}

// A registered job that advertises the service, by its label.
std::optional<std::string> registeredLabel(const std::string& serviceName, ServiceScope scope) {
    try {
        if (scope == ServiceScope::user) {
            if (auto job = launchd::registeredJobForMachService(serviceName)) return job->label;
            return std::nullopt;
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(launchd::launchDaemonsDirectory(), error)) {
            if (entry.path().extension() != ".plist") continue;
            try {
                auto job = launchd::JobDescription::read(entry.path());
                for (const auto& name : job.machServices)
                    if (name == serviceName) return job.label;
            } catch (const Error&) {
            }
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

// How a client may still reach a service whose socket refused it with
// `error`: not at all when nobody listens and no job advertises the name; a
// registered user agent is started through the supervisor, once per attempt;
// daemons and busy listeners are only waited for.
struct ServiceWait {
    bool possible = false;
    bool start = false;
    std::string label;
    bool daemon = false;
};

// A silent privileged service: a root client starts the registered,
// approved daemon itself and waits for it; any other client can't, and is
// told at once, as a helper that isn't installed or approved reads.
ServiceWait serviceWaitAfter(int error, const std::string& serviceName, ServiceScope scope) {
    if (error == EAGAIN) return {true, false, {}};
    if (scope == ServiceScope::privileged) {
        if (::geteuid() != 0) return {};
        auto job = launchd::registeredDaemonForMachService(serviceName);
        if (!job || !launchd::daemonIsApproved(job->label)) return {};
        return {true, true, job->label, true};
    }
    auto label = registeredLabel(serviceName, scope);
    if (!label) return {};
    return {true, true, std::move(*label)};
}

// Starts the job when `wait` says so; false when it couldn't be asked.
bool startWaitedForJob(const ServiceWait& wait) {
    if (!wait.start) return true;
    try {
        if (wait.daemon) launchd::startDaemon(wait.label);
        else launchd::startJob(wait.label);
    } catch (const Error&) {
        return false;
    }
    return true;
}

// How a wait for a service's socket paces its tries until it connects, the
// on-demand start limit or its own limit passes, or it is abandoned. A
// service that is starting makes its socket in the folder, or replaces the
// one a service before it left: the folder's events call for another try at
// once. Between them the tries back off, from 10 ms to a second, for
// what the folder doesn't show (a socket made but not listening yet, a full
// backlog): a client waiting through a slow start wakes a few times a
// second, not a hundred. While the watched folder has no socket at all,
// only the folder's events can bring one, so the wait is for them alone
// (or its limit): a service that launchd keeps restarting before it makes
// its socket leaves its clients asleep.
class SocketTries {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstDelay{10};
    static constexpr std::chrono::milliseconds kLongestDelay{1000};

    SocketTries(fs::path path, Clock::time_point until)
        : path_(std::move(path)), limit_(std::min(until, Clock::now() + onDemandStartTimeout())) {
        // Without a folder to watch (not made yet), the back-off alone.
        changes_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (changes_ && ::inotify_add_watch(changes_.get(), path_.parent_path().c_str(),
                                            IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE) < 0)
            changes_.reset();
        watched_ = static_cast<bool>(changes_);
    }

    // The folder's change descriptor (readable when something changed), or
    // none; the caller may take it.
    UniqueFd& changes() { return changes_; }

    UniqueFd tryNow() {
        ConnectAttempt attempt = tryConnect(path_.native());
        noSocket_ = !attempt.fd && attempt.error == ENOENT;
        return std::move(attempt.fd);
    }

    // After a failed try: how long to wait for the folder before the next,
    // or none when the wait is over.
    std::optional<std::chrono::milliseconds> pause(const std::atomic<bool>& abandoned) {
        const auto now = Clock::now();
        if (now >= limit_ || abandoned.load()) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_ - now);
        if (watched_ && noSocket_) return left;
        const auto pause = std::min(delay_, left);
        delay_ = std::min(delay_ * 2, kLongestDelay);
        return pause;
    }

    // Something in the folder changed: its events read, the next try comes
    // now and, if the socket isn't listening yet, soon after.
    void folderChanged(int fd) {
        alignas(inotify_event) char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
        delay_ = kFirstDelay;
    }

private:
    fs::path path_;
    Clock::time_point limit_;
    UniqueFd changes_;
    // Whether the folder is watched (its descriptor may have been taken).
    bool watched_ = false;
    // Whether the last try found no socket in the folder.
    bool noSocket_ = false;
    std::chrono::milliseconds delay_ = kFirstDelay;
};

// Starts the job when `wait` says so, then waits for the socket as
// SocketTries paces it. Blocks the calling thread; an invalid descriptor
// when it gave up.
UniqueFd awaitServiceSocket(const fs::path& path, const ServiceWait& wait,
                            std::chrono::steady_clock::time_point until, const std::atomic<bool>& abandoned) {
    if (!startWaitedForJob(wait)) return {};
    SocketTries tries(path, until);
    for (;;) {
        if (UniqueFd socket = tries.tryNow()) return socket;
        const auto pause = tries.pause(abandoned);
        if (!pause) return {};
        if (!tries.changes()) {
            std::this_thread::sleep_for(*pause);
            continue;
        }
        pollfd watched{tries.changes().get(), POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(pause->count())) > 0) tries.folderChanged(tries.changes().get());
    }
}

// The same wait without a thread: between its tries it waits on the pool's
// I/O for the folder's change or the pause's end, so a client waiting for a
// service holds no pool thread (and no pool monitor watches one held).
// `done` gets the connected socket, or an invalid one when it gave up.
class SocketWait : public std::enable_shared_from_this<SocketWait> {
public:
    SocketWait(fs::path path, const std::atomic<bool>& abandoned, std::function<void(UniqueFd)> done)
        : tries_(std::move(path), SocketTries::Clock::time_point::max()),
          abandoned_(abandoned),
          strand_(asio::make_strand(dispatch::executorOf(dispatch::Queue::global()))),
          changes_(strand_),
          timer_(strand_),
          done_(std::move(done)) {
        if (tries_.changes()) {
            std::error_code ignored;
            changes_.assign(tries_.changes().release(), ignored);
        }
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->tryNow(); });
    }

private:
    void tryNow() {
        if (UniqueFd socket = tries_.tryNow()) return finish(std::move(socket));
        const auto pause = tries_.pause(abandoned_);
        if (!pause) return finish({});
        const std::uint64_t round = ++round_;
        timer_.expires_after(*pause);
        timer_.async_wait([self = shared_from_this(), round](const std::error_code&) { self->woke(round, false); });
        if (changes_.is_open())
            changes_.async_wait(asio::posix::descriptor_base::wait_read,
                                [self = shared_from_this(), round](const std::error_code& error) {
                                    if (!error) self->woke(round, true);
                                });
    }

    // The first of the round's two waits to end starts the next try.
    void woke(std::uint64_t round, bool folderChanged) {
        if (round != round_ || finished_) return;
        ++round_;
        if (folderChanged) tries_.folderChanged(changes_.native_handle());
        timer_.cancel();
        std::error_code ignored;
        if (changes_.is_open()) changes_.cancel(ignored);
        tryNow();
    }

    void finish(UniqueFd socket) {
        finished_ = true;
        std::error_code ignored;
        changes_.close(ignored);
        timer_.cancel();
        auto done = std::move(done_);
        if (done) done(std::move(socket));
    }

    SocketTries tries_;
    const std::atomic<bool>& abandoned_;
    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor changes_;
    asio::steady_timer timer_;
    std::function<void(UniqueFd)> done_;
    std::uint64_t round_ = 0;
    bool finished_ = false;
};

thread_local std::shared_ptr<Connection> tCurrentConnection;

// Found for every connection a client makes, as text: a path object splits
// its text into parts as it is made, which costs a connection more than its
// connect call. The text is what appending each part to a path gives.
std::string serviceSocketPathText(std::string_view serviceName, ServiceScope scope) {
    if (scope == ServiceScope::privileged) return (platform::systemPath("/var/run/corvane/xpc") / serviceName).native();
    const char* home = std::getenv("HOME");
    std::string text = home != nullptr && *home != '\0' ? std::string(home) : platform::homeDirectory().native();
    if (!serviceName.empty() && serviceName.front() != '/') {
        if (text.empty() || text.back() != '/') text += '/';
        text += ".corvane/xpc/";
        text += serviceName;
    } else {
        text = (fs::path(std::move(text)) / ".corvane" / "xpc" / serviceName).native();
    }
    if (text.size() <= platform::kMaxUnixSocketPathBytes) return text;
    return (platform::systemPath("/private/tmp") / ("corvane-" + std::to_string(::getuid())) / "xpc" / serviceName)
        .native();
}

}  // namespace

// ----- Errors ------------------------------------------------------------------------------

Error connectionError(XPCErrorCode code, std::string_view serviceName) {
    const std::string name(serviceName);
    std::string reason;
    switch (code) {
        case XPCErrorCode::connectionInterrupted:
            reason = "The connection to service named " + name + " was interrupted.";
            break;
        case XPCErrorCode::connectionInvalid:
            reason = "The connection to service named " + name + " was invalidated.";
            break;
        case XPCErrorCode::replyInvalid:
            reason = "The connection to service named " + name + " received a reply that was invalid.";
            break;
        case XPCErrorCode::codeSigningRequirementFailure:
            reason = "The peer of the connection to service named " + name +
                     " failed the code-signing requirement.";
            break;
    }
    return Error(std::string(kCocoaErrorDomain), static_cast<long>(code),
                 "Couldn't communicate with a helper application.",
                 {.failureReason = std::move(reason),
                  .recoverySuggestion =
                      "Try your operation again. If that fails, quit and relaunch the application and try again."});
}

Error refusalError(std::string_view serviceName) {
    return Error(std::string(kCocoaErrorDomain), static_cast<long>(XPCErrorCode::connectionInvalid),
                 "Couldn't communicate with a helper application.",
                 {.failureReason = "The service named " + std::string(serviceName) + " refused the connection.",
                  .recoverySuggestion =
                      "Try your operation again. If that fails, quit and relaunch the application and try again.",
                  .underlyingErrors = {Error::posix(EACCES, "The service refused this process.")}});
}

bool isRefusal(const Error& error) {
    if (!error.is(XPCErrorCode::connectionInvalid)) return false;
    const Error* cause = error.underlyingError();
    return cause && cause->is(std::errc::permission_denied);
}

// ----- Service locations -------------------------------------------------------------------

fs::path serviceSocketPath(std::string_view serviceName, ServiceScope scope) {
    return fs::path(serviceSocketPathText(serviceName, scope));
}

// ----- Interfaces --------------------------------------------------------------------------

Interface& Interface::addCall(std::string method, CallHandler handler) {
    // An interface has a few methods, usually made one after the other for
    // each connection: room for them at once, not regrown for each.
    if (calls_.capacity() == 0) calls_.reserve(4);
    calls_.emplace_back(std::move(method), std::move(handler));
    return *this;
}

Interface& Interface::addOneWay(std::string method, OneWayHandler handler) {
    oneWays_.emplace_back(std::move(method), std::move(handler));
    return *this;
}

const Interface::CallHandler* Interface::call(std::string_view method) const {
    for (const auto& [name, handler] : calls_)
        if (name == method) return &handler;
    return nullptr;
}

const Interface::OneWayHandler* Interface::oneWay(std::string_view method) const {
    for (const auto& [name, handler] : oneWays_)
        if (name == method) return &handler;
    return nullptr;
}

// ----- Connections -------------------------------------------------------------------------

namespace {

// The interface of a connection that exports none (before one is set, and
// after the connection ended): one for every connection, so that none
// allocates its own.
const std::shared_ptr<const Interface>& noInterface() {
    static const auto* none = new std::shared_ptr<const Interface>(std::make_shared<const Interface>());
    return *none;
}

}  // namespace

struct Reply::State {
    std::atomic<bool> sent{false};
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
};

struct Connection::Impl {
    enum class Phase { idle, connecting, connected, invalidated };

    struct PendingCall {
        std::function<void(Data)> onReply;
        std::function<void(const Error&)> onError;
    };
    struct Outgoing {
        Frame frame;
        std::function<void(const Error&)> onError;  // of a one-way message
    };
    // Messages waiting to go out, oldest first: a vector read from `head`,
    // which a connection that sends one message (a request's) allocates
    // once, where a deque allocates its map and a block as it is made.
    class Outbox {
    public:
        bool empty() const { return head_ == items_.size(); }
        Outgoing& front() { return items_[head_]; }
        void push_back(Outgoing outgoing) { items_.push_back(std::move(outgoing)); }
        void pop_front() {
            items_[head_] = {};
            if (++head_ == items_.size()) {
                items_.clear();
                head_ = 0;
            } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
                // A peer that reads slowly keeps the outbox from emptying:
                // the sent part goes now and then, not at every message.
                items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
        // Everything still waiting, in order; the outbox is empty afterwards.
        std::vector<Outgoing> takeAll() {
            std::vector<Outgoing> waiting;
            waiting.reserve(items_.size() - head_);
            for (std::size_t at = head_; at < items_.size(); ++at) waiting.push_back(std::move(items_[at]));
            items_.clear();
            head_ = 0;
            return waiting;
        }

    private:
        std::vector<Outgoing> items_;
        std::size_t head_ = 0;
    };

    Impl(std::string name, ServiceScope scope, bool client)
        : serviceName(std::move(name)), scope(scope), isClient(client) {}

    const std::string serviceName;
    const ServiceScope scope;
    const bool isClient;
    std::weak_ptr<Connection> self;

    // Configuration: set before resume(), read-only afterwards.
    std::mutex configMutex;
    bool resumed = false;
    dispatch::Queue queue = dispatch::Queue::main();
    asio::any_io_executor executor;
    std::optional<PrivateStrand> privateStrand;  // the executor, on the global queue
    std::vector<std::function<void()>> deferred;  // work asked for before resume()
    // Shared, so that a handler runs from the interface as it was when its
    // message came, without a copy, even if the connection ends meanwhile.
    std::shared_ptr<const Interface> exported = noInterface();
    std::function<void()> onInvalidated, onInterrupted;
    std::optional<security::Requirement> requirement;
    UniqueFd acceptedFd;  // an accepted connection's socket, until resume()
    PeerCredentials acceptedPeer;
    // Set by the listener when it accepted this connection alone: its start
    // (and so its first message) then follows the listener's work on the
    // same thread, with no hand-over (see Listener::Impl::acceptReady).
    bool attachAsContinuation = false;

    std::atomic<bool> invalidated{false};
    // The service refused the connection (on the executor): what every call
    // made after the end is told too, since the refusal may come before them.
    bool refused = false;
    // Work posted to the executor that hasn't started yet: while there is
    // any, nothing may overtake it by running inline.
    std::atomic<int> queuedWork{0};
    mutable std::mutex peerMutex;
    std::optional<PeerCredentials> peer;

    // State of the socket: touched only on `executor`.
    Phase phase = Phase::idle;
    // The connected socket: a plain descriptor until the connection first
    // has to wait for it, then handed to the reactor (`socket`). Registering
    // it at once would have the reactor report the bytes already waiting in
    // it, which this thread reads itself: a wake-up of another pool thread
    // for nothing on every accepted connection.
    UniqueFd unwatched;
    std::unique_ptr<Socket> socket;
    std::uint64_t generation = 0;  // grows with every socket, so stale completions are ignored
    Outbox outbox;
    std::size_t written = 0;  // bytes of the outbox's first frame already sent
    bool writing = false;     // waiting for the socket to take more
    std::map<std::uint64_t, PendingCall> pending;
    std::uint64_t nextCallID = 1;
    InputBuffer input;  // received bytes not yet handled: whole messages and the start of one
    // A large message being read straight into its own data (see
    // kDirectDataBytes), and how many of its data's bytes are in.
    std::optional<DecodedFrame> direct;
    std::size_t directFilled = 0;
    std::uint64_t directStart = 0;  // where in the stream it begins
    // Descriptors the peer passed, until the frames they came with claim them.
    PassedDescriptors passed;
    // An accepted connection's last call (its peer sends nothing after it):
    // once its answer is out the connection ends, with no wait for the hang-up.
    std::optional<std::uint64_t> lastCallID;
    bool lastCallAnswered = false;
    bool reading = false;  // readAvailable() runs: it ends an answered connection itself
    bool largeWrites = false;  // the socket's send buffer was enlarged

    std::shared_ptr<Connection> strongSelf() const { return self.lock(); }

    // The connection and its shared count in one allocation.
    struct Made final : Connection {
        explicit Made(std::unique_ptr<Impl> impl) : Connection(std::move(impl)) {}
    };

    static std::shared_ptr<Connection> make(std::unique_ptr<Impl> impl) {
        std::shared_ptr<Connection> connection = std::make_shared<Made>(std::move(impl));
        connection->impl_->self = connection;
        return connection;
    }

    // An accepted connection, configured by the listener's delegate.
    static std::shared_ptr<Connection> makeAccepted(std::string name, ServiceScope scope, dispatch::Queue queue,
                                                    UniqueFd fd, PeerCredentials credentials) {
        auto connection = make(std::make_unique<Impl>(std::move(name), scope, /*client=*/false));
        Impl& impl = *connection->impl_;
        impl.queue = std::move(queue);
        impl.acceptedFd = std::move(fd);
        impl.acceptedPeer = credentials;
        impl.setPeer(credentials);
        return connection;
    }

    static void sendReply(const std::shared_ptr<Reply::State>& state, Frame frame) {
        auto connection = state->connection.lock();
        if (!connection) return;
        Impl& impl = *connection->impl_;
        // Usually sent from the connection's own queue (the request's task
        // runs there): then it goes out now, with no trip through the queue
        // and nothing made to carry it there.
        if (impl.mayRunInline()) return impl.enqueueReply(*state, std::move(frame));
        auto work = [connection, state, frame = std::move(frame)]() mutable {
            connection->impl_->enqueueReply(*state, std::move(frame));
        };
        impl.onExecutor(std::move(work), /*inlineWhenCurrent=*/true);
    }

    // On the executor.
    void enqueueReply(const Reply::State& state, Frame frame) {
        // A reply belongs to the socket its call came on.
        if (generation != state.generation || phase != Phase::connected) return;
        enqueueAnswer(state.id, std::move(frame));
    }

    // The reply or failure of call `id`.
    void enqueueAnswer(std::uint64_t id, Frame frame) {
        if (lastCallID == id) lastCallAnswered = true;
        enqueue({std::move(frame), {}});
    }

    // Whether the peer's last call is answered and the answer is out: the
    // connection is over, as if the peer had hung up after reading it.
    bool answeredLastCall() const { return lastCallAnswered && outbox.empty() && phase == Phase::connected; }

    // Whether work that calls no handler may run now on the calling thread:
    // it runs the connection's executor and no earlier work waits.
    bool mayRunInline() {
        {
            std::lock_guard lock(configMutex);
            if (!resumed) return false;
        }
        return queuedWork.load() == 0 && runningOnExecutor();
    }

    // After callSynchronously(), which did the socket's work on its caller's
    // thread: nothing ever ran on the executor. Handlers run there as after
    // invalidate(); with none, the connection is ended at once, and no
    // thread is woken for it.
    void endSynchronousCall(Connection& connection) {
        bool handlers = false;
        {
            std::lock_guard lock(configMutex);
            handlers = onInvalidated || onInterrupted || queuedWork.load() > 0;
        }
        if (handlers) return connection.invalidate();
        phase = Phase::invalidated;
        invalidated = true;
        setPeer(std::nullopt);
    }

    // Whether the calling thread runs work of the connection's executor.
    bool runningOnExecutor() const {
        return privateStrand ? privateStrand->running_in_this_thread() : queue.isCurrent();
    }

    // Runs `work` on the connection's executor, or at resume() when it hasn't
    // been resumed yet; with `inlineWhenCurrent`, at once when the caller
    // already runs there and no earlier work waits (only for work that calls
    // no handler), so messages still leave in the order they were given.
    void onExecutor(std::function<void()> work, bool inlineWhenCurrent = false) {
        std::unique_lock lock(configMutex);
        if (!resumed) {
            deferred.push_back(std::move(work));
            return;
        }
        auto executor = this->executor;
        lock.unlock();
        if (inlineWhenCurrent && queuedWork.load() == 0 && runningOnExecutor()) return work();
        post(executor, std::move(work));
    }

    // Every piece of the connection's work goes to its executor through here.
    // A `continuation` runs on the calling pool thread once the work it runs
    // now has returned, when asio allows it, instead of waking another thread.
    // The work may own what it carries (a socket): asio moves it, and
    // nothing wraps it in a copyable function first.
    template <class Work>
    void post(const asio::any_io_executor& to, Work work, bool continuation = false) {
        ++queuedWork;
        auto job = [connection = strongSelf(), this, work = std::move(work)]() mutable {
            --queuedWork;
            work();
        };
        if (continuation) asio::defer(to, std::move(job));
        else asio::post(to, std::move(job));
    }

    void setPeer(std::optional<PeerCredentials> credentials) {
        std::lock_guard lock(peerMutex);
        peer = credentials;
    }

    // ----- on the executor -----

    void attach(UniqueFd fd, PeerCredentials credentials) {
        if (phase == Phase::invalidated) return;
        largeWrites = false;
        socket.reset();
        unwatched = std::move(fd);
        ++generation;
        writing = false;
        written = 0;
        input.clear();
        passed.clear();
        setPeer(credentials);
        phase = Phase::connected;
        lastCallID.reset();
        lastCallAnswered = false;
        const std::uint64_t current = generation;
        writeNext();
        // An accepted connection's first message is usually here already.
        if (generation == current && phase == Phase::connected) readAvailable();
    }

    // Connects a client; a service that neither listens nor is registered
    // ends the connection at once.
    void connect() {
        ConnectAttempt attempt = tryConnect(serviceSocketPathText(serviceName, scope));
        if (attempt.fd) {
            const PeerCredentials credentials = credentialsOf(attempt.fd.get());
            attach(std::move(attempt.fd), credentials);
            return;
        }
        connectLater(attempt.error);
    }

    void connectLater(int error) {
        const ServiceWait wait = serviceWaitAfter(error, serviceName, scope);
        if (!wait.possible) {
            invalidate(XPCErrorCode::connectionInvalid);
            return;
        }
        phase = Phase::connecting;
        const std::uint64_t attemptGeneration = ++generation;
        auto connection = strongSelf();
        // Asking the supervisor to start the job blocks for a moment: on the
        // pool. The wait after it holds no thread.
        auto work = [connection, attemptGeneration, wait] {
            Impl& impl = *connection->impl_;
            auto connected = [connection, attemptGeneration](UniqueFd socket) {
                Impl& impl = *connection->impl_;
                impl.connectedAfterWait(connection, attemptGeneration, std::move(socket));
            };
            if (!startWaitedForJob(wait)) return connected({});
            std::make_shared<SocketWait>(serviceSocketPath(impl.serviceName, impl.scope), impl.invalidated,
                                         std::move(connected))
                ->start();
        };
        dispatch::Queue::global().post(std::move(work));
    }

    // The end of a wait for the service's socket: attached on the
    // connection's executor, unless a later attempt or an invalidation came
    // first.
    void connectedAfterWait(const std::shared_ptr<Connection>& connection, std::uint64_t attemptGeneration,
                            UniqueFd socket) {
        if (socket) {
            const PeerCredentials credentials = credentialsOf(socket.get());
            auto fd = std::make_shared<UniqueFd>(std::move(socket));
            post(executor, [connection, attemptGeneration, fd, credentials] {
                Impl& impl = *connection->impl_;
                if (impl.generation != attemptGeneration || impl.phase != Phase::connecting) return;
                impl.attach(std::move(*fd), credentials);
            });
            return;
        }
        post(executor, [connection, attemptGeneration] {
            Impl& impl = *connection->impl_;
            if (impl.generation != attemptGeneration || impl.phase != Phase::connecting) return;
            impl.invalidate(XPCErrorCode::connectionInvalid);
        });
    }

    void enqueue(Outgoing outgoing) {
        outbox.push_back(std::move(outgoing));
        if (phase == Phase::idle && isClient) connect();
        else writeNext();
    }

    int descriptor() const { return socket ? socket->native_handle() : unwatched.get(); }

    // The socket as the reactor watches it, registered on first use.
    Socket& watched() {
        if (!socket) {
            socket = std::make_unique<Socket>(executor);
            std::error_code error;
            socket->assign(asio::local::stream_protocol(), unwatched.release(), error);
        }
        return *socket;
    }

    // Writes as much of the outbox as the socket takes now, on the calling
    // thread; waits for room only when it is full.
    void writeNext() {
        if (phase != Phase::connected || writing) return;
        const int fd = descriptor();
        while (!outbox.empty()) {
            Frame& frame = outbox.front().frame;
            if (!largeWrites && frame.size() > kLargeFrameBytes) {
                allowLargeWrites(fd);
                largeWrites = true;
            }
            const ssize_t sent = sendSome(fd, frame, written);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
                // A descriptor the system won't pass now (too many of the
                // user's in flight, say): the reply's bytes go inline.
                if (frame.passed >= 0 && written == 0 && errno != EPIPE && errno != ECONNRESET) {
                    makeInline(frame);
                    continue;
                }
                return;  // the read side reports the lost peer
            }
            written += static_cast<std::size_t>(sent);
            if (written == frame.size()) {
                outbox.pop_front();
                written = 0;
            }
        }
        // An answer that went out after the read had ended (a request that
        // took its time): the connection ends as its own work, right after
        // the work that sent it, not inside the code that replied.
        if (answeredLastCall() && !reading) {
            const std::uint64_t current = generation;
            post(
                executor,
                [connection = strongSelf(), current] {
                    Impl& impl = *connection->impl_;
                    if (impl.generation == current && impl.answeredLastCall())
                        impl.invalidate(XPCErrorCode::connectionInvalid);
                },
                /*continuation=*/true);
        }
    }

    void waitWritable() {
        writing = true;
        auto connection = strongSelf();
        const std::uint64_t current = generation;
        watched().async_wait(Socket::wait_write, [connection, current](std::error_code error) {
            Impl& impl = *connection->impl_;
            if (impl.generation != current) return;
            impl.writing = false;
            if (error) return;  // the read side reports the lost peer
            impl.writeNext();
        });
    }

    void waitReadable() {
        auto connection = strongSelf();
        const std::uint64_t current = generation;
        watched().async_wait(Socket::wait_read, [connection, current](std::error_code error) {
            Impl& impl = *connection->impl_;
            if (impl.generation != current) return;
            if (error) return impl.lostPeer();
            impl.readAvailable();
        });
    }

    // Handles every whole message received, reading what the socket holds
    // now on the calling thread, and waits for more only when it has none.
    void readAvailable() {
        reading = true;
        struct Done {
            bool& reading;
            ~Done() { reading = false; }
        } done{reading};
        const std::uint64_t current = generation;
        std::size_t start = 0;  // the first byte of `input` not handled yet
        for (;;) {
            if (direct) {
                // The rest of a large message, into its own data.
                Data& data = direct->data;
                const ssize_t got =
                    receiveSome(descriptor(), data.data() + directFilled, data.size() - directFilled, passed);
                if (got > 0) {
                    directFilled += static_cast<std::size_t>(got);
                    // Too long to claim one: a descriptor with it is refused at once.
                    if (passed.stranded(directStart + 4 + kFrameHeaderBytes + direct->method.size() + data.size()))
                        return invalidate(XPCErrorCode::connectionInvalid);
                    if (directFilled < data.size()) continue;
                    auto frame = std::move(direct);
                    direct.reset();
                    if (!received(std::move(frame), directStart, passed.received())) return;
                    if (generation != current || phase != Phase::connected) return;
                    if (answeredLastCall()) return invalidate(XPCErrorCode::connectionInvalid);
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    lendInput();
                    return waitReadable();
                }
                if (got < 0 && errno == EBADMSG) return invalidate(XPCErrorCode::connectionInvalid);
                return lostPeer();
            }
            // Whole messages first, in order.
            while (input.size() - start >= 4) {
                const std::uint8_t* at = input.data() + start;
                const auto checked = messageLength(at);
                if (!checked) return invalidate(XPCErrorCode::connectionInvalid);
                const std::size_t length = *checked;
                if (input.size() - start - 4 < length) {
                    // A message that can't claim a descriptor, not all in
                    // yet: one that came within it is refused now rather
                    // than held until the message is whole.
                    if (input.size() - start > 4 && !mayPassDescriptor(at[4], length) &&
                        passed.stranded(passed.received() - (input.size() - start) + 4 + length))
                        return invalidate(XPCErrorCode::connectionInvalid);
                    if (length >= kFrameHeaderBytes + kDirectDataBytes) {
                        // A large message: its header first (a read or two),
                        // then its data straight into a buffer of its own.
                        const std::size_t have = input.size() - start - 4;
                        if (have < kFrameHeaderBytes) break;
                        const auto header = decodeHeader(at + 4, length);
                        if (!header) return invalidate(XPCErrorCode::connectionInvalid);
                        if (have < kFrameHeaderBytes + header->methodBytes) break;
                        if (length - kFrameHeaderBytes - header->methodBytes >= kDirectDataBytes) {
                            directStart = passed.received() - (input.size() - start);
                            startDirect(*header, at + 4, length, have);
                            input.clear();
                            start = 0;
                            break;
                        }
                    }
                    if (input.capacity() - start < 4 + length) {
                        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(start));
                        start = 0;
                        input.reserve(4 + length);
                    }
                    break;
                }
                auto frame = decodeFrame(at + 4, length);
                // Where the message begins and ends in the stream.
                const std::uint64_t begins = passed.received() - (input.size() - start);
                start += 4 + length;
                if (!received(std::move(frame), begins, begins + 4 + length))
                    return;  // ended, or a handler closed the socket
                if (generation != current || phase != Phase::connected) return;
                // The peer sends nothing after its last call: once that is
                // answered and the answer is out, there is nothing to read.
                if (answeredLastCall()) return invalidate(XPCErrorCode::connectionInvalid);
            }
            if (direct) continue;
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
            if (input.empty() && input.capacity() > kLargestSpareInput) input = {};  // after a large message
            if (input.capacity() == 0) input.swap(tSpareInput);

            const std::size_t used = input.size();
            // What fits without growing the buffer, in pieces of at most 256 KiB.
            const std::size_t room =
                std::clamp<std::size_t>(input.capacity() - used, 16 * 1024, 256 * 1024);
            input.resize(used + room);
            const ssize_t got = receiveSome(descriptor(), input.data() + used, room, passed);
            input.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got > 0) continue;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                lendInput();
                // Nothing more comes after an answered last call.
                if (answeredLastCall()) return invalidate(XPCErrorCode::connectionInvalid);
                return waitReadable();
            }
            if (got < 0 && errno == EBADMSG) return invalidate(XPCErrorCode::connectionInvalid);
            return lostPeer();
        }
    }

    // Begins reading a large message straight into its data: `body` is the
    // message without its prefix, `length` long, of which `have` bytes (its
    // header and method, perhaps some data) are in the receive buffer.
    void startDirect(const FrameHeader& header, const std::uint8_t* body, std::size_t length, std::size_t have) {
        DecodedFrame frame;
        frame.kind = header.kind;
        frame.id = header.id;
        frame.method.assign(reinterpret_cast<const char*>(body) + kFrameHeaderBytes, header.methodBytes);
        const std::size_t dataStart = kFrameHeaderBytes + header.methodBytes;
        frame.data.resize(length - dataStart);
        directFilled = have - dataStart;
        std::memcpy(frame.data.data(), body + dataStart, directFilled);
        direct = std::move(frame);
    }

    // Hands an empty receive buffer back to the thread, for the next
    // connection that reads here.
    void lendInput() {
        if (!input.empty() || input.capacity() > kLargestSpareInput || tSpareInput.capacity() != 0) return;
        input.swap(tSpareInput);
    }

    // Whether the peer, as its executable is now, meets the pinned requirement.
    bool peerMeetsRequirement() const {
        if (!requirement) return true;
        pid_t pid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        {
            std::lock_guard lock(peerMutex);
            if (peer) {
                pid = peer->pid;
                uid = peer->uid;
            }
        }
        // Linux lets no other user read a root process's executable, so a
        // root peer's signature can't be checked from an ordinary user's
        // process. The kernel's word that the peer runs as root stands for
        // it instead: only root could have bound the socket it answers on,
        // and a root process that isn't ours could replace ours anyway.
        if (pid > 0 && uid == 0 && ::geteuid() != 0) return true;
        return pid > 0 && security::processSatisfies(pid, *requirement);
    }

    // One message, bytes `begins` to `ends` of the stream; false when the
    // connection ended because of it.
    bool received(std::optional<DecodedFrame> frame, std::uint64_t begins, std::uint64_t ends) {
        // The peer's executable is read anew for every message: a process
        // that has since become something else is cut off, its message unread.
        if (!peerMeetsRequirement()) {
            invalidate(XPCErrorCode::codeSigningRequirementFailure);
            return false;
        }
        // A descriptor only with the frame that declares it, and every
        // descriptor with its frame: anything else is a peer that isn't ours.
        if (!frame || (frame->kind == FrameKind::replyInSharedMemory && !takeSharedMemory(*frame, begins)) ||
            passed.stranded(ends)) {
            invalidate(XPCErrorCode::connectionInvalid);
            return false;
        }
        dispatchFrame(std::move(*frame));
        return true;
    }

    // Turns a reply in shared memory, which began at byte `begins`, into the
    // reply it holds, read into its data; false when it didn't come with
    // the sealed memory it declares. A reply nobody waits for is dropped
    // unread.
    bool takeSharedMemory(DecodedFrame& frame, std::uint64_t begins) {
        const platform::UniqueFd memory = passed.claim(begins);
        const auto size = sharedMemorySize(frame.data);
        if (!memory || !size || !frame.method.empty()) return false;
        frame.kind = FrameKind::reply;
        if (!pending.contains(frame.id)) {
            frame.data.clear();
            return true;
        }
        Data data;
        if (!readSealedMemory(memory.get(), *size, data)) return false;
        frame.data = std::move(data);
        return true;
    }

    void dispatchFrame(DecodedFrame frame) {
        auto connection = strongSelf();
        // Kept for the handler's run: the handler may end the connection,
        // which drops the connection's interface.
        const std::shared_ptr<const Interface> interface = exported;
        switch (frame.kind) {
            case FrameKind::lastCall:
                if (!isClient) lastCallID = frame.id;
                [[fallthrough]];
            case FrameKind::call: {
                if (const auto* handler = interface->call(frame.method)) {
                    auto state = std::make_shared<Reply::State>();
                    state->connection = connection;
                    state->id = frame.id;
                    state->generation = generation;
                    tCurrentConnection = connection;
                    (*handler)(std::move(frame.data), Reply(state));
                    tCurrentConnection.reset();
                } else {
                    enqueueAnswer(frame.id, encodeFailure(frame.id, XPCErrorCode::replyInvalid));
                }
                return;
            }
            case FrameKind::oneWay:
                if (const auto* handler = interface->oneWay(frame.method)) {
                    tCurrentConnection = connection;
                    (*handler)(std::move(frame.data));
                    tCurrentConnection.reset();
                }
                return;
            case FrameKind::replyInSharedMemory:
                return;  // read into a reply on its way here (takeSharedMemory)
            case FrameKind::refusal:
                // Only a listener refuses, and only as its one frame; from a
                // client, or malformed, it is a peer that isn't ours.
                if (isClient && isWellFormedRefusal(frame)) {
                    refused = true;
                    return invalidate(refusalError(serviceName));
                }
                return invalidate(XPCErrorCode::connectionInvalid);
            case FrameKind::reply:
            case FrameKind::failure: {
                auto it = pending.find(frame.id);
                if (it == pending.end()) return;
                PendingCall call = std::move(it->second);
                pending.erase(it);
                if (frame.kind == FrameKind::reply) {
                    call.onReply(std::move(frame.data));
                } else {
                    const auto code = failureCode(frame.data).value_or(XPCErrorCode::replyInvalid);
                    call.onError(connectionError(code, serviceName));
                }
                return;
            }
        }
    }

    void closeSocket() {
        ++generation;
        writing = false;
        written = 0;
        input.clear();
        direct.reset();
        directFilled = 0;
        passed.clear();
        lendInput();
        if (socket) {
            // Closing our only descriptor of it is the peer's end of file.
            std::error_code ignored;
            socket->close(ignored);
            socket.reset();
        }
        unwatched.reset();
        setPeer(std::nullopt);
    }

    // Calls waiting and messages unsent fail with `code`.
    void failOutstanding(XPCErrorCode code) {
        failOutstandingWith([&] { return connectionError(code, serviceName); });
    }
    template <class MakeError>
    void failOutstandingWith(const MakeError& makeError) {
        // A connection whose work is all done (every request's, usually)
        // has nobody to tell, and no error to make.
        if (pending.empty() && outbox.empty()) return;
        auto calls = std::move(pending);
        pending.clear();
        auto unsent = outbox.takeAll();
        const Error error = makeError();
        for (auto& [id, call] : calls) call.onError(error);
        for (auto& outgoing : unsent)
            if (outgoing.onError) outgoing.onError(error);
    }

    // A client's peer went: the connection may be used again. An accepted
    // connection whose peer went is over.
    void lostPeer() {
        if (!isClient) return invalidate(XPCErrorCode::connectionInvalid);
        closeSocket();
        phase = Phase::idle;
        failOutstanding(XPCErrorCode::connectionInterrupted);
        if (phase != Phase::invalidated && onInterrupted) {
            auto handler = onInterrupted;
            handler();
        }
    }

    // What a call or message given after the end fails with.
    Error endError() const {
        return refused ? refusalError(serviceName) : connectionError(XPCErrorCode::connectionInvalid, serviceName);
    }

    void invalidate(XPCErrorCode code) {
        invalidateWith([&] { return connectionError(code, serviceName); });
    }
    void invalidate(const Error& error) {
        invalidateWith([&] { return error; });
    }
    template <class MakeError>
    void invalidateWith(const MakeError& makeError) {
        if (phase == Phase::invalidated) return;
        phase = Phase::invalidated;
        invalidated = true;
        closeSocket();
        failOutstandingWith(makeError);
        auto handler = std::move(onInvalidated);
        // Handlers often hold the connection; dropping them ends the cycle.
        onInvalidated = {};
        onInterrupted = {};
        exported = noInterface();
        if (handler) handler();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    // No completion is outstanding any more (each holds the connection).
    if (impl_->socket) {
        std::error_code ignored;
        impl_->socket->close(ignored);
    }
}

std::shared_ptr<Connection> Connection::toService(std::string serviceName, ServiceScope scope) {
    return Impl::make(std::make_unique<Impl>(std::move(serviceName), scope, /*client=*/true));
}

const std::string& Connection::serviceName() const { return impl_->serviceName; }

void Connection::setQueue(dispatch::Queue queue) {
    std::lock_guard lock(impl_->configMutex);
    if (!impl_->resumed) impl_->queue = std::move(queue);
}

void Connection::setExportedInterface(Interface interface) {
    std::lock_guard lock(impl_->configMutex);
    if (!impl_->resumed) impl_->exported = std::make_shared<const Interface>(std::move(interface));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->configMutex);
    if (!impl_->resumed) impl_->onInvalidated = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->configMutex);
    if (!impl_->resumed) impl_->onInterrupted = std::move(handler);
}

void Connection::setCodeSigningRequirement(std::string_view requirementText) {
    setCodeSigningRequirement(security::Requirement::compile(requirementText));
}

void Connection::setCodeSigningRequirement(security::Requirement requirement) {
    std::lock_guard lock(impl_->configMutex);
    if (!impl_->resumed) impl_->requirement = std::move(requirement);
}

void Connection::resume() {
    Impl& impl = *impl_;
    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard lock(impl.configMutex);
        if (impl.resumed) return;
        impl.resumed = true;
        impl.executor = executorFor(impl.queue, &impl.privateStrand);
        deferred = std::move(impl.deferred);
        impl.deferred.clear();
    }
    auto self = shared_from_this();
    // The connection's start and the work asked for before it (the first
    // call, usually) go to the executor as one item: one wake-up of a pool
    // thread for both, and nothing else can come between them. The item owns
    // the socket and that work itself, so nothing is allocated to share them.
    if (!impl.isClient) {
        const PeerCredentials credentials = impl.acceptedPeer;
        impl.post(
            impl.executor,
            [self, fd = std::move(impl.acceptedFd), credentials, then = std::move(deferred)]() mutable {
                self->impl_->attach(std::move(fd), credentials);
                for (auto& work : then) work();
            },
            impl.attachAsContinuation);
    } else {
        // The first attempt is made here, so that a service nobody serves
        // invalidates the connection before resume() returns and before any
        // message is sent on it.
        ConnectAttempt attempt = tryConnect(serviceSocketPathText(impl.serviceName, impl.scope));
        if (!attempt.fd && !serviceWaitAfter(attempt.error, impl.serviceName, impl.scope).possible)
            impl.invalidated = true;
        impl.post(impl.executor, [self, attempt = std::move(attempt), then = std::move(deferred)]() mutable {
            Impl& impl = *self->impl_;
            if (impl.phase == Impl::Phase::idle) {
                if (attempt.fd) {
                    const PeerCredentials credentials = credentialsOf(attempt.fd.get());
                    impl.attach(std::move(attempt.fd), credentials);
                } else if (impl.invalidated) {
                    impl.invalidate(XPCErrorCode::connectionInvalid);
                } else {
                    impl.connectLater(attempt.error);
                }
            }
            for (auto& work : then) work();
        });
    }
}

void Connection::invalidate() {
    auto self = shared_from_this();
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.configMutex);
        if (!impl.resumed) {
            // Never resumed: nothing runs on it, but its handler still runs once.
            impl.resumed = true;
            impl.executor = executorFor(impl.queue, &impl.privateStrand);
            impl.deferred.clear();
        }
    }
    impl.invalidated = true;
    impl.post(impl.executor, [self] { self->impl_->invalidate(XPCErrorCode::connectionInvalid); });
}

bool Connection::isInvalidated() const { return impl_->invalidated.load(); }

void Connection::call(std::string method, Data argument, std::function<void(Data)> onReply,
                      std::function<void(const platform::Error&)> onError) {
    auto self = shared_from_this();
    auto work = [self, method = std::move(method), argument = std::move(argument), onReply = std::move(onReply),
                 onError = std::move(onError)]() mutable {
        Impl& impl = *self->impl_;
        if (impl.phase == Impl::Phase::invalidated) {
            onError(impl.endError());
            return;
        }
        const std::uint64_t id = impl.nextCallID++;
        impl.pending.emplace(id, Impl::PendingCall{std::move(onReply), std::move(onError)});
        impl.enqueue({encodeFrame(FrameKind::call, id, method, std::move(argument)), {}});
    };
    impl_->onExecutor(std::move(work));
}

void Connection::send(std::string method, Data argument, std::function<void(const platform::Error&)> onError) {
    auto self = shared_from_this();
    auto work = [self, method = std::move(method), argument = std::move(argument),
                 onError = std::move(onError)]() mutable {
        Impl& impl = *self->impl_;
        if (impl.phase == Impl::Phase::invalidated) {
            if (onError) onError(impl.endError());
            return;
        }
        impl.enqueue({encodeFrame(FrameKind::oneWay, 0, method, std::move(argument)), std::move(onError)});
    };
    impl_->onExecutor(std::move(work));
}

namespace {

// Waits until `fd` is ready for `events`; false when `deadline` passed first.
// An error or hang-up counts as ready: the next send or receive reports it.
bool waitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

}  // namespace

std::optional<Data> Connection::callSynchronously(std::string method, Data argument,
                                                  std::chrono::milliseconds limit) {
    Data reply;
    if (!callSynchronously(std::move(method), std::move(argument), limit, reply)) return std::nullopt;
    return reply;
}

bool Connection::callSynchronously(std::string method, Data argument, std::chrono::milliseconds limit,
                                   Data& reply) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    Impl& impl = *impl_;
    if (!impl.isClient) throw std::logic_error("callSynchronously was called on an accepted connection; use call().");
    {
        std::lock_guard lock(impl.configMutex);
        if (impl.resumed)
            throw std::logic_error("callSynchronously was called on a resumed connection; use call() there.");
        impl.resumed = true;
        impl.executor = executorFor(impl.queue, &impl.privateStrand);
        impl.deferred.clear();
    }
    // Whatever the outcome, the connection is over afterwards.
    struct End {
        Connection& connection;
        ~End() { connection.impl_->endSynchronousCall(connection); }
    } end{*this};
    const auto failure = [&impl](XPCErrorCode code) { return connectionError(code, impl.serviceName); };

    // Connecting, by resume()'s rules.
    const std::string path = serviceSocketPathText(impl.serviceName, impl.scope);
    ConnectAttempt attempt = tryConnect(path);
    if (!attempt.fd) {
        const ServiceWait wait = serviceWaitAfter(attempt.error, impl.serviceName, impl.scope);
        if (!wait.possible) throw failure(XPCErrorCode::connectionInvalid);
        attempt.fd = awaitServiceSocket(path, wait, deadline, impl.invalidated);
        if (!attempt.fd) {
            if (Clock::now() >= deadline) return false;
            throw failure(XPCErrorCode::connectionInvalid);
        }
    }
    const int fd = attempt.fd.get();

    // Its only call: the service ends the connection once the reply is out.
    const Frame frame = encodeFrame(FrameKind::lastCall, 1, method, std::move(argument));
    for (std::size_t written = 0; written < frame.size();) {
        const ssize_t sent = sendSome(fd, frame, written);
        if (sent >= 0) {
            written += static_cast<std::size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitForSocket(fd, POLLOUT, deadline)) return false;
        } else if (errno != EINTR) {
            // A listener that refused the connection at once may have
            // closed it before the call was out: its word is still there.
            if (refusalWaiting(fd)) throw refusalError(impl.serviceName);
            throw failure(XPCErrorCode::connectionInterrupted);
        }
    }
    // The peer's credentials are fixed when it accepted the socket; asked
    // for while the call is on its way, so the service's work starts sooner.
    // Only a pinned requirement reads them (the connection ends with the
    // call, which forgets them), so without one no call is spent on them.
    if (impl.requirement) impl.setPeer(credentialsOf(fd));

    // Bytes read ahead of what was asked for: a small message (its prefix,
    // header and data) comes in one read instead of one per part; a large
    // message's data beyond them is read straight into its own buffer.
    std::array<std::uint8_t, 16 * 1024> ahead;
    std::size_t aheadStart = 0, aheadEnd = 0;
    // Descriptors the service passed, until their frames claim them.
    PassedDescriptors passed;
    // Where in the stream the next byte to be taken lies.
    const auto position = [&] { return passed.received() - (aheadEnd - aheadStart); };
    // The reply can't be there before the peer had the call: wait first
    // rather than try a read that would find nothing.
    bool mayBeWaiting = true;
    // Fills `size` bytes at `to` from the socket; false when the deadline
    // passed first.
    const auto receive = [&](std::uint8_t* to, std::size_t size) {
        std::size_t got = std::min(size, aheadEnd - aheadStart);
        if (got > 0) std::memcpy(to, ahead.data() + aheadStart, got);
        aheadStart += got;
        while (got < size) {
            if (impl.invalidated.load()) throw failure(XPCErrorCode::connectionInvalid);
            if (mayBeWaiting && !waitForSocket(fd, POLLIN, deadline)) return false;
            const bool intoAhead = size - got < ahead.size();
            const ssize_t received = intoAhead ? receiveSome(fd, ahead.data(), ahead.size(), passed)
                                               : receiveSome(fd, to + got, size - got, passed);
            mayBeWaiting = false;
            if (received > 0) {
                std::size_t taken = static_cast<std::size_t>(received);
                if (intoAhead) {
                    aheadStart = 0;
                    aheadEnd = taken;
                    taken = std::min(taken, size - got);
                    std::memcpy(to + got, ahead.data(), taken);
                    aheadStart = taken;
                }
                got += taken;
            } else if (received < 0 && errno == EBADMSG) {
                throw failure(XPCErrorCode::connectionInvalid);
            } else if (received == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                throw failure(XPCErrorCode::connectionInterrupted);
            } else if (errno != EINTR) {
                mayBeWaiting = true;
            }
        }
        return true;
    };
    // Each message is read as it was sent: its prefix (checked before
    // anything else is read), its fixed header, then
    // the rest straight into the caller's buffer, so that a large reply is
    // neither regrown nor copied out on its way to the caller, and a caller
    // that keeps its buffer maps no fresh memory for a reply no larger than
    // one before.
    for (;;) {
        std::uint8_t head[4 + kFrameHeaderBytes];
        const std::uint64_t begins = position();
        if (!receive(head, 4)) return false;
        const auto length = messageLength(head);
        if (!length) throw failure(XPCErrorCode::connectionInvalid);
        if (!receive(head + 4, kFrameHeaderBytes)) return false;
        // A descriptor within a message that can't claim one: refused before
        // the rest is waited for.
        if (!mayPassDescriptor(head[4], *length) && passed.stranded(begins + 4 + *length))
            throw failure(XPCErrorCode::connectionInvalid);
        // Emptied first, so that a buffer that has to grow copies nothing
        // of its last message; one large enough is written over in place.
        Data& rest = reply;
        rest.clear();
        rest.resize(*length - kFrameHeaderBytes);
        if (!receive(rest.data(), rest.size())) return false;
        // As on any connection: the peer is checked before its message is read.
        if (!impl.peerMeetsRequirement()) throw failure(XPCErrorCode::codeSigningRequirementFailure);
        const auto header = decodeHeader(head + 4, *length);
        if (!header) throw failure(XPCErrorCode::connectionInvalid);
        const FrameKind frameKind = header->kind;
        if (frameKind == FrameKind::replyInSharedMemory) {
            // Read into the caller's buffer as an inline reply would be; the
            // memory is closed once read.
            const platform::UniqueFd memory = passed.claim(begins);
            const auto size = header->methodBytes == 0 ? sharedMemorySize(rest) : std::nullopt;
            if (!memory || !size || passed.stranded(position())) throw failure(XPCErrorCode::connectionInvalid);
            if (header->id != 1) continue;
            if (!readSealedMemory(memory.get(), *size, rest)) throw failure(XPCErrorCode::connectionInvalid);
            return true;
        }
        // A descriptor with any other frame is a peer that isn't ours.
        if (passed.stranded(position())) throw failure(XPCErrorCode::connectionInvalid);
        if (frameKind == FrameKind::refusal) {
            if (header->id != 0 || *length != kFrameHeaderBytes) throw failure(XPCErrorCode::connectionInvalid);
            throw refusalError(impl.serviceName);
        }
        const bool answer = frameKind == FrameKind::reply || frameKind == FrameKind::failure;
        if (!answer || header->id != 1) continue;
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(header->methodBytes));
        if (frameKind == FrameKind::reply) return true;
        throw failure(failureCode(rest).value_or(XPCErrorCode::replyInvalid));
    }
}

std::optional<PeerCredentials> Connection::peer() const {
    std::lock_guard lock(impl_->peerMutex);
    return impl_->peer;
}

std::shared_ptr<Connection> Connection::current() { return tCurrentConnection; }

// ----- Replies -----------------------------------------------------------------------------

SharedText::SharedText(std::string bytes) : bytes_(std::move(bytes)) {}

SharedText::~SharedText() {
    if (const int memory = memory_.load(); memory >= 0) ::close(memory);
}

void SharedText::seal() const {
    if (bytes_.size() < kSharedMemoryBytes) return;
    std::call_once(sealing_, [this] {
        if (UniqueFd memory = sealedMemoryOf(bytes_)) memory_.store(memory.release(), std::memory_order_release);
        std::vector<std::function<void()>> waited;
        {
            std::lock_guard lock(waitingMutex_);
            sealed_ = true;
            waited.swap(waiting_);
        }
        for (auto& then : waited) then();
    });
}

bool SharedText::sealSoon(const std::shared_ptr<const SharedText>& text) {
    if (text->bytes_.size() < kSharedMemoryBytes || text->asked_.exchange(true)) return false;
    dispatch::Queue::global().post([text] { text->seal(); });
    return true;
}

void SharedText::whenSealed(std::function<void()> then) const {
    {
        std::lock_guard lock(waitingMutex_);
        if (!sealed_ && bytes_.size() >= kSharedMemoryBytes) {
            waiting_.push_back(std::move(then));
            return;
        }
    }
    then();
}

void Reply::send(Data data) const {
    if (!state_ || state_->sent.exchange(true)) return;
    Connection::Impl::sendReply(state_, encodeFrame(FrameKind::reply, state_->id, {}, std::move(data)));
}

void Reply::sendText(std::string bytes) const {
    if (!state_ || state_->sent.exchange(true)) return;
    Connection::Impl::sendReply(state_, encodeFrame(FrameKind::reply, state_->id, std::move(bytes)));
}

void Reply::sendShared(std::shared_ptr<const SharedText> bytes) const {
    if (!bytes) return sendText({});
    if (!state_ || state_->sent.exchange(true)) return;
    Frame frame = encodeSharedReply(state_->id, bytes);
    // The first reply goes inline while its memory is made for the replies
    // after it; those that come meanwhile wait for the memory.
    if (frame.passed < 0 && !SharedText::sealSoon(bytes) && bytes->bytes().size() >= kSharedMemoryBytes) {
        const auto* text = bytes.get();
        text->whenSealed([state = state_, bytes = std::move(bytes)]() mutable {
            Connection::Impl::sendReply(state, encodeSharedReply(state->id, std::move(bytes)));
        });
        return;
    }
    Connection::Impl::sendReply(state_, std::move(frame));
}

bool Reply::wasSent() const { return state_ && state_->sent.load(); }

// ----- Listeners ---------------------------------------------------------------------------

struct Listener::Impl {
    struct Shared {
        std::string serviceName;
        ServiceScope scope;
        fs::path socketPath;
        std::mutex mutex;
        dispatch::Queue queue = dispatch::Queue::main();
        // Shared with the accepting work, which calls it outside the lock
        // without a copy of its own.
        std::shared_ptr<const Delegate> delegate;
        asio::any_io_executor executor;
        std::unique_ptr<Socket> acceptor;  // the listening socket, waited on for readability
        bool open = false;
        dev_t device = 0;
        ino_t inode = 0;

        // Under the mutex.
        void startAccepting(const std::shared_ptr<Shared>& self, UniqueFd fd) {
            executor = executorFor(queue);
            acceptor = std::make_unique<Socket>(executor);
            std::error_code error;
            acceptor->assign(asio::local::stream_protocol(), fd.release(), error);
            open = true;
            waitForConnections(self);
        }

        void waitForConnections(const std::shared_ptr<Shared>& self) {
            acceptor->async_wait(Socket::wait_read, [self](std::error_code error) {
                if (error) return;
                self->acceptReady(self);
            });
        }

        void acceptReady(const std::shared_ptr<Shared>& self) {
            std::shared_ptr<const Delegate> decide;
            dispatch::Queue connectionQueue = dispatch::Queue::main();
            {
                std::lock_guard lock(mutex);
                if (!open) return;
                decide = delegate;
                connectionQueue = queue;
            }
            // The first connection (usually the only one) is served on this
            // thread once the listener's work has returned: handing it to
            // another thread would cost a wake-up on every round trip, and
            // serving it inside the listener's work would hold up the next
            // accept for as long as its first request takes. When several
            // came at once, each of the others goes to its queue as soon as
            // it is accepted, so that they are served side by side and the
            // first of them doesn't wait for the last to be accepted.
            //
            // A refused accept costs the kernel a socket made and freed (4.5
            // us here, against 0.75 for asking whether a connection waits).
            // So after the first connection the listener is asked once: a
            // lone connection, the usual case, is taken without a refusal,
            // and a crowd is drained to the one refusal that ends it. A
            // connection that comes after the question still wakes the wait
            // below, which looks at the socket afresh when it is armed again.
            bool first = true;
            bool crowd = false;
            for (;;) {
                UniqueFd fd;
                {
                    // Under the lock: invalidate() closes the listening
                    // socket, whose number may be another descriptor's after.
                    std::lock_guard lock(mutex);
                    if (!open) return;
                    const int listening = acceptor->native_handle();
                    fd = UniqueFd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
                    if (!fd) break;
                    if (first) {
                        pollfd waiting{listening, POLLIN, 0};
                        crowd = ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
                    }
                }
                const PeerCredentials credentials = credentialsOf(fd.get());
                auto connection =
                    Connection::Impl::makeAccepted(serviceName, scope, connectionQueue, std::move(fd), credentials);
                connection->impl_->attachAsContinuation = std::exchange(first, false);
                if (decide && *decide && (*decide)(connection)) {
                    connection->resume();
                } else if (const int refused = connection->impl_->acceptedFd.get(); refused >= 0) {
                    // Refused: the peer is told so, and nothing else; dropping
                    // the connection closes the socket unread.
                    sendRefusal(refused);
                }
                if (!crowd) break;
            }
            std::lock_guard lock(mutex);
            if (open) waitForConnections(self);
        }
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { invalidate(); }

std::shared_ptr<Listener> Listener::forService(std::string serviceName, ServiceScope scope) {
    auto impl = std::make_unique<Impl>();
    impl->shared->socketPath = serviceSocketPath(serviceName, scope);
    impl->shared->serviceName = std::move(serviceName);
    impl->shared->scope = scope;
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

const std::string& Listener::serviceName() const { return impl_->shared->serviceName; }
const fs::path& Listener::socketPath() const { return impl_->shared->socketPath; }

void Listener::setQueue(dispatch::Queue queue) {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->queue = std::move(queue);
}

void Listener::setDelegate(Delegate delegate) {
    auto shared = delegate ? std::make_shared<const Delegate>(std::move(delegate)) : nullptr;
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->delegate = std::move(shared);
}

namespace {

// Where a listener makes its socket before giving it the service's name: in
// the same folder (a rename stays on one file system), named for the process
// and the listener. Where that path is too long for a socket address, the
// socket is made at the service's name itself.
fs::path listeningSocketPath(const fs::path& path) {
    static std::atomic<unsigned> made{0};
    return path.parent_path() /
           (".listening-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1) + 1));
}

// Gives the listening socket `made` the name `path` unless something has it
// already (EEXIST then); 0 or the error. A file system that can't rename
// without replacing gets a second link, then loses the first.
int nameListeningSocket(const fs::path& made, const fs::path& path) {
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(made.c_str(), path.c_str()) != 0) return errno;
    ::unlink(made.c_str());
    return 0;
}

}  // namespace

void Listener::resume() {
    auto shared = impl_->shared;
    std::lock_guard lock(shared->mutex);
    if (shared->open) return;
    const fs::path& path = shared->socketPath;
    const std::string name = "\"" + shared->serviceName + "\"";
    const auto servedElsewhere = [&name] {
        return Error::posix(EADDRINUSE, "Another process already serves " + name + ".",
                            "Quit the other copy of the program, then try again.");
    };
    const auto notMadeThere = [&name, &path](int error) {
        return Error::posix(error, "The socket of service " + name + " couldn't be made at \"" + path.string() + "\".",
                            "Check that its folder can be written, then try again.");
    };
    auto address = socketAddress(path.native());
    if (!address || path.native().size() > platform::kMaxUnixSocketPathBytes)
        throw Error::posix(ENAMETOOLONG, "The socket of service " + name + " can't be made at \"" + path.string() + "\".",
                           "Use a shorter home folder path, then try again.");
    prepareSocketFolder(path, shared->scope);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (tryConnect(path.native()).fd) throw servedElsewhere();
        // Nobody listens: the socket a program that ended left behind.
        ::unlink(path.c_str());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw Error::posix(errno, "The socket of service " + name + " couldn't be made.", "Try again.");
    // The socket is made and listening under a name of its own, then takes
    // the service's name: a client that finds the name can always connect.
    // Bound there at once, a client in between would be refused, and one of
    // a service registered nowhere invalidated for good.
    const fs::path made = listeningSocketPath(path);
    const auto madeAddress = socketAddress(made.native());
    const bool aside = madeAddress && made.native().size() <= platform::kMaxUnixSocketPathBytes;
    const fs::path& boundAt = aside ? made : path;
    if (aside) ::unlink(made.c_str());  // left by a process of the same id that ended before its socket was named
    const sockaddr_un& bindAddress = aside ? *madeAddress : *address;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
        const int error = errno;
        if (error == EADDRINUSE) throw servedElsewhere();
        throw notMadeThere(error);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(boundAt.c_str());
        throw Error::posix(error, "The socket of service " + name + " couldn't be made.", "Try again.");
    }
    // Any user may connect to a machine-wide service; its peer checks decide.
    if (shared->scope == ServiceScope::privileged && ::chmod(boundAt.c_str(), 0666) != 0) {
        const int error = errno;
        ::unlink(boundAt.c_str());
        throw Error::posix(error, "The socket of service " + name + " couldn't be opened to other users.", "Try again.");
    }
    if (aside) {
        // Never in place of a socket another process named meanwhile.
        if (const int error = nameListeningSocket(made, path); error != 0) {
            ::unlink(made.c_str());
            throw error == EEXIST ? servedElsewhere() : notMadeThere(error);
        }
    }
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) == 0) {
        shared->device = bound.st_dev;
        shared->inode = bound.st_ino;
    }
    shared->startAccepting(shared, std::move(fd));
}

void Listener::resume(UniqueFd listening) {
    auto shared = impl_->shared;
    std::lock_guard lock(shared->mutex);
    if (shared->open) return;
    // The socket file stays the passer's (device and inode unknown), so
    // invalidate() leaves it in place.
    shared->device = 0;
    shared->inode = 0;
    shared->startAccepting(shared, std::move(listening));
}

void Listener::invalidate() {
    auto shared = impl_->shared;
    std::lock_guard lock(shared->mutex);
    if (!shared->open) return;
    shared->open = false;
    // Closed now, so that nobody connects after invalidate() returned; its
    // pending wait ends as aborted and finds the listener closed.
    std::error_code ignored;
    shared->acceptor->close(ignored);
    // Only our own socket file: another process may have taken the name since.
    struct stat info {};
    if (::lstat(shared->socketPath.c_str(), &info) == 0 && info.st_dev == shared->device &&
        info.st_ino == shared->inode)
        ::unlink(shared->socketPath.c_str());
}

namespace xpc_testing {

void setPeerUidOverride(std::optional<uid_t> uid) {
    gPeerUidOverride.store(uid ? static_cast<std::int64_t>(*uid) : -1);
}

void setOnDemandStartTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(gSettingsMutex);
    gOnDemandStartTimeout = timeout;
}

}  // namespace xpc_testing

}  // namespace corvane::xpc
