// The runner's VM window as plain state: the restore placeholder, the VM
// window with its VM view, toolbar, overlays and delegate, full screen, the
// sheets, the menu's actions and the application's activation policy and
// badge. It acts for the runner controller: it reads the controller's state
// and calls its actions, and the controller tells it when to refresh.
//
// A presenter (the Qt window, which the runner loads as a module when the
// window first shows: window_module.h) draws the state and reports the
// user's input; without one (tests) the state is all there is: sheets wait for the process's alert responder or for
// answerPendingSheet(), and full screen switches at once.
//
// Main queue only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "runner/process/runner_window.h"
#include "runner/window/menu_model.h"
#include "runner/window/overlay_covers.h"
#include "runner/window/overlay_transfer.h"
#include "runner/window/window_close_delegate.h"
#include "runner/window/window_vm_view.h"

namespace corvane::runtime {
class VMHandle;
}

namespace corvane::runner {

class RunnerToolbar;
class ToolbarPopovers;
class QueuedFilesPopoverModel;
class USBPopoverModel;
struct ToolbarState;

struct WindowSize {
    int width = 0, height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
struct WindowFrame {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// What the window shows: nothing yet, the restore placeholder (black, with
// the restore cover), or the VM.
enum class WindowForm { none, placeholder, vm };

// Draws the window and hands the user's input back. The Qt window is one.
class RunnerWindowPresenter {
public:
    virtual ~RunnerWindowPresenter() = default;
    // Makes ready what drawing the window needs, before the window first
    // shows; throws (a platform::Error saying what to do) when it can't,
    // and the window stays as it was.
    virtual void prepare() {}
    // Something in the window's state changed: draw it again.
    virtual void windowChanged() = 0;
    // Shows the alert as a sheet on the window; `completion` runs once.
    virtual void beginSheet(const ui::Alert& alert, std::function<void(ui::ModalResponse)> completion) = 0;
    // Enters or leaves full screen; the window's delegate hears the steps.
    virtual void toggleFullScreen() = 0;
    // The size of the screen the window is on.
    virtual WindowSize screenSize() const { return {1920, 1080}; }
    // Whether the application is the active one.
    virtual bool applicationActive() const = 0;
};

// The mean progress of the transfers; none without transfers.
template <class Transfers>
std::optional<double> meanTransferFraction(const Transfers& transfers) {
    if (transfers.empty()) return std::nullopt;
    double sum = 0;
    for (const auto& [id, transfer] : transfers) sum += transfer.fraction;
    return sum / static_cast<double>(transfers.size());
}

// The icon of a VM: the first of its trimmed `iconName` (when not blank)
// and "macos" or "linux" by its system whose "<name>.svg" loads, looked up
// in the runner bundle's "Contents/Resources/Icons", then in
// "Resources/Icons" of the folder two levels above the runner bundle (the
// application's "Contents"). None: the runner's own icon.
std::optional<std::filesystem::path> vmIconFile(
    const VMConfig& config, const std::filesystem::path& runnerBundle,
    const std::function<bool(const std::filesystem::path&)>& loads = {});

class RunnerVMWindow final : public RunnerWindowSeam, public std::enable_shared_from_this<RunnerVMWindow> {
public:
    static constexpr int kDefaultWidth = 1280;
    static constexpr int kDefaultHeight = 800;

    static std::shared_ptr<RunnerVMWindow> make();
    ~RunnerVMWindow() override;

    // ---- The seam -------------------------------------------------------
    void attachController(RunnerController* controller) override;
    void showWindow(bool activate) override;
    void hideWindow() override;
    bool isWindowVisible() const override;
    asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) override;
    void setAccessoryActivationPolicy() override;
    void showRestorePlaceholder(const VMConfig& config) override;
    void showWindowAfterStart() override;
    void refreshToolbar() override;
    void refreshAgentIndicators() override;
    void refreshTransferIndicators() override;
    void showOperationProgress(const std::string& text, bool cancellable) override;
    void showOperationFinished(const std::string& text, bool succeeded) override;
    void showRestoreStatus(const std::string& text) override;
    void hideWindowForUser() override;
    bool isWindowFullScreen() const override { return fullScreen_; }

    // ---- The user's actions ---------------------------------------------
    // The close button: asks the delegate, which always refuses and hides,
    // asks or shuts down by the window policy. Whether the window closed.
    bool performClose();
    // The close by the VM's window policy, read afresh from config.json.
    void handleCloseRequest();
    void toggleFullScreen();
    void toggleCaptureInput();
    void togglePause();
    void uploadDroppedFiles(std::vector<std::filesystem::path> files);
    void performMenuAction(MenuAction action, bool fromKeyEquivalent);
    MenuContext menuContext() const;
    // A request to quit the application: terminate now when the runner may
    // end, later (after the session-end sequence) at the end of the login
    // session, else cancel and hide the window: the VM keeps running.
    ui::TerminateReply shouldTerminate();
    // The user brought the window back from the Dock, or miniaturized it.
    void setMiniaturized(bool miniaturized);

    // The delegate's full-screen steps (the presenter calls them through
    // the delegate; without a presenter toggleFullScreen does).
    void windowWillEnterFullScreen();
    void windowDidEnterFullScreen();
    void windowDidExitFullScreen();
    // The window's content resized (by the user, or full screen).
    void setContentSize(WindowSize size);

    // ---- The state ------------------------------------------------------
    WindowForm form() const { return form_; }
    bool isMiniaturized() const { return miniaturized_; }
    bool isKey() const { return key_; }
    const std::string& title() const { return title_; }
    const std::string& subtitle() const { return subtitle_; }
    WindowFrame frame() const { return frame_; }
    WindowSize contentSize() const { return contentSize_; }
    bool toolbarVisible() const { return toolbarVisible_; }
    bool restoringInPlaceholder() const { return restoringInPlaceholder_; }
    bool captureInputEnabled() const { return captureInputEnabled_; }
    const std::optional<std::filesystem::path>& miniaturizedIcon() const { return miniaturizedIcon_; }
    const std::optional<WindowSize>& preFullScreenContentSize() const { return preFullScreenContentSize_; }
    // Each built once per window.
    int viewBuildCount() const { return viewBuilds_; }
    int toolbarBuildCount() const { return toolbarBuilds_; }

    RunnerVMView* vmView() const { return vmView_.get(); }
    RunnerToolbar* toolbar() const { return toolbar_.get(); }
    RunnerPauseOverlay* pauseOverlay() const { return pauseOverlay_.get(); }
    RunnerRestoreOverlay* restoreOverlay() const { return restoreOverlay_.get(); }
    RunnerTransferOverlay* transferOverlay() const { return transferOverlay_.get(); }
    RunnerWindowCloseDelegate* closeDelegate() const { return closeDelegate_.get(); }

    ui::ApplicationModel& application() const;
    RunnerController* controller() const { return controller_; }

    // The sheet waiting for an answer (without a presenter).
    const std::optional<ui::Alert>& pendingSheet() const { return pendingSheet_; }
    void answerPendingSheet(ui::ModalResponse response);

    void setPresenter(std::unique_ptr<RunnerWindowPresenter> presenter);
    RunnerWindowPresenter* presenter() const { return presenter_.get(); }
    // Where the VM's icons are looked up (the running program's bundle by
    // default), and how an icon file is tried.
    std::filesystem::path runnerBundle;
    std::function<bool(const std::filesystem::path&)> iconLoads;
    // The popovers of the toolbar: the guest's offers and the transfers,
    // and the host's USB devices.
    ToolbarPopovers* popovers() const { return popovers_.get(); }
    void toggleQueuedFilesPopover();
    void showQueuedFilesPopover() override;
    void closeQueuedFilesPopover() override;
    bool queuedFilesPopoverShown() const override;
    bool queuedFilesItemOnScreen() const override;
    // The application is in front: its window is key (the presenter knows
    // better when there is one).
    bool isApplicationActive() const override;
    void requestUserAttention() override;
    void toggleUSBPopover();
    bool transfersPopoverDismissed() const { return transfersPopoverDismissed_; }
    // Told after every change of the state (the presenter is told too).
    std::function<void()> onChange;

private:
    RunnerVMWindow();
    void changed();
    // Whether the presenter (when there is one) can draw; its failure is
    // the presenter's to report.
    bool prepared();
    void beginSheet(const ui::Alert& alert, std::function<void(ui::ModalResponse)> completion);
    bool busy() const;
    bool machinePaused() const;
    std::size_t waitingGuestFileCount() const;
    std::shared_ptr<runtime::VMHandle> currentHandle() const;
    void buildToolbar();
    void orderFront();
    WindowFrame centredFrame(WindowSize content) const;
    void hidePlaceholderWindow();
    void surfaceQueuedFileRequestsSoon();
    std::optional<std::filesystem::path> iconFor(const VMConfig& config) const;

    RunnerController* controller_ = nullptr;
    std::unique_ptr<RunnerWindowPresenter> presenter_;
    WindowForm form_ = WindowForm::none;
    bool visible_ = false;
    bool miniaturized_ = false;
    bool key_ = false;
    std::string title_;
    std::string subtitle_;
    WindowFrame frame_;
    WindowSize contentSize_;
    bool toolbarVisible_ = true;
    bool fullScreen_ = false;
    bool restoringInPlaceholder_ = false;
    bool captureInputEnabled_ = false;
    std::optional<WindowSize> preFullScreenContentSize_;
    std::optional<std::filesystem::path> miniaturizedIcon_;
    int viewBuilds_ = 0;
    int toolbarBuilds_ = 0;
    std::shared_ptr<RunnerVMView> vmView_;
    std::unique_ptr<RunnerToolbar> toolbar_;
    std::unique_ptr<ToolbarPopovers> popovers_;
    std::weak_ptr<QueuedFilesPopoverModel> queuedFilesContent_;
    bool transfersPopoverDismissed_ = false;
    std::unique_ptr<RunnerPauseOverlay> pauseOverlay_;
    std::unique_ptr<RunnerRestoreOverlay> restoreOverlay_;
    std::shared_ptr<RunnerTransferOverlay> transferOverlay_;
    std::unique_ptr<RunnerWindowCloseDelegate> closeDelegate_;
    std::optional<ui::Alert> pendingSheet_;
    std::function<void(ui::ModalResponse)> pendingCompletion_;
};

}  // namespace corvane::runner
