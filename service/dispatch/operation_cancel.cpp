#include "service/dispatch/operation_cancel.h"

#include "protocol/records/durable_operation.h"
#include "service/core/operation_store.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

std::optional<LifecyclePayload> cancelInstallOperation(OperationStore& store, OperationUpdates& updates,
                                                       MacOSInstaller& installer, const std::string& operationID) {
    const std::optional<UUID> id = UUID::parse(operationID);
    if (!id) return std::nullopt;
    const std::optional<DurableOperationRecord> record = store.load(*id);
    if (!record || record->kind != DurableOperationKind::installMacOS || !record->vmID || record->vmID->empty())
        return std::nullopt;

    OperationFieldChanges cancelling;
    cancelling.state = DurableOperationState::cancelling;
    cancelling.detail = "Cancellation requested";
    try {
        (void)updates.updateFields(*id, cancelling);
    } catch (const std::exception&) {
        // The cancel itself still runs; it finishes the task when it can.
    }
    installer.cancelMacOSInstall(*record->vmID, *id);
    LifecyclePayload payload;
    payload.state = "cancelled";
    return payload;
}

}  // namespace corvane::service
