// The control handlers through a real control server with the dispatch table
// installed, starting the service core's fake runner through the `open`
// stand-in of the installed tree.
#include "service/dispatch/control_handlers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/control_server.h"
#include "service/core/operation_store.h"
#include "service/core/request_origin.h"
#include "service/core/request_peer.h"
#include "service/core/runner_client.h"
#include "service/core/runner_registry.h"
#include "service/core/service_log_paths.h"
#include "service/core/start_preflight.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/settings_push.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

// One VM called "dev" in a temporary home, served by a real ControlServer whose requests go to
// table_. The tests talk to it through run() and then look at three things: the reply, the events
// the endpoint kept and the files on disk. The runner is a separate process, so whatever depends
// on it is waited for on the main loop and not checked at once.
class ControlHandlersTest : public ::testing::Test {
protected:
    ControlHandlersTest() {
        // The fake runner takes the real runner's name and place under helpers_, the folder
        // states_ answers when a handler asks where runners are found.
        const fs::path executable = helpers_ / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
        fs::create_directories(executable.parent_path());
        fs::copy_file(CORVANE_FAKE_RUNNER, executable);
        platform::setToolOverride("/usr/bin/open",
                                  testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
        // A fresh ID for each test keeps the runner records, install records and events of one VM
        // apart from those of another.
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvane";
        fs::create_directories(vm_.bundle);
        saveConfig();
        // An empty file is enough for a start: the preflight asks for the boot disk's presence, as
        // the checkStart cases below show by removing and restoring it.
        platform::writeFileAtomically(vm_.bundle / bootDiskFileName(vm_.config), "");

        ControlServerSeams seams = ControlServerSeams::standard();
        // The scan copies vm_ on every call, so a test that changes vm_.config is seen by the next
        // request without building the server again.
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        // The refresh runs later on its own queue and would read this fixture
        // after it is gone; these tests don't look at SSH files.
        seams.scheduleSSHConfigRefresh = nullptr;
        // The real function behind this seam would end the test process. The startup sequence and
        // the network host are stubbed too, so a test gets just the steps it asks for.
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.ensureNetworkHost = [](const fs::path&) {};
        // table_ is looked up when a request arrives, not here. The handlers can therefore be
        // installed after the server is made, as long as no request comes before that.
        seams.dispatchCase = [this](ControlServer& server, CorvaneRequest request) {
            return table_->dispatch(server, std::move(request));
        };
        // Gives the core's recovery its way to this table's handlers. Without it the interrupted
        // install in the first test would not reach the server's own installer.
        seams.recoveryFollowUps = recoveryFollowUpsOf(table_);
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();  // the endpoint keeps the events
        installDispatchHandlers(*table_);
        installControlHandlers(*table_, states_);
    }
    ~ControlHandlersTest() override {
        // A test may end with its runner still going, as the firewall test does. The power off
        // goes straight to the runner's socket, and a failed send is ignored because the runner
        // may be on its way out already.
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
            } catch (const std::exception&) {
            }
        }
        // The server must see the runner's end while it still exists, so the main loop is pumped
        // before anything is torn down. A runner that outlives the ten seconds fails the test.
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
        server_->stopServing();
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    // Brings the bundle's config.json in line with vm_.config. The library scan reads the copy in
    // memory, so a test that changes the config calls this to keep the two the same.
    void saveConfig() { platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config)); }
    // Replaces the whole behaviour file, since opening the stream truncates it. Call it before the
    // start whose runner is to follow it.
    void behave(const std::string& json) { std::ofstream(vm_.bundle / "fake-runner.json") << json; }
    // Sends a request as the command line would: the cli origin is bound around the whole
    // handling, which runs on the main queue while this thread pumps it for up to 40 seconds.
    CorvaneResponse run(CorvaneRequest request) {
        auto handling = server_->handleRequest(std::move(request), std::nullopt);
        return dispatch::runUntilReady(
            dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::cli, std::move(handling))),
            40s);
    }
    std::vector<ServiceEvent> events() const { return server_->xpcEndpoint()->events().recentEvents(); }
    // The records the "activityChanged" events announced for an operation.
    std::vector<DurableOperationRecord> announced(const UUID& operation, std::size_t from = 0) const {
        std::vector<DurableOperationRecord> records;
        const auto all = events();
        // A test that noted events().size() before a request passes it as `from` and sees just the
        // announcements made since.
        for (std::size_t index = from; index < all.size(); ++index) {
            if (all[index].kind != "activityChanged" || !all[index].detail) continue;
            // The detail holds the whole record as it was at that moment, so the result is the
            // operation's course, oldest first, and back() is where it ended.
            auto record = decodeJSON<DurableOperationRecord>(*all[index].detail);
            if (record.id == operation) records.push_back(std::move(record));
        }
        return records;
    }
    // The history holds one JSON record per line, and the titles come in file order. A missing
    // file gives an empty list, which is how a test finds that nothing was recorded.
    static std::vector<std::string> historyTitles() {
        std::vector<std::string> titles;
        std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) titles.push_back(decodeJSON<DurableOperationRecord>(line).title);
        return titles;
    }
    // A failure becomes text that no state equals, so a comparison with "running" fails and prints
    // the service's error with it. A success whose payload has no "state" gives an empty string.
    static std::string stateOf(const CorvaneResponse& response) {
        if (!response.ok || !response.resultData) return "(failed: " + response.error.value_or("") + ")";
        return parseJSON(response.resultData->data).value("state", "");
    }
    // The last vmStateChanged event's state for this VM.
    std::optional<std::string> lastStateEvent() const {
        const auto all = events();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->kind == "vmStateChanged" && it->vmID == id()) return it->state;
        return std::nullopt;
    }

    // The order of these members matters. They are initialised from top to bottom, so home_ must
    // exist before helpers_ builds its path on it, and they are destroyed from the bottom up, so
    // the temporary home goes last.
    testing::TempHome home_;
    fs::path helpers_ = home_.home() / "Corvane.app/Contents/Helpers";
    LibraryItem vm_;
    std::shared_ptr<DispatchTable> table_ = std::make_shared<DispatchTable>();
    // The function reads helpers_ when it is called, through `this`, so the states must not be
    // asked for a runner once the fixture is gone.
    std::shared_ptr<ControlStates> states_ = std::make_shared<ControlStates>([this] { return helpers_; });
    std::unique_ptr<ControlServer> server_;
};

// After a restart the core's recovery hands an interrupted install to this
// server's own installer, which finishes its task from the worker's record.
TEST_F(ControlHandlersTest, ARestartsRecoveryFinishesAnInterruptedInstallThroughTheServersInstaller) {
    DurableOperationRecord operation;
    operation.id = UUID::random();
    operation.vmID = id();
    operation.vmName = "dev";
    operation.kind = DurableOperationKind::installMacOS;
    // Still open in the store, as a service that ended in the middle of an install leaves it.
    operation.state = DurableOperationState::running;
    operation.title = "Install macOS on \"dev\"";
    operation.createdAt = operation.updatedAt = Date::now();
    operation = server_->operationStore().update(operation);
    // What the worker wrote: it is done, and its last update was two minutes ago. The recovery has
    // to finish the task from this file, since no worker is running to ask.
    writeInstallRecord(installRecordURL(id()),
                       Json{{"isComplete", true},
                            {"updatedAt", formatISO8601Fractional(Date::now().addingSeconds(-120))}});

    // Called by hand, because the fixture's startup sequence does nothing. The function is the one
    // the server itself holds, so the follow-ups set up in the fixture take part.
    const auto recover = server_->seams().recoverDurableOperations;
    ASSERT_TRUE(recover);
    // Everything in the store was left by the run before this one.
    recover(*server_, server_->operationStore(), server_->operationStore().lastSequence());

    // Where the task ends is what counts, so the last announcement is checked and earlier ones on
    // the way are allowed.
    const auto records = announced(operation.id);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().state, DurableOperationState::completed);
    EXPECT_EQ(records.back().detail, "Installed");
}

// At login the service starts an auto-start VM headless through the same
// start as the start request: the runner runs and the log says so.
TEST_F(ControlHandlersTest, AnAutoStartVMIsStartedAtLoginThroughTheStartRequestsPath) {
    behave(R"({"state": "running"})");
    vm_.config.autoStart = true;
    saveConfig();
    // A second server in the same home, because server_ has its startup sequence stubbed out. It
    // shares table_ and states_ but gets a ControlState of its own there, made when startVMAtLogin
    // first asks for it.
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.startVM = [this](ControlServer& server, const std::string& vmID) { startVMAtLogin(*table_, server, vmID); };
    seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
    seams.scheduleSSHConfigRefresh = nullptr;
    seams.exitProcess = [](int) {};
    seams.ensureNetworkHost = [](const fs::path&) {};
    // Leaves the auto-start as the part of the sequence that this test watches.
    seams.recoverDurableOperations = nullptr;
    ControlServer login(std::move(seams));
    login.runStartupSequence(ControlServer::helpersFolder());

    EXPECT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            // Two things have to come together: the runner's record in the registry, and this
            // server's view of that record as running. Until the record is there, the state isn't
            // asked for.
            const auto record = RunnerRegistry().record(id());
            return record && login.effectiveRunnerState(*record) == "running";
        },
        20s));
    EXPECT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            // The log line is waited for on its own, since it may be written after the runner
            // already counts as running.
            return platform::tryReadFile(serviceLogURL()).value_or("").find("Auto-start: dev (" + id() +
                                                                             ") is running.") != std::string::npos;
        },
        10s));
    // This runner belongs to `login`, and the fixture's teardown waits on server_, which knows
    // nothing of the process. So it is ended and waited for here, while `login` still exists to
    // see it go.
    const auto record = RunnerRegistry().record(id());
    ASSERT_TRUE(record);
    (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !login.hasRunnerProcess(id()); }, 10s));
}

TEST_F(ControlHandlersTest, StartStopAndPowerOffRecordEachRequestOnce) {
    // The runner writes the commands it gets to this file, which shows what reached it apart from
    // what the service answered.
    const fs::path commands = home_.home() / "commands.jsonl";
    behave(R"({"state": "running", "announce": false, "commandLog": ")" + commands.string() + R"("})");

    // Without a runner a command that needs one is refused.
    EXPECT_EQ(run(CorvaneRequest::make<K::pause>({"dev"})).error, "VM is not running under CorvaneService.");

    // The first flag asks for a headless start. The second start below passes false, and the
    // titles "Started (headless)" and "Started" tell the two apart in the history.
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"dev", true, false}))), "running");
    EXPECT_TRUE(server_->hasRunnerProcess(id()));
    EXPECT_EQ(lastStateEvent(), "running");

    // A forwarded command reaches the runner, and its refusal is the reply.
    const CorvaneResponse shown = run(CorvaneRequest::make<K::showWindow>({"dev"}));
    // The request showWindow travels to the runner as the command "show". The fake runner doesn't
    // know it, so the error has to come back from the other process and can't be the service's
    // own.
    EXPECT_FALSE(shown.ok);
    EXPECT_NE(shown.error.value_or("").find("The fake runner doesn't know \"show\"."), std::string::npos)
        << shown.error.value_or("");
    // The log proves the command arrived, which the error text alone would leave to be inferred.
    EXPECT_NE(platform::tryReadFile(commands).value_or("").find("\"show\""), std::string::npos);

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::stop>({"dev"}))), "stopped");
    EXPECT_EQ(lastStateEvent(), "stopped");
    // The reply says "stopped" before the process has necessarily ended. The next start must not
    // meet the old runner, so its end is waited for first.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"dev", false, false}))), "running");
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::powerOff>({"dev"}))), "stopped");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
    EXPECT_EQ(lastStateEvent(), "stopped");

    // One record per request: the table writes them, the handlers don't.
    const std::vector<std::string> expected{"Started (headless) \"dev\"", "Shut down \"dev\"", "Started \"dev\"",
                                            "Powered off \"dev\""};
    // Six requests were made and four are listed: the refused pause and the refused showWindow
    // leave no title.
    EXPECT_EQ(historyTitles(), expected);
}

// Another request's start, power off and stop expectation go the lifecycle
// requests' own way, without the records those requests write.
TEST_F(ControlHandlersTest, AnotherRequestStartsAndPowersOffThroughTheLifecyclePath) {
    behave(R"({"state": "running", "announce": false})");
    LifecyclePayload started;
    // startVMThrough blocks until the runner answers and throws when the start fails. It is
    // therefore run through offPool, which leaves the main loop free to turn, and the assignment
    // stands inside the no-throw check.
    ASSERT_NO_THROW(started = dispatch::runUntilReady(
                        offPool([this] { return startVMThrough(*table_, *server_, id(), false); }), 40s));
    EXPECT_EQ(started.state, "running");
    ASSERT_TRUE(started.runner);
    EXPECT_TRUE(server_->hasRunnerProcess(id()));

    // Notes the expected end without touching the process: the server says "stopped" from here on
    // although the runner is still up.
    markRunnerStoppingThrough(*table_, *server_, id());
    EXPECT_EQ(server_->runnerState(id()), "stopped");

    // The VM already counts as stopped, yet the power off still has to reach the live runner and
    // end it.
    const LifecyclePayload off = dispatch::runUntilReady(powerOffVMThrough(*table_, *server_, id()), 40s);
    EXPECT_EQ(off.state, "stopped");
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
    EXPECT_TRUE(historyTitles().empty()) << "no request, no lifecycle record";
}

TEST_F(ControlHandlersTest, RunnerEventsReachTheIntakeOnlyFromTheVMsOwnRunner) {
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.state = "running";
    // Sends the same report as a runner would, with the peer's process ID bound or left out. Both
    // values wrap the whole handling, so the handler finds them wherever it looks.
    const auto report = [&](std::optional<pid_t> peer) {
        auto handling = server_->handleRequest(CorvaneRequest::make<K::runnerEvent>({id(), event}), std::nullopt);
        auto asRunner = currentTaskOrigin.withValue(TaskOrigin::runner, std::move(handling));
        auto task = peer ? dispatch::spawn(dispatch::Queue::main(),
                                           currentTaskPeerPID.withValue(*peer, std::move(asRunner)))
                         : dispatch::spawn(dispatch::Queue::main(), std::move(asRunner));
        return dispatch::runUntilReady(std::move(task), 20s);
    };

    // A process that isn't the VM's runner is acknowledged and ignored.
    const CorvaneResponse ignored = report(::getpid());
    ASSERT_TRUE(ignored.ok) << ignored.error.value_or("");
    EXPECT_EQ(parseJSON(ignored.resultData->data)["state"], "accepted");
    EXPECT_EQ(server_->runnerState(id()), std::nullopt);
    EXPECT_EQ(lastStateEvent(), std::nullopt);

    // Without a connection's peer (in-process callers) the report counts.
    const CorvaneResponse acknowledged = report(std::nullopt);
    ASSERT_TRUE(acknowledged.ok) << acknowledged.error.value_or("");
    // No runner was started in this test, so nothing but the missing peer can have let this report
    // through.
    EXPECT_EQ(server_->runnerState(id()), "running");
    EXPECT_EQ(lastStateEvent(), "running");
}

TEST_F(ControlHandlersTest, CheckStartListsWhatKeepsTheVMFromStartingAndStartRefusesWithIt) {
    // The one network that exists in the library. A random ID that was never added there stands
    // for a deleted network in the last case.
    const UUID kept = UUID::random();
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
        CustomNetworkConfig network;
        network.id = kept;
        network.name = "lab";
        networks.push_back(network);
    });
    const std::string disk = bootDiskFileName(vm_.config);
    const std::string missingDisk = "The boot disk \"" + disk + "\" is missing.";
    const std::string deletedNetwork =
        "Primary NIC is attached to a Custom Network that was deleted. Pick another in VM Settings \u2192 Network.";
    // `issues` is what checkStart lists, and `refusal` is the error a start gives for the same VM.
    struct Case {
        const char* name;
        bool diskPresent;
        std::optional<UUID> primaryNetwork;  // none: NAT
        std::vector<std::string> issues;
        std::string refusal;  // empty: the start isn't tried
    };
    // One issue follows the first line of the refusal as it is; with two, each gets a line with a
    // bullet. The order is fixed as well: the disk before the network.
    const std::vector<Case> cases{
        {"nothing in the way", true, std::nullopt, {}, ""},
        {"a network that exists", true, kept, {}, ""},
        {"one issue stands bare", false, std::nullopt, {missingDisk}, "\"dev\" can't start yet.\n" + missingDisk},
        {"several are bulleted", false, UUID::random(), {missingDisk, deletedNetwork},
         "\"dev\" can't start yet.\n\u2022 " + missingDisk + "\n\u2022 " + deletedNetwork},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sets the network mode, the network ID and the disk anew, so none depends on
        // what the case before it left behind.
        vm_.config.primaryNetworkMode = c.primaryNetwork ? NICConfig::Mode::vmnet : NICConfig::Mode::nat;
        vm_.config.primaryNetworkID = c.primaryNetwork;
        saveConfig();
        if (c.diskPresent) {
            platform::writeFileAtomically(vm_.bundle / disk, "");
        } else {
            fs::remove(vm_.bundle / disk);
        }
        const CorvaneResponse checked = run(CorvaneRequest::make<K::checkStart>({"dev"}));
        ASSERT_TRUE(checked.ok) << checked.error.value_or("");
        // Issues are a result and not an error: the request succeeds with a missing disk, and the
        // list says what is in the way.
        const Json payload = parseJSON(checked.resultData->data);
        EXPECT_EQ(payload["vmID"], id());
        EXPECT_EQ(payload["issues"].get<std::vector<std::string>>(), c.issues);
        // A VM with nothing in its way would really start a runner here, and the following cases
        // need it stopped.
        if (c.refusal.empty()) continue;
        EXPECT_EQ(run(CorvaneRequest::make<K::start>({"dev", true, false})).error, c.refusal);
        // The refusal comes before the launch, so no process is left behind.
        EXPECT_FALSE(server_->hasRunnerProcess(id()));
    }
    // An unknown name is an error, unlike a known VM that can't start.
    EXPECT_EQ(run(CorvaneRequest::make<K::checkStart>({"nothing-like-it"})).ok, false);
}

TEST_F(ControlHandlersTest, AStartedVMsCustomNetworksReachTheFirewallAndCancelSnapshotReachesItsRunner) {
    // One entry for each refresh, holding the IDs it was given, so the number of calls is checked
    // along with their content.
    std::vector<std::vector<std::string>> refreshed;
    // Set after the handlers were installed and still used, because the table's seams are read
    // again for every start.
    table_->setSeams({[&](const std::vector<std::string>& ids) { refreshed.push_back(ids); }});
    const UUID primary = UUID::random();
    const UUID second = UUID::random();
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
        for (const UUID& id : {primary, second}) {
            CustomNetworkConfig network;
            network.id = id;
            network.name = "net";
            networks.push_back(network);
        }
    });
    const fs::path commands = home_.home() / "commands.jsonl";
    behave(R"({"state": "running", "announce": false, "commandLog": ")" + commands.string() + R"("})");

    // Without custom networks the refresh still comes, with no network.
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"dev", true, false}))), "running");
    // One call with an empty list, which is different from no call at all.
    EXPECT_EQ(refreshed, (std::vector<std::vector<std::string>>{{}}));

    // A snapshot cancel is forwarded to the runner; its yes ends the task.
    DurableOperationRecord snapshot;
    // No snapshot is being made. An open record of that kind for this VM is enough for the cancel
    // to find its way to the runner.
    snapshot.id = UUID::random();
    snapshot.kind = DurableOperationKind::snapshot;
    snapshot.state = DurableOperationState::running;
    snapshot.vmID = id();
    server_->operationStore().update(snapshot);
    // The reply carries "cancelling", while the task itself has reached "cancelled" by the time
    // the reply is here.
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::cancelSnapshot>({"dev", snapshot.id.string()}))), "cancelling");
    EXPECT_NE(platform::tryReadFile(commands).value_or("").find("\"cancelSnapshot\""), std::string::npos);
    const auto records = announced(snapshot.id);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().state, DurableOperationState::cancelled);
    EXPECT_EQ(records.back().detail, "Cancelled");
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::powerOff>({"dev"}))), "stopped");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));

    // The additional adapters' networks come first, then the primary's.
    vm_.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    // The changes are made while the VM is down, so the next start is the first to read them.
    vm_.config.primaryNetworkID = primary;
    NICConfig nic;
    nic.mode = NICConfig::Mode::vmnet;
    nic.networkID = second;
    vm_.config.additionalNICs = {nic};
    saveConfig();
    // Forgets the first start's empty refresh, so the comparison below covers the second start
    // alone.
    refreshed.clear();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"dev", true, false}))), "running");
    EXPECT_EQ(refreshed, (std::vector<std::vector<std::string>>{{second.string(), primary.string()}}));
}

TEST_F(ControlHandlersTest, CancellingAnInstallTaskEndsTheWorkerAndAnswersCancelled) {
    vm_.config.os = OSKind::macOS;
    saveConfig();
    const fs::path ipsw = home_.home() / "restore.ipsw";
    // The request wants an existing file, and a few bytes of text are enough for it.
    platform::writeFileAtomically(ipsw, "restore image");
    behave(R"({"announce": false})");
    const CorvaneResponse started = run(CorvaneRequest::make<K::installMacOS>({"dev", ipsw.string()}));
    ASSERT_TRUE(started.ok) << started.error.value_or("");
    // The task's ID is taken from the store. Finding exactly one open record also shows that the
    // install made no second task.
    const auto active = server_->operationStore().activeRecords();
    ASSERT_EQ(active.size(), 1u);
    const UUID operation = active[0].id;
    // Marks the end of the install's own announcements, so that the list below holds what the
    // cancel caused and nothing earlier.
    const std::size_t before = events().size();

    const CorvaneResponse cancelled = run(CorvaneRequest::make<K::cancelOperation>({operation.string()}));
    ASSERT_TRUE(cancelled.ok) << cancelled.error.value_or("");
    EXPECT_EQ(stateOf(cancelled), "cancelled");
    // The task passes through "cancelling" on its way to "cancelled".
    std::vector<std::pair<DurableOperationState, std::string>> changes;
    for (const DurableOperationRecord& record : announced(operation, before))
        changes.emplace_back(record.state, record.detail.value_or(""));
    const std::vector<std::pair<DurableOperationState, std::string>> expected{
        {DurableOperationState::cancelling, "Cancellation requested"}, {DurableOperationState::cancelled, "Cancelled"}};
    EXPECT_EQ(changes, expected);
    // The install record on disk has to carry the cancellation too, because later looks at the
    // install go by that file.
    EXPECT_EQ((*readInstallRecord(installRecordURL(id())))["errorMessage"], std::string(kInstallCancelledText));
    // The cancel is answered without waiting for the process. The worker isn't a runner, so the
    // fixture's teardown wouldn't wait for it either.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return !states_->stateOf(*server_).installer->workerPID(id()); }, 10s))
        << "SIGTERM ended the worker";

    // The other operations' cancels go through the same row: a transfer
    // whose runner is gone fails, and the request says why.
    DurableOperationRecord transfer;
    // A transfer written straight into the store, with no runner behind it to take the cancel.
    transfer.id = UUID::random();
    transfer.kind = DurableOperationKind::fileTransfer;
    transfer.state = DurableOperationState::running;
    transfer.vmID = id();
    server_->operationStore().update(transfer);
    const std::string unknown = UUID::random().string();
    EXPECT_EQ(run(CorvaneRequest::make<K::cancelOperation>({transfer.id.string()})).error,
              "VM is not running under CorvaneService.");
    // A well-formed ID that no record has and a text that is no ID at all get different errors.
    EXPECT_EQ(run(CorvaneRequest::make<K::cancelOperation>({unknown})).error, "Operation not found: " + unknown);
    EXPECT_EQ(run(CorvaneRequest::make<K::cancelOperation>({"not-an-id"})).error,
              "cancelOperation requires an operation UUID.");
    EXPECT_EQ(server_->operationStore().load(transfer.id), std::nullopt) << "the failed record left the open ones";
    // An operation that has ended is answered like one that never existed: the open records are
    // where its status is looked up.
    EXPECT_EQ(run(CorvaneRequest::make<K::operationStatus>({transfer.id.string()})).error,
              "Operation not found: " + transfer.id.string());
}

TEST_F(ControlHandlersTest, OneOperationUpdatesAndOneSetOfPushQueuesServeTheServer) {
    // Every handler reaches the same pair, however often it asks.
    EXPECT_EQ(operationUpdatesOf(*table_, *server_), states_->stateOf(*server_).updates);
    EXPECT_EQ(runnerSettingsPushOf(*table_, *server_), runnerSettingsPushOf(*table_, *server_));
    // Pushes to one VM keep their order because the same VM ID leads to the same queue from either
    // way in.
    EXPECT_EQ(runnerSettingsPushOf(*table_, *server_)->runnerNotifyQueue(id()),
              states_->stateOf(*server_).settingsPush->runnerNotifyQueue(id()));

    // A running transfer written through it; a progress report the runner
    // sends within the second is announced but not written, since the one
    // OperationUpdates knows the record's last write.
    DurableOperationRecord transfer;
    transfer.id = UUID::random();
    transfer.kind = DurableOperationKind::fileTransfer;
    transfer.state = DurableOperationState::running;
    transfer.vmID = id();
    transfer.detail = "photo.png";
    // The first write, made without a fraction. Whatever fraction the stored record shows later
    // must have come from the progress report.
    operationUpdatesOf(*table_, *server_)->update(transfer);
    ServiceEvent report;
    report.kind = "transferProgress";
    report.detail = R"({"operationID":")" + transfer.id.string() + R"(","state":"progress","fraction":0.5})";
    // No peer is bound, so the report counts as coming from the VM's runner although none is
    // running.
    auto handling = server_->handleRequest(CorvaneRequest::make<K::runnerEvent>({id(), report}), std::nullopt);
    const CorvaneResponse acknowledged = dispatch::runUntilReady(
        dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::runner, std::move(handling))),
        20s);
    ASSERT_TRUE(acknowledged.ok) << acknowledged.error.value_or("");
    const auto records = announced(transfer.id);
    ASSERT_FALSE(records.empty());
    // The two lines belong together: 0.5 was announced to whoever listens, while the stored record
    // still has no fraction.
    EXPECT_EQ(records.back().fractionCompleted, 0.5);
    EXPECT_EQ(server_->operationStore().load(transfer.id)->fractionCompleted, std::nullopt);
}

}  // namespace
}  // namespace corvane::service
