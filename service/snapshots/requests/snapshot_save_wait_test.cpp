/*
 * Runs waitForSnapshotSaved against a real record store and snapshot folder in a temporary home,
 * with the server, the runner and the subscribers replaced by seams. A test opens a record, starts
 * the wait on the global queue and then moves a manual clock by one poll interval at a time,
 * changing the world between polls. The wait runs beside the test, so state that both touch sits
 * behind a mutex or in an atomic. What the wait did is read back from the operation history, the
 * store and the recorded events.
 */
#include "service/snapshots/requests/snapshot_save_wait.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/task.h"
#include "service/dispatch/testing/stand_in_runner.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using State = DurableOperationState;

// The wait on a manual clock: each poll's sleep falls due when the test
// advances the clock, so an hour of polls passes in an instant.
class SnapshotSaveWaitTest : public ::testing::Test {
public:
    // The seams read the fixture's fields when they are called, so a test can change the runner,
    // the reply or the server while the wait runs. The seams themselves are copied by start():
    // replacing one has to come before it.
    SnapshotSaveWaitTest() : announced_(store_) {
        const VMItem vm = makeVM("dev");
        vm_ = vm.libraryItem();
        runner_.vmID = vm_.config.id.string();
        runner_.pid = 4242;
        runner_.socketPath = (home_.home() / "none.ctl").string();

        // A null hold makes the wait return at its next step without touching the record.
        seams_.holdServer = [this] { return serverGone_ ? nullptr : server_; };
        seams_.updates = updates_;
        seams_.hasSnapshot = [](const std::string& id, const fs::path& bundle) {
            return ServiceSnapshotStore{}.hasSnapshot(id, bundle);
        };
        seams_.runnerRecord = [this](const std::string&) -> std::optional<RunnerRecord> {
            const std::lock_guard guard(lock_);
            return liveRunner_;
        };
        // This lambda is a coroutine and reaches the fixture through its own captures, so the
        // lambda object must outlive the call. It does, because the wait keeps its copy of the
        // seams in its own frame.
        seams_.askRunner = [this](const RunnerRecord& runner, const std::string& id) -> asio::awaitable<Json> {
            Json reply;
            {
                const std::lock_guard guard(lock_);
                asked_.push_back({runner.socketPath, id});
                reply = runnerReply_;
            }
            // A null reply plays an exchange that failed. The wait catches the exception and polls
            // on, unlike a reply with an empty list, which ends it.
            if (reply.is_null()) throw std::runtime_error("read() failed: Connection reset by peer");
            co_return reply;
        };
        seams_.publish = [this](ServiceEvent event) {
            const std::lock_guard guard(lock_);
            events_.push_back(std::move(event));
        };
        // By default the live runner has the pid the wait was given, so the wait keeps polling
        // until a test changes something.
        liveRunner_ = runner_;
    }

    // A running snapshot operation of the VM.
    void open(State state = State::running) {
        // The record has to be in the store before the first poll falls due; without it the wait
        // ends there and writes nothing. Opening it as cancelling plays a cancel that was asked
        // for but not yet carried out.
        DurableOperationRecord record;
        record.id = operation_;
        record.vmID = vm_.config.id.string();
        record.kind = DurableOperationKind::snapshot;
        record.state = state;
        record.title = "Create live snapshot";
        record.detail = "Still saving; taking longer than usual";
        record.mode = "diskAndMemory";
        record.runnerPID = runner_.pid;
        record.createdAt = record.updatedAt = Date::now();
        (void)updates_->update(record);
    }
    // The snapshot folder the runner writes, under the id's text as given.
    void writeSnapshot(const std::string& id) {
        const fs::path folder = vm_.bundle / "snapshots" / id;
        fs::create_directories(folder);
        platform::writeFileAtomically(folder / "meta.json",
                                      Json{{"id", id}, {"vmID", vm_.config.id.string()}, {"name", "live"}}.dump());
    }

    // Copies the seams, id, VM and runner into the wait, so later changes to those four fields
    // don't reach it. Tests that loop let one wait end before they start the next.
    void start() { task_ = dispatch::spawn(dispatch::Queue::global(), waitForSnapshotSaved(seams_, operation_, vm_, runner_)); }
    // Lets `polls` polls run; false when the wait ended before.
    bool poll(int polls = 1) {
        for (int i = 0; i < polls; ++i) {
            // The sleep must be registered before the clock moves. Advanced too early, the clock
            // would pass with no timer to fire, and the sleep would then count its 2 s from the
            // later time. On return the last poll has been released but may still be working.
            if (!clock_->waitForPendingTimers(1, 20s)) return false;
            clock_->advance(kSnapshotSavePollInterval);
        }
        return true;
    }
    // Runs polls until the wait ends; the number of polls it took.
    int untilEnded(int limit = 2000) {
        // The default limit of 2000 leaves room above the 1800 polls that fill the hour.
        for (int polls = 0; polls < limit; ++polls) {
            // A wait that has ended registers no further timer, so this looks in short 10 ms turns
            // for either a new sleep or the end of the task.
            while (!task_.isDone() && clock_->pendingTimers() == 0)
                if (clock_->waitForPendingTimers(1, 10ms)) break;
            if (task_.isDone()) return polls;
            clock_->advance(kSnapshotSavePollInterval);
        }
        ADD_FAILURE() << "the wait didn't end";
        return limit;
    }
    // Finds records that reached the history; an operation that is still open gives none.
    std::optional<DurableOperationRecord> finished() {
        for (const auto& record : history())
            if (record.id == operation_) return record;
        return std::nullopt;
    }
    std::vector<ServiceEvent> events() {
        const std::lock_guard guard(lock_);
        return events_;
    }
    void setRunnerReply(Json reply) {
        const std::lock_guard guard(lock_);
        runnerReply_ = std::move(reply);
    }
    void setLiveRunner(std::optional<RunnerRecord> runner) {
        const std::lock_guard guard(lock_);
        liveRunner_ = std::move(runner);
    }

    testing::TempHome home_;
    // Members are built in this order: the clock before the scope that installs it, and the store
    // before the two members that are constructed from it.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock_{clock_};
    OperationStore store_;
    AnnouncedRecords announced_;
    std::shared_ptr<OperationUpdates> updates_ = std::make_shared<OperationUpdates>(store_);
    // Stands for the server. The wait only tests the hold for null, so the value behind it is of
    // no account.
    std::shared_ptr<const void> server_ = std::make_shared<int>(0);
    std::atomic<bool> serverGone_{false};
    LibraryItem vm_;
    RunnerRecord runner_;
    UUID operation_ = UUID::random();
    SnapshotSaveWaitSeams seams_;
    dispatch::Task<void> task_;

    // Guards the fields below it, which the seams use from the wait's side. Don't hold it while
    // waiting for the wait to go on, since its next seam call would block.
    std::mutex lock_;
    std::optional<RunnerRecord> liveRunner_;
    // One listed operation means the runner is still busy. The id "x" needn't match, because the
    // wait only looks whether the list is empty.
    Json runnerReply_ = Json{{"ok", true}, {"result", {{"operations", Json::array({Json{{"id", "x"}}})}}}};
    std::vector<std::pair<std::string, std::string>> asked_;
    std::vector<ServiceEvent> events_;
};

TEST_F(SnapshotSaveWaitTest, ASnapshotThereAtTheFirstPollCompletesTheOperationAndAnnouncesTheList) {
    open();
    writeSnapshot(operation_.string());
    start();
    // The clock hasn't moved yet, so the wait can't have got past its first sleep.
    EXPECT_TRUE(store_.load(operation_)) << "nothing is written before the first poll";
    EXPECT_EQ(untilEnded(), 1);
    const auto record = finished();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, State::completed);
    EXPECT_EQ(record->detail, "Snapshot created");
    EXPECT_EQ(record->resultID, operation_.string());
    EXPECT_EQ(record->fractionCompleted, 1.0);
    // The wait's own change sets neither the completion time nor the sequence, so these checks
    // cover what the record update adds to it.
    EXPECT_TRUE(record->completedAt);
    EXPECT_FALSE(record->errorMessage);
    EXPECT_EQ(record->sequence, store_.lastSequence());
    const auto published = events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].kind, "snapshotListChanged");
    EXPECT_EQ(published[0].vmID, vm_.config.id.string());
    EXPECT_FALSE(published[0].state);
    EXPECT_FALSE(published[0].sequence);
    // The record's own announcement came first.
    EXPECT_EQ(announced_.all().back().state, State::completed);
}

TEST_F(SnapshotSaveWaitTest, ASnapshotWhoseIdDiffersOnlyInCaseCounts) {
    open();
    std::string lower = operation_.string();
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    writeSnapshot(lower);
    start();
    (void)untilEnded();
    EXPECT_EQ(finished()->state, State::completed);
}

TEST_F(SnapshotSaveWaitTest, TheRunnerIsAskedEachPollUntilTheSnapshotTurnsUp) {
    open();
    start();
    ASSERT_TRUE(poll(3));
    // The fourth sleep being registered proves that the third poll is over, so exactly three
    // questions have been asked.
    ASSERT_TRUE(clock_->waitForPendingTimers(1, 20s));
    {
        const std::lock_guard guard(lock_);
        ASSERT_EQ(asked_.size(), 3u);
        EXPECT_EQ(asked_[0].first, runner_.socketPath);
        EXPECT_EQ(asked_[0].second, operation_.string());
    }
    EXPECT_EQ(store_.load(operation_)->state, State::running) << "nothing is written while it polls";
    writeSnapshot(operation_.string());
    (void)untilEnded();
    EXPECT_EQ(finished()->state, State::completed);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(SnapshotSaveWaitTest, ARunnerThatStoppedFailsOrCancelsTheOperation) {
    struct Case {
        const char* what;
        std::function<void(SnapshotSaveWaitTest&)> stop;
        State openState;
        State finalState;
        const char* detail;
        std::optional<std::string> error;
    };
    const auto gone = [](SnapshotSaveWaitTest& test) { test.setLiveRunner(std::nullopt); };
    // Same VM and socket but pid 4343 instead of 4242: the pid alone tells the wait that its
    // runner is gone.
    const auto replaced = [](SnapshotSaveWaitTest& test) {
        RunnerRecord other = test.runner_;
        other.pid = 4343;
        test.setLiveRunner(other);
    };
    const auto idle = [](SnapshotSaveWaitTest& test) {
        test.setRunnerReply(Json{{"ok", true}, {"result", {{"operations", Json::array()}}}});
    };
    const std::vector<Case> cases{
        {"runner gone", gone, State::running, State::failed, "Snapshot failed", kSnapshotRunnerStoppedMessage},
        {"runner replaced", replaced, State::running, State::failed, "Snapshot failed",
         kSnapshotRunnerStoppedMessage},
        {"runner idle", idle, State::running, State::failed, "Snapshot failed", kSnapshotRunnerStoppedMessage},
        {"gone while cancelling", gone, State::cancelling, State::cancelled, "Cancelled", std::nullopt},
        {"idle while cancelling", idle, State::cancelling, State::cancelled, "Cancelled", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The history keeps the records of earlier cases and finished() searches by id, so each
        // case needs an id of its own.
        operation_ = UUID::random();
        setLiveRunner(runner_);
        setRunnerReply(Json{{"ok", true}, {"result", {{"operations", Json::array({Json{{"id", "x"}}})}}}});
        open(c.openState);
        start();
        ASSERT_TRUE(poll(2));
        c.stop(*this);
        // The second poll may still be running when the runner stops. It then either notices at
        // once (0 more polls) or leaves it to the next one (1 more).
        EXPECT_LE(untilEnded(), 1);
        const auto record = finished();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, c.finalState);
        EXPECT_EQ(record->detail, c.detail);
        EXPECT_EQ(record->errorMessage, c.error);
        EXPECT_TRUE(record->completedAt);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(SnapshotSaveWaitTest, ASnapshotWrittenAfterAllCompletesEvenWhenCancelAsked) {
    open(State::cancelling);
    start();
    ASSERT_TRUE(poll());
    // Written before the runner disappears: even a poll that missed the snapshot and then finds no
    // runner is followed by a last look, which sees it. A saved snapshot outranks the cancel, so
    // the record ends completed.
    writeSnapshot(operation_.string());
    setLiveRunner(std::nullopt);
    (void)untilEnded();
    EXPECT_EQ(finished()->state, State::completed);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(SnapshotSaveWaitTest, AnUnansweringRunnerIsFollowedForAnHour) {
    struct Case {
        State openState;
        bool snapshotAtTheEnd;
        State finalState;
        std::optional<std::string> error;
    };
    for (const Case& c : {Case{State::running, false, State::failed, kSnapshotTimedOutMessage},
                          Case{State::cancelling, false, State::cancelled, std::nullopt},
                          Case{State::running, true, State::completed, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(c.finalState));
        operation_ = UUID::random();
        open(c.openState);
        // The runner refuses or can't be reached, while its record stays.
        setRunnerReply(Json{{"ok", false}, {"error", "busy"}});
        const bool writeAtTheEnd = c.snapshotAtTheEnd;
        // Poll 1800 starts at 3598 s, wakes at 3600 s and takes look 1800; the deadline then ends
        // the loop. Look 1801 is the one after the loop, so the snapshot appears just in time for
        // that last check alone.
        std::atomic<int> looks{0};
        const std::string id = operation_.string();
        seams_.hasSnapshot = [&, writeAtTheEnd, id](const std::string& asked, const fs::path& bundle) {
            // The polls' looks, then the final check's.
            if (writeAtTheEnd && ++looks > 1800) writeSnapshot(id);
            return ServiceSnapshotStore{}.hasSnapshot(asked, bundle);
        };
        start();
        ASSERT_TRUE(poll(900));
        // From here the question throws instead of being refused. Neither answer says that the
        // runner stopped, so the wait goes on to its deadline.
        setRunnerReply(Json());  // the exchange fails outright
        const int rest = untilEnded();
        // 3600 s of 2 s polls; the deadline is checked after each poll.
        EXPECT_EQ(900 + rest, 1800);
        const auto record = finished();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, c.finalState);
        EXPECT_EQ(record->errorMessage, c.error);
    }
}

TEST_F(SnapshotSaveWaitTest, ARecordFinishedOrRemovedByAnotherPartyEndsTheWaitWithoutAWrite) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "cancelled");
        operation_ = UUID::random();
        open();
        start();
        ASSERT_TRUE(poll());
        if (removed) {
            fs::remove(OperationStore::recordPath(operation_));
        } else {
            (void)updates_->mutate(operation_, [](DurableOperationRecord& record) {
                record.state = State::cancelled;
                record.detail = "Cancelled";
            });
        }
        // Counted after the other party's change, so a cancelled record's own entry is included
        // and any growth would come from the wait.
        const std::size_t before = history().size();
        // Must follow the change to the record. A poll under way that sees this snapshot then
        // finds the record closed in the check after the loop, and so announces nothing.
        writeSnapshot(operation_.string());
        EXPECT_LE(untilEnded(), 1);
        EXPECT_EQ(history().size(), before);
        if (!removed) {
            EXPECT_EQ(finished()->detail, "Cancelled");
        }
    }
    EXPECT_TRUE(events().empty());
}

// The final update decides again under the store's lock: a record another
// party finished between the final look and the update stays as they left it.
TEST_F(SnapshotSaveWaitTest, TheFinalUpdateLeavesARecordFinishedInTheGap) {
    open();
    writeSnapshot(operation_.string());
    std::atomic<int> looks{0};
    seams_.hasSnapshot = [&](const std::string&, const fs::path&) {
        // Look 1 ends the polling. Look 2 comes after the wait has last checked that the record is
        // open and before its final change, so finishing the record here lands exactly in that
        // gap. The wait doesn't hold the store's lock at that point, so the update can go through.
        if (++looks == 2)
            (void)updates_->mutate(operation_, [](DurableOperationRecord& record) {
                record.state = State::failed;
                record.detail = "Cancellation failed";
                record.errorMessage = "read() failed: timed out";
            });
        return true;
    };
    start();
    (void)untilEnded();
    // Collects every entry of the operation, since finished() stops at the first and would miss a
    // second one written by the wait.
    std::vector<DurableOperationRecord> lines;
    for (const auto& record : history())
        if (record.id == operation_) lines.push_back(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].state, State::failed);
    EXPECT_EQ(lines[0].detail, "Cancellation failed");
    // The snapshot is there all the same, so the list is announced.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(SnapshotSaveWaitTest, WithoutAnEndpointTheRecordStillCompletes) {
    // Calling an empty std::function throws, so the wait has to test the seam before it announces.
    seams_.publish = nullptr;
    open();
    writeSnapshot(operation_.string());
    start();
    (void)untilEnded();
    EXPECT_EQ(finished()->state, State::completed);
    EXPECT_TRUE(events().empty());
}

TEST_F(SnapshotSaveWaitTest, AServerThatIsGoneEndsTheWaitWithoutAWrite) {
    open();
    start();
    ASSERT_TRUE(poll());
    // Set before the snapshot is written: a poll that already sees the snapshot still fails to get
    // the hold it needs to finish the record.
    serverGone_ = true;
    writeSnapshot(operation_.string());
    EXPECT_LE(untilEnded(), 1);
    EXPECT_FALSE(finished());
    EXPECT_EQ(store_.load(operation_)->state, State::running);
    EXPECT_TRUE(events().empty());
}

// The question goes over the runner's control socket as "operationStatus"
// with the id alone; an empty list of operations means it stopped.
TEST_F(SnapshotSaveWaitTest, TheRunnerIsAskedOverItsSocket) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    runner.reply("operationStatus", R"({"ok":true,"result":{"operations":[]}})");
    runner_ = runner.record();
    setLiveRunner(runner_);
    // Without this seam the wait asks through RunnerClient.
    seams_.askRunner = nullptr;
    open();
    start();
    (void)untilEnded();
    const auto requests = runner.requests();
    // The first reply already lists no operation, so the wait ends without asking again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["command"], "operationStatus");
    EXPECT_EQ(requests[0]["arguments"], Json::array({operation_.string()}));
    EXPECT_EQ(finished()->errorMessage, kSnapshotRunnerStoppedMessage);
}

}  // namespace
}  // namespace corvane::service
