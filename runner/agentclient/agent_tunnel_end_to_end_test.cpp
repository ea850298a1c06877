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
#include "platform/dispatch/queue.h"
#include "runner/agentclient/port_forward.h"
#include "runner/agentclient/socket_folder.h"
#include "runner/agentclient/tunnel_socket.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// A guest service on loopback that reads until the host's end of stream and
// then answers "pong:" with what it read: it only answers after a half-close.
struct AnswerAfterEOF {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    std::thread thread;
    AnswerAfterEOF()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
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
    auto socket = RunnerTunnelSocket::make(runSocketDirectory() / "e2e.sock", std::nullopt, [dialer] { return dialer; });
    socket->start();
    auto connect = [&] { return connectUnix(socket->socketPath()); };
    EXPECT_EQ(converse(connect, "CONNECT " + std::to_string(service.port) + "\nping"), "OK\npong:ping");
    EXPECT_EQ(converse(connect, "CONNECT 1\n"), "ERROR Tunnel dial failed: ERROR Connection to localhost:1 failed\n");
    socket->stop();
}

TEST_F(RealAgentTunnels, TCPForwardDeliversTheReplyAfterTheClientsHalfClose)
{
    AnswerAfterEOF service;
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t hostPort = ntohs(address.sin_port);
    ::close(probe);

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
        sockaddr_in target = address;
        target.sin_port = htons(hostPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    EXPECT_EQ(converse(connect, "GET / HTTP/1.0\r\n\r\n"), "pong:GET / HTTP/1.0\r\n\r\n");
    controller->stop();
}

}  // namespace
}  // namespace corvane::agent
