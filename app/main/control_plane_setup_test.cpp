/*
 * Runs the setup sheet's work against a real control plane and VM library, with a scripted service
 * and counting hooks in place of launchd. The fixture joins these through a shared cell and leaves
 * the service silent until a test makes it answer. Some tests call begin() and look at whether a
 * run started; the others drive one onboarding attempt to its end. The outcome is then read from
 * the library's phase and flags, the hook counters and the lines added to the log.
 */
#include "app/main/control_plane_setup.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using Phase = ControlPlaneSetupPhase::Kind;
using JobState = ControlServiceLauncher::LaunchdJobState;

struct SetupTest : ::testing::Test {
    corvane::testing::TempHome home;
    platform::UserDefaults defaults{"com.halvorn.corvane"};
    ScriptedService service;
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::shared_ptr<ControlPlane> plane;
    std::unique_ptr<VMLibrary> library;
    std::shared_ptr<ControlPlaneSetup> setup;
    // Atomic because the hooks that count run on the pool, while the test's thread reads the
    // totals. The plain fields below are set before an attempt starts.
    std::atomic<int> registers{0}, reregisters{0}, launches{0};
    bool installed = false, registerWorks = false;
    JobState job = JobState::notLoaded();
    // Length of the log before the test, 0 if there is no file, so that logged() finds only lines
    // appended since.
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();

    SetupTest()
    {
        // Silent by default: a test that wants a reachable service calls answering() before its
        // attempt.
        service.stop();
        CorvaneServiceClient client(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        ControlPlane::Hooks planeHooks;
        planeHooks.jobState = [this] { return job; };
        planeHooks.systemUptime = [] { return 10000.0; };
        plane = ControlPlane::create(client, std::move(planeHooks));
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = client;
        // The cell is handed over while its library pointer is still null, since the library is
        // built from this environment. The pointer is filled in right after construction, before
        // the setup object exists.
        connectControlPlane(environment, plane, cell);
        library = std::make_unique<VMLibrary>(std::move(environment));
        cell->library = library.get();
        plane->attach(*library);
        ControlPlaneSetup::Hooks hooks;
        hooks.isAgentInstalled = [this] { return installed; };
        hooks.jobState = [this] { return job; };
        hooks.registerAgent = [this] {
            // Counted before the result is returned, so a failed registration counts too.
            ++registers;
            return registerWorks;
        };
        hooks.reregister = [this] {
            ++reregisters;
            return registerWorks;
        };
        hooks.launchIfNeeded = [this](bool settle) {
            // Checked at every launch the setup makes, in whichever test it happens.
            EXPECT_TRUE(settle);
            ++launches;
            return true;
        };
        hooks.helperStatus = [] { return launchd::ServiceStatus::notRegistered; };
        hooks.systemUptime = [] { return 10000.0; };
        setup = ControlPlaneSetup::create(plane, cell, std::move(hooks));
    }
    ~SetupTest() override
    {
        // The cell holds a plain pointer and is shared, so it could outlive the library. It is
        // cleared, and the plane detached, while the library still exists: members are destroyed
        // only after this body.
        cell->library = nullptr;
        plane->detach();
        defaults.removeDomain();
    }

    void attempt(bool force) { dispatch::runUntilReady(setup->runOnce(force), 30s); }
    bool logged(const std::string& line) const
    {
        // The tag before and the newline after make this a match of the whole message: one that
        // merely starts with the given text doesn't count.
        return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart).find("[ControlPlane] " + line + "\n") !=
               std::string::npos;
    }
    void answering()
    {
        ServiceInfoPayload info;
        info.service = "CorvaneService";
        info.pid = 777;
        info.launchAgentStatus = "enabled";
        info.launchAgentInstalled = true;
        info.protocolVersion = 3;
        // The status reports the same build as this test program, so the service isn't taken for
        // one of another build.
        info.buildVersion = CorvaneProtocolCoder::currentBuild();
        service.start();
        service.answer("status", Answer::payload(info));
        service.answer("library", Answer::payload(LibraryPayload{}));
    }
};

TEST_F(SetupTest, WhileARepairIsShownNothingStarts)
{
    library->setControlPlaneSetupIsRepair(true);
    setup->begin();
    EXPECT_FALSE(library->controlPlaneSetupActive());
    EXPECT_FALSE(setup->hasRun());
}

TEST_F(SetupTest, AServiceTheUserRemovedShowsRemovedAndIsNotRegistered)
{
    defaults.setBool(kServiceRemovedByUserKey, true);
    setup->begin();
    EXPECT_TRUE(library->controlPlaneSetupActive());
    EXPECT_EQ(library->controlPlaneSetupPhase().kind, Phase::removed);
    EXPECT_FALSE(setup->hasRun());
    // Showing the sheet leaves the user's choice in place.
    EXPECT_EQ(defaults.boolForKey(kServiceRemovedByUserKey), true);
    EXPECT_EQ(registers, 0);
}

TEST_F(SetupTest, BegunTwiceOneRunStartsUnderANewRunID)
{
    const UUID before = library->controlPlaneSetupRun();
    setup->begin();
    ASSERT_TRUE(setup->hasRun());
    const UUID run = library->controlPlaneSetupRun();
    EXPECT_NE(run, before);
    setup->begin();
    // An unchanged ID shows that the second call joined the run under way instead of replacing it.
    EXPECT_EQ(library->controlPlaneSetupRun(), run);
    // The reset cancels the run and names a new one.
    library->resetControlPlaneSetup();
    EXPECT_FALSE(setup->hasRun());
    EXPECT_NE(library->controlPlaneSetupRun(), run);
}

TEST_F(SetupTest, AnAnsweringServiceNeedsNoUserAction)
{
    answering();
    attempt(false);
    EXPECT_EQ(library->controlPlaneSetupPhase().kind, Phase::ready);
    EXPECT_TRUE(library->serviceWasReachable());
    EXPECT_EQ(service.received("library").size(), 1u);
    EXPECT_TRUE(logged("Onboarding: attempting automatic LaunchAgent registration."));
    EXPECT_TRUE(logged("Onboarding: service reachable, no user action needed."));
    EXPECT_EQ(reregisters, 0);
}

TEST_F(SetupTest, ASilentItemAlreadyReRegisteredIsOnlyRegistered)
{
    installed = true;
    // Marks the one automatic re-registration of this launch as used.
    library->setReregisteredUnlaunchableService(true);
    attempt(false);
    EXPECT_TRUE(logged("Onboarding: background item registered but not answering, and already re-registered on this "
                       "launch; not re-registering it again."));
    EXPECT_EQ(reregisters, 0);
    // registerWorks is still false, so this registration fails: nothing is launched, and the phase
    // ends as failed with a message to show.
    EXPECT_EQ(registers, 1);
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(library->controlPlaneSetupPhase().kind, Phase::failed);
    EXPECT_FALSE(library->controlPlaneSetupPhase().message.empty());
}

TEST_F(SetupTest, ForcedTheSilentItemIsReRegisteredAgain)
{
    installed = true;
    registerWorks = true;
    library->setReregisteredUnlaunchableService(true);
    // The flag is set as in the test before, but force overrides it.
    attempt(true);
    EXPECT_TRUE(logged("Onboarding: background item registered but not answering; re-registering it for this copy."));
    EXPECT_EQ(reregisters, 1);
    EXPECT_EQ(launches, 1);
    // Registration worked but the service is still silent, so the phase stays at registering and
    // not ready.
    EXPECT_EQ(library->controlPlaneSetupPhase().kind, Phase::registering);
    EXPECT_TRUE(logged("Onboarding: registered, waiting for the service to come up."));
}

TEST_F(SetupTest, ASilentItemWhoseProcessRunsIsWaitedFor)
{
    installed = true;
    // A live process is what turns the attempt from re-registering to waiting; its pid, 4321,
    // reappears in the log line.
    job = JobState::running(4321);
    attempt(false);
    EXPECT_TRUE(logged("Onboarding: background item registered and its process (pid 4321) is running but not "
                       "answering yet; waiting for it instead of re-registering."));
    EXPECT_EQ(reregisters, 0);
    EXPECT_EQ(registers, 1);
    // Waiting doesn't use up the one re-registration, so a later attempt can still make it.
    EXPECT_FALSE(library->reregisteredUnlaunchableService());
}

TEST_F(SetupTest, ASilentItemWithoutProcessIsReRegisteredOnce)
{
    installed = true;
    attempt(false);
    // Set although reregister returned false here: a failed try also counts as the one for this
    // launch.
    EXPECT_TRUE(library->reregisteredUnlaunchableService());
    EXPECT_EQ(reregisters, 1);
}

}  // namespace
}  // namespace corvane::app
