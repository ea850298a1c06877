/*
 * Checks the controller through real loopback sockets and a TunnelAgent that plays the guest's
 * side of the tunnel. The fixture's dialer and the agent meet at the same endpoints path. Dials
 * run on the main queue, so tests that open a tunnel pump it with runMainLoopUntil, while clients
 * that block until the relay moves run on a std::async thread. Listener states and their log lines
 * arrive during start() itself and need no pumping.
 */
#include "runner/agentclient/port_forward.h"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <mutex>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/dispatch/queue.h"
#include "platform/testsupport/temp_home.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/loopback_fixture.h"
#include "runner/agentclient/tunnel_agent_fixture.h"

namespace corvane::agent {
namespace {

using testing::TakenPort;
using testing::TunnelAgent;
using testing::freePort;

TEST(PortForward, ListenerReasonTexts)
{
    EXPECT_EQ(listenerFailureReason(EACCES), "ports below 1024 need administrator rights");
    EXPECT_EQ(listenerFailureReason(EADDRINUSE), "the port is already in use on this Mac");
    EXPECT_EQ(listenerFailureReason(EADDRNOTAVAIL), "that address isn't one of this Mac's");
    EXPECT_EQ(listenerFailureReason(ECONNREFUSED), "Connection refused");
}

// Builds a config with a fresh random id, because the controller keys its listeners by id and
// equal ids would share one entry. The protocol keeps its default; UDP tests set proto themselves.
PortForwardConfig forward(std::string address, std::uint16_t hostPort, std::uint16_t guestPort, bool enabled = true)
{
    PortForwardConfig config;
    config.id = UUID::random();
    config.hostAddress = std::move(address);
    config.hostPort = hostPort;
    config.guestPort = guestPort;
    config.enabled = enabled;
    return config;
}

// Returns the connected descriptor, or -1 when the connection fails, which is how a test sees that
// a forward no longer listens.
int connectLoopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer's end of stream or an error, so the result is the whole reply, or an empty
// string when the connection ended without data. It blocks while the peer keeps its side open.
std::string readAll(int fd)
{
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
    return received;
}

struct PortForwardFixture : ::testing::Test {
    corvane::testing::TempDir folder;
    // Members initialise in declaration order: endpoints needs folder, and dialer needs endpoints.
    std::filesystem::path endpoints = folder.path() / "vsock";
    CorvaneTunnelDialerPtr dialer =
        std::make_shared<CorvaneTunnelDialer>(std::make_shared<vz::VirtioSocketDevice>(endpoints), 9);
};

TEST_F(PortForwardFixture, ListenerStatesPerForward)
{
    TakenPort taken;
    const std::uint16_t free = freePort();
    auto controller = HostPortForwardController::make(
        {forward("127.0.0.1", free, 80), forward("127.0.0.1", taken.port, 81),
         forward("192.0.2.1", free, 82), forward("127.0.0.1", freePort(), 83, false)},
        dialer);
    EXPECT_EQ(controller->forwards().size(), 3u);  // the disabled one gets no listener
    std::vector<std::pair<std::uint16_t, std::optional<std::string>>> states;
    controller->onListenerState = [&](const PortForwardConfig& f, std::optional<std::string> reason) {
        states.emplace_back(f.guestPort, std::move(reason));
    };
    controller->start();
    // Compared in order: start() takes the forwards one after the other and reports each before
    // the next, identified here by guest port.
    EXPECT_EQ(states, (std::vector<std::pair<std::uint16_t, std::optional<std::string>>>{
                          {80, std::nullopt},
                          {81, "the port is already in use on this Mac"},
                          {82, "that address isn't one of this Mac's"},
                      }));
    controller->stop();
}

// The runtime log's lines for each listener, whole, as the runner's log
// carries them under "Runtime".
TEST_F(PortForwardFixture, ListenersLogWhereTheyListenOrWhyTheyCouldNot)
{
    TakenPort taken;
    std::uint16_t udpTaken = 0;
    // A bound datagram socket is enough to take the UDP port; TakenPort holds a TCP port, which
    // UDP doesn't share.
    const int udpHolder = testing::bindLoopback(SOCK_DGRAM, udpTaken);
    const std::uint16_t free = freePort();
    auto udpForward = forward("127.0.0.1", udpTaken, 53);
    udpForward.proto = PortForwardConfig::PortProtocol::udp;
    auto controller = HostPortForwardController::make(
        {forward("127.0.0.1", free, 80), forward("127.0.0.1", taken.port, 81), forward("192.0.2.1", free, 82),
         udpForward},
        dialer);
    std::vector<runtime::LogLine> lines;
    std::mutex linesMutex;
    // The sink writes to locals of this test, so it is removed below before they go out of scope.
    // The mutex covers lines logged from other threads.
    runtime::setRuntimeLogSink([&](const runtime::LogLine& line) {
        std::lock_guard guard(linesMutex);
        lines.push_back(line);
    });
    std::vector<std::optional<std::string>> reasons;
    controller->onListenerState = [&](const PortForwardConfig&, std::optional<std::string> reason) {
        reasons.push_back(std::move(reason));
    };
    controller->start();
    controller->stop();
    runtime::setRuntimeLogSink(nullptr);
    ::close(udpHolder);

    // Level and text are joined so that one comparison checks both, their order, and that no
    // further line was logged.
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        EXPECT_EQ(line.category, "Runtime");
        texts.push_back(std::string(runtime::logLevelName(line.level)) + " " + line.text);
    }
    const std::string taken81 = std::to_string(taken.port);
    const std::string free82 = std::to_string(free);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "INFO [PortForward] Listening 127.0.0.1:" + free82 + " -> guest:80",
                         "ERROR [PortForward] Could not listen on 127.0.0.1:" + taken81 + ": Address already in use",
                         "ERROR [PortForward] Could not listen on 192.0.2.1:" + free82 +
                             ": Cannot assign requested address",
                         "ERROR [PortForward] Could not listen on 127.0.0.1:" + std::to_string(udpTaken) +
                             ": Address already in use",
                     }));
    // The owner still gets the reasons worded for the user.
    EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{
                           std::nullopt,
                           "the port is already in use on this Mac",
                           "that address isn't one of this Mac's",
                           "the port is already in use on this Mac",
                       }));
}

TEST_F(PortForwardFixture, RelaysHalfCloseAndDeliversTheReply)
{
    TunnelAgent agent(endpoints, "OK\r\n");
    const std::uint16_t port = freePort();
    auto controller = HostPortForwardController::make({forward("127.0.0.1", port, 8080)}, dialer);
    controller->start();
    // The client blocks in recv until the reply ends, so it runs on its own thread while this one
    // runs the main loop that the dial needs.
    auto client = std::async(std::launch::async, [&] {
        int fd = connectLoopback(port);
        ::send(fd, "request", 7, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string reply = readAll(fd);
        ::close(fd);
        return reply;
    });
    dispatch::runMainLoopUntil([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(10));
    EXPECT_EQ(client.get(), "pong:request");
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"CONNECT 8080\r"});
    // The client can see the end of the reply before the relay's finish has removed its entry, so
    // the count needs a wait.
    dispatch::runMainLoopUntil([&] { return controller->activeRelays() == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(controller->activeRelays(), 0u);
    controller->stop();
}

TEST_F(PortForwardFixture, RefusedDialDropsTheClientAndKeepsListening)
{
    TunnelAgent refusing(endpoints, "ERROR Connection to localhost:8080 failed\r\n");
    const std::uint16_t port = freePort();
    auto controller = HostPortForwardController::make({forward("127.0.0.1", port, 8080)}, dialer);
    controller->start();
    // The second round shows that the failed first dial left the listener running.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto client = std::async(std::launch::async, [&] {
            int fd = connectLoopback(port);
            // Tells a refused connection from an accepted one closed without data; only the latter
            // gives the expected empty string.
            if (fd < 0) return std::string("<refused>");
            std::string reply = readAll(fd);
            ::close(fd);
            return reply;
        });
        dispatch::runMainLoopUntil(
            [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(10));
        EXPECT_EQ(client.get(), "");
    }
    EXPECT_EQ(refusing.lines().size(), 2u);
    controller->stop();
}

TEST_F(PortForwardFixture, StopDuringADialClosesTheLateTunnel)
{
    TunnelAgent agent(endpoints, "OK\r\n", std::chrono::milliseconds(600));
    const std::uint16_t port = freePort();
    auto controller = HostPortForwardController::make({forward("127.0.0.1", port, 22)}, dialer);
    controller->start();
    int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    // Once the agent has the request line the dial is under way, so stop() lands before
    // tunnelOpened can register a relay.
    dispatch::runMainLoopUntil([&] { return agent.lines().size() == 1; }, std::chrono::seconds(5));
    controller->stop();
    // When the dial completes, tunnelOpened finds stopped_ set and closes both ends; the loop must
    // run for the dial to get that far.
    dispatch::runMainLoopUntil([&] { return agent.sawUnusedTunnelClosed(); }, std::chrono::seconds(5));
    EXPECT_TRUE(agent.sawUnusedTunnelClosed());
    EXPECT_EQ(controller->activeRelays(), 0u);
    EXPECT_EQ(readAll(client), "");
    ::close(client);
    // The listening socket has been shut down, so a new connection is refused.
    EXPECT_EQ(connectLoopback(port), -1);
}

// A stream in full flow when the forwards stop: the client's sends fail and
// it reads its end of stream, the agent's side reaches its end too (its
// server joins at the end of the test), and the relay's failed writes into
// the shut sockets end nothing else.
TEST_F(PortForwardFixture, StopEndsARelayInFullFlow)
{
    TunnelAgent agent(endpoints, "OK\r\n");
    const std::uint16_t port = freePort();
    auto controller = HostPortForwardController::make({forward("127.0.0.1", port, 8080)}, dialer);
    controller->start();
    int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    std::atomic<std::uint64_t> sent{0};
    auto writer = std::async(std::launch::async, [&] {
        const std::string chunk(65536, 'x');
        for (;;) {
            // Without MSG_NOSIGNAL a send after stop() could raise SIGPIPE and end the test
            // process.
            ssize_t put = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (put <= 0) return;
            sent += static_cast<std::uint64_t>(put);
        }
    });
    // Well past what the sockets and the relay hold: the stream is moving.
    dispatch::runMainLoopUntil([&] { return sent.load() > 8u * 1024 * 1024; }, std::chrono::seconds(20));
    // The bound is 8 x 1024 x 1024 = 8388608 bytes, as much as 128 full chunks of 65536.
    ASSERT_GT(sent.load(), 8u * 1024 * 1024);
    controller->stop();
    dispatch::runMainLoopUntil([&] { return writer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(10));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    char byte;
    // Either ending will do: 0 for an orderly end of stream, -1 for a reset caused by data left
    // unread.
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    // stop() empties the maps before it returns, so this needs no wait for the bridge's finish.
    EXPECT_EQ(controller->activeRelays(), 0u);
}

TEST_F(PortForwardFixture, StopDuringAUDPDialClosesTheLateTunnel)
{
    TunnelAgent agent(endpoints, "OK\r\n", std::chrono::milliseconds(600));
    const std::uint16_t port = freePort(SOCK_DGRAM);
    sockaddr_in address = testing::loopbackAddress(port);
    auto config = forward("127.0.0.1", port, 53);
    config.proto = PortForwardConfig::PortProtocol::udp;
    auto controller = HostPortForwardController::make({config}, dialer);
    // Starts as a text no listener reports, so nullopt below proves that the callback ran.
    std::optional<std::string> state = std::string("unset");
    controller->onListenerState = [&](const PortForwardConfig&, std::optional<std::string> reason) { state = reason; };
    controller->start();
    EXPECT_EQ(state, std::nullopt);

    int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(client, "q", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    dispatch::runMainLoopUntil([&] { return agent.lines().size() == 1; }, std::chrono::seconds(5));
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"CONNECT-UDP 53\r"});  // the line ends in CR LF
    // Unlike a TCP relay, a UDP flow counts while its tunnel is still being dialled.
    EXPECT_EQ(controller->activeRelays(), 1u);
    controller->stop();
    EXPECT_EQ(controller->activeRelays(), 0u);
    dispatch::runMainLoopUntil([&] { return agent.sawUnusedTunnelClosed(); }, std::chrono::seconds(5));
    EXPECT_TRUE(agent.sawUnusedTunnelClosed());
    ::close(client);
}

}  // namespace
}  // namespace corvane::agent
