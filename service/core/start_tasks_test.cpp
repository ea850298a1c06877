/*
 * Runs a start's record through its states, first as a plain mapping, then through a real
 * OperationStore in a temporary home. The runner's record is a value the test hands out and swaps,
 * so the firmware's decision falls where a test wants it. An open record is looked up with `load`;
 * an ended one has left there and is read back from the history file by `history`, and the store
 * tests check both places.
 */
#include "service/core/start_tasks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using State = DurableOperationState;

constexpr const char* kVM = "5A7C2E10-3B4D-4F6A-8C9E-0D1F2A3B4C5D";
const std::string kNote = "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key "
                          "the firmware trusts has signed. Turn Secure Boot off in the virtual machine's settings, or "
                          "install a boot loader signed for Secure Boot, then start it again.";

// A start that came out done at once: completed, instantaneous, with a completion time. So an open
// start in a result shows that the mapping undid all three.
DurableOperationRecord startRecord() {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = kVM;
    record.vmName = "secure";
    record.kind = DurableOperationKind::lifecycle;
    record.state = State::completed;
    record.isInstantaneous = true;
    record.title = "Started (headless) \"secure\"";
    record.detail = "running";
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    return record;
}

// `pending` left unset has to count the same as false.
RunnerRecord runner(std::optional<bool> pending, std::optional<std::string> note = std::nullopt) {
    RunnerRecord record;
    record.vmID = kVM;
    record.pid = 4242;
    record.socketPath = "/run/x.ctl";
    record.bootPending = pending;
    record.bootNote = std::move(note);
    return record;
}

// The finished records in the history, oldest first.
std::vector<DurableOperationRecord> history() {
    // One JSON record per line. Before the first record has ended the file may not exist; the
    // stream then gives no lines and the result is empty.
    std::vector<DurableOperationRecord> records;
    std::ifstream in(OperationStore::historyPath());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) records.push_back(decodeJSON<DurableOperationRecord>(line));
    return records;
}

// A start's record as the runner's record leaves it at the reply.
TEST(StartTasks, TheRecordOfAStartIsOpenWhileTheFirmwareDecidesAndFailedWithWhyOnceItRefused) {
    struct Case {
        const char* name;
        std::optional<RunnerRecord> runner;
        State state;
        bool instantaneous;
        std::optional<std::string> error;
        std::string detail;
    };
    // The first three leave the record as it came. The last has a note and an open boot together,
    // and the note wins.
    const std::vector<Case> cases = {
        {"no runner", std::nullopt, State::completed, true, std::nullopt, "running"},
        {"nothing open", runner(std::nullopt), State::completed, true, std::nullopt, "running"},
        {"open said false", runner(false), State::completed, true, std::nullopt, "running"},
        {"open", runner(true), State::running, false, std::nullopt, std::string(kStartAwaitingBootDetail)},
        {"refused", runner(std::nullopt, kNote), State::failed, true, kNote, "running"},
        {"refused, still open", runner(true, kNote), State::failed, true, kNote, "running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DurableOperationRecord settled = settledStartRecord(startRecord(), c.runner);
        EXPECT_EQ(settled.state, c.state);
        EXPECT_EQ(settled.isInstantaneous, c.instantaneous);
        EXPECT_EQ(settled.errorMessage, c.error);
        EXPECT_EQ(settled.detail, std::optional<std::string>(c.detail));
        // Open is the one state without a completion time; a refused start keeps the one it came
        // with.
        EXPECT_EQ(settled.completedAt.has_value(), c.state != State::running);
    }
}

// Through the store: an open start stays open while the runner says the
// firmware has yet to decide, then ends once, failed with the note or done;
// another VM's open task, and records of other kinds, are left as they are.
TEST(StartTasks, AnOpenStartEndsOnceWithTheFirmwaresDecisionOrItsRunnersEnd) {
    struct Case {
        const char* name;
        std::optional<RunnerRecord> decided;
        State state;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"refused", runner(std::nullopt, kNote), State::failed, kNote},
        {"handed over", runner(std::nullopt), State::completed, std::nullopt},
        {"the runner ended", std::nullopt, State::completed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home per case, so that the history counts below start from nothing.
        testing::TempHome home;
        OperationStore store;
        std::optional<RunnerRecord> current = runner(true);
        // Captured by reference: setting `current` later changes what both calls see, like a
        // runner that rewrites its record.
        const auto read = [&] { return current; };
        DurableOperationRecord start = startRecord();
        recordStartTask(store, start, read);
        DurableOperationRecord other = startRecord();
        other.vmID = "11111111-2222-4333-8444-555555555555";
        recordStartTask(store, other, read);
        DurableOperationRecord snapshot = startRecord();
        // Same VM and open as well, so its kind is all that keeps settleStartTasks from ending it.
        snapshot.kind = DurableOperationKind::snapshot;
        snapshot.state = State::running;
        store.update(snapshot);
        ASSERT_EQ(store.load(start.id)->state, State::running) << "open while the firmware decides";
        EXPECT_TRUE(history().empty());

        // The firmware hasn't decided, so this call must return without touching a record.
        settleStartTasks(store, kVM, read);
        EXPECT_EQ(store.load(start.id)->state, State::running) << "still undecided";

        // From here the three cases differ: a note, no open boot, or no record at all, and each
        // has to end the task.
        current = c.decided;
        // A runner's exit names the VM in lower case: the same VM.
        settleStartTasks(store, "5a7c2e10-3b4d-4f6a-8c9e-0d1f2a3b4c5d", read);
        EXPECT_FALSE(store.load(start.id)) << "ended: in the history only";
        const auto ended = history();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].id, start.id);
        EXPECT_EQ(ended[0].state, c.state);
        EXPECT_EQ(ended[0].errorMessage, c.error);
        EXPECT_EQ(ended[0].detail, std::optional<std::string>("running"));
        EXPECT_EQ(ended[0].title, start.title);
        EXPECT_EQ(store.load(other.id)->state, State::running) << "another VM's start is its own";
        EXPECT_EQ(store.load(snapshot.id)->state, State::running);

        // The record is no longer open, so a repeated call finds nothing to end and adds no second
        // line.
        settleStartTasks(store, kVM, read);
        EXPECT_EQ(history().size(), 1u) << "ended once";
    }
}

// A firmware that decided before the start's record was written: the record
// is written already settled.
TEST(StartTasks, AStartWhoseFirmwareDecidedBeforeItsRecordIsWrittenEnded) {
    testing::TempHome home;
    OperationStore store;
    const DurableOperationRecord start = startRecord();
    // The one read inside recordStartTask already finds the note, so the record goes in as failed
    // and lands in the history without settleStartTasks.
    recordStartTask(store, start, [] { return std::optional<RunnerRecord>(runner(std::nullopt, kNote)); });
    EXPECT_FALSE(store.load(start.id));
    const auto ended = history();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].state, State::failed);
    EXPECT_EQ(ended[0].errorMessage, std::optional<std::string>(kNote));
}

}  // namespace
}  // namespace corvane::service
