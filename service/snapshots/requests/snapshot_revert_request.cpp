/*
 * Carries out a revert request as one coroutine: handleRevertSnapshot makes the checks, opens the
 * task record, awaits performRevert and closes the record as completed or failed. performRevert in
 * turn awaits stopRunner when the VM has a live runner, lets the store swap the files, and then
 * works out the reply's state and warning, starting the VM through startReverted when there is a
 * memory state to resume. The order matters: files are swapped only once the runner counts as
 * gone, and the VM is started only after the swap. The nested coroutines borrow the context, VM
 * and snapshot by reference from the handler's frame.
 */
#include "service/snapshots/requests/snapshot_revert_request.h"

#include <signal.h>

#include <exception>

#include "platform/foundation/error.h"
#include "protocol/records/console_check.h"
#include "service/core/orphan_sweep.h"
#include "service/core/reply_payloads.h"
#include "service/core/request_origin.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/core/small_config_requests.h"
#include "service/core/vm_state_guards.h"
#include "service/dispatch/operation_updates.h"
#include "service/snapshots/requests/quiet_record_writes.h"
#include "service/dispatch/runner_launch.h"
#include "service/snapshots/requests/snapshot_requests.h"

namespace corvane::service {

namespace {

using State = DurableOperationState;

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// State events are a side effect for listeners, so a publisher that throws a standard exception
// must not end a revert that is halfway through its steps. That is why the failure is swallowed
// here and nothing is returned.
void publish(const RevertRequestContext& context, const std::string& vmID, const std::string& state) {
    if (!context.publishState) return;
    try {
        context.publishState(vmID, state);
    } catch (const std::exception&) {
    }
}

// True means the process ended within the time, false that the time ran out. False alone doesn't
// prove that the runner is alive, because the pid may have passed to another process; stopRunner
// settles that separately.
asio::awaitable<bool> waitForExit(const RevertRequestContext& context, pid_t pid, double seconds) {
    if (context.waitForExit) co_return co_await context.waitForExit(pid, seconds);
    co_return co_await waitForProcessExit(pid, seconds);
}

bool isRunnerProcess(const RevertRequestContext& context, pid_t pid) {
    return context.isRunnerProcess ? context.isRunnerProcess(pid) : RunnerRegistry::isVerifiedRunnerProcess(pid);
}

void sendSignal(const RevertRequestContext& context, pid_t pid, int signal) {
    if (context.signal) context.signal(pid, signal);
    else ::kill(pid, signal);
}

// The VM's runner is told to power off and given time to end, then ended
// by signals. A pid that after a wait is no longer a runner process belongs
// to someone else by now: it is never signalled, and the runner counts as
// gone unless the bundle is still held by a runner.
asio::awaitable<void> stopRunner(const RevertRequestContext& context, const VMItem& vm, const RunnerRecord& runner) {
    // The string is a local because the power off takes it by reference and may suspend; the
    // coroutine's frame keeps it alive until the await returns.
    const std::string vmID = vm.config.id.string();
    publish(context, vmID, "reverting");
    if (!context.powerOff)
        throw ServiceError::usage("This build of Corvane's background service can't power " + quoted(vm.config.name) +
                                  " off for a revert. Shut it down, then try again.");
    co_await context.powerOff(vmID);

    const pid_t pid = static_cast<pid_t>(runner.pid);
    // Asked after a wait has run out and directly before a signal, never once for both signals:
    // the pid can change hands during the second wait as well as the first.
    const auto stillOurs = [&] {
        if (isRunnerProcess(context, pid)) return true;
        context.library.writeLog("revertSnapshot: pid " + std::to_string(pid) +
                                 " is no longer a runner process; it isn't signalled.");
        return false;
    };
    // A runner that ignores everything costs 15 + 5 + 3 = 23 s of waiting before the refusal. One
    // that ends within the first 15 s skips the whole signal block, since gone is already true.
    bool gone = co_await waitForExit(context, pid, kRevertPowerOffWaitSeconds);
    if (!gone && stillOurs()) {
        context.library.writeLog("revertSnapshot: runner pid " + std::to_string(pid) +
                                 " still running 15 s after power off; sending SIGUSR1.");
        // Set ahead of SIGUSR1 and not repeated for SIGKILL, because the second signal is reached
        // only through this block.
        if (context.markStopping) context.markStopping(vmID);
        sendSignal(context, pid, SIGUSR1);
        gone = co_await waitForExit(context, pid, kRevertSIGUSR1WaitSeconds);
        if (!gone && stillOurs()) {
            sendSignal(context, pid, SIGKILL);
            gone = co_await waitForExit(context, pid, kRevertSIGKILLWaitSeconds);
        }
    }
    // Reached with gone false when the last wait ran out or stillOurs refused the pid. If the pid
    // still is a runner, gone stays false and the revert is refused below. If it isn't, the
    // bundle's lock decides: locked means some runner still holds the files, so they mustn't be
    // swapped; unlocked means the runner has gone.
    if (!gone && !isRunnerProcess(context, pid)) gone = !RunnerRegistry::isBundleLocked(vm.bundleURL);
    if (!gone)
        throw ServiceError::usage(quoted(vm.config.name) +
                                  " is still shutting down, so it wasn't reverted. Try again in a moment.");
    // Cleared only after the runner counts as gone; on the refusal above the record and the last
    // reported state stay as they are, since the runner may still be serving the VM.
    RunnerRegistry().pruneIfStale(vmID);
    if (context.forgetRunnerState) context.forgetRunnerState(vmID);
}

asio::awaitable<LifecyclePayload> startReverted(const RevertRequestContext& context, const VMItem& vm) {
    if (!context.start)
        throw ServiceError::usage("This build of Corvane's background service can't start " + quoted(vm.config.name) +
                                  " after a revert. Start it yourself.");
    // The start blocks, so it goes through offPool. The closure owns copies of the function and
    // the ID and so doesn't depend on the caller's references.
    auto start = context.start;
    const std::string vmID = vm.config.id.string();
    auto work = [start, vmID] { return start(vmID); };
    co_return co_await offPool(std::move(work));
}

// Steps after the record exists: stop, revert, then resume, boot or leave.
asio::awaitable<SnapshotMutationPayload> performRevert(const RevertRequestContext& context, const VMItem& vm,
                                                       const ServiceSnapshot& snapshot, bool resume,
                                                       bool hadRunner) {
    const std::string vmID = vm.config.id.string();
    // The runner is looked up again instead of relying on hadRunner, because it may have started
    // or ended since the handler asked. hadRunner only decides the task's detail text and whether
    // the final state is published.
    if (const std::optional<RunnerRecord> runner =
            context.library.liveRunner ? context.library.liveRunner(vmID) : std::nullopt)
        co_await stopRunner(context, vm, *runner);

    const ServiceSnapshotStore store = context.store;
    auto work = [store, snapshot, vm] { return store.revert(snapshot, vm); };
    // True when the memory state came back along with the disk, false when only the disk did.
    // Everything below hangs on this and not on snapshot.includesMemoryState, which can still be
    // true for a snapshot whose state files are gone.
    const bool restored = co_await offPool(std::move(work));

    SnapshotMutationPayload payload;
    payload.snapshotID = snapshot.id;
    payload.snapshot = snapshotReplySummary(snapshot);
    if (resume && restored) {
        // Taken before the start, so that a refusal written by this start can be told from one
        // left by an earlier start.
        const Date since = Date::now();
        std::optional<LifecyclePayload> started;
        // The exception is carried out of the handler because co_await isn't allowed inside a
        // catch block, and the fallback below has to await a second start.
        std::exception_ptr startFailure;
        try {
            started = co_await startReverted(context, vm);
        } catch (const std::exception&) {
            startFailure = std::current_exception();
        }
        if (startFailure) {
            // A memory state the runner refused: boot from the restored
            // disk instead. Any other start failure ends the request.
            const std::optional<RestoreFailurePayload> failure = readRestoreFailure(vm.bundleURL, since);
            if (!failure) std::rethrow_exception(startFailure);
            context.library.writeLog("revertSnapshot: memory state didn't restore (" + failure->reason +
                                     "); booting from the snapshot's disk.");
            // Must come before the second start: with the refused session still in the bundle, the
            // VM would be started from the same memory state again. A failure of that second start
            // isn't caught here and fails the request.
            removeSavedSession(vm.bundleURL);
            started = co_await startReverted(context, vm);
            // A refusal that doesn't say whether the session was locked counts as not locked and
            // gets the plain warning with the runner's reason.
            if (failure->sessionLocked.value_or(false)) {
                const std::optional<std::string> why =
                    context.consoleSession ? context.consoleSession() : checkConsoleSession();
                payload.warning = why.value_or("This Mac's screen is locked") +
                                  ", and macOS restores a snapshot's memory state only for the user at the Mac with "
                                  "its screen unlocked, so the VM booted from the snapshot's disk instead. Revert "
                                  "again once the Mac is unlocked to get the running session back.";
            } else {
                payload.warning = "The snapshot's memory state couldn't be restored (" + failure->reason +
                                  ") so the VM booted from the snapshot's disk instead.";
            }
        }
        payload.state = started->state;
        payload.runner = started->runner;
        publish(context, vmID, payload.state);
        co_return payload;
    }
    // Resume was asked for but no memory state came back. The VM is not booted from the disk on
    // its own here; the warning leaves that to the user, in contrast to the refused memory state
    // above.
    if (resume) {
        payload.state = "stopped";
        payload.warning =
            snapshot.includesMemoryState
                ? quoted(snapshot.name) + " has lost its memory state, so only its disk was restored and " +
                      quoted(vm.config.name) + " was left stopped. Start it to boot from the restored disk."
                : quoted(snapshot.name) + " is a disk-only snapshot with no memory state to resume, so " +
                      quoted(vm.config.name) + " was left stopped. Start it to boot from the restored disk.";
    } else {
        payload.state = restored ? "suspended" : "stopped";
    }
    // A VM that wasn't running gets no event on this path, whereas a started VM has its state
    // published above whether or not it ran before.
    if (hadRunner) publish(context, vmID, payload.state);
    co_return payload;
}

}  // namespace

// Expects at least one name; the handler calls it only for a non-empty list. Two clones "a" and
// "b" of "dev" give: "a", "b" are linked clones of "dev", ending in "Delete them first."
std::string linkedCloneRevertRefusal(const std::vector<std::string>& cloneNames, const std::string& vmName) {
    std::string names;
    for (const std::string& name : cloneNames) names += (names.empty() ? "" : ", ") + quoted(name);
    const bool one = cloneNames.size() == 1;
    return names + (one ? " is a linked clone of " : " are linked clones of ") + quoted(vmName) +
           " and read its disk, so it can't be reverted. Delete " + (one ? "it" : "them") + " first.";
}

// Both parameters are taken by value, so the coroutine's frame owns them across suspensions and
// the nested coroutines can hold references to them.
asio::awaitable<SnapshotMutationPayload> handleRevertSnapshot(RevertRequestContext context,
                                                              requests::RevertSnapshot arguments) {
    // Everything that can refuse comes before anything changes.
    const VMItem vm = context.library.resolve(arguments.selector);
    const std::vector<LibraryItem> clones = context.linkedClones
                                                ? context.linkedClones(vm.libraryItem())
                                                : stateGuards(context.library).requireStorageAvailable(
                                                      vm.libraryItem(), "Reverting");
    if (!clones.empty()) {
        std::vector<std::string> names;
        for (const LibraryItem& clone : clones) names.push_back(clone.config.name);
        throw ServiceError::usage(linkedCloneRevertRefusal(names, vm.config.name));
    }
    const std::vector<ServiceSnapshot> snapshots = context.store.list(vm.bundleURL, true);
    // An unknown snapshot throws here. The plan that follows is worked out only for the errors it
    // may throw; its result is dropped.
    const ServiceSnapshot snapshot = ServiceSnapshotStore::select(arguments.snapshotID, snapshots, vm.config.name);
    (void)context.store.planRevert(snapshot, vm);

    context.library.writeLog("revertSnapshot: " + quoted(vm.config.name) + " \u2192 " + quoted(snapshot.name) + " (" +
                             snapshot.id + ") resume=" + (arguments.resume ? "true" : "false"));
    const std::string vmID = vm.config.id.string();
    const bool hadRunner = context.library.liveRunner && context.library.liveRunner(vmID).has_value();

    const std::string detail = "To snapshot " + quoted(snapshot.name) + (hadRunner ? " (running VM)" : "");
    DurableOperationRecord record = runningTaskRecord(vm, DurableOperationKind::snapshotRevert,
                                                      "Restore " + quoted(vm.config.name), detail,
                                                      context.library.origin());
    // Read before the record is moved away on the next line; both later updates find the record by
    // this ID.
    const UUID operationID = record.id;
    putRecordQuietly(context.updates, std::move(record));

    std::optional<SnapshotMutationPayload> payload;
    // Kept so that the record can be marked failed first and the caller still gets the original
    // exception, with its type intact.
    std::exception_ptr failure;
    std::string failureText;
    try {
        payload = co_await performRevert(context, vm, snapshot, arguments.resume, hadRunner);
    } catch (const std::exception& error) {
        failureText = platform::describeError(error);
        failure = std::current_exception();
    }
    if (failure) {
        changeRecordQuietly(context.updates, operationID, [&](DurableOperationRecord& failed) {
            failed.state = State::failed;
            failed.detail = detail;
            failed.errorMessage = failureText;
        });
        std::rethrow_exception(failure);
    }
    changeRecordQuietly(context.updates, operationID, [&](DurableOperationRecord& done) {
        done.state = State::completed;
        done.detail = detail;
        done.fractionCompleted = 1.0;
    });
    context.library.writeLog("revertSnapshot: " + quoted(vm.config.name) + " restored; state=" + payload->state);
    co_return *payload;
}

}  // namespace corvane::service
