// The control server with a fake runner in a copy of the installed tree:
// launched through the `open` stand-in, announcing itself over XPC, watched
// through its launcher child.
#include "service/core/control_server.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/runner_client.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tools come from the built app bundle, not from the copy under tree_, so they exist before
// the fixture has laid out its own tree.
fs::path platformTool(const char* name) {
    return testing::builtAppBundle() / "Contents/Resources/platform-tools" / name;
}

// Makes the missing parent folders first, since ofstream creates none. The temporary stream closes
// at the end of the statement, so the file is complete on return. Both strings go in unescaped and
// must not hold XML markup characters.
void writePlist(const fs::path& file, const std::string& identifier, const std::string& executable) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>\n"
                        << "<key>CFBundleExecutable</key><string>" << executable << "</string>\n"
                        << "<key>CorvaneTeamIdentifier</key><string>" << makerTeamIdentifier() << "</string>\n"
                        << "<key>CorvaneDeveloperID</key><false/>\n</dict>\n</plist>\n";
}

// Reads one JSON record per non-empty line, oldest line first. A missing file counts as no
// records, so a test can take the size before anything was written and compare it later.
std::vector<DurableOperationRecord> history() {
    std::vector<DurableOperationRecord> records;
    std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) records.push_back(decodeJSON<DurableOperationRecord>(line));
    return records;
}

class RunnerSupervisionTest : public ::testing::Test {
protected:
    // Order matters here: the tree and the tool overrides are in place before the server is made,
    // and the server serves before a test can launch a runner.
    RunnerSupervisionTest() {
        // A copy of the installed tree whose runner is the fake.
        writePlist(app_ / "Contents/Info.plist", "com.halvorn.corvane", "Corvane");
        // The local hides the method of the same name already in its own initializer, hence the
        // explicit this.
        const fs::path runnerApp = this->runnerApp();
        writePlist(runnerApp / "Contents/Info.plist", "com.halvorn.corvane.runner", "CorvaneVMRunner");
        fs::create_directories(runnerApp / "Contents/MacOS");
        // The target folder must exist by now, and copy_file throws if the file is already there;
        // each test has its own fresh tree.
        fs::copy_file(CORVANE_FAKE_RUNNER, runnerApp / "Contents/MacOS/CorvaneVMRunner");
        platform::setToolOverride("/usr/bin/open", platformTool("open"));
        platform::setToolOverride("/usr/bin/pgrep", platformTool("pgrep"));

        // A fresh id per test also gives fresh names to what is named after it: the log, the start
        // error file and the registry record.
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        fs::create_directories(vm_.bundle);
        ControlServerSeams seams = ControlServerSeams::standard();
        // The scan reads vm_ through this at each call, so vm_ has to outlive the server.
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        // With this and the next seam doing nothing, the server can't end the test process or run
        // its startup work; a test that wants reconciling calls it itself.
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.scheduleSSHConfigRefresh = nullptr;
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();
    }
    // Cleans up after a test that stopped at a failed ASSERT. After a test that ended its runner
    // the record is normally gone, and the kill is skipped.
    ~RunnerSupervisionTest() override {
        // A runner a failed test left behind is ended by its pid (started here, through open).
        if (const auto record = RunnerRegistry().record(id()); record && record->pid > 0) {
            ::kill(record->pid, SIGKILL);
            // The server has to be alive to notice the launcher child's end, so this wait comes
            // before the reset. Its result is ignored: after ten seconds the teardown goes on
            // regardless.
            until([&] { return !server_->hasRunnerProcess(id()); });
        }
        // The server goes while the overrides still stand, so nothing it does on its way out
        // reaches the real tools.
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
        platform::setToolOverride("/usr/bin/pgrep", {});
    }

    fs::path runnerApp() const { return app_ / "Contents/Helpers/CorvaneVMRunner.app"; }
    std::string id() const { return vm_.config.id.string(); }
    fs::path log() const { return home_.supportDirectory() / "logs" / (id() + "-runner.log"); }

    // Replaces the whole file, so no setting is carried over from an earlier call. It is closed on
    // return and can be read by a runner launched next.
    void behave(const std::string& json) { std::ofstream(vm_.bundle / "fake-runner.json") << json; }

    // Returns without waiting for the runner to come up; callers wait on the server's state or on
    // the process. The log path goes to both calls: the runner's output lands there, and the
    // server can name the file when it reports an unexpected stop.
    void launch() {
        fs::create_directories(log().parent_path());
        auto process = launchRunnerProcess(
            runnerApp(), {"run", "--vm-id", id(), "--bundle-path", vm_.bundle.string(), "--show-window", "0"}, log());
        server_->superviseRunner(id(), "dev", process, log());
    }

    // Runs the main loop while it waits, so work queued there goes on; a plain sleep would hold up
    // the very changes being waited for. Callers assert the result, which turns a timeout into a
    // failure.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return dispatch::runMainLoopUntil(done, limit);
    }

    testing::TempHome home_;
    testing::TempDir tree_;
    // Initialized from tree_, so it must stay declared after it.
    fs::path app_ = tree_.path() / "Corvane.app";
    LibraryItem vm_;
    // Declared last and so destroyed first, before the vm_ its scan seam reads.
    std::unique_ptr<ControlServer> server_;
};

TEST_F(RunnerSupervisionTest, ARunnerThatDiesWhileRunningIsAnUnexpectedStop) {
    behave(R"({"state": "running"})");
    launch();
    // The runner announced itself: the peer checks passed and its origin is a runner's.
    ASSERT_TRUE(until([&] { return server_->runnerState(id()) == "running"; }))
        << platform::tryReadFile(log()).value_or("(no log)");
    EXPECT_TRUE(server_->hasRunnerProcess(id()));
    // The record's pid is the runner's own: the checks below find the same pid holding the bundle
    // lock, and it is the one killed later.
    const auto record = RunnerRegistry().record(id());
    ASSERT_TRUE(record);
    EXPECT_TRUE(RunnerRegistry::isBundleLocked(vm_.bundle));
    EXPECT_EQ(RunnerRegistry::bundleLockHolder(vm_.bundle), record->pid);
    EXPECT_EQ(queryRunnerState(*record), "running");
    EXPECT_NE(platform::tryReadFile(log()).value_or("").find("fake runner run for " + id()), std::string::npos);

    // The runner goes without a word; only its launcher child's end tells.
    const std::size_t before = history().size();
    // kill takes 0 as the caller's own process group and -1 as every process it may signal, so the
    // pid is checked first.
    ASSERT_GT(record->pid, 0);
    ::kill(record->pid, SIGKILL);
    ASSERT_TRUE(until([&] { return !server_->hasRunnerProcess(id()); }));
    // The process and the state are waited for separately, and the history is read only when both
    // are gone.
    ASSERT_TRUE(until([&] { return !server_->runnerState(id()); }));
    const auto records = history();
    // Must be an ASSERT: back() below needs a record. Exactly one more also rules out the same
    // stop being reported twice.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().title, "\"dev\" stopped unexpectedly");
    EXPECT_EQ(records.back().detail, "The runner exited while the VM was running");
    EXPECT_EQ(records.back().vmID, id());
    EXPECT_NE(records.back().errorMessage->find("Runner log: " + log().string()), std::string::npos);
    const auto events = server_->xpcEndpoint()->events().recentEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "vmStateChanged");
    EXPECT_EQ(events.back().state, "stopped");
    // The dead runner's registry record is gone.
    EXPECT_FALSE(fs::exists(RunnerRegistry::recordPath(id())));
}

// The fake gets no "state" here, so the test waits for the process to end instead of for
// "running". A failed start must not add an unexpected stop to the history; its reason is left in
// a file beside the log.
TEST_F(RunnerSupervisionTest, ARunnerThatFailsBeforeReportingLeavesOnlyItsStartError) {
    behave(R"({"startError": "The disk image is missing."})");
    const std::size_t before = history().size();
    launch();
    ASSERT_TRUE(until([&] { return !server_->hasRunnerProcess(id()); }));
    EXPECT_EQ(history().size(), before);
    const auto failure = platform::tryReadFile(home_.supportDirectory() / "logs" / (id() + "-start-error.json"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(decodeJSON<RunnerStartFailure>(*failure).message, "The disk image is missing.");
}

// Two records are judged in one pass: the live runner's must survive and the dead one's must go,
// so neither keeping all nor dropping all would pass.
TEST_F(RunnerSupervisionTest, ReconcilingKeepsAnsweringRunnersAndDropsDeadOnesRecords) {
    behave(R"({"state": "running"})");
    launch();
    ASSERT_TRUE(until([&] { return server_->runnerState(id()) == "running"; }));
    // A record left by a runner that is gone.
    RunnerRecord dead;
    dead.vmID = UUID::random().string();
    dead.pid = 999999;
    // Nothing is created at this path, so no one can answer there.
    dead.socketPath = (home_.home() / "gone.ctl").string();
    platform::writeFileAtomically(RunnerRegistry::recordPath(dead.vmID), encodeJSON(dead));
    server_->reconcileRunners();
    EXPECT_TRUE(fs::exists(RunnerRegistry::recordPath(id())));
    EXPECT_FALSE(fs::exists(RunnerRegistry::recordPath(dead.vmID)));
    // The fresh runner is younger than a minute: never signalled.
    const auto record = RunnerRegistry().record(id());
    ASSERT_TRUE(record);
    // The record's survival alone doesn't show that the process was spared, so the process is
    // checked too.
    EXPECT_TRUE(platform::processIsRunning(record->pid));
    // It ends on request; its launcher child follows.
    RunnerClient(record->socketPath).send("stop", {}, 5);
    EXPECT_TRUE(until([&] { return !server_->hasRunnerProcess(id()) && !server_->runnerState(id()); }));
}

// The fake's snapshot commands answer as the runner's do, so fault tests of
// the service can lean on them: one snapshot at a time, written under its
// operation id, listed while it runs, cancelled on request.
TEST_F(RunnerSupervisionTest, TheFakeRunnersSnapshotsAnswerInTheRunnersShapes) {
    // The delay keeps a snapshot running long enough for the status, second take and cancel
    // requests further down to meet it.
    behave(R"({"state": "running", "snapshot": {"delayMs": 1500}})");
    std::ofstream(vm_.bundle / "disk.asif") << "disk bytes";
    std::ofstream(vm_.bundle / "config.json") << R"({"name": "dev"})";
    launch();
    std::optional<RunnerRecord> record;
    // The state is tested first, and the record is read again on each pass until it is there.
    // After the ASSERT the optional can be dereferenced.
    ASSERT_TRUE(until([&] {
        return server_->runnerState(id()) == "running" && (record = RunnerRegistry().record(id())).has_value();
    }));
    const RunnerClient runner(record->socketPath);
    const fs::path snapshots = vm_.bundle / "snapshots";

    // The arguments are the name, the notes, then options. givenID says the reply must carry the
    // id that was sent; withMemory says a memory state must be saved.
    struct Case {
        std::vector<std::string> arguments;
        bool givenID, withMemory;
    };
    const std::string given = UUID::random().string();
    // A valid id is kept, "not-a-uuid" is replaced by a new id, and a request with neither mode
    // nor id gets a new id and includes memory, as "Unmoded" shows.
    const Case cases[] = {
        {{"Before", "first notes", "--mode", "diskOnly", "--operation-id", given}, true, false},
        {{"Live", "", "--mode", "diskAndMemory", "--operation-id", "not-a-uuid"}, false, true},
        {{"Unmoded"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const Json reply = runner.send("takeSnapshot", c.arguments, 10);
        ASSERT_EQ(reply["ok"], true) << reply;
        const Json& result = reply["result"];
        EXPECT_EQ(result["state"], "snapshotted");
        const std::string operation = result["operationID"].get<std::string>();
        if (c.givenID) {
            EXPECT_EQ(operation, given);
        }
        // For the second case this proves the replacement, since "not-a-uuid" itself wouldn't
        // parse.
        EXPECT_TRUE(UUID::parse(operation));
        EXPECT_EQ(result["snapshot"]["id"], operation);
        EXPECT_EQ(result["snapshot"]["name"], c.arguments.front());
        EXPECT_EQ(result["snapshot"]["includesMemoryState"], c.withMemory);
        EXPECT_TRUE(fs::exists(snapshots / operation / "meta.json"));
        EXPECT_TRUE(fs::exists(snapshots / operation / "disk.asif"));
        EXPECT_EQ(fs::exists(snapshots / operation / "state.vzsave"), c.withMemory);
        EXPECT_FALSE(fs::exists(snapshots / (operation + ".tmp")));
    }

    // A snapshot that runs is the only one, listed, and cancelled by its id only.
    const std::string running = UUID::random().string();
    Json first;
    // send blocks until the snapshot ends, so it needs a thread of its own. That thread writes
    // first, which may be read only after the join.
    std::thread taking([&] { first = runner.send("takeSnapshot", {"Slow", "", "--operation-id", running}, 10); });
    // Without this wait the second take could arrive before the slow one has begun and be
    // accepted.
    ASSERT_TRUE(until([&] {
        return !runner.send("operationStatus", {}, 5)["result"]["operations"].empty();
    }));
    EXPECT_EQ(runner.send("takeSnapshot", {"Second"}, 5),
              Json({{"ok", false}, {"error", "A snapshot operation is already running."}}));
    EXPECT_EQ(runner.send("operationStatus", {"--operation-id", running}, 5)["result"]["operations"],
              Json::parse(R"([{"id": ")" + running + R"(", "vmID": ")" + id() +
                          R"(", "kind": "snapshot", "state": "running"}])"));
    // The id is given without its flag here. That snapshot finished in the loop above, so the list
    // is empty although another one is running.
    EXPECT_EQ(runner.send("operationStatus", {given}, 5)["result"]["operations"], Json::array());
    EXPECT_EQ(runner.send("cancelSnapshot", {"--operation-id", given}, 5),
              Json({{"ok", false}, {"error", "No active snapshot operation with id " + given + "."}}));
    // This reply only acknowledges the request; the outcome reaches the thread that asked for the
    // snapshot.
    EXPECT_EQ(runner.send("cancelSnapshot", {"--operation-id", running}, 5),
              Json({{"ok", true}, {"result", {{"state", "cancelling"}}}}));
    taking.join();
    EXPECT_EQ(first, Json({{"ok", false}, {"error", "Snapshot cancelled."}, {"operationID", running}}));
    EXPECT_FALSE(fs::exists(snapshots / running));
    EXPECT_EQ(runner.send("operationStatus", {}, 5)["result"]["operations"], Json::array());
    // Nothing running: a cancel still answers "cancelling".
    EXPECT_EQ(runner.send("cancelSnapshot", {}, 5)["result"]["state"], "cancelling");

    // The next launch uses the same VM id and bundle, so the first runner has to be gone before
    // it.
    runner.send("powerOff", {}, 5);
    EXPECT_TRUE(until([&] { return !server_->hasRunnerProcess(id()); }));

    // A runner that drops the reply still writes the snapshot, later.
    behave(R"({"state": "running", "snapshot": {"delayMs": 300, "dropReply": true}})");
    launch();
    // The state can arrive before the new runner's record is written.
    std::optional<RunnerRecord> second;
    ASSERT_TRUE(until([&] {
        return server_->runnerState(id()) == "running" && (second = RunnerRegistry().record(id())).has_value();
    }));
    const std::string dropped = UUID::random().string();
    // The missing reply surfaces as an exception. The folder is still absent right after it, and
    // the later wait is for meta.json, not just for the folder.
    EXPECT_ANY_THROW(RunnerClient(second->socketPath)
                         .send("takeSnapshot", {"Unanswered", "", "--operation-id", dropped}, 5));
    EXPECT_FALSE(fs::exists(snapshots / dropped));
    EXPECT_TRUE(until([&] { return fs::exists(snapshots / dropped / "meta.json"); }));
    RunnerClient(second->socketPath).send("powerOff", {}, 5);
    EXPECT_TRUE(until([&] { return !server_->hasRunnerProcess(id()); }));
}

// suspend saves the state beside the configuration it resumes with and ends
// the runner (its lock released, its record gone, no unexpected stop), or
// keeps it running when told to linger; a refusal changes nothing.
TEST_F(RunnerSupervisionTest, TheFakeRunnerSuspendsAsTheRunnerDoes) {
    std::ofstream(vm_.bundle / "config.json") << R"({"name": "dev"})";
    struct Case {
        const char* behaviour;
        Json reply;
        bool saved, stays;
    };
    // The rows cover saved and ended, saved but still running, and refused with nothing saved and
    // still running.
    const Case cases[] = {
        {R"({"state": "running"})", Json({{"ok", true}, {"result", {{"state", "suspended"}}}}), true, false},
        {R"({"state": "running", "suspend": {"linger": true}})",
         Json({{"ok", true}, {"result", {{"state", "suspended"}}}}), true, true},
        {R"({"state": "running", "suspend": {"refusal": "The VM can't be saved right now."}})",
         Json({{"ok", false}, {"error", "The VM can't be saved right now."}}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The rows share one bundle: the files saved by the linger row would otherwise make the
        // refusal row look as if it had saved. Removing an absent file is no error.
        for (const char* file : {"state.vzsave", "state.config.json", "state.manifest.json"})
            fs::remove(vm_.bundle / file);
        behave(c.behaviour);
        const std::size_t before = history().size();
        launch();
        std::optional<RunnerRecord> record;
        ASSERT_TRUE(until([&] {
            return server_->runnerState(id()) == "running" && (record = RunnerRegistry().record(id())).has_value();
        }));
        EXPECT_EQ(RunnerClient(record->socketPath).send("suspend", {}, 10), c.reply);
        EXPECT_EQ(fs::exists(vm_.bundle / "state.vzsave"), c.saved);
        EXPECT_EQ(fs::exists(vm_.bundle / "state.manifest.json"), c.saved);
        if (c.saved) {
            EXPECT_EQ(platform::tryReadFile(vm_.bundle / "state.config.json"), R"({"name": "dev"})");
        }
        if (c.stays) {
            EXPECT_TRUE(RunnerRegistry::isBundleLocked(vm_.bundle));
            // As the service's own power-off does: the end is expected.
            server_->setRunnerState(id(), "stopping");
            RunnerClient(record->socketPath).send("powerOff", {}, 5);
        }
        // Both must be gone before the next row, or its wait for "running" could be met by this
        // runner's old state.
        ASSERT_TRUE(until([&] { return !server_->hasRunnerProcess(id()) && !server_->runnerState(id()); }));
        EXPECT_FALSE(RunnerRegistry::isBundleLocked(vm_.bundle));
        EXPECT_FALSE(fs::exists(RunnerRegistry::recordPath(id())));
        // Holds for each row, whether the runner ended by itself or was powered off.
        EXPECT_EQ(history().size(), before);
    }
}

}  // namespace
}  // namespace corvane::service
