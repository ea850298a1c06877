/*
 * Keeps the state of the file-transfer and USB popovers and passes openings and closings to a
 * presenter if one is set. A held content pointer means "shown": the show methods set it before
 * presenting, and the close methods clear it before dismissing. Closings that start at the
 * presenter come in through presenterClosed. The free functions at the end fill the USB rows and
 * keep the toolbar's attached count in step.
 */
#include "runner/window/toolbar_popovers.h"

#include "runner/window/toolbar_model.h"

namespace corvane::runner {

// Dismisses only what is showing, and doesn't call onQueuedFilesDidClose.
ToolbarPopovers::~ToolbarPopovers() {
    if (presenter_ == nullptr) return;
    if (queuedFiles_) presenter_->dismiss(ToolbarPopoverKind::queuedFiles);
    if (usb_) presenter_->dismiss(ToolbarPopoverKind::usb);
    presenter_->popoversDestroyed();
}

bool ToolbarPopovers::itemOnScreen(std::string_view identifier) const {
    if (!toolbar_.holds(identifier)) return false;
    return presenter_ == nullptr || presenter_->itemOnScreen(identifier);
}

bool ToolbarPopovers::showQueuedFiles(std::shared_ptr<QueuedFilesPopoverModel> content) {
    if (!content) return false;
    // An open popover counts as success and the new content is dropped; showUSB returns false in
    // the same situation.
    if (queuedFiles_) return true;
    if (!itemOnScreen(toolbar_item::queuedFiles)) return false;
    queuedFiles_ = std::move(content);
    if (presenter_ != nullptr) presenter_->present(ToolbarPopoverKind::queuedFiles, queuedFiles_, nullptr);
    return true;
}

void ToolbarPopovers::closeQueuedFiles() {
    if (!queuedFiles_) return;
    // Dropped first: a presenter that reports its own closing finds it gone.
    auto content = std::move(queuedFiles_);
    queuedFiles_.reset();
    if (presenter_ != nullptr) presenter_->dismiss(ToolbarPopoverKind::queuedFiles);
}

bool ToolbarPopovers::showUSB(std::shared_ptr<USBPopoverModel> content) {
    if (!content || usb_) return false;
    if (!itemOnScreen(toolbar_item::usb)) return false;
    usb_ = std::move(content);
    if (presenter_ != nullptr) presenter_->present(ToolbarPopoverKind::usb, nullptr, usb_);
    return true;
}

void ToolbarPopovers::closeUSB() {
    if (!usb_) return;
    // The local keeps the model alive until dismiss has returned.
    auto content = std::move(usb_);
    usb_.reset();
    if (presenter_ != nullptr) presenter_->dismiss(ToolbarPopoverKind::usb);
}

void ToolbarPopovers::presenterClosed(ToolbarPopoverKind kind) {
    if (kind == ToolbarPopoverKind::usb) {
        usb_.reset();
        return;
    }
    if (!queuedFiles_) return;
    // Cleared before the callback, so the callback sees the popover as closed and can open a new
    // one.
    queuedFiles_.reset();
    if (onQueuedFilesDidClose) onQueuedFilesDidClose();
}

}  // namespace corvane::runner

namespace corvane::runner {

void showUSBPopover(ToolbarPopovers& popovers, const std::vector<runtime::USBPassthroughController::Device>& devices,
                    std::function<void(std::uint64_t)> toggle) {
    // The open popover keeps its first onToggle; the new `toggle` is dropped.
    if (USBPopoverModel* shown = popovers.usbContent()) {
        shown->rows = makeUSBPassthroughRows(devices);
        shown->reloadRows();
        return;
    }
    auto content = std::make_shared<USBPopoverModel>();
    content->onToggle = std::move(toggle);
    content->rows = makeUSBPassthroughRows(devices);
    content->reloadRows();
    popovers.showUSB(std::move(content));
}

void refreshUSBPassthrough(ToolbarPopovers& popovers, RunnerToolbar& toolbar,
                           const std::vector<runtime::USBPassthroughController::Device>& devices) {
    if (USBPopoverModel* shown = popovers.usbContent()) {
        shown->rows = makeUSBPassthroughRows(devices);
        shown->reloadRows();
    }
    ToolbarState state = toolbar.state();
    // Counted afresh from the list: three devices with two attached give 2, whatever stood here
    // before.
    state.usbAttachedCount = 0;
    for (const auto& device : devices) state.usbAttachedCount += device.isAttached ? 1 : 0;
    toolbar.apply(state);
}

}  // namespace corvane::runner
