#include "platform/ui/vm_view_widget.h"

#include <cstring>
#include <utility>

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimerEvent>

namespace corvane::ui {

QImage frameImage(const vz::FrameBuffer& frame)
{
    if (frame.width <= 0 || frame.height <= 0) return {};
    const auto bytes = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4;
    if (frame.rgba.size() < bytes) return {};
    QImage image(frame.width, frame.height, QImage::Format_RGBA8888);
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(image.scanLine(y), frame.rgba.data() + static_cast<std::size_t>(y) * frame.width * 4,
                    static_cast<std::size_t>(frame.width) * 4);
    return image;
}

VMViewWidget::VMViewWidget(QWidget* parent) : QWidget(parent)
{
    // Every pixel is painted from the frame: no background fill first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    view_.boundsWidth = width();
    view_.boundsHeight = height();
}

VMViewWidget::~VMViewWidget() = default;

void VMViewWidget::setVirtualMachine(std::shared_ptr<vz::VirtualMachine> machine)
{
    view_.virtualMachine = std::move(machine);
    refresh();
}

void VMViewWidget::refresh()
{
    view_.boundsWidth = width();
    view_.boundsHeight = height();
    image_ = frameImage(view_.renderBitmap());
    update();
}

void VMViewWidget::setRefreshInterval(int milliseconds)
{
    interval_ = milliseconds > 0 ? milliseconds : 0;
    restartTimer();
}

void VMViewWidget::restartTimer()
{
    if (timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
    if (interval_ > 0 && isVisible()) timer_ = startTimer(interval_);
}

void VMViewWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    if (image_.isNull()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    // The frame has the widget's size unless a resize is on its way.
    painter.drawImage(rect(), image_);
}

void VMViewWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
}

void VMViewWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    view_.isInWindow = true;
    restartTimer();
    refresh();
}

void VMViewWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    view_.isInWindow = false;
    restartTimer();
}

void VMViewWidget::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == timer_)
        refresh();
    else
        QWidget::timerEvent(event);
}

}  // namespace corvane::ui
