/*
 * Moves a start's record through the operation store according to what the runner's record says
 * about the boot. One function stores the record in the state known at that moment, the other
 * later closes those still open; both read the runner's record and change the store under the same
 * process-wide lock. Standard exceptions from the store or the runner callback end here, so a
 * caller isn't told when the history wasn't kept.
 */
#include "service/core/start_tasks.h"

#include <mutex>
#include <vector>

namespace corvane::service {

namespace {

// One step for writing a start's record against ending it: the runner writes
// its record before it tells the service, so whichever comes second sees the
// firmware's decision.
std::mutex& startTasksLock() {
    // Not recursive: a `runner` callback is called with it held and must not call back into
    // recordStartTask or settleStartTasks.
    static std::mutex lock;
    return lock;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A missing runner record counts as decided, and so does a note even while bootPending is still
// true.
bool decided(const std::optional<RunnerRecord>& runner) {
    return !runner || runner->bootNote || !runner->bootPending.value_or(false);
}

}  // namespace

DurableOperationRecord settledStartRecord(DurableOperationRecord record, const std::optional<RunnerRecord>& runner) {
    if (!runner) return record;
    // Tested before bootPending: a record with both is a refusal, not an open start.
    if (runner->bootNote) {
        record.state = DurableOperationState::failed;
        record.errorMessage = runner->bootNote;
    } else if (runner->bootPending.value_or(false)) {
        record.state = DurableOperationState::running;
        record.isInstantaneous = false;
        record.completedAt.reset();
        record.detail = std::string(kStartAwaitingBootDetail);
    }
    return record;
}

void recordStartTask(OperationStore& store, DurableOperationRecord record,
                     const std::function<std::optional<RunnerRecord>()>& runner) {
    const std::lock_guard guard(startTasksLock());
    std::optional<RunnerRecord> current;
    try {
        if (runner) current = runner();
    } catch (const std::exception&) {
    }
    try {
        store.update(settledStartRecord(std::move(record), current));
    } catch (const std::exception&) {
    }
}

void settleStartTasks(OperationStore& store, const std::string& vmID,
                      const std::function<std::optional<RunnerRecord>()>& runner) {
    const std::lock_guard guard(startTasksLock());
    std::optional<RunnerRecord> current;
    try {
        if (runner) current = runner();
    } catch (const std::exception&) {
    }
    if (!decided(current)) return;
    const std::string wanted = upper(vmID);
    std::vector<DurableOperationRecord> open;
    try {
        // The store's lock covers just the scan; the matches are changed afterwards by id.
        const std::lock_guard storeGuard(store.lock());
        for (auto& record : store.loadAll())
            if (record.kind == DurableOperationKind::lifecycle && !isFinished(record.state) && record.vmID &&
                upper(*record.vmID) == wanted)
                open.push_back(std::move(record));
    } catch (const std::exception&) {
        return;
    }
    for (const auto& record : open) {
        // Caught per record, so one that fails doesn't keep the rest open.
        try {
            (void)store.mutate(record.id, [&](DurableOperationRecord& changed) {
                if (current && current->bootNote) {
                    changed.state = DurableOperationState::failed;
                    changed.errorMessage = current->bootNote;
                } else {
                    changed.state = DurableOperationState::completed;
                }
                // Takes the place of the waiting sentence in both outcomes.
                changed.detail = "running";
            });
        } catch (const std::exception&) {
            // A record gone meanwhile, or one a write couldn't keep.
        }
    }
}

}  // namespace corvane::service
