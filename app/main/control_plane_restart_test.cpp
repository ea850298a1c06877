#include "app/main/control_plane_restart.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;

struct RestartTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.restart-test"};
    std::unique_ptr<VMLibrary> library;
    std::atomic<int> restarts{0}, launches{0};
    bool restartWorks = false, launchWorks = false;
    std::vector<double> statusRefreshes;

    RestartTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
        service.answer("library", Answer::payload(LibraryPayload{}));
    }
    ~RestartTest() override { defaults.removeDomain(); }

    RestartHooks hooks()
    {
        RestartHooks hooks;
        hooks.restart = [this] {
            ++restarts;
            return restartWorks;
        };
        hooks.launchIfNeeded = [this](bool settle) {
            EXPECT_TRUE(settle);
            ++launches;
            return launchWorks;
        };
        hooks.refreshServiceStatus = [this](double timeout) -> asio::awaitable<void> {
            statusRefreshes.push_back(timeout);
            co_return;
        };
        return hooks;
    }
    void restart() { dispatch::runUntilReady(restartControlPlane(*library, hooks()), 20s); }

    void answerDraining(std::optional<std::int64_t> active)
    {
        ServiceInfoPayload info;
        info.service = "CorvaneService";
        info.state = "draining";
        info.activeRequests = active;
        service.answer("shutdown", Answer::payload(info));
    }
};

TEST_F(RestartTest, ADrainingServiceWithOneOperationRestartsByItself)
{
    answerDraining(1);
    restart();
    ASSERT_TRUE(library->lastNotice());
    EXPECT_EQ(library->lastNotice()->title, "The background service restarts when its current work is done");
    EXPECT_EQ(library->lastNotice()->message,
              "It is finishing 1 operation (a clone, export or similar) first, then restarts by itself. Running VMs "
              "are unaffected.");
    EXPECT_EQ(restarts, 0);
    ASSERT_EQ(service.received("shutdown").size(), 1u);
    EXPECT_EQ(service.received("shutdown")[0].timeout, 30.0);
    EXPECT_FALSE(service.received("shutdown")[0].arguments.contains("restart"));
}

TEST_F(RestartTest, ThreeOperationsAreNamedInThePluralAndNoCountAsOne)
{
    answerDraining(3);
    restart();
    EXPECT_EQ(library->lastNotice()->message,
              "It is finishing 3 operations (a clone, export or similar) first, then restarts by itself. Running VMs "
              "are unaffected.");
    answerDraining(std::nullopt);
    restart();
    EXPECT_EQ(library->lastNotice()->message,
              "It is finishing 1 operation (a clone, export or similar) first, then restarts by itself. Running VMs "
              "are unaffected.");
}

TEST_F(RestartTest, ARestartThatWorksRefreshesTheStatusAndReloadsWithSnapshots)
{
    service.answer("shutdown", Answer::failure("busy"));
    restartWorks = true;
    restart();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(statusRefreshes, (std::vector<double>{30}));
    ASSERT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(service.received("library")[0].arguments["includeSnapshots"], true);
    EXPECT_FALSE(library->currentError());
}

TEST_F(RestartTest, AFailedRestartFallsBackToStartingTheService)
{
    restartWorks = false;
    launchWorks = true;
    restart();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(statusRefreshes.size(), 1u);
    EXPECT_FALSE(library->currentError());
}

TEST_F(RestartTest, WhenNeitherWorksTheFailureIsShownAndKeptAsTheLastError)
{
    service.stop();
    restart();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(statusRefreshes.empty());
    EXPECT_EQ(library->currentError(), "CorvaneService could not be restarted.");
    EXPECT_EQ(library->serviceStatus().lastError, "CorvaneService could not be restarted.");
    EXPECT_FALSE(library->serviceStatus().isReachable);
}

}  // namespace
}  // namespace corvane::app
