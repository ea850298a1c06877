// The host assembled in the test's process exactly as its main does, run
// until the system's SIGTERM ends it.
#include "networkhost/network_host_assembly.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "networkhost/test_support.h"
#include "platform/ui/models/application.h"
#include "platform/dispatch/queue.h"
#include "platform/testsupport/temp_home.h"
#include "service/networking/network_host_client.h"

namespace corvane::networkhost {
namespace {

TEST(NetworkHostAssembly, RunsWithoutDockIconOrMenuBarUntilSIGTERM) {
    ::corvane::testing::TempHome home;
    auto& application = ui::ApplicationModel::shared();
    application.reset();
    ui::ActivationPolicy policy = ui::ActivationPolicy::regular;
    bool served = false;
    std::thread watcher([&] {
        served = testing::waitForSocket(networking::NetworkHostSession::socketURL());
        dispatch::Queue::main().post([&] {
            policy = ui::ApplicationModel::shared().activationPolicy();
            // To the main thread, which reads it through the host's signal source.
            ::raise(SIGTERM);
        });
    });
    EXPECT_EQ(networkHostMain(), 0);
    watcher.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(policy, ui::ActivationPolicy::prohibited);
    EXPECT_EQ(ui::activationPolicyNumber(policy), 2);
    EXPECT_TRUE(application.hasTerminated());
    EXPECT_EQ(application.terminationStatus(), 0);
    const auto messages = testing::logMessages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 2], "SIGTERM with no attached peers — shutting down.");
    EXPECT_EQ(messages.back(), "Network host stopping. pid=" + std::to_string(::getpid()));
    application.reset();
}

}  // namespace
}  // namespace corvane::networkhost
