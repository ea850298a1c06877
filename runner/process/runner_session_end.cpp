// The runner at the end of the login session (SIGTERM, logout, restart,
// shut-down): the VM is suspended or shut down as the user's setting says,
// its final state published, and the application let go. Apart from the
// rest of the controller so that neither source takes long to compile.
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "platform/dispatch/task.h"
#include "platform/ui/models/application.h"
#include "runner/process/runner_controller.h"
#include "runner/process/service_events.h"
#include "runner/process/session_end_setting.h"
#include "runner/provisioning/macinstall/platform_file_swap.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runner {

namespace {

// Takes the shared holder of the controller's address instead of the controller itself. The
// coroutine's own copy keeps the holder alive, and a null address in it means there is nothing
// left to do.
asio::awaitable<void> sessionTerminationBody(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->runSessionTermination();
}

// A state counts as settled when handleSessionEnd can act on it or leave it alone; those not
// listed are still changing. "stopping" is included because the session end has its own wait for
// it.
bool isSettled(runtime::VMRuntimeState state) {
    using S = runtime::VMRuntimeState;
    return state == S::running || state == S::paused || state == S::stopping || state == S::stopped ||
           state == S::suspended || state == S::error;
}

}  // namespace

// Creates the task on the first call and returns the same one afterwards, so SIGTERM and a quit
// request share a single session end. Main queue only, as the members are not locked.
dispatch::TaskHandle RunnerController::sessionTerminationTask() {
    if (!sessionTermination_) {
        sessionTerminationInProgress = true;
        sessionTermination_ = dispatch::spawn(dispatch::Queue::main(), sessionTerminationBody(self_));
    }
    return *sessionTermination_;
}

asio::awaitable<void> RunnerController::handleSIGTERM() {
    runtime::runtimeLog(runtime::LogLevel::info, "Runtime", "[Runner] SIGTERM: ending the VM as at logout before exiting.");
    // Set before the task is created, because the flag selects the waits used inside it. If the
    // session end is already under way, it keeps the waits it started with.
    if (!sessionTermination_) sessionEndFromSignal_ = true;
    const dispatch::TaskHandle task = sessionTerminationTask();
    co_await task.finished();
    terminateSoon(std::chrono::milliseconds(100));
}

// Ends the VM once, in one of three ways: an installation is abandoned, a shutdown already under
// way is waited for, and otherwise the VM is left to settle and handed to handleSessionEnd.
asio::awaitable<void> RunnerController::runSessionTermination() {
    if (options_.mode == RunnerOptions::Mode::install) {
        // The installation can't go on without the session; the VM keeps
        // the identity it had before, and nothing is published.
        failInstallation("The macOS install was interrupted because the Mac logged out, restarted or shut down. "
                         "Use Erase and Install macOS to try again.");
        if (config_) {
            const provisioning::PlatformFileSwap swap(*config_, *store_);
            // The backup is put back before the staged files are dropped.
            swap.restoreBackup();
            swap.discardStaging();
        }
        releaseRunnerResources();
        allowsApplicationTermination = true;
        co_return;
    }
    if (isShuttingDown_) {
        // Someone else is ending the runner and sets the flag when done. Polling stops after 60 s,
        // so a stuck shutdown can't hold up the session end for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!allowsApplicationTermination && std::chrono::steady_clock::now() < deadline)
            co_await pauseFor(std::chrono::milliseconds(200));
        co_return;
    }
    // Set before the first suspension point, so that other code on the main queue already sees it
    // while this coroutine waits.
    isShuttingDown_ = true;
    co_await waitUntilSettled();
    co_await handleSessionEnd();
}

// Polls every 200 ms until the VM can be acted on. Running out of time is not an error: it logs
// and returns, and the caller goes ahead with the state it finds.
asio::awaitable<void> RunnerController::waitUntilSettled() {
    const auto deadline =
        std::chrono::steady_clock::now() + (sessionEndFromSignal_ ? settleWaitAfterSignal : settleWait);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                                std::string("[Runner] The VM was still busy ") +
                                    (sessionEndFromSignal_ ? "5 s" : "a minute") +
                                    " into session end; going ahead.");
            co_return;
        }
        // Checked besides the state, because a suspend or snapshot can be under way while the VM's
        // state alone looks settled. No handle means no VM, which counts as settled.
        const bool busy = suspendInProgress_ || activeSnapshotTask_.has_value();
        const auto handle = runtime_->handle(options_.vmID);
        if (!busy && (!handle || isSettled(handle->state()))) co_return;
        co_await pauseFor(std::chrono::milliseconds(200));
    }
}

// The result is dropped on purpose: a service that doesn't answer must not keep the runner from
// ending.
asio::awaitable<void> RunnerController::publishFinalState(const char* state) {
    (void)co_await sendAcknowledged(vmStateChangedEvent(options_.vmID.string(), state), std::chrono::seconds(2));
}

// Suspends or shuts down a running or paused VM according to the setting, and waits for one that
// is stopping. In the other states, or without a handle, it publishes nothing and goes straight to
// the release at the end.
asio::awaitable<void> RunnerController::handleSessionEnd() {
    const auto handle = config_ ? runtime_->handle(config_->id) : nullptr;
    if (handle) {
        using S = runtime::VMRuntimeState;
        const S state = handle->state();
        const std::string& name = config_->name;
        if (state == S::running || state == S::paused) {
            sessionEndPublishesFinalState_ = true;
            if (sessionEndActionIsSuspend()) {
                runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                                    "[Runner] Login session ending; suspending " + name +
                                        " to disk (setting: suspend VMs).");
                // The error is carried out of the handler in a variable because C++ does not allow
                // co_await inside a catch block, and both the retry and the fallback need it.
                std::optional<std::string> failure;
                try {
                    co_await runtime_->suspendIfRunning(config_->id);
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                if (failure) {
                    // A busy VM gets one more try once it settles.
                    co_await waitUntilSettled();
                    // Cleared so that afterwards it tells only of the second attempt; otherwise a
                    // successful retry would still fall back to the shutdown.
                    failure.reset();
                    try {
                        co_await runtime_->suspendIfRunning(config_->id);
                    } catch (const std::exception& error) {
                        failure = error.what();
                    }
                }
                if (!failure) {
                    co_await publishFinalState("suspended");
                } else {
                    runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                        "[Runner] Session suspend failed (" + *failure +
                                            "); falling back to guest shutdown.");
                    co_await shutDownForSessionEnd();
                }
            } else {
                runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                                    "[Runner] Login session ending; shutting " + name +
                                        " down (setting: shut down VMs).");
                co_await shutDownForSessionEnd();
            }
        } else if (state == S::stopping) {
            sessionEndPublishesFinalState_ = true;
            runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                                "[Runner] Login session ending while " + name + " shuts down; waiting for it.");
            // Goes through the same method, which recognises the stopping state and sends no
            // second request.
            co_await shutDownForSessionEnd();
        }
    }
    releaseRunnerResources();
    // From here on shouldTerminate answers "now", so this comes after the release.
    allowsApplicationTermination = true;
}

// Asks the guest to shut down, waits a limited time, then powers off what is left and publishes
// "stopped". A request that fails skips the wait.
asio::awaitable<void> RunnerController::shutDownForSessionEnd() {
    if (!config_) co_return;
    using S = runtime::VMRuntimeState;
    // Copies, so that both stay valid across the awaits below whatever happens to config_.
    const UUID id = config_->id;
    const std::string name = config_->name;
    // Looks the handle up anew on each call, as it can disappear between two awaits; an empty
    // result means the runtime no longer has the VM.
    auto stateOf = [&]() -> std::optional<S> {
        const auto handle = runtime_->handle(id);
        return handle ? std::optional<S>(handle->state()) : std::nullopt;
    };
    bool accepted = stateOf() == S::stopping;
    if (!accepted) {
        // A paused guest can't react to the request, so it is resumed first. If that fails, the
        // request is tried all the same.
        if (stateOf() == S::paused) {
            try {
                co_await runtime_->resume(id);
            } catch (const std::exception&) {
            }
        }
        std::optional<std::string> failure;
        try {
            co_await requestShutdown();
            accepted = true;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure)
            runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                                "[Runner] Couldn't ask " + name + " to shut down (" + *failure + "); powering it off.");
    }
    const auto wait = sessionEndFromSignal_ ? shutdownWaitAfterSignal : shutdownWait;
    if (accepted) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto state = stateOf();
            // An error ends the wait as well, since the guest will not finish its shutdown from
            // there.
            if (!state || *state == S::stopped || *state == S::error) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            co_await pauseFor(std::chrono::milliseconds(500));
        }
    }
    if (const auto state = stateOf()) {
        // Warns only when an accepted request ran out of time; a refused one has been logged
        // above.
        if (accepted && *state != S::stopped && *state != S::error)
            runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                                "[Runner] " + name + " hadn't shut down " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                    " s after the request; powering it off.");
        // A failed power off is swallowed so that the final state is still published and the
        // session end goes on.
        try {
            co_await runtime_->stop(id);
        } catch (const std::exception&) {
        }
    }
    co_await publishFinalState("stopped");
}

namespace {
// Gives the answer that shouldTerminate put off with "later". The application waits for it, so it
// follows the end of the task whatever became of the VM.
asio::awaitable<void> replyAfterSessionEnd(dispatch::TaskHandle task) {
    co_await task.finished();
    ui::ApplicationModel::shared().replyToShouldTerminate(true);
}
}  // namespace

// Answers "now" once the runner has let go, "later" while the session end runs, and "cancel" for
// any other quit.
ui::TerminateReply RunnerController::shouldTerminate() {
    if (allowsApplicationTermination) return ui::TerminateReply::now;
    if (ui::isSessionEndReason(ui::ApplicationModel::shared().currentQuitReason())) {
        // A repeated quit request during the session end gets "later" again, without a second
        // reply being queued.
        if (!sessionTerminationInProgress) {
            const dispatch::TaskHandle task = sessionTerminationTask();
            dispatch::spawn(dispatch::Queue::main(), replyAfterSessionEnd(task));
        }
        return ui::TerminateReply::later;
    }
    // A quit that is not the session's end (the Dock, the menu) leaves the
    // VM running with its window hidden.
    window_->hideWindowForUser();
    return ui::TerminateReply::cancel;
}

// Allows termination and releases the resources at once, but ends the process only after the
// delay. On the SIGTERM path they may have been released already, so releaseRunnerResources has to
// bear a second call.
void RunnerController::terminateSoon(std::chrono::milliseconds delay) {
    allowsApplicationTermination = true;
    releaseRunnerResources();
    auto self = self_;
    // The callback holds the shared holder and not this, so a controller that is gone by then is
    // found as null and left alone.
    dispatch::asyncAfter(dispatch::Queue::main(), delay, [self] {
        if (RunnerController* controller = *self) controller->terminate(0);
    });
}

}  // namespace corvane::runner
