/*
 * The scripted window keeps its state behind one mutex, held only for a single read or write, so
 * one thread can drive the window while another inspects it.
 */
#include "runner/process/runner_window.h"

namespace corvane::runner {

asio::awaitable<std::size_t> NullRunnerWindow::presentAlertSheet(RunnerAlert) { co_return 0; }

void ScriptedRunnerWindow::showWindow(bool) {
    std::lock_guard guard(lock_);
    visible_ = true;
}

void ScriptedRunnerWindow::hideWindow() {
    std::lock_guard guard(lock_);
    visible_ = false;
}

bool ScriptedRunnerWindow::isWindowVisible() const {
    std::lock_guard guard(lock_);
    return visible_;
}

asio::awaitable<std::size_t> ScriptedRunnerWindow::presentAlertSheet(RunnerAlert alert) {
    {
        std::lock_guard guard(lock_);
        alerts_.push_back(alert);
    }
    // The lock is already released here, so a responder may call alerts() on this window without
    // deadlocking, and finds the current alert in the list.
    co_return responder ? responder(alert) : 0;
}

void ScriptedRunnerWindow::setAccessoryActivationPolicy() {
    std::lock_guard guard(lock_);
    accessory_ = true;
}

bool ScriptedRunnerWindow::isAccessory() const {
    std::lock_guard guard(lock_);
    return accessory_;
}

std::vector<RunnerAlert> ScriptedRunnerWindow::alerts() const {
    std::lock_guard guard(lock_);
    return alerts_;
}

}  // namespace corvane::runner
