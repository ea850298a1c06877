/*
 * Keeps the VM window's state as plain fields and models and leaves drawing to a presenter, which
 * changed() tells to draw again. The window starts with no form, may become a restore placeholder,
 * and turns into the VM window in showWindow(). Toolbar, menu, popover and close callbacks turn
 * the user's input into calls on the attached controller, with the long ones spawned as coroutines
 * on the main queue. The refresh methods go the other way and copy the controller's and machine's
 * state into toolbar, popovers and overlays. Callbacks and tasks that come back to the window hold
 * it weakly, since it may be gone when they run.
 */
#include "runner/window/window_controller.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/icons.h"
#include "platform/vz/view.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/process/guest_file_requests.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_reports.h"
#include "runner/runtime/vm_runtime.h"
#include "platform/ui/models/sheet_alert.h"
#include "runner/window/alert_sheet.h"
#include "runner/runtime/usb_passthrough.h"
#include "runner/window/toolbar_model.h"
#include "runner/window/toolbar_popovers.h"
#include "runner/window/window_defaults.h"

namespace corvane::runner {

namespace fs = std::filesystem;

// ----- The VM's icon ---------------------------------------------------------

namespace {

std::string trimmed(const std::string& text) {
    // Takes unsigned char because std::isspace is undefined for negative values, which plain char
    // can hold for non-ASCII bytes.
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // The reverse search's base() is one past the last non-space character. For text of spaces
    // alone, begin is the end of the text and end its beginning, so the comparison below fails and
    // the result is empty.
    auto end = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// An SVG document, as far as its first bytes tell.
bool looksLikeSVG(const fs::path& file) {
    // With an error_code a missing or unreadable path counts as "not a file" instead of throwing.
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return false;
    const auto bytes = platform::tryReadFile(file, 4u * 1024u * 1024u);
    return bytes && bytes->find("<svg") != std::string::npos;
}

}  // namespace

// Tries the configured name first, then the system's own icon, and for each looks in the runner's
// folder before the application's. With the name "debian" on a Linux VM the order is debian.svg in
// both folders, then linux.svg in both. A file that exists but fails the load test ends the search
// for that name: the other folder is not tried for it and the next name is. Without a `loads`
// function, looksLikeSVG() is the test.
std::optional<fs::path> vmIconFile(const VMConfig& config, const fs::path& runnerBundle,
                                   const std::function<bool(const fs::path&)>& loads) {
    std::vector<std::string> candidates;
    if (config.iconName) {
        // A name of nothing but spaces counts as no name.
        std::string name = trimmed(*config.iconName);
        if (!name.empty()) candidates.push_back(std::move(name));
    }
    candidates.emplace_back(config.os == OSKind::macOS ? "macos" : "linux");
    const fs::path own = ui::iconsFolder(runnerBundle);
    // The application bundle's "Contents", which holds the runner.
    const fs::path application = runnerBundle.parent_path().parent_path() / "Resources" / "Icons";
    for (const auto& candidate : candidates) {
        // A name from the configuration names a file in the icons folder
        // only, never one elsewhere ("../x").
        if (!ui::IconLibrary::isValidName(candidate)) continue;
        const std::string file = candidate + ".svg";
        std::error_code error;
        fs::path found = own / file;
        if (!fs::exists(found, error)) {
            found = application / file;
            if (!fs::exists(found, error)) continue;
        }
        if (loads ? loads(found) : looksLikeSVG(found)) return found;
    }
    return std::nullopt;
}

// ----- Tasks the window starts ------------------------------------------------

namespace {

using WeakWindow = std::weak_ptr<RunnerVMWindow>;

// The controller the window acts for. The tasks below hold the window
// weakly across their waits: a sheet the window keeps waiting would
// otherwise keep the window alive through the task that waits for it.
RunnerController* controllerOf(const WeakWindow& weak) {
    // The lock lasts for this call alone, so a task that uses it does not keep the window alive.
    const auto window = weak.lock();
    return window ? window->controller() : nullptr;
}

// The weak pointer is taken by value, so it lives in the coroutine's frame, and it is locked
// afresh after the wait because the window or its controller may have gone meanwhile.
asio::awaitable<void> pauseOrResumeTask(WeakWindow weak) {
    RunnerController* controller = controllerOf(weak);
    if (!controller) co_return;
    co_await controller->pauseOrResume();
    // The toolbar follows the machine's real state, whatever happened.
    if (const auto window = weak.lock(); window && window->controller()) window->refreshToolbar();
}

// `confirm` is true when a menu key equivalent started this; the toolbar and the close policy pass
// false.
asio::awaitable<void> shutDownTask(WeakWindow weak, bool confirm) {
    RunnerController* controller = controllerOf(weak);
    if (!controller) co_return;
    co_await controller->shutDownVM(confirm);
}

asio::awaitable<void> restartTask(WeakWindow weak, bool confirm) {
    RunnerController* controller = controllerOf(weak);
    if (!controller) co_return;
    co_await controller->restartVM(confirm);
}

asio::awaitable<void> powerOffTask(WeakWindow weak) {
    RunnerController* controller = controllerOf(weak);
    if (!controller) co_return;
    co_await controller->powerOffVM();
}

// Goes through the controller's command handling, as cancelling a file transfer from the popover
// does.
asio::awaitable<void> cancelSnapshotTask(WeakWindow weak) {
    RunnerController* controller = controllerOf(weak);
    if (!controller) co_return;
    std::string name = "cancelSnapshot";
    std::vector<std::string> none;
    co_await controller->handleCommand(std::move(name), std::move(none));
}

asio::awaitable<void> replyAfterSessionEnd(dispatch::TaskHandle task) {
    // A failed task still leads to the reply: shouldTerminate() has answered `later`, and the quit
    // stays open until this comes.
    try {
        co_await task.finished();
    } catch (const std::exception&) {
    }
    ui::ApplicationModel::shared().replyToShouldTerminate(true);
}

}  // namespace

// ----- The window ---------------------------------------------------------------

std::shared_ptr<RunnerVMWindow> RunnerVMWindow::make() { return std::shared_ptr<RunnerVMWindow>(new RunnerVMWindow()); }

// Objects have to come from make(): weak_from_this(), used for the callbacks and tasks below,
// gives an empty pointer unless a shared_ptr owns the window.
RunnerVMWindow::RunnerVMWindow() : runnerBundle(platform::Bundle::main().location()) {}

RunnerVMWindow::~RunnerVMWindow() {
    // The views go first: they draw the models below.
    presenter_.reset();
    // A sheet still up answers nothing: its task stays suspended no longer
    // than the window, whose completion is dropped with it.
    pendingCompletion_ = nullptr;
}

ui::ApplicationModel& RunnerVMWindow::application() const { return ui::ApplicationModel::shared(); }

// The closing notice lets a new presenter draw the state that is already there.
void RunnerVMWindow::setPresenter(std::unique_ptr<RunnerWindowPresenter> presenter) {
    presenter_ = std::move(presenter);
    changed();
}

// Runs the presenter and onChange synchronously, so a method has to bring its fields into
// agreement before it calls this.
void RunnerVMWindow::changed() {
    if (presenter_) presenter_->windowChanged();
    if (onChange) onChange();
}

// Links the window with the controller and with the application's quit handling. Null unlinks
// both, so no quit request reaches a controller that has gone.
void RunnerVMWindow::attachController(RunnerController* controller) {
    controller_ = controller;
    ui::ApplicationModel& app = application();
    if (!controller) {
        app.shouldTerminate = nullptr;
        app.willTerminate = nullptr;
        return;
    }
    // The runner's windows are never grouped into tabs.
    app.setAllowsAutomaticWindowTabbing(false);
    WeakWindow weak = weak_from_this();
    // The application object is shared and can outlive the window, hence the weak pointer. With
    // the window or controller gone, a quit goes through at once.
    app.shouldTerminate = [weak] {
        const auto window = weak.lock();
        return window && window->controller() ? window->shouldTerminate() : ui::TerminateReply::now;
    };
    app.willTerminate = [weak] {
        if (const auto window = weak.lock(); window && window->controller())
            window->controller()->releaseRunnerResources();
    };
}

// Needs an attached controller, which the callback set in attachController() tests first. A
// session's end is answered `later` and settled by a task; another quit hides the window and is
// cancelled, unless the controller allows termination.
ui::TerminateReply RunnerVMWindow::shouldTerminate() {
    RunnerController& controller = *controller_;
    if (controller.allowsApplicationTermination) return ui::TerminateReply::now;
    if (ui::isSessionEndReason(application().currentQuitReason())) {
        // A second request while the session's end is already under way also gets `later`, but
        // starts no second reply task.
        if (!controller.sessionTerminationInProgress) {
            const dispatch::TaskHandle task = controller.sessionTerminationTask();
            dispatch::spawn(dispatch::Queue::main(), replyAfterSessionEnd(task));
        }
        return ui::TerminateReply::later;
    }
    // A quit that is not the session's end (the Dock, the menu) leaves the
    // VM running with its window hidden.
    hideWindowForUser();
    return ui::TerminateReply::cancel;
}

// Looks the machine up anew at each call instead of keeping it, so a restart that brings a new one
// is noticed. Callers have to test for null; a handle in hand also means that controller and
// configuration exist.
std::shared_ptr<runtime::VMHandle> RunnerVMWindow::currentHandle() const {
    if (!controller_ || !controller_->config()) return nullptr;
    return controller_->vmRuntime().handle(controller_->config()->id);
}

// True during a snapshot task or an exclusive operation on this VM. Pause, restart and shut down
// are refused meanwhile; power off is not.
bool RunnerVMWindow::busy() const {
    if (!controller_) return false;
    if (controller_->snapshotTaskRunning()) return true;
    return controller_->vmRuntime().exclusiveOperation(controller_->options().vmID).has_value();
}

std::size_t RunnerVMWindow::waitingGuestFileCount() const {
    if (!controller_) return 0;
    const auto& files = controller_->reports().guestFiles;
    return files ? files->waiting().size() : 0;
}

bool RunnerVMWindow::machinePaused() const {
    const auto handle = currentHandle();
    return handle && handle->state() == runtime::VMRuntimeState::paused;
}

std::optional<fs::path> RunnerVMWindow::iconFor(const VMConfig& config) const {
    return vmIconFile(config, runnerBundle, iconLoads);
}

// Without a presenter a 1920x1080 screen is assumed: content of 1280x800 is then placed at 320,
// 140.
WindowFrame RunnerVMWindow::centredFrame(WindowSize content) const {
    const WindowSize screen = presenter_ ? presenter_->screenSize() : WindowSize{1920, 1080};
    return WindowFrame{(screen.width - content.width) / 2, (screen.height - content.height) / 2, content.width,
                       content.height};
}

// Sets the flags alone; the caller follows with changed() once the rest of its state is ready.
void RunnerVMWindow::orderFront() {
    visible_ = true;
    miniaturized_ = false;
    key_ = true;
}

// A miniaturized window does not count as visible, though visible_ stays set beneath it.
bool RunnerVMWindow::isWindowVisible() const { return form_ != WindowForm::none && visible_ && !miniaturized_; }

void RunnerVMWindow::setMiniaturized(bool miniaturized) {
    if (form_ == WindowForm::none) return;
    miniaturized_ = miniaturized;
    // Coming back from the Dock shows the window even if it had been hidden before.
    if (!miniaturized) visible_ = true;
    changed();
}

// Leaves the activation policy alone, unlike hidePlaceholderWindow() and hideWindowForUser().
void RunnerVMWindow::hideWindow() {
    if (form_ == WindowForm::none) return;
    visible_ = false;
    key_ = false;
    changed();
}

void RunnerVMWindow::setAccessoryActivationPolicy() {
    application().setActivationPolicy(ui::ActivationPolicy::accessory);
}

// The restore placeholder: a black window with the restore cover until the
// VM runs, when the VM view takes its place in the same window.
void RunnerVMWindow::showRestorePlaceholder(const VMConfig& config) {
    // Without its drawing (logged where it failed) the restore goes on
    // without a window.
    if (!prepared()) return;
    application().setActivationPolicy(ui::ActivationPolicy::regular);
    // A window already up is reused in place. With neither VM view nor cover it gets a cover of
    // the default size here; with a VM view and no cover, showRestoreStatus() makes one in the VM
    // view's size.
    if (form_ != WindowForm::none) {
        if (!vmView_ && !restoreOverlay_) {
            contentSize_ = {kDefaultWidth, kDefaultHeight};
            restoreOverlay_ = std::make_unique<RunnerRestoreOverlay>();
            restoreOverlay_->setSize(kDefaultWidth, kDefaultHeight);
        }
        subtitle_ = "Restoring";
        orderFront();
        application().activate();
        showRestoreStatus(RunnerRestoreOverlay::kDefaultLabel);
        changed();
        return;
    }
    contentSize_ = {kDefaultWidth, kDefaultHeight};
    frame_ = centredFrame(contentSize_);
    title_ = config.name;
    subtitle_ = "Restoring";
    miniaturizedIcon_ = iconFor(config);
    application().setApplicationIconFile(miniaturizedIcon_);
    WeakWindow weak = weak_from_this();
    // Closing the placeholder hides it and the restore goes on. The false answer keeps the window
    // itself, so showWindowAfterStart() can still turn it into the VM window.
    closeDelegate_ = std::make_unique<RunnerWindowCloseDelegate>([weak] {
        if (const auto window = weak.lock()) window->hidePlaceholderWindow();
        return false;
    });
    form_ = WindowForm::placeholder;
    // While this is set, showWindow() just brings the placeholder forward instead of building the
    // VM view.
    restoringInPlaceholder_ = true;
    restoreOverlay_ = std::make_unique<RunnerRestoreOverlay>();
    restoreOverlay_->setSize(contentSize_.width, contentSize_.height);
    orderFront();
    application().activate();
    changed();
}

// Hides without the first-time question that hideWindowForUser() asks.
void RunnerVMWindow::hidePlaceholderWindow() {
    if (form_ != WindowForm::none) {
        visible_ = false;
        key_ = false;
    }
    setAccessoryActivationPolicy();
    changed();
}

// Turns a platform error from preparing the drawing into false; other exceptions pass through.
// Without a presenter there is nothing to prepare, and the window's state is kept all the same.
bool RunnerVMWindow::prepared() {
    if (!presenter_) return true;
    try {
        presenter_->prepare();
        return true;
    } catch (const platform::Error&) {
        return false;
    }
}

void RunnerVMWindow::showWindowAfterStart() {
    // Without its drawing (logged where it failed) the VM runs on without a
    // window; a later `show` answers why.
    if (!prepared()) return;
    if (restoringInPlaceholder_ && form_ != WindowForm::none) {
        // Has to be cleared before showWindow(), which would otherwise take the placeholder for a
        // finished window and return before building the VM view.
        restoringInPlaceholder_ = false;
        if (isWindowVisible()) {
            showWindow(true);
            application().activate();
        } else {
            // A placeholder the user hid stays hidden; one in the Dock comes back.
            const bool bringBack = miniaturized_;
            // With false the VM view, toolbar and overlays are still built, but the window's
            // visibility is left as it was.
            showWindow(bringBack);
            if (bringBack) application().activate();
        }
        return;
    }
    restoringInPlaceholder_ = false;
    showWindow(true);
    application().activate();
}

void RunnerVMWindow::buildToolbar() {
    // The new toolbar is made before the assignment frees the old one, so its address differs and
    // a view that compares addresses sees the change.
    toolbar_ = std::make_unique<RunnerToolbar>();
    ++toolbarBuilds_;
    WeakWindow weak = weak_from_this();
    // Wraps an action so that it runs only while window and controller exist. It takes a plain
    // function pointer, so the lambdas below cannot capture and get the window as their argument.
    auto withWindow = [weak](void (*action)(RunnerVMWindow&)) {
        return [weak, action] {
            if (const auto window = weak.lock(); window && window->controller()) action(*window);
        };
    };
    popovers_.reset();
    popovers_ = std::make_unique<ToolbarPopovers>(*toolbar_);
    // A popover can also close without closeQueuedFilesPopover() being called; its content is let
    // go here then.
    popovers_->onQueuedFilesDidClose = [weak] {
        if (const auto window = weak.lock()) window->queuedFilesContent_.reset();
    };
    toolbar_->onReceiveQueuedFiles = withWindow([](RunnerVMWindow& w) { w.toggleQueuedFilesPopover(); });
    toolbar_->onUSB = withWindow([](RunnerVMWindow& w) { w.toggleUSBPopover(); });
    toolbar_->onToggleFullScreen = withWindow([](RunnerVMWindow& w) { w.toggleFullScreen(); });
    toolbar_->onToggleCaptureInput = withWindow([](RunnerVMWindow& w) { w.toggleCaptureInput(); });
    toolbar_->onTogglePause = withWindow([](RunnerVMWindow& w) { w.togglePause(); });
    toolbar_->onRestart = withWindow([](RunnerVMWindow& w) {
        if (w.busy()) return;
        dispatch::spawn(dispatch::Queue::main(), restartTask(w.weak_from_this(), false));
    });
    toolbar_->onShutDown = withWindow([](RunnerVMWindow& w) {
        if (w.busy()) return;
        dispatch::spawn(dispatch::Queue::main(), shutDownTask(w.weak_from_this(), false));
    });
    // No busy() test here, unlike restart and shut down: powering off stays possible during an
    // operation.
    toolbar_->onTerminate = withWindow(
        [](RunnerVMWindow& w) { dispatch::spawn(dispatch::Queue::main(), powerOffTask(w.weak_from_this())); });
}

// Builds the VM window, or brings forward the one that exists. Content, toolbar, overlays and
// close delegate are built once; later calls take the early return and refresh. Without a running
// machine's handle and without a window there is nothing to show. A presenter that cannot prepare
// throws out of here, which showWindowAfterStart() avoids by testing prepared() first.
void RunnerVMWindow::showWindow(bool activate) {
    // The drawing first: when it can't be had, nothing changes and the
    // caller hears why.
    if (presenter_ && (form_ != WindowForm::none || currentHandle())) presenter_->prepare();
    if (activate) application().setActivationPolicy(ui::ActivationPolicy::regular);
    // Either the VM view exists, or the placeholder is still waiting for its machine; both are
    // shown as they are.
    if (form_ != WindowForm::none && (vmView_ || restoringInPlaceholder_)) {
        if (activate) orderFront();
        refreshToolbar();
        surfaceQueuedFileRequestsSoon();
        changed();
        return;
    }
    const auto handle = currentHandle();
    if (!handle) return;
    // A handle proves that controller and configuration are there, so neither is tested again.
    const VMConfig& config = *controller_->config();

    vmView_ = std::make_shared<RunnerVMView>(kDefaultWidth, kDefaultHeight);
    ++viewBuilds_;
    const auto& display = vmView_->display();
    // The display gets its machine and settings before attachView() hands it to the runtime.
    display->virtualMachine = handle->machine;
    display->automaticallyReconfiguresDisplay = config.dynamicResolution;
    display->capturesSystemKeys = captureInputEnabled_;
    display->isInWindow = true;
    {
        WeakWindow weak = weak_from_this();
        vmView_->onDroppedFiles = [weak](std::vector<fs::path> files) {
            if (const auto window = weak.lock()) window->uploadDroppedFiles(std::move(files));
        };
    }
    handle->attachView(display);

    // A placeholder, or another window without a VM view, keeps its frame and takes the VM view
    // in; its restore cover goes.
    const bool reused = form_ != WindowForm::none;
    const WindowFrame remembered = frame_;
    if (reused) {
        restoreOverlay_.reset();
    } else {
        contentSize_ = {kDefaultWidth, kDefaultHeight};
        frame_ = centredFrame(contentSize_);
    }
    title_ = config.name;
    miniaturizedIcon_ = iconFor(config);
    application().setApplicationIconFile(miniaturizedIcon_);
    subtitle_.clear();
    form_ = WindowForm::vm;
    contentSize_ = {kDefaultWidth, kDefaultHeight};
    // A window already in full screen starts with the screen's size rather than the default one.
    if (fullScreen_ && presenter_) contentSize_ = presenter_->screenSize();
    vmView_->setSize(contentSize_.width, contentSize_.height);

    buildToolbar();
    toolbarVisible_ = true;
    // The placeholder's place and size stay the window's.
    if (reused && !fullScreen_) frame_ = remembered;
    {
        // The toolbar is new and knows nothing yet, so the values the window holds are filled in
        // before the refreshes below add transfers and guest tools.
        ToolbarState state = toolbar_->state();
        state.captureInputEnabled = captureInputEnabled_;
        state.isPaused = handle->state() == runtime::VMRuntimeState::paused;
        state.dynamicResolutionEnabled = config.dynamicResolution;
        toolbar_->apply(state);
    }
    refreshTransferIndicators();
    refreshAgentIndicators();

    pauseOverlay_ = std::make_unique<RunnerPauseOverlay>();
    pauseOverlay_->setSize(vmView_->width(), vmView_->height());
    {
        WeakWindow weak = weak_from_this();
        pauseOverlay_->onResume = [weak] {
            if (const auto window = weak.lock(); window && window->controller()) window->togglePause();
        };
    }
    pauseOverlay_->setShown(handle->state() == runtime::VMRuntimeState::paused);

    transferOverlay_ = RunnerTransferOverlay::make();
    // The cast drops the type but shares ownership, so the overlay can refer to its parent without
    // knowing the view's class.
    transferOverlay_->parentView = std::static_pointer_cast<void>(vmView_);
    {
        WeakWindow weak = weak_from_this();
        transferOverlay_->onCancel = [weak] {
            const auto window = weak.lock();
            if (!window || !window->controller()) return;
            // The command cancels the snapshot task and says so in the bar.
            dispatch::spawn(dispatch::Queue::main(), cancelSnapshotTask(weak));
        };
        // The overlay changes its own state, so it has to tell the window to draw again.
        transferOverlay_->onChange = [weak] {
            if (const auto window = weak.lock()) window->changed();
        };
    }

    {
        WeakWindow weak = weak_from_this();
        // Replaces the placeholder's delegate: from here a close follows the VM's window policy
        // instead of just hiding. The answer stays false, as the window is never closed by the
        // request itself.
        closeDelegate_ = std::make_unique<RunnerWindowCloseDelegate>([weak] {
            if (const auto window = weak.lock(); window && window->controller()) window->handleCloseRequest();
            return false;
        });
        closeDelegate_->onWillEnterFullScreen = [weak] {
            if (const auto window = weak.lock()) window->windowWillEnterFullScreen();
        };
        closeDelegate_->onEnterFullScreen = [weak] {
            if (const auto window = weak.lock()) window->windowDidEnterFullScreen();
        };
        closeDelegate_->onExitFullScreen = [weak] {
            if (const auto window = weak.lock()) window->windowDidExitFullScreen();
        };
    }
    if (activate) orderFront();
    refreshToolbar();
    surfaceQueuedFileRequestsSoon();
    changed();
}

// Waits one turn of the main queue so that the window can be drawn first, then tests everything
// again, because window, popovers and visibility may have changed in between.
void RunnerVMWindow::surfaceQueuedFileRequestsSoon() {
    if (waitingGuestFileCount() == 0) return;
    WeakWindow weak = weak_from_this();
    dispatch::Queue::main().post([weak] {
        const auto window = weak.lock();
        if (!window || !window->popovers_ || !window->isWindowVisible()) return;
        if (window->popovers_->itemOnScreen(toolbar_item::queuedFiles)) window->showQueuedFilesPopover();
    });
}

// ----- Popovers -----------------------------------------------------------------

void RunnerVMWindow::toggleQueuedFilesPopover() {
    if (!controller_) return;
    if (popovers_ && popovers_->isQueuedFilesShown()) {
        // Notes that the user closed the popover while transfers were running; closing it with
        // none leaves the flag alone.
        if (!controller_->transfers().empty()) transfersPopoverDismissed_ = true;
        closeQueuedFilesPopover();
        return;
    }
    showQueuedFilesPopover();
}

// Shows waiting files and running transfers, if there are some of either and the toolbar item is
// on screen to hold the popover. One that is already open is updated in place.
void RunnerVMWindow::showQueuedFilesPopover() {
    if (!controller_ || !popovers_) return;
    const auto& transfers = controller_->transfers();
    const auto& files = controller_->reports().guestFiles;
    std::vector<std::string> names = files ? files->waitingNames() : std::vector<std::string>();
    if (names.empty() && transfers.empty()) return;
    if (!popovers_->itemOnScreen(toolbar_item::queuedFiles)) return;
    // The transfers are not fed in again here: the open popover has had them since it was built.
    if (QueuedFilesPopoverModel* shown = popovers_->queuedFilesContent()) {
        shown->pendingFileNames = std::move(names);
        shown->refresh(true);
        return;
    }
    auto content = std::make_shared<QueuedFilesPopoverModel>();
    content->pendingFileNames = std::move(names);
    // Replays the transfers already running, so a popover opened halfway shows each with its name,
    // direction and present progress.
    for (const auto& [id, transfer] : transfers) {
        content->transferStarted(id, transfer.name, transfer.outbound);
        content->transferProgress(id, transfer.fraction);
    }
    WeakWindow weak = weak_from_this();
    content->onAcceptAll = [weak](QueuedFilesPopoverModel&) {
        if (const auto window = weak.lock(); window && window->controller()) window->controller()->acceptAllGuestFiles();
    };
    content->onDeclineAll = [weak](QueuedFilesPopoverModel&) {
        if (const auto window = weak.lock(); window && window->controller()) window->controller()->declineAllGuestFiles();
    };
    content->onCancelTransfer = [weak](const UUID& id) {
        const auto window = weak.lock();
        if (!window || !window->controller()) return;
        // Looked up at the click, not at the opening: a transfer that has ended since is gone from
        // the list and nothing is sent.
        const auto& running = window->controller()->transfers();
        const auto found = running.find(id);
        if (found == running.end()) return;
        std::vector<std::string> arguments = {"--operation-id", found->second.operationID.string()};
        dispatch::spawn(dispatch::Queue::main(), window->controller()->handleCommand("cancelTransfer", arguments));
    };
    content->refresh(true);
    // Kept only if the popover really came up, so the field does not hold content that nobody
    // sees.
    if (popovers_->showQueuedFiles(content)) queuedFilesContent_ = content;
    changed();
}

bool RunnerVMWindow::queuedFilesPopoverShown() const { return popovers_ && popovers_->isQueuedFilesShown(); }

bool RunnerVMWindow::queuedFilesItemOnScreen() const {
    return popovers_ && isWindowVisible() && popovers_->itemOnScreen(toolbar_item::queuedFiles);
}

// Without a presenter the window's own visible and key flags stand in for the application's state.
bool RunnerVMWindow::isApplicationActive() const {
    if (presenter_) return presenter_->applicationActive();
    return isWindowVisible() && key_;
}

void RunnerVMWindow::requestUserAttention() { application().requestUserAttention(ui::AttentionKind::informational); }

void RunnerVMWindow::closeQueuedFilesPopover() {
    if (popovers_) popovers_->closeQueuedFiles();
    // Closing may already have let the content go through onQueuedFilesDidClose; a second reset
    // does no harm.
    queuedFilesContent_.reset();
    changed();
}

void RunnerVMWindow::toggleUSBPopover() {
    if (!controller_ || !popovers_) return;
    if (popovers_->isUSBShown()) {
        popovers_->closeUSB();
        changed();
        return;
    }
    const auto passthrough = controller_->reports().usbPassthrough;
    // Fresh content at each opening, so the rows show the devices of that moment. Without USB
    // passthrough the list is empty.
    auto content = std::make_shared<USBPopoverModel>();
    if (passthrough) content->rows = makeUSBPassthroughRows(passthrough->devices());
    // Held weakly, so an open popover does not keep the passthrough alive after the VM has let go
    // of it.
    std::weak_ptr<runtime::USBPassthroughController> weakPassthrough = passthrough;
    content->onToggle = [weakPassthrough](std::uint64_t id) {
        if (const auto controller = weakPassthrough.lock()) controller->toggleDevice(id);
    };
    content->reloadRows();
    popovers_->showUSB(content);
    changed();
}

// ----- Refreshes --------------------------------------------------------------

void RunnerVMWindow::refreshToolbar() {
    const auto handle = currentHandle();
    if (!handle) return;
    // A restart in place brings a new machine: the view shows that one.
    if (vmView_ && vmView_->display()->virtualMachine != handle->machine) {
        vmView_->display()->virtualMachine = handle->machine;
        handle->attachView(vmView_->display());
    }
    const bool paused = handle->state() == runtime::VMRuntimeState::paused;
    const bool isBusy = busy();
    if (toolbar_) {
        const auto& passthrough = controller_->reports().usbPassthrough;
        // Starts from the toolbar's present state and changes its own fields alone, so what the
        // transfer and agent refreshes wrote is kept. The other refreshes do the same.
        ToolbarState state = toolbar_->state();
        state.isPaused = paused;
        state.lifecycleControlsEnabled = !isBusy;
        state.usbAvailable = passthrough != nullptr;
        state.usbAttachedCount = static_cast<int>(controller_->usbAttachedCount());
        toolbar_->apply(state);
        // An open USB popover is kept current here too, or devices coming and going would not show
        // until it was opened again.
        if (USBPopoverModel* usb = popovers_ ? popovers_->usbContent() : nullptr) {
            usb->rows = passthrough ? makeUSBPassthroughRows(passthrough->devices()) : std::vector<USBPassthroughRow>();
            usb->reloadRows();
        }
    }
    // The restore cover belongs to a restore alone: once the machine runs it
    // goes, or it would hide a running VM.
    if (restoreOverlay_ && vmView_ && handle->state() == runtime::VMRuntimeState::running)
        restoreOverlay_->setShown(false);
    // Three cases: not paused hides the cover, paused and idle shows it, and paused while busy or
    // shutting down leaves it as it is.
    if (pauseOverlay_) {
        if (!paused) pauseOverlay_->setShown(false);
        // A snapshot, a save or the runner's end changes the machine's state
        // on its own; the cover waits until that is over.
        else if (!isBusy && !controller_->isShuttingDown()) pauseOverlay_->setShown(true);
    }
    changed();
}

void RunnerVMWindow::refreshAgentIndicators() {
    if (!toolbar_ || !controller_) return;
    const auto handle = currentHandle();
    const std::shared_ptr<agent::GuestAgentHost> host = handle ? handle->guestAgent : nullptr;
    const auto& config = controller_->config();
    ToolbarState state = toolbar_->state();
    // Collected anew each time, so a forward that works again drops out of the list.
    state.portForwardFailures.clear();
    if (host) {
        for (const auto& [forward, reason] : host->portForwardFailures())
            state.portForwardFailures.push_back(
                portForwardFailureLine(forward.hostAddress, forward.hostPort, forward.guestPort, reason));
    }
    state.dynamicResolutionEnabled = config && config->dynamicResolution;
    // The order matters: `outdated` is asked of a connected agent, so an old agent that is not
    // connected shows as connecting.
    if (!host) state.guestToolsState = GuestToolsState::notAvailable;
    else if (!host->isConnected()) state.guestToolsState = GuestToolsState::connecting;
    else if (host->isOutdated()) state.guestToolsState = GuestToolsState::outdated;
    else state.guestToolsState = GuestToolsState::connected;
    bool sharing = false;
    if (config) {
        const auto& policy = config->trustPolicy;
        // An explicit setting wins over the older on/off default. Unset with the default on gives
        // `both`, so sharing is true; an explicit `off` with the default on gives false.
        const ClipboardSharing effective = policy.clipboardSharing
                                               ? *policy.clipboardSharing
                                               : (policy.clipboardSyncEnabledByDefault ? ClipboardSharing::both
                                                                                       : ClipboardSharing::off);
        sharing = effective != ClipboardSharing::off;
    }
    // The policy alone is not enough: the indicator needs a connected agent as well.
    state.clipboardSyncEnabled = host && host->isConnected() && sharing;
    state.portForwardCount = host && host->isConnected() ? static_cast<int>(host->activePortForwardIDs().size()) : 0;
    toolbar_->apply(state);
    changed();
}

void RunnerVMWindow::refreshTransferIndicators() {
    if (!controller_) return;
    const std::size_t waiting = waitingGuestFileCount();
    const auto& transfers = controller_->transfers();
    if (toolbar_) {
        ToolbarState state = toolbar_->state();
        state.queuedFileCount = static_cast<int>(waiting);
        state.transferCount = static_cast<int>(transfers.size());
        state.transferFraction = meanTransferFraction(transfers);
        state.transferSummary = transferSummaryText(transfers);
        toolbar_->apply(state);
    }
    // An open popover gets the new names at once; null guest files count as none waiting.
    if (QueuedFilesPopoverModel* shown = popovers_ ? popovers_->queuedFilesContent() : nullptr) {
        const auto& files = controller_->reports().guestFiles;
        shown->pendingFileNames = files ? files->waitingNames() : std::vector<std::string>();
        shown->refresh(true);
    }
    // Counts waiting files, not transfers: three waiting give "3", and none gives an empty label,
    // which clears the badge.
    application().setBadgeLabel(waiting ? std::to_string(waiting) : std::string());
    changed();
}

// Dropped silently before the VM window is built. No changed() is needed here, because the overlay
// reports through its onChange.
void RunnerVMWindow::showOperationProgress(const std::string& text, bool cancellable) {
    if (transferOverlay_) transferOverlay_->showProgress(text, cancellable);
}

void RunnerVMWindow::showOperationFinished(const std::string& text, bool succeeded) {
    if (transferOverlay_) transferOverlay_->showFinished(text, succeeded);
}

void RunnerVMWindow::showRestoreStatus(const std::string& text) {
    // With a VM view a missing cover is made in that view's size. With neither view nor cover
    // there is nothing to draw on, and the text is dropped.
    if (vmView_) {
        if (!restoreOverlay_) {
            restoreOverlay_ = std::make_unique<RunnerRestoreOverlay>();
            restoreOverlay_->setSize(vmView_->width(), vmView_->height());
        }
    } else if (!restoreOverlay_) {
        return;
    }
    restoreOverlay_->setLabel(text);
    restoreOverlay_->setShown(true);
    changed();
}

// ----- Actions ----------------------------------------------------------------

void RunnerVMWindow::hideWindowForUser() {
    // The first time a visible window is to be hidden, the hide-or-shut-down question takes the
    // place of hiding. The flag is set before asking, so a later call, such as one that follows
    // from the answer, goes straight on to hide.
    if (isWindowVisible() && !hideWindowExplained()) {
        setHideWindowExplained(true);
        if (controller_) controller_->askHideOrShutDown();
        return;
    }
    if (form_ != WindowForm::none) {
        visible_ = false;
        key_ = false;
    }
    setAccessoryActivationPolicy();
    changed();
}

// False means the window stays, not that nothing happened: the delegates made here act on the
// request and then refuse.
bool RunnerVMWindow::performClose() {
    if (!closeDelegate_) return false;
    if (!closeDelegate_->windowShouldClose()) return false;
    // Never reached: the runner's windows always refuse.
    hideWindow();
    return true;
}

void RunnerVMWindow::handleCloseRequest() {
    if (!controller_) return;
    std::optional<VMConfig> fresh;
    const auto& options = controller_->options();
    if (options.bundlePath) {
        // The policy saved in config.json a moment ago counts.
        if (const auto bytes = platform::tryReadFile(fs::path(*options.bundlePath) / "config.json", 16u * 1024u * 1024u)) {
            try {
                VMConfig read = readVMConfigJSON(*bytes);
                // A file for another VM is ignored. That case, an unreadable file and broken JSON
                // all fall back to the configuration the controller holds.
                if (read.id == options.vmID) fresh = std::move(read);
            } catch (const std::exception&) {
            }
        }
    }
    if (!fresh && controller_->config()) fresh = controller_->config();
    // No policy is known at all, so the window hides, the choice that leaves the VM running.
    if (!fresh) {
        hideWindowForUser();
        return;
    }
    switch (fresh->windowPolicy.closeAction) {
    case VMWindowPolicy::CloseAction::hide:
        hideWindowForUser();
        break;
    case VMWindowPolicy::CloseAction::ask:
        if (form_ != WindowForm::none) controller_->askHideOrShutDown();
        break;
    case VMWindowPolicy::CloseAction::stop:
        // A close during a snapshot or another exclusive operation is ignored; the user can close
        // again afterwards.
        if (busy()) break;
        dispatch::spawn(dispatch::Queue::main(), shutDownTask(weak_from_this(), false));
        break;
    }
}

void RunnerVMWindow::toggleFullScreen() {
    // Makes sure there is a window on screen first, building or unhiding it as needed; without one
    // the test below ends the call.
    showWindow(true);
    if (form_ == WindowForm::none) return;
    if (presenter_) {
        presenter_->toggleFullScreen();
        return;
    }
    // Without a presenter the transition happens at once.
    if (!fullScreen_) {
        if (closeDelegate_) closeDelegate_->windowWillEnterFullScreen();
        const WindowSize screen{1920, 1080};
        frame_ = WindowFrame{0, 0, screen.width, screen.height};
        setContentSize(screen);
        if (closeDelegate_) closeDelegate_->windowDidEnterFullScreen();
    } else {
        fullScreen_ = false;
        if (closeDelegate_) closeDelegate_->windowDidExitFullScreen();
    }
    changed();
}

void RunnerVMWindow::windowWillEnterFullScreen() {
    // Noted before the size changes, so windowDidExitFullScreen() can put it back.
    if (vmView_) preFullScreenContentSize_ = WindowSize{vmView_->width(), vmView_->height()};
    else if (form_ != WindowForm::none) preFullScreenContentSize_ = contentSize_;
    else preFullScreenContentSize_.reset();
    toolbarVisible_ = true;
    changed();
}

void RunnerVMWindow::windowDidEnterFullScreen() {
    if (form_ == WindowForm::none) return;
    fullScreen_ = true;
    changed();
}

void RunnerVMWindow::windowDidExitFullScreen() {
    if (form_ == WindowForm::none) return;
    fullScreen_ = false;
    toolbarVisible_ = true;
    if (preFullScreenContentSize_) {
        const WindowSize size = *preFullScreenContentSize_;
        // Taken and cleared at once, so a second exit without an entry in between restores
        // nothing. A window that was 1280x800 gets that size back, and its frame with it, because
        // fullScreen_ is already false when the posted call runs.
        preFullScreenContentSize_.reset();
        // The platform settles the window's frame first; the size goes back
        // one turn of the main queue later.
        WeakWindow weak = weak_from_this();
        dispatch::Queue::main().post([weak, size] {
            if (const auto window = weak.lock()) window->setContentSize(size);
        });
    }
    changed();
}

void RunnerVMWindow::setContentSize(WindowSize size) {
    contentSize_ = size;
    // In full screen the frame keeps its windowed size while view and overlays take the new one.
    if (!fullScreen_) {
        frame_.width = size.width;
        frame_.height = size.height;
    }
    if (vmView_) vmView_->setSize(size.width, size.height);
    if (pauseOverlay_) pauseOverlay_->setSize(size.width, size.height);
    if (restoreOverlay_) restoreOverlay_->setSize(size.width, size.height);
    changed();
}

void RunnerVMWindow::toggleCaptureInput() {
    // Kept in the window as well as in the display, so a choice made before the VM view exists is
    // applied when showWindow() builds it.
    captureInputEnabled_ = !captureInputEnabled_;
    if (vmView_) vmView_->display()->capturesSystemKeys = captureInputEnabled_;
    if (toolbar_) {
        ToolbarState state = toolbar_->state();
        state.captureInputEnabled = captureInputEnabled_;
        toolbar_->apply(state);
    }
    changed();
}

// Starts the change and returns; the toolbar is not switched here but follows the machine's real
// state when the task is done.
void RunnerVMWindow::togglePause() {
    if (!controller_ || !controller_->config() || busy()) return;
    dispatch::spawn(dispatch::Queue::main(), pauseOrResumeTask(weak_from_this()));
}

void RunnerVMWindow::uploadDroppedFiles(std::vector<fs::path> files) {
    const auto handle = currentHandle();
    // Without a machine or its guest agent the dropped files are ignored.
    if (!handle || !handle->guestAgent) return;
    handle->guestAgent->startUpload(std::move(files));
}

// Gathered anew for each validation, so menu items follow the machine without being told of each
// change.
MenuContext RunnerVMWindow::menuContext() const {
    MenuContext context;
    context.controllerExists = controller_ != nullptr;
    context.windowFullScreen = fullScreen_;
    context.busy = busy();
    context.machinePaused = machinePaused();
    context.hasQueuedFileRequests = waitingGuestFileCount() > 0;
    return context;
}

void RunnerVMWindow::performMenuAction(MenuAction action, bool fromKeyEquivalent) {
    if (!controller_) return;
    switch (action) {
    case MenuAction::none:
        return;
    case MenuAction::hideWindow:
        hideWindowForUser();
        return;
    case MenuAction::toggleFullScreen:
        toggleFullScreen();
        return;
    case MenuAction::toggleCaptureInput:
        toggleCaptureInput();
        return;
    case MenuAction::togglePause:
        togglePause();
        return;
    case MenuAction::receiveQueuedFiles:
        toggleQueuedFilesPopover();
        return;
    case MenuAction::shutDown:
        if (busy()) return;
        // A key equivalent asks for confirmation, since it is easily pressed by accident; choosing
        // the item in the menu passes false.
        dispatch::spawn(dispatch::Queue::main(), shutDownTask(weak_from_this(), fromKeyEquivalent));
        return;
    case MenuAction::restart:
        if (busy()) return;
        dispatch::spawn(dispatch::Queue::main(), restartTask(weak_from_this(), fromKeyEquivalent));
        return;
    case MenuAction::powerOff:
        dispatch::spawn(dispatch::Queue::main(), powerOffTask(weak_from_this()));
        return;
    }
}

// ----- Sheets -----------------------------------------------------------------

void RunnerVMWindow::beginSheet(const ui::Alert& alert, std::function<void(ui::ModalResponse)> completion) {
    // Three ways to an answer, in this order: the presenter's sheet, the alert responder, or a
    // pending sheet that waits for answerPendingSheet().
    if (presenter_) {
        presenter_->beginSheet(alert, std::move(completion));
        return;
    }
    if (const auto& responder = ui::alertResponder()) {
        if (const auto title = responder(alert)) {
            // A title that matches none of the alert's buttons is no answer, and the sheet becomes
            // a pending one.
            if (const auto response = ui::responseForTitle(alert, *title)) {
                completion(*response);
                return;
            }
        }
    }
    // A second sheet on a window with one up: the first goes away unanswered.
    if (pendingCompletion_) {
        // Moved out and cleared before the call, because the completion may come back to this
        // window; a moved-from std::function is not certain to be empty.
        auto previous = std::move(pendingCompletion_);
        pendingCompletion_ = nullptr;
        previous(ui::kModalResponseAbort);
    }
    pendingSheet_ = alert;
    pendingCompletion_ = std::move(completion);
    changed();
}

void RunnerVMWindow::answerPendingSheet(ui::ModalResponse response) {
    // Without a pending sheet, or for a second answer to the same one, nothing happens.
    if (!pendingCompletion_) return;
    auto completion = std::move(pendingCompletion_);
    // The sheet is taken down before its completion runs, so a completion that begins another
    // sheet does not have that one cleared.
    pendingCompletion_ = nullptr;
    pendingSheet_.reset();
    completion(response);
    changed();
}

// Shows the alert and resumes with the index of the chosen button. Past the wait it uses its own
// locals alone, as the window may have gone by then.
asio::awaitable<std::size_t> RunnerVMWindow::presentAlertSheet(RunnerAlert alert) {
    const ui::Alert shown = platformAlert(alert);
    WeakWindow weak = weak_from_this();
    ui::SheetPresenter present = [weak](const ui::Alert& sheet, std::function<void(ui::ModalResponse)> completion) {
        // With the window gone the sheet is answered with abort, or the waiting coroutine would
        // never resume.
        if (const auto window = weak.lock()) window->beginSheet(sheet, std::move(completion));
        else completion(ui::kModalResponseAbort);
    };
    const ui::ModalResponse response = co_await ui::runSheetAlert(shown, std::move(present));
    co_return chosenButton(shown, response);
}

}  // namespace corvane::runner
