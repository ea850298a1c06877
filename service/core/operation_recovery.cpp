/*
 * Gives records left active by an earlier run of the service a state that tells what became of
 * their work. recoverDurableOperations reads the active records once and sends each to
 * recoverWithVM or recoverWithoutVM, by whether it names a VM. Those look for evidence through the
 * seams, such as a snapshot on disk or the reply of a live runner, and write the outcome through
 * settle or change. Work that can go on is passed to a new download, an install follower or a
 * snapshot follower.
 */
#include "service/core/operation_recovery.h"

#include <algorithm>

#include "base/json_coding.h"
#include "protocol/records/service_event.h"
#include "service/core/event_fanout.h"
#include "service/core/operation_store.h"
#include "service/core/start_tasks.h"

namespace corvane::service {
namespace {

using State = DurableOperationState;
using Kind = DurableOperationKind;

// Short texts like this one go into a record's detail, the full sentences into its errorMessage.
constexpr std::string_view kCancelled = "Cancelled";
constexpr std::string_view kInterrupted = "Interrupted";
constexpr std::string_view kOperationInterrupted = "Operation interrupted";
constexpr std::string_view kResumedAsNewTask = "Interrupted by a CorvaneService restart; resumed as a new task";
constexpr std::string_view kDownloadCarriesOn =
    "CorvaneService restarted while this was running. The download carries on in a new task.";
constexpr std::string_view kRestarted = "CorvaneService restarted while this was running.";
constexpr std::string_view kRestartedUnfinished =
    "CorvaneService restarted while this was running, so it didn't finish.";
constexpr std::string_view kRestoredUnreported = "Restored; CorvaneService restarted before it reported back";
constexpr std::string_view kRevertUndone =
    "CorvaneService restarted during the restore, so it was undone and the VM is as it was before. Revert "
    "again to restore the snapshot.";
constexpr std::string_view kRevertIncomplete =
    "CorvaneService restarted during the restore, and not all of the VM's original files are back yet. "
    "Corvane keeps trying; see the service log.";
constexpr std::string_view kRevertUnknown =
    "CorvaneService restarted during the restore. It may have completed; check the VM before using it.";
constexpr std::string_view kSnapshotCreated = "Snapshot created";
constexpr std::string_view kSnapshotUnfinished = "The snapshot didn't finish, and no snapshot was saved.";
constexpr std::string_view kTransferUnreported =
    "The transfer ended while CorvaneService restarted, and its result wasn't reported.";
constexpr std::string_view kSnapshotVMMissing =
    "CorvaneService restarted while the snapshot was being taken, and its VM couldn't be found to check on it.";

// One change of a record; a record that vanished or can't be read or saved
// keeps what it had and sends no event.
void change(OperationStore& store, const UUID& id, const OperationStore::Change& edit) {
    // An exception let out of here would end the loop over the records and leave the later ones
    // unsettled.
    try {
        store.mutate(id, edit);
    } catch (const std::exception&) {
    }
}

// With nullopt for errorMessage, an error text the record already has stays as it is.
void settle(OperationStore& store, const UUID& id, State state, std::string_view detail,
            std::optional<std::string_view> errorMessage) {
    change(store, id, [&](DurableOperationRecord& record) {
        record.state = state;
        record.detail = std::string(detail);
        if (errorMessage) record.errorMessage = std::string(*errorMessage);
    });
}

// The state a runner reports for an operation, when its reply says one.
std::optional<State> reportedState(const std::optional<std::string>& reply) {
    if (!reply) return std::nullopt;
    // The last argument turns parse exceptions off: a reply that isn't JSON gives a discarded
    // value, which the object check then refuses.
    const auto json = Json::parse(*reply, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // From here each step towards result.operations[0].state checks presence and type first, since
    // get would throw on a wrong type. A reply of {"ok":true,"result":{"operations":[]}}, for
    // example, ends at the empty check with nullopt.
    const auto ok = json.find("ok");
    if (ok == json.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    const auto result = json.find("result");
    if (result == json.end() || !result->is_object()) return std::nullopt;
    const auto operations = result->find("operations");
    if (operations == result->end() || !operations->is_array() || operations->empty()) return std::nullopt;
    // checkRunner asks about one id, so the first entry is the one that counts.
    const auto& first = operations->front();
    if (!first.is_object()) return std::nullopt;
    const auto state = first.find("state");
    if (state == first.end() || !state->is_string()) return std::nullopt;
    const auto text = state->get<std::string>();
    for (const auto& [value, name] : EnumTraits<State>::names)
        if (name == text) return value;
    // A state name that isn't in the table counts as no report at all, and the caller then fails
    // the record.
    return std::nullopt;
}

void recoverWithoutVM(OperationStore& store, const DurableOperationRecord& record, RecoverySeams& seams) {
    // Comes before the download check, so a pull that was being cancelled isn't started again. It
    // ends as cancelled with no error text.
    if (record.state == State::cancelling) {
        settle(store, record.id, State::cancelled, kCancelled, std::nullopt);
        return;
    }
    if (record.kind == Kind::imagePull) {
        if (auto download = seams.interruptedDownload(record)) {
            settle(store, record.id, State::failed, kResumedAsNewTask, kDownloadCarriesOn);
            // Has to come before the scheduling, which moves download away.
            seams.logServiceLine("Resuming \"" + record.title + "\" after the restart (" +
                                 interruptedDownloadDescription(*download) + ").");
            seams.scheduleResumeImagePull(std::move(*download), record, kDownloadResumeDelay);
            return;
        }
    }
    // Also reached by an image pull for which no interrupted download was found.
    settle(store, record.id, State::failed, kInterrupted, kRestarted);
}

// Settles a snapshot or a transfer by what the VM's runner says about it. The record must have a
// vmID, which is read unchecked. No live runner and a reply without a usable state both end as
// failed, with different texts. Only snapshots use the bundle, so transfers pass nullopt.
void checkRunner(OperationStore& store, const DurableOperationRecord& record, RecoverySeams& seams,
                 const std::optional<std::filesystem::path>& bundle) {
    const bool isSnapshot = record.kind == Kind::snapshot;
    const auto& vmID = *record.vmID;
    const auto runner = seams.liveRunner(vmID);
    if (!runner) {
        const std::string stopped = isSnapshot
                                        ? "The VM stopped before the snapshot finished, and no snapshot was saved."
                                        : "The VM stopped before the transfer finished.";
        settle(store, record.id, State::failed, kOperationInterrupted, stopped);
        return;
    }
    const auto state =
        reportedState(seams.sendToRunner(*runner, "operationStatus", {record.id.string()}, kRunnerStatusTimeout));
    if (!state) {
        settle(store, record.id, State::failed, kOperationInterrupted,
               isSnapshot ? kSnapshotUnfinished : kTransferUnreported);
        return;
    }
    // Takes over the runner's state whatever it is, along with the pid of the process that gave
    // it.
    change(store, record.id, [&](DurableOperationRecord& loaded) {
        loaded.state = *state;
        loaded.runnerPID = runner->pid;
    });
    // A transfer keeps the state just stored. A snapshot is followed further whatever that state
    // was, or, with no bundle to look in, is changed to failed.
    if (!isSnapshot) return;
    if (bundle)
        seams.followSnapshotSave(record.id, *bundle, *runner);
    else
        settle(store, record.id, State::failed, kOperationInterrupted, kSnapshotVMMissing);
}

// Picks the evidence by kind; the record must have a vmID. A cancelling record gets no branch of
// its own here, unlike one without a VM.
void recoverWithVM(OperationStore& store, const DurableOperationRecord& record, RecoverySeams& seams) {
    const auto& vmID = *record.vmID;
    switch (record.kind) {
        case Kind::snapshotRevert: {
            const auto bundle = seams.findVM(vmID);
            // A VM that can't be found and a restore with no known outcome both end up as nullopt,
            // and the text then says that it may have completed.
            const auto outcome = bundle ? seams.interruptedRevertOutcome(*bundle) : std::nullopt;
            if (!outcome) {
                settle(store, record.id, State::failed, kInterrupted, kRevertUnknown);
            } else if (*outcome == RevertOutcome::completed) {
                change(store, record.id, [](DurableOperationRecord& loaded) {
                    loaded.state = State::completed;
                    loaded.detail = std::string(kRestoredUnreported);
                    loaded.fractionCompleted = 1.0;
                });
            } else {
                settle(store, record.id, State::failed, kInterrupted,
                       *outcome == RevertOutcome::undone ? kRevertUndone : kRevertIncomplete);
            }
            return;
        }
        case Kind::installMacOS:
            // The record isn't changed here; the seam takes it from this point.
            seams.resumeInstallFollowing(record, vmID);
            return;
        case Kind::snapshot: {
            const auto bundle = seams.findVM(vmID);
            // Snapshots are looked up by the record's own id. This comes before the runner is
            // asked, so a snapshot that was saved counts as completed even when its runner has
            // gone.
            if (bundle && seams.hasSnapshot(record.id.string(), *bundle)) {
                change(store, record.id, [](DurableOperationRecord& loaded) {
                    loaded.state = State::completed;
                    loaded.detail = std::string(kSnapshotCreated);
                    loaded.resultID = loaded.id.string();
                    loaded.fractionCompleted = 1.0;
                });
                return;
            }
            checkRunner(store, record, seams, bundle);
            return;
        }
        case Kind::fileTransfer:
            checkRunner(store, record, seams, std::nullopt);
            return;
        case Kind::lifecycle:
            // A start whose firmware had yet to decide: its runner's record
            // says how it went, or that it still decides (its next state
            // event ends the task).
            settleStartTasks(store, vmID, [&] { return seams.liveRunner(vmID); });
            return;
        default:
            settle(store, record.id, State::failed, kInterrupted, kRestartedUnfinished);
            return;
    }
}

}  // namespace

// Gives "image NAME in location ID" for a cloud image with a location, "image NAME" for one
// without, and "installer NAME" for any other kind.
std::string interruptedDownloadDescription(const InterruptedDownload& download) {
    if (download.kind != InterruptedDownload::Kind::cloudImage) return "installer " + download.name;
    auto text = "image " + download.name;
    if (download.locationID) text += " in location " + *download.locationID;
    return text;
}

void recoverDurableOperations(OperationStore& store, std::uint64_t startSequence, RecoverySeams& seams) {
    std::vector<DurableOperationRecord> records;
    try {
        records = store.activeRecords();
    } catch (const std::exception&) {
        // Without the list there is nothing to go through, and the records stay active as they
        // are.
        return;
    }
    for (const auto& record : records) {
        // Leaves work begun after the start alone: with startSequence 40, a record at 41 is
        // skipped and one at 40 is recovered. A record with no sequence is recovered too.
        if (record.sequence && *record.sequence > startSequence) continue;
        if (record.vmID)
            recoverWithVM(store, record, seams);
        else
            recoverWithoutVM(store, record, seams);
    }
}

void publishOperationChange(EventFanout* fanout, const DurableOperationRecord& record) {
    // Callers may have no fanout; the change is then simply not announced.
    if (!fanout) return;
    fanout->publish(ServiceEvent::makeActivityChanged(record));
}

}  // namespace corvane::service
