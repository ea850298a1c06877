/*
 * Turns a runner's state reports into finished history entries when a VM ended without being asked
 * to. A report first replaces the VM's last known state and is checked against the expected ones,
 * then the filters drop what needs no entry. What is left is filed as one completed or failed
 * record. The last states are shared between threads under a lock.
 */
#include "service/dispatch/unexpected_stops.h"

#include "protocol/records/durable_operation.h"
#include "service/core/rotating_file_log.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/runner_forwarding.h"

namespace corvane::service {

// The updates pointer may be null, which files nothing. Both it and the expectations are borrowed
// and must outlive this object.
UnexpectedStops::UnexpectedStops(LibraryScan scan, OperationUpdates* updates, ExpectedRunnerStates& expected)
    : scan_(std::move(scan)), updates_(updates), expected_(expected) {}

std::optional<std::string> UnexpectedStops::lastRecordedRunnerState(const std::string& vmID) const {
    const std::lock_guard guard(lock_);
    if (auto it = lastRecorded_.find(vmID); it != lastRecorded_.end()) return it->second;
    return std::nullopt;
}

void UnexpectedStops::recordUnexpectedStop(const std::string& vmID, const std::string& state,
                                           const std::optional<std::string>& reason,
                                           const std::optional<std::string>& reportedName) {
    std::optional<std::string> previous;
    bool expected = false;
    {
        const std::lock_guard guard(lock_);
        // Reading the old state and storing the new one happen under one lock, so two equal
        // reports arriving together can't both miss the other.
        if (auto it = lastRecorded_.find(vmID); it != lastRecorded_.end()) previous = it->second;
        lastRecorded_[vmID] = state;
        // The expectations have a lock of their own; it is never held with this one.
    }
    // Asked before the filters below, so reports that file nothing pass through here too. An
    // expectation 599 seconds old hides the report, one of 600 doesn't.
    if (const auto since = expected_.takeIfExpecting(vmID, state))
        expected = std::chrono::duration<double>(dispatch::now() - *since).count() < kRunnerExpectationSeconds;

    if (state != "stopped" && state != "suspended" && state != "error") return;
    // "stopped" twice in a row files one entry; with "running" in between, the second one counts
    // again.
    if (previous == state || expected) return;
    if (state == "error" && (previous == "starting" || previous == "restoring")) return;

    DurableOperationRecord record;
    std::string name;
    try {
        const LibraryItem item = resolveScannedVM(vmID, scan_);
        name = item.config.name;
        record.vmID = item.config.id.string();
        record.vmName = name;
    } catch (const std::exception&) {
        // The VM can't be resolved. An error is still worth an entry if the runner gave a name;
        // other ends are dropped.
        if (state != "error" || !reportedName) return;
        name = *reportedName;
        record.vmID = vmID;
        record.vmName = name;
    }
    const std::string quoted = "\u201C" + name + "\u201D";
    record.id = UUID::random();
    record.kind = DurableOperationKind::lifecycle;
    record.state = state == "error" ? DurableOperationState::failed : DurableOperationState::completed;
    record.title = state == "stopped"     ? quoted + " stopped"
                   : state == "suspended" ? quoted + " suspended"
                                          : quoted + " stopped with an error";
    record.detail = "Reported by the VM";
    if (state == "error") record.errorMessage = reason.value_or("The VM stopped unexpectedly.");
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    record.origin = TaskOrigin::automatic;
    record.isInstantaneous = true;
    if (updates_) {
        try {
            updates_->update(std::move(record));
        } catch (const std::exception&) {
        }
    }
    // Uses the separate copy of the name, as the record has been moved from by now.
    if (reason) logService(name + " (" + vmID + ") stopped with an error: " + *reason);
}

}  // namespace corvane::service
