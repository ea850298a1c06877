// The window, its alerts and the application object behind plain calls. The
// null implementation is the runner without a window (--show-window 0, or
// no display); the scripted one answers alerts for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace corvane {
struct VMConfig;
}

namespace corvane::runner {

class RunnerController;

struct RunnerAlert {
    enum class Style { informational, warning, critical };
    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default (Return) button
};

class RunnerWindowSeam {
public:
    virtual ~RunnerWindowSeam() = default;
    // Builds or brings back the VM window.
    virtual void showWindow(bool activate) = 0;
    virtual void hideWindow() = 0;
    // A window exists and is on screen.
    virtual bool isWindowVisible() const = 0;
    // Shows the alert as a sheet on the VM window; the index of the button
    // chosen, in the order the buttons were given.
    virtual asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) = 0;
    // No Dock icon and no menu bar; the VM keeps running.
    virtual void setAccessoryActivationPolicy() = 0;

    // The calls below have empty defaults: a runner without a window has
    // nothing to show.

    // The controller the window acts for; none once it is gone. The window
    // reads the controller's state and calls its actions.
    virtual void attachController(RunnerController*) {}
    // A saved session is being restored: a black window titled with the
    // VM's name, "Restoring saved state" over it.
    virtual void showRestorePlaceholder(const VMConfig&) {}
    // The start path once the VM runs: the window it shows (the restore
    // placeholder, when there is one, becomes the VM window in place).
    virtual void showWindowAfterStart() { showWindow(true); }
    // Refreshes after the controller changed something: the lifecycle
    // controls and pause cover, the guest agent's items, and the waiting
    // files and transfers.
    virtual void refreshToolbar() {}
    virtual void refreshAgentIndicators() {}
    virtual void refreshTransferIndicators() {}
    // The status bar over the VM view during a snapshot operation, and its
    // outcome, shown for a moment.
    virtual void showOperationProgress(const std::string&, bool /*cancellable*/) {}
    virtual void showOperationFinished(const std::string&, bool /*succeeded*/) {}
    // A status text over the VM view while a saved state is restored.
    virtual void showRestoreStatus(const std::string&) {}
    // The guest's file offers as the window shows them: the popover at the
    // toolbar's queued-files item, and the application's attention.
    virtual bool queuedFilesPopoverShown() const { return false; }
    virtual bool queuedFilesItemOnScreen() const { return false; }
    virtual void showQueuedFilesPopover() {}
    virtual void closeQueuedFilesPopover() {}
    virtual bool isApplicationActive() const { return true; }
    virtual void requestUserAttention() {}
    // The user's "Hide Window": the first time it explains itself.
    virtual void hideWindowForUser() { hideWindow(); setAccessoryActivationPolicy(); }
    virtual bool isWindowFullScreen() const { return false; }
};

// Makes the runner's window from `--show-window`; none (no display): the
// runner goes on without one.
using RunnerWindowFactory = std::function<std::shared_ptr<RunnerWindowSeam>(bool showWindow)>;

class NullRunnerWindow final : public RunnerWindowSeam {
public:
    void showWindow(bool) override {}
    void hideWindow() override {}
    bool isWindowVisible() const override { return false; }
    asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) override;
    void setAccessoryActivationPolicy() override {}
};

// A window that is shown and hidden by the calls above and answers each
// alert through `responder` (the default button without one), keeping every
// alert it was shown.
class ScriptedRunnerWindow final : public RunnerWindowSeam {
public:
    std::function<std::size_t(const RunnerAlert&)> responder;

    void showWindow(bool) override;
    void hideWindow() override;
    bool isWindowVisible() const override;
    asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) override;
    void setAccessoryActivationPolicy() override;
    std::vector<RunnerAlert> alerts() const;
    bool isAccessory() const;

private:
    mutable std::mutex lock_;
    bool visible_ = false;
    bool accessory_ = false;
    std::vector<RunnerAlert> alerts_;
};

}  // namespace corvane::runner
