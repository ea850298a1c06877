/*
 * Fades between two still pictures. start() takes one of the window without the overlay and one of
 * the overlay alone, then raises this widget above its siblings; from there the animation only
 * moves opacity_ and asks for repaints, which paintEvent() answers by blending. A non-null
 * animation_ marks a running fade, so both ways out, the natural end and stop(), clear it, hide
 * the widget and drop the pictures.
 */
#include "app/mainwindow/widgets/overlay_fade.h"

#include <utility>

#include <QLayout>
#include <QPainter>
#include <QVariantAnimation>

namespace corvane::app {

namespace {

// A picture of the window's size at its pixel ratio, for drawing into.
QPixmap windowPicture(const QWidget* window)
{
    // At a ratio of 2, an 800 by 600 window gets 1600 by 1200 pixels, still painted in 800 by 600
    // coordinates.
    const qreal ratio = window->devicePixelRatioF();
    QPixmap picture(window->size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    return picture;
}

}  // namespace

OverlayFade::OverlayFade(QWidget* window) : QWidget(window)
{
    setObjectName("ConnectingOverlayFade");
    // It draws all of itself: nothing beneath is drawn for a frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
    hide();
}

void OverlayFade::start(QWidget* overlay, double from, double to, std::function<void()> finished)
{
    stop();
    QWidget* window = parentWidget();
    setGeometry(window->rect());
    // Settles a pending layout, or the picture could show the children at their old places.
    if (auto* layout = overlay->layout()) layout->activate();
    beneath_ = drawBeneath(overlay);
    overlay_ = windowPicture(window);
    {
        QPainter painter(&overlay_);
        overlay->render(&painter, overlay->pos(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    opacity_ = from;
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(kMilliseconds);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    animation_->setStartValue(from);
    animation_->setEndValue(to);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        opacity_ = value.toDouble();
        update();
    });
    QObject::connect(animation_, &QVariantAnimation::finished, this, [this, done = std::move(finished)] {
        // Deferred, as the animation is still emitting this signal. `done` comes last, so it finds
        // the fade idle and may start another.
        animation_->deleteLater();
        animation_ = nullptr;
        hide();
        beneath_ = {};
        overlay_ = {};
        if (done) done();
    });
    show();
    raise();
    animation_->start();
}

void OverlayFade::stop()
{
    if (!animation_) return;
    // Deleted with its connections: its end doesn't run.
    delete animation_;
    animation_ = nullptr;
    hide();
    beneath_ = {};
    overlay_ = {};
}

bool OverlayFade::running() const { return animation_ != nullptr; }

QPixmap OverlayFade::drawBeneath(const QWidget* overlay) const
{
    const QWidget* window = parentWidget();
    QPixmap picture = windowPicture(window);
    QPainter painter(&picture);
    const_cast<QWidget*>(window)->render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    // children() keeps stacking order, lowest first, so later widgets cover earlier ones as on
    // screen. Separate windows, such as dialogs, are left out.
    for (QObject* child : window->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget || widget == overlay || widget == this || widget->isHidden() || widget->isWindow()) continue;
        widget->render(&painter, widget->pos(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    return picture;
}

void OverlayFade::paintEvent(QPaintEvent*)
{
    ++frames_;
    QPainter painter(this);
    painter.drawPixmap(0, 0, beneath_);
    painter.setOpacity(opacity_);
    painter.drawPixmap(0, 0, overlay_);
}

}  // namespace corvane::app
