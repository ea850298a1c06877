#include "service/snapshots/requests/snapshot_save_wait.h"

#include <exception>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/dispatch/task.h"
#include "service/core/runner_client.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

namespace {

using State = DurableOperationState;

// The record while it is open; none when it can't be read, is gone or has
// been finished by someone else.
std::optional<DurableOperationRecord> openRecord(OperationUpdates& updates, const UUID& id) {
    try {
        std::optional<DurableOperationRecord> record;
        {
            const std::lock_guard guard(updates.store().lock());
            record = updates.store().load(id);
        }
        if (!record || isFinished(record->state)) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The runner's reply says it works on no operation of that id.
bool namesNoOperation(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return false;
    const auto operations = result->find("operations");
    if (operations == result->end() || !operations->is_array()) return false;
    for (const Json& operation : *operations)
        if (!operation.is_object()) return false;
    return operations->empty();
}

// Thrown inside the final change when the record was finished by someone
// else after the wait looked: the change is dropped, nothing is written.
struct FinishedMeanwhile {};

enum class Outcome { saved, noSnapshot };

// The one final change, decided again under the store's lock on the record
// as it is now: a record finished in the meantime stays as it is, and a
// cancel asked for in the meantime is honoured.
void finish(OperationUpdates& updates, const UUID& id, Outcome outcome, bool runnerStopped,
            const std::string& operationText) {
    try {
        (void)updates.mutate(id, [&](DurableOperationRecord& record) {
            if (isFinished(record.state)) throw FinishedMeanwhile{};
            if (outcome == Outcome::saved) {
                record.state = State::completed;
                record.detail = "Snapshot created";
                record.resultID = operationText;
                record.fractionCompleted = 1.0;
            } else if (record.state == State::cancelling) {
                record.state = State::cancelled;
                record.detail = "Cancelled";
            } else {
                record.state = State::failed;
                record.detail = "Snapshot failed";
                record.errorMessage = runnerStopped ? kSnapshotRunnerStoppedMessage : kSnapshotTimedOutMessage;
            }
        });
    } catch (const FinishedMeanwhile&) {
    } catch (const std::exception&) {
        // The record vanished or couldn't be saved: it stays as it was.
    }
}

asio::awaitable<Json> askOverSocket(const RunnerRecord& runner, const std::string& operationID) {
    std::vector<std::string> arguments{operationID};
    co_return co_await RunnerClient(runner.socketPath)
        .sendAsync("operationStatus", std::move(arguments), kSnapshotSaveRunnerTimeoutSeconds);
}

}  // namespace

asio::awaitable<void> waitForSnapshotSaved(SnapshotSaveWaitSeams seams, UUID operationID, LibraryItem vm,
                                           RunnerRecord runner) {
    if (!seams.holdServer || !seams.updates || !seams.hasSnapshot) co_return;
    const std::string operationText = operationID.string();
    const std::string vmID = vm.config.id.string();
    const dispatch::TimePoint deadline = dispatch::now() + kSnapshotSaveTimeLimit;
    bool runnerStopped = false;

    while (dispatch::now() < deadline) {
        bool cancelled = false;
        try {
            co_await dispatch::sleepFor(kSnapshotSavePollInterval);
        } catch (const std::system_error&) {
            // Nobody holds this task to cancel it; should it be cancelled
            // anyway, no later sleep would last, so it looks one last time
            // instead of polling without pause.
            cancelled = true;
        }
        if (cancelled) break;
        {
            const auto hold = seams.holdServer();
            if (!hold) co_return;
            if (!openRecord(*seams.updates, operationID)) co_return;
        }
        if (seams.hasSnapshot(operationText, vm.bundle)) break;
        const std::optional<RunnerRecord> current = seams.runnerRecord ? seams.runnerRecord(vmID) : std::nullopt;
        if (!current || current->pid != runner.pid) {
            runnerStopped = true;
            break;
        }
        try {
            Json reply;
            if (seams.askRunner)
                reply = co_await seams.askRunner(runner, operationText);
            else
                reply = co_await askOverSocket(runner, operationText);
            if (namesNoOperation(reply)) {
                runnerStopped = true;
                break;
            }
        } catch (const std::exception&) {
            // An exchange that fails tells nothing; the next poll asks again.
        }
    }

    const auto hold = seams.holdServer();
    if (!hold) co_return;
    if (!openRecord(*seams.updates, operationID)) co_return;
    if (seams.hasSnapshot(operationText, vm.bundle)) {
        finish(*seams.updates, operationID, Outcome::saved, runnerStopped, operationText);
        // Announced whether or not the record could still be finished: the
        // snapshot is there either way.
        if (seams.publish) {
            ServiceEvent event;
            event.kind = "snapshotListChanged";
            event.vmID = vmID;
            seams.publish(std::move(event));
        }
        co_return;
    }
    finish(*seams.updates, operationID, Outcome::noSnapshot, runnerStopped, operationText);
}

}  // namespace corvane::service
