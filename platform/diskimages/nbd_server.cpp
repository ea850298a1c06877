#include "platform/diskimages/nbd_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

constexpr std::uint64_t kNBDMagic = 0x4e42444d41474943ull;     // "NBDMAGIC"
constexpr std::uint64_t kOptionMagic = 0x49484156454F5054ull;  // "IHAVEOPT"
constexpr std::uint64_t kReplyMagic = 0x3e889045565a9ull;
constexpr std::uint32_t kRequestMagic = 0x25609513;
constexpr std::uint32_t kSimpleReplyMagic = 0x67446698;

constexpr std::uint16_t kFlagFixedNewstyle = 1, kFlagNoZeroes = 2;
constexpr std::uint32_t kClientFixedNewstyle = 1, kClientNoZeroes = 2;

enum Option : std::uint32_t { exportName = 1, abort = 2, list = 3, info = 6, go = 7 };
enum Reply : std::uint32_t {
    ack = 1,
    server = 2,
    infoReply = 3,
    errUnsupported = 0x80000001,
    errInvalid = 0x80000003,
    errUnknown = 0x80000006,
};
enum Command : std::uint16_t { cmdRead = 0, cmdWrite = 1, cmdDisconnect = 2, cmdFlush = 3, cmdTrim = 4 };
constexpr std::uint16_t kCommandFUA = 1;
constexpr std::uint16_t kHasFlags = 1, kReadOnly = 2, kSendFlush = 4, kSendFUA = 8, kSendTrim = 32;
constexpr std::uint32_t kEPERM = 1, kEIO = 5, kEINVAL = 22, kENOSPC = 28;

// The longest option and request a client may send; more is not a client of ours.
constexpr std::uint32_t kMaxOptionLength = 4096;
constexpr std::uint32_t kMaxRequestLength = 32u << 20;
// Reads of whole blocks from this length on hand the files' bytes to the
// socket; shorter ones are read and sent with their reply's head at once
// (one message the client wakes for, not a head and then its data).
constexpr std::uint32_t kHandOnLength = 128u << 10;
// What a connection's socket may hold of replies on their way.
constexpr int kSendBuffer = 4 << 20;
// What a write's data is first read into before it has arrived.
constexpr std::size_t kFirstDataStep = 64u << 10;

struct Closed {};

void putBE(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t getBE(const unsigned char* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

bool allZero(std::span<const std::uint8_t> bytes)
{
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Writes `data` at `offset`, leaving out the zeros that land where the stack
// reads zeros already: they change nothing, and left out, the blocks they
// fall in stay holes when a client writes zeros (a file system being made, a
// copy of a sparse disk). Zeros over data are written, so they hide it.
void writeKeepingHoles(DiskImageStack& stack, std::uint64_t offset, std::span<const std::uint8_t> data)
{
    const std::uint64_t blockSize = stack.blockSize();
    const std::uint64_t end = offset + data.size();
    std::vector<std::uint8_t> current;
    std::size_t pending = 0;  // the start of what is still to be written
    for (std::uint64_t at = offset; at < end;) {
        // The part of the write that falls in one block.
        const std::uint64_t next = std::min(end, (at / blockSize + 1) * blockSize);
        const auto from = static_cast<std::size_t>(at - offset), length = static_cast<std::size_t>(next - at);
        if (allZero(data.subspan(from, length))) {
            current.resize(length);
            stack.read(at, current);
            if (allZero(current)) {
                if (from > pending) stack.write(offset + pending, data.subspan(pending, from - pending));
                pending = from + length;
            }
        }
        at = next;
    }
    if (pending < data.size()) stack.write(offset + pending, data.subspan(pending));
}

// A client's connection to the server's socket.
class SocketStream : public NBDClientStream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}

    long read(void* data, std::size_t size) override
    {
        for (;;) {
            const ssize_t n = ::read(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    bool write(std::string_view bytes) override
    {
        return writeReply(bytes, std::span<const std::uint8_t>{});
    }

    bool writeReply(std::string_view head, std::span<const std::uint8_t> body) override
    {
        while (!head.empty() || !body.empty()) {
            iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                              {const_cast<std::uint8_t*>(body.data()), body.size()}};
            msghdr message{};
            message.msg_iov = head.empty() ? parts + 1 : parts;
            message.msg_iovlen = head.empty() ? 1 : 2;
            const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            auto sent = static_cast<std::size_t>(n);
            const std::size_t fromHead = std::min(sent, head.size());
            head.remove_prefix(fromHead);
            body = body.subspan(sent - fromHead);
        }
        return true;
    }

    bool writeRunsReply(std::string_view head, const std::vector<DiskImageStack::Run>& runs) override
    {
        if (!writeReply(head, std::span<const std::uint8_t>{})) return false;
        for (const auto& run : runs) {
            if (run.fd < 0) {
                for (std::uint64_t left = run.length; left > 0;) {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof kZeros));
                    if (!writeReply({}, std::span(kZeros, n))) return false;
                    left -= n;
                }
                continue;
            }
            // The file's pages go to the socket as they are, never through
            // this process. A file that ends early (cut short meanwhile)
            // ends the connection: the reply said its data follows.
            off_t offset = static_cast<off_t>(run.offset);
            for (std::uint64_t left = run.length; left > 0;) {
                const ssize_t n = ::sendfile(fd_, run.fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
                if (n < 0 && errno == EINTR) continue;
                // A file system that can't hand its pages on: read and sent.
                if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                    if (!copyFile(run.fd, static_cast<std::uint64_t>(offset), left)) return false;
                    break;
                }
                if (n <= 0) return false;
                left -= static_cast<std::uint64_t>(n);
            }
        }
        return true;
    }

private:
    bool copyFile(int fd, std::uint64_t offset, std::uint64_t length)
    {
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
        while (length > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
            const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (!writeReply({}, std::span(chunk.data(), static_cast<std::size_t>(n)))) return false;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

    static constexpr std::uint8_t kZeros[64 << 10] = {};
    int fd_;
};

// What the connections to one export know of its writes: a flush with none
// completed since the last one changes nothing on storage and is answered
// at once (a firmware flushes dozens of times while it only reads, and each
// forced the file system to the device: milliseconds each). The first flush
// reaches the files, whatever was written before the export began.
struct FlushState {
    std::mutex mutex;
    std::uint64_t writes = 1;   // completed writes, counted from 1
    std::uint64_t flushed = 0;  // `writes` when the last flush began
};

class Connection {
public:
    Connection(NBDClientStream& stream, DiskImageStack& stack, const std::string& name, FlushState& flushes)
        : stream_(stream), stack_(&stack), name_(name), flushes_(flushes) {}

    void serve()
    {
        try {
            if (negotiate()) transmit();
        } catch (const Closed&) {
        }
    }

private:
    void readExactly(void* data, std::size_t size)
    {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            const long n = stream_.read(bytes, size);
            if (n <= 0) throw Closed{};
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // A write's data, into `buffer`. It grows with what arrives, at most
    // doubling, so that a request claiming more than the client then sends
    // costs no more memory than the bytes it did send.
    void readData(std::vector<std::uint8_t>& buffer, std::size_t length)
    {
        buffer.clear();
        while (buffer.size() < length) {
            const std::size_t have = buffer.size();
            const std::size_t step = std::min(length - have, std::max<std::size_t>(have, kFirstDataStep));
            buffer.resize(have + step);
            readExactly(buffer.data() + have, step);
        }
    }

    std::uint64_t readBE(int bytes)
    {
        unsigned char buffer[8];
        readExactly(buffer, static_cast<std::size_t>(bytes));
        return getBE(buffer, bytes);
    }

    void writeAll(std::string_view bytes)
    {
        if (!stream_.write(bytes)) throw Closed{};
    }

    void optionReply(std::uint32_t option, std::uint32_t type, std::string_view data = {})
    {
        std::string out;
        putBE(out, kReplyMagic, 8);
        putBE(out, option, 4);
        putBE(out, type, 4);
        putBE(out, data.size(), 4);
        out.append(data);
        writeAll(out);
    }

    // A read-only export has nothing to trim or to force to storage: it
    // offers flush alone (qemu flushes every disk it closes).
    std::uint16_t transmissionFlags() const
    {
        if (!stack_->isWritable()) return kHasFlags | kReadOnly | kSendFlush;
        return kHasFlags | kSendFlush | kSendFUA | kSendTrim;
    }

    bool knownName(std::string_view name) const { return name.empty() || name == name_; }

    // True when the client moved on to transmission.
    bool negotiate()
    {
        std::string hello;
        putBE(hello, kNBDMagic, 8);
        putBE(hello, kOptionMagic, 8);
        putBE(hello, kFlagFixedNewstyle | kFlagNoZeroes, 2);
        writeAll(hello);
        const auto clientFlags = static_cast<std::uint32_t>(readBE(4));
        // Only fixed newstyle clients: the old style has no way to refuse an option.
        if (!(clientFlags & kClientFixedNewstyle)) return false;
        const bool noZeroes = clientFlags & kClientNoZeroes;
        for (;;) {
            if (readBE(8) != kOptionMagic) return false;
            const auto option = static_cast<std::uint32_t>(readBE(4));
            const auto length = static_cast<std::uint32_t>(readBE(4));
            if (length > kMaxOptionLength) return false;
            std::string data(length, '\0');
            readExactly(data.data(), length);
            switch (option) {
            case exportName: {
                if (!knownName(data)) return false;
                std::string out;
                putBE(out, stack_->size(), 8);
                putBE(out, transmissionFlags(), 2);
                if (!noZeroes) out.append(124, '\0');
                writeAll(out);
                return true;
            }
            case abort:
                optionReply(option, ack);
                return false;
            case list: {
                std::string entry;
                putBE(entry, name_.size(), 4);
                entry += name_;
                optionReply(option, server, entry);
                optionReply(option, ack);
                break;
            }
            case info:
            case go: {
                const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
                if (length < 6) {
                    optionReply(option, errInvalid);
                    break;
                }
                const auto nameLength = static_cast<std::uint32_t>(getBE(bytes, 4));
                if (nameLength > length - 6) {
                    optionReply(option, errInvalid);
                    break;
                }
                const std::string name = data.substr(4, nameLength);
                if (!knownName(name)) {
                    optionReply(option, errUnknown);
                    break;
                }
                std::string exportInfo;
                putBE(exportInfo, 0, 2);  // NBD_INFO_EXPORT
                putBE(exportInfo, stack_->size(), 8);
                putBE(exportInfo, transmissionFlags(), 2);
                optionReply(option, infoReply, exportInfo);
                std::string blockInfo;
                putBE(blockInfo, 3, 2);  // NBD_INFO_BLOCK_SIZE
                putBE(blockInfo, 1, 4);
                putBE(blockInfo, stack_->blockSize(), 4);
                putBE(blockInfo, kMaxRequestLength, 4);
                optionReply(option, infoReply, blockInfo);
                optionReply(option, ack);
                if (option == go) return true;
                break;
            }
            default:
                optionReply(option, errUnsupported);
                break;
            }
        }
    }

    // The stack forced to storage unless no write completed since the last
    // flush began; a failed flush is tried again by the next.
    void flush()
    {
        std::uint64_t writes = 0;
        {
            std::lock_guard lock(flushes_.mutex);
            if (flushes_.writes == flushes_.flushed) return;
            writes = flushes_.writes;
        }
        stack_->flush();
        std::lock_guard lock(flushes_.mutex);
        flushes_.flushed = std::max(flushes_.flushed, writes);
    }

    static std::string replyHead(std::uint32_t error, std::uint64_t handle)
    {
        std::string out;
        putBE(out, kSimpleReplyMagic, 4);
        putBE(out, error, 4);
        putBE(out, handle, 8);
        return out;
    }

    void reply(std::uint32_t error, std::uint64_t handle, std::span<const std::uint8_t> data = {})
    {
        if (!stream_.writeReply(replyHead(error, handle), error == 0 ? data : std::span<const std::uint8_t>{})) throw Closed{};
    }

    // Room for a read's data. Not cleared: the read fills all of it, and a
    // boot loader's reads of tens of MiB would otherwise first be zeroed.
    std::span<std::uint8_t> readRoom(std::size_t length)
    {
        if (length > readCapacity_) {
            readBuffer_.reset();
            readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(length);
            readCapacity_ = length;
        }
        return {readBuffer_.get(), length};
    }

    static std::uint32_t errorOf(const Error& error)
    {
        if (error.code() == static_cast<long>(DiskImageErrorCode::readOnly)) return kEPERM;
        if (error.code() == static_cast<long>(DiskImageErrorCode::outOfRange)) return kEINVAL;
        for (const auto& cause : error.underlyingErrors()) {
            if (cause.code() == ENOSPC) return kENOSPC;
        }
        return kEIO;
    }

    void transmit()
    {
        std::vector<std::uint8_t> buffer;
        for (;;) {
            unsigned char head[28];
            readExactly(head, sizeof head);
            if (getBE(head, 4) != kRequestMagic) return;
            const auto flags = static_cast<std::uint16_t>(getBE(head + 4, 2));
            const auto type = static_cast<std::uint16_t>(getBE(head + 6, 2));
            const std::uint64_t handle = getBE(head + 8, 8);
            const std::uint64_t offset = getBE(head + 16, 8);
            const auto length = static_cast<std::uint32_t>(getBE(head + 24, 4));
            const bool inRange = offset <= stack_->size() && length <= stack_->size() - offset;
            switch (type) {
            case cmdRead:
                if (length > kMaxRequestLength || !inRange) {
                    reply(kEINVAL, handle);
                    break;
                }
                if (length >= kHandOnLength && offset % stack_->blockSize() == 0 && length % stack_->blockSize() == 0) {
                    // Many whole blocks: the reply hands on the files' bytes
                    // where they lie, after the map said where (and that
                    // they are sound: a damaged layer is this read's error).
                    std::vector<DiskImageStack::Run> runs;
                    try {
                        runs = stack_->runs(offset / stack_->blockSize(), length / stack_->blockSize());
                    } catch (const Error& error) {
                        reply(errorOf(error), handle);
                        break;
                    }
                    if (!stream_.writeRunsReply(replyHead(0, handle), runs)) throw Closed{};
                    break;
                }
                try {
                    const auto data = readRoom(length);
                    stack_->read(offset, data);
                    reply(0, handle, data);
                } catch (const Error& error) {
                    reply(errorOf(error), handle);
                }
                break;
            case cmdWrite: {
                // The data follows whatever the answer; more than a request
                // may carry means the stream can't be followed any more.
                if (length > kMaxRequestLength) return;
                readData(buffer, length);
                if (!stack_->isWritable()) {
                    reply(kEPERM, handle);
                    break;
                }
                if (!inRange) {
                    reply(kEINVAL, handle);
                    break;
                }
                try {
                    // Counted before it is answered, also when it fails
                    // halfway: a later flush then reaches the files.
                    struct Counted {
                        FlushState& state;
                        ~Counted()
                        {
                            std::lock_guard lock(state.mutex);
                            ++state.writes;
                        }
                    };
                    {
                        Counted counted{flushes_};
                        writeKeepingHoles(*stack_, offset, buffer);
                    }
                    if (flags & kCommandFUA) stack_->flush();
                    reply(0, handle);
                } catch (const Error& error) {
                    reply(errorOf(error), handle);
                }
                break;
            }
            case cmdFlush:
                try {
                    flush();
                    reply(0, handle);
                } catch (const Error& error) {
                    reply(errorOf(error), handle);
                }
                break;
            case cmdTrim:
                // A hint: what a trimmed range reads afterwards is unspecified,
                // so the image keeps its blocks (and stays sparse where it was).
                if (!stack_->isWritable()) reply(kEPERM, handle);
                else reply(inRange ? 0 : kEINVAL, handle);
                break;
            case cmdDisconnect:
                try {
                    flush();
                } catch (const Error&) {
                }
                return;
            default:
                reply(kEINVAL, handle);
                break;
            }
        }
    }

    NBDClientStream& stream_;
    DiskImageStack* stack_;
    const std::string& name_;
    FlushState& flushes_;
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    std::size_t readCapacity_ = 0;
};

}  // namespace

bool NBDClientStream::writeRunsReply(std::string_view head, const std::vector<DiskImageStack::Run>& runs)
{
    std::string message(head);
    for (const auto& run : runs) {
        const std::size_t at = message.size();
        message.resize(at + run.length, '\0');
        for (std::uint64_t done = 0; run.fd >= 0 && done < run.length;) {
            const ssize_t n = ::pread(run.fd, message.data() + at + done, run.length - done, static_cast<off_t>(run.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::uint64_t>(n);
        }
    }
    return write(message);
}

bool NBDClientStream::writeReply(std::string_view head, std::span<const std::uint8_t> body)
{
    // One message, one write.
    std::string message(head);
    message.append(reinterpret_cast<const char*>(body.data()), body.size());
    return write(message);
}

void serveNBDClient(NBDClientStream& stream, DiskImageStack& stack, const std::string& exportName)
{
    FlushState flushes;
    Connection connection(stream, stack, exportName, flushes);
    connection.serve();
}

namespace {

// The socket is this user's alone (mode 0600 in a private folder); a peer
// of another user is refused all the same.
bool ownUsersPeer(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

}  // namespace

struct NBDServer::Impl {
    std::shared_ptr<DiskImageStack> stack;
    FlushState flushes;
    std::filesystem::path path;
    std::string name;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    std::mutex mutex;
    bool stopped = false;
    struct Client {
        int fd;
        std::thread thread;
    };
    std::list<Client> clients;

    void acceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!ownUsersPeer(fd)) {
                ::close(fd);
                continue;
            }
            // A read's reply goes out in fewer, larger pieces (a boot
            // loader reads its kernel in one request of tens of MiB); the
            // system keeps it within its own limit.
            const int sendBuffer = kSendBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            std::lock_guard lock(mutex);
            if (stopped) {
                ::close(fd);
                return;
            }
            clients.push_back({fd, {}});
            clients.back().thread = std::thread([this, fd] {
                SocketStream stream(fd);
                Connection connection(stream, *stack, name, flushes);
                connection.serve();
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }
};

NBDServer::NBDServer(std::shared_ptr<DiskImageStack> stack, std::filesystem::path socketPath, std::string exportName)
    : impl_(std::make_unique<Impl>())
{
    impl_->stack = std::move(stack);
    impl_->path = std::move(socketPath);
    impl_->name = std::move(exportName);
    const std::string path = impl_->path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw Error::posix(ENAMETOOLONG, "The disk's socket path is too long.", "Use a shorter run folder and start the VM again.");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    impl_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) throw Error::posix(errno, "The disk's socket couldn't be made.", "Close some programs and try again.");
    ::unlink(path.c_str());
    // Only this user reaches the disk: the socket exists without permissions
    // for others from the start.
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    ::umask(old);
    if (!bound || ::listen(impl_->listener, 8) != 0) {
        const int code = bound ? errno : bindError;
        ::close(impl_->listener);
        throw Error::posix(code, "The disk's socket couldn't be made.", "Check the virtual machine's run folder, then try again.");
    }
    if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

NBDServer::~NBDServer()
{
    stop();
    if (impl_->wake[0] >= 0) ::close(impl_->wake[0]);
    if (impl_->wake[1] >= 0) ::close(impl_->wake[1]);
}

const std::filesystem::path& NBDServer::socketPath() const { return impl_->path; }

std::string NBDServer::uri() const { return "nbd+unix:///" + impl_->name + "?socket=" + impl_->path.string(); }

void NBDServer::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (auto& client : impl_->clients) ::shutdown(client.fd, SHUT_RDWR);
    }
    if (impl_->wake[1] >= 0) [[maybe_unused]] auto n = ::write(impl_->wake[1], "x", 1);
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    for (auto& client : impl_->clients) {
        if (client.thread.joinable()) client.thread.join();
        ::close(client.fd);
    }
    impl_->clients.clear();
    ::close(impl_->listener);
    std::error_code ignored;
    std::filesystem::remove(impl_->path, ignored);
    try {
        impl_->stack->flush();
    } catch (const Error&) {
    }
}

}  // namespace corvane::platform
