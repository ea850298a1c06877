#include "runner/agentclient/tunnel_socket.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/dispatch/queue.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"
#include "runner/agentclient/datagram_frame.h"
#include "runner/agentclient/tunnel_agent_fixture.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TunnelAgent;

// ----- Datagram framing -------------------------------------------------------

TEST(DatagramFrame, LengthPrefixLimitsAndSplitting)
{
    EXPECT_EQ(encodeDatagramFrame(""), std::string("\0\0", 2));
    EXPECT_EQ(encodeDatagramFrame("abc"), std::string("\0\3abc", 5));
    const std::string largest(65535, 'x');
    const std::string frame = encodeDatagramFrame(largest);
    ASSERT_EQ(frame.size(), 65537u);
    EXPECT_EQ(frame.substr(0, 2), "\xFF\xFF");
    EXPECT_THROW(encodeDatagramFrame(std::string(65536, 'x')), std::length_error);

    // Frames arriving in arbitrary pieces come out whole, one per datagram.
    const std::string stream = encodeDatagramFrame("one") + encodeDatagramFrame("") + frame;
    DatagramFrameSplitter splitter;
    std::vector<std::string> datagrams;
    for (std::size_t at = 0; at < stream.size(); at += 7)
        splitter.feed(std::string_view(stream).substr(at, 7), [&](std::string d) { datagrams.push_back(std::move(d)); });
    EXPECT_EQ(datagrams, (std::vector<std::string>{"one", "", largest}));
    EXPECT_EQ(splitter.pendingBytes(), 0u);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([&] {
        const std::string bytes = frame + std::string("\0\5ab", 4);  // the second frame ends early
        for (std::size_t at = 0; at < bytes.size();) at += static_cast<std::size_t>(::send(fds[1], bytes.data() + at, bytes.size() - at, 0));
        ::shutdown(fds[1], SHUT_WR);
    });
    EXPECT_EQ(readDatagramFrame(fds[0]), largest);
    EXPECT_EQ(readDatagramFrame(fds[0]), std::nullopt);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// ----- Tunnel sockets -------------------------------------------------------------

int connectTo(const fs::path& path)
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

// Connects, sends `request` (then half-closes when asked) and reads until
// the socket closes, with the main loop running so dials complete.
std::string converse(const fs::path& path, const std::string& request, bool halfClose = true)
{
    auto client = std::async(std::launch::async, [&] {
        int fd = connectTo(path);
        if (fd < 0) return std::string("<refused>");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (halfClose) ::shutdown(fd, SHUT_WR);
        std::string received;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
        ::close(fd);
        return received;
    });
    dispatch::runMainLoopUntil([&] { return client.wait_for(0s) == std::future_status::ready; }, 30s);
    return client.get();
}

struct TunnelSocketFixture : ::testing::Test {
    corvane::testing::TempHome home;
    fs::path endpoints = home.home() / "vsock";
    CorvaneTunnelDialerPtr dialer =
        std::make_shared<CorvaneTunnelDialer>(std::make_shared<vz::VirtioSocketDevice>(endpoints), 0x0A0B0C0D);

    RunnerTunnelSocketPtr startSocket(std::optional<CorvaneTunnelTarget> fixed = std::nullopt,
                                      TunnelSocketLimits limits = {}, bool agentConnected = true)
    {
        auto provider = [this, agentConnected]() { return agentConnected ? dialer : nullptr; };
        const std::string name = fixed ? "0f0e.docker.sock" : "0f0e.sock";
        auto socket = RunnerTunnelSocket::make(platform::runSocketDirectory() / name, fixed, provider, limits);
        socket->start();
        return socket;
    }
};

TEST_F(TunnelSocketFixture, ListensPrivatelyAndStopsCleanly)
{
    TunnelAgent agent(endpoints, "OK\r\n");
    auto socket = startSocket();
    struct stat info {};
    ASSERT_EQ(::stat(socket->socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A bridged connection outlives stop.
    auto client = std::async(std::launch::async, [&] {
        int fd = connectTo(socket->socketPath());
        const std::string request = "CONNECT 8080\n";
        ::send(fd, request.data(), request.size(), 0);
        char ok[3];
        ::recv(fd, ok, 3, MSG_WAITALL);
        return fd;
    });
    dispatch::runMainLoopUntil([&] { return client.wait_for(0s) == std::future_status::ready; }, 10s);
    int bridged = client.get();
    socket->stop();
    socket->stop();
    EXPECT_FALSE(fs::exists(socket->socketPath()));
    EXPECT_EQ(connectTo(socket->socketPath()), -1);
    ::send(bridged, "late", 4, 0);
    ::shutdown(bridged, SHUT_WR);
    std::string received;
    char buffer[64];
    for (ssize_t got; (got = ::recv(bridged, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
    ::close(bridged);
    EXPECT_EQ(received, "pong:late");
}

TEST_F(TunnelSocketFixture, PathOf104BytesIsTooLong)
{
    const fs::path folder = provisioning::privateSocketDirectory();
    auto pathOf = [&](std::size_t bytes) {
        std::string path = (folder / "").string();
        return fs::path(path + std::string(bytes - path.size() - 5, 's') + ".sock");
    };
    auto tooLong = RunnerTunnelSocket::make(pathOf(104), std::nullopt, [] { return nullptr; });
    try {
        tooLong->start();
        ADD_FAILURE() << "a 104-byte path was bound";
    } catch (const RunnerTunnelSocketError& error) {
        EXPECT_TRUE(error.is(RunnerTunnelSocketErrorCode::pathTooLong));
        EXPECT_EQ(error.localizedDescription(),
                  "The socket's path is 104 bytes, more than the 103 macOS allows: " + pathOf(104).string());
    }
    auto fits = RunnerTunnelSocket::make(pathOf(103), std::nullopt, [] { return nullptr; });
    fits->start();
    EXPECT_TRUE(fs::exists(pathOf(103)));
    fits->stop();
}

TEST_F(TunnelSocketFixture, SuccessRelaysHalfCloseAndTheGuestsAnswer)
{
    TunnelAgent agent(endpoints, "OK\r\n");
    auto socket = startSocket();
    // A CR before the LF is allowed; 1023 bytes before the LF still parse.
    EXPECT_EQ(converse(socket->socketPath(), "CONNECT 22\r\nping"), "OK\npong:ping");
    const std::string padded = "CONNECT-UNIX /run/a b.sock" + std::string(1023 - 26, ' ');
    EXPECT_EQ(converse(socket->socketPath(), padded + "\n"), "OK\npong:");
    EXPECT_EQ(converse(socket->socketPath(), "CONNECT-UDP 53\n" + encodeDatagramFrame("q")),
              "OK\npong:" + encodeDatagramFrame("q"));
    EXPECT_EQ(agent.lines(), (std::vector<std::string>{"CONNECT 22\r", "CONNECT-UNIX /run/a b.sock\r",
                                                       "CONNECT-UDP 53\r"}));
}

std::string notUp(const std::string& target)
{
    return "ERROR The guest agent isn't up yet, so " + target +
           " in the guest can't be reached. Wait for the VM to finish starting, then try again.\n";
}

TEST_F(TunnelSocketFixture, TheFourErrorReplies)
{
    const std::string malformed = "ERROR expected CONNECT <port> or CONNECT-UNIX <path>\n";
    TunnelSocketLimits quick{300ms, 400ms};
    {
        auto socket = startSocket(std::nullopt, quick, false);
        struct Case {
            std::string request;
            bool halfClose;
            std::string expected;
        };
        const Case cases[] = {
            // Before the agent is up the refusal names what was asked for.
            {"CONNECT 22\n", true, notUp("port 22")},
            {"CONNECT-UDP 53\n", true, notUp("UDP port 53")},
            {"CONNECT-UNIX /var/run/docker.sock\n", true, notUp("the socket /var/run/docker.sock")},
            {"HELLO 22\n", true, malformed},
            {"CONNECT 0\n", true, malformed},
            {"CONNECT-UNIX relative\n", true, malformed},
            {std::string(1024, 'C'), false, malformed},  // no LF within 1023 bytes
            {"", true, malformed},                       // end of stream, no line
            {"CONNECT 2", false, malformed},             // silence past the read limit
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.request.substr(0, 40));
            EXPECT_EQ(converse(socket->socketPath(), c.request, c.halfClose), c.expected);
        }
    }
    // Nothing listens on the agent's tunnel port (no endpoint, or one
    // nobody takes): the port asked for is named, never the agent's 1101.
    {
        auto socket = startSocket(std::nullopt, quick);
        EXPECT_EQ(converse(socket->socketPath(), "CONNECT 22\n"), notUp("port 22"));
        fs::create_directories(endpoints);
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        (endpoints / "1101").string().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);  // bound, never listened on: a connect is refused
        EXPECT_EQ(converse(socket->socketPath(), "CONNECT-UDP 5353\n"), notUp("UDP port 5353"));
        fs::remove(endpoints / "1101");
    }
    {
        TunnelAgent refusing(endpoints, "ERROR Connection to localhost:22 failed\r\n");
        auto socket = startSocket(std::nullopt, quick);
        EXPECT_EQ(converse(socket->socketPath(), "CONNECT 22\n"),
                  "ERROR Tunnel dial failed: ERROR Connection to localhost:22 failed\n");
    }
    {
        // The agent answers after the wait: the client has its ERROR line,
        // and the late tunnel is closed without a byte sent into it.
        TunnelAgent slow(endpoints, "OK\r\n", 900ms);
        auto socket = startSocket(std::nullopt, quick);
        EXPECT_EQ(converse(socket->socketPath(), "CONNECT 22\n"), "ERROR the guest agent didn't answer\n");
        dispatch::runMainLoopUntil([&] { return slow.sawUnusedTunnelClosed(); }, 5s);
        EXPECT_TRUE(slow.sawUnusedTunnelClosed());
    }
}

// An agent that took the tunnel's connection and never answers its line
// (one starting, stopping or stuck): the dial's handshake gives up at its
// limit and says so, rather than holding a pool thread and the connection
// for good. One case a way of not answering; the whole line is bounded, so
// bytes dribbled without a line end don't stretch it.
TEST(TunnelHandshake, AnAgentThatNeverFinishesItsAnswerIsGivenUpOnAtTheLimit)
{
    struct Case {
        const char* name;
        std::string sent;              // what the agent sends, a byte every `gap`
        std::chrono::milliseconds gap;
    };
    const Case cases[] = {
        {"silent", "", 0ms},
        {"half a line", "OK", 0ms},
        {"a dribble", std::string(200, 'x'), 20ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::atomic<bool> done{false};
        std::thread agent([&, fd = pair[1]] {
            for (char byte : c.sent) {
                if (done) break;
                (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(c.gap);
            }
        });
        auto handshake = std::async(std::launch::async, [fd = pair[0]]() -> std::string {
            try {
                CorvaneTunnelDialer::handshake(fd, 7, CorvaneTunnelTarget::tcp(22), 1s);
                return "answered";
            } catch (const CorvaneTunnelError& error) {
                return error.localizedDescription();
            } catch (const std::exception& error) {
                return std::string("other: ") + error.what();
            }
        });
        // Far past the limit, on a busy machine too; a handshake still
        // waiting then is let go by the agent's end closing.
        const bool ended = handshake.wait_for(20s) == std::future_status::ready;
        done = true;
        agent.join();
        ::shutdown(pair[1], SHUT_RDWR);
        const std::string outcome = handshake.get();
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_TRUE(ended) << "the handshake waited on past its limit";
        EXPECT_EQ(outcome, "Tunnel dial failed: the guest agent didn't answer within 1 s");
    }
}

TEST(TunnelHandshake, TheLimitIsTheAgentsOwnBoundWithRoomToSpare)
{
    // The agent ends its own work on a request within 15 s; the runner's
    // socket waits 20 s for the dial.
    EXPECT_EQ(kTunnelHandshakeLimit, 20s);
    EXPECT_LE(kTunnelHandshakeLimit, TunnelSocketLimits{}.dial);
}

TEST_F(TunnelSocketFixture, DefaultLimitsAreTenAndTwentySeconds)
{
    TunnelSocketLimits defaults;
    EXPECT_EQ(defaults.requestLine, 10s);
    EXPECT_EQ(defaults.dial, 20s);
}

TEST_F(TunnelSocketFixture, FixedTargetWritesNoLines)
{
    EXPECT_EQ(dockerSocketTarget().handshakeLine(), "CONNECT-UNIX /var/run/docker.sock");
    EXPECT_EQ(podmanSocketTarget(501).handshakeLine(), "CONNECT-UNIX /run/user/501/podman/podman.sock");
    {
        TunnelAgent agent(endpoints, "OK\r\n", 0ms, "HTTP/1.1 200 OK\r\n");
        auto socket = startSocket(dockerSocketTarget());
        EXPECT_EQ(socket->socketPath().filename(), "0f0e.docker.sock");
        // The client's first bytes go to the guest unread; the guest's first bytes come first.
        EXPECT_EQ(converse(socket->socketPath(), "GET /_ping\n"), "HTTP/1.1 200 OK\r\npong:GET /_ping\n");
        EXPECT_EQ(agent.lines(), std::vector<std::string>{"CONNECT-UNIX /var/run/docker.sock\r"});
    }
    {
        TunnelAgent refusing(endpoints, "ERROR Connection to /var/run/docker.sock failed\r\n");
        auto socket = startSocket(dockerSocketTarget());
        EXPECT_EQ(converse(socket->socketPath(), "GET /_ping\n"), "");
    }
    auto notConnected = startSocket(dockerSocketTarget(), {}, false);
    EXPECT_EQ(converse(notConnected->socketPath(), "GET /_ping\n"), "");
}

// What a process of another user that may still override file permissions
// (root's access kept, only its effective user changed) reads back after
// sending `request`: "" when it was disconnected unanswered.
std::string converseAsAnotherUser(const fs::path& path, const std::string& request)
{
    // The child only makes system calls: another thread may hold the
    // allocator's lock at the fork.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFDs[0]);
        ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED);
        if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            if (::write(pipeFDs[1], buffer, static_cast<std::size_t>(got)) != got) ::_exit(5);
        ::_exit(0);
    }
    ::close(pipeFDs[1]);
    // The main loop runs meanwhile, so a forwarded request would be dialled
    // and answered rather than wait out the dial's limit.
    int status = -1;
    dispatch::runMainLoopUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
    if (status == -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    ::close(pipeFDs[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child status " + std::to_string(status) + ">";
    return received;
}

TEST_F(TunnelSocketFixture, APeerOfAnotherUserIsDisconnectedUnreadAndTheOwnersIsForwarded)
{
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TunnelAgent agent(endpoints, "OK\r\n", 0ms, "HTTP/1.1 200 OK\r\n");
    {
        auto socket = startSocket();
        EXPECT_EQ(converseAsAnotherUser(socket->socketPath(), "CONNECT 22\nhello"), "");
        EXPECT_TRUE(agent.lines().empty());
        EXPECT_EQ(converse(socket->socketPath(), "CONNECT 22\nhello"), "OK\nHTTP/1.1 200 OK\r\npong:hello");
        EXPECT_EQ(agent.lines(), std::vector<std::string>{"CONNECT 22\r"});
    }
    {
        auto socket = startSocket(dockerSocketTarget());
        EXPECT_EQ(converseAsAnotherUser(socket->socketPath(), "GET /_ping\n"), "");
        EXPECT_EQ(agent.lines().size(), 1u);
        EXPECT_EQ(converse(socket->socketPath(), "GET /_ping\n"), "HTTP/1.1 200 OK\r\npong:GET /_ping\n");
        EXPECT_EQ(agent.lines().size(), 2u);
    }
}

}  // namespace
}  // namespace corvane::agent
