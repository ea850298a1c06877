/*
 * Draws the spokes of a progress indicator and turns its widgets on one shared step counter. A
 * shown widget subscribes to the clock, a tick asks it for a repaint, and the paint reads the
 * current step back from the clock. The clock's timer is good for one step, and advance() puts up
 * the next while subscribers remain. Hiding or destroying a widget unsubscribes it, and the last
 * to leave cancels the pending timer.
 */
#include "platform/ui/spinner.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPointer>

#include "platform/dispatch/tick.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::ui {

void drawSpinner(QPainter& painter, const QRectF& rect, double size, int step, const QColor& colour)
{
    const QPointF centre = rect.center();
    const double outer = size / 2.0 * 0.9;
    const double inner = size / 2.0 * 0.45;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int spoke = 0; spoke < kSpinnerSteps; ++spoke) {
        QColor shade = colour;
        // How many steps ago this spoke was the current one.
        const int age = (step - spoke + kSpinnerSteps) % kSpinnerSteps;
        // The spoke of the step keeps the full alpha and the oldest a fifth of it: at step 1,
        // spoke 6 has age 3 and gets 1 - 0.8 * 3 / 7, about 0.66.
        shade.setAlphaF(static_cast<float>(colour.alphaF() * (1.0 - 0.8 * age / (kSpinnerSteps - 1.0))));
        painter.setPen(QPen(shade, std::max(1.5, size / 10.0), Qt::SolidLine, Qt::RoundCap));
        // Spoke 0 points up; the turn is clockwise.
        const double angle = -M_PI / 2 + spoke * 2 * M_PI / kSpinnerSteps;
        painter.drawLine(QPointF(centre.x() + inner * std::cos(angle), centre.y() + inner * std::sin(angle)),
                         QPointF(centre.x() + outer * std::cos(angle), centre.y() + outer * std::sin(angle)));
    }
    painter.restore();
}

SpinnerClock& SpinnerClock::shared()
{
    static SpinnerClock clock;
    return clock;
}

std::size_t SpinnerClock::subscribe(std::function<void(int step)> tick)
{
    const std::size_t token = next_++;
    subscribers_.emplace(token, std::move(tick));
    if (!scheduled_) schedule();
    return token;
}

void SpinnerClock::unsubscribe(std::size_t token)
{
    subscribers_.erase(token);
    // Called from inside a tick, this finds no timer pending; advance() then sees the empty map
    // and puts up none.
    if (!subscribers_.empty() || !scheduled_) return;
    work_.cancel();
    work_ = {};
    scheduled_.reset();
}

void SpinnerClock::schedule()
{
    static_assert(kSpinnerStepMilliseconds == 500, "the spinner steps on the half-second step tick");
    const auto clock = dispatch::steadyClock();
    const auto at = dispatch::nextTick(clock->now(), dispatch::kStepTick);
    scheduled_ = at;
    work_ = dispatch::scheduleWork(clock, dispatch::Queue::main(), at, [this] {
        // Cleared first, so that a tick that subscribes can put up the next timer and advance()
        // won't add a second.
        scheduled_.reset();
        advance();
    });
}

void SpinnerClock::advance()
{
    step_ = (step_ + 1) % kSpinnerSteps;
    // A tick may unsubscribe (a list that stops drawing): iterate a copy.
    const auto ticks = subscribers_;
    for (const auto& [token, tick] : ticks)
        if (tick) tick(step_);
    if (!subscribers_.empty() && !scheduled_) schedule();
}

SpinnerWidget::SpinnerWidget(int size, QWidget* parent) : QWidget(parent)
{
    setFixedSize(size, size);
}

// hideEvent() no longer reaches this class once the base destructor runs, so the token is given
// back here.
SpinnerWidget::~SpinnerWidget() { stop(); }

void SpinnerWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawSpinner(painter, QRectF(rect()), std::min(width(), height()), SpinnerClock::shared().step(),
                namedColour(NamedColour::secondaryLabel, palette()));
}

void SpinnerWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (token_ != 0) return;
    // advance() calls a copy of the subscribers, so this may be called after an earlier tick
    // deleted the widget.
    QPointer<SpinnerWidget> self(this);
    token_ = SpinnerClock::shared().subscribe([self](int) {
        if (self) self->update();
    });
}

void SpinnerWidget::hideEvent(QHideEvent* event)
{
    stop();
    QWidget::hideEvent(event);
}

void SpinnerWidget::stop()
{
    if (token_ != 0) SpinnerClock::shared().unsubscribe(token_);
    token_ = 0;
}

}  // namespace corvane::ui
