#include "service/snapshots/requests/quiet_record_writes.h"

#include <exception>

#include "service/dispatch/operation_updates.h"

namespace corvane::service {

void putRecordQuietly(const std::shared_ptr<OperationUpdates>& updates, DurableOperationRecord record) {
    if (!updates) return;
    try {
        (void)updates->update(std::move(record));
    } catch (const std::exception&) {
    }
}

void changeRecordQuietly(const std::shared_ptr<OperationUpdates>& updates, const UUID& id,
                         const std::function<void(DurableOperationRecord&)>& edit) {
    if (!updates) return;
    try {
        (void)updates->mutate(id, edit);
    } catch (const std::exception&) {
    }
}

}  // namespace corvane::service
