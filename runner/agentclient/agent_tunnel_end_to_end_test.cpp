// The tunnel socket and a TCP forward against the real Linux guest agent's
// tunnel server in a simulated guest.
#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>

// The agent's tunnel server runs in this process; the fixture's way of
// starting the agent program is not used here, so its default path need not
// be the built one.
#ifndef CORVANE_AGENT_BINARY
#define CORVANE_AGENT_BINARY "corvane-agent"
#endif
#include "agents/linux/simulated_guest.h"
#include "agents/linux/tunnel_server.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/run_socket_directory.h"
#include "runner/agentclient/loopback_fixture.h"
#include "runner/agentclient/port_forward.h"
#include "runner/agentclient/tunnel_socket.h"
#include "runner/agentclient/udp_forward.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// A guest service on loopback that reads until the host's end of stream and
// then answers "pong:" with what it read: it only answers after a half-close.
struct AnswerAfterEOF {
    std::uint16_t port = 0;
    int fd = testing::bindLoopback(SOCK_STREAM, port, 8);
    std::thread thread;
    AnswerAfterEOF()
    {
        thread = std::thread([this] {
            for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
                std::string received;
                char buffer[4096];
                for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
                const std::string reply = "pong:" + received;
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~AnswerAfterEOF()
    {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

// A guest UDP service on loopback answering each datagram with "pong:" and
// what it held.
struct UDPEcho {
    std::uint16_t port = 0;
    int fd = testing::bindLoopback(SOCK_DGRAM, port);
    std::thread thread;
    UDPEcho()
    {
        thread = std::thread([this] {
            char buffer[70000];
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got <= 0) return;
                const std::string reply = "pong:" + std::string(buffer, static_cast<std::size_t>(got));
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        });
    }
    ~UDPEcho()
    {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
};

// A host UDP client bound to loopback, with a receive time-out.
struct UDPClient {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    UDPClient()
    {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~UDPClient() { ::close(fd); }
    void send(std::uint16_t port, const std::string& datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::string receive()
    {
        char buffer[70000];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        return got < 0 ? "<nothing>" : std::string(buffer, static_cast<std::size_t>(got));
    }
};

// Sends `request` on a fresh connection, half-closes and reads to the end,
// with the main loop running so dials complete.
template <class Connect>
std::string converse(Connect connect, const std::string& request)
{
    auto client = std::async(std::launch::async, [&] {
        int fd = connect();
        if (fd < 0) return std::string("<refused>");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string received;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
        ::close(fd);
        return received;
    });
    dispatch::runMainLoopUntil([&] { return client.wait_for(0s) == std::future_status::ready; }, 20s);
    return client.get();
}

class RealAgentTunnels : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_shared<TunnelServer>(listenVsock(1101), log_);
        thread_ = std::thread([s = server_] { s->serve(); });
    }
    void TearDown() override
    {
        server_->shutdown();
        thread_.join();
    }

    testing::SimulatedGuest guest_;
    Logger log_{false, nullptr};
    std::shared_ptr<TunnelServer> server_;
    std::thread thread_;
    CorvaneTunnelDialerPtr dialer_ = std::make_shared<CorvaneTunnelDialer>(
        std::make_shared<vz::VirtioSocketDevice>(guest_.host("/dev/vsock")), 0x11223344);
};

int connectUnix(const std::filesystem::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(RealAgentTunnels, TunnelSocketRelaysHalfCloseAndRelaysTheAgentsRefusal)
{
    AnswerAfterEOF service;
    auto dialer = dialer_;
    auto socket = RunnerTunnelSocket::make(platform::runSocketDirectory() / "e2e.sock", std::nullopt, [dialer] { return dialer; });
    socket->start();
    auto connect = [&] { return connectUnix(socket->socketPath()); };
    EXPECT_EQ(converse(connect, "CONNECT " + std::to_string(service.port) + "\nping"), "OK\npong:ping");
    EXPECT_EQ(converse(connect, "CONNECT 1\n"), "ERROR Tunnel dial failed: ERROR Connection to localhost:1 failed\n");
    socket->stop();
}

TEST_F(RealAgentTunnels, TCPForwardDeliversTheReplyAfterTheClientsHalfClose)
{
    AnswerAfterEOF service;
    const std::uint16_t hostPort = testing::freePort();

    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = hostPort;
    forward.guestPort = service.port;
    forward.enabled = true;
    auto controller = HostPortForwardController::make({forward}, dialer_);
    controller->start();
    auto connect = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = testing::loopbackAddress(hostPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    EXPECT_EQ(converse(connect, "GET / HTTP/1.0\r\n\r\n"), "pong:GET / HTTP/1.0\r\n\r\n");
    controller->stop();
}

// Megabytes each way, through both relays of the tunnel socket and of a TCP
// forward (the runner's, then the agent's), arrive whole and in order, the
// answer after the request's end as before.
TEST_F(RealAgentTunnels, BulkStreamsArriveWholeBothWays)
{
    AnswerAfterEOF service;
    std::string request(6 * 1024 * 1024 + 3, '\0');
    std::uint32_t state = 12345;
    for (char& byte : request) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }

    auto dialer = dialer_;
    auto socket = RunnerTunnelSocket::make(platform::runSocketDirectory() / "bulk.sock", std::nullopt,
                                           [dialer] { return dialer; });
    socket->start();
    const std::string viaSocket = converse([&] { return connectUnix(socket->socketPath()); },
                                           "CONNECT " + std::to_string(service.port) + "\n" + request);
    EXPECT_EQ(viaSocket.size(), 3 + 5 + request.size());
    EXPECT_TRUE(viaSocket == "OK\npong:" + request);
    socket->stop();

    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = testing::freePort();
    forward.guestPort = service.port;
    forward.enabled = true;
    auto controller = HostPortForwardController::make({forward}, dialer_);
    controller->start();
    const std::string viaForward = converse(
        [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = testing::loopbackAddress(forward.hostPort);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        },
        request);
    EXPECT_EQ(viaForward.size(), 5 + request.size());
    EXPECT_TRUE(viaForward == "pong:" + request);
    controller->stop();
}

PortForwardConfig udpForward(std::uint16_t hostPort, std::uint16_t guestPort)
{
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = hostPort;
    forward.guestPort = guestPort;
    forward.enabled = true;
    forward.proto = PortForwardConfig::PortProtocol::udp;
    return forward;
}

TEST_F(RealAgentTunnels, UDPForwardRelaysDatagramsPerFlowInOrder)
{
    UDPEcho service;
    const std::uint16_t hostPort = testing::freePort(SOCK_DGRAM);
    auto controller = HostPortForwardController::make({udpForward(hostPort, service.port)}, dialer_);
    std::optional<std::string> state = std::string("unset");
    controller->onListenerState = [&](const PortForwardConfig&, std::optional<std::string> reason) { state = reason; };
    controller->start();
    EXPECT_EQ(state, std::nullopt);  // ready

    UDPClient first, second;
    // Sent before the flow's tunnel exists: kept and delivered in order.
    first.send(hostPort, "one");
    first.send(hostPort, "two");
    second.send(hostPort, "other");
    auto replies = std::async(std::launch::async, [&] {
        std::vector<std::string> got{first.receive(), first.receive(), second.receive()};
        return got;
    });
    dispatch::runMainLoopUntil([&] { return replies.wait_for(0s) == std::future_status::ready; }, 20s);
    EXPECT_EQ(replies.get(), (std::vector<std::string>{"pong:one", "pong:two", "pong:other"}));
    EXPECT_EQ(controller->activeRelays(), 2u);  // one flow per remote address

    // An empty datagram is dropped without ending the flow.
    first.send(hostPort, "");
    first.send(hostPort, "three");
    EXPECT_EQ(first.receive(), "pong:three");
    controller->stop();
    EXPECT_EQ(controller->activeRelays(), 0u);
}

TEST_F(RealAgentTunnels, UDPFlowsCloseAfterTwoMinutesOfSilence)
{
    UDPEcho service;
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    const std::uint16_t hostPort = testing::freePort(SOCK_DGRAM);
    auto controller = HostPortForwardController::make({udpForward(hostPort, service.port)}, dialer_);
    controller->start();
    UDPClient quiet, chatty;
    auto exchange = [&](UDPClient& client, const std::string& datagram) {
        client.send(hostPort, datagram);
        auto reply = std::async(std::launch::async, [&] { return client.receive(); });
        dispatch::runMainLoopUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 20s);
        return reply.get();
    };
    // One idle check: the clock moves 30 s and the open flows' next checks
    // are scheduled again before the next step.
    auto check = [&] {
        clock->advance(30s);
        dispatch::runMainLoopUntil([&] {
            auto next = clock->nextDeadline();
            return controller->activeRelays() == 0 || (next && *next > clock->now());
        }, 5s);
    };
    EXPECT_EQ(exchange(quiet, "a"), "pong:a");
    EXPECT_EQ(exchange(chatty, "b"), "pong:b");
    ASSERT_EQ(controller->activeRelays(), 2u);
    for (int step = 1; step <= 3; ++step) {
        check();  // 30, 60, 90 s after the first datagrams
        EXPECT_EQ(exchange(chatty, "keep"), "pong:keep");
    }
    EXPECT_EQ(controller->activeRelays(), 2u);
    check();  // 120 s: "quiet" has been silent long enough, "chatty" spoke 30 s ago
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return controller->activeRelays() == 1; }, 5s));
    check();
    check();  // 90 s after "chatty" last spoke
    EXPECT_EQ(controller->activeRelays(), 1u);
    check();  // 120 s
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return controller->activeRelays() == 0; }, 5s));
    controller->stop();
}

}  // namespace
}  // namespace corvane::agent
