// What the window's toolbar, menu and close button ask of the controller:
// pause or resume, restart, shut down and power off, each confirmed in an
// alert on the window when it is on screen.
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/protocol_coder.h"
#include "runner/process/service_events.h"
#include "runner/process/runner_controller.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runner {

// The build of the bundle on disk now, which restartVM() compares with the build this process was
// launched from. When the bundle's information can't be read it falls back to currentBuild().
std::string currentBuildString() {
    // Read afresh: an update replaces the bundle while the runner runs.
    if (const auto info = platform::appBundleInfo()) return CorvaneProtocolCoder::buildString(*info);
    return CorvaneProtocolCoder::currentBuild();
}

// Toggles by the state the runtime reports: running is paused, paused is resumed, and in another
// state nothing happens. A failure is logged and goes no further, so the caller can't tell it from
// success.
asio::awaitable<void> RunnerController::pauseOrResume() {
    if (!config_) co_return;
    const auto handle = runtime_->handle(config_->id);
    if (!handle) co_return;
    try {
        if (handle->state() == runtime::VMRuntimeState::running) co_await runtime_->pause(config_->id);
        else if (handle->state() == runtime::VMRuntimeState::paused) co_await runtime_->resume(config_->id);
    } catch (const std::exception& error) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime", std::string("[Runner] pause/resume failed: ") + error.what());
    }
}

// Returns true without asking when the window isn't visible or no configuration is loaded, so a
// command given with the window hidden goes straight ahead. The title doubles as the label of the
// confirming button: "Restart" gives the question Restart “Dev”? for a VM named Dev.
asio::awaitable<bool> RunnerController::confirmShortcut(std::string title, std::string detail) {
    if (!window_->isWindowVisible() || !config_) co_return true;
    RunnerAlert alert;
    alert.style = RunnerAlert::Style::warning;
    alert.messageText = title + " \u201C" + config_->name + "\u201D?";
    alert.informativeText = std::move(detail);
    alert.buttons = {"Cancel", title};
    const std::size_t choice = co_await window_->presentAlertSheet(std::move(alert));
    // The result is an index into buttons. Cancel is 0 here, so only 1 confirms; powerOffVM() has
    // its buttons the other way round.
    co_return choice == 1;
}

asio::awaitable<void> RunnerController::restartVM(bool confirm) {
    if (confirm) {
        auto asking = confirmShortcut("Restart", "The guest is asked to shut down, then starts again.");
        if (!co_await std::move(asking)) co_return;
    }
    // Without a configuration there is no VM ID to hand to the service, so the restart stays in
    // this process.
    if (!config_) {
        co_await restart();
        co_return;
    }
    // Both builds come from a replaceable function when one is set. The free function needs its
    // runner:: prefix because the member of the same name hides it.
    const std::string launched = launchBuild ? launchBuild() : CorvaneProtocolCoder::currentBuild();
    const std::string installed = currentBuildString ? currentBuildString() : runner::currentBuildString();
    if (launched == installed) {
        co_await restart();
        co_return;
    }
    // The application was updated while this runner ran: the service
    // restarts the VM with the new runner, and this one leaves it alone.
    runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                        "[Runner] Restart: Corvane was updated (" + launched + " \u2192 " + installed +
                            "); handing the restart to the service.");
    sendServiceRequest(CorvaneRequest::make<RequestKind::restart>({config_->id.string()}), "restart after update");
}

// Escalation follows only a request that went out: if requestShutdown() throws, the reason is
// logged and the coroutine ends before escalateStopIfNeeded().
asio::awaitable<void> RunnerController::shutDownVM(bool confirm) {
    if (confirm) {
        auto asking =
            confirmShortcut("Shut Down", "The guest is asked to shut down, as if its power button were pressed.");
        if (!co_await std::move(asking)) co_return;
    }
    std::optional<std::string> failure;
    try {
        co_await requestShutdown();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        runtime::runtimeLog(runtime::LogLevel::info, "Runtime", "[Runner] Shut Down not sent: " + *failure);
        co_return;
    }
    co_await escalateStopIfNeeded();
}

asio::awaitable<void> RunnerController::powerOffVM() {
    if (window_->isWindowVisible() && config_) {
        RunnerAlert alert;
        alert.style = RunnerAlert::Style::critical;
        alert.messageText = "Terminate \u201C" + config_->name + "\u201D?";
        alert.informativeText = "This cuts power without shutting the guest down, and anything it hasn't saved is lost. "
                                "Use Shut Down to stop it safely.";
        alert.buttons = {"Terminate", "Cancel"};
        const std::size_t choice = co_await window_->presentAlertSheet(std::move(alert));
        // Terminate is index 0, so any other choice leaves the VM running. With the window hidden
        // there is no question and the power is cut at once.
        if (choice != 0) co_return;
    }
    co_await powerOff();
}

namespace {
// The task holds the shared slot and not the controller itself. The slot is read when the task
// starts to run, and a null pointer in it makes the task do nothing.
asio::awaitable<void> askHideOrShutDownBody(std::shared_ptr<RunnerController*> self, std::string name) {
    if (RunnerController* controller = *self) co_await controller->hideOrShutDownPrompt(std::move(name));
}
asio::awaitable<void> shutDownUnconfirmed(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->shutDownVM(false);
}
}  // namespace

void RunnerController::askHideOrShutDown() {
    if (!config_ || closePromptShowing_) return;
    // Set before the task is spawned, so another close request that comes before the prompt has
    // run returns at the check above. hideOrShutDownPrompt() clears it at its end.
    closePromptShowing_ = true;
    // The prompt gets its own copy of the name, so it doesn't depend on config_ while the alert is
    // up.
    dispatch::spawn(dispatch::Queue::main(), askHideOrShutDownBody(self_, config_->name));
}

asio::awaitable<void> RunnerController::hideOrShutDownPrompt(std::string name) {
    RunnerAlert alert;
    alert.style = RunnerAlert::Style::warning;
    alert.messageText = "\u201C" + name + "\u201D keeps running when its window is hidden";
    alert.informativeText =
        "It goes on using its memory and CPU. Open the window again from Corvane, or shut the VM down now.";
    alert.buttons = {"Hide Window", "Shut Down", "Cancel"};
    // Starts as Cancel, so an alert that throws changes nothing and the flag below is still
    // cleared.
    std::size_t choice = 2;
    try {
        choice = co_await window_->presentAlertSheet(std::move(alert));
    } catch (const std::exception&) {
    }
    if (choice == 0) {
        window_->hideWindow();
        window_->setAccessoryActivationPolicy();
    } else if (choice == 1 && !(config_ && runtime_->exclusiveOperation(config_->id)) && !activeSnapshotTask_) {
        // Reached only when no exclusive operation holds the VM and no snapshot task is active;
        // otherwise the choice has no effect. This prompt was the confirmation, so shutDownVM()
        // gets false. It is spawned and not awaited, so closePromptShowing_ clears without waiting
        // for the shutdown and its escalation.
        dispatch::spawn(dispatch::Queue::main(), shutDownUnconfirmed(self_));
    }
    closePromptShowing_ = false;
}

}  // namespace corvane::runner
