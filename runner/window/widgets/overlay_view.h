// The Qt drawing of the VM display and its covers. Thin: each widget draws
// its model and hands clicks and drags back to it; sync() reads the model
// again.
#pragma once

#include <QWidget>

namespace corvane::runner {

class RunnerPauseOverlay;
class RunnerRestoreOverlay;
class RunnerTransferOverlay;
class RunnerVMView;

// The machine's frame at the view's size, and the drop zone during a drag
// with files.
class VMDisplayView : public QWidget {
public:
    VMDisplayView(RunnerVMView& model, QWidget* parent);
    ~VMDisplayView() override;
    RunnerVMView& model() const { return model_; }
    void sync();

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Repaints ten times a second while a guest that draws its own screen
    // runs in a shown window; no timer otherwise.
    void followScreen();

    RunnerVMView& model_;
    QWidget* dropZone_ = nullptr;
    int screenTimer_ = 0;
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
