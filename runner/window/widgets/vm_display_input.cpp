// The VM display's keyboard and pointer: Qt's events handed to the VM view.
#include <cmath>

#include <QEnterEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "platform/vz/view.h"
#include "runner/window/widgets/guest_keys.h"
#include "runner/window/widgets/overlay_view.h"
#include "runner/window/window_vm_view.h"

namespace corvane::runner {
namespace {

// One notch of a wheel, in Qt's eighths of a degree.
constexpr int kNotch = 120;

std::optional<vz::PointerButton> guestButton(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton: return vz::PointerButton::left;
    case Qt::RightButton: return vz::PointerButton::right;
    case Qt::MiddleButton: return vz::PointerButton::middle;
    case Qt::BackButton: return vz::PointerButton::back;
    case Qt::ForwardButton: return vz::PointerButton::forward;
    default: return std::nullopt;
    }
}

std::optional<std::string> keyName(const QKeyEvent* event) {
    return guestKeyName(event->key(), event->modifiers().testFlag(Qt::KeypadModifier), event->nativeVirtualKey());
}

}  // namespace

QPointF VMDisplayView::viewPoint(const QPointF& at) const {
    // The VM view's bounds follow the widget's size a turn later; its scale
    // holds meanwhile.
    const double x = width() > 0 ? at.x() * model_.width() / width() : 0;
    const double y = height() > 0 ? at.y() * model_.height() / height() : 0;
    return {x, y};
}

void VMDisplayView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    noteInput();
    // The guest repeats a key held down by itself.
    if (event->isAutoRepeat()) return;
    if (const auto name = keyName(event)) model_.display()->keyDown(*name);
}

void VMDisplayView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    noteInput();
    if (event->isAutoRepeat()) return;
    if (const auto name = keyName(event)) model_.display()->keyUp(*name);
}

void VMDisplayView::mouseMoveEvent(QMouseEvent* event) {
    noteInput();
    const QPointF at = viewPoint(event->position());
    model_.display()->pointerMoved(at.x(), at.y());
    event->accept();
}

void VMDisplayView::mousePressEvent(QMouseEvent* event) { pressButton(event, true); }

void VMDisplayView::mouseReleaseEvent(QMouseEvent* event) { pressButton(event, false); }

void VMDisplayView::pressButton(QMouseEvent* event, bool down) {
    noteInput();
    if (const auto button = guestButton(event->button())) {
        const QPointF at = viewPoint(event->position());
        model_.display()->pointerButton(*button, down, at.x(), at.y());
    }
    event->accept();
}

void VMDisplayView::wheelEvent(QWheelEvent* event) {
    noteInput();
    // A fine wheel or touchpad turns in parts of a notch: they add up.
    wheelRest_ += event->angleDelta();
    const int up = wheelRest_.y() / kNotch;
    // Qt's positive x is a turn to the left.
    const int right = -(wheelRest_.x() / kNotch);
    wheelRest_ = QPoint(wheelRest_.x() % kNotch, wheelRest_.y() % kNotch);
    model_.display()->scrollWheel(up, right);
    event->accept();
}

void VMDisplayView::focusInEvent(QFocusEvent* event) {
    focused_ = true;
    followKeyboardCapture();
    QWidget::focusInEvent(event);
}

void VMDisplayView::focusOutEvent(QFocusEvent* event) {
    focused_ = false;
    // Keys held as the focus went would stay down in the guest.
    model_.display()->releaseKeys();
    followKeyboardCapture();
    QWidget::focusOutEvent(event);
}

void VMDisplayView::enterEvent(QEnterEvent* event) {
    pointerInside_ = true;
    followKeyboardCapture();
    QWidget::enterEvent(event);
}

void VMDisplayView::leaveEvent(QEvent* event) {
    pointerInside_ = false;
    followKeyboardCapture();
    QWidget::leaveEvent(event);
}

// Tab and Shift-Tab are the guest's, not a move to the next widget.
bool VMDisplayView::focusNextPrevChild(bool) { return false; }

void VMDisplayView::followKeyboardCapture() {
    const bool capture = model_.display()->capturesSystemKeys && focused_ && pointerInside_ && isVisible();
    if (capture == grabbing_) return;
    grabbing_ = capture;
    if (capture) grabKeyboard();
    else releaseKeyboard();
}

}  // namespace corvane::runner
