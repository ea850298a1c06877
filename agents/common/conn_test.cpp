/*
 * Exercises the agents' connection, listener, sentinel, relay and file helpers against real
 * sockets, child processes and temporary folders. Tests on the fixture switch the process-wide
 * guest system to a temporary root, so a vsock port becomes a Unix socket that the test itself can
 * dial. The agent channel is played by a host object that serves the serial port's path and runs
 * the other end of the multiplexer. Relay tests put a loopback TCP service behind the bridge and
 * check the bytes that come back. Where a call blocks until its peer acts, one side runs in a
 * thread that is joined before the objects it uses go away.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "agents/common/conn.h"
#include "agents/common/files.h"
#include "agents/common/relay.h"
#include "agents/common/system.h"
#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/unix_socket.h"
#include "platform/vz/mux/serial_mux.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::agent {
namespace {

using corvane::testing::connectUnixSocket;

// A simulated guest in a temporary folder for the test's lifetime.
class SimulatedRoot : public ::testing::Test {
protected:
    // listenVsock() takes no root argument and finds its folder through this global, so the switch
    // has to come before a test opens a port.
    SimulatedRoot() {
        std::filesystem::create_directories(root_.path() / "dev/vsock");
        setGuestSystem(GuestSystem(root_.path()));
    }
    // The body runs before root_ is destroyed, so the global has stopped naming the temporary
    // folder by the time that object goes.
    ~SimulatedRoot() override { setGuestSystem(GuestSystem(std::filesystem::path("/nonexistent-guest"))); }

    std::string port(std::uint32_t number) const { return (root_.path() / "dev/vsock" / std::to_string(number)).string(); }

    // The caller owns the descriptor and closes it; tests check for a negative result first.
    int dial(std::uint32_t number) const { return connectUnixSocket(port(number)); }

    testing::TempDir root_;
};

// Tries to listen and gives the errno of a refused bind, or 0 when the port was free. On success
// the returned listener is a temporary that dies with the statement, so the probe itself doesn't
// keep the port. An exception of another type passes through to the test.
int bindFailure(std::uint32_t number) {
    try {
        listenVsock(number);
    } catch (const VsockListenError& e) {
        EXPECT_EQ(e.step(), VsockListenError::Step::bind);
        EXPECT_EQ(e.stepName(), "bind");
        EXPECT_EQ(e.port(), number);
        return e.code();
    }
    return 0;
}

TEST_F(SimulatedRoot, APortHeldByAListenerIsInUseAndFreeAgainOnceItCloses) {
    auto first = listenVsock(1100);
    // Both attempts come from one process, so the lock must also exclude a second holder inside
    // it, which record locks owned by a process wouldn't do.
    EXPECT_EQ(bindFailure(1100), EADDRINUSE);
    // The running listener's socket is left alone by the refused one.
    const int fd = dial(1100);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // Destroying the listener gives up the port lock; while it lived, the next listen would fail
    // as the one above did.
    first.reset();
    EXPECT_NO_THROW(listenVsock(1100));
}

TEST_F(SimulatedRoot, SocketAndLockFilesAreOpenToEveryUser) {
    auto listener = listenVsock(1101);
    struct stat socketInfo {}, lockInfo {};
    ASSERT_EQ(::stat(port(1101).c_str(), &socketInfo), 0);
    ASSERT_EQ(::stat((root_.path() / "dev/vsock/.1101.lock").c_str(), &lockInfo), 0);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    // The comparison is exact, so a mode narrowed by the umask fails here: 0666 under a umask of
    // 022 would show as 0644.
    EXPECT_EQ(socketInfo.st_mode & 0777, 0666u);
    EXPECT_EQ(lockInfo.st_mode & 0777, 0666u);
}

TEST_F(SimulatedRoot, AKilledListenersPortIsTakenAtOnce) {
    // The pipe tells the parent when the child holds the port, so no sleep is needed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            // The endless pause below keeps this listener in scope, so only the kill ends it and
            // its destructor never runs.
            auto held = listenVsock(1102);
            [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child fails to listen, it exits without writing, and the read gives 0 instead of 1.
    // That works only because the parent has closed its own copy of the write end; otherwise the
    // read would block forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(bindFailure(1102), EADDRINUSE);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure its descriptors, and the lock with them, are gone before
    // the port is tried again.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The stale socket file is still there; the next listener replaces it.
    EXPECT_TRUE(std::filesystem::exists(port(1102)));
    auto next = listenVsock(1102);
    // A connection proves that the path leads to the new listener, since connecting to a socket
    // file without a listener is refused.
    const int fd = dial(1102);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(SimulatedRoot, ThisProcessIsTheHostOnASimulatedPort) {
    auto listener = listenVsock(1100);
    // The connection completes in the listen backlog, so one thread can dial first and accept
    // afterwards.
    const int fd = dial(1100);
    ASSERT_GE(fd, 0);
    const auto accepted = listener->accept();
    // Tests run as root or as the owner of dev/vsock: both are the host.
    EXPECT_EQ(accepted.peerCID, kHostCID);
    ::close(fd);
}

// The host's end of the agent channel, served on a Unix socket where the
// guest's serial port would be.
class AgentChannelHost {
public:
    // Listens on the port's path before it returns, so a test can build this object and then call
    // listenVsock(). The guest connects only later, so accepting and starting the multiplexer are
    // left to a thread.
    AgentChannelHost(const std::filesystem::path& root, const std::filesystem::path& endpoints) {
        std::filesystem::create_directories(root / "dev/virtio-ports");
        std::filesystem::create_directories(endpoints);
        server_ = listenUnix((root / "dev/virtio-ports/org.corvane.agent").string());
        // The folder is captured by copy because the thread can outlive the constructor's
        // reference parameters.
        acceptor_ = std::thread([this, endpoints] {
            try {
                auto accepted = server_->accept();
                vz::mux::Mux::Options options;
                options.role = vz::mux::Mux::Role::host;
                options.endpointFolder = endpoints;
                // Only this test's own process connects to the endpoints.
                options.acceptPeer = [](int, std::uint32_t) { return true; };
                // Records each port the guest announces and wakes waitForPort().
                options.listening = [this](std::uint32_t port) {
                    std::lock_guard lock(mutex_);
                    ports_.push_back(port);
                    changed_.notify_all();
                };
                // The accepted connection closes its own descriptor at the end of this block, so
                // the multiplexer gets a duplicate.
                auto mux = std::make_shared<vz::mux::Mux>(::dup(accepted.conn->fd()), options);
                mux->start();
                // Locked only after start(), as the listening callback takes the same mutex.
                std::lock_guard lock(mutex_);
                mux_ = std::move(mux);
            } catch (const std::exception&) {
            }
        });
    }
    // Closing the server makes a pending accept() throw, which ends the thread; without that,
    // join() would hang if no guest had connected. The multiplexer is dropped after the join, when
    // the thread can no longer store one.
    ~AgentChannelHost() {
        server_->close();
        acceptor_.join();
        std::lock_guard lock(mutex_);
        mux_.reset();
    }
    // Returns at once when the port was announced earlier, because the predicate looks at the
    // recorded list before waiting. False after 20 seconds without it.
    bool waitForPort(std::uint32_t port) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
        });
    }

private:
    std::unique_ptr<Listener> server_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, as is mux_.
    std::vector<std::uint32_t> ports_;
    std::shared_ptr<vz::mux::Mux> mux_;
};

TEST_F(SimulatedRoot, APortAlsoTakesTheHostsStreamsThroughTheAgentChannel) {
    const auto endpoints = root_.path() / "host-endpoints";
    AgentChannelHost host(root_.path(), endpoints);
    ASSERT_TRUE(agentChannelPresent());
    auto listener = listenVsock(1100);
    // The announcement travels through the channel and may arrive after listenVsock() returns, so
    // the test waits for it before dialling the endpoint.
    ASSERT_TRUE(host.waitForPort(1100));

    // A stream through the channel: the host's, with the bytes both ways.
    const int fd = connectUnixSocket((endpoints / "1100").string());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    auto accepted = listener->accept();
    EXPECT_EQ(accepted.peerCID, kHostCID);
    char buffer[4];
    readFull(*accepted.conn, buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    accepted.conn->write("pong");
    // Ends the sending direction so that the read loop below sees the end of the stream; with it
    // left open, the loop would block after "pong".
    accepted.conn->closeWrite();
    std::string answer;
    char byte;
    while (::read(fd, &byte, 1) == 1) answer += byte;
    EXPECT_EQ(answer, "pong");
    ::close(fd);

    // The vsock port still takes its own connections.
    const int direct = dial(1100);
    ASSERT_GE(direct, 0);
    EXPECT_EQ(listener->accept().peerCID, kHostCID);
    ::close(direct);
}

// A connected socket pair: the Conn under test owns one end, and the test writes raw bytes into
// the other.
struct Pair {
    Pair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        reader = std::make_unique<Conn>(fds[0]);
        writer = fds[1];
    }
    ~Pair() { if (writer >= 0) ::close(writer); }
    // A failed assertion returns from this function only; the calling test goes on.
    void send(std::string_view bytes) const { ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // The descriptor is reset to -1 so that the destructor doesn't close it a second time.
    void end() { ::close(writer); writer = -1; }
    std::unique_ptr<Conn> reader;
    int writer;
};

// The directory iterator's own descriptor is counted too. It is there on every call, so
// differences between two counts stay right.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(AgentChannel, AChannelThatEndsClosesEverythingItOpened) {
    // The listeners outlive the channel, as a channel replaced for another
    // port path leaves the agent's listeners.
    Listener api(-1, "vsock:1024", true), push(-1, "vsock:1025", true);
    // Counted after the listeners are built, so the descriptors they opened themselves belong to
    // the baseline.
    const std::size_t before = openDescriptors();
    {
        int transport[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transport), 0);
        ::close(transport[1]);
        DrivenAgentChannel channel(transport[0]);
        channel.listen(1024, api);
        channel.listen(1025, push);
        // Announced to the host, the driven engine's first turn says.
        const std::string sent(channel.turn({}));
        // Searched for anywhere in the output, since other frames, such as the one for port 1024,
        // may share the turn.
        EXPECT_NE(sent.find(vz::mux::encodeFrame(vz::mux::FrameType::listen, 0, vz::mux::encodeU32(1025))), std::string::npos);
    }
    // The listeners hold their ends of the handoffs; the channel's are closed.
    EXPECT_EQ(openDescriptors(), before + 2);
}

TEST(Sentinel, TwoStepsTellAWrongMarkerFromAShortId) {
    {
        Pair pair;
        // The leading zeros matter: the id must come back as eight digits, not as "beef".
        pair.send(syncSentinel(0x0000BEEF));
        EXPECT_TRUE(readSentinelMarker(*pair.reader));
        EXPECT_EQ(readSentinelID(*pair.reader), "0000beef");
    }
    {
        // The marker is judged before anything else arrives.
        Pair pair;
        // One byte is sent and the writer stays open, so a reader that waited for all five would
        // block here.
        pair.send("G");
        EXPECT_FALSE(readSentinelMarker(*pair.reader));
    }
    {
        Pair pair;
        // The marker and two of the four id bytes. Closing the writer then turns the missing two
        // into unexpectedEOF instead of an endless wait.
        pair.send(std::string("\xFF\x01\x02", 3));
        pair.end();
        EXPECT_TRUE(readSentinelMarker(*pair.reader));
        try {
            readSentinelID(*pair.reader);
            ADD_FAILURE() << "a short id was read";
        } catch (const IOError& e) {
            EXPECT_EQ(e.kind(), IOError::Kind::unexpectedEOF);
        }
    }
}

TEST(Sentinel, AllFiveBytesAtOnce) {
    {
        Pair pair;
        pair.send(syncSentinel(7));
        EXPECT_EQ(readWholeSentinel(*pair.reader), "00000007");
    }
    {
        Pair pair;
        // Exactly five bytes, enough for the whole read to finish before the marker is found
        // wrong.
        pair.send("GET /");
        EXPECT_EQ(readWholeSentinel(*pair.reader), std::nullopt);
    }
    {
        Pair pair;
        pair.send("GET /");
        EXPECT_THROW(readSentinel(*pair.reader), IOError);
    }
}

// A loopback TCP listener on a port the kernel chose.
struct LoopbackService {
    // Binds with port 0, so the kernel picks a free one, and reads the choice back with
    // getsockname(). It already listens on return, so a client can connect before anything
    // accepts.
    LoopbackService() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackService() { if (fd >= 0) ::close(fd); }
    // Takes one connection and reads its request to the end; only then does
    // it answer "got <request>".
    std::thread answerOnce() const {
        // The descriptor is copied into the thread, but the service must still outlive the accept,
        // since its destructor closes that descriptor.
        return std::thread([listening = fd] {
            const int client = ::accept(listening, nullptr, nullptr);
            std::string request;
            char buffer[256];
            ssize_t n;
            while ((n = ::read(client, buffer, sizeof buffer)) > 0) request.append(buffer, std::size_t(n));
            const std::string reply = "got " + request;
            [[maybe_unused]] auto w = ::write(client, reply.data(), reply.size());
            ::close(client);
        });
    }
    int fd = -1;
    int port = 0;
};

TEST(Relay, AFailedDialGivesItsErrno) {
    int closedPort = 0;
    {
        // Built and destroyed just to learn a port number on which nothing listens any more.
        LoopbackService gone;
        closedPort = gone.port;
    }
    int failure = 0;
    EXPECT_EQ(dialInet(AF_INET, SOCK_STREAM, closedPort, std::chrono::seconds(5), &failure), nullptr);
    EXPECT_EQ(failure, ECONNREFUSED);
}

TEST(Relay, TheHostsHalfCloseReachesTheServiceAndItsReplyStillArrives) {
    LoopbackService service;
    std::thread serviceThread = service.answerOnce();
    auto target = dialInet(AF_INET, SOCK_STREAM, service.port, std::chrono::seconds(5));
    ASSERT_NE(target, nullptr);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn host(fds[0]);
    BufferedReader hostReader(host, 4096);
    const std::string early = "early ";
    ASSERT_EQ(::write(fds[1], early.data(), early.size()), ssize_t(early.size()));
    // The reader holds the early bytes already, as after a request line.
    char first = 0;
    ASSERT_EQ(hostReader.read(&first, 1), 1u);
    // The bridge blocks until the streams end, so it runs beside the test, which plays the remote
    // host. It gets the buffered reader as well as the connection because part of the input has
    // already left the socket.
    std::thread relay([&] { bridgeStreams(hostReader, host, *target); });
    ASSERT_EQ(::write(fds[1], "bytes", 5), 5);
    ::shutdown(fds[1], SHUT_WR);
    std::string reply;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) reply.append(buffer, std::size_t(n));
    relay.join();
    serviceThread.join();
    ::close(fds[1]);
    // One byte of "early " was taken before the bridge started, leaving "arly " in the buffer;
    // with "bytes" from the socket the service sees "arly bytes". Bridging from the bare
    // connection would lose the buffered part.
    EXPECT_EQ(reply, "got arly bytes");
}

// A tunnel of the agent channel: the host's stream has no descriptor in the
// guest, and the bridge copies it to the TCP service and back; the host's
// half-close still reaches the service and the reply still arrives.
TEST_F(SimulatedRoot, AChannelStreamIsBridgedToATCPServiceBothWays) {
    const auto endpoints = root_.path() / "host-endpoints";
    AgentChannelHost host(root_.path(), endpoints);
    auto listener = listenVsock(1101);
    ASSERT_TRUE(host.waitForPort(1101));
    LoopbackService service;
    std::thread serviceThread = service.answerOnce();

    const int fd = connectUnixSocket((endpoints / "1101").string());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "early ", 6), 6);
    auto accepted = listener->accept();
    // A descriptor of -1 confirms that the stream came through the channel and not as a direct
    // vsock connection.
    EXPECT_EQ(accepted.conn->fd(), -1);
    BufferedReader hostReader(*accepted.conn, 4096);
    // The reader holds the early bytes already, as after a request line.
    char first = 0;
    ASSERT_EQ(hostReader.read(&first, 1), 1u);
    auto target = dialInet(AF_INET, SOCK_STREAM, service.port, std::chrono::seconds(5));
    ASSERT_NE(target, nullptr);
    std::thread relay([&] { bridgeStreams(hostReader, *accepted.conn, *target); });
    ASSERT_EQ(::write(fd, "bytes", 5), 5);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, std::size_t(n));
    relay.join();
    serviceThread.join();
    ::close(fd);
    EXPECT_EQ(reply, "got arly bytes");
}

// What the service sends back goes to the host through the channel's engine,
// which reads the service's socket itself: more than a stream's credit, every
// byte once and in order, then the end.
TEST_F(SimulatedRoot, AChannelStreamCarriesALongReplyFromTheTCPService) {
    const auto endpoints = root_.path() / "host-endpoints";
    AgentChannelHost host(root_.path(), endpoints);
    auto listener = listenVsock(1102);
    ASSERT_TRUE(host.waitForPort(1102));
    std::string reply(3 << 20, '\0');
    // The multiplication alone repeats every 256 bytes; the slow term shifts the pattern, so lost
    // or swapped blocks show. Bytes 0 and 256 are both 0, while byte 512 is 0 + 512 / 509 = 1.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    LoopbackService service;
    std::thread serviceThread([&] {
        const int client = ::accept(service.fd, nullptr, nullptr);
        // A write may take only part of the data while the bridge is still draining the socket, so
        // it resumes at the offset reached.
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::write(client, reply.data() + sent, reply.size() - sent);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        ::close(client);
    });

    const int fd = connectUnixSocket((endpoints / "1102").string());
    ASSERT_GE(fd, 0);
    auto accepted = listener->accept();
    BufferedReader hostReader(*accepted.conn, 4096);
    auto target = dialInet(AF_INET, SOCK_STREAM, service.port, std::chrono::seconds(5));
    ASSERT_NE(target, nullptr);
    std::thread relay([&] { bridgeStreams(hostReader, *accepted.conn, *target); });
    ::shutdown(fd, SHUT_WR);
    std::string received;
    std::string buffer(1 << 16, '\0');
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) received.append(buffer.data(), std::size_t(n));
    relay.join();
    serviceThread.join();
    ::close(fd);
    EXPECT_EQ(received.size(), reply.size());
    // Compared as a plain bool, so a mismatch doesn't print two strings of 3 MiB.
    EXPECT_TRUE(received == reply);
}

TEST(NonClobberingCreation, TakesTheFirstFreeNumberedName) {
    testing::TempDir folder;
    const int dir = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct Case {
        const char* name;
        const char* expected[3];
    };
    const Case cases[] = {
        {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
        {"notes", {"notes", "notes (1)", "notes (2)"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"}},
    };
    for (const auto& c : cases) {
        // The files stay in the folder, so each round finds the earlier names taken and must move
        // on to the next number.
        for (const char* expected : c.expected) {
            const auto created = createNonClobbering(dir, c.name);
            EXPECT_EQ(created.name, expected);
            ::close(created.fd);
        }
    }
    // A link in the way is never followed.
    std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / "link.txt");
    // The link's target doesn't exist, so an open that followed the link would create "elsewhere";
    // the check below shows that it didn't.
    const auto created = createNonClobbering(dir, "link.txt");
    EXPECT_EQ(created.name, "link (1).txt");
    ::close(created.fd);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere"));
    ::close(dir);
}

}  // namespace
}  // namespace corvane::agent
