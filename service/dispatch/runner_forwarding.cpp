/*
 * Carries a request to a VM's runner and turns the runner's answer back into a reply or an error.
 * A table first maps the request to a command with positional text arguments. The forwarding
 * coroutine then resolves the selector, looks up the runner's record by VM id, sends the command
 * and interprets the envelope, updating the operation record along the way for transfers and
 * cancellations. The remaining routines work independently of that exchange: they share the
 * selector lookup, and a mutex-guarded map holds the state expected for a VM until it is taken.
 */
#include "service/dispatch/runner_forwarding.h"

#include "base/json_coding.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

namespace {

// The running requirement comes before the arguments so that commands without arguments can leave
// the list out. The operation ID stays empty here, and a caller that has one sets it on the
// result.
ForwardedCall call(std::string selector, std::string command, bool requireRunning,
                   std::vector<std::string> arguments = {}) {
    ForwardedCall forwarded;
    forwarded.selector = std::move(selector);
    forwarded.command = std::move(command);
    forwarded.arguments = std::move(arguments);
    forwarded.requireRunning = requireRunning;
    return forwarded;
}

// Record changes on this path never change the reply.
void changeRecord(OperationUpdates* updates, const std::optional<UUID>& id, const OperationFieldChanges& changes) {
    // Without a store or an ID there is no record to change, so callers pass their optional ID
    // straight through without checking it first.
    if (!updates || !id) return;
    try {
        updates->updateFields(*id, changes);
    } catch (const std::exception&) {
    }
}

}  // namespace

std::optional<ForwardedCall> forwardedCall(const CorvaneRequest& request) {
    using K = RequestKind;
    switch (request.kind()) {
    // Passing false means that a missing runner is no error: forwardToRunner then answers with the
    // VM's resting state. Commands passing true need a live guest or device and fail with notFound
    // instead.
    case K::stop: return call(request.as<K::stop>().selector, "stop", false);
    case K::suspend: return call(request.as<K::suspend>().selector, "suspend", false);
    case K::pause: return call(request.as<K::pause>().selector, "pause", true);
    case K::resume: return call(request.as<K::resume>().selector, "resume", false);
    case K::showWindow: return call(request.as<K::showWindow>().selector, "show", false);
    case K::hideWindow: return call(request.as<K::hideWindow>().selector, "hide", false);
    case K::attachAgentImage: return call(request.as<K::attachAgentImage>().selector, "attachAgentImage", true);
    case K::attachUSBMassStorage: {
        const auto& arguments = request.as<K::attachUSBMassStorage>();
        return call(arguments.selector, "attachUSBMassStorage", true, {arguments.path});
    }
    case K::listUSB: return call(request.as<K::listUSB>().selector, "listUSB", true);
    case K::detachUSB: {
        const auto& arguments = request.as<K::detachUSB>();
        return call(arguments.selector, "detachUSB", true, {arguments.uuid});
    }
    case K::setNetworkAttachment: {
        const auto& arguments = request.as<K::setNetworkAttachment>();
        // The runner receives these by position, so all four are sent and an absent value becomes
        // an empty string. NIC 2, mode "bridged", interface "en0" and no network ID give {"2",
        // "bridged", "en0", ""}; dropping an empty one would shift those after it.
        return call(arguments.selector, "setNetworkAttachment", true,
                    {std::to_string(arguments.nicIndex), arguments.mode.value_or(""),
                     arguments.bridgedInterface.value_or(""), arguments.networkID.value_or("")});
    }
    case K::networkAttachmentStates:
        return call(request.as<K::networkAttachmentStates>().selector, "networkAttachmentStates", true);
    case K::memoryBalloonStatus:
        return call(request.as<K::memoryBalloonStatus>().selector, "memoryBalloonStatus", true);
    case K::setMemoryBalloonTarget: {
        const auto& arguments = request.as<K::setMemoryBalloonTarget>();
        return call(arguments.selector, "setMemoryBalloonTarget", true, {std::to_string(arguments.targetMemoryMB)});
    }
    case K::trimDisk: return call(request.as<K::trimDisk>().selector, "trim", true);
    case K::cancelSnapshot: {
        const auto& arguments = request.as<K::cancelSnapshot>();
        ForwardedCall forwarded =
            call(arguments.selector, "cancelSnapshot", true, operationIDArguments(arguments.operationID));
        // The ID travels twice: as text in the arguments for the runner, and parsed here so that
        // forwardToRunner can mark the matching record cancelled. Without it the command is still
        // sent and no record changes.
        if (arguments.operationID) forwarded.operationID = UUID::parse(*arguments.operationID);
        return forwarded;
    }
    default: return std::nullopt;
    }
}

std::string olderRunnerBuildMessage(const std::string& vmName, const std::optional<std::string>& version) {
    // The fallback reads on from the product name, so a runner without a recorded version gives
    // "still running on Corvane from before the update, which can't do this yet".
    return "\"" + vmName + "\" is still running on Corvane " + version.value_or("from before the update") +
           ", which can't do this yet. Shut the VM down and start it again to use the updated Corvane.";
}

// The context is held by reference across the suspension and must outlive the awaited call, while
// the call itself is moved into the coroutine. Commands are told apart by their text, so renaming
// one in the table means changing the comparisons here too. Callers build transferFiles and
// cancelTransfer calls themselves, since forwardedCall has no case for them.
asio::awaitable<LifecyclePayload> forwardToRunner(const RunnerForwardingContext& context, ForwardedCall call) {
    // Runner records are keyed by VM id, so the selector, which may be a name, has to be resolved
    // before the registry can be asked.
    const LibraryItem item = resolveScannedVM(call.selector, context.scan);
    const std::optional<RunnerRecord> record = RunnerRegistry().record(item.config.id.string());
    if (!record) {
        if (call.requireRunning) throw ServiceError::notFound(std::string(kVMNotRunningText));
        LifecyclePayload resting;
        resting.state = savedSessionState(item.bundle);
        co_return resting;
    }

    // Written before the send so that the record shows the request while the runner is still
    // working on it. Snapshot cancellation skips this step and changes its record only once the
    // runner agrees.
    if (call.command == "cancelTransfer") {
        OperationFieldChanges cancelling;
        cancelling.state = DurableOperationState::cancelling;
        cancelling.detail = "Cancellation requested";
        changeRecord(context.updates, call.operationID, cancelling);
    }

    const RunnerClient client(record->socketPath);
    const double timeout = runnerCommandTimeout(call.command);
    RunnerEnvelope reply;
    // Sending and decoding share one handler, so an answer that cannot be decoded is reported the
    // same way as a connection that failed.
    try {
        const Json answer = co_await client.sendAsync(call.command, call.arguments, timeout);
        reply = decodeRunnerReply(answer);
    } catch (const std::exception& error) {
        // Platform errors carry their readable text in localizedDescription, so that is preferred
        // over what() when the exception is one.
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        const std::string text = platformError ? platformError->localizedDescription() : error.what();
        if (call.command == "transferFiles") {
            OperationFieldChanges failed;
            failed.state = DurableOperationState::failed;
            failed.detail = "Transfer command failed";
            failed.errorMessage = text;
            changeRecord(context.updates, call.operationID, failed);
        }
        throw ServiceError::socket(text);
    }

    if (!reply.ok) {
        // The runner was reached but declined the transfer. The detail differs from the one for a
        // failed exchange, so the record tells the two cases apart.
        if (call.command == "transferFiles") {
            OperationFieldChanges failed;
            failed.state = DurableOperationState::failed;
            failed.detail = "Transfer failed to start";
            failed.errorMessage = reply.error;
            changeRecord(context.updates, call.operationID, failed);
        }
        // Has to come before the checks below, which dereference the error text.
        if (!reply.error) throw ServiceError::socket("Runner returned an error.");
        // An unknown command is blamed on an older build only if the recorded version is missing
        // or differs from the service's; the versions are compared as text, not ordered. With
        // service "2.0 (200)", a runner at "1.9 (190)" gets the restart advice, while one at "2.0
        // (200)" passes its own text through.
        if (reply.error->starts_with("Unknown runner command") &&
            (!record->version || *record->version != context.serviceBuild))
            throw ServiceError::socket(olderRunnerBuildMessage(item.config.name, record->version));
        throw ServiceError::socket(*reply.error);
    }

    if (call.command == "cancelTransfer" || call.command == "cancelSnapshot") {
        OperationFieldChanges cancelled;
        cancelled.state = DurableOperationState::cancelled;
        cancelled.detail = "Cancelled";
        changeRecord(context.updates, call.operationID, cancelled);
    }
    LifecyclePayload payload;
    // A result without a state falls back to the command's name: {"attached":true} in answer to
    // attachAgentImage gives the state "attachAgentImage".
    payload.state = runnerReplyState(reply.result).value_or(call.command);
    payload.runner = runnerRecordPayload(*record);
    payload.runnerResponse = reply;
    co_return payload;
}

void ExpectedRunnerStates::expect(const std::string& vmID, std::string state) {
    const std::lock_guard guard(lock_);
    // A later expectation for the same VM replaces the earlier one together with its time.
    states_[vmID] = {std::move(state), dispatch::now()};
}

std::optional<std::pair<std::string, dispatch::TimePoint>> ExpectedRunnerStates::expected(
    const std::string& vmID) const {
    const std::lock_guard guard(lock_);
    if (auto it = states_.find(vmID); it != states_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::pair<std::string, dispatch::TimePoint>> ExpectedRunnerStates::take(const std::string& vmID) {
    const std::lock_guard guard(lock_);
    auto it = states_.find(vmID);
    if (it == states_.end()) return std::nullopt;
    // Moved out before the erase, which invalidates the iterator and destroys the entry.
    auto value = std::move(it->second);
    states_.erase(it);
    return value;
}

std::optional<dispatch::TimePoint> ExpectedRunnerStates::takeIfExpecting(const std::string& vmID,
                                                                       const std::string& state) {
    const std::lock_guard guard(lock_);
    auto it = states_.find(vmID);
    // Comparing and erasing under one lock keeps another thread from replacing the expectation in
    // between. If "stopped" is expected and "suspended" is asked for, the answer is none and
    // "stopped" stays.
    if (it == states_.end() || it->second.first != state) return std::nullopt;
    const dispatch::TimePoint when = it->second.second;
    states_.erase(it);
    return when;
}

void expectRunnerState(ExpectedRunnerStates& states, const LibraryScan& scan, const std::string& selector,
                       std::string state) {
    try {
        // The scan finishes before expect takes its lock, so a slow scan doesn't hold up other
        // users of the map.
        states.expect(resolveScannedVM(selector, scan).config.id.string(), std::move(state));
    } catch (const std::exception&) {
    }
}

void recordLifecycleOperation(OperationUpdates& updates, const LibraryScan& scan, const std::string& selector,
                              const std::string& verb, const std::string& detail) {
    LibraryItem item;
    try {
        item = resolveScannedVM(selector, scan);
    } catch (const std::exception&) {
        return;
    }
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = item.config.id.string();
    record.vmName = item.config.name;
    record.kind = DurableOperationKind::lifecycle;
    record.state = DurableOperationState::completed;
    record.isInstantaneous = true;
    record.title = verb + " \"" + item.config.name + "\"";
    record.detail = detail;
    // One clock reading serves both times, so they are equal, as suits an operation without
    // duration.
    record.createdAt = record.updatedAt = Date::now();
    record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    try {
        updates.update(std::move(record));
    } catch (const std::exception&) {
    }
}

void broadcastStateAfterRunnerCommand(const std::function<void(ServiceEvent)>& publish, const LibraryScan& scan,
                                      const std::string& selector, const std::string& state) {
    // Calling an empty std::function would throw, and returning here also spares the library scan.
    if (!publish) return;
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::vmStateChanged);
    try {
        event.vmID = resolveScannedVM(selector, scan).config.id.string();
    } catch (const std::exception&) {
        event.vmID = selector;
    }
    event.state = state;
    publish(std::move(event));
}

}  // namespace corvane::service
