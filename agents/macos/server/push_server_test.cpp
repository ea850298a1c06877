#include "agents/macos/server/push_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/macos/server/test_guest.h"

namespace corvane::macagent {
namespace {

using testing::LogCapture;
using testing::MacGuest;

// A host's push connection: reads lines as they come.
class PushHost {
public:
    PushHost(const std::filesystem::path& root, std::uint32_t session)
        : fd_(testing::dialPort(root, 1102))
    {
        testing::sendText(fd_, agent::syncSentinel(session));
    }
    ~PushHost()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }
    // Ends a read waiting on another thread.
    void shutDown() { ::shutdown(fd_, SHUT_RDWR); }
    std::string line()
    {
        return testing::readLine(fd_, buffer_).value_or("");
    }
    // Reads `count` lines in bulk, without keeping them.
    void skipLines(int count)
    {
        char buffer[65536];
        for (int seen = 0; seen < count;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            seen += static_cast<int>(std::count(buffer, buffer + got, '\n'));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

class PushServerTest : public ::testing::Test {
protected:
    MacGuest guest_;
    LogCapture log_;
    AgentPushServer server_{1102};
};

TEST_F(PushServerTest, EveryConnectionGetsHelloAndEveryLaterMessageNumberedInOrder)
{
    std::atomic<int> connected{0};
    server_.setOnClientConnected([&] { ++connected; });
    server_.start();
    EXPECT_TRUE(log_.contains("[AgentPushServer] Listening on vsock port 1102"));
    PushHost first(guest_.root(), 0x0a0b0c0d);
    EXPECT_EQ(first.line(), R"({"sequence":1,"type":"hello"})");
    bool logged = false;
    for (const auto& line : log_.lines())
        logged = logged || line.starts_with("[AgentPushServer][Session:0a0b0c0d] Host connected, fd=");
    EXPECT_TRUE(logged);

    PushHost second(guest_.root(), 2);
    EXPECT_EQ(first.line(), R"({"sequence":2,"type":"hello"})");
    EXPECT_EQ(second.line(), R"({"sequence":2,"type":"hello"})");
    // The callback runs just after the connection's "hello" was queued.
    for (int i = 0; i < 200 && connected.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connected.load(), 2);

    AgentPushEnvelope heartbeat;
    heartbeat.type = "heartbeat";
    heartbeat.sequence = 99;
    heartbeat.timestamp = 1700000000;
    server_.push(heartbeat);
    for (auto* host : {&first, &second}) {
        const auto json = nlohmann::json::parse(host->line());
        EXPECT_EQ(json, nlohmann::json::parse(R"({"sequence":3,"timestamp":1700000000,"type":"heartbeat"})"));
        EXPECT_FALSE(json.contains("ports"));
        EXPECT_FALSE(json.contains("provisioning"));
    }
}

TEST_F(PushServerTest, APushWithNoHostStillTakesANumber)
{
    server_.start();
    AgentPushEnvelope nothing;
    nothing.type = "log";
    server_.push(nothing);
    server_.waitForQueuedWrites();
    PushHost host(guest_.root(), 1);
    EXPECT_EQ(host.line(), R"({"sequence":2,"type":"hello"})");
}

TEST_F(PushServerTest, AWrongSentinelIsRefusedAndTakesNoNumber)
{
    server_.start();
    int fd = testing::dialPort(guest_.root(), 1102);
    testing::sendText(fd, std::string("\xfe\0\0\0\1", 5));
    EXPECT_EQ(testing::readAll(fd), "");
    ::close(fd);
    EXPECT_TRUE(log_.waitFor("[AgentPushServer] Rejecting connection: missing Sync Sentinel"));
    PushHost host(guest_.root(), 1);
    EXPECT_EQ(host.line(), R"({"sequence":1,"type":"hello"})");
}

TEST_F(PushServerTest, AFailedWriteDropsOnlyThatConnectionAndTheLastOneCallsBack)
{
    std::mutex mutex;
    std::condition_variable changed;
    int disconnected = 0;
    server_.setOnClientDisconnected([&] {
        std::lock_guard guard(mutex);
        ++disconnected;
        changed.notify_all();
    });
    server_.start();
    PushHost keeper(guest_.root(), 1);
    ASSERT_EQ(keeper.line(), R"({"sequence":1,"type":"hello"})");
    {
        PushHost leaver(guest_.root(), 2);
        ASSERT_EQ(leaver.line(), R"({"sequence":2,"type":"hello"})");
        ASSERT_EQ(keeper.line(), R"({"sequence":2,"type":"hello"})");
    }
    AgentPushEnvelope message;
    message.type = "log";
    // Writes to the closed connection fail within a few pushes.
    for (int i = 0; i < 50 && server_.connectionCount() > 1; ++i) {
        server_.push(message);
        keeper.line();
    }
    EXPECT_EQ(server_.connectionCount(), 1u);
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(disconnected, 0);
    }
    keeper.close();
    for (int i = 0; i < 200 && server_.connectionCount() > 0; ++i) {
        server_.push(message);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return disconnected > 0; });
    }
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return disconnected == 1; }));
    EXPECT_EQ(server_.connectionCount(), 0u);
    bool logged = false;
    for (const auto& line : log_.lines()) logged = logged || (line.starts_with("[AgentPushServer] Failed to push to fd ") && line.ends_with(": eof"));
    EXPECT_TRUE(logged);
}

TEST_F(PushServerTest, ANewConnectionHearsHelloFirstAndNothingQueuedBeforeIt)
{
    server_.start();
    // A host that doesn't read holds the queue up, so messages wait in it.
    PushHost slow(guest_.root(), 1);
    ASSERT_EQ(slow.line(), R"({"sequence":1,"type":"hello"})");
    constexpr int kLines = 32;
    AgentPushEnvelope big;
    big.type = "log";
    big.message = std::string(64 * 1024, 'x');
    for (int i = 0; i < kLines; ++i) server_.push(big);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    PushHost late(guest_.root(), 2);
    for (int i = 0; i < 200 && server_.connectionCount() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server_.connectionCount(), 2u);
    AgentPushEnvelope status;
    status.type = "sessionStatus";
    server_.push(status);
    std::thread draining([&] { slow.skipLines(kLines + 2); });
    // Types compared, not whole lines: a fault would print 64 KiB.
    const auto first = nlohmann::json::parse(late.line());
    EXPECT_EQ(first["type"], "hello");
    EXPECT_EQ(first["sequence"], 34);
    EXPECT_EQ(nlohmann::json::parse(late.line())["type"], "sessionStatus");
    draining.join();
}

// The write time-out is this agent's choice (30 s): a host that stops reading
// holds the queue for that long, then it is dropped and the others get every
// line. Shortened here, so the hold is measured against a limit the test sets.
TEST_F(PushServerTest, AHostThatStopsReadingIsDroppedAfterTheWriteLimitAndTheOthersGetEveryLine)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimit = std::chrono::seconds(2);
    AgentPushServer server{1102, kLimit};
    server.start();
    PushHost stuck(guest_.root(), 1);
    ASSERT_EQ(stuck.line(), R"({"sequence":1,"type":"hello"})");
    PushHost reader(guest_.root(), 2);
    ASSERT_EQ(reader.line(), R"({"sequence":2,"type":"hello"})");
    ASSERT_EQ(stuck.line(), R"({"sequence":2,"type":"hello"})");

    // 2 MiB of lines: far more than a connection's buffer holds.
    constexpr int kLines = 32;
    std::atomic<int> received{0};
    std::atomic<std::int64_t> lastSequence{0};
    std::thread reading([&] {
        while (received.load() < kLines) {
            const auto line = reader.line();
            if (line.empty()) return;
            lastSequence.store(nlohmann::json::parse(line)["sequence"].get<std::int64_t>());
            ++received;
        }
    });
    AgentPushEnvelope big;
    big.type = "log";
    big.message = std::string(64 * 1024, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) server.push(big);

    while (server.connectionCount() > 1 && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto held = Clock::now() - start;
    EXPECT_EQ(server.connectionCount(), 1u);
    // Never before the limit; and the limit set, not the agent's 30 s.
    EXPECT_GE(held, kLimit);
    EXPECT_LT(held, kPushWriteTimeout);
    bool logged = false;
    for (const auto& line : log_.lines())
        logged = logged || (line.starts_with("[AgentPushServer] Failed to push to fd ") && line.ends_with(": timedOut"));
    EXPECT_TRUE(logged);

    for (int i = 0; i < 200 && received.load() < kLines; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.shutDown();
    reading.join();
    EXPECT_EQ(received.load(), kLines);
    EXPECT_EQ(lastSequence.load(), 2 + kLines);
}

}  // namespace
}  // namespace corvane::macagent
