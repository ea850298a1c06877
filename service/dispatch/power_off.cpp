/*
 * Powers off one VM in stages, ending at the first that settles the matter. The selector is
 * resolved to a library item, whose id then looks up the runner's record. With a record, the
 * command goes over the runner's socket, and signals to the recorded pid follow only if no ok
 * reply comes. Without one, the bundle lock is used to find a process to signal, and otherwise the
 * state is read from the bundle. The context's optional hooks are tested before use, so an empty
 * one is skipped or replaced by the real call.
 */
#include "service/dispatch/power_off.h"

#include <signal.h>

#include "base/json_coding.h"
#include "service/core/library_scan.h"
#include "service/core/orphan_sweep.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_client.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

namespace {

// Holds the context by reference, so the caller's context must stay alive until the coroutine has
// finished.
struct Signals {
    const PowerOffContext& context;

    void send(pid_t pid, int number) const {
        // To kill(), 0 means the caller's whole process group and -1 nearly every process, so
        // neither may get through.
        if (pid <= 0) return;
        if (context.signal) context.signal(pid, number);
        else (void)::kill(pid, number);
    }
    asio::awaitable<bool> wait(pid_t pid, double seconds) const {
        if (context.waitForExit) co_return co_await context.waitForExit(pid, seconds);
        co_return co_await waitForProcessExit(pid, seconds);
    }
};

std::string survivedMessage(const std::string& name, pid_t pid) {
    return "\"" + name + "\" couldn't be powered off: its runner (pid " + std::to_string(pid) +
           ") is still running after SIGKILL. Try again in a moment, or restart the Mac if it stays.";
}

}  // namespace

asio::awaitable<LifecyclePayload> handlePowerOff(const PowerOffContext& context, std::string selector) {
    const LibraryItem item = resolveScannedVM(selector, context.scan);
    const std::string vmID = item.config.id.string();
    const Signals signals{context};
    // Done before the runner is touched, since its end is just what a waiting restart looks for
    // before starting the VM again.
    if (context.cancelPendingRestart) context.cancelPendingRestart(vmID);

    const RunnerRegistry registry;
    if (const std::optional<RunnerRecord> record = registry.record(vmID)) {
        // Stays empty when sending or decoding throws. The signals are sent after the handler
        // because co_await isn't allowed inside a catch block.
        std::optional<RunnerEnvelope> reply;
        try {
            const RunnerClient client(record->socketPath);
            std::vector<std::string> none;
            const Json answer = co_await client.sendAsync("powerOff", std::move(none), kPowerOffCommandSeconds);
            reply = decodeRunnerReply(answer);
        } catch (const std::exception&) {
            // Not answering is what the signals below are for.
        }
        LifecyclePayload payload;
        payload.runner = runnerRecordPayload(*record);
        // A reply with ok false takes the same way as silence: both go on to the signals.
        if (reply && reply->ok) {
            // A result that names "stopping" is passed on as such, while one without a state
            // counts as "stopped".
            payload.state = runnerReplyState(reply->result).value_or("stopped");
            payload.runnerResponse = std::move(reply);
            co_return payload;
        }
        logService("powerOff: runner did not respond gracefully for vmID=" + vmID + "; escalating to SIGUSR1.");
        if (context.markStopped) context.markStopped(vmID);
        signals.send(record->pid, SIGUSR1);
        bool gone = co_await signals.wait(record->pid, kPowerOffSIGUSR1WaitSeconds);
        // With 10 seconds for the command, 5 after SIGUSR1 and 3 after SIGKILL, a caller may wait
        // about 18 seconds for the error below.
        if (!gone) {
            logService("powerOff: runner pid " + std::to_string(record->pid) + " ignored SIGUSR1; sending SIGKILL.");
            signals.send(record->pid, SIGKILL);
            gone = co_await signals.wait(record->pid, kPowerOffSIGKILLWaitSeconds);
        }
        registry.pruneIfStale(vmID);
        // A runner that still lives is not reported as stopped.
        if (!gone) throw ServiceError::socket(survivedMessage(item.config.name, record->pid));
        payload.state = "stopped";
        co_return payload;
    }

    // An empty hook counts as no install. During an install the lock's holder is left alone and
    // the resting state is answered.
    const bool installing = context.installInProgress && context.installInProgress(vmID);
    if (!installing && RunnerRegistry::isBundleLocked(item.bundle)) {
        const auto holder = RunnerRegistry::bundleLockHolder(item.bundle);
        if (holder && *holder > 0 && RunnerRegistry::isVerifiedRunnerProcess(*holder)) {
            // A pid read from a file is signalled only when it is surely a runner.
            const pid_t pid = *holder;
            logService("powerOff: runner pid " + std::to_string(pid) + " has " + vmID +
                       "'s bundle open without a record; sending SIGUSR1.");
            if (context.markStopped) context.markStopped(vmID);
            signals.send(pid, SIGUSR1);
            bool gone = co_await signals.wait(pid, kPowerOffSIGUSR1WaitSeconds);
            if (!gone) {
                signals.send(pid, SIGKILL);
                gone = co_await signals.wait(pid, kPowerOffSIGKILLWaitSeconds);
            }
            if (!gone) throw ServiceError::socket(survivedMessage(item.config.name, pid));
            LifecyclePayload payload;
            payload.state = "stopped";
            co_return payload;
        }
    }

    LifecyclePayload resting;
    resting.state = savedSessionState(item.bundle);
    co_return resting;
}

}  // namespace corvane::service
