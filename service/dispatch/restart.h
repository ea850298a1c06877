// Restarting a VM. A stopped VM is simply started; a running one is asked
// to shut its guest down (resumed first when paused) and a background task
// waits up to ten minutes for its runner to end, then starts it again and
// closes the restart's activity record with the outcome. A stop, suspend or
// power-off meanwhile cancels the restart.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/records/service_event.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/runner_forwarding.h"

namespace corvane::service {

class KeyedAsyncLock;
class OperationUpdates;

inline constexpr double kRestartShutdownWaitSeconds = 600;

struct RestartContext {
    LibraryScan scan;
    OperationUpdates* updates = nullptr;
    KeyedAsyncLock* vmLocks = nullptr;
    std::function<void(ServiceEvent)> publish;
    // The runner's state as the service knows it.
    std::function<std::string(const RunnerRecord&)> effectiveRunnerState;
    // The runner forwarding (resume, stop).
    std::function<asio::awaitable<LifecyclePayload>(ForwardedCall)> forward;
    // The blocking start (selector, headless false, recovery false).
    std::function<LifecyclePayload(const std::string& selector)> start;
    // Whether the process ended within the time (waitForProcessExit when empty).
    std::function<asio::awaitable<bool>(pid_t pid, double seconds)> waitForExit;
};

// "\"<name>\" didn't shut down within 10 minutes, so it wasn't restarted.
// Shut it down or power it off, then start it again."
std::string restartShutdownTimeoutMessage(const std::string& vmName);

class RestartCoordinator : public std::enable_shared_from_this<RestartCoordinator> {
public:
    explicit RestartCoordinator(RestartContext context);

    // restart for the VM the selector names: the start's reply for a VM
    // without a runner; "stopping" once a running one was asked to stop and
    // the background restart is under way. Throws the scan's, selector's,
    // start's and runner commands' errors, and ServiceError usage
    // "\"<name>\" is already restarting." while one is under way.
    asio::awaitable<LifecyclePayload> handleRestart(std::string selector);

    // Ends a pending restart of the VM (by id): it forgets it at once, and
    // the task ends its record as cancelled once its wait is over.
    void cancelPendingRestart(const std::string& vmID);
    // The same for the VM a selector names; nothing when it names none.
    void cancelPendingRestartOfSelected(const std::string& selector);

    bool isRestarting(const std::string& vmID) const;
    // The running restart task of the VM (tests wait for it).
    dispatch::TaskHandle pendingTask(const std::string& vmID) const;

    // The background part: waits for the runner to end, starts the VM again
    // and closes the record. Never fails.
    asio::awaitable<void> performRestart(std::string vmID, std::string vmName, UUID operationID, pid_t runnerPID,
                                         std::uint64_t generation, std::shared_ptr<std::atomic<bool>> cancelled);

private:
    void changeRecord(const UUID& id, const std::function<void(DurableOperationRecord&)>& change);
    void finish(const std::string& vmID, std::uint64_t generation);

    RestartContext context_;
    mutable std::mutex lock_;
    // Each restart has a generation of its own, so that a task ending late
    // only clears what is still its own.
    std::map<std::string, std::uint64_t> inProgress_;
    struct PendingRestart {
        dispatch::TaskHandle task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    std::map<std::string, PendingRestart> pendingTasks_;
    std::uint64_t nextGeneration_ = 1;
};

}  // namespace corvane::service
