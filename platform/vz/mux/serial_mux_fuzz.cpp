// The agent channel's engine reading what its peer sends, in either role,
// driven on the fuzzer's thread (Mux::begin and Mux::turn): the host reading
// a guest (listens, data, credits, closes, damage that makes it reset), the
// guest reading a host (opens, data, closes, resets, damage it skips to the
// next reset), with real local ends: the host's endpoint connections, the
// guest's descriptors or in-process streams. Nothing may crash, hang or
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
//
// `serial_mux_fuzz -write_seeds=<folder>` writes the seed corpus (frames made
// by the engine's own encoder) into the folder and exits.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
        try {
            while (auto frame = decoder.peek()) {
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
        } catch (const FrameError&) {
            lenient = true;
        }
        if (lenient) {
            for (auto& [id, left] : credit) left = UINT64_MAX / 2;
        }
    }
};

struct Ends {
    std::uint8_t options = 0;
    std::vector<int> fds;
    std::vector<std::shared_ptr<LocalStream>> locals;
    std::vector<bool> done;

    ~Ends()
    {
        for (int fd : fds) ::close(fd);
        for (auto& stream : locals) stream->close();
    }

    // A descriptor end: the engine's side is returned, ours kept and greeted.
    int pair()
    {
        if (fds.size() + locals.size() >= kMaxEnds) return -1;
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets) != 0) fail("No socket pair.");
        [[maybe_unused]] auto n = ::send(sockets[0], kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL);
        fds.push_back(sockets[0]);
        done.push_back(false);
        return sockets[1];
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
        const std::string path = (endpointFolder() / std::to_string(port)).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fail("No socket.");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        [[maybe_unused]] auto n = ::send(fd, kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
        done.push_back(false);
    }

    // Each end takes what arrived and answers as the options say.
    void serve()
    {
        char buffer[4096];
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            if (options & kEcho) [[maybe_unused]] auto sent = ::send(fds[i], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (options & kShutAfterRead) ::shutdown(fds[i], SHUT_WR);
            if (options & kCloseAfterRead) {
                ::shutdown(fds[i], SHUT_RDWR);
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

// The host's engine, driven anew by each input (Mux::begin): a new one would
// cost each input the buffers of its 128 KiB reset, most of its time.
Mux& hostMux()
{
    static Mux* mux = [] {
        Mux::Options options;
        options.role = Mux::Role::host;
        options.endpointFolder = endpointFolder();
        options.listening = [](std::uint32_t port) { current->listening.push_back(port); };
        // The clients are this process's own: the peer check passes them, as
        // it passes the runner's user.
        options.acceptPeer = [](int, std::uint32_t) { return true; };
        return new Mux(transportEnd(), std::move(options));
    }();
    return *mux;
}

// The guest's engines, one with each kind of local end, driven anew by each
// input too: a new one costs more system calls than most inputs make.
Mux& guestMux(bool localEnds)
{
    auto make = [](bool local) {
        Mux::Options options;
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
    static Mux* withDescriptors = make(false);
    static Mux* inProcess = make(true);
    return localEnds ? *inProcess : *withDescriptors;
}

void runInput(Mux& mux, std::uint8_t options, std::string_view input)
{
    const bool host = options & kHost;
    std::map<std::uint32_t, std::uint64_t> credit;
    std::optional<std::string> nonce = checkSent(mux.begin(), host, credit).resetNonce;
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
    runInput((options & kHost) ? hostMux() : guestMux(options & kLocalEnds), options, input);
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
