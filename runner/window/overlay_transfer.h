// The status bar over the bottom of the VM view while a long operation the
// user can follow runs (a snapshot): a spinner, a text and a Cancel button;
// at the end the outcome, shown for a moment before the bar hides itself.
// Plain state; the view draws it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"

namespace corvane::runner {

struct OverlayRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const OverlayRect&, const OverlayRect&) = default;
};

class RunnerTransferOverlay : public std::enable_shared_from_this<RunnerTransferOverlay> {
public:
    // How long the outcome stays before the bar hides.
    static constexpr dispatch::Duration kSuccessHideDelay = std::chrono::milliseconds(1200);
    static constexpr dispatch::Duration kFailureHideDelay = std::chrono::milliseconds(2500);

    // What the bar shows once built.
    struct Bar {
        bool shown = false;
        std::string text;
        bool spinnerRunning = false;
        bool cancelVisible = false;
        bool cancelEnabled = false;
        friend bool operator==(const Bar&, const Bar&) = default;
    };

    static std::shared_ptr<RunnerTransferOverlay> make();

    // The view the bar goes into (the VM view); held weakly. Without one
    // nothing is built and nothing is shown.
    std::weak_ptr<void> parentView;
    // The Cancel button's action, installed by the owner.
    std::function<void()> onCancel;
    // Told after every change, for the view.
    std::function<void()> onChange;

    void showProgress(const std::string& text, bool cancellable);
    // The outcome, in whatever shown state the bar is in; hides it later.
    void showFinished(const std::string& text, bool succeeded);
    void cancelClicked();

    bool isBuilt() const { return built_; }
    int buildCount() const { return buildCount_; }
    const Bar& bar() const { return bar_; }
    bool hidePending() const;

    // The bar inside a parent of the given size (top-left origin): 16 from
    // each side, 12 above the bottom, 52 high.
    static OverlayRect barFrame(int parentWidth, int parentHeight);

    // The bar's formatters for sizes and times it may carry: kilobytes to
    // gigabytes in the file style ("10.7 GB"), and at most two abbreviated
    // units of hours, minutes and seconds ("1h 5m", "42s").
    static std::string formatBytes(std::int64_t bytes);
    static std::string formatDuration(double seconds);

private:
    RunnerTransferOverlay() = default;
    bool buildIfNeeded();
    void cancelPendingHide();
    void changed();

    bool built_ = false;
    int buildCount_ = 0;
    Bar bar_;
    dispatch::ScheduledWork hideTimer_;
    bool hideScheduled_ = false;
};

}  // namespace corvane::runner
