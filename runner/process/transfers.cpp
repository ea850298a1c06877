// Host-guest file transfers as the runner reports them to the service: one
// "transferProgress" runner event per start, progress callback and end, and
// the guest agent's callbacks that feed them.
#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/process/runner_controller.h"
#include "runner/process/service_events.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runner {

void RunnerController::sendTransferEvent(const Json& payload) {
    // Done before the payload is encoded, so the window is refreshed even when no event can be
    // sent.
    window_->refreshTransferIndicators();
    std::string detail;
    try {
        detail = writeJSON(payload);
    } catch (const std::exception&) {
        return;  // nothing to send
    }
    ServiceEvent event;
    event.kind = "transferProgress";
    event.vmID = options_.vmID.string();
    // The payload travels as JSON text inside the event's detail.
    event.detail = std::move(detail);
    queueServiceEvent(options_.vmID.string(), std::move(event));
}

// The id names one transfer, the operation what the service tracks. An inbound transfer is its own
// operation. Outbound ones share the active operation: with none active, file A gets a new id X,
// and a file B that starts while X is active reports X too.
void RunnerController::reportTransferStarted(const UUID& id, const std::string& name, const std::string& direction) {
    UUID operation = id;
    // Any direction other than "hostToGuest" is treated as inbound.
    const bool outbound = direction == "hostToGuest";
    if (!outbound) {
        activeInboundTransferIDs_.insert(id);
    } else {
        operation = activeTransferOperationID_ ? *activeTransferOperationID_ : UUID::random();
        activeTransferOperationID_ = operation;
    }
    transfers_[id] = RunnerTransfer{name, outbound, 0, operation};
    Json payload = Json::object();
    payload["state"] = "started";
    payload["name"] = name;
    payload["direction"] = direction;
    payload["operationID"] = operation.string();
    sendTransferEvent(payload);
}

void RunnerController::reportTransferProgress(const UUID& id, double fraction, std::int64_t completed,
                                              std::int64_t total) {
    const auto it = transfers_.find(id);
    // Progress for a transfer that never started or has already ended is dropped, so no event
    // follows its end.
    if (it == transfers_.end()) return;
    it->second.fraction = fraction;
    Json payload = Json::object();
    payload["state"] = "progress";
    payload["name"] = it->second.name;
    payload["fraction"] = fraction;
    payload["completedBytes"] = completed;
    payload["totalBytes"] = total;
    payload["operationID"] = it->second.operationID.string();
    sendTransferEvent(payload);
}

bool RunnerController::consumeCancellation(const UUID& operation) {
    // Erasing makes the mark count once: a second question about the same operation gets false.
    return cancelledTransferOperations_.erase(operation) > 0;
}

// Also copes with an end whose start was never recorded: the name is then empty and the active
// operation, if there is one, is reported.
void RunnerController::reportTransferFinished(const UUID& id, bool success,
                                              const std::optional<std::filesystem::path>& saved) {
    std::optional<RunnerTransfer> removed;
    if (const auto it = transfers_.find(id); it != transfers_.end()) {
        // Copied before the erase, which destroys the entry that the lines below still need.
        removed = it->second;
        transfers_.erase(it);
    }
    const bool inbound = activeInboundTransferIDs_.erase(id) > 0;
    // A file is remembered only if it came from the guest, arrived successfully and has a saved
    // path.
    if (inbound && success && saved) completedInboundTransferURLs_.push_back(*saved);
    const std::optional<UUID> operation = removed ? std::optional<UUID>(removed->operationID) : activeTransferOperationID_;
    std::string state = "failed";
    // Success wins over a cancellation: a transfer that completed before the cancel took effect is
    // reported as completed.
    if (success) state = "completed";
    else if (operation && consumeCancellation(*operation)) state = "cancelled";
    Json payload = Json::object();
    payload["state"] = state;
    payload["name"] = removed ? removed->name : std::string();
    if (success) payload["fraction"] = 1.0;
    payload["success"] = success;
    if (operation) payload["operationID"] = operation->string();
    sendTransferEvent(payload);
    // The end of an outbound transfer closes the active operation. So does an unknown one, which
    // was reported under that operation. An inbound end leaves it alone, since an outbound
    // transfer may still be using it.
    if ((removed && removed->outbound) || (!removed && !inbound)) activeTransferOperationID_.reset();
}

void RunnerController::attachGuestAgentCallbacks(runtime::VMHandle& handle) {
    const auto host = handle.guestAgent;
    if (!host) return;
    auto self = self_;
    // Each callback hops to the main queue and finds the controller there.
    host->onTransferStarted = [self](const UUID& id, const std::string& name, std::string_view direction) {
        // The arguments are copied into the task because it runs after the callback has returned.
        // The direction becomes a string, as a string_view might by then point at nothing.
        dispatch::Queue::main().post([self, id, name, direction = std::string(direction)] {
            if (RunnerController* controller = *self) controller->reportTransferStarted(id, name, direction);
        });
    };
    host->onTransferProgress = [self](const UUID& id, std::int64_t completed, std::int64_t total, double fraction) {
        dispatch::Queue::main().post([self, id, completed, total, fraction] {
            // The host passes the fraction last, the controller takes it second, so the order
            // changes here.
            if (RunnerController* controller = *self) controller->reportTransferProgress(id, fraction, completed, total);
        });
    };
    host->onTransferFinished = [self](const UUID& id, bool success, const std::optional<std::filesystem::path>& file) {
        dispatch::Queue::main().post([self, id, success, file] {
            if (RunnerController* controller = *self) controller->reportTransferFinished(id, success, file);
        });
    };
}

void RunnerController::syncAgentSettings(runtime::VMHandle& handle) {
    const auto host = handle.guestAgent;
    if (!config_ || !host) return;
    // Settings are handed over only where they differ, so a repeated sync doesn't disturb the
    // forwards in use.
    if (host->portForwards() != config_->portForwards) host->updatePortForwards(config_->portForwards);
    if (!(host->trustPolicy() == config_->trustPolicy)) {
        host->setTrustPolicy(config_->trustPolicy);
        // The timer is restarted after the new policy is set, and only for a connected agent.
        if (host->isConnected()) host->restartClipboardTimer();
    }
}

}  // namespace corvane::runner
