/*
 * Checks the guest-agent client without a VM: payload decoding, the tunnel request line, the dial
 * handshake, the push stream and the byte relay. Handshake and relay run over socket pairs whose
 * far end the test plays itself, while the push reader connects to a scripted agent in a temporary
 * endpoints folder. Reader callbacks set atomics in the test's frame, and the tests wait for them
 * either by running the main loop or by polling with eventually, which leaves the main queue idle.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/agentwire/agent_payloads.h"
#include "runner/agentclient/push_reader.h"
#include "runner/agentclient/scripted_agent_fixture.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

TEST(AgentPayloads, StrictDecodingAndTheProtocolKey)
{
    auto health = decodeJSON<AgentHealthPayload>(R"({"ok":true,"uptime":12})");
    EXPECT_TRUE(health.ok);
    auto udp = decodeJSON<AgentListeningPort>(R"({"port":53,"address":"::","protocol":"udp"})");
    // Without a protocol key the transport stays empty and isn't filled in as tcp, so the two
    // ports differ though number and address agree.
    auto tcp = decodeJSON<AgentListeningPort>(R"({"port":53,"address":"::"})");
    EXPECT_EQ(udp.transport, "udp");
    EXPECT_FALSE(tcp.transport);
    EXPECT_NE(udp, tcp);
    EXPECT_EQ(decodeJSON<AgentTrimResponsePayload>(R"({"ok":true})").totalTrimmedBytes(), 0u);
    // The entry that carries an error still counts: 5 + 7 = 12.
    EXPECT_EQ(decodeJSON<AgentTrimResponsePayload>(
                  R"({"ok":true,"filesystems":[{"mount":"/","trimmedBytes":5},{"mount":"/b","trimmedBytes":7,"error":"x"}]})")
                  .totalTrimmedBytes(),
              12u);
    EXPECT_EQ(decodeJSON<AgentClockResponsePayload>(R"({"skewSeconds":3,"adjusted":false})").skewSeconds, 3.0);
    // A fractional size is refused, not rounded: 1.5 fails the whole decode.
    EXPECT_THROW(decodeJSON<AgentFileQueuePayload>(R"({"queued":[{"path":"/a","name":"a","size":1.5}]})"),
                 DecodingError);
    EXPECT_TRUE(decodePushLine(R"({"type":"heartbeat","sequence":4,"timestamp":1700000000})"));
    // The sequence is required: a heartbeat without it gives no envelope.
    EXPECT_FALSE(decodePushLine(R"({"type":"heartbeat","timestamp":1700000000})"));
}

TEST(TunnelTarget, ParserCaseTable)
{
    struct Case {
        std::string line;
        std::optional<CorvaneTunnelTarget> expected;
    };
    // Space around the line is trimmed, but inside it one space must separate verb and port: two
    // spaces or a CR fail. Verbs are case-sensitive and ports run from 1 to 65535, with a plus
    // sign accepted. A Unix path must start with a slash and may itself contain spaces.
    const Case cases[] = {
        {"CONNECT 22", CorvaneTunnelTarget::tcp(22)},
        {"   CONNECT 22\r\n", CorvaneTunnelTarget::tcp(22)},
        {"CONNECT +22", CorvaneTunnelTarget::tcp(22)},
        {"CONNECT 0", std::nullopt},
        {"CONNECT 65536", std::nullopt},
        {"CONNECT -22", std::nullopt},
        {"CONNECT ssh", std::nullopt},
        {"CONNECT", std::nullopt},
        {"CONNECT 22 x", std::nullopt},
        {"CONNECT  22", std::nullopt},
        {"connect 22", std::nullopt},
        {"CONNECT-UDP 53", CorvaneTunnelTarget::udp(53)},
        {"CONNECT-UNIX /run/a b.sock", CorvaneTunnelTarget::unixSocket("/run/a b.sock")},
        {"CONNECT-UNIX run/a.sock", std::nullopt},
        {"CONNECT\r22", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CorvaneTunnelTarget::parse(c.line), c.expected);
    }
    EXPECT_EQ(CorvaneTunnelTarget::tcp(22).handshakeLine(), "CONNECT 22");
    EXPECT_EQ(CorvaneTunnelTarget::udp(53).handshakeLine(), "CONNECT-UDP 53");
    EXPECT_EQ(CorvaneTunnelTarget::unixSocket("/var/run/docker.sock").handshakeLine(),
              "CONNECT-UNIX /var/run/docker.sock");
}

// Owns both ends of a connected stream pair and closes them at scope end, so code under test must
// not close them.
struct Pair {
    int fds[2];
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~Pair() { ::close(fds[0]); ::close(fds[1]); }
};

// Runs one handshake against an agent whose whole answer is queued beforehand, and returns "OK" or
// the error's text. The write side is shut down as well, so a reply without a line feed ends in
// end of stream and doesn't block. The bytes the dialer left unread go to `after`.
std::string dialReply(const std::string& agentSends, std::string* after = nullptr)
{
    Pair pair;
    ::send(pair.fds[1], agentSends.data(), agentSends.size(), 0);
    ::shutdown(pair.fds[1], SHUT_WR);
    std::string outcome = "OK";
    try {
        CorvaneTunnelDialer::handshake(pair.fds[0], 7, CorvaneTunnelTarget::tcp(80));
    } catch (const platform::Error& error) {
        outcome = error.localizedDescription();
    }
    if (after) {
        char buffer[64];
        ssize_t got = ::recv(pair.fds[0], buffer, sizeof buffer, 0);
        *after = std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    std::string written(64, '\0');
    ssize_t got = ::recv(pair.fds[1], written.data(), written.size(), 0);
    written.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Five sentinel bytes, FF and then port 7 in big-endian order, come before the 12-byte request
    // line. The explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(written, std::string("\xFF\x00\x00\x00\x07", 5) + "CONNECT 80\r\n");
    return outcome;
}

TEST(TunnelDialer, ReplyLineRules)
{
    std::string after;
    // The handshake must stop reading at the line feed: what follows is the service's first output
    // and belongs to the tunnel's user.
    EXPECT_EQ(dialReply("OK\r\nSSH-2.0-greeting", &after), "OK");
    EXPECT_EQ(after, "SSH-2.0-greeting");
    EXPECT_EQ(dialReply("  OK  \n"), "OK");
    EXPECT_EQ(dialReply("ok\r\n"), "Tunnel dial failed: ok");
    EXPECT_EQ(dialReply("ERROR Connection to localhost:80 failed\r\n"),
              "Tunnel dial failed: ERROR Connection to localhost:80 failed");
    // A line of 1024 bytes is still read whole and quoted in the error. One byte more without a
    // line feed fails as invalid, and a bare OK cut off by end of stream is no success.
    EXPECT_EQ(dialReply(std::string(1024, 'x') + "\n"), "Tunnel dial failed: " + std::string(1024, 'x'));
    EXPECT_EQ(dialReply(std::string(1025, 'x')), "Invalid response from tunnel server");
    EXPECT_EQ(dialReply("OK"), "eof");
}

TEST(PushLineSplitter, SequenceFilterAndLineRules)
{
    PushLineSplitter splitter;
    std::vector<std::int64_t> delivered;
    auto deliver = [&](AgentPushEnvelope envelope) { delivered.push_back(envelope.sequence); };
    std::string lines;
    // Each round adds a hello, an empty line and a broken one, so the last two must be skipped
    // without stopping the stream.
    for (int sequence : {1, 2, 2, 1, 0, 3})
        lines += R"({"type":"hello","sequence":)" + std::to_string(sequence) + "}\n\n{not json\n";
    // The cut after 17 bytes falls inside the first object, just past the quote that opens its
    // second key, so the splitter has to join the two chunks.
    splitter.feed(lines.substr(0, 17), deliver);
    splitter.feed(lines.substr(17), deliver);
    // The repeated 2 and the older 1 are dropped, while 0 passes even though 2 came before it.
    EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 2, 0, 3}));
    // A new connection starts its own filter.
    PushLineSplitter next;
    next.feed("{\"type\":\"hello\",\"sequence\":1}\n", deliver);
    EXPECT_EQ(delivered.back(), 1);
    // More than 10 MiB without a line feed is dropped; reading goes on.
    next.feed(std::string(kMaxPendingPushBytes + 1, 'x'), deliver);
    EXPECT_EQ(next.pendingBytes(), 0u);
    // The leading line feed puts the object on a line of its own after the dropped bytes.
    next.feed("\n{\"type\":\"hello\",\"sequence\":9}\n", deliver);
    EXPECT_EQ(delivered.back(), 9);
}

TEST(PushReader, ConnectsWithTheSentinelDeliversAndReconnects)
{
    corvane::testing::TempDir folder;
    auto endpoints = folder.path() / "vsock";
    int served = 0;
    std::mutex mutex;
    testing::ScriptedAgent agent(
        endpoints, 1102,
        [&](const testing::RecordedRequest&) -> std::optional<std::string> {
            std::lock_guard guard(mutex);
            ++served;
            return std::string(R"({"type":"hello","sequence":1})") + "\n" + R"({"type":"hello","sequence":1})" + "\n";
        },
        false);
    // The port has four different bytes, so the sentinel check at the end also proves their order.
    auto reader = std::make_shared<CorvanePushReader>(std::make_shared<vz::VirtioSocketDevice>(endpoints), 0x01020304);
    std::atomic<int> events{0}, connected{0}, disconnected{0};
    reader->onEvent = [&](AgentPushEnvelope) { ++events; };
    reader->onConnected = [&] { ++connected; };
    reader->onDisconnected = [&] { ++disconnected; };
    reader->start();
    // The agent closes after its lines: one event per connection, then a
    // reconnect 3 s later with a fresh filter.
    dispatch::runMainLoopUntil([&] { return events.load() >= 2; }, 10s);
    reader->stop();
    // Waits until the connects counted so far have their disconnects, so the counts are read after
    // the reader has wound down.
    dispatch::runMainLoopUntil([&] { return disconnected.load() >= connected.load(); }, 5s);
    EXPECT_EQ(events.load(), 2);
    EXPECT_GE(connected.load(), 2);
    for (const auto& request : agent.requests()) EXPECT_EQ(request.sentinel, std::string("\xFF\x01\x02\x03\x04", 5));
}

// The guest's agent starts to listen while the reader waits to try again:
// the connect follows the endpoint's making, not the pause's end (a minute
// here, so only the endpoint can end it within the test's wait).
TEST(PushReader, ConnectsOnceTheGuestsEndpointIsMadeNotAfterThePause)
{
    corvane::testing::TempDir folder;
    const auto endpoints = folder.path() / "vsock";
    std::filesystem::create_directories(endpoints);
    auto reader = std::make_shared<CorvanePushReader>(std::make_shared<vz::VirtioSocketDevice>(endpoints), 3);
    reader->setRetryPause(60s);
    std::atomic<bool> connected{false};
    reader->onConnected = [&] { connected = true; };
    reader->start();
    // Its first connect finds no endpoint; then it waits.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(connected.load());
    const auto began = std::chrono::steady_clock::now();
    // Constructing the agent makes the endpoint; its handler returns nothing, which leaves the
    // connection open.
    testing::ScriptedAgent agent(endpoints, 1102, [](const testing::RecordedRequest&) { return std::nullopt; }, false);
    dispatch::runMainLoopUntil([&] { return connected.load(); }, 30s);
    EXPECT_TRUE(connected.load()) << "the reader waited out its pause instead of watching for the endpoint";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    reader->stop();
    // Destroys the reader while the flag its callback refers to still exists; locals declared
    // after it would otherwise go first.
    reader.reset();
}

// Polls for about 10 s (2000 times 5 ms) without running the main loop. The last call catches a
// condition that came true during the final sleep.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(PushReader, ItsThreadIsGoneOnceTheReaderIsWhetherWaitingOrReading)
{
    corvane::testing::TempDir folder;
    const auto endpoints = folder.path() / "vsock";
    std::filesystem::create_directories(endpoints);
    auto readers = [] { return testing::threadsNamed("com.halvorn.corvane.push-reader"); };
    const std::size_t before = readers();
    // No agent listens: the thread waits to try again. Nothing here runs the
    // main queue, which the thread must not need to end.
    {
        auto reader = std::make_shared<CorvanePushReader>(std::make_shared<vz::VirtioSocketDevice>(endpoints), 1);
        reader->start();
        // The thread must be seen first, or the check after the reset would pass without having
        // tested anything.
        ASSERT_TRUE(eventually([&] { return readers() == before + 1; }));
        reader->stop();
        reader.reset();
        // Checked once, without polling: the thread must have ended by the time the reset returns.
        EXPECT_EQ(readers(), before) << "the reader's thread outlived it while it waited to reconnect";
    }
    // An agent that holds the connection open: the thread reads.
    testing::ScriptedAgent agent(endpoints, 1102, [](const testing::RecordedRequest&) { return std::nullopt; }, false);
    auto reader = std::make_shared<CorvanePushReader>(std::make_shared<vz::VirtioSocketDevice>(endpoints), 2);
    std::atomic<bool> connected{false};
    reader->onConnected = [&] { connected = true; };
    reader->start();
    // Nothing runs the main queue here, so this also needs onConnected to be called from
    // elsewhere.
    ASSERT_TRUE(eventually([&] { return connected.load(); }));
    reader->stop();
    reader.reset();
    EXPECT_EQ(readers(), before) << "the reader's thread outlived it while it read";
}

TEST(FDBridge, RelaysHalfCloseAndStillDeliversTheReply)
{
    Pair client, guest;
    std::atomic<bool> finished{false};
    // The test holds the outer ends, client.fds[0] and guest.fds[1], and the bridge relays between
    // the inner two.
    FDBridge::start(client.fds[1], guest.fds[0], [&] { finished = true; });
    ::send(client.fds[0], "ping", 4, 0);
    ::shutdown(client.fds[0], SHUT_WR);
    char buffer[16];
    std::string atGuest;
    // This loop ends only if the bridge passes the client's half-close on to the guest.
    for (ssize_t got; (got = ::recv(guest.fds[1], buffer, sizeof buffer, 0)) > 0;) atGuest.append(buffer, got);
    EXPECT_EQ(atGuest, "ping");  // and then end of stream
    // One direction has ended, but the guest may still answer, so the bridge must not report its
    // end yet.
    EXPECT_FALSE(finished.load());
    ::send(guest.fds[1], "pong", 4, 0);
    ::shutdown(guest.fds[1], SHUT_WR);
    std::string atClient;
    for (ssize_t got; (got = ::recv(client.fds[0], buffer, sizeof buffer, 0)) > 0;) atClient.append(buffer, got);
    EXPECT_EQ(atClient, "pong");
    // The callback may come a little after the client sees end of stream, so it gets up to a
    // second.
    for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace corvane::agent
