#include "service/snapshots/requests/snapshot_requests.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/testing/stand_in_runner.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using State = DurableOperationState;

// Sets up one VM named "dev" with a small disk and a context whose hooks note their calls in the
// members below. Members are built in the order they're declared and destroyed in reverse: home_
// has to come first, and store_ before announced_ and updates_, which are built from it.
class SnapshotRequestsTest : public ::testing::Test {
protected:
    SnapshotRequestsTest() : announced_(store_) {
        vm_ = makeVM("dev");
        platform::writeFileAtomically(vm_.bundleURL / "disk.img", "boot disk");
        context_.library = LibraryContext::standard(&store_);
        context_.updates = updates_;
        context_.runnerState = [](const RunnerRecord& record) { return queryRunnerState(record); };
        // Notes the memory flag before capturing, so the flag is known even if the capture throws.
        // The store is reached through the fixture rather than through the copy of the context the
        // request works on.
        context_.captureDiskSnapshot = [this](const VMItem& vm, const std::string& name, const std::string& notes,
                                              bool memory, const UUID& id) {
            captureAskedForMemory_ = memory;
            // The operation's id becomes the snapshot's id, which is why the tests can use one
            // text to find both the record and the snapshot's folder.
            return context_.store.capture(vm, name, notes, memory, id.string());
        };
        // Only notes the call. With no real wait behind it, an operation left open stays open for
        // the test to look at.
        context_.startSaveWait = [this](const UUID& operation, const VMItem& vm, const RunnerRecord& runner) {
            saveWaits_.push_back({operation, vm.config.id.string(), runner.pid});
        };
        context_.collectUnusedLayers = [this](const std::string& vmID) { collected_.push_back(vmID); };
    }

    // Takes a snapshot of "dev" and runs the main loop until the request ends, at most 60 s. The
    // notes are derived from the name, so "s" gets "notes of s". An error of the request comes out
    // of this call.
    SnapshotMutationPayload take(const std::string& name, SnapshotCaptureMode mode,
                                 std::optional<std::string> operationID = std::nullopt) {
        requests::TakeSnapshot arguments;
        arguments.selector = "dev";
        arguments.name = name;
        arguments.notes = "notes of " + name;
        arguments.mode = mode;
        arguments.operationID = std::move(operationID);
        return dispatch::runUntilReady(handleTakeSnapshot(context_, arguments), 60s);
    }
    // The text of the error a take ends with ("" when it succeeds).
    std::string takeError(const std::string& name, SnapshotCaptureMode mode, const std::string& operationID) {
        try {
            (void)take(name, mode, operationID);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    // The stored record of an operation, open or finished.
    std::optional<DurableOperationRecord> recordOf(const std::string& id) {
        // Open records are looked up by UUID in the store, finished ones by text in the history.
        // The text must therefore be in the upper-case form that string() gives, or a finished
        // record isn't found.
        if (auto open = store_.load(*UUID::parse(id))) return open;
        for (const auto& record : history())
            if (record.id.string() == id) return record;
        return std::nullopt;
    }
    // The first announced version of an operation's record.
    DurableOperationRecord startOf(const std::string& id) {
        // The first match is the record as it was filed, before any progress or end was written
        // over it.
        for (const auto& record : announced_.all())
            if (record.id.string() == id) return record;
        // ADD_FAILURE marks the test as failed but doesn't stop it, so the caller goes on with an
        // empty record and its own checks fail too.
        ADD_FAILURE() << "no record " << id;
        return {};
    }

    struct SaveWait {
        UUID operation;
        std::string vmID;
        std::int64_t pid;
    };

    testing::TempHome home_;
    OperationStore store_;
    AnnouncedRecords announced_;
    std::shared_ptr<OperationUpdates> updates_ = std::make_shared<OperationUpdates>(store_);
    VMItem vm_;
    SnapshotRequestContext context_;
    // Empty means the service captured nothing; false means it captured without asking for memory.
    // A plain bool couldn't tell these apart.
    std::optional<bool> captureAskedForMemory_;
    std::vector<SaveWait> saveWaits_;
    std::vector<std::string> collected_;
};

// ----- Take, without a live runner -----------------------------------------

TEST_F(SnapshotRequestsTest, AVMWithoutARunnerIsCapturedByTheServiceAsADiskSnapshot) {
    // A saved session in the bundle: the capture is still asked for memory.
    platform::writeFileAtomically(vm_.bundleURL / "state.vzsave", "saved memory");
    // Given in lower case on purpose: the reply, the record and the folder's name are expected in
    // upper case, so the id is parsed and written anew, not passed through as text.
    const std::string operation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const SnapshotMutationPayload reply = take("before update", SnapshotCaptureMode::diskAndMemory, operation);
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

    // The capture is asked for memory although the record below says "diskOnly" and "Create disk
    // snapshot". The record describes a capture without a runner, while the flag lets the saved
    // session in the bundle come along.
    EXPECT_EQ(captureAskedForMemory_, true);
    EXPECT_EQ(reply.state, "snapshotted");
    EXPECT_EQ(reply.operationID, id);
    EXPECT_EQ(reply.snapshotID, id);
    ASSERT_TRUE(reply.snapshot);
    EXPECT_EQ(reply.snapshot->id, id);
    EXPECT_EQ(reply.snapshot->vmID, vm_.config.id.string());
    EXPECT_EQ(reply.snapshot->name, "before update");
    EXPECT_EQ(reply.snapshot->notes, "notes of before update");
    EXPECT_TRUE(reply.snapshot->includesMemoryState);
    // Replies leave the captured configuration out, as snapshotReplySummary promises.
    EXPECT_FALSE(reply.snapshot->capturedConfig);
    EXPECT_FALSE(reply.runner);
    EXPECT_FALSE(reply.runnerResponse);
    EXPECT_FALSE(reply.path);
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "snapshots" / id / "meta.json"));

    // The final record has already replaced the detail and state, so the starting values can only
    // be checked on the first announced version.
    const DurableOperationRecord start = startOf(id);
    EXPECT_EQ(start.kind, DurableOperationKind::snapshot);
    EXPECT_EQ(start.state, State::running);
    EXPECT_EQ(start.title, "Create disk snapshot");
    EXPECT_EQ(start.detail, "Snapshot in progress");
    EXPECT_EQ(start.mode, "diskOnly");
    EXPECT_EQ(start.vmID, vm_.config.id.string());
    EXPECT_EQ(start.origin, TaskOrigin::unknown);
    EXPECT_FALSE(start.runnerPID);
    EXPECT_FALSE(start.vmName);
    EXPECT_FALSE(start.isInstantaneous);

    const auto done = recordOf(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, State::completed);
    EXPECT_EQ(done->detail, "Snapshot created");
    EXPECT_EQ(done->resultID, id);
    EXPECT_EQ(done->fractionCompleted, 1.0);
    EXPECT_TRUE(done->completedAt);
    EXPECT_FALSE(done->errorMessage);
    // load() finds open records only, so an empty result here together with the hit in recordOf()
    // shows that the record moved to the history.
    EXPECT_FALSE(store_.load(*UUID::parse(id))) << "a finished record has left the open ones";
}

TEST_F(SnapshotRequestsTest, AnOperationIDThatIsNoUUIDGivesANewOne) {
    // Covers no id at all and a text that doesn't parse. Neither is an error: the request makes up
    // its own id and the reply is the caller's way to learn it.
    for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("x-1")}) {
        const SnapshotMutationPayload reply = take("s", SnapshotCaptureMode::diskOnly, given);
        ASSERT_TRUE(reply.operationID);
        const auto id = UUID::parse(*reply.operationID);
        ASSERT_TRUE(id);
        // Parsing and writing the id again gives the same text, so the reply already carries the
        // form in which records and folders are named.
        EXPECT_EQ(*reply.operationID, id->string());
        EXPECT_EQ(reply.snapshotID, reply.operationID);
        EXPECT_EQ(recordOf(*reply.operationID)->state, State::completed);
    }
}

TEST_F(SnapshotRequestsTest, AFailedCaptureFailsTheRecordAndTheRequestWithItsError) {
    context_.captureDiskSnapshot = [](const VMItem&, const std::string&, const std::string&, bool,
                                      const UUID&) -> ServiceSnapshot {
        throw platform::Error("NSPOSIXErrorDomain", 28, "Couldn't copy disk.img: No space left on device.");
    };
    const std::string id = UUID::random().string();
    // One text has to come through unchanged in two places: the error the caller gets and the
    // record's errorMessage. The record's detail stays the general "Snapshot failed".
    EXPECT_EQ(takeError("s", SnapshotCaptureMode::diskOnly, id), "Couldn't copy disk.img: No space left on device.");
    const auto record = recordOf(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, State::failed);
    EXPECT_EQ(record->detail, "Snapshot failed");
    EXPECT_EQ(record->errorMessage, "Couldn't copy disk.img: No space left on device.");
    EXPECT_TRUE(record->completedAt);
}

TEST_F(SnapshotRequestsTest, ARecordThatCantBeStoredChangesNothingOfTheSnapshot) {
    // The operations folder can't be made: a file stands where it goes.
    fs::create_directories(OperationStore::folder().parent_path());
    platform::writeFileAtomically(OperationStore::folder(), "not a folder");
    // Records are bookkeeping beside the work: with no way to store one, the take must still
    // succeed and leave a complete snapshot in the bundle.
    const SnapshotMutationPayload reply = take("s", SnapshotCaptureMode::diskOnly);
    EXPECT_EQ(reply.state, "snapshotted");
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "snapshots" / *reply.snapshotID / "meta.json"));
}

// ----- Take, with a live runner --------------------------------------------

TEST_F(SnapshotRequestsTest, ALiveRunnerIsAskedWithTheExactArgumentsAndItsSnapshotIsTheReply) {
    struct Case {
        SnapshotCaptureMode mode;
        const char* modeText;
        const char* title;
    };
    // Both modes go to the runner, as a live one can write either kind. The title follows the mode
    // here, unlike a capture by the service, which is titled as a disk snapshot even when memory
    // was asked for.
    for (const Case& c : {Case{SnapshotCaptureMode::diskOnly, "diskOnly", "Create disk snapshot"},
                          Case{SnapshotCaptureMode::diskAndMemory, "diskAndMemory", "Create live snapshot"}}) {
        SCOPED_TRACE(c.modeText);
        // Made inside the loop, so each round starts with a fresh runner and an empty list of
        // commands.
        FakeRunner runner(home_.home(), vm_, Json{{"state", "running"}});
        ASSERT_TRUE(runner.record());
        const std::string id = UUID::random().string();
        const SnapshotMutationPayload reply = take("live one", c.mode, id);

        std::vector<Json> asked;
        // The runner also sees other commands, such as the state query, so only the takes are
        // picked out. There must be exactly one: asking twice would start a second snapshot.
        for (const Json& command : runner.commands())
            if (command.value("command", "") == "takeSnapshot") asked.push_back(command["arguments"]);
        ASSERT_EQ(asked.size(), 1u);
        // Name and notes go by position and the rest as flag and value, so the order is part of
        // what the runner relies on. The operation id is passed along so that the runner's
        // snapshot carries the same id as the record.
        EXPECT_EQ(asked[0], (Json{"live one", "notes of live one", "--mode", c.modeText, "--operation-id", id}));

        EXPECT_EQ(reply.state, "snapshotted");
        EXPECT_EQ(reply.operationID, id);
        EXPECT_EQ(reply.snapshotID, id);
        ASSERT_TRUE(reply.snapshot);
        EXPECT_EQ(reply.snapshot->name, "live one");
        ASSERT_TRUE(reply.runner);
        EXPECT_EQ(reply.runner->pid, runner.pid());
        EXPECT_EQ(reply.runner->vmID, vm_.config.id.string());
        ASSERT_TRUE(reply.runnerResponse);
        EXPECT_TRUE(reply.runnerResponse->ok);
        EXPECT_TRUE(reply.runnerResponse->result);

        const DurableOperationRecord start = startOf(id);
        EXPECT_EQ(start.title, c.title);
        EXPECT_EQ(start.mode, c.modeText);
        // The record names the runner's process, which a capture by the service leaves empty.
        EXPECT_EQ(start.runnerPID, runner.pid());
        EXPECT_EQ(start.detail, "Snapshot in progress");
        const auto done = recordOf(id);
        EXPECT_EQ(done->state, State::completed);
        EXPECT_EQ(done->detail, "Snapshot created");
        EXPECT_EQ(done->resultID, id);
        EXPECT_EQ(done->fractionCompleted, 1.0);
        EXPECT_FALSE(captureAskedForMemory_) << "the service never captures beside a live runner";
    }
}

// A record finished by someone else while the runner still works stays as
// they left it; the runner's snapshot is still the reply.
TEST_F(SnapshotRequestsTest, ARecordFinishedMeanwhileKeepsItsEndAndTheReplyItsSnapshot) {
    // The 1.5 s delay keeps the runner busy long enough for the record to be changed before its
    // answer arrives.
    FakeRunner runner(home_.home(), vm_, Json{{"snapshot", {{"delayMs", 1500}}}});
    ASSERT_TRUE(runner.record());
    const std::string id = UUID::random().string();
    requests::TakeSnapshot arguments;
    arguments.selector = "dev";
    arguments.name = "live";
    arguments.mode = SnapshotCaptureMode::diskAndMemory;
    arguments.operationID = id;
    // Spawned instead of run to its end, since the test has to step in while the request is still
    // waiting for the runner.
    auto taking = dispatch::spawn(dispatch::Queue::main(), handleTakeSnapshot(context_, arguments));
    // The command's arrival at the runner is the sign that the request has handed over and now
    // waits. Changing the record sooner might come before it exists.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            for (const Json& command : runner.commands())
                if (command.value("command", "") == "takeSnapshot") return true;
            return false;
        },
        30s));
    (void)updates_->mutate(*UUID::parse(id), [](DurableOperationRecord& record) {
        record.state = State::cancelled;
        record.detail = "Cancelled";
    });
    const SnapshotMutationPayload reply = dispatch::runUntilReady(taking, 60s);
    ASSERT_TRUE(reply.snapshot);
    EXPECT_EQ(reply.snapshot->id, id);
    const auto record = recordOf(id);
    // The runner's success arrives after the cancellation and must not turn the record into a
    // completed one: the first end wins.
    EXPECT_EQ(record->state, State::cancelled);
    EXPECT_EQ(record->detail, "Cancelled");
}

TEST_F(SnapshotRequestsTest, ARunnersRefusalCancelsOrFailsTheRecord) {
    // errorMessage tells whether the record is expected to carry one; a cancelled operation isn't
    // a failure and has none.
    struct Case {
        const char* reply;
        const char* error;
        State state;
        bool errorMessage;
    };
    // The runner's text decides between the two ends. "Snapshot cancelled." and "The user CANCELED
    // it" both count as a cancellation, so neither case nor the one or two l's matter. "Disk
    // full." is a failure, and an answer without any text becomes "Snapshot failed.".
    for (const Case& c : {Case{R"({"ok":false,"error":"Snapshot cancelled."})", "Snapshot cancelled.",
                               State::cancelled, false},
                          Case{R"({"ok":false,"error":"The user CANCELED it"})", "The user CANCELED it",
                               State::cancelled, false},
                          Case{R"({"ok":false})", "Snapshot failed.", State::failed, true},
                          Case{R"({"ok":false,"error":"Disk full."})", "Disk full.", State::failed, true}}) {
        SCOPED_TRACE(c.reply);
        const fs::path folder = home_.home() / UUID::random().string();
        fs::create_directories(folder);
        dispatch_testing::StandInRunner runner(folder, vm_.config);
        runner.reply("state", R"({"ok":true,"result":{"state":"running"}})");
        runner.reply("takeSnapshot", c.reply);
        const std::string id = UUID::random().string();
        EXPECT_EQ(takeError("s", SnapshotCaptureMode::diskAndMemory, id), c.error);
        const auto record = recordOf(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, c.state);
        // The detail is the runner's own words, even for a failure. That differs from a failed
        // capture by the service, whose detail is the general "Snapshot failed".
        EXPECT_EQ(record->detail, c.error);
        if (c.errorMessage) {
            EXPECT_EQ(record->errorMessage, c.error);
        } else {
            EXPECT_FALSE(record->errorMessage);
        }
    }
}

TEST_F(SnapshotRequestsTest, ARunnerAnswerWithoutASnapshotNamesTheOperation) {
    fs::create_directories(home_.home() / "r");
    dispatch_testing::StandInRunner runner(home_.home() / "r", vm_.config);
    // A paused runner counts as live and is asked at once, without the wait for its exit.
    runner.reply("state", R"({"ok":true,"result":{"state":"paused"}})");
    runner.reply("takeSnapshot", R"({"ok":true,"result":{"state":"queuedForSave"}})");
    const std::string id = UUID::random().string();
    const SnapshotMutationPayload reply = take("s", SnapshotCaptureMode::diskOnly, id);
    // The state comes from the runner's result as it stands, not replaced by "snapshotted".
    EXPECT_EQ(reply.state, "queuedForSave");
    // With no snapshot in the answer, the operation's id stands in for the snapshot's id in the
    // reply and in the record's resultID. The runner was told to use that id, so it still leads to
    // the right snapshot.
    EXPECT_EQ(reply.snapshotID, id);
    EXPECT_FALSE(reply.snapshot);
    EXPECT_EQ(recordOf(id)->resultID, id);
    EXPECT_EQ(recordOf(id)->state, State::completed);
}

TEST_F(SnapshotRequestsTest, ADroppedAnswerLeavesTheOperationOpenForTheSaveWait) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    runner.reply("state", R"({"ok":true,"result":{"state":"running"}})");
    runner.reply("takeSnapshot", "");  // closed without an answer
    const std::string id = UUID::random().string();
    const std::string error = takeError("s", SnapshotCaptureMode::diskAndMemory, id);
    // Only the start and the end are compared, because the text between the brackets is the
    // connection's error.
    EXPECT_TRUE(error.starts_with("The snapshot of \"dev\" hasn't finished yet (")) << error;
    EXPECT_TRUE(error.ends_with("). It carries on in the background; Tasks shows when it's done.")) << error;

    // Read straight from the store, not through recordOf(), which would also accept a finished
    // record from the history.
    const auto record = store_.load(*UUID::parse(id));
    ASSERT_TRUE(record) << "still open";
    EXPECT_EQ(record->state, State::running);
    // A progress note: announced at once, written with the record's next
    // write unless the last one lies a second back.
    const DurableOperationRecord announced = announced_.all().back();
    EXPECT_EQ(announced.id.string(), id);
    EXPECT_EQ(announced.state, State::running);
    EXPECT_EQ(announced.detail, "Still saving; taking longer than usual");
    // The wait must be started exactly once, and with the process id of the runner that was asked,
    // since that is the process still saving.
    ASSERT_EQ(saveWaits_.size(), 1u);
    EXPECT_EQ(saveWaits_[0].operation.string(), id);
    EXPECT_EQ(saveWaits_[0].vmID, vm_.config.id.string());
    EXPECT_EQ(saveWaits_[0].pid, runner.record().pid);
}

TEST_F(SnapshotRequestsTest, ARunnerOnItsWayOutGetsTwentySecondsToEnd) {
    struct Case {
        const char* state;
        bool ends;           // the process ends within the wait
        bool waited;         // the service waits for it
        bool capturedHere;   // the service writes the snapshot
    };
    // The four states that mean a runner is going away or can't be reached lead to a wait. If the
    // process ends, the service captures; "stopped" with a process that stays on is the case where
    // the runner is asked after all. "paused" and "running" skip the wait, so their `ends` value
    // plays no part.
    for (const Case& c : {Case{"stopping", true, true, true}, Case{"stopped", false, true, false},
                          Case{"error", true, true, true}, Case{"unresponsive", true, true, true},
                          Case{"paused", true, false, false}, Case{"running", true, false, false}}) {
        SCOPED_TRACE(c.state);
        const fs::path folder = home_.home() / UUID::random().string();
        fs::create_directories(folder);
        // Held by pointer so that the wait below can destroy it in the middle of the request, as a
        // process that ends would vanish.
        auto runner = std::make_unique<dispatch_testing::StandInRunner>(folder, vm_.config);
        runner->reply("takeSnapshot", R"({"ok":true,"result":{"state":"snapshotted"}})");
        const std::string state = c.state;
        context_.runnerState = [state](const RunnerRecord&) { return state; };
        std::optional<std::pair<pid_t, double>> waitedFor;
        // Refers to this round's local variables. That holds because take() runs the request to
        // its end before they go, and the next round puts in a new function before its own take.
        context_.waitForExit = [&](pid_t pid, double seconds) -> asio::awaitable<bool> {
            waitedFor = {pid, seconds};
            if (c.ends) {
                // Both the runner and its registry record go, so a new look at the registry finds
                // no live runner for the VM.
                runner.reset();
                fs::remove(RunnerRegistry::recordPath(vm_.config.id.string()));
            }
            co_return c.ends;
        };
        // The fixture outlives the rounds; without this, a capture in an earlier round would count
        // for this one.
        captureAskedForMemory_.reset();
        const std::string id = UUID::random().string();
        const SnapshotMutationPayload reply = take("s", SnapshotCaptureMode::diskOnly, id);
        EXPECT_EQ(waitedFor.has_value(), c.waited);
        if (waitedFor) {
            // Spelled out rather than taken from kStoppingRunnerExitWaitSeconds, so a change of
            // that constant shows up here.
            EXPECT_EQ(waitedFor->second, 20.0);
        }
        EXPECT_EQ(captureAskedForMemory_.has_value(), c.capturedHere);
        // The reply names a runner exactly when the runner wrote the snapshot.
        EXPECT_EQ(reply.runner.has_value(), !c.capturedHere);
        // Still set only when the process didn't end within the wait or wasn't waited for. In both
        // cases the snapshot must have been asked of it.
        if (runner) {
            bool asked = false;
            for (const Json& request : runner->requests()) asked |= request.value("command", "") == "takeSnapshot";
            EXPECT_TRUE(asked);
        }
    }
}

// A runner that stops answering and ends a moment later: the service waits
// for the process to go (looking every 200 ms), then captures itself.
TEST_F(SnapshotRequestsTest, ARunnerThatEndsDuringTheExitWaitLeavesTheCaptureToTheService) {
    // The runner ends after 1 s, well within the 20 s it gets. waitForExit is left empty here, so
    // the request uses its built-in wait on the real process.
    FakeRunner runner(home_.home(), vm_, Json{{"after", "exit"}, {"delayMs", 1000}});
    ASSERT_TRUE(runner.record());
    const std::string id = UUID::random().string();
    const SnapshotMutationPayload reply = take("s", SnapshotCaptureMode::diskAndMemory, id);
    EXPECT_TRUE(runner.ended());
    EXPECT_EQ(captureAskedForMemory_, true);
    EXPECT_FALSE(reply.runner);
    // Memory was asked for while a runner still lived, yet the very first version of the record
    // already says "disk". So the record is filed after the exit wait, once it's settled who takes
    // the snapshot.
    EXPECT_EQ(startOf(id).title, "Create disk snapshot");
    EXPECT_EQ(recordOf(id)->state, State::completed);
}

// ----- Delete ----------------------------------------------------------------

TEST_F(SnapshotRequestsTest, ADeleteRemovesTheSnapshotFilesAFinishedRecordAndCollectsLayers) {
    const SnapshotMutationPayload kept = take("kept", SnapshotCaptureMode::diskOnly);
    const SnapshotMutationPayload gone = take("old state", SnapshotCaptureMode::diskOnly);
    const std::size_t before = history().size();

    // The snapshot is chosen by name without regard to case: "OLD STATE" finds "old state" and
    // leaves "kept" alone.
    const VMMutationPayload reply = handleDeleteSnapshot(context_, {"dev", "OLD STATE"});
    EXPECT_EQ(reply.state, "deleted");
    EXPECT_EQ(reply.vmID, vm_.config.id.string());
    EXPECT_FALSE(reply.bundlePath);
    EXPECT_FALSE(fs::exists(vm_.bundleURL / "snapshots" / *gone.snapshotID));
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "snapshots" / *kept.snapshotID));
    // Exactly one collection, for this VM. It has to follow the removal of the folder, as layers
    // the snapshot still refers to are in use until then.
    EXPECT_EQ(collected_, std::vector<std::string>{vm_.config.id.string()});

    const auto records = history();
    ASSERT_EQ(records.size(), before + 1);
    const DurableOperationRecord& record = records.back();
    EXPECT_EQ(record.kind, DurableOperationKind::snapshotDelete);
    EXPECT_EQ(record.state, State::completed);
    // The title uses the snapshot's stored name, not the spelling the caller selected it with.
    EXPECT_EQ(record.title, "Deleted snapshot \"old state\"");
    EXPECT_EQ(record.vmID, vm_.config.id.string());
    EXPECT_EQ(record.vmName, "dev");
    EXPECT_EQ(record.origin, TaskOrigin::gui);
    // A delete files a single record that is already finished, so there is no progress, mode or
    // result to show.
    EXPECT_TRUE(record.isInstantaneous);
    EXPECT_TRUE(record.completedAt);
    EXPECT_FALSE(record.detail);
    EXPECT_FALSE(record.mode);
    EXPECT_FALSE(record.fractionCompleted);
    EXPECT_FALSE(record.runnerPID);
    EXPECT_FALSE(record.resultID);

    // The last snapshot leaves an empty snapshots folder.
    (void)handleDeleteSnapshot(context_, {"dev", *kept.snapshotID});
    EXPECT_TRUE(fs::is_directory(vm_.bundleURL / "snapshots"));
    EXPECT_TRUE(fs::is_empty(vm_.bundleURL / "snapshots"));
}

TEST_F(SnapshotRequestsTest, ADeleteOfNoSnapshotChangesNothing) {
    (void)take("kept", SnapshotCaptureMode::diskOnly);
    const std::size_t before = history().size();
    try {
        (void)handleDeleteSnapshot(context_, {"dev", "nothing like it"});
        ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_STREQ(error.what(), "No snapshot of \"dev\" matches \"nothing like it\".");
    }
    // The selector is resolved before anything else happens, so a miss files no record, not even a
    // failed one, and collects no layers.
    EXPECT_EQ(history().size(), before);
    EXPECT_TRUE(collected_.empty());
}

// ----- Export ----------------------------------------------------------------

TEST_F(SnapshotRequestsTest, APackageNameNeverTakesAnExistingOne) {
    testing::TempDir folder;
    const fs::path destination = folder.path();
    EXPECT_EQ(snapshotPackagePath(destination, "dev", "before"), destination / "dev-before.corvane-snapshot");
    // Characters that don't suit a file name become "-": "web/api" and "v1: ok" give "web-api-v1-
    // ok". The slash matters most, since it would otherwise point into a subfolder.
    EXPECT_EQ(snapshotPackagePath(destination, "web/api", "v1: ok"), destination / "web-api-v1- ok.corvane-snapshot");
    // Blank names leave only the "-" that joins them, so the package still gets a usable name.
    EXPECT_EQ(snapshotPackagePath(destination, "   ", "  "), destination / "-.corvane-snapshot");
    fs::create_directory(destination / "dev-before.corvane-snapshot");
    // With the plain name taken by a folder and "-2" by a file, the next free one is "-3".
    // Counting starts at 2, and it doesn't matter what kind of item holds a name.
    platform::writeFileAtomically(destination / "dev-before-2.corvane-snapshot", "a file counts too");
    EXPECT_EQ(snapshotPackagePath(destination, "dev", "before"), destination / "dev-before-3.corvane-snapshot");
}

TEST_F(SnapshotRequestsTest, AnExportWritesAPackageWithoutTheSetUpPasswordAndRecordsIt) {
    // A macOS VM whose configuration keeps the automatic set-up password.
    const VMItem mac = makeVM("mac", Json{{"macProvisioning",
                                             {{"fullName", "Me"},
                                              {"username", "me"},
                                              {"password", "secret"},
                                              {"logsInAutomatically", true},
                                              {"enablesRemoteLogin", false}}}});
    platform::writeFileAtomically(mac.bundleURL / "disk.img", "boot disk");
    platform::writeFileAtomically(mac.bundleURL / "state.vzsave", "saved memory");
    // A saved session keeps its own copy of the configuration, which gives the password a second
    // place to hide in besides meta.json.
    platform::writeFileAtomically(mac.bundleURL / "state.config.json",
                                  platform::tryReadFile(mac.bundleURL / "config.json").value());
    // Captured through the store directly, so no take operation is filed for it; memory is
    // included to bring both state files into the snapshot.
    const ServiceSnapshot snapshot = context_.store.capture(mac, "set up", "", true, UUID::random().string());
    // Neither folder of this path exists, so the export has to create them.
    const fs::path destination = home_.home() / "Exports/not yet there";

    const SnapshotMutationPayload first = handleExportSnapshot(context_, {"mac", "set up", destination.string()});
    const fs::path package = destination / "mac-set up.corvane-snapshot";
    EXPECT_EQ(first.state, "exported");
    EXPECT_EQ(first.snapshotID, snapshot.id);
    EXPECT_EQ(first.path, package.string());
    ASSERT_TRUE(first.snapshot);
    EXPECT_EQ(first.snapshot->name, "set up");
    EXPECT_FALSE(first.snapshot->capturedConfig);
    // The export is tracked as an operation, but the reply doesn't name it; the test finds the
    // record through the history.
    EXPECT_FALSE(first.operationID);
    EXPECT_FALSE(first.runner);

    const Json meta = parseJSON(platform::tryReadFile(package / "meta.json").value());
    // The password is emptied, not removed: the key stays, and the other set-up values such as the
    // user name are kept.
    EXPECT_EQ(meta["capturedConfig"]["macProvisioning"]["password"], "");
    EXPECT_EQ(meta["capturedConfig"]["macProvisioning"]["username"], "me");
    EXPECT_EQ(parseJSON(platform::tryReadFile(package / "state.config.json").value())["macProvisioning"]["password"],
              "");
    EXPECT_EQ(platform::tryReadFile(package / "disk.img"), "boot disk");
    // The VM's own snapshot keeps it.
    const fs::path own = mac.bundleURL / "snapshots" / snapshot.id;
    EXPECT_EQ(parseJSON(platform::tryReadFile(own / "meta.json").value())["capturedConfig"]["macProvisioning"]
                       ["password"],
              "secret");
    EXPECT_EQ(parseJSON(platform::tryReadFile(own / "state.config.json").value())["macProvisioning"]["password"],
              "secret");

    const auto records = history();
    ASSERT_FALSE(records.empty());
    const DurableOperationRecord& record = records.back();
    EXPECT_EQ(record.kind, DurableOperationKind::exportVM);
    EXPECT_EQ(record.state, State::completed);
    EXPECT_EQ(record.title, "Export snapshot \"set up\" of \"mac\"");
    EXPECT_EQ(record.detail, "mac-set up.corvane-snapshot");
    EXPECT_EQ(record.fractionCompleted, 1.0);
    EXPECT_EQ(record.vmName, "mac");
    EXPECT_EQ(record.origin, TaskOrigin::gui);
    EXPECT_FALSE(record.isInstantaneous);
    const DurableOperationRecord start = startOf(record.id.string());
    EXPECT_EQ(start.state, State::running);
    // The package's name is already in the starting record, so the free name is chosen before the
    // copying begins.
    EXPECT_EQ(start.detail, "mac-set up.corvane-snapshot");

    // The same export again takes the next free name.
    const SnapshotMutationPayload second = handleExportSnapshot(context_, {"mac", "set up", destination.string()});
    EXPECT_EQ(second.path, (destination / "mac-set up-2.corvane-snapshot").string());
}

TEST_F(SnapshotRequestsTest, AFailedExportLeavesNothingAndFailsItsRecord) {
    (void)take("s", SnapshotCaptureMode::diskOnly);
    // Replaced only after the take, because the capture above works through the same store and has
    // to succeed first.
    context_.store.fm.copyItem = [](const fs::path&, const fs::path&) {
        throw platform::Error("NSPOSIXErrorDomain", 28, "The copy ran out of space.");
    };
    const fs::path destination = home_.home() / "Exports";
    try {
        (void)handleExportSnapshot(context_, {"dev", "s", destination.string()});
        ADD_FAILURE() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "The copy ran out of space.");
    }
    // Whether the destination folder was made before the copy failed is left open; what counts is
    // that no partial package stays in it.
    EXPECT_TRUE(!fs::exists(destination) || fs::is_empty(destination));
    const DurableOperationRecord record = history().back();
    EXPECT_EQ(record.kind, DurableOperationKind::exportVM);
    EXPECT_EQ(record.state, State::failed);
    EXPECT_EQ(record.errorMessage, "The copy ran out of space.");
    EXPECT_TRUE(record.completedAt);
}

TEST_F(SnapshotRequestsTest, AnExportOfSnapshotFilesThatAreGoneSaysSo) {
    const SnapshotMutationPayload taken = take("s", SnapshotCaptureMode::diskOnly);
    try {
        // Called on the store directly with an id that has no folder, as the handler would already
        // stop at resolving the snapshot.
        context_.store.exportPackage("0BADC0DE-0000-4000-8000-000000000000", vm_.bundleURL,
                                     home_.home() / "x.corvane-snapshot");
        ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_STREQ(error.what(), "Snapshot files are missing: 0BADC0DE-0000-4000-8000-000000000000");
    }
    // The store refuses a target that exists, even an empty folder, instead of writing into it.
    // The handler doesn't normally meet this, since snapshotPackagePath picks a free name first.
    fs::create_directories(home_.home() / "taken.corvane-snapshot");
    try {
        context_.store.exportPackage(*taken.snapshotID, vm_.bundleURL, home_.home() / "taken.corvane-snapshot");
        ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
        EXPECT_EQ(std::string(error.what()),
                  "Something already exists at " + (home_.home() / "taken.corvane-snapshot").string() + ".");
    }
}

}  // namespace
}  // namespace corvane::service
