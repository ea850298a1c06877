#include "service/dispatch/operation_cancel.h"

#include <mutex>

#include "base/json_coding.h"
#include "service/core/cancelled_operations.h"
#include "service/core/operation_store.h"
#include "service/core/runner_client.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

namespace {

using State = DurableOperationState;
using Kind = DurableOperationKind;

constexpr std::string_view kNoLiveRunner = "VM is not running under CorvaneService.";

// The record as the store keeps it now, read under the store's lock.
std::optional<DurableOperationRecord> loadLocked(OperationStore& store, const UUID& id) {
    const std::lock_guard guard(store.lock());
    return store.load(id);
}

std::optional<std::string> vmOf(const DurableOperationRecord& record) {
    if (!record.vmID || record.vmID->empty()) return std::nullopt;
    return record.vmID;
}

OperationFieldChanges changeTo(State state, std::string detail, std::optional<std::string> errorMessage = {}) {
    OperationFieldChanges changes;
    changes.state = state;
    changes.detail = std::move(detail);
    changes.errorMessage = std::move(errorMessage);
    return changes;
}

// A change after the "cancelling" one: the record may have finished and
// left the store meanwhile, which leaves the request's outcome as it is.
void changeIgnoringFailure(OperationUpdates& updates, const UUID& id, const OperationFieldChanges& changes) {
    try {
        (void)updates.updateFields(id, changes);
    } catch (const std::exception&) {
    }
}

std::string quotedTitle(const DurableOperationRecord& record) {
    if (!record.title.empty()) return "“" + record.title + "”";
    return "This task";
}

}  // namespace

bool isWorkOfTheService(const DurableOperationRecord& record) {
    switch (record.kind) {
    case Kind::fileTransfer:
    case Kind::installMacOS:
        return false;
    case Kind::snapshot:
        // A live snapshot's record names the runner that writes it; a
        // snapshot of a VM without one is copied by the service.
        return !record.runnerPID.has_value();
    default:
        return true;
    }
}

OperationStatusPayload handleOperationStatus(OperationStore& store, const std::string& operationID) {
    const std::optional<UUID> id = UUID::parse(operationID);
    if (!id) throw ServiceError::usage("operationStatus requires an operation UUID.");
    const std::optional<DurableOperationRecord> record = loadLocked(store, *id);
    if (!record) throw ServiceError::notFound("Operation not found: " + operationID);
    OperationStatusPayload payload;
    payload.operation = operationPayload(*record);
    return payload;
}

LifecyclePayload handleCancelOperation(const OperationCancelContext& context, const std::string& operationID) {
    const std::optional<UUID> id = UUID::parse(operationID);
    if (!id) throw ServiceError::usage("cancelOperation requires an operation UUID.");
    OperationStore& store = *context.store;
    OperationUpdates& updates = *context.updates;

    // Every decision below rests on this first load; the changes reload the
    // record under the lock, so what others wrote meanwhile survives.
    const std::optional<DurableOperationRecord> first = loadLocked(store, *id);
    if (!first) throw ServiceError::notFound("Operation not found: " + operationID);
    if (isFinished(first->state)) {
        LifecyclePayload payload;
        payload.state = std::string(enumName(first->state));
        return payload;
    }
    const std::optional<std::string> vmID = vmOf(*first);

    // Work the service does itself for a VM has no runner to stop it and
    // doesn't look for a cancel; marking it would show a failure or a cancel
    // while it goes on, and drop its result when it ends.
    if (vmID && isWorkOfTheService(*first))
        throw ServiceError::usage(quotedTitle(*first) +
                                  " is work CorvaneService does itself and can't be stopped part-way; wait for it "
                                  "to finish. Nothing was changed.");

    // A record that left the store since the first load fails here with
    // "Operation not found: <ID>"; so does a write that fails, with its error.
    (void)updates.updateFields(*id, changeTo(State::cancelling, "Cancellation requested"));

    if (first->kind == Kind::installMacOS && vmID) {
        if (context.cancelMacOSInstall) context.cancelMacOSInstall(*vmID, *id);
        LifecyclePayload payload;
        payload.state = "cancelled";
        return payload;
    }
    const std::string command = first->kind == Kind::snapshot ? "cancelSnapshot" : "cancelTransfer";

    if (!vmID) {
        // The downloads of work without a VM look for their id in this set.
        cancelledOperationIDs().insert(*id);
        LifecyclePayload payload;
        payload.state = "cancelling";
        return payload;
    }

    const std::optional<RunnerRecord> runner = RunnerRegistry().record(*vmID);
    if (!runner) {
        changeIgnoringFailure(updates, *id,
                              changeTo(State::failed, "No live runner for cancellation", std::string(kNoLiveRunner)));
        throw ServiceError::notFound(std::string(kNoLiveRunner));
    }

    Json reply;
    try {
        reply = RunnerClient(runner->socketPath)
                    .send(command, {"--operation-id", id->string()}, kCancelRunnerTimeoutSeconds);
    } catch (const std::exception& error) {
        const std::string text = error.what();
        changeIgnoringFailure(updates, *id, changeTo(State::failed, "Cancellation failed", text));
        throw ServiceError::socket(text);
    }
    RunnerEnvelope envelope = decodeRunnerReply(reply);
    // A runner that says no leaves the record "cancelling" until the work
    // itself ends it; the client reads the refusal in the reply.
    if (envelope.ok) changeIgnoringFailure(updates, *id, changeTo(State::cancelled, "Cancelled"));
    LifecyclePayload payload;
    payload.state = "cancelling";
    payload.runner = runnerRecordPayload(*runner);
    payload.runnerResponse = std::move(envelope);
    return payload;
}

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
