// The Qt drawing of the VM display and its covers. Thin: each widget draws
// its model and hands clicks and drags back to it; sync() reads the model
// again.
#pragma once

#include "runner/window/window_vm_view.h"

#include <chrono>

#include <QImage>
#include <QPointer>
#include <QWidget>

namespace corvane::runner {

class RunnerPauseOverlay;
class RunnerRestoreOverlay;
class RunnerTransferOverlay;
class RunnerVMView;

// The machine's frame at the view's size, and the drop zone during a drag
// with files. It takes the keyboard (a click gives it the focus) and the
// pointer and hands them to the VM view (vm_display_input.cpp): keys by
// their place on the keyboard, the pointer at the view's scale, wheel
// notches. Tab stays with the guest; a key's repeats are the guest's own.
// While the view captures system keys and has the focus with the pointer
// over it, it takes the whole keyboard, so the desktop's shortcuts reach the
// guest too; moving the pointer away gives them back.
class VMDisplayView : public QWidget {
public:
    VMDisplayView(RunnerVMView& model, QWidget* parent);
    ~VMDisplayView() override;
    RunnerVMView& model() const { return model_; }
    void sync();
    // How often the display asked the machine for the guest's screen and
    // drew it, since it was made (the tests read these).
    int screenPulls() const { return screenPulls_; }
    int screenDraws() const { return screenDraws_; }
    // The wait between pulls of the guest's screen; zero while nothing is pulled.
    std::chrono::milliseconds screenInterval() const {
        return screenTimer_ != 0 ? screenTimerInterval_ : std::chrono::milliseconds(0);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Pulls the guest's screen at its pace (ScreenPacing) while a guest that
    // draws its own screen runs in a window the desktop shows (not hidden,
    // minimized or covered); no timer otherwise.
    void followScreen();
    // The user's input to the guest: the display pulls at its fastest again.
    void noteInput();
    // Starts the screen timer at the pace's interval (again, when it changed).
    void paceScreenTimer();
    // Watches the window for being minimized, covered and shown again.
    void watchWindow();
    // The machine's picture now; true when it differs from the one drawn.
    bool pullScreen();

    // Takes the whole keyboard while the view captures system keys, has the
    // focus and the pointer; gives it back otherwise.
    void followKeyboardCapture();
    // A point of the widget in the VM view's coordinates.
    QPointF viewPoint(const QPointF& at) const;
    void pressButton(QMouseEvent* event, bool down);

    RunnerVMView& model_;
    QWidget* dropZone_ = nullptr;
    int screenTimer_ = 0;
    std::chrono::milliseconds screenTimerInterval_{0};
    ScreenPacing pacing_;
    int screenPulls_ = 0, screenDraws_ = 0;
    // The kept picture as Qt draws it, made when a new one is kept.
    QImage screenImage_;
    // Guarded: a window's native handle may go (and come again) while the
    // display lives.
    QPointer<QObject> watchedWindow_, watchedHandle_;
    bool focused_ = false, pointerInside_ = false, grabbing_ = false;
    // Wheel turns not yet a whole notch, in Qt's eighths of a degree.
    QPoint wheelRest_;
};

class PauseCoverView : public QWidget {
public:
    PauseCoverView(RunnerPauseOverlay& model, QWidget* parent);
    void sync();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    RunnerPauseOverlay& model_;
};

class RestoreCoverView : public QWidget {
public:
    RestoreCoverView(RunnerRestoreOverlay& model, QWidget* parent);
    ~RestoreCoverView() override;
    void sync();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    RunnerRestoreOverlay& model_;
    int timer_ = 0;
    int angle_ = 0;
};

class TransferBarView : public QWidget {
public:
    TransferBarView(RunnerTransferOverlay& model, QWidget* parent);
    ~TransferBarView() override;
    void sync();

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    RunnerTransferOverlay& model_;
    QWidget* cancel_ = nullptr;
    int timer_ = 0;
    int angle_ = 0;
};

}  // namespace corvane::runner
