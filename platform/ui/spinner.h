// The indeterminate progress indicator: spokes that turn in steps. Every
// spinner of the program steps on one shared clock, and the clock runs only
// while a spinner that is shown (or a list that draws one) wants it, so a
// window waiting on several spinners wakes the program a few times a second
// and a hidden one not at all.
#pragma once

#include <cstddef>
#include <functional>
#include <map>

#include <QWidget>

class QColor;
class QPainter;
class QRectF;
class QTimer;

namespace corvane::ui {

// Milliseconds between two steps, and the steps of one turn. Each step
// wakes the program and sends the window's change to the display, so a
// window that waits with a spinner turning (the setup sheet, the connecting
// overlay) stays within a few wake-ups a second: two steps a second.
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
    bool running() const;
    std::size_t subscribers() const { return subscribers_.size(); }

private:
    SpinnerClock() = default;
    void advance();

    std::map<std::size_t, std::function<void(int)>> subscribers_;
    std::size_t next_ = 1;
    int step_ = 0;
    // Made with the first subscriber, so the clock lives on the thread of
    // the Qt application; gone with it.
    QTimer* timer_ = nullptr;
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
