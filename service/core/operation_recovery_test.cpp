/*
 * Drives recoverDurableOperations over real record files in a temporary home, with a fake
 * answering for the VM library, the runners and the downloads. A test saves records through one
 * OperationStore, waits some milliseconds and opens a second store, whose starting sequence number
 * separates interrupted records from fresh ones. After the recovery it checks three things: the
 * changes the second store announced, the calls the fake wrote down, and which live files remain.
 * The wait between the two stores is essential, because sequence numbers come from the clock.
 */
#include "service/core/operation_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/testsupport/temp_home.h"
#include "protocol/records/service_event.h"
#include "service/core/event_fanout.h"
#include "service/core/operation_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using State = DurableOperationState;
using Kind = DurableOperationKind;

// The fake seams ignore the id they are asked about, so this value matters where a test compares
// ids, as with the installation handed on.
const std::string kVM = "6A1F0C4E-0B7D-4E57-9F41-2C3B5D6E7F80";

// Answers from its public fields and notes what it was asked. Left at its defaults it describes a
// machine where nothing is found: no VM, revert outcome, snapshot, runner, reply or download. A
// test sets just the fields its case depends on.
class FakeSeams : public RecoverySeams {
public:
    std::optional<fs::path> bundle;
    std::optional<RevertOutcome> revert;
    bool snapshotExists = false;
    std::optional<RunnerRecord> runner;
    // Empty stands for a runner that can't be reached or doesn't answer in time; a text, even a
    // broken one, is an answer that the recovery has to decode.
    std::optional<std::string> reply;
    std::optional<InterruptedDownload> download;
    std::optional<fs::path> deleteOnLookup;  // a record file that vanishes while the VM is looked up

    // Counted so that a test can also prove a question was not asked, such as the revert outcome
    // when no VM was found.
    int findCalls = 0;
    int revertCalls = 0;
    std::vector<std::string> sent;
    std::vector<std::string> logLines;
    std::vector<std::pair<std::string, double>> resumedDownloads;  // description, delay
    std::vector<std::string> installs;
    std::vector<std::string> followed;

    std::optional<fs::path> findVM(const std::string&) override {
        ++findCalls;
        // Runs before the answer is given, so the file is gone by the time the recovery goes on
        // with that record. Removing an absent file is no error, so a further lookup would do no
        // harm.
        if (deleteOnLookup) fs::remove(*deleteOnLookup);
        return bundle;
    }
    std::optional<RevertOutcome> interruptedRevertOutcome(const fs::path&) override {
        ++revertCalls;
        return revert;
    }
    bool hasSnapshot(const std::string&, const fs::path&) override { return snapshotExists; }
    std::optional<RunnerRecord> liveRunner(const std::string&) override { return runner; }
    std::optional<std::string> sendToRunner(const RunnerRecord&, const std::string& command,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::duration<double> timeout) override {
        // Joins command, first argument and timeout into one text to compare. std::to_string
        // prints six decimals, so a timeout of 5 seconds reads "5.000000". A command without
        // arguments makes at(0) throw.
        sent.push_back(command + " " + arguments.at(0) + " " + std::to_string(timeout.count()));
        return reply;
    }
    std::optional<InterruptedDownload> interruptedDownload(const DurableOperationRecord&) override {
        return download;
    }
    void scheduleResumeImagePull(InterruptedDownload d, DurableOperationRecord,
                                 std::chrono::duration<double> delay) override {
        // Keeps the description instead of the download itself; the delay is a count of seconds.
        // Nothing is scheduled, so no test waits for it.
        resumedDownloads.emplace_back(interruptedDownloadDescription(d), delay.count());
    }
    void resumeInstallFollowing(const DurableOperationRecord&, const std::string& vmID) override {
        installs.push_back(vmID);
    }
    void followSnapshotSave(const UUID& id, const fs::path&, const RunnerRecord&) override {
        followed.push_back(id.string());
    }
    void logServiceLine(const std::string& line) override { logLines.push_back(line); }
};

// A runner record with neither a boot note nor a pending boot set here; tests copy it and add
// those. Its pid, 4242, is the number looked for when a record is taken over.
RunnerRecord liveRunner() {
    RunnerRecord record;
    record.vmID = kVM;
    record.pid = 4242;
    record.socketPath = "/tmp/none.ctl";
    return record;
}

std::string replyWithState(const std::string& state) {
    // For "running" this gives {"ok":true,"result":{"operations":[{"state":"running"}]}}. The
    // state is pasted in unescaped, so it must not hold quotes or backslashes.
    return R"({"ok":true,"result":{"operations":[{"state":")" + state + R"("}]}})";
}

// Builds a record in memory under a new random id, without saving it. Once it goes through
// OperationStore::update, createdAt is kept, but updatedAt and sequence are stamped afresh, so the
// order of records follows from when they were saved.
DurableOperationRecord makeRecord(Kind kind, State state, std::optional<std::string> vmID) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = std::move(vmID);
    record.kind = kind;
    record.state = state;
    record.title = "Work";
    record.createdAt = Date::fromMillisecondsSince1970(1'700'000'000'000);
    record.updatedAt = record.createdAt;
    return record;
}

// Records written by an earlier start of the service, then the store of
// this start, whose first sequence number lies above all of theirs.
class OperationRecoveryTest : public ::testing::Test {
protected:
    // Returns the stored record with its stamps. This store has no change callback, so preparing
    // records adds nothing to changes_.
    DurableOperationRecord leftBehind(DurableOperationRecord record) { return earlier_.update(std::move(record)); }
    DurableOperationRecord leftBehind(Kind kind, State state, std::optional<std::string> vmID) {
        return leftBehind(makeRecord(kind, state, std::move(vmID)));
    }

    // Opens this start's store at the first call and returns the same one afterwards. Opening it
    // late lets a test save its interrupted records first.
    OperationStore& current() {
        if (!current_) {
            // Sequence numbers start at the clock's milliseconds and rise by one per save. If
            // earlier_ began at 1000, two records hold 1001 and 1002; after 20 ms this store
            // begins at 1020 or later, so both count as interrupted. Without the wait it could
            // begin at 1000 too, and they would pass for new records and be left alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            current_.emplace();
            // Read before any change goes through this store. Its first save then gets start_ + 1,
            // which marks the record as made since the start.
            start_ = current_->lastSequence();
            current_->setOnChange([this](const DurableOperationRecord& record) { changes_.push_back(record); });
        }
        return *current_;
    }

    void recover() {
        // Must come before start_ is read: the first call to current() is what sets it. With both
        // in one argument list the order of evaluation would be open, and 0 could be passed.
        auto& store = current();
        recoverDurableOperations(store, start_, seams_);
    }

    testing::TempHome home_;
    // Takes its first sequence number when the fixture is built. The two stores share no memory,
    // just the files in the operations folder.
    OperationStore earlier_;
    std::optional<OperationStore> current_;
    std::uint64_t start_ = 0;
    FakeSeams seams_;
    std::vector<DurableOperationRecord> changes_;
};

// One row of the table: the record left behind, the answers arranged in the fake, and the fields
// expected in the last announced change. An empty optional means the field must be empty, not that
// it goes unchecked.
struct OutcomeCase {
    const char* name;
    Kind kind;
    State state;
    bool withVM;
    // May be empty, for rows that the fake's defaults already describe.
    std::function<void(FakeSeams&)> arrange;
    State expectedState;
    std::optional<std::string> detail;
    std::optional<std::string> errorMessage;
    std::optional<double> fraction;
    // A single row expects 2: a snapshot its runner still reports as running while its VM can't be
    // found.
    std::size_t events = 1;
};

// Just a value to hand around; the fake opens nothing at this path.
const fs::path kBundle = "/library/A.corvanevm";

void vmFound(FakeSeams& s) { s.bundle = kBundle; }

TEST(OperationRecoveryOutcomes, EachRowOfTheOutcomeTable) {
    // Expected both when the VM is missing and when it is found but no outcome of the revert is
    // known.
    const std::string revertUnknown =
        "CorvaneService restarted during the restore. It may have completed; check the VM before using it.";
    // Shared by four rows: no reply, broken JSON, an unknown state name, and "ok" false. In each
    // the runner is alive but gives no usable state.
    const std::string transferUnreported =
        "The transfer ended while CorvaneService restarted, and its result wasn't reported.";
    // Neighbouring rows show what decides an outcome. A cancelling createVM without a VM ends
    // cancelled, while a cancelling clone of a VM ends failed. A cancelling snapshot that turns
    // out to exist ends completed. An image pull gets a different message with a VM id than
    // without one.
    const std::vector<OutcomeCase> cases = {
        {"cancelling without VM", Kind::createVM, State::cancelling, false, {}, State::cancelled, "Cancelled",
         std::nullopt, std::nullopt},
        {"image pull without download", Kind::imagePull, State::running, false, {}, State::failed,
         "Interrupted", "CorvaneService restarted while this was running.", std::nullopt},
        {"other without VM", Kind::diskConvert, State::queued, false, {}, State::failed, "Interrupted",
         "CorvaneService restarted while this was running.", std::nullopt},
        {"revert, VM missing", Kind::snapshotRevert, State::running, true, {}, State::failed, "Interrupted",
         revertUnknown, std::nullopt},
        {"revert completed", Kind::snapshotRevert, State::running, true,
         [](FakeSeams& s) { vmFound(s), s.revert = RevertOutcome::completed; }, State::completed,
         "Restored; CorvaneService restarted before it reported back", std::nullopt, 1.0},
        {"revert undone", Kind::snapshotRevert, State::running, true,
         [](FakeSeams& s) { vmFound(s), s.revert = RevertOutcome::undone; }, State::failed, "Interrupted",
         "CorvaneService restarted during the restore, so it was undone and the VM is as it was before. "
         "Revert again to restore the snapshot.",
         std::nullopt},
        {"revert incomplete", Kind::snapshotRevert, State::running, true,
         [](FakeSeams& s) { vmFound(s), s.revert = RevertOutcome::incomplete; }, State::failed, "Interrupted",
         "CorvaneService restarted during the restore, and not all of the VM's original files are back yet. "
         "Corvane keeps trying; see the service log.",
         std::nullopt},
        {"revert without outcome", Kind::snapshotRevert, State::running, true, vmFound, State::failed,
         "Interrupted", revertUnknown, std::nullopt},
        {"cancelling snapshot found complete", Kind::snapshot, State::cancelling, true,
         [](FakeSeams& s) { vmFound(s), s.snapshotExists = true; }, State::completed, "Snapshot created",
         std::nullopt, 1.0},
        {"snapshot without runner", Kind::snapshot, State::running, true, vmFound, State::failed,
         "Operation interrupted", "The VM stopped before the snapshot finished, and no snapshot was saved.",
         std::nullopt},
        {"transfer without runner", Kind::fileTransfer, State::running, true, {}, State::failed,
         "Operation interrupted", "The VM stopped before the transfer finished.", std::nullopt},
        {"snapshot, runner lists no operation", Kind::snapshot, State::running, true,
         [](FakeSeams& s) {
             // An empty list is a proper answer: the runner no longer knows the operation. With
             // snapshotExists still false the message can say that no snapshot was saved, which
             // differs from the texts for a runner that gives no usable answer.
             vmFound(s), s.runner = liveRunner(), s.reply = R"({"ok":true,"result":{"operations":[]}})";
         },
         State::failed, "Operation interrupted", "The snapshot didn't finish, and no snapshot was saved.",
         std::nullopt},
        {"transfer, runner unreachable", Kind::fileTransfer, State::running, true,
         [](FakeSeams& s) { s.runner = liveRunner(); }, State::failed, "Operation interrupted",
         transferUnreported, std::nullopt},
        {"transfer, undecodable reply", Kind::fileTransfer, State::running, true,
         [](FakeSeams& s) { s.runner = liveRunner(), s.reply = "{\"ok\":tr"; }, State::failed,
         "Operation interrupted", transferUnreported, std::nullopt},
        {"transfer, unknown state name", Kind::fileTransfer, State::running, true,
         [](FakeSeams& s) { s.runner = liveRunner(), s.reply = replyWithState("paused"); }, State::failed,
         "Operation interrupted", transferUnreported, std::nullopt},
        {"transfer, ok false", Kind::fileTransfer, State::running, true,
         [](FakeSeams& s) {
             // The reply lists a running operation on purpose: "ok" false must outweigh it, so the
             // record fails instead of being taken over.
             s.runner = liveRunner(), s.reply = R"({"ok":false,"result":{"operations":[{"state":"running"}]}})";
         },
         State::failed, "Operation interrupted", transferUnreported, std::nullopt},
        {"transfer, runner reports running", Kind::fileTransfer, State::running, true,
         [](FakeSeams& s) { s.runner = liveRunner(), s.reply = replyWithState("running"); }, State::running,
         std::nullopt, std::nullopt, std::nullopt},
        {"snapshot, runner reports running, VM missing", Kind::snapshot, State::running, true,
         [](FakeSeams& s) { s.runner = liveRunner(), s.reply = replyWithState("running"); }, State::failed,
         "Operation interrupted",
         "CorvaneService restarted while the snapshot was being taken, and its VM couldn't be found to check "
         "on it.",
         std::nullopt, 2},
        {"snapshot, runner reports completed, VM missing", Kind::snapshot, State::running, true,
         [](FakeSeams& s) { s.runner = liveRunner(), s.reply = replyWithState("completed"); }, State::completed,
         std::nullopt, std::nullopt, std::nullopt},
        {"snapshot, runner reports running, VM found", Kind::snapshot, State::running, true,
         [](FakeSeams& s) { vmFound(s), s.runner = liveRunner(), s.reply = replyWithState("running"); },
         State::running, std::nullopt, std::nullopt, std::nullopt},
        {"cancelling clone of a VM", Kind::clone, State::cancelling, true, {}, State::failed, "Interrupted",
         "CorvaneService restarted while this was running, so it didn't finish.", std::nullopt},
        {"image pull of a VM", Kind::imagePull, State::running, true, {}, State::failed, "Interrupted",
         "CorvaneService restarted while this was running, so it didn't finish.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each row, so the recovery can't meet a running record that an earlier row
        // left in its live file.
        testing::TempHome home;
        const auto record = makeRecord(c.kind, c.state, c.withVM ? std::optional(kVM) : std::nullopt);
        OperationStore().update(record);
        // Puts the second store's starting number at or above the saved record's, which is one
        // more than the first store's. Without the gap the record could look new, and the row
        // would see no change.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        OperationStore store;
        const auto start = store.lastSequence();
        std::vector<DurableOperationRecord> changes;
        store.setOnChange([&](const DurableOperationRecord& r) { changes.push_back(r); });
        FakeSeams seams;
        // Calling an empty std::function would throw, hence the test.
        if (c.arrange) c.arrange(seams);
        recoverDurableOperations(store, start, seams);
        // ASSERT, since back() on an empty vector is undefined. A wrong count leaves the whole
        // test, so later rows don't run.
        ASSERT_EQ(changes.size(), c.events);
        const auto& last = changes.back();
        EXPECT_EQ(last.id, record.id);
        EXPECT_EQ(last.state, c.expectedState);
        EXPECT_EQ(last.detail, c.detail);
        EXPECT_EQ(last.errorMessage, c.errorMessage);
        EXPECT_EQ(last.fractionCompleted, c.fraction);
        EXPECT_EQ(last.completedAt.has_value(), isFinished(c.expectedState));
        if (last.completedAt) {
            // The stamp copies updatedAt into completedAt when a record first becomes final, so
            // the two are equal, not merely close.
            EXPECT_EQ(*last.completedAt, last.updatedAt);
        }
        // A final record leaves its own file for the history.
        EXPECT_EQ(store.load(record.id).has_value(), !isFinished(c.expectedState));
    }
}

// Both records get the same reply, yet just the snapshot is handed to a follow-up. The bundle has
// to be set for that: without a VM the running snapshot would end failed, as the outcome table
// shows.
TEST_F(OperationRecoveryTest, RunnerStateIsTakenOverWithItsPidAndAFoundSnapshotIsFollowed) {
    const auto transfer = leftBehind(Kind::fileTransfer, State::running, kVM);
    const auto snapshot = leftBehind(Kind::snapshot, State::running, kVM);
    seams_.bundle = kBundle;
    seams_.runner = liveRunner();
    seams_.reply = replyWithState("running");
    recover();
    ASSERT_EQ(changes_.size(), 2u);
    for (const auto& change : changes_) {
        EXPECT_EQ(change.runnerPID, 4242);
        EXPECT_EQ(change.state, State::running);
        EXPECT_EQ(change.completedAt, std::nullopt);
    }
    EXPECT_EQ(seams_.followed, std::vector<std::string>{snapshot.id.string()});
    ASSERT_EQ(seams_.sent.size(), 2u);
    // Searched for anywhere in the list, because two records saved back to back may share an
    // updatedAt, and then their order isn't fixed.
    EXPECT_NE(std::find(seams_.sent.begin(), seams_.sent.end(),
                        "operationStatus " + transfer.id.string() + " 5.000000"),
              seams_.sent.end());
}

// The counterpart of the table's image pull without a download: the old record still ends failed,
// but its texts point to the new task.
TEST_F(OperationRecoveryTest, InterruptedDownloadIsLoggedAndResumedThreeSecondsLater) {
    leftBehind(Kind::imagePull, State::running, std::nullopt);
    seams_.download = InterruptedDownload{InterruptedDownload::Kind::cloudImage, "debian-12", "LOC-1"};
    recover();
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0].state, State::failed);
    EXPECT_EQ(changes_[0].detail, "Interrupted by a CorvaneService restart; resumed as a new task");
    EXPECT_EQ(changes_[0].errorMessage,
              "CorvaneService restarted while this was running. The download carries on in a new task.");
    EXPECT_EQ(seams_.logLines,
              std::vector<std::string>{"Resuming \"Work\" after the restart (image debian-12 in location LOC-1)."});
    ASSERT_EQ(seams_.resumedDownloads.size(), 1u);
    // The delay is kDownloadResumeDelay. 3.0 is exact in a double, so plain equality holds.
    EXPECT_EQ(seams_.resumedDownloads[0].second, 3.0);
}

// A start left open while its firmware decided whether the guest boots
// ends by its runner's record: failed with why the guest didn't boot, done
// once the firmware handed the boot over or without a runner, and left open
// while the firmware still decides (the runner's next state event ends it).
TEST(OperationRecoveryOutcomes, AnOpenStartEndsByItsRunnersRecord) {
    // Must arrive word for word as the record's error message, so the same string serves as the
    // runner's note and as the expectation.
    const std::string note = "The guest didn't boot: Secure Boot refused its boot loader, which no key the firmware trusts "
                             "has signed. Turn Secure Boot off in the virtual machine's settings, or install a boot loader "
                             "signed for Secure Boot, then start it again.";
    struct Case {
        const char* name;
        std::optional<RunnerRecord> runner;
        // Empty when the record must stay open: no change announced and the live file still in
        // state running.
        std::optional<State> ended;
        std::optional<std::string> errorMessage;
    };
    RunnerRecord refused = liveRunner();
    refused.bootNote = note;
    RunnerRecord deciding = liveRunner();
    deciding.bootPending = true;
    const std::vector<Case> cases = {
        {"refused", refused, State::failed, note},
        {"handed over", liveRunner(), State::completed, std::nullopt},
        {"no runner", std::nullopt, State::completed, std::nullopt},
        {"still deciding", deciding, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        auto record = makeRecord(Kind::lifecycle, State::running, kVM);
        record.title = "Started (headless) \"secure\"";
        OperationStore().update(record);
        // As in the outcome table, the pause keeps the saved record's number from lying above the
        // second store's start.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        OperationStore store;
        const auto start = store.lastSequence();
        std::vector<DurableOperationRecord> changes;
        store.setOnChange([&](const DurableOperationRecord& r) { changes.push_back(r); });
        FakeSeams seams;
        seams.runner = c.runner;
        recoverDurableOperations(store, start, seams);
        if (!c.ended) {
            EXPECT_TRUE(changes.empty());
            EXPECT_EQ(store.load(record.id)->state, State::running);
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].id, record.id);
        EXPECT_EQ(changes[0].state, *c.ended);
        EXPECT_EQ(changes[0].errorMessage, c.errorMessage);
        // Final records move to the history and lose their live file, so load finds none.
        EXPECT_FALSE(store.load(record.id));
        // The runner's record alone decides here; no status command is sent, unlike for snapshots
        // and transfers.
        EXPECT_TRUE(seams.sent.empty()) << "nothing asked of the runner";
    }
}

// Both installer kinds give the same wording. An image without a location ends after its source;
// the form with a location is checked through the log line of the resumed download.
TEST(OperationRecoveryTexts, DownloadDescriptions) {
    using K = InterruptedDownload::Kind;
    EXPECT_EQ(interruptedDownloadDescription({K::installerFromCatalogue, "macOS 15.1", std::nullopt}),
              "installer macOS 15.1");
    EXPECT_EQ(interruptedDownloadDescription({K::installerReference, "Sequoia.ipsw", std::nullopt}),
              "installer Sequoia.ipsw");
    EXPECT_EQ(interruptedDownloadDescription({K::cloudImage, "https://example.test/a.img", std::nullopt}),
              "image https://example.test/a.img");
}

// The follow-up receives the VM's id and settles the record later, so the recovery itself must
// save nothing: no change is announced and the state stays running.
TEST_F(OperationRecoveryTest, InstallationIsHandedOnAndUntouched) {
    const auto record = leftBehind(Kind::installMacOS, State::running, kVM);
    recover();
    EXPECT_TRUE(changes_.empty());
    EXPECT_EQ(seams_.installs, std::vector<std::string>{kVM});
    EXPECT_EQ(current().load(record.id)->state, State::running);
}

TEST_F(OperationRecoveryTest, RecordsMadeSinceThisStartAreLeftAlone) {
    const auto old = leftBehind(Kind::clone, State::running, kVM);
    // current() opens the store and notes start_ before this update runs, so the new record's
    // number is start_ + 1 and lies above the limit.
    const auto fresh = current().update(makeRecord(Kind::clone, State::running, kVM));
    // Saving the fresh record was itself announced; dropping that leaves just the recovery's
    // changes to count.
    changes_.clear();
    recover();
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0].id, old.id);
    EXPECT_EQ(current().load(fresh.id)->state, State::running);
}

TEST_F(OperationRecoveryTest, NewestFirstAndAVanishedRecordIsSkippedSilently) {
    auto older = makeRecord(Kind::clone, State::running, kVM);
    older.updatedAt = Date::fromMillisecondsSince1970(1'700'000'000'000);
    auto gone = makeRecord(Kind::snapshotRevert, State::running, kVM);
    leftBehind(older);
    // update stamps updatedAt at each save, so pauses between the saves are what give the three
    // records a definite order.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto newer = leftBehind(makeRecord(Kind::clone, State::running, kVM));
    // The oldest record: the revert deletes its own file while its VM is looked up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Saved last, this record has the newest updatedAt and is settled first. The clones follow,
    // newer before older.
    leftBehind(gone);
    seams_.deleteOnLookup = OperationStore::recordPath(gone.id);
    recover();
    std::vector<UUID> order;
    for (const auto& change : changes_) order.push_back(change.id);
    EXPECT_EQ(order, (std::vector<UUID>{newer.id, older.id}));
    // The one lookup belongs to the revert; the clones are settled without looking for their VM.
    EXPECT_EQ(seams_.findCalls, 1);
    // The fake returns no bundle after deleting the file, so there is nothing to ask a revert
    // outcome about.
    EXPECT_EQ(seams_.revertCalls, 0);
    EXPECT_TRUE(seams_.logLines.empty());
}

// Opening a store creates no file or folder, and loadAll takes a folder it can't open as holding
// no records.
TEST_F(OperationRecoveryTest, EmptyStoreChangesNothing) {
    recover();
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(seams_.logLines.empty());
    EXPECT_EQ(seams_.findCalls, 0);
}

TEST_F(OperationRecoveryTest, EachChangeIsOneActivityEvent) {
    leftBehind(Kind::createVM, State::cancelling, std::nullopt);
    leftBehind(Kind::clone, State::running, kVM);
    EventFanout fanout(1000, [] { return std::vector<ServiceEvent>{}; }, [](const std::string&) {});
    // Replaces the fixture's callback, so changes_ stays empty here and the events are read from
    // the fan-out. The callback refers to a local object, so no change may go through this store
    // after the test body ends.
    current().setOnChange([&](const DurableOperationRecord& record) { publishOperationChange(&fanout, record); });
    recover();
    const auto events = fanout.recentEvents();
    // Each of the two records is settled with one change, cancelled for the first and failed for
    // the second, so two events are expected.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) EXPECT_EQ(event.kind, "activityChanged");
    // Before the fan-out exists a change sends nothing and fails nothing.
    publishOperationChange(nullptr, makeRecord(Kind::clone, State::failed, kVM));
}

}  // namespace
}  // namespace corvane::service
