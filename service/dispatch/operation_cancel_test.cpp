// The status and cancel requests against a real operation store in a
// temporary home, and a stand-in runner (a live process named like the
// runner, whose control socket a thread of the test serves).
#include "service/dispatch/operation_cancel.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/cancelled_operations.h"
#include "service/core/operation_store.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

using dispatch_testing::StandInRunner;
using Kind = DurableOperationKind;
using State = DurableOperationState;

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class OperationCancelTest : public ::testing::Test {
protected:
    OperationCancelTest() {
        vm_.id = UUID::random();
        vm_.name = "Build";
        store_.setOnChange([this](const DurableOperationRecord& record) { announced_.push_back(record); });
        context_.store = &store_;
        context_.updates = &updates_;
        context_.cancelMacOSInstall = [this](const std::string& vmID, const UUID& operationID) {
            installCancels_.emplace_back(vmID, operationID);
        };
    }

    DurableOperationRecord open(Kind kind, std::optional<std::string> vmID, State state = State::running) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = kind;
        record.state = state;
        record.title = "Task of the test";
        record.vmID = std::move(vmID);
        record.origin = TaskOrigin::cli;
        const DurableOperationRecord stored = store_.update(record);
        announced_.clear();
        return stored;
    }

    LifecyclePayload cancel(const std::string& id) { return handleCancelOperation(context_, id); }

    std::string failureOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }

    // The record's state changes as announced, with their details.
    std::vector<std::pair<State, std::string>> changes() const {
        std::vector<std::pair<State, std::string>> seen;
        for (const DurableOperationRecord& record : announced_) seen.emplace_back(record.state, record.detail.value_or(""));
        return seen;
    }

    testing::TempHome home_;
    testing::TempDir runnerFolder_;
    VMConfig vm_;
    OperationStore store_;
    OperationUpdates updates_{store_};
    OperationCancelContext context_;
    std::vector<DurableOperationRecord> announced_;
    std::vector<std::pair<std::string, UUID>> installCancels_;
};

TEST_F(OperationCancelTest, StatusReportsTheOpenRecordWhateverTheLetterCaseOfItsId) {
    DurableOperationRecord record = open(Kind::snapshot, vm_.id.string());
    const OperationStatusPayload payload = handleOperationStatus(store_, lowercase(record.id.string()));
    EXPECT_EQ(payload.operation.id, record.id.string());
    EXPECT_EQ(payload.operation.kind, "snapshot");
    EXPECT_EQ(payload.operation.state, "running");
    EXPECT_EQ(payload.operation.vmID, vm_.id.string());
    EXPECT_EQ(payload.operation.origin, "cli");
    EXPECT_FALSE(payload.operation.completedAt.has_value());
    EXPECT_TRUE(announced_.empty()) << "a status request changes nothing";
}

TEST_F(OperationCancelTest, StatusRefusesTextThatIsNoIdAndRepeatsAnUnknownIdAsSent) {
    EXPECT_EQ(failureOf([&] { handleOperationStatus(store_, "OP-1"); }), "operationStatus requires an operation UUID.");
    const std::string unknown = lowercase(UUID::random().string());
    EXPECT_EQ(failureOf([&] { handleOperationStatus(store_, unknown); }), "Operation not found: " + unknown);

    // A finished operation has left the open records for the history.
    DurableOperationRecord record = open(Kind::clone, vm_.id.string());
    record.state = State::completed;
    store_.update(record);
    EXPECT_EQ(failureOf([&] { handleOperationStatus(store_, record.id.string()); }),
              "Operation not found: " + record.id.string());
}

TEST_F(OperationCancelTest, AnUnreadableRecordIsTheRequestsErrorAndStaysAsItIs) {
    const UUID id = UUID::random();
    std::filesystem::create_directories(OperationStore::folder());
    platform::writeFileAtomically(OperationStore::recordPath(id), "{ not json");
    for (const auto& request : std::vector<std::function<void()>>{[&] { handleOperationStatus(store_, id.string()); },
                                                                   [&] { cancel(id.string()); }}) {
        const std::string error = failureOf(request);
        EXPECT_NE(error, "(no error)");
        EXPECT_EQ(error.find("Operation not found"), std::string::npos) << error;
    }
    EXPECT_EQ(platform::tryReadFile(OperationStore::recordPath(id)), "{ not json");
    EXPECT_TRUE(announced_.empty());
}

TEST_F(OperationCancelTest, CancelRefusesTextThatIsNoIdAndAnUnknownOperation) {
    EXPECT_EQ(failureOf([&] { cancel("not-an-id"); }), "cancelOperation requires an operation UUID.");
    const std::string unknown = lowercase(UUID::random().string());
    EXPECT_EQ(failureOf([&] { cancel(unknown); }), "Operation not found: " + unknown);
    EXPECT_TRUE(announced_.empty());
}

TEST_F(OperationCancelTest, AFinishedRecordStillOnFileIsAnsweredWithItsStateAndNotWritten) {
    for (const auto& [state, name] : std::vector<std::pair<State, std::string>>{
             {State::completed, "completed"}, {State::failed, "failed"}, {State::cancelled, "cancelled"}}) {
        SCOPED_TRACE(name);
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = Kind::snapshot;
        record.state = state;
        record.title = "Left on file";
        record.vmID = vm_.id.string();
        record.createdAt = record.updatedAt = Date::now();
        std::filesystem::create_directories(OperationStore::folder());
        const std::string bytes = encodeJSON(record);
        platform::writeFileAtomically(OperationStore::recordPath(record.id), bytes);

        const LifecyclePayload payload = cancel(record.id.string());
        EXPECT_EQ(payload.state, name);
        EXPECT_FALSE(payload.runner.has_value());
        EXPECT_FALSE(payload.runnerResponse.has_value());
        EXPECT_EQ(platform::tryReadFile(OperationStore::recordPath(record.id)), bytes);
    }
    EXPECT_TRUE(announced_.empty());
}

TEST_F(OperationCancelTest, WorkWithoutAVMIsMarkedAndFlaggedForItsDownload) {
    const DurableOperationRecord pull = open(Kind::imagePull, std::nullopt);
    EXPECT_FALSE(cancelledOperationIDs().contains(pull.id));
    const LifecyclePayload payload = cancel(lowercase(pull.id.string()));
    EXPECT_EQ(payload.state, "cancelling");
    EXPECT_FALSE(payload.runner.has_value());
    EXPECT_FALSE(payload.runnerResponse.has_value());
    EXPECT_TRUE(cancelledOperationIDs().contains(pull.id));
    EXPECT_EQ(store_.load(pull.id)->state, State::cancelling);
    EXPECT_EQ(changes(), (std::vector<std::pair<State, std::string>>{{State::cancelling, "Cancellation requested"}}));
    // The download's own end takes the id out again.
    endOperationScope(std::nullopt, pull.id);
    EXPECT_FALSE(cancelledOperationIDs().contains(pull.id));
}

TEST_F(OperationCancelTest, AMacOSInstallationIsStoppedByTheServiceAndAnsweredCancelled) {
    const DurableOperationRecord install = open(Kind::installMacOS, vm_.id.string());
    const LifecyclePayload payload = cancel(install.id.string());
    EXPECT_EQ(payload.state, "cancelled");
    EXPECT_FALSE(payload.runner.has_value());
    EXPECT_FALSE(payload.runnerResponse.has_value());
    ASSERT_EQ(installCancels_.size(), 1u);
    EXPECT_EQ(installCancels_[0].first, vm_.id.string());
    EXPECT_EQ(installCancels_[0].second, install.id);
    EXPECT_EQ(changes(), (std::vector<std::pair<State, std::string>>{{State::cancelling, "Cancellation requested"}}));
    EXPECT_FALSE(cancelledOperationIDs().contains(install.id));
}

TEST_F(OperationCancelTest, ALiveSnapshotWhoseRunnerAcceptsEndsCancelled) {
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("cancelSnapshot", R"({"ok":true,"result":{"state":"cancelling"}})");
    DurableOperationRecord snapshot = open(Kind::snapshot, vm_.id.string());
    snapshot.runnerPID = runner.record().pid;
    snapshot = store_.update(snapshot);
    announced_.clear();

    const LifecyclePayload payload = cancel(lowercase(snapshot.id.string()));
    EXPECT_EQ(payload.state, "cancelling");
    ASSERT_TRUE(payload.runner.has_value());
    EXPECT_EQ(payload.runner->vmID, vm_.id.string());
    EXPECT_EQ(payload.runner->pid, runner.record().pid);
    EXPECT_EQ(payload.runner->socketPath, runner.record().socketPath);
    EXPECT_EQ(payload.runner->startedAt, formatISO8601Fractional(runner.record().startedAt));
    ASSERT_TRUE(payload.runnerResponse.has_value());
    EXPECT_TRUE(payload.runnerResponse->ok);
    ASSERT_TRUE(payload.runnerResponse->result.has_value());
    EXPECT_EQ(toJSON(*payload.runnerResponse->result), (Json{{"state", "cancelling"}}));
    EXPECT_FALSE(payload.runnerResponse->error.has_value());

    // The command names the operation by its canonical upper-case id.
    const std::vector<Json> sent = runner.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"command", "cancelSnapshot"}, {"arguments", {"--operation-id", snapshot.id.string()}}}));
    EXPECT_EQ(changes(), (std::vector<std::pair<State, std::string>>{{State::cancelling, "Cancellation requested"},
                                                                       {State::cancelled, "Cancelled"}}));
    EXPECT_EQ(store_.load(snapshot.id), std::nullopt) << "the finished record left the open ones";
    EXPECT_TRUE(announced_.back().completedAt.has_value());
}

TEST_F(OperationCancelTest, ARunnerThatRefusesLeavesTheRecordCancellingAndASecondCancelAsksAgain) {
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("cancelSnapshot", R"({"ok":false,"error":"Nothing to cancel."})");
    DurableOperationRecord snapshot = open(Kind::snapshot, vm_.id.string());
    snapshot.runnerPID = runner.record().pid;
    snapshot = store_.update(snapshot);
    announced_.clear();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const LifecyclePayload payload = cancel(snapshot.id.string());
        EXPECT_EQ(payload.state, "cancelling");
        ASSERT_TRUE(payload.runnerResponse.has_value());
        EXPECT_FALSE(payload.runnerResponse->ok);
        EXPECT_EQ(payload.runnerResponse->error, "Nothing to cancel.");
        EXPECT_FALSE(payload.runnerResponse->result.has_value());
        EXPECT_EQ(runner.requests().size(), static_cast<std::size_t>(attempt));
        EXPECT_EQ(store_.load(snapshot.id)->state, State::cancelling);
    }
    EXPECT_EQ(changes(), (std::vector<std::pair<State, std::string>>{{State::cancelling, "Cancellation requested"},
                                                                       {State::cancelling, "Cancellation requested"}}));
}

TEST_F(OperationCancelTest, ATransferIsCancelledWithTheTransferCommand) {
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("cancelTransfer", R"({"ok":true,"result":{"state":"cancelled"}})");
    const DurableOperationRecord transfer = open(Kind::fileTransfer, vm_.id.string());
    EXPECT_EQ(cancel(transfer.id.string()).state, "cancelling");
    const std::vector<Json> sent = runner.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"command", "cancelTransfer"}, {"arguments", {"--operation-id", transfer.id.string()}}}));
    EXPECT_EQ(announced_.back().state, State::cancelled);
}

TEST_F(OperationCancelTest, RunnerWorkWithoutALiveRunnerFails) {
    // A transfer whose runner has exited, and a live snapshot whose runner died.
    DurableOperationRecord snapshot = open(Kind::snapshot, vm_.id.string());
    snapshot.runnerPID = 99999;
    snapshot = store_.update(snapshot);
    for (const DurableOperationRecord& record : {open(Kind::fileTransfer, vm_.id.string()), snapshot}) {
        SCOPED_TRACE(std::string(enumName(record.kind)));
        announced_.clear();
        EXPECT_EQ(failureOf([&] { cancel(record.id.string()); }), "VM is not running under CorvaneService.");
        ASSERT_EQ(announced_.size(), 2u);
        EXPECT_EQ(announced_[0].state, State::cancelling);
        EXPECT_EQ(announced_[1].state, State::failed);
        EXPECT_EQ(announced_[1].detail, "No live runner for cancellation");
        EXPECT_EQ(announced_[1].errorMessage, "VM is not running under CorvaneService.");
        EXPECT_EQ(store_.load(record.id), std::nullopt);
    }
}

TEST_F(OperationCancelTest, AFailedExchangeWithTheRunnerFailsTheRecordWithItsText) {
    StandInRunner runner(runnerFolder_.path(), vm_);
    // The runner closes without answering.
    runner.reply("cancelTransfer", "");
    const DurableOperationRecord silent = open(Kind::fileTransfer, vm_.id.string());
    const std::string closed = failureOf([&] { cancel(silent.id.string()); });
    EXPECT_NE(closed, "(no error)");
    ASSERT_FALSE(announced_.empty());
    EXPECT_EQ(announced_.back().state, State::failed);
    EXPECT_EQ(announced_.back().detail, "Cancellation failed");
    EXPECT_EQ(announced_.back().errorMessage, closed);

    // The registry names a socket nobody listens on, behind a live runner.
    RunnerRecord moved = runner.record();
    moved.socketPath = (runnerFolder_.path() / "gone.ctl").string();
    platform::writeFileAtomically(RunnerRegistry::recordPath(moved.vmID), encodeJSON(moved), 0644);
    const DurableOperationRecord unreachable = open(Kind::fileTransfer, vm_.id.string());
    const std::string refused = failureOf([&] { cancel(unreachable.id.string()); });
    EXPECT_EQ(refused.rfind("connect() failed: ", 0), 0u) << refused;
    EXPECT_EQ(announced_.back().state, State::failed);
    EXPECT_EQ(announced_.back().detail, "Cancellation failed");
    EXPECT_EQ(announced_.back().errorMessage, refused);
}

TEST_F(OperationCancelTest, WorkThatEndsWhileItsRunnerIsAskedKeepsItsOwnEnd) {
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("cancelSnapshot", R"({"ok":true,"result":{"state":"cancelling"}})");
    DurableOperationRecord snapshot = open(Kind::snapshot, vm_.id.string());
    snapshot.runnerPID = runner.record().pid;
    snapshot = store_.update(snapshot);
    announced_.clear();
    // The snapshot is written just as the cancel marks it: its own end
    // takes the record out of the open ones before the runner answers.
    bool finished = false;
    store_.setOnChange([&](const DurableOperationRecord& record) {
        announced_.push_back(record);
        if (finished || record.state != State::cancelling) return;
        finished = true;
        DurableOperationRecord done = record;
        done.state = State::completed;
        done.detail = "Snapshot created";
        store_.update(done);
    });

    const LifecyclePayload payload = cancel(snapshot.id.string());
    EXPECT_EQ(payload.state, "cancelling");
    ASSERT_TRUE(payload.runnerResponse.has_value());
    EXPECT_TRUE(payload.runnerResponse->ok);
    EXPECT_EQ(changes(), (std::vector<std::pair<State, std::string>>{{State::cancelling, "Cancellation requested"},
                                                                       {State::completed, "Snapshot created"}}));
    EXPECT_EQ(store_.load(snapshot.id), std::nullopt);
}

TEST_F(OperationCancelTest, WorkTheServiceDoesItselfForAVMIsRefusedAndLeftAlone) {
    // With a live runner too: it knows nothing of the work and would say yes.
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("cancelTransfer", R"({"ok":true,"result":{"state":"cancelled"}})");
    std::vector<DurableOperationRecord> records;
    for (Kind kind : {Kind::clone, Kind::cloneFromSnapshot, Kind::exportVM, Kind::migrate, Kind::diskFlatten,
                      Kind::diskConvert, Kind::snapshotRevert, Kind::snapshot})
        records.push_back(open(kind, vm_.id.string()));
    // A snapshot the service copies itself has no runner pid.
    records.back().title = "Create disk snapshot";
    store_.update(records.back());
    announced_.clear();
    for (const DurableOperationRecord& record : records) {
        SCOPED_TRACE(std::string(enumName(record.kind)));
        const std::string error = failureOf([&] { cancel(record.id.string()); });
        EXPECT_EQ(error, "“" + record.title +
                             "” is work CorvaneService does itself and can't be stopped part-way; wait for it to "
                             "finish. Nothing was changed.");
        EXPECT_EQ(store_.load(record.id)->state, State::running);
    }
    EXPECT_TRUE(announced_.empty());
    EXPECT_TRUE(runner.requests().empty());
}

TEST(OperationCancelKinds, OnlyTransfersInstallsAndRunnerSnapshotsAreWorkOfOthers) {
    for (Kind kind : kAllDurableOperationKinds) {
        DurableOperationRecord record;
        record.kind = kind;
        const bool others = kind == Kind::fileTransfer || kind == Kind::installMacOS;
        EXPECT_EQ(isWorkOfTheService(record), !others) << enumName(kind);
        record.runnerPID = 42;
        EXPECT_EQ(isWorkOfTheService(record), !others && kind != Kind::snapshot) << enumName(kind);
    }
}

}  // namespace
}  // namespace corvane::service
