#include "agents/macos/server/tunnel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "agents/macos/server/test_guest.h"
#include "base/stream_socket_fixture.h"

namespace corvane::macagent {
namespace {

using testing::LogCapture;
using testing::MacGuest;

TEST(TunnelLine, OnlyConnectWithAPortIsValid)
{
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"CONNECT 22\r", 22},
        {"CONNECT 22", 22},
        {"CONNECT  22", 22},
        {"CONNECT +22", 22},
        {"  CONNECT 65535  ", 65535},
        {"connect 22", std::nullopt},
        {"CONNECT 0", std::nullopt},
        {"CONNECT 65536", std::nullopt},
        {"CONNECT 22 x", std::nullopt},
        {"CONNECT\t22", std::nullopt},
        {"CONNECT-UDP 53", std::nullopt},
        {"CONNECT-UNIX /run/docker.sock", std::nullopt},
        {"CONNECT -22", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, port] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseConnectLine(line), port);
    }
}

// A loopback TCP service that answers what it read once the client ended its side.
class LoopbackService {
public:
    LoopbackService()
    {
        sockaddr_in address{};
        fd_ = corvane::testing::listenOnLoopback(4, address);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            received_ = testing::readAll(client);
            testing::sendText(client, "reply to " + received_);
            ::close(client);
        });
    }
    ~LoopbackService()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string received()
    {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string received_;
};

class TunnelServerTest : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }

    std::string exchange(std::string_view bytes) { return testing::exchange(guest_.root(), 1101, bytes, 0x11223344); }

    MacGuest guest_;
    LogCapture log_;
    AgentTunnelServer server_{1101};
};

TEST_F(TunnelServerTest, ATunnelRelaysEarlyBytesAndTheReplyAfterTheHostsHalfClose)
{
    EXPECT_TRUE(log_.contains("[AgentTunnelServer] Listening on vsock port 1101"));
    LoopbackService service;
    const int fd = testing::dialPort(guest_.root(), 1101);
    // The request, and bytes sent before the reply was read.
    testing::sendText(fd, agent::syncSentinel(0x11223344) + "CONNECT " + std::to_string(service.port()) +
                              "\r\nearly bytes");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(testing::readAll(fd), "OK\r\nreply to early bytes");
    ::close(fd);
    EXPECT_EQ(service.received(), "early bytes");
    EXPECT_TRUE(log_.waitFor("[AgentTunnelServer][Session:11223344] Received Sync Sentinel"));
}

TEST_F(TunnelServerTest, RefusalsAreOneErrorLine)
{
    EXPECT_EQ(exchange("CONNECT-UDP 53\n"), "ERROR Invalid CONNECT command\r\n");
    EXPECT_EQ(exchange("connect 22\r\n"), "ERROR Invalid CONNECT command\r\n");
    // Port 1 on loopback has no listener here: refused at once, not after 5 s.
    EXPECT_EQ(exchange("CONNECT 1\n"), "ERROR Connection to localhost:1 failed\r\n");
}

TEST_F(TunnelServerTest, ALineOf1024BytesIsReadAndALongerOneEndsTheTunnel)
{
    std::string line = "CONNECT 1";
    line += std::string(1024 - line.size(), ' ');
    EXPECT_EQ(exchange(line + "\n"), "ERROR Connection to localhost:1 failed\r\n");
    EXPECT_EQ(exchange(std::string(1025, 'x')), "");
    EXPECT_TRUE(log_.waitFor("[AgentTunnelServer] Tunnel error: invalidHandshake"));
}

TEST_F(TunnelServerTest, AWrongFirstByteGetsNoReply)
{
    const int fd = testing::dialPort(guest_.root(), 1101);
    testing::sendText(fd, "CONNECT 22\n");
    EXPECT_EQ(testing::readAll(fd), "");
    ::close(fd);
    EXPECT_TRUE(log_.waitFor("[AgentTunnelServer] Rejecting connection: missing Sync Sentinel"));
}

}  // namespace
}  // namespace corvane::macagent
