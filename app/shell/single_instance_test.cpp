#include "app/shell/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, TheFirstLaunchServesTheNameAndLaterOnesHandTheirBundlesOver) {
    corvane::testing::TempHome home;
    EXPECT_FALSE(SingleInstance::handOver({"/x.corvane"}));  // nobody serves it yet

    std::vector<std::vector<std::string>> opened;
    auto first = SingleInstance::claim({}, [&](std::vector<std::string> paths) { opened.push_back(std::move(paths)); });
    ASSERT_TRUE(first);

    auto second = SingleInstance::claim({"/Users/me/VMs/Debian.corvane", "/tmp/b.corvane"}, nullptr);
    EXPECT_FALSE(second);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return opened.size() == 1; }, 20s));
    EXPECT_EQ(opened[0], (std::vector<std::string>{"/Users/me/VMs/Debian.corvane", "/tmp/b.corvane"}));

    // Reopening with nothing to open still reaches the first.
    EXPECT_TRUE(SingleInstance::handOver({}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return opened.size() == 2; }, 20s));
    EXPECT_TRUE(opened[1].empty());

    first.reset();
    EXPECT_FALSE(SingleInstance::handOver({}));
    EXPECT_TRUE(SingleInstance::claim({}, nullptr));
}

// A first instance that was killed leaves its socket file behind, with
// nobody listening. The next launch must take the name over at once, not
// mistake the file for a running instance and hand its bundles to nobody.
TEST(SingleInstance, ALaunchAfterAKilledOneTakesItsLeftoverSocketOver) {
    corvane::testing::TempHome home;
    const auto path = xpc::Listener::forService(SingleInstance::kServiceName)->socketPath();
    std::filesystem::create_directories(path.parent_path());
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(SingleInstance::handOver({}));  // the leftover answers nobody

    std::vector<std::vector<std::string>> opened;
    auto first = SingleInstance::claim({"/a.corvane"}, [&](std::vector<std::string> paths) { opened.push_back(std::move(paths)); });
    ASSERT_TRUE(first);
    // It serves the name now: a later launch reaches it.
    EXPECT_TRUE(SingleInstance::handOver({"/b.corvane"}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return opened.size() == 1; }, 20s));
    EXPECT_EQ(opened[0], (std::vector<std::string>{"/b.corvane"}));
}

// An instance that is quitting still has its socket open for a moment: a
// launch then connects, but the hand-over is never answered as the instance
// ends. That launch becomes the first instance instead of ending with no
// window.
TEST(SingleInstance, ALaunchMeetingAnInstanceThatEndsTakesTheNameOver) {
    corvane::testing::TempHome home;
    const auto path = xpc::Listener::forService(SingleInstance::kServiceName)->socketPath();
    std::filesystem::create_directories(path.parent_path());
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    // The ending instance: the launch's probe of the name and then its
    // hand-over reach it; it drops the hand-over unanswered and ends,
    // leaving its socket file behind.
    std::thread ending([listening] {
        for (int connection = 0; connection < 2; ++connection) {
            const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) break;
            if (connection == 1) ::close(listening);
            ::close(accepted);
        }
    });

    std::vector<std::vector<std::string>> opened;
    auto launched = SingleInstance::claim({"/a.corvane"}, [&](std::vector<std::string> paths) { opened.push_back(std::move(paths)); });
    ending.join();
    ASSERT_TRUE(launched);
    EXPECT_TRUE(SingleInstance::handOver({"/b.corvane"}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return opened.size() == 1; }, 20s));
    EXPECT_EQ(opened[0], (std::vector<std::string>{"/b.corvane"}));
}

}  // namespace
}  // namespace corvane::app
