// The revert request with the service core's fake runner: a running VM is
// powered off (and signalled when it lingers) before its files are swapped,
// a VM asked to resume is started through the start request's own path, and
// a memory state the runner refuses ends in a boot from the restored disk.
#include "service/snapshots/requests/snapshot_revert_request.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "service/core/control_server.h"
#include "service/core/orphan_sweep.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/power_off.h"
#include "service/dispatch/vm_start.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using State = DurableOperationState;

// Adapts the power off's reply type to the void awaitable that the context's powerOff has to
// return. The awaitable is taken by value, so this coroutine owns it until it finishes.
asio::awaitable<void> replyDropped(asio::awaitable<LifecyclePayload> powerOff) {
    (void)co_await std::move(powerOff);
}

// The files writeSavedState creates. Tests check that the whole set is gone, not just the memory
// image, when no saved session should be left.
constexpr const char* kSavedStateFiles[] = {"state.vzsave", "state.config.json", "state.manifest.json"};

// Runs the handler against a real store, control server and start path, with a fake runner
// executable in a temporary home. The context's callbacks mostly do the real work and also note
// what they were asked, so tests can compare waits, signals, events and starts with exact lists.
class RevertRequestTest : public ::testing::Test {
protected:
    RevertRequestTest() : announced_(store_) {
        // The fake runner is copied to the place inside the helpers folder that start_ is pointed
        // at below, so a VM started by a revert runs the fake one.
        const fs::path executable = helpers_ / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
        fs::create_directories(executable.parent_path());
        fs::copy_file(CORVANE_FAKE_RUNNER, executable);
        // This override outlives the fixture unless it is taken back, which the destructor does
        // last.
        platform::setToolOverride("/usr/bin/open",
                                  testing::builtAppBundle() / "Contents/Resources/platform-tools/open");

        vm_ = makeVM("dev");
        // The disk is a short marker text. A test reads it back to tell a reverted VM ("disk
        // before") from an untouched one ("disk after" and the snapshot's name).
        platform::writeFileAtomically(vm_.bundleURL / "disk.img", "disk before");

        ControlServerSeams serverSeams = ControlServerSeams::standard();
        serverSeams.scheduleSSHConfigRefresh = nullptr;
        // The server must not be able to end the test process, so its exit does nothing; the
        // startup sequence is emptied for the same fixture-only server.
        serverSeams.exitProcess = [](int) {};
        serverSeams.startupSequence = [](const fs::path&) {};
        server_ = std::make_unique<ControlServer>(std::move(serverSeams));

        start_.scan = libraryScanOfStorageLocations();
        start_.helpersFolder = [this] { return helpers_; };
        // Runners started by a revert are handed to server_, which is how hasRunnerProcess can
        // later tell the destructor and the tests that they have ended.
        start_.superviseRunner = [this](const std::string& id, const std::string& name,
                                        const std::shared_ptr<RunnerProcess>& process, const fs::path& log) {
            server_->superviseRunner(id, name, process, log);
        };
        start_.processRunning = [this](const std::string& id) { return server_->hasRunnerProcess(id); };

        context_.library = LibraryContext::standard(&store_);
        // Log lines and state events are collected under lock_, and the helpers that read them
        // take the same lock.
        context_.library.log = [this](std::string_view line) {
            const std::lock_guard guard(lock_);
            log_.emplace_back(line);
        };
        context_.updates = updates_;
        context_.publishState = [this](const std::string& vmID, const std::string& state) {
            const std::lock_guard guard(lock_);
            events_.emplace_back(vmID, state);
        };
        // A coroutine of its own, so the power-off's context lives in its
        // frame for as long as the power-off that refers to it runs.
        context_.powerOff = [](std::string vmID) -> asio::awaitable<void> {
            PowerOffContext powerOff;
            powerOff.scan = libraryScanOfStorageLocations();
            co_await replyDropped(handlePowerOff(powerOff, std::move(vmID)));
        };
        context_.forgetRunnerState = [this](const std::string& vmID) { forgotten_.push_back(vmID); };
        // Counted before the start is tried, so a start that throws counts too: a refused memory
        // state followed by a boot from disk makes 2.
        context_.start = [this](const std::string& vmID) {
            ++starts_;
            return handleStart(vmID, false, false, start_);
        };
        context_.consoleSession = [this] { return consoleReason_; };
        // The real waits, each 30 times shorter, so a runner that lingers
        // doesn't hold the test for 20 s; the lengths asked are noted.
        context_.waitForExit = [this](pid_t pid, double seconds) {
            // The list holds the length the handler asked for, not the shortened one: a request
            // for 15 s is noted as 15 and really waits 0.5 s.
            waits_.push_back(seconds);
            return waitForProcessExit(pid, seconds / 30);
        };
        context_.signal = [this](pid_t pid, int signal) {
            // Noted and then really sent, so the fake runner reacts to it. Tests in which no
            // signal may reach the process replace this callback.
            signals_.push_back(signal);
            ::kill(pid, signal);
        };
    }
    // The order counts. The test's own runner goes first, then a runner left by a revert is told
    // to stop over its socket, then the server is kept until it has seen that process end, and
    // only then is it destroyed.
    ~RevertRequestTest() override {
        runner_.reset();
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("stop", {}, 5);
            } catch (const std::exception&) {
            }
        }
        // The main loop has to turn while waiting. The limit of 10 s makes a runner that won't end
        // a test failure and not a hang.
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    fs::path bundle() const { return vm_.bundleURL; }
    // Sets the behaviour of the runner that a revert will start, through a file in the bundle. A
    // FakeRunner made by the test gets its behaviour in its constructor instead. "announce" is
    // forced to false whatever the caller passes.
    void behave(const Json& how) {
        Json behaviour = how;
        behaviour["announce"] = false;
        std::ofstream(bundle() / "fake-runner.json") << behaviour.dump();
    }
    void writeSavedState(const std::string& text) {
        platform::writeFileAtomically(bundle() / "state.vzsave", text);
        // The saved state is paired with a copy of the VM's present config, so it belongs to this
        // VM's own identity.
        platform::writeFileAtomically(bundle() / "state.config.json", platform::readFile(bundle() / "config.json"));
        platform::writeFileAtomically(bundle() / "state.manifest.json", "{}");
    }
    // A snapshot the service takes of the stopped VM now (with the saved
    // session when `memory`); afterwards the VM's disk moves on and its
    // saved session goes.
    ServiceSnapshot snapshot(const std::string& name, bool memory) {
        // The session must be on disk before the capture, and the changes below must follow it.
        // Otherwise the snapshot would lack the memory state or hold the later disk.
        if (memory) writeSavedState("saved state of " + name);
        const ServiceSnapshot taken = context_.store.capture(vm_, name, "", memory, UUID::random().string());
        EXPECT_EQ(taken.includesMemoryState, memory);
        // For the snapshot called "before" this writes "disk after before", the text the tests
        // expect wherever a revert must have left the files alone.
        platform::writeFileAtomically(bundle() / "disk.img", "disk after " + name);
        for (const char* file : kSavedStateFiles) fs::remove(bundle() / file);
        return taken;
    }
    // The query goes in as the snapshot ID, and tests pass a name or the beginning of an ID.
    // Errors come out as exceptions; revertError turns them into text.
    SnapshotMutationPayload revert(const std::string& query, bool resume, const std::string& selector = "dev") {
        requests::RevertSnapshot arguments;
        arguments.selector = selector;
        arguments.snapshotID = query;
        arguments.resume = resume;
        return dispatch::runUntilReady(handleRevertSnapshot(context_, arguments), 60s);
    }
    std::string revertError(const std::string& query, bool resume) {
        try {
            (void)revert(query, resume);
        } catch (const std::exception& error) {
            return error.what();
        }
        // A revert that unexpectedly succeeds gives this text, so comparing it with the expected
        // message fails visibly.
        return "(no error)";
    }
    std::vector<std::pair<std::string, std::string>> events() {
        const std::lock_guard guard(lock_);
        return events_;
    }
    // The whole line has to match, not a part of it.
    bool logged(const std::string& line) {
        const std::lock_guard guard(lock_);
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    // The revert operations the store announced, each by its last state.
    std::vector<DurableOperationRecord> revertRecords() {
        std::vector<DurableOperationRecord> records;
        for (const auto& record : announced_.all()) {
            if (record.kind != DurableOperationKind::snapshotRevert) continue;
            // The store announces a record again at each change. A later announcement replaces the
            // earlier one in place, so running followed by completed leaves one completed record,
            // and the records stay in the order in which the operations began.
            auto same = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == record.id; });
            if (same == records.end()) records.push_back(record);
            else *same = record;
        }
        return records;
    }
    // A missing disk reads as "(none)", which differs from every marker text, so a lost file fails
    // the comparison.
    std::string disk() { return platform::tryReadFile(bundle() / "disk.img").value_or("(none)"); }
    // These are the revert's working entries in the bundle. They must be gone after a successful
    // swap and after a failed one alike.
    void expectNoLeftovers() {
        for (const char* entry : {".restore-tmp", ".restore-aside", ".restore-in-progress"})
            EXPECT_FALSE(fs::exists(bundle() / entry)) << entry;
    }

    // Members are built in this order and later ones use earlier ones: helpers_ needs home_, and
    // announced_ and updates_ need store_. Moving them would hand out references to parts that
    // aren't built yet.
    testing::TempHome home_;
    fs::path helpers_ = home_.home() / "Corvane.app/Contents/Helpers";
    OperationStore store_;
    AnnouncedRecords announced_;
    std::shared_ptr<OperationUpdates> updates_ = std::make_shared<OperationUpdates>(store_);
    VMItem vm_;
    std::unique_ptr<ControlServer> server_;
    VMStartSeams start_;
    RevertRequestContext context_;
    // Set only by tests in which the VM already runs before the revert; a runner started by the
    // revert itself belongs to server_.
    std::unique_ptr<FakeRunner> runner_;

    // Guards log_ and events_. The lists and the counter below are changed without it.
    std::mutex lock_;
    std::vector<std::string> log_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<std::string> forgotten_;
    std::vector<double> waits_;
    std::vector<int> signals_;
    int starts_ = 0;
    std::optional<std::string> consoleReason_;
};

// One clone and two clones reading the VM's disk: refused with the clones
// named, before any runner is touched or any record is made.
TEST_F(RevertRequestTest, AVMWhoseDiskLinkedClonesReadIsRefusedWithNothingStopped) {
    const ServiceSnapshot before = snapshot("before", false);
    // Makes a VM whose boot disk is layered on a base of "dev" and that names "dev" as its parent.
    // This is found by the real guard, since the fixture leaves context_.linkedClones empty.
    const auto cloneOf = [this](const std::string& name) {
        (void)makeVM(name, Json{{"bootDiskLayers",
                                 {{"bases", Json::array({{{"vmID", id()}, {"fileName", "base-1.asif"}}})},
                                  {"overlayFileName", "overlay-1.asif"},
                                  {"parentVMID", id()}}}});
    };
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"state", "running"}});
    ASSERT_TRUE(runner_->record());

    cloneOf("web");
    EXPECT_EQ(revertError("before", true),
              "\"web\" is a linked clone of \"dev\" and read its disk, so it can't be reverted. Delete it first.");
    cloneOf("db");
    // Either order of the two clones passes, because the order comes from the scan of the library
    // and not from the order in which the test made them.
    const std::string two = revertError("before", true);
    EXPECT_TRUE(two == "\"web\", \"db\" are linked clones of \"dev\" and read its disk, so it can't be reverted. "
                       "Delete them first." ||
                two == "\"db\", \"web\" are linked clones of \"dev\" and read its disk, so it can't be reverted. "
                       "Delete them first.")
        << two;

    EXPECT_TRUE(runner_->record()) << "the runner still serves the VM";
    EXPECT_TRUE(runner_->commands().empty()) << "nothing was sent to it";
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(revertRecords().empty());
    // The text written after the capture is still there, so no file was swapped.
    EXPECT_EQ(disk(), "disk after before");
}

// Calls the function directly, so the order is fixed by the list passed in, unlike in the
// scan-based test above. Three names also show that the separator goes between names and not after
// the last.
TEST_F(RevertRequestTest, TheRefusalNamesTheClonesInTheirOrder) {
    EXPECT_EQ(linkedCloneRevertRefusal({"a"}, "dev"),
              "\"a\" is a linked clone of \"dev\" and read its disk, so it can't be reverted. Delete it first.");
    EXPECT_EQ(linkedCloneRevertRefusal({"a", "b", "c"}, "dev"),
              "\"a\", \"b\", \"c\" are linked clones of \"dev\" and read its disk, so it can't be reverted. Delete "
              "them first.");
}

// A stopped VM reverted to a snapshot with a memory state, not resumed:
// "suspended", and no state event because nothing ran.
TEST_F(RevertRequestTest, AStoppedVMRevertedWithoutResumeIsSuspendedWithoutAStateEvent) {
    const ServiceSnapshot before = snapshot("before", true);
    const SnapshotMutationPayload reply = revert("before", false);
    // The memory state came back and no resume was asked, so the restored session waits in the
    // bundle for the next start.
    EXPECT_EQ(reply.state, "suspended");
    EXPECT_EQ(reply.snapshotID, before.id);
    ASSERT_TRUE(reply.snapshot);
    EXPECT_EQ(reply.snapshot->id, before.id);
    EXPECT_EQ(reply.snapshot->name, "before");
    EXPECT_TRUE(reply.snapshot->includesMemoryState);
    // The reply carries a summary of the snapshot, without the config captured in it.
    EXPECT_FALSE(reply.snapshot->capturedConfig);
    EXPECT_FALSE(reply.runner);
    EXPECT_FALSE(reply.warning);
    EXPECT_FALSE(reply.operationID);
    EXPECT_FALSE(reply.path);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(starts_, 0);

    EXPECT_EQ(disk(), "disk before");
    // snapshot() removed this file after the capture, so its presence now proves that the revert
    // put it back from the snapshot.
    EXPECT_EQ(platform::tryReadFile(bundle() / "state.vzsave"), "saved state of before");
    expectNoLeftovers();

    const auto records = revertRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::completed);
    EXPECT_EQ(records[0].title, "Restore \"dev\"");
    EXPECT_EQ(records[0].detail, "To snapshot \"before\"");
    EXPECT_EQ(records[0].fractionCompleted, 1.0);
    EXPECT_EQ(records[0].vmID, id());
    EXPECT_EQ(records[0].vmName, "dev");
    const auto first = announced_.all();
    // Looks in the full list of announcements, not in revertRecords, which keeps just the last
    // version. The first entry with this ID is the record as it was made, before the revert ran.
    const auto start = std::find_if(first.begin(), first.end(), [&](const auto& r) { return r.id == records[0].id; });
    ASSERT_NE(start, first.end());
    EXPECT_EQ(start->state, State::running);
    EXPECT_FALSE(start->isInstantaneous);
    EXPECT_EQ(start->origin, TaskOrigin::gui) << "no request origin";
    EXPECT_TRUE(logged("revertSnapshot: \"dev\" \u2192 \"before\" (" + before.id + ") resume=false"));
    EXPECT_TRUE(logged("revertSnapshot: \"dev\" restored; state=suspended"));
}

// A running VM reverted to a disk-only snapshot, asked to resume: powered
// off, left stopped with the disk-only sentence; the task says it was a
// running VM.
TEST_F(RevertRequestTest, ARunningVMRevertedToADiskOnlySnapshotIsLeftStoppedAndSaysWhy) {
    const ServiceSnapshot before = snapshot("before", false);
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"state", "running"}});
    ASSERT_TRUE(runner_->record());

    // The first six characters of the ID are enough to select the snapshot. Resume is asked for,
    // but with nothing to resume the handler must not start the VM.
    const SnapshotMutationPayload reply = revert(before.id.substr(0, 6), true);
    EXPECT_EQ(reply.state, "stopped");
    EXPECT_EQ(reply.warning, "\"before\" is a disk-only snapshot with no memory state to resume, so \"dev\" was left "
                             "stopped. Start it to boot from the restored disk.");
    EXPECT_FALSE(reply.runner);
    // "reverting" comes from stopRunner before the power off, and "stopped" from the end of
    // performRevert, which publishes it because the VM had a runner.
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{id(), "reverting"}, {id(), "stopped"}}));
    EXPECT_TRUE(runner_->ended()) << "the power off ended it";
    ASSERT_FALSE(runner_->commands().empty());
    EXPECT_EQ(runner_->commands().back().value("command", ""), "powerOff");
    EXPECT_EQ(waits_, std::vector<double>{15}) << "it ended within the first wait";
    EXPECT_TRUE(signals_.empty());
    // The last reported state is dropped once for this VM, after its runner has ended.
    EXPECT_EQ(forgotten_, std::vector<std::string>{id()});
    EXPECT_EQ(disk(), "disk before");
    EXPECT_EQ(starts_, 0);

    const auto records = revertRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::completed);
    EXPECT_EQ(records[0].detail, "To snapshot \"before\" (running VM)");
}

// A snapshot that says it holds a memory state but whose folder lost it,
// asked to resume: the lost-memory sentence, stopped, and no event for a VM
// that didn't run.
TEST_F(RevertRequestTest, ASnapshotThatLostItsMemoryStateLeavesTheVMStoppedAndSaysSo) {
    const ServiceSnapshot before = snapshot("before", true);
    // Only the file in the snapshot's folder goes. The snapshot still says that it includes a
    // memory state, which is what selects the lost-memory sentence over the disk-only one.
    fs::remove(bundle() / "snapshots" / before.id / "state.vzsave");
    // Puts a newer session into the bundle. The revert has to remove it, since a session kept from
    // a later time wouldn't match the older disk that comes back.
    writeSavedState("a later session");
    const SnapshotMutationPayload reply = revert("before", true);
    EXPECT_EQ(reply.state, "stopped");
    EXPECT_EQ(reply.warning, "\"before\" has lost its memory state, so only its disk was restored and \"dev\" was "
                             "left stopped. Start it to boot from the restored disk.");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(starts_, 0);
    EXPECT_EQ(disk(), "disk before");
    for (const char* file : kSavedStateFiles) EXPECT_FALSE(fs::exists(bundle() / file)) << file;
}

// A memory state captured from another VM identity never comes back: the
// lost-memory sentence.
TEST_F(RevertRequestTest, AMemoryStateOfAnotherIdentityIsNotRestoredAndTheVMIsLeftStopped) {
    const ServiceSnapshot before = snapshot("before", true);
    const fs::path meta = bundle() / "snapshots" / before.id / "meta.json";
    Json document = parseJSON(platform::readFile(meta));
    // The state files stay complete; only the identity in the captured config changes, so the
    // mismatch alone must keep the memory state from being restored.
    document["capturedConfig"]["id"] = UUID::random().string();
    platform::writeFileAtomically(meta, document.dump(2));
    const SnapshotMutationPayload reply = revert("before", true);
    EXPECT_EQ(reply.state, "stopped");
    EXPECT_EQ(reply.warning, "\"before\" has lost its memory state, so only its disk was restored and \"dev\" was "
                             "left stopped. Start it to boot from the restored disk.");
    EXPECT_FALSE(fs::exists(bundle() / "state.vzsave"));
}

// Resumed from the restored memory state: the start's state and runner,
// published, no warning.
TEST_F(RevertRequestTest, AResumedVMRunsFromTheRestoredMemoryState) {
    const ServiceSnapshot before = snapshot("before", true);
    // Written after the snapshot was taken and read by the runner that the revert starts. Without
    // a failure in it, the first start succeeds and no second one follows.
    behave(Json{{"state", "running"}});
    const SnapshotMutationPayload reply = revert("before", true);
    EXPECT_EQ(reply.state, "running");
    ASSERT_TRUE(reply.runner);
    EXPECT_EQ(reply.runner->vmID, id());
    EXPECT_EQ(reply.runner->version, "fake");
    EXPECT_FALSE(reply.warning);
    EXPECT_EQ(starts_, 1);
    // There is no "reverting" event, because no runner had to be stopped; the one event is the
    // state from the start's reply.
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{id(), "running"}}));
    EXPECT_TRUE(fs::exists(bundle() / "state.vzsave")) << "the runner was started with it";
    const auto records = revertRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::completed);
}

// The runner refuses the restored memory state: the saved state goes, the
// VM boots from the restored disk, and the warning says why, or, when the
// refusal came from a locked session, what to do about it.
TEST_F(RevertRequestTest, ARefusedMemoryStateBootsFromTheRestoredDiskAndTheWarningSaysWhy) {
    // One row for each way the warning is made: an unlocked session uses the runner's reason, a
    // locked one uses the console's reason, and a locked one without a console reason uses the
    // fixed text about the screen.
    struct Case {
        bool sessionLocked;
        std::optional<std::string> consoleReason;
        std::string warning;
    };
    const std::string w2Tail =
        ", and macOS restores a snapshot's memory state only for the user at the Mac with its screen unlocked, so "
        "the VM booted from the snapshot's disk instead. Revert again once the Mac is unlocked to get the running "
        "session back.";
    // In the first row the console is never asked, as sessionLocked is false. In the second the
    // console gives no reason, so the sentence begins with "This Mac's screen is locked". In the
    // third its own reason takes that place.
    const std::vector<Case> cases = {
        {false, std::nullopt,
         "The snapshot's memory state couldn't be restored (The saved state doesn't fit this Mac.) so the VM booted "
         "from the snapshot's disk instead."},
        {true, std::nullopt, "This Mac's screen is locked" + w2Tail},
        {true, "Nobody is logged in at this Mac", "Nobody is logged in at this Mac" + w2Tail},
    };
    // One snapshot serves all three rounds, which also shows that a revert leaves the snapshot
    // usable for another.
    const ServiceSnapshot before = snapshot("before", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        consoleReason_ = c.consoleReason;
        behave(Json{{"state", "running"},
                    {"restoreFailure", "The saved state doesn't fit this Mac."},
                    {"restoreSessionLocked", c.sessionLocked}});
        // The counter and the events are cleared for each round, so the exact counts below cover
        // that round's revert alone.
        starts_ = 0;
        events_.clear();
        const SnapshotMutationPayload reply = revert("before", true);
        EXPECT_EQ(reply.state, "running");
        ASSERT_TRUE(reply.runner);
        EXPECT_EQ(reply.warning, c.warning);
        // The first start is refused and the second boots from the disk.
        EXPECT_EQ(starts_, 2);
        // The refused start publishes nothing; only the state of the start that worked is
        // announced.
        EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{id(), "running"}}));
        // Besides the saved state, the note about the refusal must be gone as well, so it can't be
        // taken for a refusal of a later start.
        for (const char* file :
             {"state.vzsave", "state.config.json", "state.manifest.json", "state.restore-failed.json"})
            EXPECT_FALSE(fs::exists(bundle() / file)) << file;
        EXPECT_TRUE(logged("revertSnapshot: memory state didn't restore (The saved state doesn't fit this Mac.); "
                           "booting from the snapshot's disk."));
        // The refusal is answered by the boot from disk, so the task counts as completed and the
        // trouble shows only in the warning.
        EXPECT_EQ(revertRecords().back().state, State::completed);

        // Stopped again for the next case.
        const auto record = RunnerRegistry().record(id());
        ASSERT_TRUE(record);
        (void)RunnerClient(record->socketPath).send("stop", {}, 5);
        // The next round must begin without a live runner. Otherwise its revert would stop that
        // runner first and publish "reverting", and the expected events would no longer match.
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
    }
}

// A start that fails for another reason ends the request, the VM reverted
// and stopped.
TEST_F(RevertRequestTest, AStartFailingOtherwiseFailsTheRequestWithTheVMReverted) {
    const ServiceSnapshot before = snapshot("before", true);
    // A start error without a restore failure: the handler finds no refusal to fall back from and
    // passes the error on.
    behave(Json{{"startError", "The disk image is missing."}});
    const std::string error = revertError("before", true);
    EXPECT_NE(error.find("The disk image is missing."), std::string::npos) << error;
    // No second start is tried, since booting from the disk answers only a refused memory state.
    EXPECT_EQ(starts_, 1);
    // The swap came before the start and is not undone when the start fails.
    EXPECT_EQ(disk(), "disk before");
    const auto records = revertRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::failed);
    EXPECT_EQ(records[0].errorMessage, error);
    EXPECT_EQ(records[0].detail, "To snapshot \"before\"");
}

// A runner that answers the power off but lingers gets 15 s, then SIGUSR1,
// which ends it; the revert goes on.
TEST_F(RevertRequestTest, ARunnerThatAnswersThePowerOffAndLingersIsSentSIGUSR1) {
    const ServiceSnapshot before = snapshot("before", false);
    // With "linger" the runner answers the power off but its process keeps running, so the first
    // wait runs out.
    const Json lingering{{"state", "running"}, {"powerOff", {{"linger", true}}}};
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, lingering);
    ASSERT_TRUE(runner_->record());
    // Read while the runner still lives, for the log line that names it.
    const pid_t pid = runner_->pid();
    std::vector<std::string> marked;
    context_.markStopping = [&](const std::string& vmID) { marked.push_back(vmID); };

    const SnapshotMutationPayload reply = revert("before", false);
    EXPECT_EQ(reply.state, "stopped");
    EXPECT_TRUE(logged("revertSnapshot: runner pid " + std::to_string(pid) +
                       " still running 15 s after power off; sending SIGUSR1."));
    // The first wait runs out, SIGUSR1 follows, and the runner ends within the second wait, so the
    // 3 s wait for SIGKILL is never asked for.
    EXPECT_EQ(waits_, (std::vector<double>{15, 5}));
    EXPECT_EQ(signals_, std::vector<int>{SIGUSR1});
    EXPECT_EQ(marked, std::vector<std::string>{id()}) << "its end isn't taken for a crash";
    EXPECT_TRUE(runner_->ended());
    EXPECT_FALSE(fs::exists(RunnerRegistry::recordPath(id()))) << "its record was cleared";
    EXPECT_EQ(disk(), "disk before");
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{id(), "reverting"}, {id(), "stopped"}}));
}

// One that ignores SIGUSR1 dies of SIGKILL; one that outlives SIGKILL (the
// waits answer "still there") leaves the files untouched and fails the task.
TEST_F(RevertRequestTest, ARunnerOutlivingSIGKILLLeavesTheVMUnrevertedAndTheTaskFailed) {
    const ServiceSnapshot before = snapshot("before", false);
    // Neither the power off nor SIGUSR1 ends this one, which takes the handler through all three
    // waits and both signals.
    const Json lingering{{"state", "running"}, {"powerOff", {{"linger", true}}}, {"ignoreSIGUSR1", true}};
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, lingering);
    ASSERT_TRUE(runner_->record());
    EXPECT_EQ(revert("before", false).state, "stopped");
    EXPECT_EQ(waits_, (std::vector<double>{15, 5, 3}));
    EXPECT_EQ(signals_, (std::vector<int>{SIGUSR1, SIGKILL}));
    EXPECT_EQ(disk(), "disk before");

    // The first revert brought back "disk before". Moving the disk on again lets the end of the
    // test tell whether the second revert touched it.
    platform::writeFileAtomically(bundle() / "disk.img", "disk after before");
    runner_.reset();
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, lingering);
    ASSERT_TRUE(runner_->record());
    waits_.clear();
    signals_.clear();
    // From here the waits report a living process at once, and the signals below are noted but not
    // sent. The runner therefore really stays alive and is still recognised as one, so the handler
    // must refuse.
    context_.waitForExit = [this](pid_t, double seconds) -> asio::awaitable<bool> {
        waits_.push_back(seconds);
        co_return false;
    };
    context_.signal = [this](pid_t, int signal) { signals_.push_back(signal); };
    EXPECT_EQ(revertError("before", false),
              "\"dev\" is still shutting down, so it wasn't reverted. Try again in a moment.");
    // Signals and waits follow the same course as in the first half; only the answer to the last
    // wait differs.
    EXPECT_EQ(waits_, (std::vector<double>{15, 5, 3}));
    EXPECT_EQ(signals_, (std::vector<int>{SIGUSR1, SIGKILL}));
    EXPECT_EQ(disk(), "disk after before") << "files untouched";
    expectNoLeftovers();
    const auto records = revertRecords();
    // The first record is the completed revert from the first half, the second is the refused one.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].state, State::failed);
    EXPECT_EQ(records[1].errorMessage, "\"dev\" is still shutting down, so it wasn't reverted. Try again in a moment.");
    EXPECT_EQ(records[1].detail, "To snapshot \"before\" (running VM)");
}

// A pid that after a wait no longer belongs to a runner is never signalled:
// while the bundle is still held the revert is refused, once nothing holds
// it the runner counts as gone.
TEST_F(RevertRequestTest, APidThatIsNoLongerARunnerIsNeverSignalled) {
    const ServiceSnapshot before = snapshot("before", false);
    const Json lingering{{"state", "running"}, {"powerOff", {{"linger", true}}}};
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, lingering);
    ASSERT_TRUE(runner_->record());
    // Makes the pid look like another program's while the real runner goes on holding the bundle.
    // The first check after the 15 s wait already fails, so neither signal is tried.
    context_.isRunnerProcess = [](pid_t) { return false; };
    context_.waitForExit = [this](pid_t, double seconds) -> asio::awaitable<bool> {
        waits_.push_back(seconds);
        co_return false;
    };
    EXPECT_EQ(revertError("before", false),
              "\"dev\" is still shutting down, so it wasn't reverted. Try again in a moment.");
    EXPECT_TRUE(signals_.empty());
    // The runner is alive and holds the bundle, which is why the handler refuses although the pid
    // no longer counts as a runner.
    EXPECT_FALSE(runner_->ended());
    EXPECT_EQ(disk(), "disk after before");

    // The runner ends during the wait and its pid goes to another program.
    waits_.clear();
    // The callback refers to the member, not to the runner of this moment, so it ends the one made
    // below. It still returns false, as if the pid were in use, and leaves the handler to find
    // that the bundle is no longer held.
    context_.waitForExit = [this](pid_t, double seconds) -> asio::awaitable<bool> {
        waits_.push_back(seconds);
        runner_->end();
        co_return false;
    };
    runner_.reset();
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, lingering);
    ASSERT_TRUE(runner_->record());
    EXPECT_EQ(revert("before", false).state, "stopped");
    EXPECT_TRUE(signals_.empty());
    // One wait is enough: with the pid disowned after it, the signal block is skipped and the free
    // bundle lets the revert go on.
    EXPECT_EQ(waits_, std::vector<double>{15});
    EXPECT_EQ(disk(), "disk before");
}

// A power off that fails ends the request with its error and a failed task.
TEST_F(RevertRequestTest, AFailingPowerOffFailsTheTask) {
    const ServiceSnapshot before = snapshot("before", false);
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"state", "running"}});
    context_.powerOff = [](const std::string&) -> asio::awaitable<void> {
        // The co_return after the throw is never reached, but without it the lambda would be no
        // coroutine. The error then reaches the handler when the power off is awaited.
        throw ServiceError::socket("The runner of \"dev\" didn't answer.");
        co_return;
    };
    EXPECT_EQ(revertError("before", false), "The runner of \"dev\" didn't answer.");
    // The swap comes after the power off, so its failure leaves the disk as it was.
    EXPECT_EQ(disk(), "disk after before");
    ASSERT_EQ(revertRecords().size(), 1u);
    EXPECT_EQ(revertRecords()[0].state, State::failed);
    EXPECT_EQ(revertRecords()[0].errorMessage, "The runner of \"dev\" didn't answer.");
}

// The swap failing at its commit: the old files stay, the task failed with
// the revert's error, nothing started.
TEST_F(RevertRequestTest, ARevertFailingAtItsCommitFailsTheTaskWithTheOldFilesKept) {
    const ServiceSnapshot before = snapshot("before", true);
    // The store is copied into the work that runs the revert, so the fault has to be set before
    // the request is made. It strikes at the step called "commit" and lets the earlier ones pass.
    context_.store.injectFault = [](std::string_view step) {
        if (step == "commit") throw std::runtime_error("The disk went away.");
    };
    EXPECT_EQ(revertError("before", true), "The disk went away.");
    EXPECT_EQ(disk(), "disk after before");
    // The snapshot's memory state must not stay behind in the bundle next to the old disk, where a
    // later start could pick it up.
    EXPECT_FALSE(fs::exists(bundle() / "state.vzsave"));
    expectNoLeftovers();
    // The store's error leaves performRevert before the resume step is reached.
    EXPECT_EQ(starts_, 0);
    ASSERT_EQ(revertRecords().size(), 1u);
    EXPECT_EQ(revertRecords()[0].state, State::failed);
    EXPECT_EQ(revertRecords()[0].errorMessage, "The disk went away.");
}

// What the selection and the plan refuse comes before any record.
TEST_F(RevertRequestTest, SelectionAndPlanRefusalsComeBeforeAnyRecord) {
    (void)snapshot("before", false);
    // The selection is given the VM's name for its message. The test looks only for that name, so
    // the rest of the wording may change.
    const std::string unknown = revertError("nothing-like-it", false);
    EXPECT_NE(unknown.find("\"dev\""), std::string::npos) << unknown;
    // The record is made after the selection and the plan, so a mistyped snapshot leaves no failed
    // task behind.
    EXPECT_TRUE(revertRecords().empty());
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace corvane::service
