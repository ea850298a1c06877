// Connections and listeners of the guest agents: descriptors with
// deadlines, buffered and bounded readers, the vsock listener (or, in a
// simulated guest, its Unix-socket stand-in), the agent channel's serial
// port as a second transport, and the sync sentinel that opens every host
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "agents/common/system.h"

namespace corvane::vz::mux {
class LocalStream;
}

namespace corvane::agent {

using SteadyClock = std::chrono::steady_clock;

// An I/O failure; `timeout()` tells a passed deadline from other failures.
class IOError : public std::runtime_error {
public:
    enum class Kind { timeout, closed, eof, unexpectedEOF, system };
    IOError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool timeout() const { return kind_ == Kind::timeout; }

private:
    Kind kind_;
};

class Reader {
public:
    virtual ~Reader() = default;
    // At most `size` bytes; 0 only at the end of the stream. Throws IOError.
    virtual std::size_t read(void* data, std::size_t size) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // All bytes or an IOError.
    virtual void write(const void* data, std::size_t size) = 0;
    void write(std::string_view text) { write(text.data(), text.size()); }
};

// Exactly `size` bytes: IOError eof when none came, unexpectedEOF when some did.
void readFull(Reader& reader, void* data, std::size_t size);

// A connected stream or datagram socket, owned: closed at destruction; or a
// stream of the agent channel, whose end stays inside the process and has no
// descriptor (fd() is -1).
// close() may be called from any thread and wakes a blocked read or write.
class Conn : public Reader, public Writer {
public:
    explicit Conn(int fd, std::string name = {});
    Conn(std::shared_ptr<vz::mux::LocalStream> stream, std::string name);
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    std::size_t read(void* data, std::size_t size) override;
    // read() without throwing: the bytes read (0 at the end), or -ETIMEDOUT
    // once the read deadline passed with nothing read, -EBADF after close(),
    // another -errno for a failure; read() throws these as its IOError. A
    // caller that only looks what arrived (a deadline of now) pays no
    // exception for finding nothing.
    long readSome(void* data, std::size_t size);
    using Writer::write;
    void write(const void* data, std::size_t size) override;
    // A stream of the agent channel: the rest of what it sends is read from
    // `source`'s descriptor by the channel's engine, straight into its
    // frames, until `source` ends (then this direction ends too) or fails,
    // or the stream ends. False, having sent nothing, when this isn't such a
    // stream or `source` has no descriptor.
    bool sendFrom(Conn& source);
    // Half-close: shuts down the sending direction.
    void closeWrite();
    void close();

    // One deadline for both directions; none clears it.
    void setDeadline(std::optional<SteadyClock::time_point> deadline);
    void setReadDeadline(std::optional<SteadyClock::time_point> deadline);
    void setWriteDeadline(std::optional<SteadyClock::time_point> deadline);
    void setDeadlineIn(SteadyClock::duration d) { setDeadline(SteadyClock::now() + d); }

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // SO_PEERCRED of a Unix socket; none when unreadable.
    struct Credentials {
        uid_t uid;
        gid_t gid;
        pid_t pid;
    };
    std::optional<Credentials> peerCredentials() const;

private:
    // 0 once ready; -EBADF after close(), -ETIMEDOUT, -errno.
    long waitFor(short events, std::optional<SteadyClock::time_point> deadline);
    // One of the deadlines, read under the lock.
    std::optional<SteadyClock::time_point> deadlineOf(const std::optional<SteadyClock::time_point>& deadline) const;
    // A negative result of the in-process stream as the IOError it means.
    [[noreturn]] static void throwStreamError(long result);

    int fd_;
    std::shared_ptr<vz::mux::LocalStream> stream_;
    std::string name_;
    mutable std::mutex mu_;
    std::optional<SteadyClock::time_point> readDeadline_, writeDeadline_;
    bool closed_ = false;
};

// A buffered reader over a connection. With an idle timeout, every read of
// the connection first sets its deadline that far ahead.
class BufferedReader : public Reader {
public:
    BufferedReader(Conn& conn, std::size_t capacity);
    std::size_t read(void* data, std::size_t size) override;
    // One byte; none at the end of the stream.
    std::optional<char> readByte();
    void setIdleTimeout(std::optional<SteadyClock::duration> timeout) { idle_ = timeout; }
    std::size_t buffered() const { return end_ - begin_; }

private:
    bool fill();

    Conn& conn_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::optional<SteadyClock::duration> idle_;
};

// At most `limit` bytes of another reader, then the end of the stream.
class LimitedReader : public Reader {
public:
    LimitedReader(Reader& inner, long long limit) : inner_(inner), left_(limit < 0 ? 0 : limit) {}
    std::size_t read(void* data, std::size_t size) override;
    long long left() const { return left_; }

private:
    Reader& inner_;
    long long left_;
};

// The agent channel's streams that wait for a listener's accept(), in order.
struct HandedStreams;

struct Accepted {
    std::shared_ptr<Conn> conn;
    std::uint32_t peerCID = 0;
};

// A listening socket. accept() blocks until a peer connects or close() is
// called from another thread, which makes it throw "listener closed".
class Listener {
public:
    // `lockFD`, when given, is held (and closed) for as long as the
    // listener lives: the port lock of a simulated vsock port. `fd` may be
    // -1 when the port has only its serial-channel streams.
    Listener(int fd, std::string name, bool vsock, int lockFD = -1);
    // Streams of the agent channel's serial port are queued in `streams`,
    // one byte on `handoffFD` (a datagram socket, owned from then on) for
    // each: the host's.
    void takeStreamsFrom(int handoffFD, std::shared_ptr<HandedStreams> streams);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Accepted accept();
    void close();
    const std::string& name() const { return name_; }

private:
    std::optional<Accepted> takeHandedStream();

    int fd_;
    int lockFD_;
    int handoffFD_ = -1;
    std::shared_ptr<HandedStreams> handed_;
    int wake_[2];
    std::string name_;
    bool vsock_;
    std::mutex mu_;
    bool closed_ = false;
};

inline constexpr std::uint32_t kHostCID = 2;

inline constexpr int kDefaultVsockBacklog = 64;

// A failed vsock listen: the step that failed and its errno, so each agent
// words the failure its own way. what() is "<step> vsock port <N>: <text>".
class VsockListenError : public SystemError {
public:
    enum class Step { socket, bind, listen };
    VsockListenError(Step step, std::uint32_t port, int code);
    Step step() const { return step_; }
    std::uint32_t port() const { return port_; }
    // "socket", "bind" or "listen".
    std::string_view stepName() const;

private:
    Step step_;
    std::uint32_t port_;
};

// The listener of a vsock port: AF_VSOCK on a real guest, the Unix socket
// dev/vsock/<port> (mode 0666) in a simulated one, where a peer running as
// root or as the owner of dev/vsock counts as the host. A simulated port is
// held by an exclusive lock on dev/vsock/.<port>.lock for as long as the
// listener lives: a port that another listener holds fails at the bind step
// with EADDRINUSE, while a killed listener's port is free again at once (its
// stale socket file is replaced). Throws VsockListenError.
std::unique_ptr<Listener> listenVsock(std::uint32_t port, int backlog = kDefaultVsockBacklog);
// The agent channel: when the guest has the serial port
// /dev/virtio-ports/org.corvane.agent, every vsock port also takes the
// streams the host opens through it (opened once, exclusively, and kept
// open for the process's life). Port P's listener then receives them
// alongside, or, where AF_VSOCK is missing, instead of, vsock connections.
inline constexpr const char* kAgentChannelPath = "/dev/virtio-ports/org.corvane.agent";
// True when the channel's port exists (in a simulated guest, under its root).
bool agentChannelPresent();

// The agent channel's guest end as listenVsock() opens it, driven by its
// caller instead of a thread of its own (the fuzz target plays the host):
// turn() hands it what the host sent and returns what the guest sends back
// (vz::mux::Mux::turn; valid until the next call). The streams the host
// opens to a port go to that port's listener as the channel hands them over.
class DrivenAgentChannel {
public:
    // Takes the transport's descriptor.
    explicit DrivenAgentChannel(int transportFD);
    ~DrivenAgentChannel();
    DrivenAgentChannel(const DrivenAgentChannel&) = delete;
    DrivenAgentChannel& operator=(const DrivenAgentChannel&) = delete;

    void listen(std::uint32_t port, Listener& listener);
    std::string_view begin();
    std::string_view turn(std::string_view bytes);
    // The streams handed to `port`'s listener that it hasn't accepted yet.
    std::size_t waiting(std::uint32_t port);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A Unix stream listener at a host path (an existing file there is removed).
std::unique_ptr<Listener> listenUnix(const std::string& hostPath);
// A Unix stream connection to a host path within the time-out.
std::shared_ptr<Conn> dialUnix(const std::string& hostPath, std::chrono::milliseconds timeout);
bool isClosedError(const std::exception& error);

// The sync sentinel read in two steps: the marker byte (false when the byte
// is another), then the four id bytes as eight lower-case hex digits. Both
// throw the read's IOError (eof, or unexpectedEOF for a short id).
bool readSentinelMarker(Reader& reader);
std::string readSentinelID(Reader& reader);

// All five sentinel bytes at once, then the marker checked: the id, or none
// when the marker is wrong. Throws the read's IOError.
std::optional<std::string> readWholeSentinel(Reader& reader);

// readWholeSentinel with a wrong marker thrown as "missing sync sentinel".
std::string readSentinel(Reader& reader);

}  // namespace corvane::agent
