/*
 * Changes operation records in a store and announces each result. Whole records go through update,
 * while mutate and updateFields share mutateLocked, which loads, changes and stamps a record and
 * then decides whether to write it. That decision rests on lastPersisted_, which recordWrite
 * brings up to date after each write, under the store's lock. The two free functions at the end
 * build on this: one turns progress reports into mutate calls, the other puts an already completed
 * entry through update.
 */
#include "service/dispatch/operation_updates.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "service/core/request_origin.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

double clampedFraction(double fraction)
{
    // Every comparison with NaN is false, so clamp could not bring it into range.
    if (std::isnan(fraction)) return 1.0;
    return std::clamp(fraction, 0.0, 1.0);
}

void OperationUpdates::recordWrite(const DurableOperationRecord& record)
{
    // Dropping finished records keeps the map from growing with each operation ever run.
    if (isFinished(record.state)) lastPersisted_.erase(record.id.string());
    else lastPersisted_[record.id.string()] = record.updatedAt;
}

DurableOperationRecord OperationUpdates::update(DurableOperationRecord record)
{
    DurableOperationRecord stored;
    {
        const std::lock_guard guard(store_.lock());
        // The store's returned copy is what gets noted and announced, since persisting can alter
        // fields such as createdAt.
        stored = store_.persistLocked(std::move(record));
        recordWrite(stored);
    }
    store_.announce(stored);
    return stored;
}

DurableOperationRecord OperationUpdates::mutateLocked(const UUID& id, const Change& change, bool forceWrite)
{
    auto loaded = store_.load(id);
    if (!loaded) throw ServiceError::notFound("Operation not found: " + id.string());
    DurableOperationRecord record = std::move(*loaded);
    // Copied before the change runs, because it edits the record in place and the old values would
    // be lost to the comparison below.
    const DurableOperationState stateBefore = record.state;
    const std::optional<std::string> errorBefore = record.errorMessage;
    change(record);
    // Stamped before the write decision, which compares updatedAt, so a record whose write is
    // skipped still goes out with a fresh stamp.
    store_.stamp(record);

    const bool forced = forceWrite || record.state != stateBefore || record.errorMessage != errorBefore ||
                        isFinished(record.state);
    if (!forced) {
        const auto last = lastPersisted_.find(record.id.string());
        // With the last write at 5000 ms, a change stamped 5400 returns here unsaved, while one
        // stamped 6000 is saved, as 1000 is not below 1000. A record with no entry in the map is
        // saved at once.
        if (last != lastPersisted_.end() &&
            record.updatedAt.millisecondsSince1970() - last->second.millisecondsSince1970() <
                static_cast<std::int64_t>(kOperationWriteCoalescingSeconds * 1000))
            return record;  // in memory and in the announcement only
    }
    store_.save(record);
    recordWrite(record);
    return record;
}

DurableOperationRecord OperationUpdates::mutate(const UUID& id, const Change& change)
{
    DurableOperationRecord record;
    {
        const std::lock_guard guard(store_.lock());
        record = mutateLocked(id, change);
    }
    store_.announce(record);
    return record;
}

DurableOperationRecord OperationUpdates::updateFields(const UUID& id, const OperationFieldChanges& changes)
{
    DurableOperationRecord record;
    {
        const std::lock_guard guard(store_.lock());
        // Naming a state or error message forces the write even if the value is the same, which
        // mutateLocked's own before-and-after comparison would not notice.
        const bool forced = changes.state.has_value() || changes.errorMessage.has_value();
        record = mutateLocked(
            id,
            [&](DurableOperationRecord& r) {
                if (changes.state) r.state = *changes.state;
                if (changes.detail) r.detail = *changes.detail;
                if (changes.errorMessage) r.errorMessage = *changes.errorMessage;
                if (changes.resultID) r.resultID = *changes.resultID;
                if (changes.fractionCompleted) r.fractionCompleted = clampedFraction(*changes.fractionCompleted);
                if (changes.runnerPID) r.runnerPID = *changes.runnerPID;
                if (changes.completedBytes) r.completedBytes = *changes.completedBytes;
                if (changes.totalBytes) r.totalBytes = *changes.totalBytes;
            },
            forced);
    }
    store_.announce(record);
    return record;
}

std::optional<Date> OperationUpdates::lastPersisted(const UUID& id) const
{
    const std::lock_guard guard(store_.lock());
    const auto it = lastPersisted_.find(id.string());
    if (it == lastPersisted_.end()) return std::nullopt;
    return it->second;
}

void OperationUpdates::setLastPersistedForTesting(const UUID& id, Date when)
{
    const std::lock_guard guard(store_.lock());
    lastPersisted_[id.string()] = when;
}

std::function<void(const std::string& detail, double fraction)> reportOperationProgress(
    std::weak_ptr<OperationUpdates> updates, UUID operationID)
{
    return [updates = std::move(updates), operationID](const std::string& detail, double fraction) {
        // The shared pointer keeps the target alive until this report is done, even if its last
        // other owner lets go meanwhile.
        const auto target = updates.lock();
        if (!target) return;
        try {
            // Capturing by reference works because mutate runs the change before it returns.
            target->mutate(operationID, [&](DurableOperationRecord& record) {
                record.detail = detail;
                record.fractionCompleted = clampedFraction(fraction);
            });
        } catch (const std::exception&) {
            // A late report of a finished or removed operation changes nothing.
        }
    };
}

void recordNetworkActivity(OperationUpdates& updates, const LibraryScan& scan, const std::string& selector,
                           const std::string& detail)
{
    LibraryItem item;
    try {
        item = resolveScannedVM(selector, scan);
    } catch (const std::exception&) {
        return;
    }
    DurableOperationRecord record;
    // A new identifier each time makes every call its own entry instead of replacing an earlier
    // one.
    record.id = UUID::random();
    record.vmID = item.config.id.string();
    record.kind = DurableOperationKind::networkChange;
    record.state = DurableOperationState::completed;
    record.title = "Network \u2014 \"" + item.config.name + "\"";
    record.detail = detail;
    // One clock reading serves all three dates, so the entry has no duration.
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    record.vmName = item.config.name;
    record.isInstantaneous = true;
    try {
        updates.update(std::move(record));
    } catch (const std::exception&) {
        // The history misses one entry; the change itself is made.
    }
}

}  // namespace corvane::service
