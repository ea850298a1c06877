// The guest agent's end of the agent channel as a host drives it: the frames
// the host sends read by the channel's engine in its guest role, each stream
// the host opens handed to its port's listener (the agent's vsock listeners
// take them so), accepted as a connection, its first bytes read as the sync
// sentinel that opens every host connection, an answer written back, the
// connection closed or half-closed as an agent does. Driven on the fuzzer's
// thread (DrivenAgentChannel). Nothing may crash, hang or read outside the
// input; what the guest sends is whole frames of a guest's; a stream the
// channel hands over is accepted once; a connection reads no more than the
// host sent on its stream.
//
// Input: one byte of options, then the pieces the host sends, one turn each,
// separated by "TURN". Options:
//   bit 0  connections answer once they read their sentinel
//   bit 1  connections close once they answered (else half-close)
//   bit 2  connections close at once, before reading
//
// `agent_channel_fuzz -write_seeds=<folder>` writes the seed corpus (frames
// made by the channel's own encoder) into the folder and exits.
#include <sys/socket.h>
#include <unistd.h>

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

#include "agents/common/conn.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/vz/mux/serial_mux.h"
#include "protocol/agentwire/sentinel.h"

namespace {

using namespace corvane::agent;
namespace mux = corvane::vz::mux;
namespace fs = std::filesystem;
using corvane::fuzzing::fail;

constexpr std::string_view kTurn = "TURN";
constexpr std::size_t kMaxTurns = 5;
constexpr std::uint32_t kPorts[] = {1024, 1025};
constexpr std::size_t kMaxConnections = 6;
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

enum Option : std::uint8_t { kAnswerSentinel = 1 << 0, kCloseAfterAnswer = 1 << 1, kCloseAtOnce = 1 << 2 };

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

// The bytes a connection read so far, read again as the agent reads them.
class BytesReader : public Reader {
public:
    explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
    std::size_t read(void* data, std::size_t size) override
    {
        const std::size_t n = std::min(size, bytes_.size());
        std::memcpy(data, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }

private:
    std::string_view bytes_;
};

struct Connection {
    std::shared_ptr<Conn> conn;
    std::string read;
    bool ended = false;     // its reading side reached the end
    bool answered = false;
    bool closed = false;
};

// What the guest sends in a turn: whole frames, none of a host's.
void checkSent(std::string_view bytes)
{
    mux::FrameDecoder decoder;
    decoder.feed(bytes);
    const char* damage = nullptr;
    while (auto frame = decoder.peek(damage)) {
        if (frame->type == mux::FrameType::open || frame->type == mux::FrameType::reset)
            fail("The guest sent a frame only the host sends.");
        decoder.consume();
    }
    if (damage) fail("The guest sent something that isn't a frame.");
    if (decoder.buffered() != 0) fail("The guest sent part of a frame.");
}

// Reads what a connection has now, without waiting.
void take(Connection& connection)
{
    char buffer[4096];
    connection.conn->setReadDeadline(std::chrono::steady_clock::now());
    for (;;) {
        const long n = connection.conn->readSome(buffer, sizeof buffer);
        if (n == -ETIMEDOUT) return;
        if (n <= 0) {
            connection.ended = true;
            return;
        }
        connection.read.append(buffer, static_cast<std::size_t>(n));
    }
}

void serve(Connection& connection, std::uint8_t options)
{
    if (connection.closed) return;
    if (options & kCloseAtOnce) {
        connection.conn->close();
        connection.closed = true;
        return;
    }
    // An answered connection is read no more, as an agent reads nothing
    // after its answer but the next request.
    if (connection.answered || connection.ended) return;
    take(connection);
    if (!(options & kAnswerSentinel) || connection.read.size() < 1 + kSyncSentinelIDBytes) return;
    BytesReader reader(connection.read);
    std::optional<std::string> id;
    try {
        id = readWholeSentinel(reader);
    } catch (const IOError&) {
        fail("Five bytes didn't read as a sentinel's five.");
    }
    if (id && id->size() != 2 * kSyncSentinelIDBytes) fail("A session id isn't eight hex digits.");
    connection.conn->setWriteDeadline(std::chrono::steady_clock::now());
    try {
        connection.conn->write(kAnswer);
    } catch (const IOError&) {
    }
    connection.answered = true;
    if (options & kCloseAfterAnswer) {
        connection.conn->close();
        connection.closed = true;
    } else {
        connection.conn->closeWrite();
    }
}

// The channel and its ports' listeners, as the agent keeps them for its
// life: each input starts a new session on them (its begin()), so that an
// input costs no more system calls than its streams make.
struct Agent {
    // Listeners of the channel's streams alone, as on a guest without AF_VSOCK.
    std::map<std::uint32_t, std::unique_ptr<Listener>> listeners;
    std::unique_ptr<DrivenAgentChannel> channel;

    Agent()
    {
        int transport[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transport) != 0) fail("No socket pair.");
        ::close(transport[1]);
        for (std::uint32_t port : kPorts) listeners[port] = std::make_unique<Listener>(-1, "vsock:" + std::to_string(port), true);
        channel = std::make_unique<DrivenAgentChannel>(transport[0]);
        for (auto& [port, listener] : listeners) channel->listen(port, *listener);
    }
};

Agent& agent()
{
    static Agent* shared = new Agent();
    return *shared;
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Agent& shared = agent();
    DrivenAgentChannel& channel = *shared.channel;
    std::vector<Connection> connections;
    checkSent(channel.begin());
    const auto parts = pieces(input);
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        checkSent(channel.turn(i < parts.size() ? parts[i] : std::string_view()));
        for (auto& [port, listener] : shared.listeners) {
            for (std::size_t waiting = channel.waiting(port); waiting > 0; --waiting) {
                Accepted accepted = listener->accept();
                if (!accepted.conn || accepted.peerCID != kHostCID) fail("A handed stream wasn't accepted as the host's.");
                if (connections.size() < kMaxConnections) {
                    connections.push_back({std::move(accepted.conn)});
                } else {
                    accepted.conn->close();
                }
            }
            if (channel.waiting(port) != 0) fail("A handed stream is still waiting after its accept.");
        }
        for (auto& connection : connections) serve(connection, options);
    }
    std::size_t read = 0;
    for (const auto& connection : connections) read += connection.read.size();
    if (read > input.size()) fail("The connections read more than the host sent.");
    // Their streams end with the next input's begin().
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

std::string frame(mux::FrameType type, std::uint32_t id, std::string_view payload = {}) { return mux::encodeFrame(type, id, payload); }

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
    const std::string nonce(mux::kNonceSize, 'n');
    const std::string sentinel("\xff\x0a\x0b\x0c\x0d", 5);
    const std::string request = sentinel + "GET /environment HTTP/1.1\r\nHost: guest\r\n\r\n";
    // The host resets the session, opens the API port and the push port,
    // sends a request on each, credits the answers, closes.
    seed("requests", kAnswerSentinel,
         {frame(mux::FrameType::reset, 0, nonce) + frame(mux::FrameType::open, 1, mux::encodeU32(1024)) +
              frame(mux::FrameType::data, 1, request),
          frame(mux::FrameType::open, 2, mux::encodeU32(1025)) + frame(mux::FrameType::data, 2, sentinel.substr(0, 3)),
          frame(mux::FrameType::data, 2, sentinel.substr(3) + "GET /push HTTP/1.1\r\n\r\n") +
              frame(mux::FrameType::credit, 1, mux::encodeU32(4096)),
          frame(mux::FrameType::close, 1) + frame(mux::FrameType::close, 2)});
    seed("closing", kAnswerSentinel | kCloseAfterAnswer,
         {frame(mux::FrameType::open, 1, mux::encodeU32(1024)) + frame(mux::FrameType::data, 1, request),
          frame(mux::FrameType::data, 1, "after the close") + frame(mux::FrameType::open, 3, mux::encodeU32(7)),
          frame(mux::FrameType::close, 1)});
    seed("no-sentinel", kAnswerSentinel,
         {frame(mux::FrameType::open, 1, mux::encodeU32(1024)) + frame(mux::FrameType::data, 1, "GET / HTTP/1.1\r\n\r\n")});
    seed("refused-at-once", kCloseAtOnce,
         {frame(mux::FrameType::open, 1, mux::encodeU32(1024)), frame(mux::FrameType::data, 1, request) + frame(mux::FrameType::close, 1)});
    seed("damage-then-reset", kAnswerSentinel,
         {frame(mux::FrameType::open, 1, mux::encodeU32(1024)) + std::string(30, '\0'),
          frame(mux::FrameType::reset, 0, nonce) + frame(mux::FrameType::open, 1, mux::encodeU32(1025)) +
              frame(mux::FrameType::data, 1, request)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
