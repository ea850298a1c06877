#include "platform/vz/mux/serial_mux.h"
#include "platform/foundation/socket_peer.h"
#include "platform/testsupport/unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvane::vz::mux {
namespace {
using namespace std::chrono_literals;

// Reads from a descriptor within a generous deadline, so a missing answer
// fails the test instead of hanging it.
std::string readSome(int fd, std::chrono::milliseconds deadline = 20s)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return {};
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool readsEOF(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The far end of the transport, scripted by the test: writes raw frames and
// reads the engine's frames one by one.
struct ScriptedPeer {
    int fd;
    FrameDecoder decoder;
    bool skipFiller = false;

    void write(FrameType type, std::uint32_t id, std::string_view payload = {}) { writeAll(fd, encodeFrame(type, id, payload)); }

    std::optional<Frame> next()
    {
        for (;;) {
            if (skipFiller) {
                if (!decoder.skipToReset()) {
                    std::string bytes = readSome(fd);
                    if (bytes.empty()) return std::nullopt;
                    decoder.feed(bytes);
                    continue;
                }
                skipFiller = false;
            }
            if (auto frame = decoder.next()) return frame;
            std::string bytes = readSome(fd);
            if (bytes.empty()) return std::nullopt;
            decoder.feed(bytes);
        }
    }

    // The next frame that isn't a credit.
    std::optional<Frame> nextNonCredit()
    {
        for (;;) {
            auto frame = next();
            if (!frame || frame->type != FrameType::credit) return frame;
        }
    }

    // The next frames that aren't credits are these, in order.
    void expectFrames(const std::vector<Frame>& frames)
    {
        for (const auto& expected : frames) {
            auto frame = nextNonCredit();
            ASSERT_TRUE(frame) << "no frame where one was expected";
            EXPECT_EQ(*frame, expected);
        }
    }
};

std::pair<int, int> socketPair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// The guest sends `total` bytes on stream `id`: exactly the first credit's
// worth arrives, nothing more until the host grants again, then the rest.
void expectSendingWithinCredit(ScriptedPeer& host, std::uint32_t id, std::size_t total)
{
    std::size_t received = 0;
    while (received < kInitialCredit) {
        auto frame = host.nextNonCredit();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->type, FrameType::data);
        EXPECT_LE(frame->payload.size(), kMaxPayload);
        received += frame->payload.size();
    }
    EXPECT_EQ(received, kInitialCredit);
    pollfd p{host.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    host.write(FrameType::credit, id, encodeU32(kInitialCredit));
    while (received < total) {
        auto frame = host.nextNonCredit();
        ASSERT_TRUE(frame);
        received += frame->payload.size();
    }
    EXPECT_EQ(received, total);
}

// The host sends `bytes` on stream `id` within the credit the guest grants,
// frames of at most the cap; returns once every byte was granted back (or
// the guest stops answering). `granted` sees each running total.
std::uint64_t sendWithinGrants(ScriptedPeer& host, std::uint32_t id, const std::string& bytes,
                               const std::function<void(std::uint64_t granted)>& granted = {})
{
    std::mutex creditMutex;
    std::condition_variable creditChanged;
    std::uint64_t credit = kInitialCredit, total = 0;
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < bytes.size();) {
            std::size_t n;
            {
                std::unique_lock lock(creditMutex);
                if (!creditChanged.wait_for(lock, 20s, [&] { return credit > 0; })) return;
                n = std::min<std::size_t>({kMaxPayload, static_cast<std::size_t>(credit), bytes.size() - sent});
                credit -= n;
            }
            host.write(FrameType::data, id, std::string_view(bytes).substr(sent, n));
            sent += n;
        }
    });
    while (total < bytes.size()) {
        auto frame = host.next();
        if (!frame) break;
        if (frame->type != FrameType::credit) continue;
        EXPECT_EQ(frame->id, id);
        std::lock_guard lock(creditMutex);
        credit += decodeU32(frame->payload);
        total += decodeU32(frame->payload);
        if (granted) granted(total);
        creditChanged.notify_all();
    }
    writer.join();
    return total;
}

std::string patternedBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

TEST(FrameCodec, CodesEveryTypeAndRefusesDamage)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Frame> expected;
        bool refused;
    };
    const std::string big(kMaxPayload + 1, 'x');
    std::string overCap = encodeFrame(FrameType::data, 3, "");
    overCap.replace(8, 4, encodeU32(kMaxPayload + 1));
    std::string badMagic = encodeFrame(FrameType::close, 3);
    badMagic[2] = 'X';
    const Case cases[] = {
        {"open", encodeFrame(FrameType::open, 7, encodeU32(1100)), Frame{FrameType::open, 7, encodeU32(1100)}, false},
        {"data", encodeFrame(FrameType::data, 7, "hello"), Frame{FrameType::data, 7, "hello"}, false},
        {"close", encodeFrame(FrameType::close, 7), Frame{FrameType::close, 7, ""}, false},
        {"credit", encodeFrame(FrameType::credit, 7, encodeU32(4096)), Frame{FrameType::credit, 7, encodeU32(4096)}, false},
        {"listen", encodeFrame(FrameType::listen, 0, encodeU32(1101)), Frame{FrameType::listen, 0, encodeU32(1101)}, false},
        {"a listener's close", encodeFrame(FrameType::close, 0, encodeU32(1101)), Frame{FrameType::close, 0, encodeU32(1101)}, false},
        {"a listener's close without its port", encodeFrame(FrameType::close, 0), std::nullopt, true},
        {"a stream's close with a payload", encodeFrame(FrameType::close, 7, encodeU32(1101)), std::nullopt, true},
        {"data at the cap", encodeFrame(FrameType::data, 1, std::string(kMaxPayload, 'y')),
         Frame{FrameType::data, 1, std::string(kMaxPayload, 'y')}, false},
        {"half a frame", encodeFrame(FrameType::data, 7, "hello").substr(0, 14), std::nullopt, false},
        {"over the cap", overCap, std::nullopt, true},
        {"wrong magic", badMagic, std::nullopt, true},
        {"unknown type", std::string("\x09\0CM\0\0\0\0\0\0\0\0", 12), std::nullopt, true},
        {"open without a port", encodeFrame(FrameType::open, 7, "ab"), std::nullopt, true},
        {"zeros", std::string(64, '\0'), std::nullopt, true},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder;
        decoder.feed(c.bytes);
        // The engine's form, which reports damage without throwing, reads
        // each case the same way and keeps the bytes for the throwing one.
        const char* damage = nullptr;
        const auto view = decoder.peek(damage);
        EXPECT_EQ(damage != nullptr, c.refused) << c.name;
        EXPECT_EQ(view.has_value(), c.expected.has_value()) << c.name;
        if (view && c.expected) {
            EXPECT_EQ(view->type, c.expected->type) << c.name;
            EXPECT_EQ(view->id, c.expected->id) << c.name;
            EXPECT_EQ(view->payload, c.expected->payload) << c.name;
        }
        if (c.refused) {
            EXPECT_THROW(decoder.next(), FrameError) << c.name;
        } else {
            EXPECT_EQ(decoder.next(), c.expected) << c.name;
        }
    }
    EXPECT_EQ(encodeFrame(FrameType::data, 0x01020304, "z"), std::string("\x02\0CM\x04\x03\x02\x01\x01\0\0\0z", 13));
}

TEST(FrameCodec, FindsTheResetBehindDamagedBytes)
{
    const std::string nonce(kNonceSize, 'n');
    FrameDecoder decoder;
    decoder.feed(std::string(1000, '\0') + "garbage\x06" + encodeFrame(FrameType::reset, 0, nonce) +
                 encodeFrame(FrameType::close, 2));
    ASSERT_TRUE(decoder.skipToReset());
    EXPECT_EQ(decoder.next(), (Frame{FrameType::reset, 0, nonce}));
    EXPECT_EQ(decoder.next(), (Frame{FrameType::close, 2, ""}));

    FrameDecoder partial;
    partial.feed(std::string(100, '\0') + encodeFrame(FrameType::reset, 0, nonce).substr(0, 6));
    EXPECT_FALSE(partial.skipToReset());
    partial.feed(encodeFrame(FrameType::reset, 0, nonce).substr(6));
    ASSERT_TRUE(partial.skipToReset());
    EXPECT_EQ(partial.next(), (Frame{FrameType::reset, 0, nonce}));
}

TEST(FrameCodec, DecodesFramesReadIntoItsBufferInPiecesOfAnySize)
{
    const std::vector<Frame> frames = {
        {FrameType::data, 1, std::string(kMaxPayload, 'a')},
        {FrameType::credit, 1, encodeU32(65536)},
        {FrameType::data, 2, "short"},
        {FrameType::close, 2, ""},
        {FrameType::data, 1, std::string(kMaxPayload - 1, 'b')},
    };
    std::string stream;
    for (const auto& frame : frames) stream += encodeFrame(frame.type, frame.id, frame.payload);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{256 * 1024}}) {
        FrameDecoder decoder;
        std::vector<Frame> decoded;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            std::memcpy(decoder.space(n), stream.data() + at, n);
            decoder.wrote(n);
            while (auto view = decoder.peek()) {
                // A frame looked at twice is the same frame until consumed.
                const auto again = decoder.peek();
                ASSERT_TRUE(again);
                EXPECT_EQ(again->payload.data(), view->payload.data());
                decoded.push_back(Frame{view->type, view->id, std::string(view->payload)});
                decoder.consume();
            }
        }
        EXPECT_EQ(decoded, frames) << "pieces of " << piece;
        EXPECT_EQ(decoder.buffered(), 0u) << "pieces of " << piece;
    }
}

// What the far end of a port reads is frames joined into large writes, cut
// wherever its reads happen to end. Frames of every type and of payloads
// from none to the cap, one after the other: cut in two at any byte around
// each frame's boundary (and at every byte of the short frames) they decode
// to the same frames, and nothing is left over.
TEST(FrameCodec, FramesJoinedAndCutAtAnyByteNearTheirBoundariesDecodeTheSame)
{
    const std::vector<Frame> frames = {
        {FrameType::open, 3, encodeU32(1101)},
        {FrameType::data, 3, std::string(kMaxPayload, 'x')},
        {FrameType::data, 3, "y"},
        {FrameType::credit, 3, encodeU32(kInitialCredit)},
        {FrameType::data, 4, patternedBytes(kMaxPayload - 1)},
        {FrameType::close, 3, ""},
        {FrameType::listen, 0, encodeU32(7)},
        {FrameType::data, 4, std::string(kHeaderSize, 'z')},
        {FrameType::resetAck, 0, std::string(kNonceSize, 'n')},
        {FrameType::data, 5, patternedBytes(kHeaderSize + 1)},
        {FrameType::data, 4, patternedBytes(kMaxPayload)},
    };
    std::string joined;
    std::vector<std::size_t> cuts;
    for (const auto& frame : frames) {
        const std::size_t start = joined.size();
        joined += encodeFrame(frame.type, frame.id, frame.payload);
        if (frame.payload.size() <= 64) {
            for (std::size_t at = start; at <= joined.size(); ++at) cuts.push_back(at);
        } else {
            // Around the frame's start, its header's end and its end.
            for (const std::size_t mark : {start, start + kHeaderSize, joined.size()}) {
                for (std::size_t at = mark - std::min(mark, kHeaderSize + 1); at <= std::min(joined.size(), mark + kHeaderSize + 1); ++at)
                    cuts.push_back(at);
            }
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (const std::size_t cut : cuts) {
        FrameDecoder decoder;
        std::vector<Frame> decoded;
        for (const std::string_view piece : {std::string_view(joined).substr(0, cut), std::string_view(joined).substr(cut)}) {
            std::memcpy(decoder.space(piece.size()), piece.data(), piece.size());
            decoder.wrote(piece.size());
            while (auto frame = decoder.next()) decoded.push_back(*frame);
        }
        ASSERT_EQ(decoded, frames) << "cut at byte " << cut;
        ASSERT_EQ(decoder.buffered(), 0u) << "cut at byte " << cut;
    }
}

// A guest engine, driven by a scripted host.
class ScriptedHostTest : public ::testing::Test {
protected:
    // Starts the engine, which takes streams on 1100.
    void startGuest(Mux::Options options)
    {
        auto [engineEnd, peerEnd] = socketPair();
        host.fd = peerEnd;
        options.role = Mux::Role::guest;
        mux = std::make_unique<Mux>(engineEnd, options);
        mux->announce(1100);
        mux->start();
    }
    void TearDown() override
    {
        mux.reset();
        ::close(host.fd);
    }

    // Resets the session as a (re)connecting host does, with the filler.
    void reset(std::string nonce)
    {
        writeAll(host.fd, std::string(2 * (kHeaderSize + kMaxPayload), '\0'));
        host.write(FrameType::reset, 0, nonce);
        for (;;) {
            auto frame = host.next();
            ASSERT_TRUE(frame) << "no answer to the reset";
            if (frame->type == FrameType::resetAck) {
                EXPECT_EQ(frame->payload, nonce);
                break;
            }
        }
        auto listen = host.next();
        ASSERT_TRUE(listen);
        EXPECT_EQ(*listen, (Frame{FrameType::listen, 0, encodeU32(1100)}));
    }

    ScriptedPeer host;
    std::unique_ptr<Mux> mux;
    std::mutex mutex;
    std::condition_variable changed;
};

// Streams whose local ends are descriptors.
class GuestMuxTest : public ScriptedHostTest {
protected:
    void SetUp() override
    {
        Mux::Options options;
        options.accept = [this](std::uint32_t port) {
            if (port != 1100) return -1;
            auto [streamEnd, testEnd] = socketPair();
            std::lock_guard lock(mutex);
            accepted.push_back(testEnd);
            changed.notify_all();
            return streamEnd;
        };
        startGuest(std::move(options));
    }
    void TearDown() override
    {
        ScriptedHostTest::TearDown();
        for (int fd : accepted) ::close(fd);
    }

    int waitForAccepted(std::size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return accepted.size() >= count; });
        return accepted.size() >= count ? accepted[count - 1] : -1;
    }

    std::vector<int> accepted;
};

TEST_F(GuestMuxTest, OpensCarriesAndClosesStreams)
{
    reset(std::string(kNonceSize, 'a'));
    host.write(FrameType::open, 5, encodeU32(1100));
    const int local = waitForAccepted(1);
    ASSERT_GE(local, 0);
    host.write(FrameType::data, 5, "ping");
    EXPECT_EQ(readSome(local), "ping");
    writeAll(local, "pong");
    auto answer = host.nextNonCredit();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::data, 5, "pong"}));

    // The host's half-close reaches the guest's end as the end of the stream,
    // and the guest can still answer.
    host.write(FrameType::close, 5);
    EXPECT_TRUE(readsEOF(local));
    writeAll(local, "last");
    ::shutdown(local, SHUT_WR);
    host.expectFrames({{FrameType::data, 5, "last"}, {FrameType::close, 5, ""}});
}

TEST_F(GuestMuxTest, RefusesAPortNobodyListensOn)
{
    reset(std::string(kNonceSize, 'b'));
    host.write(FrameType::open, 9, encodeU32(4242));
    auto answer = host.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::close, 9, ""}));
}

// A port the guest no longer serves is closed at the host, and isn't
// announced again after the next reset.
TEST_F(GuestMuxTest, AWithdrawnPortIsClosedAtTheHostAndNotAnnouncedAgain)
{
    reset(std::string(kNonceSize, 'w'));
    mux->announce(1101);
    host.expectFrames({{FrameType::listen, 0, encodeU32(1101)}});
    mux->withdraw(1101);
    host.expectFrames({{FrameType::close, 0, encodeU32(1101)}});
    reset(std::string(kNonceSize, 'x'));  // announces 1100 alone
    mux->announce(1102);
    host.expectFrames({{FrameType::listen, 0, encodeU32(1102)}});
}

TEST_F(GuestMuxTest, SendsNoMoreThanItsCredit)
{
    reset(std::string(kNonceSize, 'c'));
    host.write(FrameType::open, 1, encodeU32(1100));
    const int local = waitForAccepted(1);
    ASSERT_GE(local, 0);
    const std::string bytes(kInitialCredit + 100000, 'q');
    std::thread writer([&] { writeAll(local, bytes); });
    expectSendingWithinCredit(host, 1, bytes.size());
    writer.join();
}

TEST_F(GuestMuxTest, ASlowLocalReaderGetsEveryByteInOrder)
{
    reset(std::string(kNonceSize, 'k'));
    host.write(FrameType::open, 4, encodeU32(1100));
    const int local = waitForAccepted(1);
    ASSERT_GE(local, 0);
    // A small receive buffer, read in small pieces: most frames reach the
    // local end in parts, the rest waiting in the engine.
    const int small = 4096;
    ::setsockopt(local, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string bytes = patternedBytes(1 << 20);
    std::string received;
    std::thread reader([&] {
        char piece[1000];
        while (received.size() < bytes.size()) {
            pollfd p{local, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return;
            const ssize_t n = ::read(local, piece, sizeof piece);
            if (n <= 0) return;
            received.append(piece, static_cast<std::size_t>(n));
        }
    });
    // Every delivered byte is granted back, and no more.
    const std::uint64_t granted = sendWithinGrants(host, 4, bytes);
    reader.join();
    EXPECT_EQ(granted, bytes.size());
    EXPECT_TRUE(received == bytes);
}

TEST_F(GuestMuxTest, AFrameOverTheCapIsSkippedUntilTheNextReset)
{
    reset(std::string(kNonceSize, 'd'));
    std::string overCap = encodeFrame(FrameType::data, 1, "");
    overCap.replace(8, 4, encodeU32(kMaxPayload + 1));
    writeAll(host.fd, overCap);
    // Ignored while the guest looks for a reset.
    host.write(FrameType::open, 2, encodeU32(4242));
    pollfd p{host.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    reset(std::string(kNonceSize, 'e'));
    host.write(FrameType::open, 3, encodeU32(4242));
    auto answer = host.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::close, 3, ""}));
}

TEST_F(GuestMuxTest, AReconnectingHostResetsEveryStreamEvenMidFrame)
{
    reset(std::string(kNonceSize, 'f'));
    host.write(FrameType::open, 1, encodeU32(1100));
    const int local = waitForAccepted(1);
    ASSERT_GE(local, 0);
    // The old session stops inside a data frame, as a save can cut it.
    writeAll(host.fd, encodeFrame(FrameType::data, 1, std::string(40000, 'h')).substr(0, 20000));
    reset(std::string(kNonceSize, 'g'));
    std::string seen;
    for (;;) {
        std::string bytes = readSome(local);
        if (bytes.empty()) break;
        seen += bytes;
    }
    EXPECT_LE(seen.size(), 40000u);
    // A new stream on the same id is a new connection.
    host.write(FrameType::open, 1, encodeU32(1100));
    const int second = waitForAccepted(2);
    ASSERT_GE(second, 0);
    host.write(FrameType::data, 1, "again");
    EXPECT_EQ(readSome(second), "again");
}

// Streams whose local ends stay in the process.
class GuestLocalMuxTest : public ScriptedHostTest {
protected:
    void SetUp() override
    {
        Mux::Options options;
        options.acceptLocal = [this](std::uint32_t port, std::shared_ptr<LocalStream> stream) {
            if (port != 1100) return false;
            std::lock_guard lock(mutex);
            accepted.push_back(std::move(stream));
            changed.notify_all();
            return true;
        };
        startGuest(std::move(options));
        reset(std::string(kNonceSize, 'L'));
    }

    std::shared_ptr<LocalStream> open(std::uint32_t id)
    {
        std::unique_lock lock(mutex);
        const std::size_t count = accepted.size() + 1;
        host.write(FrameType::open, id, encodeU32(1100));
        changed.wait_for(lock, 20s, [&] { return accepted.size() >= count; });
        return accepted.size() >= count ? accepted.back() : nullptr;
    }

    static LocalStream::Deadline soon() { return std::chrono::steady_clock::now() + 20s; }

    static std::string readString(LocalStream& stream, std::size_t size = 65536)
    {
        std::string bytes(size, '\0');
        const long n = stream.read(bytes.data(), bytes.size(), soon());
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    std::vector<std::shared_ptr<LocalStream>> accepted;
};

TEST_F(GuestLocalMuxTest, OpensCarriesAndClosesStreams)
{
    const auto local = open(5);
    ASSERT_TRUE(local);
    host.write(FrameType::data, 5, "ping");
    EXPECT_EQ(readString(*local), "ping");
    ASSERT_EQ(local->write("pong", 4, soon()), 4);
    auto answer = host.nextNonCredit();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::data, 5, "pong"}));

    // The host's half-close is the end of the stream for the reader, which
    // can still answer; its own end follows the bytes written before it.
    host.write(FrameType::close, 5);
    char byte;
    EXPECT_EQ(local->read(&byte, 1, soon()), 0);
    ASSERT_EQ(local->write("last", 4, soon()), 4);
    local->shutdownWrite();
    host.expectFrames({{FrameType::data, 5, "last"}, {FrameType::close, 5, ""}});
    EXPECT_EQ(local->write("more", 4, soon()), -EPIPE);
}

TEST_F(GuestLocalMuxTest, RefusesAPortNobodyListensOn)
{
    host.write(FrameType::open, 9, encodeU32(4242));
    auto answer = host.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::close, 9, ""}));
}

TEST_F(GuestLocalMuxTest, SendsNoMoreThanItsCredit)
{
    const auto local = open(1);
    ASSERT_TRUE(local);
    const std::string bytes(kInitialCredit + 100000, 'q');
    std::thread writer([&] { EXPECT_EQ(local->write(bytes.data(), bytes.size(), soon()), static_cast<long>(bytes.size())); });
    expectSendingWithinCredit(host, 1, bytes.size());
    writer.join();
}

// A reader that waits with a large room (the bytes go into it from the
// transport's buffer) and one that takes small pieces and dawdles (the
// bytes wait in the stream): every byte in order and granted back, and
// never more ahead of the reader than the stream's buffer holds.
TEST_F(GuestLocalMuxTest, EveryByteArrivesInOrderAndIsGrantedBackOnceRead)
{
    struct Case {
        const char* name;
        std::size_t piece;
        std::chrono::microseconds pause;
    };
    const Case cases[] = {
        {"a waiting reader with room for a MiB", std::size_t{1} << 20, 0us},
        {"a slow reader of small pieces", 4000, 300us},
    };
    const std::string bytes = patternedBytes(3 << 20);
    std::uint32_t id = 10;
    for (const auto& c : cases) {
        const auto local = open(++id);
        ASSERT_TRUE(local) << c.name;
        std::atomic<std::size_t> read{0};
        std::string received;
        std::thread reader([&] {
            std::string piece(c.piece, '\0');
            while (received.size() < bytes.size()) {
                const long n = local->read(piece.data(), piece.size(), soon());
                if (n <= 0) return;
                received.append(piece.data(), static_cast<std::size_t>(n));
                read = received.size();
                std::this_thread::sleep_for(c.pause);
            }
        });
        const std::uint64_t granted = sendWithinGrants(host, id, bytes, [&](std::uint64_t total) {
            // Beyond what the reader counted: the piece it is taking now and
            // the stream's buffer.
            if (c.piece < kMaxPayload) {
                EXPECT_LE(total, read.load() + c.piece + kLocalStreamBuffer) << c.name;
            }
        });
        reader.join();
        EXPECT_EQ(granted, bytes.size()) << c.name;
        EXPECT_TRUE(received == bytes) << c.name;
    }
}

TEST_F(GuestLocalMuxTest, AClosedEndStillSendsWhatWasWrittenAndGrantsBackWhatArrives)
{
    const auto local = open(3);
    ASSERT_TRUE(local);
    // A read blocked with nothing to take returns at the close.
    std::thread blocked([&] {
        char byte;
        EXPECT_EQ(local->read(&byte, 1), -EBADF);
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(local->write("reply", 5, soon()), 5);
    local->close();
    blocked.join();
    auto answer = host.nextNonCredit();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::data, 3, "reply"}));
    answer = host.nextNonCredit();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Frame{FrameType::close, 3, ""}));
    // Bytes the host sent meanwhile are granted back, so it isn't stuck.
    host.write(FrameType::data, 3, std::string(1000, 'x'));
    auto credit = host.next();
    ASSERT_TRUE(credit);
    EXPECT_EQ(*credit, (Frame{FrameType::credit, 3, encodeU32(1000)}));
    EXPECT_EQ(local->write("more", 4, soon()), -EBADF);
}

TEST_F(GuestLocalMuxTest, AResetEndsTheStreamAfterWhatAlreadyArrived)
{
    const auto local = open(2);
    ASSERT_TRUE(local);
    // Not read before the reset (the engine takes the frames in order): it
    // stays readable, then the stream ends.
    host.write(FrameType::data, 2, "before");
    reset(std::string(kNonceSize, 'M'));
    std::string seen;
    for (std::string bytes; !(bytes = readString(*local)).empty();) seen += bytes;
    EXPECT_EQ(seen, "before");
    EXPECT_EQ(local->write("x", 1, soon()), -EPIPE);
}

// The host takes the stream's data frames until its close, granting each
// back as it comes; what came, and whether every frame kept to the cap and
// to the credit.
struct Received {
    std::string bytes;
    bool closed = false;
    bool withinCredit = true;
    bool withinCap = true;
};
Received receiveUntilClose(ScriptedPeer& host, std::uint32_t id)
{
    Received received;
    std::int64_t credit = kInitialCredit;
    while (auto frame = host.next()) {
        if (frame->id != id || frame->type == FrameType::credit) continue;
        if (frame->type == FrameType::close) {
            received.closed = true;
            break;
        }
        credit -= static_cast<std::int64_t>(frame->payload.size());
        if (credit < 0) received.withinCredit = false;
        if (frame->payload.size() > kMaxPayload) received.withinCap = false;
        received.bytes += frame->payload;
        host.write(FrameType::credit, id, encodeU32(static_cast<std::uint32_t>(frame->payload.size())));
        credit += static_cast<std::int64_t>(frame->payload.size());
    }
    return received;
}

// The engine reads a descriptor for the stream itself: the bytes written
// before come first, then everything the descriptor gives, in order, within
// the credit and the cap, then the stream's end once the descriptor ends.
TEST_F(GuestLocalMuxTest, SendsWhatADescriptorGivesAfterWhatWasWritten)
{
    const auto local = open(6);
    ASSERT_TRUE(local);
    ASSERT_EQ(local->write("OK\r\n", 4, soon()), 4);
    auto [source, feeder] = socketPair();
    long result = 1;
    std::thread sending([&, source = source] { result = local->sendFrom(source); });
    const std::string bytes = patternedBytes(3 << 20);
    std::thread feeding([&, feeder = feeder] {
        writeAll(feeder, bytes);
        ::close(feeder);
    });
    const Received received = receiveUntilClose(host, 6);
    feeding.join();
    sending.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(received.withinCredit);
    EXPECT_TRUE(received.withinCap);
    EXPECT_EQ(received.bytes.size(), bytes.size() + 4);
    EXPECT_TRUE(received.bytes == "OK\r\n" + bytes);
    // The direction has ended.
    EXPECT_EQ(local->write("x", 1, soon()), -EPIPE);
    ::close(source);
}

TEST_F(GuestLocalMuxTest, AClosedEndStopsReadingItsDescriptor)
{
    const auto local = open(7);
    ASSERT_TRUE(local);
    auto [source, feeder] = socketPair();
    long result = 1;
    std::thread sending([&, source = source] { result = local->sendFrom(source); });
    writeAll(feeder, "some");
    auto frame = host.nextNonCredit();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Frame{FrameType::data, 7, "some"}));
    local->close();
    sending.join();
    EXPECT_EQ(result, -EBADF);
    host.expectFrames({{FrameType::close, 7, ""}});
    // What the descriptor gives from now on stays there.
    writeAll(feeder, "more");
    pollfd p{host.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    char buffer[8];
    EXPECT_EQ(::recv(source, buffer, sizeof buffer, MSG_DONTWAIT), 4);
    ::close(source);
    ::close(feeder);
}

// A descriptor that always has bytes is read in large pieces, several frames
// per read and several reads per write of the transport: whatever the host
// grants, in amounts that fit no frame or read size, exactly that much is
// sent and then nothing until the next grant, each frame within the cap.
TEST_F(GuestLocalMuxTest, LargeReadsOfADescriptorKeepToEveryGrant)
{
    const auto local = open(8);
    ASSERT_TRUE(local);
    auto [source, feeder] = socketPair();
    const std::string bytes = patternedBytes(6 << 20);
    std::thread feeding([&, feeder = feeder] {
        writeAll(feeder, bytes);
        ::shutdown(feeder, SHUT_WR);
    });
    long result = 1;
    std::thread sending([&, source = source] { result = local->sendFrom(source); });
    std::string received;
    std::uint64_t granted = kInitialCredit;
    auto receiveGranted = [&] {
        while (received.size() < granted) {
            auto frame = host.nextNonCredit();
            ASSERT_TRUE(frame) << "stopped after " << received.size() << " of " << granted << " granted bytes";
            ASSERT_EQ(frame->type, FrameType::data);
            ASSERT_EQ(frame->id, 8u);
            ASSERT_LE(frame->payload.size(), kMaxPayload);
            received += frame->payload;
            ASSERT_LE(received.size(), granted) << "sent past the credit";
        }
        // Nothing beyond the grant, however long the host waits.
        pollfd p{host.fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 200), 0) << "sent past the credit";
    };
    receiveGranted();
    for (const std::uint32_t grant : {1u, 11u, kMaxPayload + 5, 4 * kMaxPayload - 3, 3u << 20}) {
        host.write(FrameType::credit, 8, encodeU32(grant));
        granted += grant;
        receiveGranted();
        if (::testing::Test::HasFatalFailure()) break;
    }
    // The rest, granted at once, then the descriptor's end.
    host.write(FrameType::credit, 8, encodeU32(static_cast<std::uint32_t>(bytes.size())));
    granted += bytes.size();
    while (auto frame = host.nextNonCredit()) {
        if (frame->type == FrameType::close) break;
        ASSERT_EQ(frame->type, FrameType::data);
        ASSERT_LE(frame->payload.size(), kMaxPayload);
        received += frame->payload;
    }
    feeding.join();
    sending.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
    ::close(source);
    ::close(feeder);
}

TEST_F(GuestLocalMuxTest, AReadWithADeadlineEndsThere)
{
    const auto local = open(4);
    ASSERT_TRUE(local);
    char byte;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(local->read(&byte, 1, began + 100ms), -ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
    host.write(FrameType::data, 4, "z");
    EXPECT_EQ(readString(*local), "z");
}

// The host engine, driven by a scripted guest. Its machine serves the
// guest agent's three ports, as a machine in QEMU does.
class HostMuxTest : public ::testing::Test {
protected:
    void SetUp() override { startHost({1100, 1101, 1102}); }
    void startHost(std::set<std::uint32_t> served)
    {
        folder = std::filesystem::temp_directory_path() / ("mux-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // Private, as the machine's endpoint folder is.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        auto [engineEnd, peerEnd] = socketPair();
        guest.fd = peerEnd;
        Mux::Options options;
        options.role = Mux::Role::host;
        options.endpointFolder = folder;
        options.ports = std::move(served);
        options.name = "\"Test VM\" (6D1D3F2A-0000-4000-8000-0000000000A1)";
        options.acceptPeer = [](int fd, std::uint32_t) { return platform::socketPeerIsOwnUserOrRoot(fd); };
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            logged.push_back(line);
        };
        options.listening = [this](std::uint32_t port) {
            std::lock_guard lock(mutex);
            ports.insert(port);
            changed.notify_all();
        };
        mux = std::make_unique<Mux>(engineEnd, options);
        mux->start();
    }

    // The guest listens on `port`, and the host has taken every frame sent
    // before once its endpoint is there (the host takes frames in order).
    void listenAndWait(std::uint32_t port)
    {
        guest.write(FrameType::listen, 0, encodeU32(port));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ports.count(port) > 0; })) << "no endpoint for " << port;
        ports.erase(port);
    }

    std::set<std::string> endpointNames() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    std::vector<std::string> loggedLines()
    {
        std::lock_guard lock(mutex);
        return logged;
    }
    void TearDown() override
    {
        mux.reset();
        ::close(guest.fd);
        std::filesystem::remove_all(folder);
    }

    // Answers the host's reset and listens on 1100.
    void answerReset()
    {
        guest.skipFiller = true;
        auto reset = guest.next();
        ASSERT_TRUE(reset);
        ASSERT_EQ(reset->type, FrameType::reset);
        guest.write(FrameType::resetAck, 0, reset->payload);
        guest.write(FrameType::listen, 0, encodeU32(1100));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return ports.count(1100) > 0; }));
        ports.clear();
    }

    int connectTo(std::uint32_t port)
    {
        return corvane::testing::connectUnixSocket((folder / std::to_string(port)).string());
    }

    std::filesystem::path folder;
    ScriptedPeer guest;
    std::unique_ptr<Mux> mux;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint32_t> ports;
    std::vector<std::string> logged;
};

// The descriptors this process holds.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// An endpoint leads into the guest (its agent's API, tunnels, push stream):
// a process of another user that may override file permissions reaches the
// socket file in the private folder, and the guest must never hear of it.
TEST_F(HostMuxTest, AnotherUsersConnectionIsClosedUnreadAndTheOwnersBecomesAStream)
{
    if (const auto why = corvane::testing::whyNoOtherUserPeer()) GTEST_SKIP() << *why;
    answerReset();
    const auto foreign = corvane::testing::converseAsOtherUser((folder / "1100").string(),
                                                               std::string("\xFF\x01\x02\x03\x04", 5) + "GET /api/v1/environment HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(foreign) << "the other user's client couldn't connect at all";
    EXPECT_EQ(*foreign, "");

    // The first stream the guest hears of is the owner's, with its bytes.
    const int client = connectTo(1100);
    ASSERT_GE(client, 0);
    writeAll(client, "mine");
    auto open = guest.next();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->type, FrameType::open);
    EXPECT_EQ(decodeU32(open->payload), 1100u);
    auto data = guest.nextNonCredit();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (Frame{FrameType::data, open->id, "mine"}));
    guest.write(FrameType::data, open->id, "yours");
    EXPECT_EQ(readSome(client), "yours");
    ::close(client);
}

// A guest asking for endpoints without end gets only the ports its machine
// serves: thousands of listens leave the host's descriptors where they were
// (but for the served ports' endpoints), the refusals are logged with the
// machine's name up to their bound, and the served ports still carry streams.
TEST_F(HostMuxTest, ListensOnPortsTheMachineDoesntServeOpenNothingAndAreLogged)
{
    answerReset();
    const std::size_t before = openDescriptors();
    std::string frames;
    for (std::uint32_t port = 2000; port < 5000; ++port) frames += encodeFrame(FrameType::listen, 0, encodeU32(port));
    for (int i = 0; i < 100; ++i) frames += encodeFrame(FrameType::listen, 0, encodeU32(1100));
    writeAll(guest.fd, frames);
    listenAndWait(1101);
    listenAndWait(1102);
    EXPECT_LE(openDescriptors(), before + 2);
    EXPECT_EQ(endpointNames(), (std::set<std::string>{"1100", "1101", "1102"}));

    const auto lines = loggedLines();
    ASSERT_EQ(lines.size(), kMaxLoggedRefusals);
    EXPECT_EQ(lines.front(), "The guest of \"Test VM\" (6D1D3F2A-0000-4000-8000-0000000000A1) asked to listen on port 2000, "
                             "which its socket device doesn't serve; refused.");
    EXPECT_EQ(lines.back(), "The guest of \"Test VM\" (6D1D3F2A-0000-4000-8000-0000000000A1) asked to listen on port " +
                                std::to_string(2000 + kMaxLoggedRefusals - 1) +
                                ", which its socket device doesn't serve; refused. Its further refused listens aren't logged.");

    for (const std::uint32_t port : {1100u, 1101u, 1102u}) {
        const int client = connectTo(port);
        ASSERT_GE(client, 0) << port;
        auto open = guest.next();
        ASSERT_TRUE(open);
        EXPECT_EQ(*open, (Frame{FrameType::open, open->id, encodeU32(port)}));
        auto extra = guest.next();
        ASSERT_TRUE(extra);
        EXPECT_EQ(*extra, (Frame{FrameType::credit, open->id, encodeU32(kHostExtraCredit)}));
        ::close(client);
        auto close = guest.nextNonCredit();
        ASSERT_TRUE(close);
        EXPECT_EQ(*close, (Frame{FrameType::close, open->id, ""}));
    }
}

// The guest's close of a port frees its endpoint's descriptor and file; a
// stream that came through it goes on, and a new listen brings it back.
TEST_F(HostMuxTest, AListenersCloseRemovesItsEndpointAndItsStreamsGoOn)
{
    answerReset();
    const int client = connectTo(1100);
    ASSERT_GE(client, 0);
    auto open = guest.next();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->type, FrameType::open);
    const std::size_t listening = openDescriptors();

    guest.write(FrameType::close, 0, encodeU32(1100));
    listenAndWait(1101);  // the close was taken before it
    EXPECT_EQ(openDescriptors(), listening);  // one endpoint gone, one made
    EXPECT_EQ(endpointNames(), std::set<std::string>{"1101"});
    EXPECT_EQ(connectTo(1100), -1);

    guest.write(FrameType::data, open->id, "still here");
    EXPECT_EQ(readSome(client), "still here");
    ::close(client);

    listenAndWait(1100);
    const int again = connectTo(1100);
    ASSERT_GE(again, 0);
    std::optional<Frame> reopened;
    do {
        reopened = guest.nextNonCredit();
    } while (reopened && reopened->type == FrameType::close);  // the first stream's end
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*reopened, (Frame{FrameType::open, reopened->id, encodeU32(1100)}));
    ::close(again);
}

// A guest that doesn't read (a guest without the agent never opens its
// port) gets no further reset queued while the last one still waits: each
// is a filler of 128 KiB, and one a second would grow the host without end.
TEST(HostMuxUnread, AResetIsRepeatedOnlyOnceTheLastHasGone)
{
    auto [engineEnd, peerEnd] = socketPair();
    // Far less than a filler: the first reset stays queued at the host.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(engineEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Mux::Options options;
    options.role = Mux::Role::host;
    options.endpointFolder = std::filesystem::temp_directory_path();
    Mux host(engineEnd, options);
    host.start();
    // Four retries' time without a read.
    std::this_thread::sleep_for(4500ms);
    // Everything that waits, up to the first reset and half a second more:
    // what was queued before comes at once, a later retry a second after the
    // first reset had gone.
    FrameDecoder decoder;
    std::size_t resets = 0;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{peerEnd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        decoder.feed(readSome(peerEnd, 0ms));
        while (decoder.skipToReset()) {
            auto frame = decoder.next();
            if (!frame) break;
            if (frame->type == FrameType::reset && resets++ == 0) until = std::chrono::steady_clock::now() + 500ms;
        }
    }
    EXPECT_GE(resets, 1u);
    EXPECT_LE(resets, 2u) << "resets were queued while the last still waited";
    host.stop();
    ::close(peerEnd);
}

// The guest's own engine against the host: of thousands of announced ports
// only the served ones get endpoints, and its withdrawal removes one.
TEST(MuxPair, AGuestEnginesPortsGetEndpointsOnlyWhereServedAndItsWithdrawalRemovesOne)
{
    const auto folder = std::filesystem::temp_directory_path() / ("mux-pair-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint32_t> listening;
    std::size_t logged = 0;
    auto [hostEnd, guestEnd] = socketPair();
    Mux::Options hostOptions;
    hostOptions.role = Mux::Role::host;
    hostOptions.endpointFolder = folder;
    hostOptions.ports = {1100, 1101, 1102};
    hostOptions.name = "\"Pair\" (6D1D3F2A-0000-4000-8000-0000000000A2)";
    hostOptions.acceptPeer = [](int fd, std::uint32_t) { return platform::socketPeerIsOwnUserOrRoot(fd); };
    hostOptions.log = [&](const std::string&) {
        std::lock_guard lock(mutex);
        ++logged;
    };
    hostOptions.listening = [&](std::uint32_t port) {
        std::lock_guard lock(mutex);
        listening.insert(port);
        changed.notify_all();
    };
    Mux::Options guestOptions;
    guestOptions.role = Mux::Role::guest;
    guestOptions.acceptLocal = [](std::uint32_t, std::shared_ptr<LocalStream>) { return true; };
    const std::size_t before = openDescriptors();
    auto waitFor = [&](std::uint32_t port) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return listening.count(port) > 0; });
    };
    {
        Mux host(hostEnd, hostOptions);
        Mux guest(guestEnd, guestOptions);
        host.start();
        guest.start();
        for (std::uint32_t port = 3000; port < 6000; ++port) guest.announce(port);
        guest.announce(1100);
        guest.announce(1101);
        ASSERT_TRUE(waitFor(1100));
        ASSERT_TRUE(waitFor(1101));
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"1100", "1101"}));
        guest.withdraw(1100);
        guest.announce(1102);  // heard of after the withdrawal
        ASSERT_TRUE(waitFor(1102));
        EXPECT_FALSE(std::filesystem::exists(folder / "1100"));
        EXPECT_TRUE(std::filesystem::exists(folder / "1101"));
        // Each engine's wake pipe (a socket transport is written without
        // a pipe of its own) and the two endpoints: none for refused ports.
        EXPECT_EQ(openDescriptors(), before + 6);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(logged, kMaxLoggedRefusals);
        }
        const int client = corvane::testing::connectUnixSocket((folder / "1102").string());
        EXPECT_GE(client, 0);
        if (client >= 0) ::close(client);
    }
    EXPECT_EQ(openDescriptors(), before - 2);  // the transport's two ends went with the engines
    std::filesystem::remove_all(folder);
}

// Where the machine names no ports, a guest still gets at most
// kMaxListeners endpoints at once; a close makes room for another.
class HostMuxAnyPortTest : public HostMuxTest {
protected:
    void SetUp() override { startHost({}); }
};

TEST_F(HostMuxAnyPortTest, AGuestGetsNoMoreEndpointsThanTheBound)
{
    answerReset();  // 1100, the first
    const std::size_t before = openDescriptors();
    std::string frames;
    for (std::uint32_t port = 2000; port < 5000; ++port) frames += encodeFrame(FrameType::listen, 0, encodeU32(port));
    writeAll(guest.fd, frames);
    // Taken in order: the last endpoint the bound allows, then the refusals.
    const std::uint32_t last = 2000 + static_cast<std::uint32_t>(kMaxListeners) - 2;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ports.count(last) > 0; }));
    }
    guest.write(FrameType::close, 0, encodeU32(2000));
    listenAndWait(7000);
    EXPECT_LE(openDescriptors(), before + kMaxListeners - 1);
    const auto names = endpointNames();
    EXPECT_EQ(names.size(), kMaxListeners);
    EXPECT_EQ(names.count("2000"), 0u);
    EXPECT_EQ(names.count(std::to_string(last + 1)), 0u);
    EXPECT_EQ(names.count("7000"), 1u);
    const auto lines = loggedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "The guest of \"Test VM\" (6D1D3F2A-0000-4000-8000-0000000000A1) asked to listen on port " +
                                 std::to_string(last + 1) + ", beyond the 16 ports it may listen on at once; refused.");
    EXPECT_LE(lines.size(), kMaxLoggedRefusals);
}

TEST_F(HostMuxTest, AnEndpointAppearsWhenTheGuestListens)
{
    EXPECT_EQ(connectTo(1100), -1);
    answerReset();
    const int client = connectTo(1100);
    ASSERT_GE(client, 0);
    writeAll(client, "hello");
    auto open = guest.next();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->type, FrameType::open);
    EXPECT_EQ(decodeU32(open->payload), 1100u);
    // The guest's side may send more than the initial credit at once.
    auto extra = guest.next();
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, (Frame{FrameType::credit, open->id, encodeU32(kHostExtraCredit)}));
    auto data = guest.next();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (Frame{FrameType::data, open->id, "hello"}));
    guest.write(FrameType::data, open->id, "world");
    EXPECT_EQ(readSome(client), "world");
    auto credit = guest.next();
    ASSERT_TRUE(credit);
    EXPECT_EQ(*credit, (Frame{FrameType::credit, open->id, encodeU32(5)}));
    guest.write(FrameType::close, open->id);
    EXPECT_TRUE(readsEOF(client));
    ::close(client);
    auto close = guest.next();
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, (Frame{FrameType::close, open->id, ""}));
}

// A client that waits for an endpoint watches its folder and connects as
// soon as the name is there (the runner's push reader does): the name must
// not appear before the endpoint takes connections, or such a client is
// refused and waits for its next turn. Each round withdraws the port and
// listens again, the client connecting the moment the name appears.
TEST_F(HostMuxTest, AnEndpointTakesConnectionsFromTheMomentItsNameAppears)
{
    answerReset();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE), 0);
    // Until an event of one of `kinds` names 1101 (20 s at most).
    auto awaitName = [&](std::uint32_t kinds) {
        for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            bool named = false;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof(inotify_event);
                if ((event.mask & kinds) != 0 && event.len > 0 && std::string_view(name, ::strnlen(name, event.len)) == "1101")
                    named = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
            if (named) return true;
        }
        return false;
    };
    // Every thread of the test on one processor, as on a busy machine: the
    // client, woken by the name, then runs before the engine's thread has
    // gone on. The one this thread is on, so no thread moves onto a
    // processor the test wasn't already given.
    cpu_set_t all, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const int current = ::sched_getcpu();
    ASSERT_GE(current, 0);
    ASSERT_TRUE(CPU_ISSET(current, &all));
    CPU_ZERO(&one);
    CPU_SET(current, &one);
    auto pinEveryThread = [](const cpu_set_t& set) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
    };
    pinEveryThread(one);
    // Back on every processor however the test ends.
    const std::shared_ptr<void> unpin(nullptr, [&](void*) { pinEveryThread(all); });
    int refused = 0;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        guest.write(FrameType::listen, 0, encodeU32(1101));
        ASSERT_TRUE(awaitName(IN_CREATE | IN_MOVED_TO)) << "round " << round << ": no endpoint appeared";
        const int client = connectTo(1101);
        if (client < 0) ++refused;
        else ::close(client);
        guest.write(FrameType::close, 0, encodeU32(1101));
        ASSERT_TRUE(awaitName(IN_DELETE)) << "round " << round << ": the endpoint stayed";
    }
    ::close(watch);
    EXPECT_EQ(refused, 0) << "of " << kRounds << " connections made as the endpoint's name appeared";
}

TEST_F(HostMuxTest, AGuestSendingPastItsCreditLosesTheStream)
{
    answerReset();
    const int client = connectTo(1100);
    ASSERT_GE(client, 0);
    writeAll(client, "x");
    auto open = guest.next();
    ASSERT_TRUE(open);
    guest.nextNonCredit();  // the data
    // The client reads nothing, so once its socket is full the host's grants
    // stop and a guest that goes on sending is past its credit.
    const std::string chunk(kMaxPayload, 'z');
    for (std::uint32_t sent = 0; sent <= 4 * 1024 * 1024; sent += kMaxPayload) guest.write(FrameType::data, open->id, chunk);
    auto frame = guest.nextNonCredit();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Frame{FrameType::close, open->id, ""}));
    std::size_t got = 0;
    for (;;) {
        std::string bytes = readSome(client);
        if (bytes.empty()) break;
        got += bytes.size();
    }
    EXPECT_LT(got, 4u * 1024 * 1024);
    ::close(client);
}

TEST_F(HostMuxTest, AFrameOverTheCapResetsTheSession)
{
    answerReset();
    std::string overCap = encodeFrame(FrameType::data, 1, "");
    overCap.replace(8, 4, encodeU32(kMaxPayload + 1));
    writeAll(guest.fd, overCap);
    guest.decoder.clear();
    guest.skipFiller = true;
    auto reset = guest.next();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->type, FrameType::reset);
    EXPECT_FALSE(std::filesystem::exists(folder / "1100"));
}

TEST_F(HostMuxTest, TheResetIsRepeatedUntilAnswered)
{
    guest.skipFiller = true;
    auto first = guest.next();
    ASSERT_TRUE(first);
    guest.skipFiller = true;
    auto second = guest.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, FrameType::reset);
    EXPECT_NE(first->payload, second->payload);
    guest.write(FrameType::resetAck, 0, first->payload);  // a stale answer counts for nothing
    guest.write(FrameType::listen, 0, encodeU32(1100));
    guest.write(FrameType::resetAck, 0, second->payload);
    guest.write(FrameType::listen, 0, encodeU32(1101));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return ports.count(1101) > 0; }));
    EXPECT_EQ(ports.count(1100), 0u);
}


// A guest that reads its port but never answers (no agent runs there yet: a
// firmware at its prompt) gets the reset again less and less often, not once
// a second for as long as the machine runs; once it sends anything, the next
// reset comes a second after the last, so an agent that starts late is
// answered at once.
TEST_F(HostMuxTest, AnUnansweredResetIsRepeatedLessOftenUntilTheGuestSpeaks)
{
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> resets;
    for (int i = 0; i < 4; ++i) {
        guest.skipFiller = true;
        auto frame = guest.next();
        ASSERT_TRUE(frame) << "reset " << i + 1 << " never came";
        ASSERT_EQ(frame->type, FrameType::reset);
        resets.push_back(Clock::now());
    }
    // After a second, two and four: the gap before the fourth is four
    // seconds (a second each, before), which a late reader only shortens by
    // how late it read the third.
    EXPECT_GE(resets[3] - resets[2], 2500ms) << "the fourth reset came a second after the third";
    // The guest speaks; its next reset would otherwise wait eight seconds.
    const auto spoke = Clock::now();
    guest.write(FrameType::listen, 0, encodeU32(1100));
    guest.skipFiller = true;
    auto again = guest.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type, FrameType::reset);
    EXPECT_LT(Clock::now() - spoke, 5s) << "a guest that spoke waited the whole pause for its reset";
}

// A port's writer, spliced and plain alike: every byte once and in order,
// also when the descriptor is full for a while and bytes are queued
// meanwhile, and nothing leaves the queue that the descriptor didn't take.
TEST(PortWriter, WritesEveryByteInOrderThroughAFullDescriptor)
{
    for (const bool splice : {true, false}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        PortWriter writer(ends[1], splice);
        EXPECT_EQ(writer.splicing(), splice);
        const std::string bytes = patternedBytes(5 << 20);
        std::string received;
        std::atomic<bool> written{false};
        std::thread reader([&] {
            std::string piece(100000, '\0');
            for (;;) {
                pollfd p{ends[0], POLLIN, 0};
                ::poll(&p, 1, 100);
                const ssize_t n = ::read(ends[0], piece.data(), piece.size());
                if (n > 0) received.append(piece.data(), static_cast<std::size_t>(n));
                else if (written && n < 0) break;
                // A slow reader: the pipe fills between its reads.
                std::this_thread::sleep_for(1ms);
            }
        });
        ByteQueue queue;
        std::size_t appended = 0;
        while (appended < bytes.size() || queue.size() > 0) {
            if (appended < bytes.size()) {
                const std::size_t n = std::min<std::size_t>(300000, bytes.size() - appended);
                queue.append(std::string_view(bytes).substr(appended, n));
                appended += n;
            }
            ASSERT_TRUE(writer.write(queue)) << splice;
            if (queue.size() > 0) {
                pollfd p{ends[1], POLLOUT, 0};
                ASSERT_EQ(::poll(&p, 1, 20000), 1) << splice;
            }
        }
        written = true;
        reader.join();
        EXPECT_EQ(received.size(), bytes.size()) << splice;
        EXPECT_TRUE(received == bytes) << splice;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

// Frames queued a few at a time and as they come, some groups under one
// write's size and some far over it, written through a port's writer
// (spliced and plain) to a far end that reads odd sizes: the same frames in
// the same order.
TEST(PortWriter, FramesJoinedIntoLargeWritesDecodeAsQueued)
{
    std::vector<Frame> frames;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::size_t size = (i * 7919u) % (kMaxPayload + 1);
        frames.push_back({FrameType::data, i % 5, patternedBytes(size)});
        if (i % 7 == 0) frames.push_back({FrameType::credit, i % 5, encodeU32(i)});
        if (i % 11 == 0) frames.push_back({FrameType::data, i % 5, "s"});
    }
    for (const bool splice : {true, false}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        PortWriter writer(ends[1], splice);
        std::vector<Frame> decoded;
        std::atomic<bool> written{false};
        std::thread reader([&] {
            FrameDecoder decoder;
            const std::size_t sizes[] = {1, 4096, 13, 100000, kHeaderSize, 32 * 1024 + 1};
            for (std::size_t turn = 0;; ++turn) {
                pollfd p{ends[0], POLLIN, 0};
                ::poll(&p, 1, 100);
                const std::size_t want = sizes[turn % std::size(sizes)];
                const ssize_t n = ::read(ends[0], decoder.space(want), want);
                if (n > 0) {
                    decoder.wrote(static_cast<std::size_t>(n));
                    while (auto frame = decoder.next()) decoded.push_back(*frame);
                } else if (written && n < 0) {
                    break;
                }
            }
        });
        ByteQueue queue;
        for (std::size_t at = 0; at < frames.size() || queue.size() > 0;) {
            // Groups of one to nine frames.
            for (const std::size_t end = std::min(frames.size(), at + 1 + at % 9); at < end; ++at)
                queue.append(encodeFrame(frames[at].type, frames[at].id, frames[at].payload));
            ASSERT_TRUE(writer.write(queue)) << splice;
            if (queue.size() > 0 && at == frames.size()) {
                pollfd p{ends[1], POLLOUT, 0};
                ASSERT_EQ(::poll(&p, 1, 20000), 1) << splice;
            }
        }
        written = true;
        reader.join();
        EXPECT_EQ(decoded.size(), frames.size()) << splice;
        EXPECT_TRUE(decoded == frames) << splice;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST(PortWriter, AFailedDescriptorIsReported)
{
    for (const bool splice : {true, false}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        ::close(ends[0]);
        PortWriter writer(ends[1], splice);
        ByteQueue queue;
        queue.append("bytes nobody reads");
        // SIGPIPE ignored meanwhile: the write fails with EPIPE.
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous);
        EXPECT_FALSE(writer.write(queue)) << splice;
        ::sigaction(SIGPIPE, &previous, nullptr);
        EXPECT_EQ(queue.size(), 18u) << splice;
        ::close(ends[1]);
    }
}

}  // namespace
}  // namespace corvane::vz::mux
