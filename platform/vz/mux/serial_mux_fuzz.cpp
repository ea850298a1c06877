// The agent channel's engine reading what its peer sends, in either role,
// driven on the fuzzer's thread (Mux::begin and Mux::turn): the host reading
// a guest (listens, data, credits, closes, damage that makes it reset), the
// guest reading a host (opens, data, closes, resets, damage it skips to the
// next reset), with local ends of either kind: the host's endpoint
// connections and the guest's descriptors (sockets that live in memory,
// reached through the engine's LocalCalls, so that an input costs no system
// call), or the guest's in-process streams. Nothing may crash, hang or
// read outside the input; what the engine sends in a turn is whole frames
// of its own role (a host's filler of zeros only right before a reset), no
// frame over the cap, no data beyond what a stream's peer granted.
//
// Input: one byte of options, then the pieces the peer sends, one turn each,
// separated by "TURN". Options:
//   bit 0  the engine is the host (else the guest)
//   bit 1  guest: streams end in the process (LocalStream), else descriptors
//   bit 2  host: every reset the engine sends is answered, before the next piece
//   bit 3  host: the first piece comes before that answer (the old session's bytes)
//   bit 4  the local ends send back what they read (else they only read)
//   bit 5  the local ends close once they read something
//   bit 6  the local ends shut their sending side once they read something
//   bit 7  a descriptor's buffer holds 64 bytes (else 208 KiB, as a Unix
//          socket's does), so the engine meets ends that take part of a send
//
// `serial_mux_fuzz -write_seeds=<folder>` writes the seed corpus (frames made
// by the engine's own encoder) into the folder and exits.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/vz/mux/serial_mux.h"

namespace {

using namespace corvane::vz::mux;
namespace fs = std::filesystem;
using corvane::fuzzing::fail;

constexpr std::string_view kTurn = "TURN";
constexpr std::size_t kMaxTurns = 5;
constexpr std::size_t kMaxEnds = 4;
// The guest refuses streams to this port.
constexpr std::uint32_t kRefusedPort = 9;
constexpr std::string_view kGreeting = "hello from the local end";

enum Option : std::uint8_t {
    kHost = 1 << 0,
    kLocalEnds = 1 << 1,
    kAnswerResets = 1 << 2,
    kOldSessionFirst = 1 << 3,
    kEcho = 1 << 4,
    kCloseAfterRead = 1 << 5,
    kShutAfterRead = 1 << 6,
    kSmallBuffers = 1 << 7,
};

const fs::path& endpointFolder()
{
    static const fs::path folder = [] {
        fs::path path = corvane::fuzzing::scratchFolder("serial-mux-fuzz") / "endpoints";
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

std::vector<std::string_view> pieces(std::string_view input)
{
    std::vector<std::string_view> out;
    while (out.size() + 1 < kMaxTurns) {
        const std::size_t at = input.find(kTurn);
        if (at == std::string_view::npos) break;
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + kTurn.size());
    }
    out.push_back(input);
    return out;
}

// The payload size of each type but data's, as the format fixes it.
std::size_t fixedPayload(FrameType type)
{
    switch (type) {
    case FrameType::open:
    case FrameType::credit:
    case FrameType::listen:
        return 4;
    case FrameType::close:
        return 0;
    case FrameType::reset:
    case FrameType::resetAck:
        return kNonceSize;
    case FrameType::data:
        break;
    }
    return SIZE_MAX;
}

bool allZeros(std::string_view bytes)
{
    // Compared by the library, not by a loop of the fuzzer's: the filler is
    // 128 KiB, and each instrumented comparison would cost.
    static const std::string zeros(1 << 18, '\0');
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), zeros.size());
        if (std::memcmp(bytes.data(), zeros.data(), n) != 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// What the engine promises of the bytes it queues in one turn; the nonce of
// the last reset among them, if any.
struct Sent {
    std::optional<std::string> resetNonce;
};

Sent checkSent(std::string_view bytes, bool host, std::map<std::uint32_t, std::uint64_t>& credit)
{
    Sent sent;
    const char resetHead[4] = {static_cast<char>(FrameType::reset), '\0', 'C', 'M'};
    while (!bytes.empty()) {
        if (bytes[0] == '\0') {
            // Only a host's filler before its reset is no frame: zeros up to
            // the reset's header.
            if (!host) fail("The guest sent something that isn't a frame.");
            const std::size_t reset = bytes.find(std::string_view(resetHead, 4));
            if (reset == std::string_view::npos) fail("The host sent zeros without a reset after them.");
            if (!allZeros(bytes.substr(0, reset))) fail("The host sent other bytes than zeros before a reset.");
            bytes.remove_prefix(reset);
            continue;
        }
        // Read here by the layout, not by the decoder: what the engine sends
        // is held to the format itself, without a copy per frame.
        if (bytes.size() < kHeaderSize) fail("The engine sent part of a frame.");
        const auto type = static_cast<std::uint8_t>(bytes[0]);
        if (type < 1 || type > 7 || bytes[1] != '\0' || bytes[2] != 'C' || bytes[3] != 'M')
            fail("The engine sent something that isn't a frame.");
        const std::uint32_t payloadSize = decodeU32(bytes.substr(8, 4));
        if (payloadSize > kMaxPayload) fail("The engine sent a frame over the cap.");
        if (bytes.size() - kHeaderSize < payloadSize) fail("The engine sent part of a frame.");
        const std::optional<FrameView> frame =
            FrameView{static_cast<FrameType>(type), decodeU32(bytes.substr(4, 4)), bytes.substr(kHeaderSize, payloadSize)};
        const std::size_t fixed = fixedPayload(frame->type);
        if (fixed != SIZE_MAX && fixed != payloadSize) fail("The engine sent a frame of the wrong size for its type.");
        bytes.remove_prefix(kHeaderSize + payloadSize);
        switch (frame->type) {
        case FrameType::open:
        case FrameType::reset:
            if (!host) fail("The guest sent a frame only the host sends.");
            if (frame->type == FrameType::reset) sent.resetNonce = std::string(frame->payload);
            if (frame->type == FrameType::reset) credit.clear();
            if (frame->type == FrameType::open) credit[frame->id] = kInitialCredit;
            break;
        case FrameType::listen:
        case FrameType::resetAck:
            if (host) fail("The host sent a frame only the guest sends.");
            break;
        case FrameType::data: {
            // Within the peer's grants, as far as the harness could follow
            // them (GrantCounter).
            auto it = credit.find(frame->id);
            if (it != credit.end()) {
                if (frame->payload.size() > it->second) fail("The engine sent past the credit its peer granted.");
                it->second -= frame->payload.size();
            }
            break;
        }
        case FrameType::close:
        case FrameType::credit:
            break;
        }
    }
    return sent;
}

// The credits and opens in the peer's bytes, read as the engine reads them:
// one stream of frames from the session's start (for a host, from the
// answer to its reset). Past damage the engine skips or resets, and its
// streams' grants are no longer held to any count.
struct GrantCounter {
    FrameDecoder decoder;
    bool lenient = false;

    void restart() { decoder.clear(); }

    void feed(std::string_view bytes, bool host, std::map<std::uint32_t, std::uint64_t>& credit)
    {
        if (lenient || bytes.empty()) return;
        decoder.feed(bytes);
        const char* damage = nullptr;
        while (auto frame = decoder.peek(damage)) {
            if (frame->type == FrameType::credit) {
                auto it = credit.find(frame->id);
                if (it != credit.end()) it->second += decodeU32(frame->payload);
            } else if (frame->type == FrameType::open && !host) {
                credit[frame->id] = kInitialCredit;
            } else if (frame->type == FrameType::reset && !host) {
                credit.clear();
            }
            decoder.consume();
        }
        if (damage) {
            lenient = true;
            for (auto& [id, left] : credit) left = UINT64_MAX / 2;
        }
    }
};

// Stream sockets in memory, as the engine's calls on its local ends see
// them: listeners bound at a path with a backlog, connected pairs with a
// buffer each way, half-closes, a close that leaves the peer its data and
// then its end (or a reset, when it dropped unread bytes). Descriptors are
// numbers from kFirstDescriptor, never a real one. One set per engine,
// emptied once its engine's next session began (and closed what it held).
class MemoryEnds final : public LocalCalls {
public:
    static constexpr int kFirstDescriptor = 1 << 20;

    void reset(std::size_t capacity)
    {
        sockets_.clear();
        bound_.clear();
        capacity_ = capacity;
    }

    // The harness's side: a connection to the listener at `path`, -1 when
    // there is none or its backlog is full.
    int connect(const std::string& path)
    {
        auto at = bound_.find(path);
        if (at == bound_.end()) return -1;
        Socket* listener = find(at->second);
        if (!listener || listener->closed || listener->backlog.size() >= listener->backlogLimit) return -1;
        const auto [ours, theirs] = pair();
        find(at->second)->backlog.push_back(theirs);
        return ours;
    }

    // A connected pair: the harness's end, the engine's end.
    std::pair<int, int> pair()
    {
        const int a = make(), b = make();
        find(a)->peer = b;
        find(b)->peer = a;
        return {a, b};
    }

    void shutdownBoth(int fd)
    {
        if (Socket* socket = find(fd)) socket->writeShut = socket->readShut = true;
    }

    int socket() override { return make(); }

    int bindAndListen(int fd, const std::string& path, int backlog) override
    {
        Socket* socket = find(fd);
        if (!socket) return -EBADF;
        socket->listening = true;
        socket->backlogLimit = static_cast<std::size_t>(backlog);
        // The file replaces one there: an older listener is out of reach.
        bound_[path] = fd;
        return 0;
    }

    int accept(int listener) override
    {
        Socket* socket = find(listener);
        if (!socket || !socket->listening || socket->backlog.empty()) return -EAGAIN;
        const int fd = socket->backlog.front();
        socket->backlog.erase(socket->backlog.begin());
        return fd;
    }

    void setNonBlocking(int) override {}

    long read(int fd, void* data, std::size_t size) override
    {
        iovec piece{data, size};
        return readv(fd, &piece, 1);
    }

    long readv(int fd, const iovec* pieces, int count) override
    {
        Socket* socket = find(fd);
        if (!socket || socket->closed) return -EBADF;
        if (socket->queued() == 0) {
            if (socket->wasReset) {
                socket->wasReset = false;
                return -ECONNRESET;
            }
            Socket* peer = find(socket->peer);
            if (socket->readShut || !peer || peer->closed || peer->writeShut) return 0;
            return -EAGAIN;
        }
        std::size_t done = 0;
        for (int i = 0; i < count && socket->queued() > 0; ++i) {
            const std::size_t n = std::min(pieces[i].iov_len, socket->queued());
            std::memcpy(pieces[i].iov_base, socket->in.data() + socket->inBegin, n);
            socket->inBegin += n;
            done += n;
        }
        if (socket->inBegin == socket->in.size()) {
            socket->in.clear();
            socket->inBegin = 0;
        }
        return static_cast<long>(done);
    }

    long send(int fd, const void* data, std::size_t size) override
    {
        Socket* socket = find(fd);
        if (!socket || socket->closed) return -EBADF;
        Socket* peer = find(socket->peer);
        if (socket->writeShut || !peer || peer->closed || peer->readShut) return -EPIPE;
        const std::size_t room = capacity_ - std::min(capacity_, peer->queued());
        if (room == 0) return -EAGAIN;
        const std::size_t n = std::min(room, size);
        peer->in.append(static_cast<const char*>(data), n);
        return static_cast<long>(n);
    }

    void shutdownWrite(int fd) override
    {
        if (Socket* socket = find(fd)) socket->writeShut = true;
    }

    void close(int fd) override
    {
        Socket* socket = find(fd);
        if (!socket || socket->closed) return;
        socket->closed = true;
        // Connections nobody accepted end with their listener.
        for (int waiting : std::vector<int>(std::move(socket->backlog))) close(waiting);
        if (Socket* peer = find(socket->peer); peer && socket->queued() > 0) peer->wasReset = true;
        socket->in.clear();
        socket->inBegin = 0;
    }

    void removeFile(const std::string& path) override { bound_.erase(path); }

private:
    struct Socket {
        int peer = -1;
        std::string in;  // what the peer sent, for this end to read
        std::size_t inBegin = 0;
        bool writeShut = false, readShut = false, closed = false;
        bool wasReset = false;  // the peer closed with bytes unread
        bool listening = false;
        std::size_t backlogLimit = 0;
        std::vector<int> backlog;
        std::size_t queued() const { return in.size() - inBegin; }
    };

    int make()
    {
        sockets_.emplace_back();
        return kFirstDescriptor + static_cast<int>(sockets_.size()) - 1;
    }

    Socket* find(int fd)
    {
        if (fd < kFirstDescriptor || fd - kFirstDescriptor >= static_cast<int>(sockets_.size())) return nullptr;
        return &sockets_[static_cast<std::size_t>(fd - kFirstDescriptor)];
    }

    std::vector<Socket> sockets_;
    std::map<std::string, int> bound_;
    std::size_t capacity_ = 0;
};

struct Ends {
    std::uint8_t options = 0;
    MemoryEnds* memory = nullptr;
    std::vector<int> fds;
    std::vector<std::shared_ptr<LocalStream>> locals;
    std::vector<bool> done;

    ~Ends()
    {
        if (memory) {
            for (int fd : fds) memory->close(fd);
        }
        for (auto& stream : locals) stream->close();
    }

    // A descriptor end: the engine's side is returned, ours kept and greeted.
    int pair()
    {
        if (fds.size() + locals.size() >= kMaxEnds) return -1;
        const auto [ours, theirs] = memory->pair();
        memory->send(ours, kGreeting.data(), kGreeting.size());
        fds.push_back(ours);
        done.push_back(false);
        return theirs;
    }

    bool local(std::shared_ptr<LocalStream> stream)
    {
        if (fds.size() + locals.size() >= kMaxEnds) return false;
        stream->write(kGreeting.data(), kGreeting.size(), std::chrono::steady_clock::now());
        locals.push_back(std::move(stream));
        return true;
    }

    void connect(std::uint32_t port)
    {
        if (fds.size() + locals.size() >= kMaxEnds) return;
        const int fd = memory->connect((endpointFolder() / std::to_string(port)).string());
        if (fd < 0) return;
        memory->send(fd, kGreeting.data(), kGreeting.size());
        fds.push_back(fd);
        done.push_back(false);
    }

    // Each end takes what arrived and answers as the options say.
    void serve()
    {
        char buffer[4096];
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            const long n = memory->read(fds[i], buffer, sizeof buffer);
            if (n <= 0) continue;
            if (options & kEcho) memory->send(fds[i], buffer, static_cast<std::size_t>(n));
            if (options & kShutAfterRead) memory->shutdownWrite(fds[i]);
            if (options & kCloseAfterRead) {
                memory->shutdownBoth(fds[i]);
                done[i] = true;
            }
        }
        for (auto& stream : locals) {
            const long n = stream->read(buffer, sizeof buffer, std::chrono::steady_clock::now());
            if (n <= 0) continue;
            if (options & kEcho) stream->write(buffer, static_cast<std::size_t>(n), std::chrono::steady_clock::now());
            if (options & kShutAfterRead) stream->shutdownWrite();
            if (options & kCloseAfterRead) stream->close();
        }
    }
};

// The input being run: where the engine's callbacks go.
struct Run {
    Ends ends;
    std::vector<std::uint32_t> listening;
};
Run* current = nullptr;

int transportEnd()
{
    int transport[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transport) != 0) fail("No socket pair.");
    ::close(transport[1]);
    return transport[0];
}

// An engine driven anew by each input (Mux::begin), and its ends in memory.
struct Engine {
    Mux* mux;
    MemoryEnds* memory;
};

// The host's engine: a new one would cost each input the buffers of its
// 128 KiB reset, most of its time.
Engine hostEngine()
{
    static MemoryEnds* memory = new MemoryEnds();
    static Mux* mux = [] {
        Mux::Options options;
        options.calls = std::shared_ptr<LocalCalls>(memory, [](LocalCalls*) {});
        options.role = Mux::Role::host;
        options.endpointFolder = endpointFolder();
        options.listening = [](std::uint32_t port) { current->listening.push_back(port); };
        // The clients are this process's own: the peer check passes them, as
        // it passes the runner's user.
        options.acceptPeer = [](int, std::uint32_t) { return true; };
        return new Mux(transportEnd(), std::move(options));
    }();
    return {mux, memory};
}

// The guest's engines, one with each kind of local end, driven anew by each
// input too: a new one costs more than most inputs do.
Engine guestEngine(bool localEnds)
{
    auto make = [](bool local, MemoryEnds* memory) {
        Mux::Options options;
        options.calls = std::shared_ptr<LocalCalls>(memory, [](LocalCalls*) {});
        if (local) {
            options.acceptLocal = [](std::uint32_t port, std::shared_ptr<LocalStream> stream) {
                return port != kRefusedPort && current->ends.local(std::move(stream));
            };
        } else {
            options.accept = [](std::uint32_t port) { return port == kRefusedPort ? -1 : current->ends.pair(); };
        }
        auto* mux = new Mux(transportEnd(), std::move(options));
        mux->announce(7);
        mux->announce(1024);
        return mux;
    };
    static MemoryEnds* descriptorMemory = new MemoryEnds();
    static MemoryEnds* inProcessMemory = new MemoryEnds();
    static Mux* withDescriptors = make(false, descriptorMemory);
    static Mux* inProcess = make(true, inProcessMemory);
    return localEnds ? Engine{inProcess, inProcessMemory} : Engine{withDescriptors, descriptorMemory};
}

void runInput(Engine engine, std::uint8_t options, std::string_view input)
{
    Mux& mux = *engine.mux;
    const bool host = options & kHost;
    std::map<std::uint32_t, std::uint64_t> credit;
    // The last input's streams and endpoints end with this begin(), then
    // their sockets go.
    std::optional<std::string> nonce = checkSent(mux.begin(), host, credit).resetNonce;
    engine.memory->reset((options & kSmallBuffers) ? 64 : 208 * 1024);
    current->ends.memory = engine.memory;
    if (host && !nonce) fail("The host began without a reset.");
    const auto parts = pieces(input);
    std::size_t connected = 0;
    GrantCounter grants;
    bool answered = false;
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        // A last turn with nothing from the peer: the local ends' last words.
        std::string bytes = i < parts.size() ? std::string(parts[i]) : std::string();
        const bool oldSession = i == 0 && (options & kOldSessionFirst);
        if (host && nonce && (options & kAnswerResets) && !oldSession) {
            bytes.insert(0, encodeFrame(FrameType::resetAck, 0, *nonce));
            nonce.reset();
            answered = true;
            grants.restart();
        }
        // A host that waits for its answer reads nothing as frames.
        if (!host || answered) grants.feed(i < parts.size() ? parts[i] : std::string_view(), host, credit);
        const Sent sent = checkSent(mux.turn(bytes), host, credit);
        if (sent.resetNonce) {
            nonce = sent.resetNonce;
            answered = false;
        }
        for (; connected < current->listening.size(); ++connected) current->ends.connect(current->listening[connected]);
        current->ends.serve();
    }
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Run run;
    run.ends.options = options;
    current = &run;
    // The streams and endpoints of an input end with the next input's begin().
    runInput((options & kHost) ? hostEngine() : guestEngine(options & kLocalEnds), options, input);
    current = nullptr;
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

std::string frame(FrameType type, std::uint32_t id, std::string_view payload = {}) { return encodeFrame(type, id, payload); }

void writeSeeds(const fs::path& folder)
{
    auto seed = [&](const char* name, std::uint8_t options, std::vector<std::string> turns) {
        std::string bytes(1, static_cast<char>(options));
        for (std::size_t i = 0; i < turns.size(); ++i) {
            if (i > 0) bytes += kTurn;
            bytes += turns[i];
        }
        corvane::fuzzing::writeFile(folder / name, bytes);
    };
    const std::string nonce(kNonceSize, 'n');
    const std::string request = std::string("\xff\x0a\x0b\x0c\x0d", 5) + "GET /environment HTTP/1.1\r\nHost: guest\r\n\r\n";
    // The guest: a reset, streams opened, data both ways, credits, closes,
    // a refused port, damage skipped up to the next reset.
    seed("guest-streams", kEcho,
         {frame(FrameType::reset, 0, nonce) + frame(FrameType::open, 1, encodeU32(7)) + frame(FrameType::data, 1, request),
          frame(FrameType::credit, 1, encodeU32(65536)) + frame(FrameType::open, 2, encodeU32(kRefusedPort)) +
              frame(FrameType::open, 3, encodeU32(1024)) + frame(FrameType::data, 3, "tunnel bytes"),
          frame(FrameType::close, 1) + frame(FrameType::close, 3)});
    seed("guest-local-streams", kLocalEnds | kEcho,
         {frame(FrameType::open, 1, encodeU32(7)) + frame(FrameType::data, 1, request) + frame(FrameType::credit, 1, encodeU32(4096)),
          frame(FrameType::open, 2, encodeU32(1024)) + frame(FrameType::data, 2, std::string(3000, 'x')),
          frame(FrameType::close, 2) + frame(FrameType::data, 1, "more"), frame(FrameType::close, 1)});
    seed("guest-local-closing", kLocalEnds | kCloseAfterRead,
         {frame(FrameType::open, 1, encodeU32(7)) + frame(FrameType::data, 1, request), frame(FrameType::data, 1, "after the close"),
          frame(FrameType::close, 1)});
    seed("guest-resync", kShutAfterRead,
         {frame(FrameType::open, 1, encodeU32(7)) + std::string(40, '\0') + frame(FrameType::data, 1, "lost"),
          std::string("\x06\0CM", 4) + frame(FrameType::reset, 0, nonce) + frame(FrameType::open, 1, encodeU32(7)) +
              frame(FrameType::data, 1, request)});
    // The host: the reset answered, ports listened on, the clients that
    // connect there served, damage that makes it reset and is answered again.
    seed("host-streams", kHost | kAnswerResets | kEcho,
         {frame(FrameType::listen, 0, encodeU32(7)) + frame(FrameType::listen, 0, encodeU32(1024)), "",
          frame(FrameType::data, 1, "HTTP/1.1 200 OK\r\n\r\n") + frame(FrameType::credit, 1, encodeU32(65536)) +
              frame(FrameType::data, 2, "tunnel"),
          frame(FrameType::close, 1) + frame(FrameType::credit, 2, encodeU32(1))});
    seed("host-old-session", kHost | kAnswerResets | kOldSessionFirst,
         {frame(FrameType::data, 4, "the old session's last").substr(0, 20), frame(FrameType::listen, 0, encodeU32(7)),
          frame(FrameType::data, 1, "answer") + frame(FrameType::close, 1)});
    seed("host-damage", kHost | kAnswerResets | kShutAfterRead,
         {frame(FrameType::listen, 0, encodeU32(7)), frame(FrameType::data, 1, "x") + "damage" + frame(FrameType::close, 1),
          frame(FrameType::listen, 0, encodeU32(1024)), frame(FrameType::data, 2, "again")});
    seed("host-unanswered", kHost, {frame(FrameType::listen, 0, encodeU32(7))});
    // Ends that take a send in part: pending bytes delivered over turns.
    seed("guest-small-buffers", kSmallBuffers | kEcho,
         {frame(FrameType::open, 1, encodeU32(7)) + frame(FrameType::data, 1, request + std::string(300, 'p')),
          frame(FrameType::data, 1, "more"), "", frame(FrameType::close, 1)});
    seed("host-small-buffers", kHost | kAnswerResets | kSmallBuffers | kEcho,
         {frame(FrameType::listen, 0, encodeU32(7)), "", frame(FrameType::data, 1, std::string(500, 'r')), "",
          frame(FrameType::close, 1)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
