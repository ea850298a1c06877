// The still preview of one VM's screen: the runner's last captured frame (or
// a spinner until the first), with the state badge, the Start or Resume
// overlay and the busy pill; a double-click opens the runner's window and
// dropped files are copied into the VM. Frames are asked for only while the
// tile is on screen, its application active and the VM in a capture state.
#pragma once

#include <optional>
#include <string>

#include <QImage>
#include <QRectF>
#include <QRegion>
#include <QWidget>

#include "app/library/library_record.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"

class QBrush;
class QPainter;

namespace corvane::app {

class VMDisplayView : public QWidget {
public:
    VMDisplayView(VMLibrary& library, LibraryRecord record, QWidget* parent = nullptr);
    ~VMDisplayView() override;

    // A newer record from the parent; another VM drops the frame.
    void setRecord(LibraryRecord record);
    const LibraryRecord& record() const { return record_; }
    bool hasFrame() const { return !previewImage_.isNull(); }
    // The key the refresh runs under ("<id>|true" while it asks for frames).
    std::string previewTaskKey() const;
    // The rectangle the 16:10 tile takes in the widget.
    QRect tileRect() const;
    // Where a tile that shows no frame draws its texts: the VM's name and
    // state text, and (stopped or suspended) the play symbol and its
    // "Start" or "Resume" caption, which then stack with them in one column
    // so that none covers another. Empty rectangles for what isn't drawn.
    struct IdleLayout {
        QRectF icon, name, state, playSymbol, startTitle;
    };
    IdleLayout idleLayout() const;
    // Whether the spinner's clock drives this tile now (its busy pill), or
    // the frame's spinner steps at the preview's pace.
    bool isTurningSpinner() const { return spinnerToken_ != 0; }
    bool isSteppingAtFramePace() const;
    // Tests hand frames and presses in as the loop and the mouse would.
    void setFrameForTesting(const QImage& frame);
    void takeFrameForTesting(const std::string& bytes) { takeFrame(bytes); }
    void pressStartOverlay();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return static_cast<int>(width / 1.6); }
    QSize sizeHint() const override { return {480, 300}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragMoveEvent(QDragMoveEvent*) override;
    void dropEvent(QDropEvent*) override;
    bool event(QEvent*) override;

private:
    void restartRefresh();
    void updateSpinner();
    bool isWaitingForFrame() const;
    void stepWaitingSpinner();
    void paintTile(QPainter& painter);
    void paintCorners(QPainter& painter, const QBrush& backdrop);
    QRectF busyPillRect() const;
    // What a step of the spinners shown now draws again.
    QRegion spinnerRegion() const;
    void takeFrame(const std::string& png);

    VMLibrary& library_;
    LibraryRecord record_;
    QImage previewImage_;
    bool onScreen_ = false;
    // On screen and its application last reported active.
    bool isVisible_ = true;
    std::string runningKey_;
    // The bytes of the frame shown: the same frame again draws nothing.
    std::size_t frameDigest_ = 0;
    dispatch::TaskHandle refresh_;
    std::shared_ptr<bool> alive_;
    std::size_t spinnerToken_ = 0;
    int spinnerStep_ = 0;
    QMetaObject::Connection stateConnection_;
};

}  // namespace corvane::app
