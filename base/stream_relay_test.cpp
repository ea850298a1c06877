#include "base/stream_relay.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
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

#include "base/stream_socket_fixture.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using End = StreamRelayOutcome::End;

using Kind = corvane::testing::StreamKind;
using Connected = corvane::testing::ConnectedStreams;
using corvane::testing::readToEnd;
using corvane::testing::sendAllOf;

std::string pattern(std::size_t size, unsigned seed) { return corvane::testing::streamPattern(size, seed); }

// A folder of its own under the temporary folder, removed with its files.
class TempFolder {
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string path = std::string(base && *base ? base : "/tmp") + "/corvane-relay-XXXXXX";
        if (::mkdtemp(path.data()) != nullptr) path_ = path;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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

// Bytes the caller read before the relay began (a request line's reader may
// hold some of what followed it) reach the destination first, ahead of the
// rest of the stream, and are counted with it.
TEST_P(StreamRelayPaths, BytesAlreadyReadGoFirstAndAreCounted)
{
    const Path path = GetParam();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} * 1024 * 1024 + 5}) {
        SCOPED_TRACE(size);
        Connected source(path.source), destination(path.destination);
        const std::string early = "early bytes", sent = pattern(size, static_cast<unsigned>(size) + 40);
        std::thread writer([&] {
            sendAllOf(source.fds[0], sent);
            ::shutdown(source.fds[0], SHUT_WR);
        });
        auto received = std::async(std::launch::async, [&] { return readToEnd(destination.fds[1]); });
        const StreamRelayOutcome outcome = relayStream(source.fds[1], destination.fds[0],
                                                       StreamRelayOptions{path.allowSplice, early});
        ::shutdown(destination.fds[0], SHUT_WR);
        writer.join();
        const std::string got = received.get();
        EXPECT_EQ(outcome.end, End::endOfStream);
        EXPECT_EQ(outcome.bytes, early.size() + size);
        EXPECT_EQ(got.size(), early.size() + size);
        EXPECT_TRUE(got == early + sent);
        EXPECT_EQ(outcome.spliced, path.allowSplice);
    }
}

// Non-blocking descriptors, as the guest agent's connections are: a source
// with nothing yet to give and a destination with no room left make the
// relay wait rather than end, and the stream still arrives whole and ends at
// the source's end.
TEST_P(StreamRelayPaths, NonBlockingDescriptorsAreWaitedFor)
{
    const Path path = GetParam();
    Connected source(path.source), destination(path.destination);
    int small = 16384;
    for (int fd : {destination.fds[0], destination.fds[1]}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    for (int fd : {source.fds[1], destination.fds[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string early = "ahead", sent = pattern(2 * 1024 * 1024 + 3, 31);
    auto relay = std::async(std::launch::async, [&] {
        const StreamRelayOutcome outcome = relayStream(source.fds[1], destination.fds[0],
                                                       StreamRelayOptions{path.allowSplice, early});
        ::shutdown(destination.fds[0], SHUT_WR);
        return outcome;
    });
    // The relay meets an empty source first, then a destination nobody reads.
    std::this_thread::sleep_for(50ms);
    std::thread writer([&] {
        sendAllOf(source.fds[0], sent);
        ::shutdown(source.fds[0], SHUT_WR);
    });
    std::this_thread::sleep_for(50ms);
    const std::string got = readToEnd(destination.fds[1]);
    writer.join();
    const StreamRelayOutcome outcome = relay.get();
    EXPECT_EQ(outcome.end, End::endOfStream);
    EXPECT_EQ(outcome.bytes, early.size() + sent.size());
    EXPECT_TRUE(got == early + sent);
    EXPECT_EQ(outcome.spliced, path.allowSplice);
}

// A destination already gone when the bytes read before the relay are due
// ends it as a failed write before anything more is taken from the source.
TEST_P(StreamRelayPaths, AGoneDestinationRefusesTheBytesAlreadyRead)
{
    const Path path = GetParam();
    // A TCP peer's close only shows after a first write has been answered.
    if (path.destination != Kind::unixStream) GTEST_SKIP() << "only a Unix socket refuses the first write";
    Connected source(path.source), destination(path.destination);
    destination.closeEnd(1);
    sendAllOf(source.fds[0], "still here");
    const StreamRelayOutcome outcome =
        relayStream(source.fds[1], destination.fds[0], StreamRelayOptions{path.allowSplice, "early bytes"});
    EXPECT_EQ(outcome.end, End::writeFailed);
    EXPECT_EQ(outcome.bytes, 0u);
    char left[32];
    EXPECT_EQ(::recv(source.fds[1], left, sizeof left, MSG_DONTWAIT), 10);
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
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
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

}  // namespace
}  // namespace corvane
