#include "platform/vz/mux/serial_mux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvane::vz::mux {
namespace {

constexpr char kMagic0 = 'C';
constexpr char kMagic1 = 'M';
// Frames are queued for the transport while less than this waits there, so
// a fast local writer cannot fill the host's memory.
constexpr std::size_t kOutLimit = 1 << 20;
// Zeros before each reset: longer than any frame, so a guest that holds half
// a frame of an old session finishes it inside the filler.
constexpr std::size_t kFillerSize = 2 * (kHeaderSize + kMaxPayload);
// An unanswered reset is sent again after kResetRetry, then after twice as
// long each time, up to kResetRetryMost, while the guest says nothing: a
// guest without the agent (a firmware at its prompt, a blank disk) never
// answers, and the host would otherwise wake and write a filler every
// second for as long as it runs. Anything the guest sends meanwhile (an
// agent that starts announces its ports) brings the next one back to
// kResetRetry after the last.
constexpr auto kResetRetry = std::chrono::seconds(1);
constexpr auto kResetRetryMost = std::chrono::seconds(60);
// Reads of the transport before the streams get their turn again.
constexpr int kReadRounds = 64;
// The most one read of a stream's source takes: a few frames' worth.
constexpr std::size_t kSourceReadBytes = 4 * kMaxPayload;
// What the pipe of a PortWriter holds, and so the most one splice hands the
// port as one buffer.
constexpr int kPortPipeBytes = 1 << 20;
// The most the engine reads from one source in a turn: what the pipe holds,
// so the port gets all of it as one buffer. Each buffer is a notification of
// the host, which under emulation costs the guest dearly: with one read's
// worth per buffer a MiB going out cost the guest's processors more
// (bench/README.md, corvane_qemu_engine_bench).
constexpr std::size_t kSourceTurnBytes = kPortPipeBytes;
// The most a virtio-serial port takes per write(2).
constexpr std::size_t kPortWriteBytes = 32 * 1024;

bool knownType(std::uint8_t type) { return type >= 1 && type <= 7; }

// The size a frame's payload must have, SIZE_MAX for any. A close on stream
// 0 (never a stream's id) is a listener's, and names its port.
std::size_t fixedPayload(FrameType type, std::uint32_t id)
{
    switch (type) {
    case FrameType::open:
    case FrameType::credit:
    case FrameType::listen:
        return 4;
    case FrameType::close:
        return id == 0 ? 4 : 0;
    case FrameType::reset:
    case FrameType::resetAck:
        return kNonceSize;
    case FrameType::data:
        break;
    }
    return SIZE_MAX;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::string encodeU32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

std::uint32_t decodeU32(std::string_view bytes)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

namespace {

void putU32(char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void putHeader(char* at, FrameType type, std::uint32_t id, std::size_t length)
{
    at[0] = static_cast<char>(type);
    at[1] = '\0';
    at[2] = kMagic0;
    at[3] = kMagic1;
    putU32(at + 4, id);
    putU32(at + 8, static_cast<std::uint32_t>(length));
}

// A frame appended to `to` in place: its payload is copied once, straight
// into the bytes that go to the transport.
void appendFrame(ByteQueue& to, FrameType type, std::uint32_t id, std::string_view payload)
{
    char* at = to.space(kHeaderSize + payload.size());
    putHeader(at, type, id, payload.size());
    if (!payload.empty()) std::memcpy(at + kHeaderSize, payload.data(), payload.size());
    to.wrote(kHeaderSize + payload.size());
}

}  // namespace

std::string encodeFrame(FrameType type, std::uint32_t id, std::string_view payload)
{
    std::string frame(kHeaderSize + payload.size(), '\0');
    putHeader(frame.data(), type, id, payload.size());
    if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
    return frame;
}

void ByteQueue::append(std::string_view bytes)
{
    if (bytes.empty()) return;
    std::memcpy(space(bytes.size()), bytes.data(), bytes.size());
    wrote(bytes.size());
}

char* ByteQueue::space(std::size_t size)
{
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ + size > buffer_.size() && begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ + size > buffer_.size()) buffer_.resize(std::max(end_ + size, 2 * buffer_.size()));
    return buffer_.data() + end_;
}

void ByteQueue::consume(std::size_t size)
{
    begin_ += std::min(size, end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
}

// ----- Writes to a serial port -----------------------------------------------------

PortWriter::PortWriter(int fd, bool allowSplice) : fd_(fd)
{
    if (!allowSplice || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    // A smaller pipe (where the larger size is refused) only hands the port
    // less per buffer.
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPortPipeBytes);
}

PortWriter::~PortWriter()
{
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void PortWriter::stopSplicing()
{
    // What the pipe still holds is also still in the queue, and is written
    // from there.
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
    inPipe_ = 0;
}

bool PortWriter::write(ByteQueue& queue)
{
    // What one write takes whole goes plainly, one buffer either way (a
    // credit, a short reply), unless bytes wait in the pipe before it.
    while (splicing() && (inPipe_ > 0 || queue.size() > kPortWriteBytes)) {
        while (queue.size() > inPipe_) {
            const ssize_t n = ::write(pipe_[1], queue.data() + inPipe_, queue.size() - inPipe_);
            if (n > 0) inPipe_ += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else break;  // full
        }
        if (inPipe_ == 0) {
            // A pipe that takes nothing from an empty one is broken.
            stopSplicing();
            break;
        }
        const ssize_t n = ::splice(pipe_[0], nullptr, fd_, nullptr, inPipe_, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n > 0) {
            queue.consume(static_cast<std::size_t>(n));
            inPipe_ -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // Refused, or nothing taken from a pipe with bytes (a port that
        // couldn't queue the buffer may have dropped what it took): the
        // descriptor is written plainly from the queue from now on, and meets
        // its own failure there if it has one.
        stopSplicing();
    }
    while (queue.size() > 0) {
        const ssize_t n = ::write(fd_, queue.data(), queue.size());
        if (n > 0) {
            queue.consume(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

void FrameDecoder::feed(std::string_view bytes)
{
    std::memcpy(space(bytes.size()), bytes.data(), bytes.size());
    wrote(bytes.size());
}

char* FrameDecoder::space(std::size_t size)
{
    peeked_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ + size > buffer_.size() && begin_ > 0) {
        // What is left is mostly the start of one frame: moved about once
        // per frame, never once per read.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ + size > buffer_.size()) buffer_.resize(end_ + size);
    return buffer_.data() + end_;
}

std::optional<FrameView> FrameDecoder::peek()
{
    const char* damage = nullptr;
    auto frame = peek(damage);
    if (damage) throw FrameError(damage);
    return frame;
}

std::optional<FrameView> FrameDecoder::peek(const char*& damage)
{
    const std::string_view bytes = rest();
    if (bytes.size() < kHeaderSize) return std::nullopt;
    const auto type = static_cast<std::uint8_t>(bytes[0]);
    if (!knownType(type) || bytes[1] != '\0' || bytes[2] != kMagic0 || bytes[3] != kMagic1) {
        damage = "The agent channel received a damaged frame.";
        return std::nullopt;
    }
    const std::uint32_t length = decodeU32(bytes.substr(8, 4));
    if (length > kMaxPayload) {
        damage = "The agent channel received a frame over the size limit.";
        return std::nullopt;
    }
    const std::uint32_t id = decodeU32(bytes.substr(4, 4));
    const std::size_t expected = fixedPayload(static_cast<FrameType>(type), id);
    if (expected != SIZE_MAX && expected != length) {
        damage = "The agent channel received a frame of the wrong size.";
        return std::nullopt;
    }
    if (bytes.size() < kHeaderSize + length) return std::nullopt;
    peeked_ = kHeaderSize + length;
    return FrameView{static_cast<FrameType>(type), id, bytes.substr(kHeaderSize, length)};
}

void FrameDecoder::consume()
{
    begin_ += peeked_;
    peeked_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
}

std::optional<Frame> FrameDecoder::next()
{
    const auto view = peek();
    if (!view) return std::nullopt;
    Frame frame{view->type, view->id, std::string(view->payload)};
    consume();
    return frame;
}

bool FrameDecoder::skipToReset()
{
    peeked_ = 0;
    // A reset's header: its type, a zero, the magic; then any id, the
    // nonce's length.
    const char head[4] = {static_cast<char>(FrameType::reset), '\0', kMagic0, kMagic1};
    const std::string_view bytes = rest();
    for (std::size_t at = bytes.find(std::string_view(head, 4)); at != std::string_view::npos;
         at = bytes.find(std::string_view(head, 4), at + 1)) {
        if (bytes.size() - at < kHeaderSize) {
            begin_ += at;
            return false;
        }
        if (decodeU32(bytes.substr(at + 8, 4)) == kNonceSize) {
            begin_ += at;
            return true;
        }
    }
    begin_ = end_ - std::min<std::size_t>(bytes.size(), 3);
    return false;
}

// ----- The system's calls on local ends ------------------------------------------

namespace {

long resultOf(ssize_t n) { return n >= 0 ? static_cast<long>(n) : -errno; }

class SystemLocalCalls final : public LocalCalls {
public:
    int socket() override
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        return fd >= 0 ? fd : -errno;
    }

    int bindAndListen(int fd, const std::string& path, int backlog) override
    {
        if (path.size() >= sizeof(sockaddr_un::sun_path)) return -ENAMETOOLONG;
        // Made under a hidden name beside the endpoint's and renamed once
        // it listens: a client that connects the moment the name appears
        // (a watch of the folder) is never refused by a socket that is
        // bound but not listening yet. A path too long for the hidden name
        // is bound where it is.
        const auto slash = path.rfind('/');
        const std::string hidden = slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
        const std::string& bound = hidden.size() < sizeof(sockaddr_un::sun_path) ? hidden : path;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, bound.data(), bound.size());
        ::unlink(bound.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
            const int failed = errno;
            if (&bound == &hidden) ::unlink(hidden.c_str());
            return -failed;
        }
        if (&bound == &hidden && ::rename(hidden.c_str(), path.c_str()) != 0) {
            const int failed = errno;
            ::unlink(hidden.c_str());
            return -failed;
        }
        return 0;
    }

    int accept(int listener) override
    {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return fd >= 0 ? fd : -errno;
    }

    void setNonBlocking(int fd) override { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
    long read(int fd, void* data, std::size_t size) override { return resultOf(::read(fd, data, size)); }
    long readv(int fd, const iovec* pieces, int count) override { return resultOf(::readv(fd, pieces, count)); }
    long send(int fd, const void* data, std::size_t size) override { return resultOf(::send(fd, data, size, MSG_NOSIGNAL)); }
    void shutdownWrite(int fd) override { ::shutdown(fd, SHUT_WR); }
    void close(int fd) override { ::close(fd); }
    void removeFile(const std::string& path) override { ::unlink(path.c_str()); }
};

}  // namespace

std::shared_ptr<LocalCalls> systemLocalCalls()
{
    static const std::shared_ptr<LocalCalls> calls = std::make_shared<SystemLocalCalls>();
    return calls;
}

// ----- In-process stream ends ----------------------------------------------------

namespace {
// What a writer may hand over before it waits for the engine to frame it:
// half the window the host grants a stream's guest side, so a file handed
// back a MiB at a time reaches the port in two buffers a MiB (each a
// notification of the host, dear under emulation) while the other half of
// the window is on its way back as credit. A quarter of the window cost the
// guest about half as much again a MiB; the whole window left it waiting for
// credit (bench/README.md, corvane_qemu_engine_bench).
constexpr std::size_t kLocalOutLimit = (kInitialCredit + kHostExtraCredit) / 2;
}  // namespace

void LocalStream::nudgeLocked()
{
    if (nudged_ || !nudge_) return;
    nudged_ = true;
    nudge_();
}

long LocalStream::read(void* data, std::size_t size, Deadline deadline)
{
    if (size == 0) return 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return -EBADF;
        if (inSize() > 0) {
            const std::size_t n = std::min(size, inSize());
            std::memcpy(data, in_.data() + inBegin_, n);
            inBegin_ += n;
            if (inBegin_ == in_.size()) {
                in_.clear();
                inBegin_ = 0;
            }
            // A reader far behind held back the peer's credit: the engine
            // grants it once a good share of the window is free again, or
            // nothing is left to take.
            if (ungranted_ > 0) {
                const std::size_t free = grantable();
                if (free >= kInitialCredit / 4 || (free > 0 && inSize() == 0)) nudgeLocked();
            }
            return static_cast<long>(n);
        }
        if (peerClosed_ || detached_) return 0;
        // A deadline that passed already (a caller that only looks) needs
        // no wait, which would cost a system call that times out at once.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return -ETIMEDOUT;
        room_ = static_cast<char*>(data);
        roomSize_ = size;
        roomFilled_ = 0;
        auto woken = [&] { return roomFilled_ > 0 || inSize() > 0 || peerClosed_ || detached_ || closed_; };
        bool timedOut = false;
        if (deadline) {
            timedOut = !readable_.wait_until(lock, *deadline, woken);
        } else {
            readable_.wait(lock, woken);
        }
        const std::size_t filled = roomFilled_;
        room_ = nullptr;
        roomSize_ = roomFilled_ = 0;
        if (filled > 0) return static_cast<long>(filled);
        if (timedOut) return -ETIMEDOUT;
    }
}

long LocalStream::write(const void* data, std::size_t size, Deadline deadline)
{
    const auto* bytes = static_cast<const char*>(data);
    std::unique_lock lock(mutex_);
    std::size_t done = 0;
    while (done < size) {
        if (closed_) return -EBADF;
        if (detached_ || writeShut_) return -EPIPE;
        if (outSize() < kLocalOutLimit) {
            if (outBegin_ > 0 && outBegin_ == out_.size()) {
                out_.clear();
                outBegin_ = 0;
            }
            const std::size_t n = std::min(size - done, kLocalOutLimit - outSize());
            out_.append(bytes + done, n);
            done += n;
            nudgeLocked();
            continue;
        }
        auto room = [&] { return outSize() < kLocalOutLimit || closed_ || detached_; };
        if (deadline) {
            if (!writable_.wait_until(lock, *deadline, room)) return -ETIMEDOUT;
        } else {
            writable_.wait(lock, room);
        }
    }
    return static_cast<long>(done);
}

long LocalStream::sendFrom(int source)
{
    // The engine's thread must never wait on it.
    ::fcntl(source, F_SETFL, ::fcntl(source, F_GETFL) | O_NONBLOCK);
    std::unique_lock lock(mutex_);
    if (closed_) return -EBADF;
    if (detached_ || writeShut_) return -EPIPE;
    source_ = source;
    sourceDone_ = false;
    sourceResult_ = 0;
    nudgeLocked();
    // Once detached the engine has let go of the stream, and of the source.
    writable_.wait(lock, [&] { return sourceDone_ || detached_; });
    source_ = -1;
    if (sourceDone_) return sourceResult_;
    return closed_ ? -EBADF : -EPIPE;
}

void LocalStream::shutdownWrite()
{
    std::lock_guard lock(mutex_);
    writeShut_ = true;
    nudgeLocked();
}

void LocalStream::close()
{
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        nudgeLocked();
    }
    readable_.notify_all();
    writable_.notify_all();
}

// The engine's side of an in-process stream end, on the engine's thread.
struct MuxStreams {
    // A data frame's bytes for the local end: straight into a waiting
    // reader's room while nothing is queued before them, the rest queued.
    // Returns the bytes delivered (in the reader's room, or queued within the
    // stream's buffer), or none when the local end is closed and nothing
    // will read them.
    static std::optional<std::size_t> deliver(LocalStream& stream, std::string_view bytes)
    {
        std::lock_guard lock(stream.mutex_);
        if (stream.closed_) return std::nullopt;
        std::size_t delivered = 0;
        if (stream.room_ && stream.inSize() == 0 && stream.roomFilled_ < stream.roomSize_) {
            delivered = std::min(bytes.size(), stream.roomSize_ - stream.roomFilled_);
            std::memcpy(stream.room_ + stream.roomFilled_, bytes.data(), delivered);
            stream.roomFilled_ += delivered;
            bytes.remove_prefix(delivered);
        }
        if (!bytes.empty()) {
            if (stream.inBegin_ > 0) {
                stream.in_.erase(0, stream.inBegin_);
                stream.inBegin_ = 0;
            }
            stream.in_.append(bytes);
            stream.ungranted_ += bytes.size();
            const std::size_t queued = stream.grantable();
            stream.ungranted_ -= queued;
            delivered += queued;
        }
        stream.wakeReader_ = true;
        return delivered;
    }

    static void peerClosed(LocalStream& stream)
    {
        std::lock_guard lock(stream.mutex_);
        stream.peerClosed_ = true;
        stream.wakeReader_ = true;
    }

    // The engine lets go of the stream.
    static void detach(LocalStream& stream)
    {
        {
            std::lock_guard lock(stream.mutex_);
            stream.detached_ = true;
            stream.nudge_ = nullptr;
        }
        stream.readable_.notify_all();
        stream.writable_.notify_all();
    }

    static void attach(LocalStream& stream, std::function<void()> nudge)
    {
        std::lock_guard lock(stream.mutex_);
        stream.nudge_ = std::move(nudge);
    }

    // What the local end did since the engine last looked.
    struct Turn {
        std::uint64_t taken = 0;    // the queue has room again: grant it
        bool closed = false;        // close(): drop what arrives
        std::uint64_t dropped = 0;  // held-back bytes nobody will read: grant them too
        bool outputEnded = false;   // written bytes all framed and the writer is done
        int source = -1;            // sendFrom()'s descriptor, to read once the written bytes are framed
    };

    // The engine is done with the source of sendFrom().
    static void sourceEnded(LocalStream& stream, long result)
    {
        {
            std::lock_guard lock(stream.mutex_);
            stream.sourceDone_ = true;
            stream.sourceResult_ = result;
            // The source's end was this direction's.
            stream.writeShut_ = true;
        }
        stream.writable_.notify_all();
    }

    // Frames the writer's bytes through `send` while credit and room allow,
    // wakes a reader that has bytes and a writer that has room.
    template <typename Send>
    static Turn service(LocalStream& stream, std::uint64_t& credit, bool roomForFrames, Send&& send)
    {
        Turn turn;
        bool wakeReader = false, wakeWriter = false;
        {
            std::lock_guard lock(stream.mutex_);
            stream.nudged_ = false;
            turn.taken = stream.grantable();
            stream.ungranted_ -= turn.taken;
            if (stream.closed_) {
                turn.closed = true;
                turn.dropped = stream.ungranted_;
                stream.ungranted_ = 0;
                stream.in_.clear();
                stream.inBegin_ = 0;
                if (stream.source_ >= 0 && !stream.sourceDone_) {
                    // A closed end reads its source no more.
                    stream.sourceDone_ = true;
                    stream.sourceResult_ = -EBADF;
                    wakeWriter = true;
                }
            }
            while (roomForFrames && credit > 0 && stream.outSize() > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({credit, kMaxPayload, stream.outSize()}));
                roomForFrames = send(std::string_view(stream.out_.data() + stream.outBegin_, n));
                stream.outBegin_ += n;
                credit -= n;
                wakeWriter = true;
            }
            if (stream.outBegin_ == stream.out_.size()) {
                stream.out_.clear();
                stream.outBegin_ = 0;
            }
            const bool sourcing = stream.source_ >= 0 && !stream.sourceDone_;
            if (sourcing && stream.outSize() == 0) turn.source = stream.source_;
            // A source being read ends the direction itself.
            turn.outputEnded = stream.outSize() == 0 && !sourcing && (stream.writeShut_ || stream.closed_);
            wakeReader = stream.wakeReader_;
            stream.wakeReader_ = false;
        }
        if (wakeReader) stream.readable_.notify_one();
        if (wakeWriter) stream.writable_.notify_all();
        return turn;
    }
};

// ----- The engine ---------------------------------------------------------------

struct Mux::Engine {
    struct Stream {
        int fd = -1;
        // An in-process local end instead of the descriptor.
        std::shared_ptr<LocalStream> local;
        std::uint32_t port = 0;
        std::uint64_t sendCredit = kInitialCredit;  // bytes the peer lets us send
        std::uint64_t window = kInitialCredit;      // bytes we let the peer send
        std::uint64_t owed = 0;                     // delivered, not yet granted again
        std::string pending;                        // from the peer, for the local end
        std::size_t pendingBegin = 0;               // pending's bytes before this were delivered
        bool sentClose = false;                     // our local end ended
        bool peerClosed = false;
        bool localDead = false;                     // the local end refuses more bytes
        bool shutWrite = false;
        int source = -1;                            // the local end's sendFrom() descriptor, ready to read
    };

    int transport;
    Options options;
    // Options::calls, or the system's.
    LocalCalls& calls;
    bool transportIsSocket = false;
    int wake[2] = {-1, -1};
    // Begun by its caller (Mux::begin): no thread waits on the wake-up pipe.
    std::atomic<bool> driven{false};
    std::thread thread;

    std::mutex mutex;
    std::set<std::uint32_t> announced;
    std::vector<std::uint32_t> toAnnounce;
    std::vector<std::uint32_t> toWithdraw;
    bool stopping = false;

    FrameDecoder decoder;
    ByteQueue out;
    std::unique_ptr<PortWriter> writer;
    std::map<std::uint32_t, Stream> streams;
    std::map<std::uint32_t, int> listeners;  // host: port → listening socket
    std::size_t refusalsLogged = 0;          // host: refused listens logged so far
    std::uint32_t nextID = 1;

    // Host: waiting for the guest's answer to our reset.
    bool awaitingAck = false;
    // When the last reset was sent, and how long the next unanswered one waits.
    std::chrono::steady_clock::time_point resetSentAt{};
    std::chrono::steady_clock::duration resetPause = kResetRetry;
    std::string ackPattern;
    std::string ackScan;
    std::chrono::steady_clock::time_point resetDeadline;
    // Guest: skipping damaged bytes until a reset.
    bool resyncing = false;
    bool transportAway = false;

    Engine(int fd, Options opts)
        : transport(fd), options(std::move(opts)), calls(*(options.calls ? options.calls : (options.calls = systemLocalCalls())))
    {
        struct stat info {};
        transportIsSocket = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        setNonBlocking(transport);
        // A socket takes any size per write, one buffer of the peer's or not.
        writer = std::make_unique<PortWriter>(transport, !transportIsSocket);
    }

    ~Engine()
    {
        closeAllStreams();
        closeListeners();
        ::close(transport);
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }

    void poke()
    {
        if (driven.load(std::memory_order_relaxed)) return;
        if (wake[1] >= 0) [[maybe_unused]] auto n = ::write(wake[1], "x", 1);
    }

    std::size_t outSize() const { return out.size(); }
    void send(FrameType type, std::uint32_t id, std::string_view payload = {}) { appendFrame(out, type, id, payload); }

    void release(Stream& stream)
    {
        if (stream.fd >= 0) calls.close(stream.fd);
        if (stream.local) MuxStreams::detach(*stream.local);
    }

    void closeStream(std::map<std::uint32_t, Stream>::iterator it)
    {
        release(it->second);
        streams.erase(it);
    }

    void closeAllStreams()
    {
        for (auto& [id, stream] : streams) release(stream);
        streams.clear();
    }

    void closeListener(std::uint32_t port, int fd)
    {
        calls.close(fd);
        calls.removeFile((options.endpointFolder / std::to_string(port)).string());
    }

    void closeListeners()
    {
        for (auto& [port, fd] : listeners) closeListener(port, fd);
        listeners.clear();
    }

    // Host: a listen that gets no endpoint, in the log while the guest
    // hasn't used up its lines.
    void refuseListen(std::uint32_t port, const std::string& why)
    {
        if (!options.log || refusalsLogged >= kMaxLoggedRefusals) return;
        ++refusalsLogged;
        std::string line = "The guest of " + options.name + " asked to listen on port " + std::to_string(port) + ", " + why + "; refused.";
        if (refusalsLogged == kMaxLoggedRefusals) line += " Its further refused listens aren't logged.";
        options.log(line);
    }

    // Host: every stream and endpoint ends, and the guest is asked to start over.
    void sendReset()
    {
        closeAllStreams();
        closeListeners();
        decoder.clear();
        std::string nonce(kNonceSize, '\0');
        if (::getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            std::memcpy(nonce.data(), &now, sizeof now);
        }
        std::memset(out.space(kFillerSize), 0, kFillerSize);
        out.wrote(kFillerSize);
        send(FrameType::reset, 0, nonce);
        ackPattern = encodeFrame(FrameType::resetAck, 0, nonce);
        ackScan.clear();
        awaitingAck = true;
        resetSentAt = std::chrono::steady_clock::now();
        resetDeadline = resetSentAt + resetPause;
        resetPause = std::min<std::chrono::steady_clock::duration>(resetPause * 2, kResetRetryMost);
    }

    // Host, waiting for the ack: the guest sent something else, so it runs
    // and reads its port. The next reset comes kResetRetry after the last.
    void guestSpoke()
    {
        resetPause = kResetRetry;
        resetDeadline = std::min(resetDeadline, resetSentAt + kResetRetry);
    }

    // Host: an endpoint for a port the guest serves, if it may have one.
    // Each is a descriptor of this process, so the guest gets only the ports
    // it was given, and never more than kMaxListeners.
    void listenOn(std::uint32_t port)
    {
        if (listeners.count(port)) return;
        if (!options.ports.empty() && !options.ports.count(port)) {
            refuseListen(port, "which its socket device doesn't serve");
            return;
        }
        if (listeners.size() >= kMaxListeners) {
            refuseListen(port, "beyond the " + std::to_string(kMaxListeners) + " ports it may listen on at once");
            return;
        }
        const std::string path = (options.endpointFolder / std::to_string(port)).string();
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            refuseListen(port, "but the endpoint's path " + path + " is too long for a socket");
            return;
        }
        const int fd = calls.socket();
        if (fd < 0) {
            refuseListen(port, std::string("but no socket could be made (") + std::strerror(-fd) + ")");
            return;
        }
        if (const int failed = calls.bindAndListen(fd, path, 64); failed != 0) {
            refuseListen(port, "but its endpoint " + path + " couldn't be made (" + std::strerror(-failed) + ")");
            calls.close(fd);
            return;
        }
        listeners[port] = fd;
        if (options.listening) options.listening(port);
    }

    // Host: the guest takes no more streams on `port`.
    void stopListening(std::uint32_t port)
    {
        auto it = listeners.find(port);
        if (it == listeners.end()) return;
        closeListener(it->first, it->second);
        listeners.erase(it);
    }

    void acceptOn(std::uint32_t port, int listener)
    {
        for (;;) {
            const int fd = calls.accept(listener);
            if (fd < 0) return;
            // Nothing of a peer that may not reach the guest is read, and
            // the guest never hears of it.
            if (!options.acceptPeer || !options.acceptPeer(fd, port)) {
                calls.close(fd);
                continue;
            }
            const std::uint32_t id = nextID++;
            Stream stream;
            stream.fd = fd;
            stream.port = port;
            stream.window += kHostExtraCredit;
            streams[id] = std::move(stream);
            send(FrameType::open, id, encodeU32(port));
            send(FrameType::credit, id, encodeU32(kHostExtraCredit));
        }
    }

    void handle(const FrameView& frame)
    {
        const bool host = options.role == Role::host;
        switch (frame.type) {
        case FrameType::reset:
            if (host) return;
            closeAllStreams();
            send(FrameType::resetAck, 0, frame.payload);
            {
                std::lock_guard lock(mutex);
                for (std::uint32_t port : announced) send(FrameType::listen, 0, encodeU32(port));
                toAnnounce.clear();
                toWithdraw.clear();
            }
            return;
        case FrameType::resetAck:
            return;
        case FrameType::listen:
            if (host) listenOn(decodeU32(frame.payload));
            return;
        case FrameType::open: {
            // Stream 0 is never a stream: its close names a listener's port,
            // so a stream opened on it could be neither refused nor closed.
            if (host || frame.id == 0) return;
            if (auto old = streams.find(frame.id); old != streams.end()) closeStream(old);
            const std::uint32_t port = decodeU32(frame.payload);
            if (options.acceptLocal) {
                auto local = std::make_shared<LocalStream>();
                MuxStreams::attach(*local, [this] { poke(); });
                if (!options.acceptLocal(port, local)) {
                    MuxStreams::detach(*local);
                    send(FrameType::close, frame.id);
                    return;
                }
                Stream stream;
                stream.local = std::move(local);
                stream.port = port;
                streams[frame.id] = std::move(stream);
                return;
            }
            const int fd = options.accept ? options.accept(port) : -1;
            if (fd < 0) {
                // Refused both ways: the host's client reads the end at once.
                send(FrameType::close, frame.id);
                return;
            }
            calls.setNonBlocking(fd);
            Stream stream;
            stream.fd = fd;
            stream.port = port;
            streams[frame.id] = std::move(stream);
            return;
        }
        case FrameType::data: {
            auto it = streams.find(frame.id);
            if (it == streams.end()) return;
            Stream& stream = it->second;
            if (frame.payload.size() > stream.window || stream.peerClosed) {
                // The peer sent past its credit: the stream can't be trusted.
                if (!stream.sentClose) send(FrameType::close, frame.id);
                closeStream(it);
                return;
            }
            stream.window -= frame.payload.size();
            if (stream.localDead) {
                grant(frame.id, stream, frame.payload.size());
                return;
            }
            std::string_view bytes = frame.payload;
            if (stream.local) {
                // Granted once the engine has taken what the transport had
                // (serviceLocal): one credit frame per turn, not per frame.
                const auto delivered = MuxStreams::deliver(*stream.local, bytes);
                // None: closed locally since the engine last looked.
                stream.owed += delivered ? *delivered : bytes.size();
                return;
            }
            if (pendingSize(stream) == 0) {
                // The usual case of a reader that keeps up: the bytes go to
                // it straight from the transport's buffer, without a copy
                // of ours. A failure is met again, and handled, by
                // writeLocal().
                const long n = calls.send(stream.fd, bytes.data(), bytes.size());
                if (n > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                    grant(frame.id, stream, static_cast<std::uint64_t>(n));
                }
            }
            if (!bytes.empty()) {
                if (stream.pendingBegin > 0) {
                    stream.pending.erase(0, stream.pendingBegin);
                    stream.pendingBegin = 0;
                }
                stream.pending.append(bytes);
            }
            return;
        }
        case FrameType::close: {
            if (frame.id == 0) {
                if (host) stopListening(decodeU32(frame.payload));
                return;
            }
            auto it = streams.find(frame.id);
            if (it == streams.end()) return;
            it->second.peerClosed = true;
            if (it->second.local) MuxStreams::peerClosed(*it->second.local);
            return;
        }
        case FrameType::credit: {
            auto it = streams.find(frame.id);
            if (it != streams.end()) it->second.sendCredit += decodeU32(frame.payload);
            return;
        }
        }
    }

    void grant(std::uint32_t id, Stream& stream, std::uint64_t bytes)
    {
        stream.owed += bytes;
        if (stream.owed >= kInitialCredit / 4 || pendingSize(stream) == 0) {
            send(FrameType::credit, id, encodeU32(static_cast<std::uint32_t>(stream.owed)));
            stream.window += stream.owed;
            stream.owed = 0;
        }
    }

    void protocolError()
    {
        if (options.role == Role::host) {
            sendReset();
        } else {
            resyncing = true;
        }
    }

    void readFrames()
    {
        for (;;) {
            if (resyncing) {
                if (!decoder.skipToReset()) return;
                resyncing = false;
            }
            const char* damage = nullptr;
            const auto frame = decoder.peek(damage);
            if (damage) {
                protocolError();
                if (options.role == Role::host) return;
                continue;
            }
            if (!frame) return;
            handle(*frame);
            decoder.consume();
        }
    }

    // Host, waiting for the ack: everything before it belongs to the old session.
    void scanForAck(std::string_view bytes)
    {
        ackScan.append(bytes);
        const auto at = ackScan.find(ackPattern);
        if (at == std::string::npos) {
            if (ackScan.size() > ackPattern.size()) ackScan.erase(0, ackScan.size() - ackPattern.size());
            return;
        }
        awaitingAck = false;
        resetPause = kResetRetry;
        decoder.clear();
        decoder.feed(std::string_view(ackScan).substr(at + ackPattern.size()));
        ackScan.clear();
        if (options.ready) options.ready();
        readFrames();
    }

    // False when the transport ended.
    bool readTransport()
    {
        // A virtio-serial port hands over one of its small buffers per read:
        // everything that is there is taken before the next poll, so a
        // guest wakes once per burst, not once per buffer.
        // Bytes are read straight into the decoder's buffer. The port's
        // driver has no vectored read of its own, so the kernel reads it
        // once per piece of a readv() until a piece comes back short: with
        // pieces of the port's buffer size one system call takes many of
        // its buffers (under emulation each call costs the guest dearly).
        constexpr std::size_t kReadSize = 256 * 1024;
        constexpr std::size_t kPortBuffer = 4096;
        iovec pieces[kReadSize / kPortBuffer];
        for (int round = 0; round < kReadRounds; ++round) {
            char* space = decoder.space(kReadSize);
            ssize_t n;
            if (transportIsSocket) {
                n = ::read(transport, space, kReadSize);
            } else {
                for (std::size_t i = 0; i < std::size(pieces); ++i) pieces[i] = {space + i * kPortBuffer, kPortBuffer};
                n = ::readv(transport, pieces, static_cast<int>(std::size(pieces)));
            }
            if (n > 0) {
                transportAway = false;
                if (awaitingAck) {
                    scanForAck(std::string_view(space, static_cast<std::size_t>(n)));
                    if (awaitingAck) guestSpoke();
                } else {
                    decoder.wrote(static_cast<std::size_t>(n));
                    readFrames();
                }
                continue;
            }
            if (n < 0 && (errno == EINTR)) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n == 0 && !transportIsSocket) {
                // A serial port whose host end is away: it comes back later.
                transportAway = true;
                return true;
            }
            return false;
        }
        return true;
    }

    bool writeTransport() { return writer->write(out); }

    // A local end's source (sendFrom()) read straight into frames at the end
    // of the transport's bytes, as much as the credit allows in each readv:
    // each piece is a frame's payload, with the room for its header before
    // it, written once the read tells how much came. Reads go on while the
    // source fills them, up to kSourceTurnBytes and while the queue has room,
    // so a busy source is handed to the port in the pipe's worth at a time
    // and a quiet one at once.
    void readSource(std::uint32_t id, Stream& stream)
    {
        for (std::size_t taken = 0; taken < kSourceTurnBytes && outSize() < kOutLimit;) {
            const std::size_t budget = static_cast<std::size_t>(std::min<std::uint64_t>(stream.sendCredit, kSourceReadBytes));
            if (budget == 0) return;
            const std::size_t frames = (budget + kMaxPayload - 1) / kMaxPayload;
            char* at = out.space(frames * kHeaderSize + budget);
            iovec pieces[kSourceReadBytes / kMaxPayload];
            for (std::size_t i = 0, offset = 0; i < frames; ++i) {
                const std::size_t size = std::min<std::size_t>(kMaxPayload, budget - i * kMaxPayload);
                pieces[i] = {at + offset + kHeaderSize, size};
                offset += kHeaderSize + size;
            }
            const long n = calls.readv(stream.source, pieces, static_cast<int>(frames));
            if (n > 0) {
                std::size_t left = static_cast<std::size_t>(n), used = 0;
                for (std::size_t i = 0; left > 0; ++i) {
                    const std::size_t size = std::min(left, pieces[i].iov_len);
                    putHeader(at + used, FrameType::data, id, size);
                    used += kHeaderSize + size;
                    left -= size;
                }
                out.wrote(used);
                stream.sendCredit -= static_cast<std::uint64_t>(n);
                taken += static_cast<std::size_t>(n);
                // The source has no more just now.
                if (static_cast<std::size_t>(n) < budget) return;
                continue;
            }
            if (n == -EINTR || n == -EAGAIN || n == -EWOULDBLOCK) return;
            // The source's end, or its failure, is the end of this direction.
            const long result = n;
            stream.source = -1;
            MuxStreams::sourceEnded(*stream.local, result);
            if (!stream.sentClose) {
                stream.sentClose = true;
                send(FrameType::close, id);
            }
            return;
        }
    }

    void readLocal(std::uint32_t id, Stream& stream)
    {
        char buffer[kMaxPayload];
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(stream.sendCredit, kMaxPayload));
        const long n = calls.read(stream.fd, buffer, want);
        if (n > 0) {
            stream.sendCredit -= static_cast<std::uint64_t>(n);
            send(FrameType::data, id, std::string_view(buffer, static_cast<std::size_t>(n)));
            return;
        }
        if (n == -EINTR || n == -EAGAIN || n == -EWOULDBLOCK) return;
        stream.sentClose = true;
        send(FrameType::close, id);
    }

    static std::size_t pendingSize(const Stream& stream) { return stream.pending.size() - stream.pendingBegin; }

    void writeLocal(std::uint32_t id, Stream& stream)
    {
        const long n = calls.send(stream.fd, stream.pending.data() + stream.pendingBegin, pendingSize(stream));
        if (n > 0) {
            // Delivered bytes are skipped, not moved: a local reader that
            // takes a frame in pieces would otherwise move the rest each time.
            stream.pendingBegin += static_cast<std::size_t>(n);
            if (stream.pendingBegin == stream.pending.size()) {
                stream.pending.clear();
                stream.pendingBegin = 0;
            }
            grant(id, stream, static_cast<std::uint64_t>(n));
            return;
        }
        if (n == -EINTR || n == -EAGAIN || n == -EWOULDBLOCK) return;
        // The local reader is gone: what it would have read is granted back
        // so the peer isn't stuck, and our side ends too.
        stream.localDead = true;
        const std::uint64_t dropped = pendingSize(stream);
        stream.pending.clear();
        stream.pendingBegin = 0;
        grant(id, stream, dropped);
        if (!stream.sentClose) {
            stream.sentClose = true;
            send(FrameType::close, id);
        }
    }

    // An in-process end's turn: credit for what its reader took, its
    // writer's bytes framed, its close.
    void serviceLocal(std::uint32_t id, Stream& stream)
    {
        const bool canFrame = !stream.sentClose && outSize() < kOutLimit;
        const auto turn = MuxStreams::service(*stream.local, stream.sendCredit, canFrame, [&](std::string_view bytes) {
            send(FrameType::data, id, bytes);
            return outSize() < kOutLimit;
        });
        stream.owed += turn.taken + turn.dropped;
        if (stream.owed > 0) {
            send(FrameType::credit, id, encodeU32(static_cast<std::uint32_t>(stream.owed)));
            stream.window += stream.owed;
            stream.owed = 0;
        }
        // Bytes that still arrive for a closed end are granted back as they come.
        if (turn.closed) stream.localDead = true;
        stream.source = stream.sentClose ? -1 : turn.source;
        if (turn.outputEnded && !stream.sentClose) {
            stream.sentClose = true;
            send(FrameType::close, id);
        }
    }

    void settle()
    {
        for (auto it = streams.begin(); it != streams.end();) {
            Stream& stream = it->second;
            if (stream.local) {
                serviceLocal(it->first, stream);
                if (stream.peerClosed && stream.sentClose) {
                    closeStream(it++);
                } else {
                    ++it;
                }
                continue;
            }
            // Bytes that just arrived go to the local end at once, without
            // a poll in between.
            if (pendingSize(stream) > 0 && !stream.localDead) writeLocal(it->first, stream);
            if (stream.peerClosed && pendingSize(stream) == 0 && !stream.shutWrite) {
                stream.shutWrite = true;
                calls.shutdownWrite(stream.fd);
            }
            if (stream.peerClosed && stream.sentClose && pendingSize(stream) == 0) {
                closeStream(it++);
            } else {
                ++it;
            }
        }
    }

    void takeCommands()
    {
        char drain[64];
        while (!driven.load(std::memory_order_relaxed) && ::read(wake[0], drain, sizeof drain) > 0) {
        }
        std::vector<std::uint32_t> ports, withdrawn;
        {
            std::lock_guard lock(mutex);
            ports.swap(toAnnounce);
            withdrawn.swap(toWithdraw);
        }
        // A port is in one list at most (each call undoes the other's
        // pending one), so only the withdrawals' place matters: first, so a
        // port announced after a withdrawal is heard of after it.
        for (std::uint32_t port : withdrawn) send(FrameType::close, 0, encodeU32(port));
        for (std::uint32_t port : ports) send(FrameType::listen, 0, encodeU32(port));
    }

    void run()
    {
        if (options.role == Role::host) sendReset();
        std::string endReason = "The agent channel closed.";
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            std::vector<pollfd> fds;
            // 0 wake, 1 transport, 2 listener(port), 3 stream(id), 4 a local end's source(id)
            std::vector<std::pair<int, std::uint32_t>> owners;
            fds.push_back({wake[0], POLLIN, 0});
            owners.emplace_back(0, 0);
            short transportEvents = POLLIN;
            if (outSize() > 0) transportEvents |= POLLOUT;
            // A port whose host is away reports a hang-up at once, every
            // time: it is left out and tried again after the timeout.
            fds.push_back({transportAway ? -1 : transport, transportEvents, 0});
            owners.emplace_back(1, 0);
            const bool live = !awaitingAck;
            if (live) {
                for (auto& [port, fd] : listeners) {
                    fds.push_back({fd, POLLIN, 0});
                    owners.emplace_back(2, port);
                }
                for (auto& [id, stream] : streams) {
                    // An in-process end wakes the engine itself; its source
                    // is read while the peer's credit and the transport's
                    // queue allow.
                    if (stream.local) {
                        if (stream.source >= 0 && stream.sendCredit > 0 && outSize() < kOutLimit) {
                            fds.push_back({stream.source, POLLIN, 0});
                            owners.emplace_back(4, id);
                        }
                        continue;
                    }
                    short events = 0;
                    if (!stream.sentClose && stream.sendCredit > 0 && outSize() < kOutLimit) events |= POLLIN;
                    if (pendingSize(stream) > 0) events |= POLLOUT;
                    fds.push_back({stream.fd, events, 0});
                    owners.emplace_back(3, id);
                }
            }
            int timeout = -1;
            if (awaitingAck) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resetDeadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            } else if (transportAway) {
                // A serial port tells of its host's return by nothing but
                // readable bytes, and reports a hang-up until then.
                timeout = 200;
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR) break;
            if (awaitingAck && std::chrono::steady_clock::now() >= resetDeadline) {
                // A guest that doesn't read its port (one without the agent
                // may never open it) would otherwise get a filler more
                // queued every second, without end: the next reset waits
                // until the last has gone.
                if (outSize() == 0) {
                    sendReset();
                } else {
                    resetDeadline = std::chrono::steady_clock::now() + kResetRetry;
                }
            }
            if (ready == 0 && transportAway && !readTransport()) break;
            if (ready <= 0) continue;
            bool ended = false;
            for (std::size_t i = 0; i < fds.size() && !ended; ++i) {
                const short revents = fds[i].revents;
                if (revents == 0) continue;
                const auto [kind, key] = owners[i];
                if (kind == 0) {
                    takeCommands();
                } else if (kind == 1) {
                    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !readTransport()) ended = true;
                    if (!ended && (revents & POLLOUT) && !writeTransport()) ended = true;
                    if (ended) break;
                    // Reading may have reset every stream and endpoint.
                    if (awaitingAck) break;
                } else if (kind == 2) {
                    if (auto it = listeners.find(key); it != listeners.end()) acceptOn(key, it->second);
                } else if (kind == 4) {
                    auto it = streams.find(key);
                    if (it != streams.end() && it->second.source >= 0 && !it->second.sentClose) readSource(key, it->second);
                } else {
                    auto it = streams.find(key);
                    if (it == streams.end()) continue;
                    if (revents & POLLOUT) writeLocal(key, it->second);
                    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !it->second.sentClose) readLocal(key, it->second);
                }
            }
            if (ended) break;
            settle();
            if (outSize() > 0 && !writeTransport()) break;
        }
        closeAllStreams();
        closeListeners();
        if (options.ended) options.ended(endReason);
    }
};

Mux::Mux(int transportFD, Options options) : engine_(std::make_unique<Engine>(transportFD, std::move(options))) {}

Mux::~Mux() { stop(); }

void Mux::start()
{
    if (engine_->thread.joinable()) return;
    engine_->thread = std::thread([engine = engine_.get()] { engine->run(); });
}

void Mux::announce(std::uint32_t port)
{
    {
        std::lock_guard lock(engine_->mutex);
        if (!engine_->announced.insert(port).second) return;
        // Withdrawn and announced again before the engine looked: the host
        // still listens, and hears of neither.
        if (auto it = std::find(engine_->toWithdraw.begin(), engine_->toWithdraw.end(), port); it != engine_->toWithdraw.end()) {
            engine_->toWithdraw.erase(it);
            return;
        }
        engine_->toAnnounce.push_back(port);
    }
    engine_->poke();
}

void Mux::withdraw(std::uint32_t port)
{
    {
        std::lock_guard lock(engine_->mutex);
        if (engine_->announced.erase(port) == 0) return;
        // Announced and withdrawn before the engine looked: neither is sent.
        if (auto it = std::find(engine_->toAnnounce.begin(), engine_->toAnnounce.end(), port); it != engine_->toAnnounce.end()) {
            engine_->toAnnounce.erase(it);
            return;
        }
        engine_->toWithdraw.push_back(port);
    }
    engine_->poke();
}

void Mux::stop()
{
    {
        std::lock_guard lock(engine_->mutex);
        engine_->stopping = true;
    }
    engine_->poke();
    if (engine_->thread.joinable() && engine_->thread.get_id() != std::this_thread::get_id()) engine_->thread.join();
}

// ----- Driven by the caller ----------------------------------------------------

std::string_view Mux::begin()
{
    // A session as a new engine starts it: a mux driven again begins anew
    // without the buffers of a new one (a host's reset is 128 KiB).
    Engine& engine = *engine_;
    engine.driven = true;
    engine.out.clear();
    engine.closeAllStreams();
    engine.closeListeners();
    engine.decoder.clear();
    engine.resyncing = false;
    engine.nextID = 1;
    if (engine.options.role == Role::host) engine.sendReset();
    return engine.out.view();
}

std::string_view Mux::turn(std::string_view bytes)
{
    // What one round of run() does once poll() said everything was ready.
    Engine& engine = *engine_;
    engine.out.clear();
    if (!bytes.empty()) {
        if (engine.awaitingAck) {
            engine.scanForAck(bytes);
        } else {
            engine.decoder.feed(bytes);
            engine.readFrames();
        }
    }
    engine.takeCommands();
    if (!engine.awaitingAck) {
        for (auto& [port, fd] : engine.listeners) engine.acceptOn(port, fd);
        for (auto& [id, stream] : engine.streams) {
            if (stream.local) {
                if (stream.source >= 0 && !stream.sentClose) engine.readSource(id, stream);
                continue;
            }
            if (Engine::pendingSize(stream) > 0) engine.writeLocal(id, stream);
            if (!stream.sentClose && stream.sendCredit > 0 && engine.outSize() < kOutLimit) engine.readLocal(id, stream);
        }
    }
    engine.settle();
    return engine.out.view();
}

}  // namespace corvane::vz::mux
