// The Qt drawing of the VM window: a main window with the runner's menu,
// the toolbar view, the VM display or the placeholder's black content, and
// the covers and status bar over it. Thin: it draws the window's state and
// hands the user's input (close, resize, full screen, menu) back to it.
#pragma once

#include <memory>

#include <QMainWindow>

class QToolBar;

namespace corvane::runner {

class RunnerVMWindow;
class VMDisplayView;
class PauseCoverView;
class RestoreCoverView;
class TransferBarView;
class QtToolbarPopoverPresenter;
class RunnerToolbar;
class RunnerVMView;
struct MenuEntries;

class RunnerWindowView : public QMainWindow {
public:
    explicit RunnerWindowView(RunnerVMWindow& window);
    ~RunnerWindowView() override;

    // Draws the window's state again.
    void sync();
    // Full screen in and out, with the delegate told each step.
    void toggleFullScreen();

    QToolBar* toolbarView() const { return toolbarView_; }
    QtToolbarPopoverPresenter* popoverPresenter() const { return popoverPresenter_.get(); }
    QWidget* content() const { return content_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenu();
    void syncContent();
    void layoutContent();
    void syncToolbar();

    RunnerVMWindow& window_;
    QWidget* content_ = nullptr;
    VMDisplayView* display_ = nullptr;
    RunnerVMView* displayModel_ = nullptr;
    PauseCoverView* pauseCover_ = nullptr;
    const void* pauseModel_ = nullptr;
    RestoreCoverView* restoreCover_ = nullptr;
    const void* restoreModel_ = nullptr;
    TransferBarView* transferBar_ = nullptr;
    const void* transferModel_ = nullptr;
    QToolBar* toolbarView_ = nullptr;
    RunnerToolbar* toolbarModel_ = nullptr;
    std::unique_ptr<QtToolbarPopoverPresenter> popoverPresenter_;
    MenuEntries* menuEntries_ = nullptr;
    bool syncing_ = false;
};

}  // namespace corvane::runner
