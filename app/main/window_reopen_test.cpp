// The main window's start-up task as the program runs it: each reopening of
// the window after a close runs it again, so the privileged helper's upkeep
// runs again while the bootstrap does not.
#include "app/main/app_assembly.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/shell/eula_agreement.h"
#include "app/testsupport/fake_admin_helper.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHelperPlist = "com.halvorn.corvane.adminhelper.plist";
constexpr const char* kHelperLabel = "com.halvorn.corvane.adminhelper";
constexpr const char* kHealthCheck = "helperVersionWithReply:";

// Prepares the surroundings the application reads at start, then watches it through two traces:
// the health checks that reach the fake helper and the text added to the GUI log. The members are
// built before SetUp() runs, so home_ already exists when the runtime directory is placed under
// it.
class WindowReopening : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const auto runtime = home_.home() / "xdg-runtime";
        fs::create_directories(runtime);
        // Replaces the permissions with owner-only access, which the XDG convention demands of a
        // runtime directory.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const fs::path bundle(CORVANE_APP_BUNDLE);
        app_bundle_testing::setMainBundlePath(bundle);
        platform::setToolOverride("/bin/launchctl", bundle / "Contents/Resources/platform-tools/launchctl");
        platform::setToolOverride("/sbin/launchd", bundle / "Contents/Resources/platform-tools/launchd");
        const auto agreement = EULAView::loadAgreement(bundle / "Contents/Resources/EULA.txt");
        // Stops the set-up when the agreement can't be loaded, before its hash is read below.
        ASSERT_TRUE(agreement);
        ASSERT_TRUE(EULAView::recordAcceptance(platform::UserDefaults::standard(), agreement->hash));
        // The helper's daemon registered and approved: its upkeep talks to it.
        launchd::DaemonService(kHelperPlist, bundle).registerService();
        const fs::path approval = launchd::daemonApprovalPath(kHelperLabel);
        fs::create_directories(approval.parent_path());
        // Opening the stream creates the file, and empty content is enough here. Its directory has
        // to exist first, since ofstream makes none.
        std::ofstream(approval) << "";
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
        // Baseline for logCount(): text logged before this point is not counted. A missing log
        // gives 0.
        logStart_ = platform::tryReadFile(guiLogPath()).value_or("").size();
    }
    void TearDown() override
    {
        // The application goes first, while the tool overrides and the bundle path still hold;
        // these are then reset so that they don't carry over into a later test in the same
        // process.
        ui::destroyApplication();
        platform::setToolOverride("/bin/launchctl", {});
        platform::setToolOverride("/sbin/launchd", {});
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::UserDefaults::standard().removeDomain();
    }

    std::size_t healthChecks() const
    {
        std::size_t count = 0;
        for (const auto& call : helper_.received())
            if (call.selector == kHealthCheck) ++count;
        return count;
    }
    std::size_t logCount(const std::string& text) const
    {
        // The log may only grow after SetUp(): substr throws std::out_of_range if the text is
        // shorter than logStart_.
        const auto log = platform::tryReadFile(guiLogPath()).value_or("").substr(logStart_);
        std::size_t count = 0;
        // The search resumes one character after each match, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    corvane::testing::TempHome home_;
    testing::FakeAdminHelper helper_;
    std::size_t logStart_ = 0;
};

TEST_F(WindowReopening, EachReopeningAfterACloseRunsTheHelperUpkeepAgainButNotTheBootstrap)
{
    // Scripted before start(), so the first health check already finds its answer, with the
    // version the client expects.
    helper_.answer(kHealthCheck, Json::array({std::string(AdminHelperClient::expectedHelperVersion)}));
    testing::ScriptedService service;
    ServiceInfoPayload info;
    info.service = "CorvaneService";
    info.pid = 779;
    info.launchAgentStatus = "enabled";
    info.launchAgentInstalled = true;
    info.protocolVersion = 3;
    info.buildVersion = CorvaneProtocolCoder::currentBuild();
    service.answer("status", testing::ScriptedService::Answer::payload(info));
    service.answer("library", testing::ScriptedService::Answer::payload(LibraryPayload{}));

    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    // Returns as soon as both conditions hold; 60 s is only the limit. Waiting for the bootstrap's
    // end as well makes the log count below meaningful.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.bootstrapEnded() && healthChecks() == 1; }, 60s));
    EXPECT_EQ(logCount("VMLibrary bootstrap started."), 1u);

    // A later launch while the window is open only brings it forward.
    application.reopen();
    // The condition is never true, so the loop runs for the full 500 ms and gives an unwanted
    // health check time to arrive before the count is compared.
    dispatch::runMainLoopUntil([] { return false; }, 500ms);
    EXPECT_EQ(healthChecks(), 1u);

    // Closed and reopened: the start-up task runs again, up to the helper.
    application.window().close();
    application.reopen();
    // The counts add up over the whole test: 1 from start(), 2 after this reopening and 3 after
    // the next, which shows that the upkeep is not limited to the first reopening.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return healthChecks() == 2; }, 60s));
    application.window().close();
    application.reopen();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return healthChecks() == 3; }, 60s));
    EXPECT_EQ(logCount("VMLibrary bootstrap started."), 1u);
    EXPECT_TRUE(library.launchGateCleared());
}

}  // namespace
}  // namespace corvane::app
