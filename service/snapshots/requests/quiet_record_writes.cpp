#include "service/snapshots/requests/quiet_record_writes.h"

#include <exception>

#include "service/dispatch/operation_updates.h"

namespace corvane::service {

DurableOperationRecord runningTaskRecord(const VMItem& vm, DurableOperationKind kind, std::string title,
                                         std::string detail, TaskOrigin origin) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = vm.config.id.string();
    record.kind = kind;
    record.state = DurableOperationState::running;
    record.title = std::move(title);
    record.detail = std::move(detail);
    record.createdAt = record.updatedAt = Date::now();
    record.origin = origin;
    record.vmName = vm.config.name;
    record.isInstantaneous = false;
    return record;
}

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
