#include "service/core/control_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/protocol_coder.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/tools.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/testing/runner_process_double.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

std::string logText() { return platform::tryReadFile(serviceLog().fileURL()).value_or(""); }

Json payloadOf(const CorvaneResponse& response) {
    EXPECT_TRUE(response.ok) << response.error.value_or("");
    return response.resultData ? parseJSON(response.resultData->data) : Json();
}

class ControlServerTest : public ::testing::Test {
protected:
    ControlServerTest() {
        dev_.config.id = UUID::random();
        dev_.config.name = "dev";
        dev_.bundle = home_.home() / "VMs/dev.corvanevm";
        devbox_.config.id = UUID::random();
        devbox_.config.name = "devbox";
        devbox_.bundle = home_.home() / "VMs/devbox.corvanevm";
        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{dev_, devbox_}); };
        seams.countLibrary = nullptr;  // status counts the test's library
        seams.exitProcess = [this](int status) { exitStatus_ = status; };
        seams.startupSequence = [](const fs::path&) {};
        seams.scheduleSSHConfigRefresh = nullptr;
        seams.dieOfSIGTERM = [this] { ++hardStops_; };
        seams.queryRunnerState = [this](const RunnerRecord&) {
            ++queries_;
            return runnerAnswer_;
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
    }

    dispatch::Task<CorvaneResponse> send(CorvaneRequest request, std::optional<double> timeout = std::nullopt,
                                         std::optional<TaskOrigin> origin = TaskOrigin::gui) {
        auto handling = server_->handleRequest(std::move(request), timeout);
        if (!origin) return dispatch::spawn(dispatch::Queue::main(), std::move(handling));
        return dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(*origin, std::move(handling)));
    }
    CorvaneResponse run(CorvaneRequest request, std::optional<double> timeout = std::nullopt,
                        std::optional<TaskOrigin> origin = TaskOrigin::gui) {
        return dispatch::runUntilReady(send(std::move(request), timeout, origin), 10s);
    }
    // Runs the main loop until the condition holds (pool work such as timers).
    bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 10s); }

    testing::TempHome home_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock installed_{clock_};
    LibraryItem dev_, devbox_;
    std::atomic<int> exitStatus_{-1};
    std::atomic<int> hardStops_{0};
    std::atomic<int> queries_{0};
    std::string runnerAnswer_ = "running";
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, PingCarriesOnlyItsFourFields) {
    const Json ping = payloadOf(run(CorvaneRequest::make<K::ping>({})));
    EXPECT_EQ(ping, Json({{"service", "CorvaneService"},
                          {"pid", ::getpid()},
                          {"protocolVersion", 3},
                          {"buildVersion", CorvaneProtocolCoder::currentBuild()}}));
}

TEST_F(ControlServerTest, StatusDescribesTheServiceAndLeavesShutdownFieldsOut) {
    const Json status = payloadOf(run(CorvaneRequest::make<K::status>({})));
    EXPECT_EQ(status["service"], "CorvaneService");
    EXPECT_EQ(status["vmCount"], 2);
    EXPECT_EQ(status["invalidVMCount"], 0);
    EXPECT_EQ(status["runnerCount"], 0);
    EXPECT_EQ(status["xpcServiceName"], "com.halvorn.corvane.service");
    EXPECT_EQ(status["protocolVersion"], 3);
    EXPECT_EQ(status["logPath"], serviceLog().fileURL().string());
    EXPECT_EQ(status["launchAgentInstalled"], false);
    EXPECT_TRUE(status.contains("launchAgentStatus"));
    EXPECT_TRUE(status.contains("startedAt"));
    EXPECT_TRUE(status.contains("vmRoot"));
    EXPECT_EQ(fs::path(status["executablePath"].get<std::string>()).filename(), "CorvaneService");
    for (const char* absent : {"state", "activeRequests", "pendingStorageRoots"})
        EXPECT_FALSE(status.contains(absent)) << absent;
}

TEST_F(ControlServerTest, RequestsOfLaterSubsystemsAreNotAvailableYet) {
    const auto response = run(CorvaneRequest::make<K::list>({}));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, notAvailableYetMessage("list"));
    EXPECT_EQ(response.resultData, std::nullopt);
    // Without an endpoint the service name can't be told.
    EXPECT_EQ(run(CorvaneRequest::make<K::xpcServiceName>({})).error, "XPC endpoint is not available.");
}

TEST_F(ControlServerTest, TheOriginGateRefusesRunnerEventsAndActivitiesFromOthers) {
    struct Case {
        RequestKind kind;
        std::optional<TaskOrigin> origin;
        std::optional<std::string> refusal;
        const char* originName;
    };
    const std::string runnerOnly = "Only a VM runner reports runner events.";
    const std::string guiOrRunner = "Only Corvane and its VM runners record activity.";
    const Case cases[] = {
        {K::runnerEvent, TaskOrigin::cli, runnerOnly, "cli"},
        {K::runnerEvent, TaskOrigin::gui, runnerOnly, "gui"},
        {K::runnerEvent, TaskOrigin::unknown, runnerOnly, "unknown"},
        {K::runnerEvent, TaskOrigin::runner, std::nullopt, ""},
        {K::runnerEvent, std::nullopt, std::nullopt, ""},
        {K::recordActivity, TaskOrigin::cli, guiOrRunner, "cli"},
        {K::recordActivity, TaskOrigin::gui, std::nullopt, ""},
        {K::recordActivity, TaskOrigin::runner, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.kind)) + " from " + c.originName);
        const CorvaneRequest request = c.kind == K::runnerEvent
                                           ? CorvaneRequest(requests::RunnerEvent{"X", ServiceEvent{"vmStateChanged"}})
                                           : CorvaneRequest(requests::RecordActivity{});
        const auto response = run(request, std::nullopt, c.origin);
        if (c.refusal) {
            EXPECT_FALSE(response.ok);
            EXPECT_EQ(response.error, c.refusal);
            EXPECT_NE(logText().find("Refused " + std::string(caseName(c.kind)) + " from " + c.originName + ": " +
                                     *c.refusal),
                      std::string::npos);
        } else if (c.kind == K::runnerEvent) {
            EXPECT_TRUE(response.ok) << response.error.value_or("");
        } else {
            EXPECT_EQ(response.error, notAvailableYetMessage(caseName(c.kind)));
        }
    }
    EXPECT_EQ(server_->inFlightWork(), 0);
}

TEST_F(ControlServerTest, NameIdAndPrefixOfOneVMMeetOnItsId) {
    const std::string id = dev_.config.id.string();
    dispatch::runUntilReady(server_->vmLocks().acquire(id, {"making a copy", false, false}, std::nullopt), 10s);
    const std::string prefix = dev_.config.id.lowercaseString().substr(0, 6);
    auto byName = send(CorvaneRequest::make<K::stop>({"dev"}));
    auto byPrefix = send(CorvaneRequest::make<K::stop>({prefix}));
    auto byID = send(CorvaneRequest::make<K::stop>({dev_.config.id.lowercaseString()}));
    ASSERT_TRUE(until([&] { return server_->vmLocks().waiterCount(id) == 3; }));
    // A key that names no VM locks on its own text.
    auto unknown = send(CorvaneRequest::make<K::stop>({"nothing-here"}));
    EXPECT_EQ(dispatch::runUntilReady(unknown, 10s).error, notAvailableYetMessage("stop"));
    EXPECT_EQ(server_->inFlightWork(), 3);
    server_->vmLocks().release(id);
    for (auto* task : {&byName, &byPrefix, &byID})
        EXPECT_EQ(dispatch::runUntilReady(*task, 10s).error, notAvailableYetMessage("stop"));
    EXPECT_FALSE(server_->vmLocks().holder(id));
    EXPECT_EQ(server_->inFlightWork(), 0);
}

TEST_F(ControlServerTest, SelectorsThatNameNothingOrPartOfANameAreRefusedBeforeTheLock) {
    const auto empty = run(CorvaneRequest::make<K::stop>({"  "}));
    EXPECT_EQ(empty.error, "Name a VM or template: an empty name matches nothing.");
    const auto partial = run(CorvaneRequest::make<K::stop>({"devb"}));
    ASSERT_TRUE(partial.error);
    EXPECT_NE(partial.error->find("Commands that change a VM need its full name or id."), std::string::npos);
    EXPECT_EQ(server_->inFlightWork(), 0);
}

TEST_F(ControlServerTest, AWaiterBehindALongHolderGivesUpAfterThreeSecondsNamingIt) {
    const std::string id = dev_.config.id.string();
    dispatch::runUntilReady(server_->vmLocks().acquire(id, {"flattening its disk", true, false}, std::nullopt), 10s);
    auto exporting = send(CorvaneRequest::make<K::stop>({"dev"}), 60.0);
    ASSERT_TRUE(until([&] { return server_->vmLocks().waiterCount(id) == 1; }));
    clock_->advance(2900ms);
    dispatch::pollMainLoop();
    EXPECT_FALSE(exporting.isDone());
    clock_->advance(100ms);
    const auto response = dispatch::runUntilReady(exporting, 10s);
    EXPECT_EQ(response.error, "“dev” is busy: flattening its disk. Try again when that has finished.");
    EXPECT_EQ(server_->vmLocks().holder(id)->activity, "flattening its disk");
    server_->vmLocks().release(id);
    EXPECT_EQ(server_->inFlightWork(), 0);
}

TEST_F(ControlServerTest, APowerOffPassesAHolderThatYieldsToIt) {
    const std::string id = dev_.config.id.string();
    dispatch::runUntilReady(server_->vmLocks().acquire(id, {"suspending", true, true}, std::nullopt), 10s);
    EXPECT_EQ(run(CorvaneRequest::make<K::powerOff>({"dev"})).error, notAvailableYetMessage("powerOff"));
    EXPECT_EQ(server_->vmLocks().waiterCount(id), 0u);
    server_->vmLocks().release(id);
}

TEST_F(ControlServerTest, ShutdownWithNothingRunningStopsWithStatusZero) {
    const Json reply = payloadOf(run(CorvaneRequest(requests::Shutdown{})));
    EXPECT_EQ(reply, Json({{"service", "CorvaneService"}, {"pid", ::getpid()}, {"state", "stopping"},
                           {"activeRequests", 0}}));
    clock_->advance(299ms);
    EXPECT_EQ(exitStatus_, -1);
    clock_->advance(1ms);
    ASSERT_TRUE(until([&] { return exitStatus_ != -1; }));
    EXPECT_EQ(exitStatus_, 0);
    EXPECT_NE(logText().find("No work in flight; exiting.\n"), std::string::npos);
    EXPECT_EQ(logText().find("Shutdown requested"), std::string::npos);
}

TEST_F(ControlServerTest, ShutdownWithRestartDrainsTheWorkAndExitsWith75) {
    const std::string id = dev_.config.id.string();
    dispatch::runUntilReady(server_->vmLocks().acquire(id, {"making a copy", false, false}, std::nullopt), 10s);
    auto working = send(CorvaneRequest::make<K::stop>({"dev"}));
    ASSERT_TRUE(until([&] { return server_->vmLocks().waiterCount(id) == 1; }));

    const Json reply = payloadOf(run(CorvaneRequest(requests::Shutdown{true})));
    EXPECT_EQ(reply["state"], "draining");
    EXPECT_EQ(reply["activeRequests"], 1);
    EXPECT_NE(logText().find("Shutdown requested; finishing 1 request(s) first."), std::string::npos);
    // Changes are refused and not counted; power requests and queries still pass.
    requests::TakeSnapshot snapshot;
    snapshot.selector = "dev";
    EXPECT_EQ(run(CorvaneRequest(snapshot)).error, std::string(kDrainingRefusal));
    EXPECT_TRUE(run(CorvaneRequest::make<K::ping>({})).ok);
    // A second shutdown during the drain is answered too.
    EXPECT_TRUE(run(CorvaneRequest(requests::Shutdown{true})).ok);
    clock_->advance(10s);
    dispatch::pollMainLoop();
    EXPECT_EQ(exitStatus_, -1);

    server_->vmLocks().release(id);
    dispatch::runUntilReady(working, 10s);
    clock_->advance(300ms);
    ASSERT_TRUE(until([&] { return exitStatus_ != -1; }));
    EXPECT_EQ(exitStatus_, 75);
    EXPECT_NE(logText().find("No work in flight; exiting for launchd to restart the service."), std::string::npos);
}

TEST_F(ControlServerTest, QueriesHoldTheExitForAtMostFiveSeconds) {
    // A query that stays in flight: it waits for its VM's lock.
    const std::string id = dev_.config.id.string();
    dispatch::runUntilReady(server_->vmLocks().acquire(id, {"making a copy", false, false}, std::nullopt), 10s);
    auto query = send(CorvaneRequest::make<K::nvramVariables>({id}), 600.0);
    ASSERT_TRUE(until([&] { return server_->vmLocks().waiterCount(id) == 1; }));
    server_->beginShutdown(false);
    // The lock wait's timer and one exit check are pending at each step.
    for (int step = 0; step < 5; ++step) {
        ASSERT_TRUE(clock_->waitForPendingTimers(2, 10s));
        clock_->advance(1s);
    }
    ASSERT_TRUE(clock_->waitForPendingTimers(2, 10s));
    EXPECT_EQ(exitStatus_, -1);
    clock_->advance(1s);
    ASSERT_TRUE(until([&] { return exitStatus_ != -1; }));
    EXPECT_EQ(exitStatus_, 0);
    server_->vmLocks().release(id);
    dispatch::runUntilReady(query, 10s);
}

TEST_F(ControlServerTest, SIGTERMDrainsAndStopsHardAfterTenSeconds) {
    const std::string id = dev_.config.id.string();
    dispatch::runUntilReady(server_->vmLocks().acquire(id, {"making a copy", false, false}, std::nullopt), 10s);
    auto working = send(CorvaneRequest::make<K::stop>({"dev"}));
    ASSERT_TRUE(until([&] { return server_->vmLocks().waiterCount(id) == 1; }));
    server_->beginShutdown(true);
    server_->handleSIGTERM();  // sets the restart choice back to false
    EXPECT_NE(logText().find("SIGTERM received."), std::string::npos);
    clock_->advance(9999ms);
    dispatch::pollMainLoop();
    EXPECT_EQ(hardStops_, 0);
    clock_->advance(1ms);
    ASSERT_TRUE(until([&] { return hardStops_ == 1; }));
    EXPECT_NE(logText().find("Requests still running 10 s after SIGTERM; exiting anyway."), std::string::npos);
    EXPECT_EQ(exitStatus_, -1);
    server_->vmLocks().release(id);
    dispatch::runUntilReady(working, 10s);
    clock_->advance(300ms);
    ASSERT_TRUE(until([&] { return exitStatus_ != -1; }));
    EXPECT_EQ(exitStatus_, 0);
}

// The finished records of the store's history, oldest first.
std::vector<DurableOperationRecord> history() {
    std::vector<DurableOperationRecord> records;
    std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) records.push_back(decodeJSON<DurableOperationRecord>(line));
    return records;
}

TEST_F(ControlServerTest, ARunnerThatEndsUnexpectedlyLeavesARecordAndAStoppedEvent) {
    server_->startServing();  // the endpoint keeps the events
    struct Case {
        const char* state;
        bool unexpected;
    };
    const Case cases[] = {{"running", true},   {"starting", true},  {"restoring", true},
                          {"stopped", false},  {"suspended", false}, {"error", false},
                          {"stopping", false}, {"suspending", false}};
    const std::string id = dev_.config.id.string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const auto before = history().size();
        const auto eventsBefore = server_->xpcEndpoint()->events().recentEvents().size();
        server_->setRunnerState(id, std::string(c.state));
        server_->handleUnexpectedRunnerExit(id, "dev", "/tmp/dev-runner.log");
        EXPECT_EQ(history().size(), before + (c.unexpected ? 1 : 0));
        // One activity event for the record, one state event.
        const auto events = server_->xpcEndpoint()->events().recentEvents();
        ASSERT_EQ(events.size(), eventsBefore + (c.unexpected ? 2 : 0));
        if (c.unexpected) {
            EXPECT_EQ(events[events.size() - 2].kind, "activityChanged");
            EXPECT_EQ(events.back().kind, "vmStateChanged");
            EXPECT_EQ(events.back().vmID, id);
            EXPECT_EQ(events.back().state, "stopped");
        }
    }
    const auto records = history();
    ASSERT_FALSE(records.empty());
    const DurableOperationRecord& record = records.back();
    EXPECT_EQ(record.kind, DurableOperationKind::lifecycle);
    EXPECT_EQ(record.state, DurableOperationState::failed);
    EXPECT_EQ(record.title, "\"dev\" stopped unexpectedly");
    EXPECT_EQ(record.detail, "The runner exited while the VM was restoring");
    EXPECT_EQ(record.vmID, id);
    EXPECT_EQ(record.vmName, "dev");
    EXPECT_EQ(record.origin, TaskOrigin::automatic);
    EXPECT_TRUE(record.isInstantaneous);
    EXPECT_EQ(record.errorMessage,
              "The VM's runner process ended without shutting the guest down. Anything the guest hadn't written is "
              "lost. Runner log: /tmp/dev-runner.log");
    EXPECT_NE(logText().find("Runner for " + id + " exited while reported state was 'running'; treating as an "
                             "unexpected stop."),
              std::string::npos);

    // No state known: nothing at all. A VM that is gone: a record without it.
    const auto count = history().size();
    server_->setRunnerState(id, std::nullopt);
    server_->handleUnexpectedRunnerExit(id, "dev", "/tmp/log");
    EXPECT_EQ(history().size(), count);
    const std::string gone = UUID::random().string();
    server_->setRunnerState(gone, std::string("running"));
    server_->handleUnexpectedRunnerExit(gone, "old", "/tmp/log");
    const auto after = history();
    ASSERT_EQ(after.size(), count + 1);
    EXPECT_EQ(after.back().vmID, std::nullopt);
    EXPECT_EQ(after.back().vmName, std::nullopt);
    EXPECT_EQ(server_->xpcEndpoint()->events().recentEvents().back().vmID, gone);
}

// A state event carries the runner behind the VM, whoever reports the state,
// so that a VM started from the command line has its runner in the
// application without a library load; once the runner is gone, none.
TEST_F(ControlServerTest, AStateEventCarriesTheRunnerTheRegistryKnowsForTheVM) {
    server_->startServing();  // the endpoint keeps the events
    const std::string id = dev_.config.id.string();
    dispatch_testing::RunnerProcessDouble runner(home_.home() / "runner", false);
    ASSERT_GT(runner.pid(), 0);
    RunnerRecord record;
    record.vmID = id;
    record.pid = runner.pid();
    record.socketPath = (home_.home() / "none.ctl").string();
    record.startedAt = Date::fromMillisecondsSince1970(1'800'000'000'123);
    record.version = "1.4.2 (812)";
    // Why the guest didn't boot, as the runner noted it before it reported.
    record.bootNote = "The guest didn't boot: Secure Boot refused its boot loader.";
    fs::create_directories(RunnerRegistry::runnersFolder());
    platform::writeFileAtomically(RunnerRegistry::recordPath(id), encodeJSON(record, JSONStyle::pretty));

    ServiceEvent reported;
    reported.kind = "vmStateChanged";
    reported.state = "running";
    ASSERT_TRUE(run(CorvaneRequest(requests::RunnerEvent{id, reported}), std::nullopt, TaskOrigin::runner).ok);
    ServiceEvent published = server_->xpcEndpoint()->events().recentEvents().back();
    EXPECT_EQ(published.vmID, id);
    EXPECT_EQ(published.state, "running");
    EXPECT_EQ(published.runnerPID, runner.pid());
    EXPECT_EQ(published.runnerStartedAt, formatISO8601Fractional(record.startedAt));
    EXPECT_EQ(published.runnerVersion, "1.4.2 (812)");
    EXPECT_EQ(published.runnerBootNote, record.bootNote);

    // The replay to a new subscriber says the same.
    const auto latest = server_->xpcEndpoint()->events().latestVMStates();
    ASSERT_TRUE(latest.contains(id));
    EXPECT_EQ(latest.at(id).runnerPID, runner.pid());

    // Another VM has no runner: nothing added.
    const std::string other = devbox_.config.id.string();
    ASSERT_TRUE(run(CorvaneRequest(requests::RunnerEvent{other, reported}), std::nullopt, TaskOrigin::runner).ok);
    published = server_->xpcEndpoint()->events().recentEvents().back();
    EXPECT_EQ(published.vmID, other);
    EXPECT_FALSE(published.runnerPID || published.runnerStartedAt || published.runnerVersion);

    // The runner exits while running: the stopped event names none.
    ::kill(runner.pid(), SIGKILL);
    ASSERT_TRUE(until([&] { return !runner.alive(); }));
    server_->handleUnexpectedRunnerExit(id, "dev", "/tmp/dev-runner.log");
    published = server_->xpcEndpoint()->events().recentEvents().back();
    EXPECT_EQ(published.state, "stopped");
    EXPECT_FALSE(published.runnerPID || published.runnerStartedAt || published.runnerVersion);
}

// The first sequence of a start is read from a store that is already made.
TEST_F(ControlServerTest, TheStartSequenceIsTheStoresWhenTheServerIsMade) {
    const auto before = static_cast<std::uint64_t>(Date::now().millisecondsSince1970());
    ControlServer server(ControlServerSeams::standard());
    const auto after = static_cast<std::uint64_t>(Date::now().millisecondsSince1970());
    EXPECT_GE(server.startSequence(), before);
    EXPECT_LE(server.startSequence(), after);
    EXPECT_EQ(server.startSequence(), server.operationStore().lastSequence());
}

// Without a test's library, the server scans the registered storage
// locations, and a change request by part of a name is refused by the
// shared selector rules.
TEST_F(ControlServerTest, TheStandardSeamsScanTheStorageLocations) {
    VMConfig config;
    config.id = UUID::random();
    config.name = "Builder";
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = 32;
    config.macAddress = "52:54:00:00:00:01";
    const fs::path bundle = home_.home() / "VMs/Builder.corvane";
    fs::create_directories(bundle);
    std::ofstream(bundle / "config.json", std::ios::binary) << writeVMConfigJSON(config);

    ControlServerSeams seams = ControlServerSeams::standard();
    const auto items = seams.scanLibrary();
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].config.id, config.id);
    EXPECT_EQ((*items)[0].bundle, bundle);

    seams.exitProcess = [](int) {};
    seams.startupSequence = [](const fs::path&) {};
    seams.scheduleSSHConfigRefresh = nullptr;
    server_ = std::make_unique<ControlServer>(std::move(seams));
    const auto partial = run(CorvaneRequest::make<K::stop>({"Build"}));
    ASSERT_TRUE(partial.error);
    EXPECT_NE(partial.error->find("Commands that change a VM need its full name or id."), std::string::npos);
    // The full name passes the selector rules and reaches the lock and the handler.
    EXPECT_EQ(run(CorvaneRequest::make<K::stop>({"Builder"})).error, notAvailableYetMessage("stop"));
}

TEST_F(ControlServerTest, AnUnresponsiveRunnerIsNotAskedAgainForTenSeconds) {
    RunnerRecord record;
    record.vmID = dev_.config.id.string();
    runnerAnswer_ = "unresponsive";
    EXPECT_EQ(server_->effectiveRunnerState(record), "unresponsive");
    EXPECT_EQ(queries_, 1);
    clock_->advance(9900ms);
    EXPECT_EQ(server_->effectiveRunnerState(record), "unresponsive");
    EXPECT_EQ(queries_, 1);
    clock_->advance(100ms);
    runnerAnswer_ = "running";
    EXPECT_EQ(server_->effectiveRunnerState(record), "running");
    EXPECT_EQ(queries_, 2);
    // A known state is the answer without asking.
    EXPECT_EQ(server_->effectiveRunnerState(record), "running");
    EXPECT_EQ(queries_, 2);
}

// A start that heard "running" from the runner itself makes that the VM's
// state at once, without waiting for the runner's report of it, unless a
// report that may be newer came while it asked: one of a start's own states
// is older than "running", any other is kept.
TEST_F(ControlServerTest, ARunningAnswerToAStartIsTheVMsStateUnlessANewerReportCameMeanwhile) {
    struct Case {
        const char* name;
        std::optional<std::string> kept;    // the state before the question
        std::optional<std::string> during;  // a report while it was asked
        std::string expected;
    };
    const Case cases[] = {
        {"restoring, nothing meanwhile", "restoring", std::nullopt, "running"},
        {"starting, nothing meanwhile", "starting", std::nullopt, "running"},
        {"the last runner's state, nothing meanwhile", "suspended", std::nullopt, "running"},
        {"restoring reported meanwhile", "starting", "restoring", "running"},
        {"running reported meanwhile", "restoring", "running", "running"},
        {"paused reported meanwhile", "restoring", "paused", "paused"},
        {"stopping reported meanwhile", "running", "stopping", "stopping"},
    };
    const std::string vm = dev_.config.id.string();
    RunnerRecord record;
    record.vmID = vm;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->setRunnerState(vm, c.kept);
        const std::uint64_t before = server_->runnerReportCount(vm);
        if (c.during) server_->setRunnerState(vm, c.during);
        const std::uint64_t reports = server_->runnerReportCount(vm);
        server_->noteRunnerRunning(vm, before);
        EXPECT_EQ(server_->runnerState(vm), c.expected);
        EXPECT_EQ(server_->effectiveRunnerState(record), c.expected);
        // Not a report: a wait for the runner's own goes on.
        EXPECT_EQ(server_->runnerReportCount(vm), reports);
    }
    EXPECT_EQ(queries_, 0) << "the state is known, the runner isn't asked";

    // Without a reported state nothing is taken: the runner is asked when
    // the state is wanted, and its end isn't taken for an unexpected one.
    server_->setRunnerState(vm, std::nullopt);
    server_->noteRunnerRunning(vm, server_->runnerReportCount(vm));
    EXPECT_EQ(server_->runnerState(vm), std::nullopt);
    // The runner's "starting", sent before the start saw it running and come
    // in after its answer, doesn't take the VM back to starting (`corvane
    // start` then `corvane show` said "starting" on a busy machine); the
    // reports after it are taken as they come.
    server_->setRunnerState(vm, std::string("starting"));
    EXPECT_EQ(server_->runnerState(vm), "running");
    server_->setRunnerState(vm, std::string("running"));
    server_->setRunnerState(vm, std::string("stopping"));
    EXPECT_EQ(server_->runnerState(vm), "stopping");
    server_->setRunnerState(vm, std::string("starting"));
    EXPECT_EQ(server_->runnerState(vm), "starting");
    // Only the first report after the start counts, and only a state before
    // running: a stop reported first is the runner's latest word.
    server_->setRunnerState(vm, std::nullopt);
    server_->noteRunnerRunning(vm, server_->runnerReportCount(vm));
    server_->setRunnerState(vm, std::string("stopped"));
    EXPECT_EQ(server_->runnerState(vm), "stopped");
    server_->setRunnerState(vm, std::string("starting"));
    EXPECT_EQ(server_->runnerState(vm), "starting");
}

// A wait for a runner's report ends at once when the VM's state was set
// since the count its caller saw, when the state is set meanwhile (another
// VM's doesn't count), and otherwise when its time is up on the clock.
TEST_F(ControlServerTest, AWaitForARunnersReportEndsAtTheReportOrAtItsLimit) {
    const std::string vm = dev_.config.id.string();
    const std::uint64_t seen = server_->runnerReportCount(vm);
    server_->setRunnerState(vm, std::string("starting"));
    EXPECT_EQ(server_->awaitRunnerReport(vm, seen, 100ms), seen + 1);
    EXPECT_EQ(clock_->pendingTimers(), 0u);

    // A wait on a thread of its own, its timer pending when this returns.
    const auto waitOnAThread = [&](std::uint64_t since, std::atomic<bool>& ended, std::uint64_t& answer) {
        std::thread thread([this, &vm, &ended, &answer, since] {
            answer = server_->awaitRunnerReport(vm, since, 100ms);
            ended = true;
        });
        EXPECT_TRUE(clock_->waitForPendingTimers(1, 10s));
        return thread;
    };
    std::atomic<bool> reported{false};
    std::uint64_t afterReport = 0;
    std::thread waiting = waitOnAThread(seen + 1, reported, afterReport);
    EXPECT_FALSE(reported);
    server_->setRunnerState(vm, std::string("running"));
    waiting.join();
    EXPECT_EQ(afterReport, seen + 2);
    EXPECT_EQ(clock_->pendingTimers(), 0u);

    std::atomic<bool> timedOut{false};
    std::uint64_t afterLimit = 0;
    std::thread timing = waitOnAThread(seen + 2, timedOut, afterLimit);
    server_->setRunnerState(devbox_.config.id.string(), std::string("running"));
    clock_->advance(99ms);
    EXPECT_FALSE(timedOut);
    clock_->advance(1ms);
    timing.join();
    EXPECT_EQ(afterLimit, seen + 2);
}

// status counts what one fresh scan of the storage locations finds: every
// bundle it loads, and as invalid every bundle it can't load (no config, a
// config that doesn't decode, an id an earlier bundle has). A location it
// can't reach holds no VM of either kind.
TEST_F(ControlServerTest, StatusCountsTheBundlesTheScanCouldntLoadAsInvalid) {
    const fs::path vms = home_.home() / "VMs";
    const auto put = [&](const std::string& folder, const std::optional<std::string>& config) {
        fs::create_directories(vms / folder);
        if (config) std::ofstream(vms / folder / "config.json", std::ios::binary) << *config;
    };
    VMConfig good;
    good.id = UUID::random();
    good.name = "Good";
    good.cpuCount = 2;
    good.memoryMB = 2048;
    good.diskSizeGB = 8;
    good.macAddress = "52:54:00:00:00:02";
    VMConfig copy = good;
    copy.name = "Good copy";
    VMConfig tmpl = good;
    tmpl.id = UUID::random();
    tmpl.name = "Base";
    tmpl.isTemplate = true;

    struct Case {
        const char* name;
        std::function<void()> arrange;  // adds to what the cases before left
        std::int64_t vms, invalid;
    };
    const Case cases[] = {
        {"no storage folder yet", [] {}, 0, 0},
        {"one VM", [&] { put("Good.corvane", writeVMConfigJSON(good)); }, 1, 0},
        {"a template counts as a VM", [&] { put("Templates/Base.corvane", writeVMConfigJSON(tmpl)); }, 2, 0},
        {"a bundle without config.json", [&] { put("Empty.corvane", std::nullopt); }, 2, 1},
        {"a config that isn't one", [&] { put("Broken.corvane", std::string("{\"name\": 3}")); }, 2, 2},
        {"a copy with a taken id", [&] { put("Good copy.corvane", writeVMConfigJSON(copy)); }, 2, 3},
        {"other folders are no bundles", [&] { put("Notes", std::nullopt); put("old.corvane.bak", std::nullopt); },
         2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ControlServer server(ControlServerSeams::standard());
        const ServiceInfoPayload status = server.handleStatus();
        EXPECT_EQ(status.vmCount, c.vms);
        EXPECT_EQ(status.invalidVMCount, c.invalid);
    }

    // A scan that fails shows as none of either.
    ControlServerSeams failing = ControlServerSeams::standard();
    failing.countLibrary = []() -> std::optional<LibraryCounts> { throw std::runtime_error("scan failed"); };
    const ServiceInfoPayload status = ControlServer(std::move(failing)).handleStatus();
    EXPECT_EQ(status.vmCount, 0);
    EXPECT_EQ(status.invalidVMCount, 0);
}

// A process that has ended, for a record nobody stands behind.
pid_t endedProcessID() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A socket file whose server is gone: connecting to it is refused.
void leaveStaleSocket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// The housekeeping runs its own steps and those of the later subsystems in
// one order: a runner record nobody stands behind is gone before the
// default network step, a stale runner socket is still there for the
// downloads step and gone before the logs step, and a step that throws
// leaves the others running.
TEST_F(ControlServerTest, TheStartupStepsRunInTheirOrder) {
    platform::setToolOverride("/usr/bin/pgrep", testing::builtAppBundle() / "Contents/Resources/platform-tools/pgrep");
    const std::string staleVM = UUID::random().string();
    RunnerRecord stale;
    stale.vmID = staleVM;
    stale.pid = endedProcessID();
    stale.socketPath = (platform::runSocketDirectory() / "gone.ctl").string();
    stale.startedAt = Date::now();
    fs::create_directories(RunnerRegistry::runnersFolder());
    platform::writeFileAtomically(RunnerRegistry::recordPath(staleVM), encodeJSON(stale, JSONStyle::pretty));
    const fs::path staleSocket = platform::runSocketDirectory() / (UUID::random().lowercaseString() + ".sock");
    leaveStaleSocket(staleSocket);
    ASSERT_TRUE(fs::exists(staleSocket));

    std::mutex lock;
    std::vector<std::string> order;
    const auto note = [&](const std::string& name) {
        std::lock_guard guard(lock);
        order.push_back(name);
    };
    const auto recordExists = [&] { return fs::exists(RunnerRegistry::recordPath(staleVM)); };
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.scanLibrary = [] { return std::optional(std::vector<LibraryItem>{}); };
    seams.exitProcess = [](int) {};
    seams.ensureNetworkHost = [&](const fs::path&) { note("networkHost"); };
    seams.recoverDurableOperations = [&](ControlServer&, OperationStore&, std::uint64_t) { note("durableOperations"); };
    seams.scheduleSSHConfigRefresh = [&](const LibraryScan&, const fs::path&) { note("sshConfig"); };
    const auto step = [&](const std::string& name) {
        return [&, name](ControlServer&, const fs::path&) { note(name); };
    };
    StartupStepSeams& steps = seams.startupSteps;
    steps.removeStaleWorkFolders = step("workFolders");
    steps.startNetworkHostHealthTimer = [&](ControlServer&, const fs::path&) {
        note(recordExists() ? "healthTimer" : "healthTimer after the runners");
    };
    steps.createDefaultNetworkOnFirstRun = [&](ControlServer&, const fs::path&) {
        note(recordExists() ? "defaultNetwork before the runners" : "defaultNetwork");
    };
    steps.connectFirewallEvents = step("firewallEvents");
    steps.startFirewall = [&](ControlServer&, const fs::path&) {
        note("firewall");
        throw ServiceError::usage("The firewall can't be read.");
    };
    steps.relocateInstallerCache = step("installerCache");
    steps.moveTemplatesIntoTemplatesFolder = step("templates");
    steps.collectLayersAtStartup = step("layers");
    steps.trashSupersededInstallers = step("installers");
    steps.removeStaleDownloads = [&](ControlServer&, const fs::path&) {
        note(fs::exists(staleSocket) ? "downloads" : "downloads after the sockets");
    };
    steps.cleanUpLogs = [&](ControlServer&, const fs::path&) {
        note(fs::exists(staleSocket) ? "logs before the sockets" : "logs");
    };
    steps.restrictLibraryBundlePermissions = step("permissions");
    steps.startDNSResponder = step("dns");
    server_ = std::make_unique<ControlServer>(std::move(seams));
    server_->runStartupSequence(ControlServer::helpersFolder());
    platform::setToolOverride("/usr/bin/pgrep", {});

    EXPECT_EQ(order, (std::vector<std::string>{"workFolders", "networkHost", "healthTimer", "defaultNetwork", "firewallEvents",
                                               "firewall", "installerCache", "durableOperations", "templates",
                                               "layers", "installers", "downloads", "logs", "permissions",
                                               "sshConfig", "dns"}));
    const std::string log = logText();
    EXPECT_NE(log.find(" [Service] Start-up step startFirewall failed: The firewall can't be read.\n"),
              std::string::npos)
        << log;
    const std::string last = " [Service] Startup housekeeping finished.\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

// The Default Corvane Network is made before the server answers anyone: a
// VM started the moment it answers is never told its network was deleted.
// Here the network host's start holds the rest of the start-up, and the
// step has run all the same once the listener is up; it runs once.
TEST_F(ControlServerTest, TheDefaultNetworkIsMadeBeforeTheServerAnswers) {
    // The orphan sweep lists this HOME's runners only.
    platform::setToolOverride("/usr/bin/pgrep", testing::builtAppBundle() / "Contents/Resources/platform-tools/pgrep");
    server_.reset();
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> made{0};
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.scanLibrary = [] { return std::optional(std::vector<LibraryItem>{}); };
    seams.exitProcess = [](int) {};
    seams.scheduleSSHConfigRefresh = nullptr;
    seams.ensureNetworkHost = [&](const fs::path&) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return released; });
    };
    seams.startupSteps.createDefaultNetworkOnFirstRun = [&](ControlServer&, const fs::path&) { ++made; };
    server_ = std::make_unique<ControlServer>(std::move(seams));
    server_->startServing();
    EXPECT_EQ(made, 1) << "the listener was up before the default network was made";
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(until([] { return logText().find(" [Service] Startup housekeeping finished.\n") != std::string::npos; }));
    EXPECT_EQ(made, 1);
    platform::setToolOverride("/usr/bin/pgrep", {});
}

// The core's own seams are the only ones standard() fills: what the libraries
// above provide is the program's assembly to fill, and nothing reaches a
// server from a process-wide registry.
TEST_F(ControlServerTest, StandardSeamsHoldOnlyWhatTheCoreProvides) {
    const ControlServerSeams standard = ControlServerSeams::standard();
    EXPECT_TRUE(standard.scanLibrary);
    EXPECT_TRUE(standard.countLibrary);
    EXPECT_TRUE(standard.pendingStorageRoots);
    EXPECT_TRUE(standard.queryRunnerState);
    EXPECT_TRUE(standard.exitProcess);
    EXPECT_TRUE(standard.dieOfSIGTERM);
    EXPECT_TRUE(standard.scheduleSSHConfigRefresh);
    EXPECT_TRUE(standard.recoverDurableOperations);

    EXPECT_FALSE(standard.startupSequence);
    EXPECT_FALSE(standard.installInProgress);
    EXPECT_FALSE(standard.ensureNetworkHost);
    EXPECT_FALSE(standard.startVM);
    EXPECT_FALSE(standard.customNetworkIDs);
    EXPECT_FALSE(standard.recoveryFollowUps.resumeInstallFollowing);
    EXPECT_FALSE(standard.recoveryFollowUps.followSnapshotSave);
    EXPECT_FALSE(standard.recoveryFollowUps.hasSnapshot);
    EXPECT_FALSE(standard.recoveryFollowUps.interruptedRevertOutcome);
    EXPECT_FALSE(standard.dispatchCase);
    for (const StartupStep* step :
         {&standard.startupSteps.removeStaleWorkFolders, &standard.startupSteps.startNetworkHostHealthTimer,
          &standard.startupSteps.createDefaultNetworkOnFirstRun,
          &standard.startupSteps.connectFirewallEvents, &standard.startupSteps.startFirewall,
          &standard.startupSteps.relocateInstallerCache, &standard.startupSteps.moveTemplatesIntoTemplatesFolder,
          &standard.startupSteps.collectLayersAtStartup, &standard.startupSteps.trashSupersededInstallers,
          &standard.startupSteps.removeStaleDownloads, &standard.startupSteps.cleanUpLogs,
          &standard.startupSteps.restrictLibraryBundlePermissions, &standard.startupSteps.startDNSResponder})
        EXPECT_FALSE(*step);
}

// A snapshot an earlier run left open is found finished when the VM's
// bundle lists it: the recovery asks the follow-up the program installs.
TEST_F(ControlServerTest, TheRecoveryFindsALeftOverSnapshotThroughTheFollowUp) {
    const auto leaveOpenSnapshot = [this] {
        OperationStore earlier;
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = DurableOperationKind::snapshot;
        record.state = DurableOperationState::running;
        record.title = "Create disk snapshot";
        record.vmID = dev_.config.id.string();
        earlier.update(record);
        // The next server's numbers start above the record's.
        std::this_thread::sleep_for(5ms);
        return record.id;
    };
    const auto recover = [this](RecoveryFollowUps followUps) {
        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{dev_, devbox_}); };
        seams.recoveryFollowUps = std::move(followUps);
        ControlServer server(std::move(seams));
        std::vector<DurableOperationRecord> changes;
        server.operationStore().setOnChange([&](const DurableOperationRecord& record) { changes.push_back(record); });
        server.seams().recoverDurableOperations(server, server.operationStore(), server.startSequence());
        return changes;
    };

    const UUID found = leaveOpenSnapshot();
    std::vector<std::pair<std::string, fs::path>> asked;
    RecoveryFollowUps followUps;
    followUps.hasSnapshot = [&](const std::string& snapshotID, const fs::path& bundle) {
        asked.emplace_back(snapshotID, bundle);
        return true;
    };
    const auto changes = recover(followUps);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, fs::path>>{{found.string(), dev_.bundle}}));
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().id, found);
    EXPECT_EQ(changes.back().state, DurableOperationState::completed);

    // Without the follow-up no snapshot is found, and without a runner the
    // record doesn't end completed.
    const UUID lost = leaveOpenSnapshot();
    const auto without = recover(RecoveryFollowUps{});
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(without.back().id, lost);
    EXPECT_NE(without.back().state, DurableOperationState::completed);
}

// A revert an earlier run left open is settled by what the follow-up the
// program installs says became of it, asked with the VM's bundle; without
// the follow-up nothing is known and the record fails with the words for
// that.
TEST_F(ControlServerTest, TheRecoveryAsksTheFollowUpWhatBecameOfAnInterruptedRevert) {
    const auto leaveOpenRevert = [this] {
        OperationStore earlier;
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = DurableOperationKind::snapshotRevert;
        record.state = DurableOperationState::running;
        record.title = "Restore \"dev\"";
        record.detail = "To snapshot \"before\"";
        record.vmID = dev_.config.id.string();
        earlier.update(record);
        std::this_thread::sleep_for(5ms);
        return record.id;
    };
    const auto recover = [this](RecoveryFollowUps followUps) {
        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{dev_, devbox_}); };
        seams.recoveryFollowUps = std::move(followUps);
        ControlServer server(std::move(seams));
        std::vector<DurableOperationRecord> changes;
        server.operationStore().setOnChange([&](const DurableOperationRecord& record) { changes.push_back(record); });
        server.seams().recoverDurableOperations(server, server.operationStore(), server.startSequence());
        return changes;
    };

    struct Case {
        std::optional<RevertOutcome> outcome;
        DurableOperationState state;
        std::string detail;
        std::optional<std::string> errorMessage;
    };
    const std::vector<Case> cases = {
        {RevertOutcome::completed, DurableOperationState::completed,
         "Restored; CorvaneService restarted before it reported back", std::nullopt},
        {RevertOutcome::undone, DurableOperationState::failed, "Interrupted",
         "CorvaneService restarted during the restore, so it was undone and the VM is as it was before. Revert "
         "again to restore the snapshot."},
        {RevertOutcome::incomplete, DurableOperationState::failed, "Interrupted",
         "CorvaneService restarted during the restore, and not all of the VM's original files are back yet. "
         "Corvane keeps trying; see the service log."},
        {std::nullopt, DurableOperationState::failed, "Interrupted",
         "CorvaneService restarted during the restore. It may have completed; check the VM before using it."},
    };
    for (const Case& c : cases) {
        const UUID id = leaveOpenRevert();
        std::vector<fs::path> asked;
        RecoveryFollowUps followUps;
        followUps.interruptedRevertOutcome = [&](const fs::path& bundle) {
            asked.push_back(bundle);
            return c.outcome;
        };
        const auto changes = recover(followUps);
        EXPECT_EQ(asked, std::vector<fs::path>{dev_.bundle});
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].id, id);
        EXPECT_EQ(changes[0].state, c.state);
        EXPECT_EQ(changes[0].detail, c.detail);
        EXPECT_EQ(changes[0].errorMessage, c.errorMessage);
    }

    const UUID unknown = leaveOpenRevert();
    const auto without = recover(RecoveryFollowUps{});
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].id, unknown);
    EXPECT_EQ(without[0].state, DurableOperationState::failed);
    EXPECT_EQ(without[0].errorMessage,
              "CorvaneService restarted during the restore. It may have completed; check the VM before using it.");
}

// The storage roots still waiting for their access probe are the status's,
// and a Mac with none omits the key.
TEST_F(ControlServerTest, StatusCarriesThePendingStorageRoots) {
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.pendingStorageRoots = [] { return std::vector<std::string>{"/Volumes/Fast", "/Volumes/Slow"}; };
    const ServiceInfoPayload pending = ControlServer(std::move(seams)).handleStatus();
    ASSERT_TRUE(pending.pendingStorageRoots);
    EXPECT_EQ(*pending.pendingStorageRoots, (std::vector<std::string>{"/Volumes/Fast", "/Volumes/Slow"}));

    EXPECT_EQ(ControlServer(ControlServerSeams::standard()).handleStatus().pendingStorageRoots, std::nullopt);
}

// A restart starts the VM's next runner as soon as the old runner's pid is
// gone; the old launcher's end, arriving after that, must not make the
// server forget the new one.
TEST_F(ControlServerTest, TheEndOfAReplacedRunnersLauncherLeavesItsSuccessorSupervised) {
    const std::string vmID = dev_.config.id.string();
    const fs::path log = home_.home() / "runner.log";
    // The first launcher waits for a line on its standard input, which the
    // test never sends: it ends when the test closes its pipe.
    // Close-on-exec, so the children never hold the write end themselves;
    // dup2 below clears the flag on the copy that becomes their input.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(gate[0], STDIN_FILENO);
    auto first = std::make_shared<RunnerProcess>("/bin/sh", std::vector<std::string>{"-c", "read line"});
    server_->superviseRunner(vmID, "dev", first, log);
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(gate[0]);
    auto second = std::make_shared<RunnerProcess>("/bin/sleep", std::vector<std::string>{"30"});
    server_->superviseRunner(vmID, "dev", second, log);

    const pid_t firstPID = first->pid();
    // Whatever fails below, no child outlives the test: they share its
    // output, and a reader waiting for that output to close would hang.
    struct KillOnExit {
        pid_t first, second;
        ~KillOnExit() {
            ::kill(first, SIGKILL);
            ::kill(second, SIGKILL);
        }
    } killOnExit{firstPID, second->pid()};
    ::close(gate[1]);
    // The waiter reaps the first launcher, then runs its end at once.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return ::kill(firstPID, 0) != 0; }, 10s));
    dispatch::runMainLoopUntil([] { return false; }, 200ms);
    EXPECT_TRUE(server_->hasRunnerProcess(vmID));

    // The successor's own end is still seen.
    ::kill(second->pid(), SIGKILL);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(vmID); }, 10s));
}

// The login's auto-start runs on its own and can outlast the server that made
// it (the service's exit, a test's end): the server's end waits for a start in
// progress, and what the run does afterwards touches nothing of the server.
TEST_F(ControlServerTest, AServerThatEndsWhileItsLoginAutoStartStartsAVMWaitsForTheStartAndLeavesTheRunItsOwn) {
    dev_.config.autoStart = true;
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, released = false;
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{dev_}); };
    seams.exitProcess = [](int) {};
    seams.scheduleSSHConfigRefresh = nullptr;
    seams.ensureNetworkHost = [](const fs::path&) {};
    seams.recoverDurableOperations = nullptr;
    seams.startVM = [&](ControlServer&, const std::string&) {
        std::unique_lock guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    };
    auto login = std::make_unique<ControlServer>(std::move(seams));
    login->runStartupSequence(ControlServer::helpersFolder());
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return entered; }));
    }

    std::atomic<bool> ended{false};
    std::thread ending([&] {
        login.reset();
        ended = true;
    });
    // The end can't pass the start; this holds however long the end takes to begin.
    EXPECT_FALSE(ended);
    {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    ending.join();
    EXPECT_TRUE(ended);
    // The run goes on with the server gone: it says so in the log, and the
    // record and event it would have handed the server are dropped.
    EXPECT_TRUE(until([&] {
        return logText().find("Auto-start: dev (" + dev_.config.id.string() + ") is running.") != std::string::npos;
    }));
}

}  // namespace
}  // namespace corvane::service
