// The VM view on screen: a widget that paints the machine's frame buffer. It
// holds the plain VM view (platform/vz/view.h), whose bounds follow the
// widget's size and whose in-window flag follows whether the widget is shown,
// so a frame captured from it has the size the user sees.
#pragma once

#include <memory>

#include <QImage>
#include <QWidget>

#include "platform/vz/view.h"

namespace corvane::ui {

class VMViewWidget : public QWidget {
public:
    explicit VMViewWidget(QWidget* parent = nullptr);
    ~VMViewWidget() override;

    vz::VirtualMachineView& view() { return view_; }
    const vz::VirtualMachineView& view() const { return view_; }

    void setVirtualMachine(std::shared_ptr<vz::VirtualMachine> machine);
    const std::shared_ptr<vz::VirtualMachine>& virtualMachine() const { return view_.virtualMachine; }

    // Renders the machine's frame at the widget's size now and repaints.
    void refresh();
    // The frame painted last (black before the first one, or without a machine).
    const QImage& currentImage() const { return image_; }

    // While shown, refreshes every `milliseconds` (0: only on refresh(),
    // resizes and showing). Default 100.
    void setRefreshInterval(int milliseconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void restartTimer();

    vz::VirtualMachineView view_;
    QImage image_;
    int interval_ = 100;
    int timer_ = 0;
};

// A frame buffer as an image (a copy).
QImage frameImage(const vz::FrameBuffer& frame);

}  // namespace corvane::ui
