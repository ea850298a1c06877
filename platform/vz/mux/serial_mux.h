// Many stream connections over one serial byte stream: the agent channel of
// a machine that runs a real guest, whose only link to the host is a
// virtio-serial port. The host end and the guest end run the same engine in
// two roles.
//
// Frames, little-endian: type (1 byte), 0 (1 byte), magic "CM" (2 bytes),
// stream id (4), payload length (4), payload. At most kMaxPayload bytes of
// payload; a longer frame is refused and the session is reset.
//   open(id, port)   host → guest: a new stream to a guest port
//   data(id, bytes)  either way, within the credit the peer granted
//   close(id)        the sender sends nothing more on the stream
//   close(0, port)   guest → host: the guest takes no more streams on that port
//   credit(id, n)    the receiver delivered n more bytes: the sender may send them
//   listen(port)     guest → host: the guest takes streams on that port
//   reset(nonce)     host → guest: every stream ends; answered by resetAck(nonce)
//
// The host listens only on the ports it was told the guest may serve, and on
// at most kMaxListeners at once; every other listen is refused (and logged,
// up to kMaxLoggedRefusals lines), so what a guest sends can't make the host
// open descriptors without end.
//
// Each stream starts with kInitialCredit bytes each way, so one busy stream
// cannot starve the others; the host grants the guest's side
// kHostExtraCredit more right after its open. The host resets the session whenever it
// (re)connects: a restored guest may hold half a frame of the old session,
// so the reset follows a filler of zeros longer than any frame, which the
// guest reads as a damaged frame and skips while it looks for the reset.
//
// Only POSIX and the standard library: the static guest agent builds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace corvane::vz::mux {

enum class FrameType : std::uint8_t { open = 1, data = 2, close = 3, credit = 4, listen = 5, reset = 6, resetAck = 7 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kMaxPayload = 64 * 1024;
inline constexpr std::uint32_t kInitialCredit = 256 * 1024;
// Credit the host grants a new stream's guest side at once, beyond the
// initial credit: the guest's credit comes back through its slow serial
// path, and a window of the initial credit alone left it waiting for it.
inline constexpr std::uint32_t kHostExtraCredit = 3 * kInitialCredit;
inline constexpr std::size_t kNonceSize = 16;
// The most endpoints the host keeps for a guest at once, whatever ports it
// may serve.
inline constexpr std::size_t kMaxListeners = 16;
// The most refused listens the host logs over its life: a guest that keeps
// asking can't fill the log either.
inline constexpr std::size_t kMaxLoggedRefusals = 16;
// What an in-process stream end takes ahead of its reader, and counts as
// delivered, as a socket's buffer would: the peer keeps sending while the
// reader is busy elsewhere.
inline constexpr std::size_t kLocalStreamBuffer = 1 << 20;

struct Frame {
    FrameType type{};
    std::uint32_t id = 0;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

std::string encodeFrame(FrameType type, std::uint32_t id, std::string_view payload = {});
std::string encodeU32(std::uint32_t value);
std::uint32_t decodeU32(std::string_view bytes);

// A frame the decoder refuses: an unknown type, a wrong magic, a payload
// over the cap or of the wrong size for its type.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A frame inside the decoder's buffer: valid until the decoder is fed,
// read into, cleared or consumed.
struct FrameView {
    FrameType type{};
    std::uint32_t id = 0;
    std::string_view payload;
};

// Frames out of a byte stream fed in pieces.
class FrameDecoder {
public:
    void feed(std::string_view bytes);
    // Room for `size` more bytes at the end of the buffer, for a read straight
    // into it; wrote(n) then keeps the n bytes that came.
    char* space(std::size_t size);
    void wrote(std::size_t size) { end_ += size; }
    // The next whole frame, none while it is incomplete. Throws FrameError;
    // the damaged bytes stay until skipToReset() or clear().
    std::optional<Frame> next();
    // The same without copying its payload; consume() then drops it.
    std::optional<FrameView> peek();
    // peek() without throwing: for damage, none and the reason peek() would
    // throw in `damage` (left alone otherwise). Damage is what outside input
    // brings every day, and the engine meets it this way.
    std::optional<FrameView> peek(const char*& damage);
    void consume();
    // Drops bytes up to the next reset frame's header (or all but the last
    // few, which may start one); true when one was found.
    bool skipToReset();
    void clear() { begin_ = end_ = peeked_ = 0; }
    std::size_t buffered() const { return end_ - begin_; }

private:
    std::string_view rest() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }

    std::string buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t peeked_ = 0;  // the size of the frame peek() returned
};

// Bytes queued for a descriptor: appended at the end, taken from the front,
// in one buffer that keeps its size, so a read can go straight into it.
class ByteQueue {
public:
    std::size_t size() const { return end_ - begin_; }
    const char* data() const { return buffer_.data() + begin_; }
    std::string_view view() const { return {data(), size()}; }
    void append(std::string_view bytes);
    // Room for `size` more bytes at the end; wrote(n) then keeps n of them.
    char* space(std::size_t size);
    void wrote(std::size_t size) { end_ += size; }
    void consume(std::size_t size);
    void clear() { begin_ = end_ = 0; }

private:
    std::string buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// Writes a queue's bytes to a descriptor that takes one small buffer per
// write(2) and hands each to its peer as one message: a virtio-serial port
// takes at most 32 KiB a write, and each write is a buffer the host must be
// told of. The bytes go through a pipe instead, and splice(2) hands the port
// everything the pipe holds (up to 1 MiB) as one buffer of its pages, which
// the port takes over without copying them. Where splice is refused, or the
// pipe can't be had, the bytes are written plainly; bytes leave the queue
// only once the descriptor took them, so a failed splice loses none.
class PortWriter {
public:
    explicit PortWriter(int fd, bool allowSplice = true);
    ~PortWriter();
    PortWriter(const PortWriter&) = delete;
    PortWriter& operator=(const PortWriter&) = delete;

    // Writes from the front of `queue` until it is empty or the descriptor
    // is full (poll it for POLLOUT); false when the descriptor failed. The
    // caller appends to the queue, and drops from it only what this took.
    bool write(ByteQueue& queue);
    bool splicing() const { return pipe_[0] >= 0; }

private:
    void stopSplicing();

    int fd_;
    int pipe_[2] = {-1, -1};
    // The queue's first bytes that are in the pipe already.
    std::size_t inPipe_ = 0;
};

// The local end of a stream that stays inside the process: the program's
// reader and writer, on threads of their own, exchange bytes with the
// engine's thread without a socket between them. A reader that waits lends
// its buffer, and a data frame's bytes go into it straight from the
// transport's buffer; the reader is woken once the engine has taken what
// the transport had, not once per frame. Every call may come from any
// thread.
class LocalStream {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    LocalStream() = default;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;

    // At most `size` bytes, 0 at the stream's end (the peer closed it, or the
    // session ended, and everything before was read). -ETIMEDOUT once the
    // deadline passed with nothing read, -EBADF after close().
    long read(void* data, std::size_t size, Deadline deadline = std::nullopt);
    // All `size` bytes taken, or -ETIMEDOUT, -EPIPE (the stream ended or
    // this direction was shut), -EBADF (after close()).
    long write(const void* data, std::size_t size, Deadline deadline = std::nullopt);
    // The rest of this direction is read from `source` (a connected stream
    // socket) by the engine itself, straight into the frames it sends, after
    // the bytes written before: no thread of the caller's copies them. Blocks
    // until the source ended (its end is sent as this direction's end) or
    // failed, or the stream ended; the engine doesn't touch the descriptor
    // after that, and neither shuts nor closes it. 0 at the source's end,
    // -errno of a failed read, -EPIPE when the stream ended or this direction
    // was shut first, -EBADF after close().
    long sendFrom(int source);
    // This direction ends once the bytes written before are sent.
    void shutdownWrite();
    // Both directions: what was written is still sent, what arrives is
    // dropped; a blocked read or write returns at once.
    void close();

private:
    friend struct MuxStreams;
    std::size_t inSize() const { return in_.size() - inBegin_; }
    // Queued bytes the peer may be granted now: all but what lies past the
    // buffer's size.
    std::size_t grantable() const
    {
        const std::size_t over = inSize() > kLocalStreamBuffer ? inSize() - kLocalStreamBuffer : 0;
        return ungranted_ > over ? ungranted_ - over : 0;
    }
    std::size_t outSize() const { return out_.size() - outBegin_; }
    void nudgeLocked();

    std::mutex mutex_;
    std::condition_variable readable_, writable_;
    // From the peer, for the reader: bytes that found no waiting reader.
    std::string in_;
    std::size_t inBegin_ = 0;
    // The room of a reader that waits, and how much of it the engine filled.
    char* room_ = nullptr;
    std::size_t roomSize_ = 0, roomFilled_ = 0;
    // The newest bytes of in_, which the peer hasn't been granted yet.
    std::size_t ungranted_ = 0;
    bool peerClosed_ = false;
    bool wakeReader_ = false;
    // From the writer, for the engine to frame.
    std::string out_;
    std::size_t outBegin_ = 0;
    bool writeShut_ = false;
    // sendFrom(): the descriptor the engine reads, until it says it is done.
    int source_ = -1;
    bool sourceDone_ = false;
    long sourceResult_ = 0;
    bool closed_ = false;
    // The engine dropped the stream (a reset, a peer that broke the rules,
    // the end of the transport): reads end, writes fail.
    bool detached_ = false;
    // The engine's wake-up, called at most once until the engine looks.
    std::function<void()> nudge_;
    bool nudged_ = false;
};

// The calls the engine makes on its own side's descriptors: the host's
// endpoints and every stream's local end, never the transport. Each means
// what the system call of its name means, with a failure returned as
// -errno. The system's calls are the default (`systemLocalCalls`); a fuzz
// target gives the engine ends that live in memory, so that each input
// costs no system call. A mux so given is driven by begin() and turn()
// alone: its thread's poll() knows nothing of such ends.
class LocalCalls {
public:
    virtual ~LocalCalls() = default;
    // A stream socket for an endpoint, close-on-exec and non-blocking.
    virtual int socket() = 0;
    // Binds `fd` at `path` (a file there is replaced) and listens; 0 or
    // -errno. The name appears only once the socket takes connections.
    virtual int bindAndListen(int fd, const std::string& path, int backlog) = 0;
    // A waiting connection, close-on-exec and non-blocking; -EAGAIN when none.
    virtual int accept(int listener) = 0;
    virtual void setNonBlocking(int fd) = 0;
    virtual long read(int fd, void* data, std::size_t size) = 0;
    virtual long readv(int fd, const iovec* pieces, int count) = 0;
    // Never raises SIGPIPE: a reader that is gone is -EPIPE.
    virtual long send(int fd, const void* data, std::size_t size) = 0;
    virtual void shutdownWrite(int fd) = 0;
    virtual void close(int fd) = 0;
    // An endpoint's socket file, once its listener is closed.
    virtual void removeFile(const std::string& path) = 0;
};

// The system calls themselves; one object for every engine.
std::shared_ptr<LocalCalls> systemLocalCalls();

class Mux {
public:
    enum class Role { host, guest };
    struct Options {
        Role role = Role::guest;
        // Host: each port the guest listens on becomes the Unix socket
        // `<endpointFolder>/<port>`; a connection there is a stream.
        std::filesystem::path endpointFolder;
        // Host: the ports the guest may listen on (none given: any port);
        // at most kMaxListeners of them at once either way.
        std::set<std::uint32_t> ports;
        // Host: whether the peer of a connection to `port`'s endpoint may
        // reach the guest, asked before anything of it is read; without
        // it every connection is refused. A refused one is closed unread.
        std::function<bool(int fd, std::uint32_t port)> acceptPeer;
        // Host: the machine as its log lines name it.
        std::string name;
        // Host: a line for the log (a listen refused).
        std::function<void(const std::string& line)> log;
        // Guest: a stream to `port` arrived; returns the descriptor of the
        // stream's local end (owned by the mux from then on), or -1 to refuse.
        std::function<int(std::uint32_t port)> accept;
        // Guest, preferred to `accept` when set: a stream to `port` arrived
        // with the in-process end `stream`; false refuses it.
        std::function<bool(std::uint32_t port, std::shared_ptr<LocalStream> stream)> acceptLocal;
        // Host: the session is ready (the guest answered the reset).
        std::function<void()> ready;
        // Host: the guest listens on `port` (its endpoint exists).
        std::function<void(std::uint32_t port)> listening;
        // The transport ended (the peer closed it, or it failed).
        std::function<void(const std::string& reason)> ended;
        // The calls on endpoints and local ends; none: the system's.
        std::shared_ptr<LocalCalls> calls;
    };

    // Takes the transport's descriptor (a connected stream, or a serial port).
    Mux(int transportFD, Options options);
    ~Mux();
    Mux(const Mux&) = delete;
    Mux& operator=(const Mux&) = delete;

    // Starts the engine's thread; the host sends its reset at once.
    void start();
    // Guest: takes streams on `port` (announced now and after every reset).
    void announce(std::uint32_t port);
    // Guest: takes no more streams on `port`; the host removes its endpoint
    // (streams open on it go on).
    void withdraw(std::uint32_t port);
    // Ends the thread, every stream and the host's endpoints.
    void stop();

    // Instead of start(), for the fuzz targets: the engine's work on the
    // calling thread, its transport's bytes handed in and taken out rather
    // than read and written. begin() starts a session as a new engine does
    // (no streams or endpoints, stream ids from 1; a host sends its reset),
    // also again on a mux driven before; turn(bytes) handles `bytes` as if they had just been
    // read from the transport, takes the ports announced since, every
    // connection waiting at the host's endpoints and what every stream's
    // local end has, without waiting for any, and settles the streams. Both
    // return the bytes the engine queued for the transport meanwhile, which
    // it doesn't write (valid until the next call). A mux is driven one way
    // or the other, never both: a driven one has no thread to wake, so
    // announcements and its streams' local ends no longer write its wake-up
    // pipe, and a turn doesn't read it.
    std::string_view begin();
    std::string_view turn(std::string_view bytes);

    struct Engine;

private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace corvane::vz::mux
