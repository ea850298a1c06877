// The toolbar's two popovers as the window opens them: the file-transfer
// popover at the "queuedFiles" item, which stays until the runner closes it,
// and the USB popover at the "usb" item, which closes on a click outside it.
// A popover holds its content only while it shows; the owner keeps at most
// a weak reference, so a closed popover's content is gone.
//
// What to show and when is the owner's (the runner's window): it makes a
// fresh content model per opening, fills it, and calls show. A presenter
// (the Qt side) draws the popovers; without one they are state only and an
// item the toolbar holds counts as on screen.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "runner/window/transfer_popover_model.h"
#include "runner/window/usb_popover_model.h"

namespace corvane::runner {

class RunnerToolbar;

enum class ToolbarPopoverKind { queuedFiles, usb };

class ToolbarPopoverPresenter {
public:
    virtual ~ToolbarPopoverPresenter() = default;
    // Whether the item's view exists and is in a shown window.
    virtual bool itemOnScreen(std::string_view identifier) const = 0;
    // Shows the content at the item's view (top edge). The presenter keeps
    // the content alive while it shows; it reports a close that it did not
    // ask for through ToolbarPopovers::presenterClosed.
    virtual void present(ToolbarPopoverKind kind, std::shared_ptr<QueuedFilesPopoverModel> queuedFiles,
                         std::shared_ptr<USBPopoverModel> usb) = 0;
    // Closes it without a report.
    virtual void dismiss(ToolbarPopoverKind kind) = 0;
    // The popovers are going away: report nothing more.
    virtual void popoversDestroyed() {}
};

class ToolbarPopovers {
public:
    explicit ToolbarPopovers(const RunnerToolbar& toolbar) : toolbar_(toolbar) {}
    ToolbarPopovers(const ToolbarPopovers&) = delete;
    ToolbarPopovers& operator=(const ToolbarPopovers&) = delete;
    ~ToolbarPopovers();

    // Not owned; the presenter clears it before it goes.
    void setPresenter(ToolbarPopoverPresenter* presenter) { presenter_ = presenter; }
    ToolbarPopoverPresenter* presenter() const { return presenter_; }

    // Whether the item is in the toolbar and its view on screen.
    bool itemOnScreen(std::string_view identifier) const;

    // ---- The file-transfer popover ----
    // Opens a popover with `content` at the queued-files item; false (and
    // nothing shown) when the item is not on screen. A shown popover keeps
    // showing and its content is not replaced: update it instead.
    bool showQueuedFiles(std::shared_ptr<QueuedFilesPopoverModel> content);
    // The runner's own close: no close report.
    void closeQueuedFiles();
    bool isQueuedFilesShown() const { return queuedFiles_ != nullptr; }
    // The content while it shows, else null.
    QueuedFilesPopoverModel* queuedFilesContent() const { return queuedFiles_.get(); }
    std::weak_ptr<QueuedFilesPopoverModel> weakQueuedFilesContent() const { return queuedFiles_; }
    // The popover closed by other means (the user, the window going away).
    std::function<void()> onQueuedFilesDidClose;

    // ---- The USB popover ----
    // Opens a popover with `content` at the USB item; false when the item is
    // not on screen or a USB popover already shows.
    bool showUSB(std::shared_ptr<USBPopoverModel> content);
    void closeUSB();
    bool isUSBShown() const { return usb_ != nullptr; }
    USBPopoverModel* usbContent() const { return usb_.get(); }

    // The presenter's report of a popover that closed on its own.
    void presenterClosed(ToolbarPopoverKind kind);

private:
    const RunnerToolbar& toolbar_;
    ToolbarPopoverPresenter* presenter_ = nullptr;
    std::shared_ptr<QueuedFilesPopoverModel> queuedFiles_;
    std::shared_ptr<USBPopoverModel> usb_;
};

}  // namespace corvane::runner

namespace corvane::runner {

// The USB button (the toolbar's onUSB). With the USB popover showing, its
// rows are brought up to date and it stays open; otherwise a new popover
// shows a row per device and hands each flip to `toggle` (which holds the
// passthrough controller weakly). Nothing without the USB item on screen.
void showUSBPopover(ToolbarPopovers& popovers, const std::vector<runtime::USBPassthroughController::Device>& devices,
                    std::function<void(std::uint64_t)> toggle);

// Any change of the devices or their attachment: the popover's rows, when
// it shows, and the toolbar's count of attached devices.
void refreshUSBPassthrough(ToolbarPopovers& popovers, RunnerToolbar& toolbar,
                           const std::vector<runtime::USBPassthroughController::Device>& devices);

}  // namespace corvane::runner
