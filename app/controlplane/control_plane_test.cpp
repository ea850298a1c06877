/*
 * Runs the control plane against a scripted service on a manual clock and checks what it leaves
 * behind: the library model's state, the log lines, the requests the service received and how
 * often each hook was called. The fixture builds the hooks, the plane and the library, then
 * attaches the two; a test sets the fixture's fields, which the hooks read at each call, and runs
 * a routine to its end with drive(). Tests that must change something halfway spawn the task
 * themselves and move the clock by hand. Waits of minutes thus pass in moments, and their length
 * is read off the clock.
 */
#include "app/controlplane/control_plane.h"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/records/operation_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using JobState = ControlServiceLauncher::LaunchdJobState;
using Phase = ControlPlaneSetupPhase::Kind;

// The defaults describe a service that isn't stale, with this build and protocol 3; a test passes
// other values to make it so. The pid 777 comes back in the log line about an old process that
// won't stop.
ServiceInfoPayload reachableInfo(std::optional<std::int64_t> protocol = 3,
                                 std::optional<std::string> build = CorvaneProtocolCoder::currentBuild()) {
    ServiceInfoPayload info;
    info.service = "CorvaneService";
    info.pid = 777;
    info.launchAgentStatus = "enabled";
    info.launchAgentInstalled = true;
    info.protocolVersion = protocol;
    info.buildVersion = build;
    return info;
}

// A library model with a control plane whose launcher, store and probes are
// scripted; the service is the scripted one (or none).
class ControlPlaneTest : public ::testing::Test {
protected:
    ControlPlaneTest() {
        // Remembers where the log ends now, so that newLog() gives only what this test has
        // written.
        logStart_ = platform::tryReadFile(guiLogPath()).value_or("").size();
        // The client's closure shares this string, so a test can change the registration status
        // after the client has been moved into the plane.
        auto agentStatus = agentStatus_;
        CorvaneServiceClient client(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [agentStatus] { return *agentStatus; }});
        ControlPlane::Hooks hooks;
        hooks.registeredSigningMismatch = [this] { return mismatch_; };
        // The plane calls several of these hooks through detached(), off the main queue. That is
        // why the counters and switches they touch are atomic, or held under lock_.
        hooks.reregister = [this] {
            ++reregisters_;
            return reregisterWorks_.load();
        };
        hooks.launchIfNeeded = [this](bool settle) {
            EXPECT_TRUE(settle);
            ++launches_;
            return launched_.load();
        };
        hooks.jobState = [this] {
            std::lock_guard guard(lock_);
            ++jobChecks_;
            return job_;
        };
        hooks.restart = [this] {
            ++restarts_;
            if (onRestart_) onRestart_();
            return true;
        };
        hooks.isAgentInstalled = [this] { return installed_.load(); };
        hooks.systemUptime = [this] { return uptime_; };
        // Opening the store always fails here, so each bootstrap also shows that an unavailable
        // default location is logged and doesn't stop it.
        hooks.openStore = []() -> std::shared_ptr<runtime::VMStore> {
            throw std::runtime_error("The folder “VMs” couldn’t be created.");
        };
        hooks.defaultLocationURL = [this] { return home_.home() / "VMs"; };
        hooks.mainBundle = [this] { return std::optional(home_.systemRoot() / "Corvane.app"); };
        hooks.isTranslocated = [] { return false; };
        hooks.processExists = [this](pid_t) { return processRuns_.load(); };
        hooks.reloadLibrary = [this](bool snapshots) -> asio::awaitable<void> {
            EXPECT_TRUE(snapshots);
            ++reloads_;
            if (reloadFailure_) throw std::runtime_error(*reloadFailure_);
            // Stands in for the effect of a real load, on which retryLibraryLoad() and
            // noteLibraryLoadFailure() rely to leave a loaded library alone. library_ doesn't
            // exist yet when the hook is built; it is looked up through the fixture when the hook
            // runs.
            library_->libraryLoaded = true;
            co_return;
        };
        hooks.refreshStorageReachability = [this] { ++reachabilityChecks_; };
        hooks.refreshAfterConnect = [this]() -> asio::awaitable<void> {
            ++refreshLoops_;
            co_return;
        };
        hooks.runEventLoop = [this]() -> asio::awaitable<void> {
            ++eventLoops_;
            co_return;
        };
        hooks.probeMulticast = [] { return LocalNetworkAccess::State::allowed; };
        hooks.readRunnerResult = [this]() -> std::optional<LocalNetworkAccess::RunnerResult> {
            std::lock_guard guard(lock_);
            return runnerResult_;
        };
        hooks.launchRunnerProbe = [this] { ++runnerProbes_; };
        hooks.registerAgent = [this] {
            ++registers_;
            return registerWorks_.load();
        };
        hooks.unregisterAgent = [this] {
            ++unregisters_;
            return unregisterWorks_.load();
        };
        hooks.registerAdminHelper = [this]() -> asio::awaitable<void> {
            ++helperRegistrations_;
            co_return;
        };
        hooks.revealInFileManager = [this](const fs::path& path) { revealed_.push_back(path); };
        plane_ = ControlPlane::create(std::move(client), std::move(hooks));
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        // The plane and the library need each other. The library is built with the plane's
        // bootstrap hook, and only then can the plane be given the library, so attach() comes
        // last.
        environment.bootstrap = plane_->bootstrapHook();
        environment.localServiceStatus = [this](std::optional<std::string> error) {
            return plane_->client().localStatus(std::move(error));
        };
        library_ = std::make_unique<VMLibrary>(std::move(environment));
        plane_->attach(*library_);
    }
    // Detaches while the library still exists. The members go in reverse order, library_ before
    // plane_, so without this the plane would keep a pointer to a destroyed model.
    ~ControlPlaneTest() override { plane_->detach(); }

    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart_); }
    // Matches a whole line end, from the prefix to the newline, so text that continues differently
    // after `line` isn't taken for it.
    bool logged(const std::string& line) const { return newLog().find("[ControlPlane] " + line + "\n") != std::string::npos; }

    // Runs `body` on the main queue, moving the manual clock on whenever the
    // task waits for it.
    void drive(asio::awaitable<void> body, dispatch::Duration step = 500ms) {
        auto task = dispatch::spawn(dispatch::Queue::main(), std::move(body));
        // The limit uses real time, as the manual clock moves only when this loop moves it and
        // couldn't end a task that hangs.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!task.isDone() && std::chrono::steady_clock::now() < limit) {
            // The task first gets up to 20 ms of real time to go on by itself; the clock moves
            // only if it is still not done. A routine that never pauses therefore normally leaves
            // the clock unchanged, and `step` sets how exactly a wait can be measured.
            dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20ms);
            if (!task.isDone()) clock_->advance(step);
        }
        ASSERT_TRUE(task.isDone());
        task.takeValue();
    }

    corvane::testing::TempHome home_;
    // Must stand before scopedClock_, whose initializer uses it, and before plane_, so that the
    // clock is in place when the plane is built and outlives it.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock_{clock_};
    platform::UserDefaults defaults_{"com.halvorn.corvane"};
    std::shared_ptr<std::string> agentStatus_ = std::make_shared<std::string>("enabled");
    std::mutex lock_;
    JobState job_ = JobState::notLoaded();
    // How often the control plane asked launchd for the job (under lock_).
    int jobChecks_ = 0;
    std::optional<LocalNetworkAccess::RunnerResult> runnerResult_;
    std::optional<std::string> mismatch_;
    std::optional<std::string> reloadFailure_;
    std::function<void()> onRestart_;
    // Well above the 600 s limit, so tests that don't set it get the 15 s grace.
    double uptime_ = 10000;
    std::atomic<bool> registerWorks_{true}, unregisterWorks_{true};
    std::atomic<int> registers_{0}, unregisters_{0}, helperRegistrations_{0};
    std::vector<fs::path> revealed_;
    std::atomic<bool> reregisterWorks_{true}, launched_{true}, installed_{true}, processRuns_{false};
    std::atomic<int> reregisters_{0}, launches_{0}, restarts_{0}, reloads_{0}, reachabilityChecks_{0},
        refreshLoops_{0}, eventLoops_{0}, runnerProbes_{0};
    std::shared_ptr<ControlPlane> plane_;
    std::unique_ptr<VMLibrary> library_;
    std::size_t logStart_ = 0;
};

TEST_F(ControlPlaneTest, AServiceThatAnswersIsConnectedLoadedAndWatched) {
    ScriptedService service;
    service.answer("status", Answer::payload(reachableInfo()));
    // Set on purpose, so that the check below shows the bootstrap clearing a recorded removal once
    // the service answers.
    defaults_.setBool("Corvane.serviceRemovedByUser", true);
    bool done = false;
    library_->bootstrapIfNeeded([&] { done = true; });
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return done; }, 20s));

    EXPECT_EQ(library_->connectionPhase(), ControlPlaneConnectionPhase::connected);
    EXPECT_TRUE(library_->serviceWasReachable());
    EXPECT_FALSE(library_->presentControlPlaneSetup());
    EXPECT_FALSE(library_->serviceIsStarting());
    EXPECT_EQ(defaults_.boolForKey("Corvane.serviceRemovedByUser"), false);
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(reregisters_, 0);
    EXPECT_EQ(reloads_, 1);
    EXPECT_EQ(reachabilityChecks_, 1);
    EXPECT_EQ(service.received("status")[0].timeout, 30.0);
    EXPECT_TRUE(logged("VMLibrary bootstrap started. GUI log: " + guiLogPath().string()));
    EXPECT_TRUE(logged("Default storage location unavailable (" + (home_.home() / "VMs").string() +
                       "): The folder “VMs” couldn’t be created."));
    EXPECT_TRUE(logged("Bootstrap status: reachable=true, launchAgent=enabled, xpc=com.halvorn.corvane.service, "
                       "setupSheet=false."));
    // Both loops are started as tasks of their own, so they may not have run yet when the
    // bootstrap reports its end.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return refreshLoops_ == 1 && eventLoops_ == 1; }, 20s));
    // The consent check started at the end probes the application and the runner.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return runnerProbes_ == 1; }, 20s));
    EXPECT_EQ(newLog().find("handshake still pending"), std::string::npos);

    // A second start of the service tasks keeps the event task.
    plane_->startServiceTasks();
    // The refresh task is started anew by the second call, which is why its count goes to 2 while
    // the event loop stays at 1.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return refreshLoops_ == 2; }, 20s));
    EXPECT_EQ(eventLoops_, 1);
}

TEST_F(ControlPlaneTest, AfterTheHandshakeThePhaseFollowsTheServiceButNeverReturnsToConnecting) {
    // Before the handshake a status refresh leaves the phase alone.
    {
        // The service lives only inside this block, so the bootstrap below meets one of its own.
        ScriptedService early;
        early.answer("status", Answer::payload(reachableInfo()));
        drive(plane_->refreshServiceStatus(30));
        EXPECT_EQ(library_->connectionPhase(), ControlPlaneConnectionPhase::connecting);
    }
    auto service = std::make_unique<ScriptedService>();
    service->answer("status", Answer::payload(reachableInfo()));
    drive(plane_->bootstrap());
    EXPECT_EQ(library_->connectionPhase(), ControlPlaneConnectionPhase::connected);

    // The service stops: the phase leaves connected.
    service.reset();
    // The launch hook now reports failure, so nothing suggests to the plane that a new service is
    // on its way.
    launched_ = false;
    drive(plane_->refreshServiceStatus(10));
    EXPECT_FALSE(library_->serviceStatus().isReachable);
    EXPECT_EQ(library_->connectionPhase(), ControlPlaneConnectionPhase::unavailable);

    // It answers again: connected once more.
    service = std::make_unique<ScriptedService>();
    service->answer("status", Answer::payload(reachableInfo()));
    drive(plane_->refreshServiceStatus(30));
    EXPECT_EQ(library_->connectionPhase(), ControlPlaneConnectionPhase::connected);
}

TEST_F(ControlPlaneTest, AServiceThatNeverAnswersEndsUnavailableWithTheSetupSheetAfterTheReveal) {
    defaults_.setBool("Corvane.serviceRemovedByUser", true);
    launched_ = false;
    // Together with the failing re-registration this makes the bootstrap go through both repairs:
    // the one for a foreign signature before connecting and the one for an installed agent that
    // stays silent.
    mismatch_ = "recorded for team OTHER, this build is T7QKDM4RZP";
    reregisterWorks_ = false;
    drive(plane_->bootstrap());
    EXPECT_TRUE(logged("LaunchAgent was registered for a differently signed build (recorded for team OTHER, this "
                       "build is T7QKDM4RZP); re-registering it before connecting."));
    // That re-registration failed, so the repair of an installed agent that
    // doesn't answer tries once more, and only once.
    EXPECT_EQ(reregisters_, 2);
    EXPECT_TRUE(library_->reregisteredUnlaunchableService());
    EXPECT_TRUE(logged("LaunchAgent is installed but the control plane isn't answering; re-registering it from this "
                       "build in case launchd's recorded code requirement no longer matches."));
    EXPECT_TRUE(logged("Control-plane handshake still pending after 12s; revealing the window anyway."));
    EXPECT_EQ(library_->connectionPhase(), ControlPlaneConnectionPhase::unavailable);
    EXPECT_TRUE(library_->presentControlPlaneSetup());
    EXPECT_FALSE(library_->serviceWasReachable());
    EXPECT_EQ(reloads_, 0);
    // No service answered, so the recorded removal must survive, unlike in the bootstrap that
    // connects.
    EXPECT_EQ(defaults_.boolForKey("Corvane.serviceRemovedByUser"), true);
    EXPECT_TRUE(logged("Bootstrap status: reachable=false, launchAgent=enabled, xpc=com.halvorn.corvane.service, "
                       "setupSheet=true."));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return refreshLoops_ == 1 && eventLoops_ == 1; }, 20s));
    // Looked at after both loops have run: an unreachable service still gets its tasks, but the
    // consent check isn't started.
    EXPECT_EQ(runnerProbes_, 0);
}

TEST_F(ControlPlaneTest, TheSlowStartWaitGivesUpAfterTheGraceWithoutAProcess) {
    struct Case {
        double uptime;
        double grace;
    };
    // The two sides of the limit: 599 s of uptime still counts as just started and gets 60 s,
    // while 600 s gets 15 s.
    for (const Case c : {Case{599, 60}, Case{600, 15}}) {
        SCOPED_TRACE(c.uptime);
        uptime_ = c.uptime;
        EXPECT_EQ(plane_->graceAfterBoot(), c.grace);
        const auto start = clock_->now();
        drive(plane_->waitForServiceStart(), 250ms);
        const double waited = std::chrono::duration<double>(clock_->now() - start).count();
        // The wait may not end before the grace. The 2 s above it leave room for the pause between
        // two looks and for the 250 ms steps of the clock.
        EXPECT_GE(waited, c.grace);
        EXPECT_LT(waited, c.grace + 2);
        EXPECT_FALSE(library_->serviceIsStarting());
    }
    // Lines that begin this way name a process, and launchd had none during either wait.
    EXPECT_EQ(newLog().find("CorvaneService ("), std::string::npos);
}

// Nothing registered, launchd has no job that could start the service:
// only the setup can register it, so waiting out the grace would keep the
// connecting overlay up for nothing, asking launchd and the service's
// socket again every second (each pass starts launchctl twice), which kept
// a new user's application awake about 25 times a second.
TEST_F(ControlPlaneTest, TheSlowStartWaitDoesNotWaitForAServiceNobodyRegistered) {
    *agentStatus_ = "notRegistered";
    // The refresh carries the registration status into the model, which the next line makes sure
    // of before the wait is measured.
    drive(plane_->refreshServiceStatus(5));
    ASSERT_EQ(library_->serviceStatus().launchAgentStatus, "notRegistered");
    const auto start = clock_->now();
    drive(plane_->waitForServiceStart(), 250ms);
    // drive() moves the clock only for a task that is still waiting, so no time passed means the
    // routine never paused.
    EXPECT_EQ(clock_->now() - start, dispatch::Duration::zero());
    {
        std::lock_guard guard(lock_);
        // launchd is asked once, to rule out a job that is running after all, and not again.
        EXPECT_EQ(jobChecks_, 1);
    }
    EXPECT_TRUE(logged("CorvaneService isn't registered; not waiting for it to start."));
    EXPECT_FALSE(library_->serviceIsStarting());
}

TEST_F(ControlPlaneTest, TheSlowStartWaitStopsForApprovalAfterAProcessWentAway) {
    *agentStatus_ = "requiresApproval";
    job_ = JobState::running(4100);
    int passes = 0;
    auto body = [&]() -> asio::awaitable<void> { co_await plane_->waitForServiceStart(); };
    // Spawned by hand, not with drive(), because the job has to vanish between the first pass and
    // the second.
    auto task = dispatch::spawn(dispatch::Queue::main(), body());
    // First pass sees the process; then launchd loses it.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return logged("CorvaneService (pid 4100) is running but hasn't "
                                                                "answered yet; waiting for it to finish starting."); },
                                           20s));
    // The flag goes up while a process is seen, and must come down again by the end of the wait.
    EXPECT_TRUE(library_->serviceIsStarting());
    {
        std::lock_guard guard(lock_);
        job_ = JobState::notLoaded();
    }
    // At most 200 rounds of 500 ms, or 100 s on the manual clock, so a wait that doesn't stop
    // fails the test and doesn't hang it.
    while (!task.isDone() && passes++ < 200) {
        dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20ms);
        if (!task.isDone()) clock_->advance(500ms);
    }
    ASSERT_TRUE(task.isDone());
    // Both lines are expected: the loss of the process is noted first, and only then does the
    // missing approval end the wait.
    EXPECT_TRUE(logged("CorvaneService (pid 4100) went away before it answered."));
    EXPECT_TRUE(logged("CorvaneService needs approval in Login Items; not waiting for it to start."));
    EXPECT_FALSE(library_->serviceIsStarting());
}

TEST_F(ControlPlaneTest, ASilentProcessIsRestartedOnceAfterTwoMinutes) {
    job_ = JobState::running(4200);
    ScriptedService* service = nullptr;
    std::unique_ptr<ScriptedService> started;
    // No service exists until the restart hook creates one, so an answer at the end can come only
    // from the restarted process.
    onRestart_ = [&] {
        // The restarted service answers.
        started = std::make_unique<ScriptedService>();
        started->answer("status", Answer::payload(reachableInfo()));
        service = started.get();
    };
    drive(plane_->waitForServiceStart(), 1s);
    EXPECT_EQ(restarts_, 1);
    ASSERT_TRUE(service);
    EXPECT_TRUE(library_->serviceStatus().isReachable);
    EXPECT_TRUE(logged("CorvaneService (pid 4200) still hasn't answered after 120.0 seconds; restarting it."));
    const std::string log = newLog();
    // The first and the last place agree only if the text doesn't occur twice, so the line isn't
    // repeated during the two minutes of waiting.
    EXPECT_EQ(log.find("is running but hasn't answered yet"), log.rfind("is running but hasn't answered yet"));
    EXPECT_FALSE(library_->serviceIsStarting());
}

// What a service reports and whether that makes it stale; an empty optional stands for a value
// left out of the answer.
struct StaleCase {
    const char* name;
    std::optional<std::int64_t> protocol;
    std::optional<std::string> build;
    bool stale;
};

class ControlPlaneStale : public ControlPlaneTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(ControlPlaneStale, AnotherProtocolOrBuildRestartsTheServiceOnce) {
    const auto& c = GetParam();
    ScriptedService service;
    service.answer("status", Answer::payload(reachableInfo(c.protocol, c.build)));
    // An empty list, so that no operation puts the restart off.
    service.answer("listOperations", Answer::payload(OperationListPayload{}));
    drive(plane_->refreshServiceStatus(30));
    // Called twice, because the second call must find the once-only flag and do nothing, even
    // though the service still reports the old build.
    drive(plane_->restartStaleService());
    drive(plane_->restartStaleService());
    EXPECT_EQ(restarts_, c.stale ? 1 : 0);
    EXPECT_EQ(library_->restartedStaleService(), c.stale);
    if (c.stale) {
        EXPECT_TRUE(logged("Control plane is a different build (service=" + c.build.value_or("?") + " v" +
                           std::to_string(c.protocol.value_or(0)) + ", app=" + CorvaneProtocolCoder::currentBuild() +
                           " v3); restarting it."));
        // Still the old build after the restart: the user is told once.
        EXPECT_EQ(library_->currentError(), "Corvane's background service is still running an older version. Quit "
                                            "and reopen Corvane to finish updating.");
    }
}

// Each reported value is enough by itself to make the service stale, and a missing one never is:
// without a protocol the build decides, and without both the service is left running.
INSTANTIATE_TEST_SUITE_P(
    Builds, ControlPlaneStale,
    ::testing::Values(StaleCase{"otherProtocol", 2, CorvaneProtocolCoder::currentBuild(), true},
                      StaleCase{"otherBuild", 3, std::string("0.9 (1) old"), true},
                      StaleCase{"sameBuildNoProtocol", std::nullopt, CorvaneProtocolCoder::currentBuild(), false},
                      StaleCase{"nothingReported", std::nullopt, std::nullopt, false},
                      StaleCase{"otherBuildNoProtocol", std::nullopt, std::string("0.9 (1) old"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlPlaneTest, ARunningOperationDefersTheStaleRestartWithOneLine) {
    ScriptedService service;
    // Protocol 2 with the current build, so the service is stale by its protocol alone.
    service.answer("status", Answer::payload(reachableInfo(2)));
    OperationListPayload operations;
    DurableOperationPayload snapshot, clone;
    snapshot.kind = "snapshot";
    snapshot.state = "running";
    snapshot.title = "Snapshot dev";
    clone.kind = "clone";
    clone.state = "queued";
    clone.title = "Clone dev";
    // The snapshot comes first and is running, yet it is passed over as a kind that doesn't hold
    // up a restart. The clone counts although it is only queued.
    operations.operations = {snapshot, clone};
    service.answer("listOperations", Answer::payload(operations));
    drive(plane_->refreshServiceStatus(30));
    drive(plane_->restartStaleService());
    drive(plane_->restartStaleService());
    EXPECT_EQ(restarts_, 0);
    EXPECT_TRUE(library_->deferredStaleRestart());
    // The wording says "is running" for a queued operation too, as the line only takes over the
    // title.
    const std::string line = "Control plane is a different build, but \"Clone dev\" is running; restarting it once that finishes.";
    const std::string log = newLog();
    ASSERT_NE(log.find(line), std::string::npos);
    // Two calls, one line: the deferred flag set by the first call silences the second.
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(service.received("listOperations")[0].timeout, 10.0);
}

TEST_F(ControlPlaneTest, AServiceOfAnotherCopyIsStoppedAndReregisteredButOneOfThisCopyIsNot) {
    const fs::path bundle = home_.systemRoot() / "Corvane.app";
    fs::create_directories(bundle / "Contents/Helpers");
    // A neighbour whose name starts with the bundle's whole name. A comparison without the closing
    // slash would take its service for this application's own.
    fs::create_directories(home_.systemRoot() / "Corvane.appX/Contents/Helpers");
    ScriptedService service;
    service.answer("listOperations", Answer::payload(OperationListPayload{}));
    // The service inside the bundle comes first and must cause nothing, so the single
    // re-registration and shutdown counted below belong to the second path.
    for (const fs::path& executable : {bundle / "Contents/Helpers/CorvaneService",
                                      home_.systemRoot() / "Corvane.appX/Contents/Helpers/CorvaneService"}) {
        SCOPED_TRACE(executable.string());
        auto info = reachableInfo();
        info.executablePath = executable.string();
        service.answer("status", Answer::payload(info));
        drive(plane_->refreshServiceStatus(30));
        drive(plane_->repairRelocatedService());
    }
    // processRuns_ is false, so the old process counts as gone at the first look and the repair
    // goes straight on to the re-registration.
    EXPECT_EQ(reregisters_, 1);
    EXPECT_TRUE(library_->reregisteredRelocatedService());
    EXPECT_EQ(service.received("shutdown").size(), 1u);
    EXPECT_EQ(service.received("shutdown")[0].timeout, 10.0);
    EXPECT_TRUE(logged("Control plane runs from " + (home_.systemRoot() / "Corvane.appX/Contents/Helpers/CorvaneService").string() +
                       ", outside this app at " + bundle.string() + "; re-registering the LaunchAgent."));
}

TEST_F(ControlPlaneTest, AnOldProcessThatIgnoresTheShutdownDelaysTheReregistrationByThirtySeconds) {
    ScriptedService service;
    service.answer("listOperations", Answer::payload(OperationListPayload{}));
    auto info = reachableInfo();
    info.executablePath = "/elsewhere/Corvane.app/Contents/Helpers/CorvaneService";
    service.answer("status", Answer::payload(info));
    drive(plane_->refreshServiceStatus(30));
    // Stays true to the end, so only the limit of 300 pauses can end the wait for the old process.
    processRuns_ = true;
    const auto start = clock_->now();
    // The step equals the repair's own 100 ms pause, so each pause is counted at its real length.
    drive(plane_->repairRelocatedService(), 100ms);
    const double waited = std::chrono::duration<double>(clock_->now() - start).count();
    EXPECT_GE(waited, 30.0);
    // After 30 s of waiting the repair pauses 1 s before its refresh, about 31 s in all; the rest
    // is room for steps taken while requests are being answered.
    EXPECT_LT(waited, 32.5);
    EXPECT_TRUE(logged("Old control plane (pid 777) is still running 30 s after being asked to stop; re-registering anyway."));
    EXPECT_EQ(reregisters_, 1);
}

TEST_F(ControlPlaneTest, ABackgroundItemAwaitingApprovalOpensTheRepairSheet) {
    *agentStatus_ = "requiresApproval";
    // No service is scripted, so the status comes from the client's own look at the registration.
    drive(plane_->refreshServiceStatus(5));
    drive(plane_->checkBackgroundItemState());
    EXPECT_TRUE(library_->presentControlPlaneSetup());
    EXPECT_TRUE(library_->controlPlaneSetupIsRepair());
    EXPECT_EQ(library_->controlPlaneSetupPhase().kind, Phase::needsApproval);
    EXPECT_TRUE(logged("The background item needs approval in Login Items (status=requiresApproval); showing the setup sheet."));
    // Shown already with this phase: no second line.
    const std::string before = newLog();
    // The condition hasn't changed, so the repair sheet keeps its phase and nothing new is logged.
    drive(plane_->checkBackgroundItemState());
    EXPECT_EQ(newLog(), before);
}

TEST_F(ControlPlaneTest, LibraryLoadRetriesWaitFiveSecondsDoublingUpToSixty) {
    std::vector<double> delays;
    for (int i = 0; i < 6; ++i) {
        const Date before = Date::now();
        plane_->noteLibraryLoadFailure("The service isn't ready.");
        ASSERT_TRUE(library_->nextLibraryRetryAt);
        // Rounded, because a few milliseconds pass between `before` and the time the plane reads
        // itself.
        delays.push_back(std::round(library_->nextLibraryRetryAt->secondsSince1970() - before.secondsSince1970()));
    }
    EXPECT_EQ(delays, (std::vector<double>{5, 10, 20, 40, 60, 60}));
    EXPECT_EQ(library_->libraryLoadError(), "The service isn't ready.");
    EXPECT_EQ(library_->libraryRetryDelay, 60.0);
}

TEST_F(ControlPlaneTest, ADueRetryThatFailsLogsTheNextWaitAndALoadedLibraryIsLeftAlone) {
    ScriptedService service;
    service.answer("status", Answer::payload(reachableInfo()));
    drive(plane_->refreshServiceStatus(30));
    plane_->noteLibraryLoadFailure("first");
    // The first failure has used the 5 s delay and left the doubled one for the next.
    EXPECT_EQ(library_->libraryRetryDelay, 10.0);
    // Not due yet: nothing happens.
    drive(plane_->retryLibraryLoad());
    EXPECT_EQ(reloads_, 0);
    // Moves the due time into the past. Dates follow the real clock here, so advancing the manual
    // one wouldn't make the retry due.
    library_->nextLibraryRetryAt = Date::now().addingSeconds(-1);
    reloadFailure_ = "The library couldn't be read.";
    drive(plane_->retryLibraryLoad());
    EXPECT_EQ(reloads_, 1);
    // The wait named is the 10 s left over from the first failure; the delay is doubled to 20 s
    // only after it has been used.
    EXPECT_TRUE(logged("Library still not loaded (The library couldn't be read.); trying again in 10 s."));
    EXPECT_EQ(library_->libraryRetryDelay, 20.0);

    // Without a due time the retry may run at once, and this one succeeds.
    library_->nextLibraryRetryAt.reset();
    reloadFailure_.reset();
    drive(plane_->retryLibraryLoad());
    EXPECT_EQ(reloads_, 2);
    EXPECT_TRUE(logged("Library loaded on retry."));
    // The reload hook has marked the library as loaded, so this call returns before it and the
    // count stays at 2.
    drive(plane_->retryLibraryLoad());
    EXPECT_EQ(reloads_, 2);
    const auto error = library_->libraryLoadError();
    plane_->noteLibraryLoadFailure("after loading");
    EXPECT_EQ(library_->libraryLoadError(), error);
}

TEST_F(ControlPlaneTest, MissingStorageFoldersAreCreatedAndAFileInTheWayIsLeftAlone) {
    StorageLocation nested, file;
    nested.id = UUID::random();
    nested.name = "Nested";
    // Two levels of folders above it are missing as well, so the whole chain has to be created.
    nested.url = home_.home() / "a/b/VMs";
    file.id = UUID::random();
    file.name = "File";
    file.url = home_.home() / "plain";
    // A plain file at the location counts as present: it is neither replaced nor reported as a
    // failed creation.
    platform::writeFileAtomically(file.url, "x");
    library_->setStorageLocations({nested, file});
    plane_->ensureStorageLocationFolders();
    EXPECT_TRUE(fs::is_directory(nested.url));
    EXPECT_TRUE(fs::is_regular_file(file.url));
    EXPECT_TRUE(logged("Created storage location " + nested.url.string() + "."));
    EXPECT_EQ(newLog().find(file.url.string()), std::string::npos);
    // One check for two locations, made after the loop.
    EXPECT_EQ(reachabilityChecks_, 1);
}

TEST_F(ControlPlaneTest, OnlyAFreshRunnerResultEndsTheConsentCheckEarly) {
    {
        std::lock_guard guard(lock_);
        // Allowed, but an hour old: good enough to be shown, not to end the check.
        runnerResult_ = LocalNetworkAccess::RunnerResult{LocalNetworkAccess::State::allowed, Date::now().addingSeconds(-3600)};
    }
    auto task = dispatch::spawn(dispatch::Queue::main(), plane_->checkLocalNetworkAccess(90));
    // A pending timer shows that the check has been through its first pass and is now in the pause
    // between two reads.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return runnerProbes_ == 1 && clock_->pendingTimers() > 0; }, 20s));
    EXPECT_EQ(library_->localNetworkRunner(), LocalNetworkAccess::State::allowed);  // the stale result, at once
    EXPECT_TRUE(library_->localNetworkChecking());
    // A second check while one runs returns at once.
    drive(plane_->checkLocalNetworkAccess(90));
    EXPECT_EQ(runnerProbes_, 1);
    // Twice the 1.5 s pause, and still far below the 90 s limit. The old result is read again and
    // must not end the check.
    clock_->advance(3s);
    dispatch::runMainLoopUntil([&] { return task.isDone(); }, 50ms);
    EXPECT_FALSE(task.isDone());
    {
        std::lock_guard guard(lock_);
        // Dated a second ahead, so it is certainly not older than the start of the check.
        runnerResult_ = LocalNetworkAccess::RunnerResult{LocalNetworkAccess::State::allowed, Date::now().addingSeconds(1)};
    }
    // One more pause, after which the fresh result is read and both sides are allowed.
    clock_->advance(1500ms);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20s));
    EXPECT_FALSE(library_->localNetworkChecking());
    EXPECT_EQ(library_->localNetworkApp(), LocalNetworkAccess::State::allowed);
}

TEST_F(ControlPlaneTest, AddingTheServiceRegistersStartsReloadsAndRegistersTheHelper) {
    ScriptedService service;
    service.answer("status", Answer::payload(reachableInfo()));
    defaults_.setBool("Corvane.serviceRemovedByUser", true);
    // Shown beforehand, so that the check below proves the successful installation closes it.
    library_->setPresentControlPlaneSetup(true);
    drive(plane_->installLaunchAgent());
    EXPECT_EQ(defaults_.boolForKey("Corvane.serviceRemovedByUser"), false);
    EXPECT_EQ(registers_, 1);
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(service.received("status")[0].timeout, 30.0);
    EXPECT_FALSE(library_->presentControlPlaneSetup());
    EXPECT_EQ(reloads_, 1);
    EXPECT_TRUE(logged("Install LaunchAgent requested from GUI."));
    EXPECT_TRUE(logged("Install LaunchAgent completed. reachable=true, status=enabled, error=none."));
    // The helper's registration is a task of its own that the installation doesn't wait for, so it
    // may come later.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return helperRegistrations_ == 1; }, 20s));
    EXPECT_FALSE(library_->currentError());
}

TEST_F(ControlPlaneTest, AFailedAddIsShownAndStillRefreshesLogsAndRegistersTheHelper) {
    // With no scripted service either, neither the start nor the load may be tried, yet the status
    // refresh, the closing log line and the helper's registration still take place.
    registerWorks_ = false;
    installed_ = false;
    reloadFailure_ = "not reached";
    drive(plane_->installLaunchAgent());
    EXPECT_EQ(launches_, 0);
    EXPECT_EQ(reloads_, 0);
    EXPECT_EQ(library_->currentError(),
              "Failed to register CorvaneService. Check System Settings > Login Items and Extensions, then try again.");
    // Only the beginning of the line is compared; the status and the error after it aren't what
    // this test is about.
    EXPECT_NE(newLog().find("Install LaunchAgent completed. reachable=false, status="), std::string::npos);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return helperRegistrations_ == 1; }, 20s));
}

TEST_F(ControlPlaneTest, RemovingTheServiceRecordsItAndShowsTheRemovedSheet) {
    drive(plane_->uninstallLaunchAgent());
    EXPECT_EQ(unregisters_, 1);
    EXPECT_EQ(defaults_.boolForKey("Corvane.serviceRemovedByUser"), true);
    // The phase is set after the reset, so this also shows that the reset doesn't undo it.
    EXPECT_EQ(library_->controlPlaneSetupPhase().kind, ControlPlaneSetupPhase::Kind::removed);
    EXPECT_TRUE(library_->presentControlPlaneSetup());
    EXPECT_TRUE(logged("Uninstall LaunchAgent requested from GUI."));
    EXPECT_NE(newLog().find("Uninstall LaunchAgent completed. status="), std::string::npos);
}

TEST_F(ControlPlaneTest, AFailedRemovalKeepsTheEarlierChoiceAndShowsTheSheetToRegister) {
    unregisterWorks_ = false;
    drive(plane_->uninstallLaunchAgent());
    EXPECT_EQ(library_->currentError(), "Failed to unregister CorvaneService.");
    // Nothing was recorded before and the failed removal must not record it, so the value may be
    // missing or false.
    EXPECT_FALSE(defaults_.boolForKey("Corvane.serviceRemovedByUser").value_or(false));
    // The phase the reset leaves behind, as the removed one is set only for a recorded removal.
    EXPECT_EQ(library_->controlPlaneSetupPhase().kind, ControlPlaneSetupPhase::Kind::registering);
    EXPECT_TRUE(library_->presentControlPlaneSetup());
}

TEST_F(ControlPlaneTest, TheServiceLogIsShownOrElseItsFolder) {
    const fs::path log = home_.home() / "Library/Logs/Corvane/CorvaneService.log";
    CorvaneServiceStatus status = library_->serviceStatus();
    status.logPath = log.string();
    // Only the path matters here, so the status is put into the model directly, without a service.
    library_->setServiceStatus(status);
    plane_->revealServiceLog();
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "started\n";
    plane_->revealServiceLog();
    // The first call finds no file and passes the folder, which doesn't exist then either; the
    // second finds the log and passes the file itself.
    EXPECT_EQ(revealed_, (std::vector<fs::path>{log.parent_path(), log}));
}

}  // namespace
}  // namespace corvane::app
