/*
 * Takes a runner's report through a sender check, the bookkeeping for its kind and then
 * publication. When a pid is given and isn't that of the VM's live runner, the report is logged
 * and goes no further; without a pid the check is skipped. Transfer reports become operation
 * records: a "started" report files one and later reports change it. The automatic forwards are
 * kept per VM under autoForwardsLock_ and dropped when the VM reaches a terminal state. Apart from
 * liveRunner, which the constructor fills in, the context's callbacks and pointers are tested
 * before use, and the sender gets the same acknowledgement whatever happened.
 */
#include "service/dispatch/runner_events.h"

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "base/utf8.h"
#include "protocol/records/durable_operation.h"
#include "service/core/operation_store.h"
#include "service/core/rotating_file_log.h"
#include "service/core/start_tasks.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/unexpected_stops.h"

namespace corvane::service {

namespace {

// Any other text, "started" and "progress" included, counts as running, so an unknown state can't
// end a transfer.
DurableOperationState transferState(const std::string& state) {
    if (state == "completed") return DurableOperationState::completed;
    if (state == "failed") return DurableOperationState::failed;
    if (state == "cancelled") return DurableOperationState::cancelled;
    return DurableOperationState::running;
}

// A report may change only the transfers of the VM whose runner sent it.
bool belongsTo(const DurableOperationRecord& record, const std::string& vmID) {
    return record.kind == DurableOperationKind::fileTransfer && record.vmID == vmID;
}

// Thrown inside a mutate callback to leave it before a field is changed. It isn't a
// std::exception, so only a catch-all handler takes it.
struct NotThisVMsTransfer {};

bool isTerminal(const std::string& state) { return state == "stopped" || state == "suspended" || state == "error"; }

}  // namespace

// Detail that is missing, malformed or without a valid operationID ends the call quietly. Optional
// fields of the wrong type are treated as absent.
void recordTransferProgress(OperationUpdates& updates, const LibraryScan& scan, const std::string& vmID,
                            const std::optional<std::string>& detail) {
    if (!detail || !isValidUTF8(*detail)) return;
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() rejects
    // along with lists such as [1,2].
    const Json report = Json::parse(*detail, nullptr, false);
    if (!report.is_object() || report.empty()) return;
    const auto idValue = report.find("operationID");
    if (idValue == report.end() || !idValue->is_string()) return;
    const std::optional<UUID> id = UUID::parse(idValue->get<std::string>());
    if (!id) return;
    // A report without a state counts as progress: it can update a record but never file one.
    std::string stateText = "progress";
    if (auto it = report.find("state"); it != report.end() && it->is_string()) stateText = it->get<std::string>();
    std::optional<double> fraction;
    if (auto it = report.find("fraction"); it != report.end() && it->is_number()) fraction = it->get<double>();
    std::optional<std::string> name;
    if (auto it = report.find("name"); it != report.end() && it->is_string()) name = it->get<std::string>();
    const DurableOperationState state = transferState(stateText);

    std::optional<DurableOperationRecord> existing;
    {
        // Held for the load only. The record may change before mutate runs, which is why the
        // callback checks its owner again.
        const std::lock_guard guard(updates.store().lock());
        try {
            existing = updates.store().load(*id);
        } catch (const std::exception&) {
            // A load that throws is handled as if there were no record.
            existing.reset();
        }
    }
    if (existing) {
        if (!belongsTo(*existing, vmID)) return;
        try {
            updates.mutate(*id, [&](DurableOperationRecord& record) {
                if (!belongsTo(record, vmID)) throw NotThisVMsTransfer{};
                record.state = state;
                // The name doubles as the message: a failed report named "The guest's disk is
                // full." sets both the detail and the error. Without a name both stay as they
                // were.
                if (name) {
                    record.detail = name;
                    if (state == DurableOperationState::failed) record.errorMessage = name;
                }
                if (fraction) record.fractionCompleted = clampedFraction(*fraction);
            });
        } catch (...) {
            // A record gone meanwhile, or one that a write couldn't keep.
        }
        // Returns even when the change failed, so a "started" report for a known identifier
        // doesn't go on to file a second record.
        return;
    }
    if (stateText != "started") return;

    // Stays in the title when the scan can't resolve the VM, as in: Send to "the VM".
    std::string vmName = "the VM";
    try {
        vmName = resolveScannedVM(vmID, scan).config.name;
    } catch (const std::exception&) {
    }
    const auto direction = report.find("direction");
    // Any other direction, or none, makes the transfer a send.
    const bool toHost = direction != report.end() && direction->is_string() &&
                        direction->get_ref<const std::string&>() == "guestToHost";
    DurableOperationRecord record;
    record.id = *id;
    record.vmID = vmID;
    record.kind = DurableOperationKind::fileTransfer;
    record.state = DurableOperationState::running;
    record.title = std::string(toHost ? "Receive from " : "Send to ") + "\"" + vmName + "\"";
    record.detail = name;
    record.fractionCompleted = fraction;
    record.createdAt = record.updatedAt = Date::now();
    record.origin = TaskOrigin::unknown;
    try {
        updates.update(std::move(record));
    } catch (const std::exception&) {
    }
}

// With the default in place, handleRunnerEvent can call liveRunner without testing it first.
RunnerEventIntake::RunnerEventIntake(RunnerEventContext context) : context_(std::move(context)) {
    if (!context_.liveRunner)
        context_.liveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
}

// Returns a copy made under the lock, so a later report can't change a list the caller holds. A VM
// without an entry gives an empty list.
std::vector<AutoPortForward> RunnerEventIntake::autoForwards(const std::string& vmID) const {
    const std::lock_guard guard(autoForwardsLock_);
    if (auto it = autoForwards_.find(vmID); it != autoForwards_.end()) return it->second;
    return {};
}

// Publication comes last, so a subscriber that asks for the forwards on hearing of a change
// already gets the new list. The bookkeeping goes by the vmID argument; the event's own vmID is
// only passed on.
AckPayload RunnerEventIntake::handleRunnerEvent(const std::string& vmID, const ServiceEvent& event,
                                                std::optional<pid_t> peerPID) {
    if (peerPID) {
        // Any runner may talk to the service, but only about its own VM.
        const std::optional<RunnerRecord> runner = context_.liveRunner(vmID);
        // A VM without a live runner has no rightful sender, so a report that comes with a pid is
        // dropped then too.
        if (!runner || runner->pid != *peerPID) {
            logService("Ignored a " + event.kind + " report about " + vmID + " from pid " +
                       std::to_string(*peerPID) + ", which isn't that VM's runner.");
            return AckPayload::accepted(vmID);
        }
    }

    if (event.kind == ServiceEventKind::transferProgress && context_.updates)
        recordTransferProgress(*context_.updates, context_.scan, vmID, event.detail);
    if (event.kind == ServiceEventKind::provisioningChanged && context_.storeProvisioningStatus)
        context_.storeProvisioningStatus(vmID, event.detail);
    if (event.kind == ServiceEventKind::autoForwardsChanged) {
        // Stays empty when the detail is missing, isn't UTF-8 or can't be decoded; an empty list
        // removes the VM's entry below.
        std::vector<AutoPortForward> forwards;
        if (event.detail && isValidUTF8(*event.detail)) {
            try {
                forwards = decodeJSON<std::vector<AutoPortForward>>(*event.detail);
            } catch (const std::exception&) {
                forwards.clear();
            }
        }
        const std::lock_guard guard(autoForwardsLock_);
        if (forwards.empty()) autoForwards_.erase(vmID);
        else autoForwards_[vmID] = std::move(forwards);
    }
    // A state event without a state skips this block but is still published.
    if (event.kind == ServiceEventKind::vmStateChanged && event.state) {
        const std::string& state = *event.state;
        if (isTerminal(state)) {
            if (context_.setRunnerState) context_.setRunnerState(vmID, std::nullopt);
            // The guard ends with this branch, so the lock isn't held while unexpected stops and
            // start tasks are handled.
            const std::lock_guard guard(autoForwardsLock_);
            autoForwards_.erase(vmID);
        } else {
            if (context_.setRunnerState) context_.setRunnerState(vmID, state);
            if (state == "running" && context_.scheduleSSHConfigRefresh) context_.scheduleSSHConfigRefresh();
        }
        if (context_.unexpectedStops)
            context_.unexpectedStops->recordUnexpectedStop(vmID, state, event.reason, event.vmName);
        // A start's task waits for the firmware to decide whether the guest
        // boots; the runner tells each decision with a state event.
        if (context_.updates) {
            const bool ended = isTerminal(state);
            // For an ended VM the lookup answers none without asking liveRunner, so a runner
            // record that is still around doesn't count.
            settleStartTasks(context_.updates->store(), vmID, [this, ended, &vmID]() -> std::optional<RunnerRecord> {
                if (ended) return std::nullopt;
                return context_.liveRunner(vmID);
            });
        }
    }
    if (context_.publish) context_.publish(event);
    return AckPayload::accepted(vmID);
}

}  // namespace corvane::service
