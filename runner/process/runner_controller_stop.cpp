// The controller's ways out: exits, power-off, the shutdown request and its
// escalation, restarts. Apart from the rest of the controller so that the
// coroutines of each half compile in parallel.
#include "runner/process/runner_controller.h"
#include "runner/process/runner_controller_later.h"

#include <signal.h>

#include <atomic>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/signal_source.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/ui/models/application.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/process/runner_error.h"
#include "protocol/requests/corvane_request.h"
#include "runner/process/runner_reports.h"
#include "runner/process/runner_files.h"
#include "runner/process/service_events.h"
#include "runner/process/start_failure.h"
#include "runner/process/session_end_setting.h"
#include "runner/provisioning/macinstall/platform_file_swap.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/runtime/vm_store.h"
#include "platform/vz/machine.h"

namespace corvane::runner {
namespace fs = std::filesystem;

asio::awaitable<void> RunnerController::finishExit(std::string state, std::optional<std::string> reason) {
    ServiceEvent event = vmStateChangedEvent(options_.vmID.string(), state);
    event.reason = reason;
    if (state == "error" && config_) event.vmName = config_->name;
    // The answer lands in a slot the main queue polls, so a service that
    // hangs, or reports queued ahead of this one, can't hold the exit.
    auto acknowledged = std::make_shared<std::atomic<int>>(-1);
    runnerEventsQueue().post([acknowledged, event] {
        *acknowledged = postAcknowledgedBlocking(event, std::chrono::seconds(2)) ? 1 : 0;
    });
    // The controller may be gone when a wait ends (a start that failed and
    // was given up): nothing is left to end then.
    const auto self = self_;
    const auto deadline = std::chrono::steady_clock::now() + finalStateWait;
    while (*acknowledged < 0 && std::chrono::steady_clock::now() < deadline) {
        co_await dispatch::sleepFor(std::chrono::milliseconds(20));
        if (!*self) co_return;
    }
    // The sockets and the registry record go before the delay, so nothing
    // reaches a runner that has said its last word.
    if (*acknowledged != 1) {
        runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                            "[Runner] CorvaneService did not acknowledge final '" + state +
                                "' state before runner exit.");
        terminateSoon(std::chrono::milliseconds(750));
    } else {
        terminateSoon(std::chrono::milliseconds(100));
    }
}

asio::awaitable<void> RunnerController::powerOff() {
    if (isShuttingDown_) co_return;
    isShuttingDown_ = true;
    if (config_ && runtime_->handle(config_->id)) {
        try {
            co_await runtime_->stop(config_->id);
        } catch (const std::exception& error) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                std::string("[Runner] Power off failed: ") + error.what());
        }
    }
    co_await finishExit("stopped");
}



asio::awaitable<void> RunnerController::finishExitAfterSuspend() { co_await finishExit("suspended"); }

asio::awaitable<void> RunnerController::requestShutdown() {
    if (const auto operation = runtime_->exclusiveOperation(options_.vmID))
        throw runtime::VMError::busy((config_ ? config_->name : std::string("The VM")) + " is " + *operation +
                                     ". Try again when that has finished.");
    // A macOS guest shuts down cleanly when its agent asks it to; the power
    // button only brings up the guest's own shutdown dialog.
    const auto handle = config_ && config_->os == OSKind::macOS ? runtime_->handle(config_->id) : nullptr;
    const auto host = handle ? handle->guestAgent : nullptr;
    if (host && host->isConnected()) {
        std::optional<std::string> failure;
        try {
            co_await host->requestGuestShutdown();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure) {
            runtime_->markStopping(config_->id);
            co_return;
        }
        runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                            "[Runner] Agent shutdown of " + config_->name + " failed (" + *failure +
                                "); pressing the power button instead.");
    }
    co_await runtime_->requestStop(options_.vmID);
}

asio::awaitable<void> RunnerController::escalateStopIfNeeded() {
    if (!config_) co_return;
    // The wait outlasts a controller that goes meanwhile (tests, a failed
    // start): after each suspension the controller is used only while this
    // shared pointer still names it.
    const auto self = self_;
    // Held weakly: a stopped machine keeps its disks locked for as long as
    // anything holds its handle, which would block a restart's new start.
    std::weak_ptr<runtime::VMHandle> remembered = runtime_->handle(config_->id);
    if (remembered.expired()) co_return;
    co_await pauseFor(escalationDelay);
    if (*self != this) co_return;
    const auto handle = runtime_->handle(config_->id);
    using S = runtime::VMRuntimeState;
    if (isShuttingDown_ || !handle || handle != remembered.lock() || (handle->state() != S::running && handle->state() != S::stopping))
        co_return;
    runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                        "Guest has not shut down 30s after the request; waiting for the user rather than powering off.");
    if (!window_->isWindowVisible()) {
        // Nobody sees an alert: whoever asked for the stop (the command line,
        // the application's page) reads it in the stop's task instead. The
        // guest is left running and nothing is forced.
        sendServiceRequest(CorvaneRequest(stillShuttingDownActivity(*config_)), "record a stop the guest ignores");
        co_return;
    }
    if (stopPromptShowing_) co_return;
    stopPromptShowing_ = true;
    RunnerAlert alert;
    alert.style = RunnerAlert::Style::warning;
    alert.messageText = "\u201C" + config_->name + "\u201D is still shutting down";
    alert.informativeText =
        "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards anything it hasn't saved.";
    alert.buttons = {"Keep Waiting", "Force Power Off"};
    std::size_t choice = 0;
    try {
        choice = co_await window_->presentAlertSheet(std::move(alert));
    } catch (const std::exception&) {
        choice = 0;
    }
    if (*self != this) co_return;
    const auto now = runtime_->handle(config_->id);
    if (choice == 1 && !isShuttingDown_ && now && now->state() != S::stopped) {
        if (restartRequested_) {
            try {
                co_await runtime_->stop(config_->id);
            } catch (const std::exception&) {
            }
        } else {
            co_await powerOff();
        }
        if (*self != this) co_return;
    }
    stopPromptShowing_ = false;
}

asio::awaitable<void> escalateLater(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->escalateStopIfNeeded();
}
asio::awaitable<void> restartInPlaceLater(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->restartInPlace();
}

asio::awaitable<void> RunnerController::restart() {
    if (!config_) co_return;
    const auto handle = runtime_->handle(config_->id);
    if (!handle || restartRequested_ || isShuttingDown_ || activeSnapshotTask_ ||
        runtime_->exclusiveOperation(config_->id))
        co_return;
    if (handle->state() == runtime::VMRuntimeState::paused) {
        try {
            co_await runtime_->resume(config_->id);
        } catch (const std::exception&) {
        }
    }
    restartRequested_ = true;
    std::optional<std::string> failure;
    try {
        co_await requestShutdown();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        restartRequested_ = false;
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime", "[Runner] Restart: shutdown request failed: " + *failure);
        co_return;
    }
    dispatch::spawn(dispatch::Queue::main(), escalateLater(self_));
}

asio::awaitable<void> RunnerController::restartInPlace() {
    if (!config_) co_return;
    // Settings saved while the VM ran apply from this start on.
    VMConfig next = *config_;
    if (options_.bundlePath) {
        try {
            VMConfig reread = readVMConfigJSON(platform::readFile(fs::path(*options_.bundlePath) / "config.json"));
            if (reread.id == options_.vmID) next = std::move(reread);
        } catch (const std::exception&) {
        }
    }
    config_ = next;
    if (const auto old = runtime_->handle(config_->id)) old->onStateChange = nullptr;
    // The runtime keeps the handle of a guest that stopped by itself, and its
    // machine keeps the disks locked until the handle is dropped.
    if (auto h = runtime_->handle(config_->id)) {
        std::weak_ptr<vz::VirtualMachine> machine = h->machine;
        h.reset();
        try {
            co_await runtime_->stop(config_->id);
        } catch (const std::exception&) {
        }
        // Work still queued for the old machine lets go of it shortly.
        for (int i = 0; i < 50 && !machine.expired(); ++i) co_await pauseFor(std::chrono::milliseconds(100));
    }
    queueServiceEvent(options_.vmID.string(), vmStateChangedEvent(options_.vmID.string(), "starting"));
    std::optional<std::string> failure;
    try {
        // A restart never starts into Recovery, whatever the command line said.
        co_await runtime_->start(next, false);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime", "[Runner] Restart: start failed: " + *failure);
        co_await finishExit("stopped");
        co_return;
    }
    if (const auto handle = runtime_->handle(config_->id)) {
        attachGuestAgentCallbacks(*handle);
        attachReportCallbacks(*handle);
        reportVMState("running");
    }
}

}  // namespace corvane::runner
