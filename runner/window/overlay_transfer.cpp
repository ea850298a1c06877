/*
 * Keeps the state of a progress bar: progress calls fill it, an outcome replaces the text and
 * starts a timer, and the timer hides it. Changes go into one Bar record, and onChange then tells
 * the view. The bar is built lazily, by the first progress or outcome call that finds a live
 * parent view. The calls share one hide timer, so new progress has to cancel it first.
 */
#include "runner/window/overlay_transfer.h"

#include "platform/dispatch/queue.h"
#include "platform/foundation/format_bytes.h"

#include <cmath>

namespace corvane::runner {

std::shared_ptr<RunnerTransferOverlay> RunnerTransferOverlay::make() {
    // make_shared cannot reach the private constructor, hence the plain new. showFinished needs
    // the shared ownership for weak_from_this.
    return std::shared_ptr<RunnerTransferOverlay>(new RunnerTransferOverlay());
}

OverlayRect RunnerTransferOverlay::barFrame(int parentWidth, int parentHeight) {
    constexpr int margin = 16, bottom = 12, height = 52;
    // An 800 × 600 parent gives x 16, y 600 - 12 - 52 = 536 and width 768. A parent narrower than
    // 32 gets width 0 rather than a negative one.
    return OverlayRect{margin, parentHeight - bottom - height, std::max(0, parentWidth - 2 * margin), height};
}

bool RunnerTransferOverlay::buildIfNeeded() {
    // Once built, the bar no longer depends on the parent view being alive.
    if (built_) return true;
    if (parentView.expired()) return false;
    built_ = true;
    ++buildCount_;
    bar_ = Bar{};
    return true;
}

void RunnerTransferOverlay::cancelPendingHide() {
    if (hideScheduled_) hideTimer_.cancel();
    hideScheduled_ = false;
}

bool RunnerTransferOverlay::hidePending() const { return hideScheduled_ && !hideTimer_.isCancelled(); }

void RunnerTransferOverlay::changed() {
    if (onChange) onChange();
}

void RunnerTransferOverlay::showProgress(const std::string& text, bool cancellable) {
    // The hide timer of an earlier outcome may still be running and would take the new progress
    // off the screen.
    cancelPendingHide();
    if (!buildIfNeeded()) return;
    bar_.text = text;
    bar_.cancelVisible = cancellable;
    bar_.cancelEnabled = cancellable;
    bar_.spinnerRunning = true;
    bar_.shown = true;
    changed();
}

void RunnerTransferOverlay::showFinished(const std::string& text, bool succeeded) {
    if (!buildIfNeeded()) return;
    bar_.text = text;
    bar_.cancelVisible = false;
    bar_.cancelEnabled = false;
    bar_.spinnerRunning = false;
    changed();
    cancelPendingHide();
    // The timer holds the overlay weakly, so a pending hide neither prolongs its life nor touches
    // it once destroyed.
    std::weak_ptr<RunnerTransferOverlay> weak = weak_from_this();
    hideScheduled_ = true;
    hideTimer_ = dispatch::asyncAfter(dispatch::Queue::main(), succeeded ? kSuccessHideDelay : kFailureHideDelay, [weak] {
        const auto overlay = weak.lock();
        if (!overlay) return;
        overlay->hideScheduled_ = false;
        overlay->bar_.shown = false;
        overlay->changed();
    });
}

void RunnerTransferOverlay::cancelClicked() {
    if (!built_) return;
    // Updated and published before onCancel runs, so a state the handler sets itself is not
    // overwritten here.
    bar_.cancelEnabled = false;
    bar_.text = "Cancelling\u2026";
    changed();
    if (onCancel) onCancel();
}

std::string RunnerTransferOverlay::formatBytes(std::int64_t bytes) { return platform::formatByteCountKBToGB(bytes); }

std::string RunnerTransferOverlay::formatDuration(double seconds) {
    // NaN, infinities and negative values count as 0 and end up as "0s"; fractions are dropped, so
    // 42.9 gives "42s".
    const auto total = static_cast<std::int64_t>(std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0);
    const std::int64_t hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
    // The largest unit that isn't zero and the one after it, when that isn't
    // zero either.
    const std::int64_t values[] = {hours, minutes, secs};
    const char* suffixes[] = {"h", "m", "s"};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        if (values[i] == 0) continue;
        text = std::to_string(values[i]) + suffixes[i];
        // Only the directly following unit is added: 3900 s gives "1h 5m", but 3605 s gives "1h",
        // since its minutes are zero.
        if (i < 2 && values[i + 1] != 0) text += " " + std::to_string(values[i + 1]) + suffixes[i + 1];
        break;
    }
    return text.empty() ? "0s" : text;
}

}  // namespace corvane::runner
