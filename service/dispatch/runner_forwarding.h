// The one path by which a request reaches a running VM's runner: find the
// live runner, send one command, turn its answer into the request's reply
// or error, and keep transfer and cancellation records in step with what
// the runner said. Beside it the small routines the dispatcher runs around
// lifecycle commands: what state a stopping runner is expected to reach,
// the lifecycle activity record, and the state broadcast.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "platform/dispatch/clock.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/records/service_event.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class OperationUpdates;

// What forwarding reaches outside the runner exchange.
struct RunnerForwardingContext {
    LibraryScan scan;
    // Where operation records change (none: records are left alone).
    OperationUpdates* updates = nullptr;
    // The service's build text, compared with the runner's record.
    std::string serviceBuild;
    // Sends a service event to subscribers (none: nothing is sent).
    std::function<void(ServiceEvent)> publish;
};

// One forwarded call as the dispatch table builds it from a request.
struct ForwardedCall {
    std::string selector;
    std::string command;
    std::vector<std::string> arguments;
    bool requireRunning = false;
    std::optional<UUID> operationID;
};

// The call a request case is forwarded as, or none for cases that aren't
// plain forwards (start, resume without a runner, power off, restart,
// transfers and every other kind).
std::optional<ForwardedCall> forwardedCall(const CorvaneRequest& request);

// Forwards the call. Throws the scan's and selector's errors, ServiceError
// notFound "VM is not running under CorvaneService." for a call that needs
// a runner and finds none, and ServiceError socket for a failed exchange or
// a refusal ("Runner returned an error.", the older-build text, or the
// runner's own text). Without a runner and not required: the VM's resting
// state ("stopped" or "suspended").
asio::awaitable<LifecyclePayload> forwardToRunner(const RunnerForwardingContext& context, ForwardedCall call);

// "\"<name>\" is still running on Corvane <version>, which can't do this
// yet. Shut the VM down and start it again to use the updated Corvane."
std::string olderRunnerBuildMessage(const std::string& vmName, const std::optional<std::string>& version);

// The states runners are expected to reach after a stop, suspend or power
// off the service asked for, so that their exit isn't taken for a crash.
class ExpectedRunnerStates {
public:
    void expect(const std::string& vmID, std::string state);
    std::optional<std::pair<std::string, dispatch::TimePoint>> expected(const std::string& vmID) const;
    // Forgets and answers the expectation.
    std::optional<std::pair<std::string, dispatch::TimePoint>> take(const std::string& vmID);
    // Forgets the expectation only when it is for `state`, answering when it
    // was set; one for another state stays.
    std::optional<dispatch::TimePoint> takeIfExpecting(const std::string& vmID, const std::string& state);

private:
    mutable std::mutex lock_;
    std::map<std::string, std::pair<std::string, dispatch::TimePoint>> states_;
};

// Resolves the selector (nothing on any error) and notes the expectation.
void expectRunnerState(ExpectedRunnerStates& states, const LibraryScan& scan, const std::string& selector,
                       std::string state);

// An instantaneous, completed "lifecycle" record titled "<verb> "<name>""
// with the detail, the running request's origin (gui without one). Nothing
// when the selector doesn't resolve; never fails.
void recordLifecycleOperation(OperationUpdates& updates, const LibraryScan& scan, const std::string& selector,
                              const std::string& verb, const std::string& detail);

// A "vmStateChanged" event with the VM's id (the selector itself when it
// doesn't resolve) and the state; never fails.
void broadcastStateAfterRunnerCommand(const std::function<void(ServiceEvent)>& publish, const LibraryScan& scan,
                                      const std::string& selector, const std::string& state);

}  // namespace corvane::service
