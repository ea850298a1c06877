// The fabric's client against a daemon of the test's own on the daemon's
// socket under a temporary system root: one that is there but drops or
// holds requests (other callers keep it busy) is asked again within the
// request's time, and what the caller is told says what really happened.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/fabric_client.h"
#include "platform/vmnet/fabric_protocol.h"

namespace corvane::vmnet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::UniqueFd;

// Listens on the daemon's socket and holds its lock, as a live daemon does
// (the client finds a daemon's pid by the lock's holder: this process).
// The first `dropped` connections are closed unread (or, with `hold`, kept
// open unanswered until the end); later ones are answered `status` with no
// networks. Ended by the destructor.
class FakeDaemon {
public:
    explicit FakeDaemon(int dropped, bool hold = false) : dropped_(dropped), hold_(hold) {
        fs::create_directories(fabric::daemonFolder());
        lock_.reset(::open((fabric::daemonFolder() / "vmnetd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = fabric::socketPath().string();
        std::memcpy(address.sun_path, path.c_str(), path.size());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int accepted() const { return accepted_; }

private:
    void serve() {
        for (;;) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            if (++accepted_ <= dropped_) {
                if (hold_) held_.push_back(std::move(connection));
                continue;  // closed, or held, unanswered
            }
            char buffer[4096];
            (void)!::read(connection.get(), buffer, sizeof buffer);
            fabric::Reply reply;
            reply.ok = true;
            reply.networks = std::vector<fabric::NetworkState>{};
            const std::string line = fabric::encodeReply(reply);
            (void)!::write(connection.get(), line.data(), line.size());
        }
    }
    int dropped_;
    bool hold_;
    std::vector<UniqueFd> held_;
    std::atomic<int> accepted_{0};
    UniqueFd lock_, listener_;
    std::thread thread_;
};

class FabricClientTest : public ::testing::Test {
protected:
    testing::TempHome home_;
};

// A daemon that drops the first few connections (as one whose waiting
// slots other callers fill does) answers the request asked again.
TEST_F(FabricClientTest, ADaemonThatDropsAFewConnectionsIsAskedAgain) {
    FakeDaemon daemon(4);
    std::string why;
    const auto reply = fabric::daemonStatus(&why);
    ASSERT_TRUE(reply) << why;
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(daemon.accepted(), 5);
}

// A daemon that is there and keeps dropping every connection: after the
// request's time, the caller is told the daemon closed the connection
// unanswered and lives (its pid), not that it ended.
TEST_F(FabricClientTest, ADaemonThatKeepsDroppingTheRequestIsSaidToBeBusyNotEnded) {
    FakeDaemon daemon(1 << 30);
    std::string why;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(fabric::daemonStatus(&why));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_THAT(why, Not(HasSubstr("ended")));
    EXPECT_THAT(why, HasSubstr("The network fabric's daemon (pid " + std::to_string(::getpid()) +
                               ") closed the connection without answering."));
    EXPECT_THAT(why, HasSubstr("other callers may be keeping it busy."));
    EXPECT_GT(daemon.accepted(), 2);
    // Within the time a VM's start gives it.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A daemon that takes the connection and never answers (its queue full of
// other callers' requests) doesn't keep the caller waiting for ever: within
// the request's time it is told the daemon kept the request unanswered.
TEST_F(FabricClientTest, ADaemonThatHoldsTheRequestUnansweredIsLeftWithinTheRequestsTime) {
    FakeDaemon daemon(1 << 30, true);
    std::string why;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(fabric::daemonStatus(&why));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_THAT(why, HasSubstr("The network fabric's daemon (pid " + std::to_string(::getpid()) +
                               ") kept the request 8 s without answering."));
    EXPECT_THAT(why, Not(HasSubstr("ended")));
}

}  // namespace
}  // namespace corvane::vmnet
