/*
 * Keeps the display's state apart from its drawing: the size, the drop zone, the guest picture
 * last kept and the pace of pulling it. A drag shows the zone when it carries a file URL; leaving,
 * ending or dropping hides it, and an accepted drop passes its paths to onDroppedFiles. Changes of
 * size and zone are reported through onChange, while keepScreen tells its caller directly whether
 * to draw.
 */
#include "runner/window/window_vm_view.h"

#include <algorithm>

#include "platform/vz/machine.h"
#include "platform/vz/view.h"

namespace corvane::runner {

bool holdsFileURLs(const DragContent& content) {
    if (!content.readable) return false;
    for (const auto& item : content.items)
        if (item.kind == DragItem::Kind::fileURL) return true;
    return false;
}

RunnerVMView::RunnerVMView(int width, int height) : display_(std::make_shared<vz::VirtualMachineView>()) {
    display_->boundsWidth = width;
    display_->boundsHeight = height;
}

// Defined here because the header only declares FrameBuffer, and kept_ needs the complete type to
// delete it.
RunnerVMView::~RunnerVMView() = default;

bool followsGuestScreen(const WindowShowing& window, bool drawsItsOwnScreen, bool running) {
    return drawsItsOwnScreen && running && window.shown && !window.minimized && window.exposed;
}

void ScreenPacing::pulled(bool changed) {
    if (changed) return input();
    // The count rises before it is compared, and the wait is doubled only past the limit, never
    // beyond kSlowest.
    if (++unchanged_ > kUnchangedAtFastest) interval_ = std::min(interval_ * 2, kSlowest);
}

void ScreenPacing::input() {
    unchanged_ = 0;
    interval_ = kFastest;
}

bool RunnerVMView::keepScreen(vz::FrameBuffer frame) {
    if (kept_ && kept_->width == frame.width && kept_->height == frame.height && kept_->rgba == frame.rgba) return false;
    if (kept_) *kept_ = std::move(frame);
    else kept_ = std::make_unique<vz::FrameBuffer>(std::move(frame));
    return true;
}

void RunnerVMView::forgetScreen() { kept_.reset(); }

void RunnerVMView::setSize(int width, int height) {
    display_->boundsWidth = width;
    display_->boundsHeight = height;
    if (onChange) onChange();
}

int RunnerVMView::width() const { return display_->boundsWidth; }
int RunnerVMView::height() const { return display_->boundsHeight; }

void RunnerVMView::showDropOverlay(bool shown) {
    if (shown) dropOverlayMade_ = true;
    // Hiding a zone that was never made, or repeating the present state, ends here, so onChange
    // runs only for a real change.
    if (!dropOverlayMade_ || dropOverlayShown_ == shown) return;
    dropOverlayShown_ = shown;
    if (onChange) onChange();
}

DragOperation RunnerVMView::draggingEntered(const DragContent& content) {
    if (!holdsFileURLs(content)) return DragOperation::none;
    showDropOverlay(true);
    return DragOperation::copy;
}

void RunnerVMView::draggingExited() { showDropOverlay(false); }
void RunnerVMView::draggingEnded() { showDropOverlay(false); }

bool RunnerVMView::performDragOperation(const DragContent& content) {
    showDropOverlay(false);
    if (!content.readable) return false;
    std::vector<std::filesystem::path> files;
    for (const auto& item : content.items) {
        if (item.kind != DragItem::Kind::fileURL) continue;  // the read takes file URLs only
        // A file URL that names no path is no URL: the whole drop is refused.
        if (item.value.empty()) return false;
        files.emplace_back(item.value);
    }
    if (files.empty()) return false;
    if (onDroppedFiles) onDroppedFiles(std::move(files));
    return true;
}

}  // namespace corvane::runner
