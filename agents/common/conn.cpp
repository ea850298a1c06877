/*
 * Carries the agent's connections over a descriptor or a stream of the serial channel's engine,
 * behind one Conn with deadlines. A Listener waits in one poll for socket connections, for streams
 * the channel hands over and for its own close. The engine calls AgentChannel's handOver(), which
 * queues a stream and sends one byte; accept() wakes on that byte and takes the stream from the
 * queue both sides share. listenVsock() joins the two, so a port can be served by its socket, by
 * the channel or by both. The sentinel readers at the end work on the first bytes of a connection,
 * through the same Reader interface.
 */
#include "agents/common/conn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
// After sys/socket.h, which it needs.
#include <linux/vm_sockets.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <map>

#include <fmt/format.h>

#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "platform/vz/mux/serial_mux.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::agent {

// Loops because a Reader may return fewer bytes than asked. The two errors tell a clean end from a
// cut one: of 5 bytes wanted, an end before the first gives eof, an end after 3 gives
// unexpectedEOF. A size of 0 returns without reading.
void readFull(Reader& reader, void* data, std::size_t size) {
    std::size_t done = 0;
    auto* bytes = static_cast<char*>(data);
    while (done < size) {
        const std::size_t n = reader.read(bytes + done, size - done);
        if (n == 0) {
            if (done == 0) throw IOError(IOError::Kind::eof, "EOF");
            throw IOError(IOError::Kind::unexpectedEOF, "unexpected EOF");
        }
        done += n;
    }
}

// Takes ownership of the descriptor. It has to be non-blocking: deadlines and close() are noticed
// between attempts and in waitFor(), and a blocking read or send would sit in the kernel past
// both.
Conn::Conn(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// With a stream, fd_ stays -1 and the methods go by stream_, so the descriptor calls below aren't
// reached.
Conn::Conn(std::shared_ptr<vz::mux::LocalStream> stream, std::string name)
    : fd_(-1), stream_(std::move(stream)), name_(std::move(name)) {}

// The descriptor is given back only here, not in close(), so its number can't be reused while
// another thread still holds this Conn and works on it.
Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
    if (stream_) stream_->close();
}

// The argument is a reference to one of the deadline members; it is copied under the lock, since a
// setter may run on another thread. Don't call it with mu_ held.
std::optional<SteadyClock::time_point> Conn::deadlineOf(const std::optional<SteadyClock::time_point>& deadline) const {
    std::lock_guard lock(mu_);
    return deadline;
}

// Turns the negative errno of the non-throwing calls into an IOError; it doesn't return. The "use
// of closed" wording is matched by isClosedError(), so the two have to change together.
void Conn::throwStreamError(long result) {
    if (result == -ETIMEDOUT) throw IOError(IOError::Kind::timeout, "i/o timeout");
    if (result == -EBADF) throw IOError(IOError::Kind::closed, "use of closed network connection");
    throw IOError(IOError::Kind::system, errnoText(static_cast<int>(-result)));
}

// Returns 0 once poll reports anything, an error or hangup included: the caller's next read or
// send finds out which. Waits in slices of at most 250 ms, so with 600 ms left it polls for about
// 250, 250 and 100 ms and checks closed_ before each slice.
long Conn::waitFor(short events, std::optional<SteadyClock::time_point> deadline) {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return -EBADF;
        }
        int wait = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            // The time left is cut to whole milliseconds, so half a millisecond counts as expired
            // instead of becoming a poll of 0 that spins.
            if (left.count() <= 0) return -ETIMEDOUT;
            wait = static_cast<int>(std::min<long long>(left.count(), 250));
        } else {
            wait = 250;  // wakes now and then to notice a close
        }
        pollfd p{fd_, events, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return -errno;
    }
}

std::size_t Conn::read(void* data, std::size_t size) {
    const long n = readSome(data, size);
    if (n < 0) throwStreamError(n);
    return static_cast<std::size_t>(n);
}

// Gives the bytes read, 0 at the end, or a negative errno, without throwing for these. The
// deadline is looked up anew on each attempt.
long Conn::readSome(void* data, std::size_t size) {
    if (stream_) return stream_->read(data, size, deadlineOf(readDeadline_));
    for (;;) {
        std::optional<SteadyClock::time_point> deadline;
        {
            std::lock_guard lock(mu_);
            if (closed_) return -EBADF;
            deadline = readDeadline_;
        }
        // Checked before reading: on a descriptor a deadline already past gives -ETIMEDOUT even if
        // bytes are waiting.
        if (deadline && SteadyClock::now() >= *deadline) return -ETIMEDOUT;
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A peer's reset counts as the end of the stream, so callers see 0 as after an orderly
            // close.
            if (errno == ECONNRESET) return 0;
            return -errno;
        }
        // Readiness is only a hint: if the read finds nothing after all, EAGAIN leads back here.
        if (const long waited = waitFor(POLLIN, deadline); waited < 0) return waited;
    }
}

// Returns only when the whole buffer was taken, else throws. After a throw part of the bytes may
// already have gone out, and the caller isn't told how many.
void Conn::write(const void* data, std::size_t size) {
    if (stream_) {
        const long n = stream_->write(data, size, deadlineOf(writeDeadline_));
        if (n < 0) throwStreamError(n);
        return;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        std::optional<SteadyClock::time_point> deadline;
        {
            std::lock_guard lock(mu_);
            if (closed_) throw IOError(IOError::Kind::closed, "use of closed network connection");
            deadline = writeDeadline_;
        }
        if (deadline && SteadyClock::now() >= *deadline) throw IOError(IOError::Kind::timeout, "i/o timeout");
        // The socket may take less than offered: of 10000 bytes it may take 4096, and the next
        // round starts at offset 4096. MSG_NOSIGNAL turns a write to a gone peer into EPIPE
        // instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A descriptor that isn't a socket refuses send(), so plain write() is used. If that fails
        // too, errno is now write()'s, and the checks below judge it.
        if (errno == ENOTSOCK) {
            const ssize_t w = ::write(fd_, bytes + done, size - done);
            if (w >= 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw IOError(IOError::Kind::system, errnoText(errno));
        if (const long waited = waitFor(POLLOUT, deadline); waited < 0) throwStreamError(waited);
    }
}

// Works only from a descriptor into a channel stream. False means nothing was moved, and the
// caller has to copy the bytes itself.
bool Conn::sendFrom(Conn& source) {
    if (!stream_ || source.fd() < 0) return false;
    (void)stream_->sendFrom(source.fd());
    return true;
}

// Ends only the sending side: the peer reads to the end while this side can still read its answer.
void Conn::closeWrite() {
    if (stream_) {
        stream_->shutdownWrite();
        return;
    }
    ::shutdown(fd_, SHUT_WR);
}

// May be called again or from another thread; only the first call acts. The shutdown wakes a
// thread waiting in poll, and closed_ makes its next check return -EBADF.
void Conn::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
    }
    if (stream_) {
        stream_->close();
        return;
    }
    ::shutdown(fd_, SHUT_RDWR);
}

// Deadlines are points in time, not durations, and nullopt means no limit. On a descriptor, a wait
// already running keeps the value it was given; a new one counts from the next attempt.
void Conn::setDeadline(std::optional<SteadyClock::time_point> deadline) {
    std::lock_guard lock(mu_);
    readDeadline_ = writeDeadline_ = deadline;
}

void Conn::setReadDeadline(std::optional<SteadyClock::time_point> deadline) {
    std::lock_guard lock(mu_);
    readDeadline_ = deadline;
}

void Conn::setWriteDeadline(std::optional<SteadyClock::time_point> deadline) {
    std::lock_guard lock(mu_);
    writeDeadline_ = deadline;
}

// The kernel answers this for a Unix socket's peer. A channel stream has no descriptor and gives
// nullopt, as does a failed query.
std::optional<Conn::Credentials> Conn::peerCredentials() const {
    if (fd_ < 0) return std::nullopt;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
    return Credentials{cred.uid, cred.gid, cred.pid};
}

BufferedReader::BufferedReader(Conn& conn, std::size_t capacity) : conn_(conn), buffer_(capacity) {}

// Call it only when the buffer is used up, since it starts again at the front and overwrites what
// is there. With an idle limit, both deadlines move forward before each read from the connection,
// so the limit runs per read and not over the whole exchange.
bool BufferedReader::fill() {
    if (idle_) conn_.setDeadline(SteadyClock::now() + *idle_);
    begin_ = 0;
    end_ = conn_.read(buffer_.data(), buffer_.size());
    return end_ > 0;
}

// May return less than asked: with 10 bytes buffered, a read of 100 gives those 10 and doesn't
// wait for more. For a size above 0, a result of 0 means the end.
std::size_t BufferedReader::read(void* data, std::size_t size) {
    if (size == 0) return 0;
    if (begin_ == end_) {
        // A large read bypasses the buffer, as bufio does.
        if (size >= buffer_.size()) {
            if (idle_) conn_.setDeadline(SteadyClock::now() + *idle_);
            return conn_.read(data, size);
        }
        if (!fill()) return 0;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(data, buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

std::optional<char> BufferedReader::readByte() {
    if (begin_ == end_ && !fill()) return std::nullopt;
    return buffer_[begin_++];
}

// With 10 bytes left and 4096 asked for, the inner reader is asked for 10. Only what really
// arrived is subtracted. At the limit it returns 0, which a caller can't tell from the inner
// reader's end.
std::size_t LimitedReader::read(void* data, std::size_t size) {
    if (left_ <= 0) return 0;
    const std::size_t n = inner_.read(data, static_cast<std::size_t>(std::min<long long>(left_, static_cast<long long>(size))));
    left_ -= static_cast<long long>(n);
    return n;
}

// The queue between the channel, which pushes, and one listener, which takes. Both hold it by
// shared_ptr, so either may go first.
struct HandedStreams {
    std::mutex mutex;
    std::deque<std::shared_ptr<vz::mux::LocalStream>> streams;
};

Listener::Listener(int fd, std::string name, bool vsock, int lockFD)
    : fd_(fd), lockFD_(lockFD), name_(std::move(name)), vsock_(vsock) {
    // The pipe lets close() wake an accept() that polls without a time limit. If it can't be made,
    // both ends are -1, which poll and the later checks skip.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Listener::~Listener() {
    // Only wakes a waiting accept(); it doesn't wait for it to return. An accept() on another
    // thread has to be over before the listener is destroyed.
    close();
    if (handed_) {
        // Streams nobody will accept end now, as a closed backlog's would.
        std::lock_guard lock(handed_->mutex);
        for (const auto& stream : handed_->streams) stream->close();
        handed_->streams.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    if (handoffFD_ >= 0) ::close(handoffFD_);
    // The lock goes after the listening socket, so whoever gets it next finds the simulated port
    // no longer served.
    if (lockFD_ >= 0) ::close(lockFD_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

// The byte is never read back, so the pipe stays readable. The descriptors stay open until the
// destructor.
void Listener::close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
}

// Blocks until there is a connection or the listener closes, which it reports by throwing. The
// descriptor set is built anew each round, so a handoff dropped by takeHandedStream() isn't polled
// again.
Accepted Listener::accept() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closed_) throw IOError(IOError::Kind::closed, "listener closed");
        }
        // A missing descriptor (-1) is skipped by poll.
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {handoffFD_, POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw IOError(IOError::Kind::closed, "listener closed");
        }
        // Looked at first, so a close wins over connections that are ready at the same moment.
        if (fds[1].revents != 0) throw IOError(IOError::Kind::closed, "listener closed");
        if (fds[2].revents != 0) {
            // The byte may turn out to bring no stream; the round then goes on to the socket if
            // that is ready too, else polls again.
            if (auto accepted = takeHandedStream()) return *accepted;
            if (fds[0].revents == 0) continue;
        }
        if (fds[0].revents == 0) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // The client may give up between poll and accept4; that is no failure of the listener,
            // so it waits on.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
            throw SystemError::fromErrno("accept");
        }
        Accepted accepted;
        if (vsock_ && address.ss_family == AF_VSOCK) {
            accepted.peerCID = reinterpret_cast<sockaddr_vm*>(&address)->svm_cid;
        } else if (vsock_) {
            // The simulated port: root, or the owner of dev/vsock, is the host.
            ucred cred{};
            socklen_t size = sizeof cred;
            // Stays 1 unless the peer's uid shows it to be the host, also when its credentials
            // can't be read.
            accepted.peerCID = 1;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
                const auto hostUID = guestSystem().simulatedHostUID();
                if (cred.uid == 0 || (hostUID && cred.uid == *hostUID)) accepted.peerCID = kHostCID;
            }
        }
        accepted.conn = std::make_shared<Conn>(fd, fmt::format("{}:peer{}", name_, accepted.peerCID));
        return accepted;
    }
}

// Takes ownership of handoffFD and closes the one it replaces. Call it before accept() waits: a
// running poll keeps the descriptors it was given.
void Listener::takeStreamsFrom(int handoffFD, std::shared_ptr<HandedStreams> streams) {
    std::lock_guard lock(mu_);
    if (handoffFD_ >= 0) ::close(handoffFD_);
    handoffFD_ = handoffFD;
    handed_ = std::move(streams);
}

// Each byte stands for one queued stream, so one is read per stream taken. Streams come out in the
// order they were handed over.
std::optional<Accepted> Listener::takeHandedStream() {
    char byte = 0;
    const ssize_t n = ::recv(handoffFD_, &byte, 1, MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0) {
            // The channel is gone for good: stop watching it.
            std::lock_guard lock(mu_);
            ::close(handoffFD_);
            handoffFD_ = -1;
        }
        return std::nullopt;
    }
    std::shared_ptr<vz::mux::LocalStream> stream;
    {
        // handOver() holds this lock from its push until its send has succeeded or been undone, so
        // a listener woken early waits here and then sees the settled queue.
        std::lock_guard lock(handed_->mutex);
        if (handed_->streams.empty()) return std::nullopt;
        stream = std::move(handed_->streams.front());
        handed_->streams.pop_front();
    }
    // Only the host writes to the channel's port.
    Accepted accepted;
    accepted.peerCID = kHostCID;
    accepted.conn = std::make_shared<Conn>(std::move(stream), fmt::format("{}:channel", name_));
    return accepted;
}

VsockListenError::VsockListenError(Step step, std::uint32_t port, int code)
    : SystemError(fmt::format("{} vsock port {}: {}",
                              step == Step::socket ? "socket" : step == Step::bind ? "bind" : "listen", port,
                              errnoText(code)),
                  code),
      step_(step),
      port_(port) {}

std::string_view VsockListenError::stepName() const {
    switch (step_) {
    case Step::socket: return "socket";
    case Step::bind: return "bind";
    case Step::listen: return "listen";
    }
    return "listen";
}

namespace {

using Step = VsockListenError::Step;

// fd decides: at 0 or above the socket listens, and the other two fields mean nothing. At -1 they
// name the step that failed and its errno.
struct BoundSocket {
    int fd = -1;
    Step failedStep = Step::socket;
    int error = 0;
};

// A listening Unix stream socket at `path`, replacing whatever socket file
// is there; on failure the step and its errno.
BoundSocket bindUnixListener(const std::string& path, int backlog) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, so one that fills sun_path exactly is refused
    // too.
    if (path.size() >= sizeof address.sun_path) return {-1, Step::bind, ENAMETOOLONG};
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {-1, Step::socket, errno};
    ::unlink(path.c_str());
    // Counts the family field, the path and its zero byte, which the zeroed address supplies: with
    // a 2-byte family, "/run/x" gives 2 + 6 + 1 = 9.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // Saved first, because close() may change errno.
        const int saved = errno;
        ::close(fd);
        return {-1, Step::bind, saved};
    }
    if (::listen(fd, backlog) != 0) {
        const int saved = errno;
        ::close(fd);
        return {-1, Step::listen, saved};
    }
    return {fd, Step::socket, 0};
}

// The simulated port: the lock first (without waiting), then the socket file
// replaced, bound and listened on.
std::unique_ptr<Listener> listenSimulatedVsock(std::uint32_t port, int backlog) {
    const auto& system = guestSystem();
    std::error_code ec;
    std::filesystem::create_directories(system.hostPath("/dev/vsock"), ec);
    const std::string lockPath = system.hostPath(fmt::format("/dev/vsock/.{}.lock", port));
    // Opened before the socket file is touched: bindUnixListener() unlinks whatever is there, and
    // without the lock a second process would cut off a live listener. The fchmod below is needed
    // because the umask trims the mode given here, 0666 to 0644 with a umask of 022.
    const int lockFD = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (lockFD < 0) throw VsockListenError(Step::bind, port, errno);
    ::fchmod(lockFD, 0666);
    if (::flock(lockFD, LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is reported as EADDRINUSE, the code listenVsock() looks for to
        // tell a taken port from a missing transport.
        const int saved = errno == EWOULDBLOCK ? EADDRINUSE : errno;
        ::close(lockFD);
        throw VsockListenError(Step::bind, port, saved);
    }
    const std::string path = system.hostPath(fmt::format("/dev/vsock/{}", port));
    const auto bound = bindUnixListener(path, backlog);
    if (bound.fd < 0) {
        ::close(lockFD);
        throw VsockListenError(bound.failedStep, port, bound.error);
    }
    const int fd = bound.fd;
    ::chmod(path.c_str(), 0666);
    // The listener keeps the lock for its whole life; closing lockFD is what frees the port.
    return std::make_unique<Listener>(fd, fmt::format("vsock:{}", port), true, lockFD);
}

// The guest end of the agent channel: one per process, on the channel's
// port; each port's streams go to its listener through a datagram socket.
class AgentChannel {
public:
    // Asking again with the same path gives the same channel. Another path destroys the earlier
    // channel, and pointers to it end with it. A failed open isn't remembered, so the next call
    // tries again.
    static AgentChannel* forPath(const std::string& path) {
        static std::mutex mutex;
        static std::unique_ptr<AgentChannel> channel;
        std::lock_guard lock(mutex);
        if (channel && channel->path_ == path) return channel.get();
        channel.reset();
        const int fd = openPort(path);
        if (fd < 0) return nullptr;
        channel.reset(new AgentChannel(path, fd));
        return channel.get();
    }

    // The engine ends before the handoffs close: no stream is handed to a
    // closed one.
    ~AgentChannel() {
        mux_.reset();
        for (auto& [port, handoff] : handoffs_) ::close(handoff.fd);
    }

    // Port P's streams go to `listener` from now on.
    void listen(std::uint32_t port, Listener& listener) {
        // One end goes to the listener and one stays here. SOCK_SEQPACKET keeps each byte a
        // message of its own and still reports when the other end closes, which is how each side
        // learns that the other is gone.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        auto streams = std::make_shared<HandedStreams>();
        {
            std::lock_guard lock(mutex_);
            if (auto old = handoffs_.find(port); old != handoffs_.end()) ::close(old->second.fd);
            handoffs_[port] = Handoff{pair[1], streams};
        }
        listener.takeStreamsFrom(pair[0], std::move(streams));
        // Comes last, when handOver() can already find the port and the listener has its end.
        mux_->announce(port);
    }

    vz::mux::Mux& mux() { return *mux_; }

    // The streams handed to `port`'s listener that it hasn't taken yet.
    std::size_t waiting(std::uint32_t port) {
        // The channel's lock is taken before the queue's, as in handOver(); the opposite order
        // could deadlock. The listener's side takes the queue's lock without the channel's.
        std::lock_guard lock(mutex_);
        auto it = handoffs_.find(port);
        if (it == handoffs_.end()) return 0;
        std::lock_guard queued(it->second.streams->mutex);
        return it->second.streams->streams.size();
    }

    // `runEngine` false leaves the engine to a caller that drives it.
    AgentChannel(std::string path, int fd, bool runEngine = true) : path_(std::move(path)) {
        vz::mux::Mux::Options options;
        options.role = vz::mux::Mux::Role::guest;
        // Streams stay inside the process: the channel's engine and the
        // connection's thread meet without a socket pair between them.
        options.acceptLocal = [this](std::uint32_t port, std::shared_ptr<vz::mux::LocalStream> stream) {
            return handOver(port, std::move(stream));
        };
        // The engine may call handOver() as soon as it starts, so it is made after the map and
        // mutex that uses.
        mux_ = std::make_unique<vz::mux::Mux>(fd, std::move(options));
        if (runEngine) mux_->start();
    }

private:
    // A serial port is opened; in a simulated guest the port may be a Unix
    // socket that a test serves.
    static int openPort(const std::string& path) {
        // Gives a connected or opened descriptor, or -1 on any failure, which makes listenVsock()
        // go on without the channel.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return -1;
        if (S_ISSOCK(info.st_mode)) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.size() >= sizeof address.sun_path) return -1;
            std::memcpy(address.sun_path, path.data(), path.size());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        // O_NOCTTY keeps a serial port from becoming the process's controlling terminal.
        return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    }

    // The stream is queued for the port's listener, and its poll woken by
    // one byte.
    bool handOver(std::uint32_t port, std::shared_ptr<vz::mux::LocalStream> stream) {
        // Runs as the engine's callback for a stream the host opens. False refuses the stream: no
        // listener has registered for the port, or the wake-up byte couldn't be sent.
        std::lock_guard lock(mutex_);
        auto it = handoffs_.find(port);
        if (it == handoffs_.end()) return false;
        HandedStreams& handed = *it->second.streams;
        std::lock_guard queued(handed.mutex);
        // Queued before the byte is sent, so a byte never arrives ahead of its stream. The lock is
        // held throughout, so on failure pop_back() removes this very stream.
        handed.streams.push_back(std::move(stream));
        const char byte = 'S';
        if (::send(it->second.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
            // The listener is gone or its queue is full: refused, as a
            // vsock port with a full backlog refuses.
            handed.streams.pop_back();
            return false;
        }
        return true;
    }

    // fd is the channel's end of the pair, closed by the channel; the other end belongs to the
    // listener.
    struct Handoff {
        int fd = -1;
        std::shared_ptr<HandedStreams> streams;
    };

    std::string path_;
    std::mutex mutex_;
    std::map<std::uint32_t, Handoff> handoffs_;
    std::unique_ptr<vz::mux::Mux> mux_;
};

std::unique_ptr<Listener> listenVsockOnly(std::uint32_t port, int backlog);

}  // namespace

// Built with an empty path and without start(): the engine moves when begin() or turn() is called.
struct DrivenAgentChannel::Impl {
    AgentChannel channel;
    explicit Impl(int fd) : channel("", fd, false) {}
};

DrivenAgentChannel::DrivenAgentChannel(int transportFD) : impl_(std::make_unique<Impl>(transportFD)) {}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
DrivenAgentChannel::~DrivenAgentChannel() = default;

void DrivenAgentChannel::listen(std::uint32_t port, Listener& listener) { impl_->channel.listen(port, listener); }

// Starts a session. The ports registered with listen() stay, so one channel can serve many
// sessions in turn.
std::string_view DrivenAgentChannel::begin() { return impl_->channel.mux().begin(); }

// Takes the host's bytes and returns what the guest sends. Streams opened by these bytes can be
// counted with waiting() right after it returns.
std::string_view DrivenAgentChannel::turn(std::string_view bytes) { return impl_->channel.mux().turn(bytes); }

std::size_t DrivenAgentChannel::waiting(std::uint32_t port) { return impl_->channel.waiting(port); }

// Tells only that the path exists; opening it can still fail, which listenVsock() handles apart.
bool agentChannelPresent() {
    struct stat info {};
    return ::stat(guestSystem().hostPath(kAgentChannelPath).c_str(), &info) == 0;
}

// Tries the socket first and then adds the channel. Without a usable channel, the socket's errors
// reach the caller unchanged.
std::unique_ptr<Listener> listenVsock(std::uint32_t port, int backlog) {
    if (!agentChannelPresent()) return listenVsockOnly(port, backlog);
    AgentChannel* channel = AgentChannel::forPath(guestSystem().hostPath(kAgentChannelPath));
    if (!channel) return listenVsockOnly(port, backlog);
    std::unique_ptr<Listener> listener;
    // Only EADDRINUSE is passed on. Another failed step, such as socket() giving EAFNOSUPPORT,
    // leads to a listener with descriptor -1, which poll skips, so accept() returns handed streams
    // alone.
    try {
        listener = listenVsockOnly(port, backlog);
    } catch (const VsockListenError& error) {
        // A port another listener holds stays taken; a guest without
        // AF_VSOCK serves the port through the channel alone.
        if (error.code() == EADDRINUSE) throw;
        listener = std::make_unique<Listener>(-1, fmt::format("vsock:{}", port), true);
    }
    // The channel keeps no pointer to the listener, only its end of the pair and the shared queue.
    // Once the listener is destroyed, the send in handOver() fails and new streams are refused.
    channel->listen(port, *listener);
    return listener;
}

namespace {

// A simulated guest gets a Unix socket and a lock file in place of the AF_VSOCK port; callers see
// the same Listener and the same VsockListenError.
std::unique_ptr<Listener> listenVsockOnly(std::uint32_t port, int backlog) {
    if (guestSystem().simulated()) return listenSimulatedVsock(port, backlog);
    const int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw VsockListenError(Step::socket, port, errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_port = port;
    address.svm_cid = VMADDR_CID_ANY;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        throw VsockListenError(Step::bind, port, saved);
    }
    if (::listen(fd, backlog) != 0) {
        const int saved = errno;
        ::close(fd);
        throw VsockListenError(Step::listen, port, saved);
    }
    return std::make_unique<Listener>(fd, fmt::format("vsock:{}", port), true);
}

}  // namespace

// Replaces a socket file already at the path, without the lock the simulated ports use, so the
// caller has to know that no one else serves it.
std::unique_ptr<Listener> listenUnix(const std::string& hostPath) {
    const auto bound = bindUnixListener(hostPath, 128);
    if (bound.fd >= 0) return std::make_unique<Listener>(bound.fd, "unix:" + hostPath, false);
    if (bound.error == ENAMETOOLONG) throw SystemError("socket path too long: " + hostPath, ENAMETOOLONG);
    throw SystemError::fromErrno(bound.failedStep == Step::socket ? "socket"
                                 : bound.failedStep == Step::bind ? "bind"
                                                                  : "listen",
                                 bound.error);
}

// Throws SystemError on failure, with the descriptor closed first; on success the Conn owns it.
// The timeout bounds only the connecting: the Conn starts without deadlines.
std::shared_ptr<Conn> dialUnix(const std::string& hostPath, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (hostPath.size() >= sizeof address.sun_path) throw SystemError("socket path too long", ENAMETOOLONG);
    std::memcpy(address.sun_path, hostPath.data(), hostPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw SystemError::fromErrno("socket");
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + hostPath.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            const int saved = errno;
            ::close(fd);
            throw SystemError::fromErrno("dial unix " + hostPath, saved);
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            ::close(fd);
            throw SystemError("dial unix " + hostPath + ": i/o timeout", ETIMEDOUT);
        }
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            ::close(fd);
            throw SystemError::fromErrno("dial unix " + hostPath, error);
        }
    }
    return std::make_shared<Conn>(fd, "unix:" + hostPath);
}

// Goes by the message, so it depends on the exact texts thrown by accept(), write() and
// throwStreamError(). Rewording one there would make an ordinary shutdown look like an error here.
bool isClosedError(const std::exception& error) {
    const std::string_view text = error.what();
    return text == "listener closed" || contains(text, "use of closed");
}

// Takes one byte off the reader whether it matches or not. On true, readSentinelID() has to follow
// at once, as the id bytes come next.
bool readSentinelMarker(Reader& reader) {
    unsigned char marker = 0;
    readFull(reader, &marker, 1);
    return marker == kSyncSentinelMarker;
}

std::string readSentinelID(Reader& reader) {
    unsigned char id[kSyncSentinelIDBytes];
    readFull(reader, id, sizeof id);
    return sentinelSessionID(id);
}

// Reads marker and id in one go, so on nullopt the id's bytes are used up as well as the marker's.
// A connection that ends early throws from readFull(): eof if nothing came, unexpectedEOF if only
// part did.
std::optional<std::string> readWholeSentinel(Reader& reader) {
    unsigned char bytes[1 + kSyncSentinelIDBytes];
    readFull(reader, bytes, sizeof bytes);
    if (bytes[0] != kSyncSentinelMarker) return std::nullopt;
    unsigned char id[kSyncSentinelIDBytes];
    std::memcpy(id, bytes + 1, sizeof id);
    return sentinelSessionID(id);
}

// For callers that can't go on without a sentinel: a wrong first byte becomes an IOError like the
// failures of reading, told apart by its kind and text.
std::string readSentinel(Reader& reader) {
    auto id = readWholeSentinel(reader);
    if (!id) throw IOError(IOError::Kind::system, "missing sync sentinel");
    return *id;
}

}  // namespace corvane::agent
