/*
 * Runs a real TunnelServer on simulated vsock port 1101 and talks to it from both ends. The
 * fixture starts serve() on its own thread; open() plays the host by sending the sentinel and a
 * request line, while LoopbackService or a Unix listener plays the guest service. The tests then
 * compare what each end receives, including the refusals, the half-closed streams and the framed
 * datagrams. TearDown stops the server and waits for its detached connection threads, which still
 * use the fixture's logger.
 */
#include "agents/linux/tunnel_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "agents/linux/simulated_guest.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::SimulatedGuest;

// A loopback listener of the guest's services; port 0 picks a free one.
struct LoopbackService {
    explicit LoopbackService(int family = AF_INET, int type = SOCK_STREAM) {
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            // Keeps the socket to IPv6 alone, so it can't answer the IPv4 dial that the tunnel
            // tries first.
            const int only = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            length = sizeof *v6;
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        // Datagram sockets have no listen. For streams the backlog lets the tunnel's connect
        // finish before the test calls acceptOne().
        if (type == SOCK_STREAM) ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // bind was given port 0, so the port the kernel picked is read back with getsockname, in
        // network byte order.
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~LoopbackService() { ::close(fd); }
    // Blocks until the tunnel dials; the caller closes the returned descriptor.
    int acceptOne() const { return ::accept(fd, nullptr, nullptr); }
    int fd;
    int port;
};

// Has no timeout: it returns with n bytes, or with fewer once the stream ends or fails.
std::string readSome(int fd, std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

class TunnelServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener is made here and not on the thread, so the port is already open when a test
        // dials it.
        server_ = std::make_shared<TunnelServer>(listenVsock(1101), log_);
        thread_ = std::thread([s = server_] { s->serve(); });
    }
    void TearDown() override {
        // The order matters: shutdown() makes serve() return, the join waits for that, and only
        // then can no new connection raise the count that is awaited.
        server_->shutdown();
        thread_.join();
        testing::waitUntilZero([&] { return server_->activeTunnels(); });
    }
    // Sentinel and line go out without waiting for a reply. Text after the newline in `line` is
    // already tunnel data.
    std::unique_ptr<HostSocket> open(const std::string& line) {
        auto socket = std::make_unique<HostSocket>(guest_.host("/dev/vsock/1101"));
        socket->sendSentinel();
        socket->send(line);
        return socket;
    }

    SimulatedGuest guest_;
    Logger log_;
    // Declared after log_, whose sink it sets in its constructor.
    testing::LogLines lines_{log_};
    std::shared_ptr<TunnelServer> server_;
    std::thread thread_;
};

TEST_F(TunnelServerTest, BadRequestsGetTheirErrorLines) {
    // Binding and closing a listener yields a port on which, most likely, nothing listens when the
    // tunnel dials it.
    LoopbackService closedSoon;
    const int freePort = closedSoon.port;
    ::close(closedSoon.fd);
    // Stops the destructor from closing the old number again, which may by then belong to another
    // socket.
    closedSoon.fd = -1;
    struct Case {
        std::string line, reply;
    } cases[] = {
        {"CONNECT 0\r\n", "ERROR Invalid CONNECT command\r\n"},
        {"CONNECT 65536\r\n", "ERROR Invalid CONNECT command\r\n"},
        {"CONNECT\r\n", "ERROR Invalid CONNECT command\r\n"},
        {"CONNECT ssh\r\n", "ERROR Invalid CONNECT command\r\n"},
        {"connect 22\r\n", "ERROR Invalid CONNECT command\r\n"},
        {"OPEN 22\r\n", "ERROR Invalid CONNECT command\r\n"},
        {"CONNECT-UDP 0\r\n", "ERROR Invalid CONNECT-UDP command\r\n"},
        {"CONNECT-UNIX run/x.sock\r\n", "ERROR CONNECT-UNIX needs an absolute path\r\n"},
        {"CONNECT-UNIX\r\n", "ERROR CONNECT-UNIX needs an absolute path\r\n"},
        {"CONNECT-UNIX /run/nothing.sock\r\n", "ERROR Connection to /run/nothing.sock failed\r\n"},
        {"CONNECT " + std::to_string(freePort) + "\r\n", "ERROR Connection to localhost:" + std::to_string(freePort) + " failed\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // readAll returns everything up to the close, so this also shows that nothing follows the
        // error line.
        EXPECT_EQ(open(c.line)->readAll(), c.reply);
    }
}

TEST_F(TunnelServerTest, ConnectReachesTheServiceAndKeepsBytesSentBehindTheLine) {
    LoopbackService service;
    // The spaces and the bare line feed check the trimming. The early bytes go out in the same
    // send as the line, so the server's reader may already hold them when bridging starts.
    auto host = open("CONNECT " + std::to_string(service.port) + "  \nearly bytes");
    const int target = service.acceptOne();
    ASSERT_GE(target, 0);
    EXPECT_EQ(host->readExactly(4), "OK\r\n");
    EXPECT_EQ(readSome(target, 11), "early bytes");
    ::send(target, "greeting", 8, 0);
    EXPECT_EQ(host->readExactly(8), "greeting");
    // The service ends its side: the host still gets everything, then the end,
    // and may go on sending.
    ::send(target, "last", 4, 0);
    ::shutdown(target, SHUT_WR);
    // The service's end of stream reaches the host while the other direction stays open, as the
    // next lines show.
    EXPECT_EQ(host->readAll(std::chrono::seconds(5)), "last");
    host->send("after");
    host->shutdownWrite();
    // Asks for more than the 5 bytes sent, so it returns only once the host's shutdownWrite has
    // come through as well.
    EXPECT_EQ(readSome(target, 100), "after");
    ::close(target);
}

TEST_F(TunnelServerTest, ConnectFallsBackToIPv6Loopback) {
    LoopbackService service(AF_INET6);
    // Nothing listens on 127.0.0.1 at that port (most likely); [::1] answers.
    auto host = open("CONNECT " + std::to_string(service.port) + "\r\n");
    const int target = service.acceptOne();
    EXPECT_EQ(host->readExactly(4), "OK\r\n");
    ::close(target);
}

TEST_F(TunnelServerTest, TheRequestLineMayHold1024BytesBeforeItsNewline) {
    {
        // "CONNECT 1" has 9 bytes, so 1,015 spaces make 1,024 before the newline. The line is
        // accepted and trimmed, and what fails is the dial to port 1.
        auto host = open("CONNECT 1" + std::string(1024 - 9, ' ') + "\n");
        EXPECT_EQ(host->readAll(), "ERROR Connection to localhost:1 failed\r\n");
    }
    auto tooLong = open("CONNECT 1" + std::string(1025 - 9, ' ') + "\n");
    // One space more and the line is refused while being read: the connection closes without an
    // ERROR line, and only the log gives the reason.
    EXPECT_EQ(tooLong->readAll(), "");
    EXPECT_TRUE(lines_.waitFor("WARN [Tunnel][0a0b0c0d] reading CONNECT: line too long"));
}

TEST_F(TunnelServerTest, UnixSocketsAreGuestPaths) {
    // The request names the path as the guest sees it; the listener sits at the same path below
    // the temporary root.
    std::filesystem::create_directories(guest_.host("/run/docker"));
    auto listener = listenUnix(guest_.host("/run/docker/docker.sock"));
    auto host = open("CONNECT-UNIX /run/docker/docker.sock\r\nping");
    auto accepted = listener->accept();
    EXPECT_EQ(host->readExactly(4), "OK\r\n");
    char buffer[4];
    readFull(*accepted.conn, buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST_F(TunnelServerTest, UDPFramesAreDatagramsBothWaysAndAQuietServiceEndsTheTunnel) {
    LoopbackService service(AF_INET, SOCK_DGRAM);
    // Set before the tunnel opens, because handle() reads it when the bridging starts.
    server_->udpIdle = std::chrono::milliseconds(400);
    auto host = open("CONNECT-UDP " + std::to_string(service.port) + "\r\n");
    EXPECT_EQ(host->readExactly(4), "OK\r\n");
    // The length is given because the text holds zero bytes: 2 + 5 for "hello" and 2 for the empty
    // frame make 9.
    host->send(std::string("\x00\x05hello\x00\x00", 9));
    char datagram[65536];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // Also records the tunnel's own UDP address, to which the service sends its answers below.
    EXPECT_EQ(::recvfrom(service.fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 5);
    EXPECT_EQ(std::string(datagram, 5), "hello");
    EXPECT_EQ(::recv(service.fd, datagram, sizeof datagram, 0), 0);  // the empty frame
    ::sendto(service.fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    // The literal is split because "\x03abc" would be read as one long hex escape.
    EXPECT_EQ(host->readExactly(5), std::string("\x00\x03" "abc", 5));
    // The largest datagram IPv4 carries arrives as one frame.
    const std::string big(65507, 'b');
    // 65,535 less 20 bytes of IP header and 8 of UDP header leaves 65,507, or 0xFFE3; with the
    // 2-byte length the frame has 65,509.
    ASSERT_EQ(::sendto(service.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength), 65507);
    const std::string frame = host->readExactly(65509);
    EXPECT_EQ(frame.substr(0, 2), "\xff\xe3");
    EXPECT_EQ(frame.substr(2), big);
    // The host keeps talking, the service stays quiet: the tunnel ends.
    const auto start = std::chrono::steady_clock::now();
    // Three sends 150 ms apart take 450 ms, longer than the idle limit of 400 ms, so a limit
    // renewed by host traffic would still be running.
    for (int i = 0; i < 3; ++i) {
        host->send(std::string("\x00\x01x", 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(host->readAll(std::chrono::seconds(5)), "");
    // Below the 5 s that readAll may wait, so the tunnel's own close ended the read and not the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(TunnelDefaults, UDPIdleIs120Seconds) {
    SimulatedGuest guest;
    Logger log;
    // A plain local object will do, since serve(), which needs a shared_ptr, isn't called.
    TunnelServer server(listenVsock(1101), log);
    EXPECT_EQ(server.udpIdle, std::chrono::seconds(120));
}

}  // namespace
}  // namespace corvane::agent
