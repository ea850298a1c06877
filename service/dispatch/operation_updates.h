// The one way the service changes durable operation records: a whole-record
// put, or an in-place change by identifier. Both stamp the record the same
// way, write it under the store's lock and announce it after the lock is
// released. In-place changes that set no state and no error message are
// written at most once a second while the record runs (progress reports can
// come many times a second); they are announced every time, and reach the
// disk with the record's next write.
//
// Keep exactly one per operation store: it remembers when each running
// record was last written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/date.h"
#include "base/uuid.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_scan.h"
#include "service/core/operation_store.h"

namespace corvane::service {

inline constexpr double kOperationWriteCoalescingSeconds = 1.0;

// A fraction for a record: clamped to 0 to 1, not-a-number as 1.
double clampedFraction(double fraction);

// The optional field changes of OperationUpdates::updateFields; absent ones
// leave their field as it is (none can clear a field).
struct OperationFieldChanges {
    std::optional<DurableOperationState> state;
    std::optional<std::string> detail;
    std::optional<std::string> errorMessage;
    std::optional<std::string> resultID;
    std::optional<double> fractionCompleted;
    std::optional<std::int64_t> runnerPID;
    std::optional<std::int64_t> completedBytes;
    std::optional<std::int64_t> totalBytes;
};

class OperationUpdates {
public:
    using Change = OperationStore::Change;

    explicit OperationUpdates(OperationStore& store) : store_(store) {}

    OperationStore& store() { return store_; }

    // Puts a whole record (new or replacing; a stored record keeps its
    // createdAt) and announces it. Throws the folder's or the write's error,
    // announcing nothing.
    DurableOperationRecord update(DurableOperationRecord record);

    // With store().lock() held: loads the record, applies `change`, stamps
    // it and writes it unless the write may be coalesced. Throws ServiceError
    // notFound "Operation not found: <ID>" without a record file, or the
    // store's read or write error. The caller announces the result after
    // releasing the lock.
    DurableOperationRecord mutateLocked(const UUID& id, const Change& change, bool forceWrite = false);

    // mutateLocked under the lock, then the announcement.
    DurableOperationRecord mutate(const UUID& id, const Change& change);

    // The fixed set of field changes, as one in-place change.
    DurableOperationRecord updateFields(const UUID& id, const OperationFieldChanges& changes);

    // When each running record was last written (its updatedAt then).
    std::optional<Date> lastPersisted(const UUID& id) const;
    // Tests: pretend the last write happened at `when`.
    void setLastPersistedForTesting(const UUID& id, Date when);

private:
    void recordWrite(const DurableOperationRecord& record);

    OperationStore& store_;
    // Guarded by the store's lock.
    std::map<std::string, Date> lastPersisted_;
};

// A progress callback bound to one operation: sets its detail and clamped
// fraction as an in-place change that never sets a state, and announces it.
// Holds the updates weakly; errors (the record is gone, a write failed) are
// dropped. Callable from any thread.
std::function<void(const std::string& detail, double fraction)> reportOperationProgress(
    std::weak_ptr<OperationUpdates> updates, UUID operationID);

// An instantaneous, finished "networkChange" entry for the VM the selector
// names, titled "Network — "<name>"", with the detail; the origin of the
// running request, gui without one. Records nothing when the scan or the
// selector fails; never fails.
void recordNetworkActivity(OperationUpdates& updates, const LibraryScan& scan, const std::string& selector,
                           const std::string& detail);

}  // namespace corvane::service
