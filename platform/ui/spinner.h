// The indeterminate progress indicator: spokes that turn in steps. Every
// spinner of the program steps on one shared clock, and the clock runs only
// while a spinner that is shown (or a list that draws one) wants it, so a
// window waiting on several spinners wakes the program a few times a second
// and a hidden one not at all. The steps fall on the half seconds of the
// main loop's own timers, where the program's periodic work falls too
// (platform/dispatch/tick.h): a refresh due meanwhile wakes it with a step.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>

#include <QWidget>

#include "platform/dispatch/clock.h"

class QColor;
class QPainter;
class QRectF;

namespace corvane::ui {

// Milliseconds between two steps (the half-second step tick), and the steps
// of one turn. Each step wakes the program and sends the window's change to
// the display, so a window that waits with a spinner turning (the setup
// sheet, the connecting overlay) stays within a few wake-ups a second: two
// steps a second.
inline constexpr int kSpinnerStepMilliseconds = 500;
inline constexpr int kSpinnerSteps = 8;

// Draws the spinner at `step` (0 to kSpinnerSteps - 1) centred in `rect`,
// `size` points across, in `colour`: the spoke of the step is the darkest,
// the others fade behind it.
void drawSpinner(QPainter& painter, const QRectF& rect, double size, int step, const QColor& colour);

// The shared step clock.
class SpinnerClock {
public:
    static SpinnerClock& shared();

    // Calls `tick` with the new step at every step until unsubscribed; the
    // clock's timer runs while anyone is subscribed.
    std::size_t subscribe(std::function<void(int step)> tick);
    void unsubscribe(std::size_t token);

    int step() const { return step_; }
    bool running() const { return scheduled_.has_value(); }
    std::size_t subscribers() const { return subscribers_.size(); }
    // When the next step is due, while the clock runs.
    std::optional<dispatch::TimePoint> nextStep() const { return scheduled_; }

private:
    SpinnerClock() = default;
    void schedule();
    void advance();

    std::map<std::size_t, std::function<void(int)>> subscribers_;
    std::size_t next_ = 1;
    int step_ = 0;
    // The next step: a main-queue timer of the real clock (a test's manual
    // clock keeps only the timers of the code it drives).
    dispatch::ScheduledWork work_;
    std::optional<dispatch::TimePoint> scheduled_;
};

// A spinner widget `size` points square; it turns only while shown.
class SpinnerWidget : public QWidget {
public:
    explicit SpinnerWidget(int size, QWidget* parent = nullptr);
    ~SpinnerWidget() override;

    // Whether it is subscribed to the clock now (tests).
    bool turning() const { return token_ != 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void stop();

    std::size_t token_ = 0;
};

}  // namespace corvane::ui
