/*
 * Drives the registration and the repair pass with hooks that only read and change the fixture's
 * fields, so no real daemon, link or resolver file is touched. A test sets the daemon's status and
 * which pieces exist, calls registerHelper or repair, which block until the coroutine is done, and
 * then compares the counters, the library's flag or the new part of the log. The fields keep their
 * values from one call to the next, which lets a test play through a series of passes.
 */
#include "app/main/helper_integrations.h"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/service_refresh.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using launchd::ServiceStatus;

// Member order matters: the library is given a pointer to `defaults`, so `defaults` is declared
// first and destroyed after it.
struct HelperTest : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.helper-test"};
    std::unique_ptr<VMLibrary> library;
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    ServiceStatus status = ServiceStatus::notRegistered;
    // What the daemon's status becomes once registerHelper has run, whether or not that hook
    // throws.
    ServiceStatus statusAfterRegistering = ServiceStatus::requiresApproval;
    bool registerThrows = false;
    bool links = false;
    std::set<std::string> files;
    int registrations = 0, linkInstalls = 0, resolverInstalls = 0;
    std::vector<bool> firewallPushes;
    // The log's length when the test begins; `logged` searches only behind it, so a line left by
    // an earlier test can't satisfy this one.
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();

    HelperTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        library = std::make_unique<VMLibrary>(std::move(environment));
        cell->library = library.get();
    }
    ~HelperTest() override
    {
        // Emptied before the library is destroyed, so that whoever still shares the cell finds
        // null and not a dangling pointer.
        cell->library = nullptr;
        defaults.removeDomain();
    }

    HelperIntegrationHooks hooks()
    {
        HelperIntegrationHooks hooks;
        // Reads the field at the time of the call, so the second status check in
        // registerAdminHelper sees what the registration changed.
        hooks.daemonStatus = [this] { return status; };
        hooks.registerHelper = [this] {
            ++registrations;
            // Set before the throw, so a failing registration leaves a chosen status behind too.
            status = statusAfterRegistering;
            if (registerThrows) throw std::runtime_error("The operation couldn't be completed.");
        };
        hooks.statusDescription = [] { return std::string("Awaiting approval"); };
        hooks.installCLILinkIfNeeded = [this]() -> asio::awaitable<void> {
            ++linkInstalls;
            co_return;
        };
        hooks.installResolverFiles = [this]() -> asio::awaitable<void> {
            ++resolverInstalls;
            co_return;
        };
        hooks.linksInstalled = [this] { return links; };
        hooks.fileExists = [this](const std::filesystem::path& path) { return files.contains(path.string()); };
        hooks.refreshFirewallStatuses = [this](bool enforce) -> asio::awaitable<void> {
            firewallPushes.push_back(enforce);
            co_return;
        };
        return hooks;
    }
    bool logged(const std::string& line) const
    {
        // The prefix and the newline are part of the search, so the text must reach to the end of
        // its log line.
        return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart).find("[ControlPlane] " + line + "\n") !=
               std::string::npos;
    }
    bool registerHelper() { return dispatch::runUntilReady(registerAdminHelper(hooks()), 20s); }
    void repair(int tick) { dispatch::runUntilReady(repairHelperIntegrations(cell, tick, hooks()), 20s); }
};

TEST_F(HelperTest, AnEnabledDaemonOnlyGetsItsLinks)
{
    status = ServiceStatus::enabled;
    EXPECT_TRUE(registerHelper());
    EXPECT_EQ(registrations, 0);
    EXPECT_EQ(linkInstalls, 1);
    EXPECT_TRUE(firewallPushes.empty());
}

TEST_F(HelperTest, ARegistrationAwaitingApprovalIsLoggedWithItsStatus)
{
    // The default outcome is requiresApproval: the hook returns without an error, yet the result
    // is false and no links are installed.
    EXPECT_FALSE(registerHelper());
    EXPECT_EQ(registrations, 1);
    EXPECT_TRUE(logged("Admin helper status after registration: Awaiting approval."));
    EXPECT_EQ(linkInstalls, 0);
}

TEST_F(HelperTest, AFailedRegistrationIsLogged)
{
    registerThrows = true;
    // The status stays short of enabled, so the result is false as well as the error being logged.
    statusAfterRegistering = ServiceStatus::notRegistered;
    EXPECT_FALSE(registerHelper());
    EXPECT_TRUE(logged("Admin helper registration failed: The operation couldn't be completed."));
}

TEST_F(HelperTest, ARegistrationThatEnablesLinksAndPushesTheFirewall)
{
    statusAfterRegistering = ServiceStatus::enabled;
    EXPECT_TRUE(registerHelper());
    EXPECT_TRUE(logged("Admin helper registered."));
    EXPECT_EQ(linkInstalls, 1);
    EXPECT_EQ(firewallPushes, (std::vector<bool>{true}));
}

TEST_F(HelperTest, ADaemonThatIsNotEnabledForgetsItWasEnabled)
{
    // Set by hand as if an earlier pass had found the daemon enabled; the pass must clear it, so
    // that a later enabling counts as new.
    library->setAdminHelperWasEnabled(true);
    repair(1);
    EXPECT_FALSE(library->adminHelperWasEnabled());
    EXPECT_EQ(linkInstalls, 0);
}

TEST_F(HelperTest, AJustEnabledDaemonGetsItsPiecesAtOnceThenEveryTwelfthPass)
{
    status = ServiceStatus::enabled;
    // `links` stays false throughout, so the set is incomplete in each pass and only the flag and
    // the tick decide. Pass 1 installs because the flag is unset, 2 to 11 don't, and 12 does (12 %
    // 12 = 0).
    repair(1);
    EXPECT_EQ(linkInstalls, 1);
    EXPECT_EQ(resolverInstalls, 1);
    EXPECT_EQ(firewallPushes, (std::vector<bool>{true}));
    EXPECT_TRUE(library->adminHelperWasEnabled());
    for (int tick = 2; tick < 12; ++tick) repair(tick);
    EXPECT_EQ(linkInstalls, 1);
    repair(12);
    EXPECT_EQ(linkInstalls, 2);
    EXPECT_EQ(resolverInstalls, 2);
    // The repair on pass 12 doesn't push again: the push belongs to the daemon becoming enabled,
    // not to the repair.
    EXPECT_EQ(firewallPushes.size(), 1u);
}

TEST_F(HelperTest, CompleteIntegrationsOfAJustEnabledDaemonOnlyPushTheFirewall)
{
    status = ServiceStatus::enabled;
    links = true;
    files = {"/etc/resolver/tarn", "/etc/resolver/corvane"};
    // 12 and 24 are both ticks on which an incomplete set would be installed, so it is the
    // completeness alone that keeps the installers out.
    repair(12);
    EXPECT_EQ(linkInstalls, 0);
    EXPECT_EQ(firewallPushes, (std::vector<bool>{true}));
    repair(24);
    EXPECT_EQ(firewallPushes.size(), 1u);
}

TEST_F(HelperTest, ResolverFilesCountOnlyWithTheLinksInPlace)
{
    status = ServiceStatus::enabled;
    // With the flag already set, only the tick can start the repair. One resolver file of the two
    // is missing, which is enough to make the set incomplete.
    library->setAdminHelperWasEnabled(true);
    links = true;
    files = {"/etc/resolver/tarn"};
    repair(12);
    EXPECT_EQ(resolverInstalls, 1);
}

}  // namespace
}  // namespace corvane::app
