/*
 * Runs a restart in two halves: a request that asks the runner to stop and answers at once, and a
 * spawned task that waits for the process to end and starts the VM again. The two share maps keyed
 * by VM id under one mutex, which is never held across a co_await. A generation number ties each
 * task to its own entry, and a shared flag carries a cancel from the maps to the task. The
 * activity record is opened by the first half and closed by the second.
 */
#include "service/dispatch/restart.h"

#include "platform/foundation/process_info.h"
#include "protocol/records/durable_operation.h"
#include "service/core/keyed_async_lock.h"
#include "service/core/orphan_sweep.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

// The 10 minutes are fixed text and must match kRestartShutdownWaitSeconds, 600 / 60 = 10, if that
// is ever changed.
std::string restartShutdownTimeoutMessage(const std::string& vmName) {
    return "\"" + vmName + "\" didn't shut down within 10 minutes, so it wasn't restarted. Shut it down or power it "
                           "off, then start it again.";
}

RestartCoordinator::RestartCoordinator(RestartContext context) : context_(std::move(context)) {}

// True from the moment a request claims the VM, which is before any task exists, until finish or a
// cancel removes the claim.
bool RestartCoordinator::isRestarting(const std::string& vmID) const {
    const std::lock_guard guard(lock_);
    return inProgress_.contains(vmID);
}

// Gives an empty handle when nothing is pending, which includes the time in which the stop command
// is still being forwarded.
dispatch::TaskHandle RestartCoordinator::pendingTask(const std::string& vmID) const {
    const std::lock_guard guard(lock_);
    if (auto it = pendingTasks_.find(vmID); it != pendingTasks_.end()) return it->second.task;
    return {};
}

asio::awaitable<LifecyclePayload> RestartCoordinator::handleRestart(std::string selector) {
    const LibraryItem item = resolveScannedVM(selector, context_.scan);
    const std::string vmID = item.config.id.string();
    const std::string& name = item.config.name;
    const std::optional<RunnerRecord> record = RunnerRegistry().record(vmID);
    if (!record) {
        // The start is copied into the closure, so the blocking work doesn't reach back into the
        // coordinator while it runs.
        auto start = context_.start;
        auto body = [start, vmID] { return start(vmID); };
        co_return co_await dispatch::runBlocking(std::move(body));
    }

    std::uint64_t generation = 0;
    {
        // Test and claim happen under one lock, before the first suspension for a running VM, so
        // of two requests at once one gets the claim and the other the error.
        const std::lock_guard guard(lock_);
        if (inProgress_.contains(vmID)) throw ServiceError::usage("\"" + name + "\" is already restarting.");
        generation = nextGeneration_++;
        inProgress_[vmID] = generation;
    }
    try {
        const std::string state =
            context_.effectiveRunnerState ? context_.effectiveRunnerState(*record) : std::string();
        // A paused guest can't act on a shutdown request, so it has to run again first. Without
        // the hook the state is empty and the resume is skipped.
        if (state == "paused") {
            ForwardedCall resume{vmID, "resume", {}, false, std::nullopt};
            (void)co_await context_.forward(std::move(resume));
        }
        ForwardedCall stop{vmID, "stop", {}, false, std::nullopt};
        (void)co_await context_.forward(std::move(stop));
    } catch (...) {
        // Gives the claim back, or a failed command would leave the VM "already restarting" for
        // good. The generation keeps this from removing a newer restart's claim.
        finish(vmID, generation);
        throw;
    }

    // Made only after the runner took the stop, so a refused command leaves no activity behind.
    DurableOperationRecord operation;
    operation.id = UUID::random();
    operation.vmID = vmID;
    operation.vmName = name;
    operation.kind = DurableOperationKind::lifecycle;
    operation.state = DurableOperationState::running;
    operation.title = "Restart \"" + name + "\"";
    operation.detail = "Waiting for the guest to shut down";
    operation.createdAt = operation.updatedAt = Date::now();
    // Read here, in the request's own task, and not in the spawned one. A request without an
    // origin counts as gui.
    operation.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    if (context_.updates) {
        try {
            // The record only reports progress: failing to write it must not end a restart whose
            // stop has already been sent.
            context_.updates->update(operation);
        } catch (const std::exception&) {
        }
    }

    // Shared by the pending entry and the task, so it stays valid whichever of them goes first.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    dispatch::Task<void> task = dispatch::spawn(
        dispatch::Queue::global(), performRestart(vmID, name, operation.id, record->pid, generation, cancelled));
    {
        const std::lock_guard guard(lock_);
        // Only while this restart is still the VM's: a stop may have come in between.
        if (auto it = inProgress_.find(vmID); it != inProgress_.end() && it->second == generation)
            pendingTasks_[vmID] = PendingRestart{task, cancelled};
        else
            cancelled->store(true);
    }
    LifecyclePayload payload;
    payload.state = "stopping";
    payload.runner = runnerRecordPayload(*record);
    co_return payload;
}

void RestartCoordinator::cancelPendingRestart(const std::string& vmID) {
    std::optional<PendingRestart> pending;
    {
        const std::lock_guard guard(lock_);
        // Erased even when no task is pending yet. A request still forwarding its stop then finds
        // its claim missing and sets the flag on the task it has just spawned.
        inProgress_.erase(vmID);
        if (auto it = pendingTasks_.find(vmID); it != pendingTasks_.end()) {
            pending = it->second;
            pendingTasks_.erase(it);
        }
    }
    if (!pending) return;
    // Cooperative: the task sees it after its wait and once it holds the
    // VM's lock. Cancelling the task itself could keep a task that hasn't
    // begun from ever closing its record.
    pending->cancelled->store(true);
    logService("Pending restart of " + vmID + " cancelled by an explicit stop/power-off.");
}

// An error from the scan or the selector is dropped, so the caller isn't stopped by it and nothing
// is cancelled.
void RestartCoordinator::cancelPendingRestartOfSelected(const std::string& selector) {
    try {
        cancelPendingRestart(resolveScannedVM(selector, context_.scan).config.id.string());
    } catch (const std::exception&) {
    }
}

void RestartCoordinator::changeRecord(const UUID& id, const std::function<void(DurableOperationRecord&)>& change) {
    if (!context_.updates) return;
    try {
        context_.updates->mutate(id, change);
    } catch (const std::exception&) {
        // A record that is gone or can't be written doesn't stop the restart.
    }
}

// Clears the VM's entries only for the restart that made them. Say restart 1 is cancelled and
// restart 2 claims the VM: when task 1 ends late, it finds generation 2, not 1, and leaves both
// maps as they are.
void RestartCoordinator::finish(const std::string& vmID, std::uint64_t generation) {
    const std::lock_guard guard(lock_);
    if (auto it = inProgress_.find(vmID); it == inProgress_.end() || it->second != generation) return;
    inProgress_.erase(vmID);
    pendingTasks_.erase(vmID);
}

// The strings and the id are taken by value because the request that spawned the task is usually
// over long before the wait is.
asio::awaitable<void> RestartCoordinator::performRestart(std::string vmID, std::string vmName, UUID operationID,
                                                         pid_t runnerPID, std::uint64_t generation,
                                                         std::shared_ptr<std::atomic<bool>> cancelled) {
    // Keeps the coordinator alive across the suspensions, even if its owner lets go of it
    // meanwhile.
    const auto self = shared_from_this();
    bool gone = false;
    try {
        if (context_.waitForExit) gone = co_await context_.waitForExit(runnerPID, kRestartShutdownWaitSeconds);
        else gone = co_await waitForProcessExit(runnerPID, kRestartShutdownWaitSeconds);
    } catch (const std::exception&) {
        // A cancellation that interrupts the wait: the record still ends as
        // cancelled below, and the task never leaves its bookkeeping behind.
        gone = !platform::processIsRunning(runnerPID);
    }
    // Checked before the outcome of the wait, so a cancelled restart is closed as cancelled
    // whether or not the runner ended.
    if (cancelled->load() || dispatch::isCancelled()) {
        changeRecord(operationID, [](DurableOperationRecord& record) {
            record.state = DurableOperationState::cancelled;
            record.detail = "Cancelled \u2014 the VM was stopped instead";
        });
        finish(vmID, generation);
        co_return;
    }
    const RunnerRegistry registry;
    registry.pruneIfStale(vmID);
    // The process must be gone and no record may be left after pruning. Starting the VM while
    // either remains could meet a runner that still has it.
    if (!gone || registry.record(vmID)) {
        changeRecord(operationID, [&](DurableOperationRecord& record) {
            record.state = DurableOperationState::failed;
            record.detail = "The guest didn't shut down";
            record.errorMessage = restartShutdownTimeoutMessage(vmName);
        });
        finish(vmID, generation);
        co_return;
    }

    changeRecord(operationID, [](DurableOperationRecord& record) { record.detail = "Starting"; });
    std::optional<LifecyclePayload> started;
    std::string failure;
    // Set only after acquire has returned, so that a failed acquire is not followed by a release
    // of a lock this task doesn't hold.
    bool locked = false;
    try {
        if (context_.vmLocks) {
            KeyedAsyncLock::Holder holder{"finishing another task", false, false};
            (void)co_await context_.vmLocks->acquire(vmID, std::move(holder), std::nullopt);
            locked = true;
        }
        // Waiting for the lock can take a while, and a stop may have come in meanwhile, so the
        // flag is read once more right before the start.
        if (cancelled->load()) throw dispatch::cancellationError();
        dispatch::checkCancellation();
        auto start = context_.start;
        auto body = [start, vmID] { return start(vmID); };
        started = co_await dispatch::runBlocking(std::move(body));
    } catch (const std::exception& error) {
        // Platform errors carry a description meant for the user, which is preferred to what() in
        // the activity record.
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        failure = platformError ? platformError->localizedDescription() : error.what();
    }
    // Reached after success and failure alike, because the handler above keeps standard exceptions
    // from leaving early.
    if (locked) context_.vmLocks->release(vmID);

    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::vmStateChanged);
    event.vmID = vmID;
    if (started) {
        changeRecord(operationID, [](DurableOperationRecord& record) {
            record.state = DurableOperationState::completed;
            record.detail = "Restarted";
            record.fractionCompleted = 1.0;
        });
        // Takes the state the start reported, while a failed start is published as "stopped",
        // since the old runner is known to have ended.
        event.state = started->state;
    } else {
        changeRecord(operationID, [&](DurableOperationRecord& record) {
            record.state = DurableOperationState::failed;
            record.detail = "Start failed";
            record.errorMessage = failure;
        });
        event.state = "stopped";
    }
    if (context_.publish) context_.publish(std::move(event));
    // Comes last, so isRestarting stays true until the record is closed and the event is out,
    // unless a cancel has removed the claim before.
    finish(vmID, generation);
}

}  // namespace corvane::service
