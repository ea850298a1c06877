// The durable-operation store: one file per unfinished operation
// ("operations/<UUID>.json", rewritten whole and atomically at each change),
// and a history of finished ones ("operations/history.jsonl", one compact
// record per line with its keys in the record's field order, rotated to
// "history.1.jsonl" once it reaches 8 MiB).
//
// Every change goes through one lock; reads of single files and of the
// folder take none, the atomic writes keeping them safe. The change callback
// runs after the lock is released, on the caller's thread, so it may read
// the store again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "protocol/records/durable_operation.h"

namespace corvane::service {

inline constexpr std::uint64_t kMaxHistoryBytes = 8'388'608;

class OperationStore {
public:
    using ChangeCallback = std::function<void(const DurableOperationRecord&)>;
    using Change = std::function<void(DurableOperationRecord&)>;

    // Touches no file. Sequence numbers start at the current time in
    // milliseconds since 1970, so after a restart they stay above the
    // earlier ones unless the clock went back.
    OperationStore();

    // "<support>/Corvane/operations", found again at every call.
    static std::filesystem::path folder();
    static std::filesystem::path recordPath(const UUID& id);
    static std::filesystem::path historyPath();
    static std::filesystem::path rotatedHistoryPath();

    // None when there is no file; throws when the file can't be read or decoded.
    std::optional<DurableOperationRecord> load(const UUID& id) const;

    // Live records, newest `updatedAt` first; with a vmID only those whose
    // vmID equals it exactly. Unreadable files are skipped; never fails.
    std::vector<DurableOperationRecord> loadAll(const std::optional<std::string>& vmID = {}) const;

    // Creates or replaces a whole record: keeps the stored `createdAt`,
    // stamps `updatedAt`, `sequence` and (for a final state) `completedAt`,
    // then calls the change callback. Returns the stored record.
    DurableOperationRecord update(DurableOperationRecord record);

    // Advances an existing record. Fails with ServiceError notFound
    // "Operation not found: <ID>" when it has no live file.
    DurableOperationRecord mutate(const UUID& id, const Change& change);

    // The live records whose state is queued, running or cancelling.
    std::vector<DurableOperationRecord> activeRecords() const;

    // Set once by the control server at its start, before any change.
    void setOnChange(ChangeCallback callback) { onChange_ = std::move(callback); }

    // The lock held over every change, for callers that combine one with a
    // read (`persistLocked` and `save` need it held).
    std::mutex& lock() { return lock_; }
    DurableOperationRecord persistLocked(DurableOperationRecord record);
    void save(const DurableOperationRecord& record);

    // The last sequence number handed out.
    std::uint64_t lastSequence() const { return nextSequence_; }

    // For changes made under lock() that may skip their write: stamps
    // `updatedAt`, the next `sequence` and, once finished, `completedAt`.
    void stamp(DurableOperationRecord& record);
    // Calls the change callback (when set) with a record; after the lock is released.
    void announce(const DurableOperationRecord& record) const {
        if (onChange_) onChange_(record);
    }

private:
    void appendHistory(const DurableOperationRecord& record);
    void rotateHistory();

    mutable std::mutex lock_;
    ChangeCallback onChange_;
    std::uint64_t nextSequence_;
};

}  // namespace corvane::service
