// The two requests that act on one durable operation named by its id:
// operationStatus reports the open record, cancelOperation asks the work to
// stop. A cancel marks the record "cancelling" and then acts by where the
// work runs: the VM's runner is told to stop a snapshot or a transfer, a
// macOS installation is stopped by the service, and work without a VM finds
// its id in the process-wide set of cancelled operations. Finished records
// are never changed. Neither request takes a VM lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/operation_payloads.h"

namespace corvane::service {

class MacOSInstaller;
class OperationStore;
class OperationUpdates;

// Each half of a cancel's exchange with a runner is bounded by this.
inline constexpr double kCancelRunnerTimeoutSeconds = 10.0;

// What a cancel reaches besides the records and the runners, which it finds
// through the registry and their control sockets.
struct OperationCancelContext {
    OperationStore* store = nullptr;
    // The store's one OperationUpdates, through which every change goes.
    OperationUpdates* updates = nullptr;
    // Stops the VM's macOS installation and finishes its record as cancelled.
    std::function<void(const std::string& vmID, const UUID& operationID)> cancelMacOSInstall;
};

// Whether a record's work is done by the service itself rather than by the
// VM's runner (a transfer, or a snapshot a runner writes) or by the macOS
// installer's worker: such work can't be reached by a cancel.
bool isWorkOfTheService(const DurableOperationRecord& record);

// operationStatus (operationID in any letter case): the open record as its
// payload. Throws ServiceError usage "operationStatus requires an operation
// UUID.", notFound "Operation not found: <id as sent>", or the record's read
// error.
OperationStatusPayload handleOperationStatus(OperationStore& store, const std::string& operationID);

// cancelOperation (operationID in any letter case). Blocks for the runner
// exchange, up to 10 s for each of its halves. Answers the state of a
// finished record unchanged; "cancelling" after asking the runner (with the
// runner and its reply) or flagging work without a VM; "cancelled" for a
// macOS installation. Throws ServiceError usage "cancelOperation requires an
// operation UUID.", notFound "Operation not found: <id>", notFound "VM is not
// running under CorvaneService." (the record is then failed), the runner
// exchange's error (the record is then failed), or usage with a sentence for
// work the service does itself for a VM, whose record stays as it is.
LifecyclePayload handleCancelOperation(const OperationCancelContext& context, const std::string& operationID);

// cancelOperation of an install task that names a VM: marks it
// "cancelling" ("Cancellation requested"), ends the worker, marks the record
// and the task cancelled, and answers the state "cancelled". None when the id
// names no stored install task of a VM.
std::optional<LifecyclePayload> cancelInstallOperation(OperationStore& store, OperationUpdates& updates,
                                                       MacOSInstaller& installer, const std::string& operationID);

}  // namespace corvane::service
