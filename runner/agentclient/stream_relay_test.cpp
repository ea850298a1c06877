#include "runner/agentclient/stream_relay.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/testsupport/temp_home.h"
#include "runner/agentclient/loopback_fixture.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using End = StreamRelayOutcome::End;

// Two connected stream sockets, Unix or TCP over loopback: the two kinds the
// runner's relays join (a tunnel socket client or a forwarded TCP client,
// and the guest connection).
enum class Kind { unixStream, tcp };

struct Connected {
    int fds[2] = {-1, -1};
    explicit Connected(Kind kind)
    {
        if (kind == Kind::unixStream) {
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            return;
        }
        std::uint16_t port = 0;
        const int listener = testing::bindLoopback(SOCK_STREAM, port);
        fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = testing::loopbackAddress(port);
        ::connect(fds[0], reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~Connected()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (fds[end] >= 0) ::close(fds[end]);
        fds[end] = -1;
    }
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;
};

// Bytes whose order shows: a chunk lost, doubled or swapped changes them.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

void sendAllOf(int fd, const std::string& bytes)
{
    for (std::size_t offset = 0; offset < bytes.size();) {
        ssize_t put = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        ASSERT_GT(put, 0);
        offset += static_cast<std::size_t>(put);
    }
}

std::string readToEnd(int fd)
{
    std::string bytes;
    char buffer[16384];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    return bytes;
}

struct Path {
    const char* name;
    Kind source;
    Kind destination;
    bool allowSplice;
};

class StreamRelayPaths : public ::testing::TestWithParam<Path> {};

// A writer pushes a stream into the source socket and half-closes; the relay
// moves it into the destination socket, whose far end reads it all.
TEST_P(StreamRelayPaths, DeliversEveryByteInOrderAndEndsAtTheSourcesEnd)
{
    const Path path = GetParam();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kRelayChunkBytes - 1, kRelayChunkBytes,
                             kRelayChunkBytes + 1, std::size_t{5} * 1024 * 1024 + 17}) {
        SCOPED_TRACE(size);
        Connected source(path.source), destination(path.destination);
        const std::string sent = pattern(size, static_cast<unsigned>(size));
        std::thread writer([&] {
            sendAllOf(source.fds[0], sent);
            ::shutdown(source.fds[0], SHUT_WR);
        });
        auto received = std::async(std::launch::async, [&] { return readToEnd(destination.fds[1]); });
        const StreamRelayOutcome outcome =
            relayStream(source.fds[1], destination.fds[0], StreamRelayOptions{path.allowSplice});
        ::shutdown(destination.fds[0], SHUT_WR);
        writer.join();
        const std::string got = received.get();
        EXPECT_EQ(outcome.end, End::endOfStream);
        EXPECT_EQ(outcome.bytes, size);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(outcome.spliced, path.allowSplice);
    }
}

// The reading end of the destination goes away while the relay writes: the
// relay ends as a failed write, and the process, which here keeps SIGPIPE's
// default action of ending it, is still running with SIGPIPE neither left
// waiting nor left blocked.
TEST_P(StreamRelayPaths, AVanishedReaderEndsTheRelayWithoutSigpipe)
{
    const Path path = GetParam();
    struct sigaction previousAction {};
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGPIPE, &defaultAction, &previousAction);
    sigset_t pipeOnly, previousMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, &previousMask);

    Connected source(path.source), destination(path.destination);
    // Taken in, then gone: every write after this meets a closed peer.
    destination.closeEnd(1);
    const std::string sent = pattern(3 * kRelayChunkBytes, 7);
    std::thread writer([&] {
        for (std::size_t offset = 0; offset < sent.size();) {
            ssize_t put = ::send(source.fds[0], sent.data() + offset, sent.size() - offset, MSG_NOSIGNAL);
            if (put <= 0) break;
            offset += static_cast<std::size_t>(put);
        }
        ::shutdown(source.fds[0], SHUT_WR);
    });
    const StreamRelayOutcome outcome =
        relayStream(source.fds[1], destination.fds[0], StreamRelayOptions{path.allowSplice});
    // A writer still waiting on a full source is let go.
    source.closeEnd(1);
    writer.join();
    EXPECT_EQ(outcome.end, End::writeFailed);
    EXPECT_LT(outcome.bytes, sent.size());

    sigset_t pending, mask;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);

    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousAction, nullptr);
}

// A TCP source reset by its peer fails the read.
TEST_P(StreamRelayPaths, AResetSourceEndsTheRelayAsAFailedRead)
{
    const Path path = GetParam();
    if (path.source != Kind::tcp) GTEST_SKIP() << "only TCP has a reset";
    Connected source(path.source), destination(path.destination);
    // A close that lingers for no time resets the connection.
    const linger abort{1, 0};
    ::setsockopt(source.fds[0], SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    source.closeEnd(0);
    const StreamRelayOutcome outcome =
        relayStream(source.fds[1], destination.fds[0], StreamRelayOptions{path.allowSplice});
    EXPECT_EQ(outcome.end, End::readFailed);
    EXPECT_EQ(outcome.bytes, 0u);
}

// A descriptor that can't be read at all (a pipe's write end) ends the
// relay at once as a failed read, whichever way it would have moved bytes.
TEST_P(StreamRelayPaths, AnUnreadableSourceIsAFailedRead)
{
    const Path path = GetParam();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Connected destination(path.destination);
    const StreamRelayOutcome outcome = relayStream(ends[1], destination.fds[0], StreamRelayOptions{path.allowSplice});
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(outcome.end, End::readFailed);
    EXPECT_EQ(outcome.bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamRelayPaths,
    ::testing::Values(Path{"UnixToUnixSpliced", Kind::unixStream, Kind::unixStream, true},
                      Path{"UnixToUnixCopied", Kind::unixStream, Kind::unixStream, false},
                      Path{"TCPToUnixSpliced", Kind::tcp, Kind::unixStream, true},
                      Path{"UnixToTCPSpliced", Kind::unixStream, Kind::tcp, true},
                      Path{"TCPToUnixCopied", Kind::tcp, Kind::unixStream, false},
                      Path{"TCPToTCPSpliced", Kind::tcp, Kind::tcp, true}),
    [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

// A destination the kernel won't splice into (a file opened for appending)
// gets the bytes by copy, the first chunk included, which was already in
// the pipe when the refusal came.
TEST(StreamRelay, ADestinationThatRefusesSpliceIsServedByCopy)
{
    corvane::testing::TempDir folder;
    const auto file = folder.path() / "appended";
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    Connected source(Kind::unixStream);
    const std::string sent = pattern(3 * kRelayChunkBytes + 5, 3);
    std::thread writer([&] {
        sendAllOf(source.fds[0], sent);
        ::shutdown(source.fds[0], SHUT_WR);
    });
    const StreamRelayOutcome outcome = relayStream(source.fds[1], out);
    writer.join();
    ::close(out);
    EXPECT_EQ(outcome.end, End::endOfStream);
    EXPECT_EQ(outcome.bytes, sent.size());
    EXPECT_FALSE(outcome.spliced);
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.size(), sent.size());
    EXPECT_TRUE(written == sent);
}

// A relay that waits on a destination nobody reads holds no more than one
// chunk beyond what the sockets themselves buffer: the writer stalls, and
// once the reader starts every byte still arrives in order.
TEST(StreamRelay, AStalledDestinationHoldsTheSourceBack)
{
    Connected source(Kind::unixStream), destination(Kind::unixStream);
    int small = 16384;
    for (int fd : {source.fds[0], source.fds[1], destination.fds[0], destination.fds[1]}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const std::string sent = pattern(8 * 1024 * 1024, 11);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        for (std::size_t offset = 0; offset < sent.size();) {
            ssize_t put = ::send(source.fds[0], sent.data() + offset,
                                 std::min<std::size_t>(4096, sent.size() - offset), MSG_NOSIGNAL);
            if (put <= 0) break;
            offset += static_cast<std::size_t>(put);
            written = offset;
        }
        ::shutdown(source.fds[0], SHUT_WR);
    });
    auto relay = std::async(std::launch::async, [&] {
        const StreamRelayOutcome outcome = relayStream(source.fds[1], destination.fds[0]);
        ::shutdown(destination.fds[0], SHUT_WR);
        return outcome;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(written.load(), sent.size() / 2);
    const std::string got = readToEnd(destination.fds[1]);
    writer.join();
    const StreamRelayOutcome outcome = relay.get();
    EXPECT_EQ(outcome.end, End::endOfStream);
    EXPECT_EQ(outcome.bytes, sent.size());
    EXPECT_TRUE(got == sent);
}

// Both directions at once through one bridge, each with its own stream: the
// two arrive whole, each end sees the other's end of stream, and the finish
// comes once, after both.
TEST(FDBridgeRelay, CarriesTwoStreamsAtOnceAndFinishesOnce)
{
    for (Kind kind : {Kind::unixStream, Kind::tcp}) {
        Connected client(kind), guest(Kind::unixStream);
        struct Finish {
            std::atomic<int> count{0};
            std::promise<void> done;
        };
        auto finish = std::make_shared<Finish>();
        auto finished = finish->done.get_future();
        FDBridge::start(client.fds[1], guest.fds[0], [finish] {
            if (++finish->count == 1) finish->done.set_value();
        });
        const std::string up = pattern(4 * 1024 * 1024 + 3, 21), down = pattern(3 * 1024 * 1024 + 9, 22);
        std::thread upWriter([&] {
            sendAllOf(client.fds[0], up);
            ::shutdown(client.fds[0], SHUT_WR);
        });
        std::thread downWriter([&] {
            sendAllOf(guest.fds[1], down);
            ::shutdown(guest.fds[1], SHUT_WR);
        });
        auto atGuest = std::async(std::launch::async, [&] { return readToEnd(guest.fds[1]); });
        const std::string atClient = readToEnd(client.fds[0]);
        upWriter.join();
        downWriter.join();
        EXPECT_TRUE(atGuest.get() == up);
        EXPECT_TRUE(atClient == down);
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(finish->count.load(), 1);
    }
}

}  // namespace
}  // namespace corvane::agent
