// One VM's page in the main window's detail area: the start-issues banner,
// the saved-state notice and the selected tab (overview, snapshots or
// settings), with the header, lifecycle controls, Reveal and the tab picker
// in the window's toolbar while the page shows. It follows the library's
// selection and the record itself, and runs the start check and the
// guest-information polling while it is on screen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAction>
#include <QPointer>
#include <QToolBar>
#include <QWidget>

#include "app/detail/live_stats.h"
#include "app/detail/vm_page.h"
#include "app/detail/widgets/page/vm_page_factory.h"
#include "app/library/library_record.h"
#include "platform/dispatch/task.h"

class QAction;
class QButtonGroup;
class QDialog;
class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace corvane::app {

class RefreshBridge;
class VMOverviewView;

class VMDetailPage : public QWidget {
public:
    VMDetailPage(VMLibrary& library, VMPageHooks hooks, OpenWindowAction openWindow, QWidget* parent = nullptr);
    ~VMDetailPage() override;

    // The record shown, none while the selection names no record.
    const std::optional<LibraryRecord>& record() const { return record_; }
    VMOverviewView* overview() const { return overview_; }
    // The page's items in the toolbar: filled while shown.
    QWidget* toolbarHost() const { return host_; }
    bool toolbarItemsShown() const;
    QWidget* tabPane(VMDetailTab tab) const;
    // The restore image the picker chose, while its confirmation waits.
    const std::optional<std::string>& pendingInstallImage() const { return pendingInstallImage_; }
    // Draws the page afresh from the library now (the bridge does it on the
    // next turn of the main queue).
    void refresh();

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void showRecord(const LibraryRecord& record);
    void rebuildPanes();
    void rebuildToolbar();
    // How the toolbar's items stand in the width it has.
    enum class ToolbarFit { whole, symbols, overflow };
    void fitToolbar();
    void applyToolbarFit(ToolbarFit fit);
    void forgetToolbarItems();
    void rebuildNotices();
    void restartTasks();
    void stopTasks();
    void attachToolbar();
    void detachToolbar();
    void press(LifecycleAction action);
    void pickRestoreImage();
    void confirmEraseAndInstall();
    void confirmStartFromDisk();

    VMLibrary& library_;
    VMPageHooks hooks_;
    OpenWindowAction openWindow_;
    std::optional<LibraryRecord> record_;
    std::optional<std::string> pendingInstallImage_;
    bool onScreen_ = false;
    std::optional<QString> titleBefore_;

    QVBoxLayout* column_ = nullptr;
    QWidget* banner_ = nullptr;
    QWidget* notice_ = nullptr;
    QWidget* stopNotice_ = nullptr;
    QWidget* bootNotice_ = nullptr;
    QStackedWidget* tabs_ = nullptr;
    VMOverviewView* overview_ = nullptr;
    QWidget* snapshotsPane_ = nullptr;
    QWidget* settingsPane_ = nullptr;

    QWidget* host_ = nullptr;
    QPointer<QToolBar> toolbar_;
    QPointer<QAction> hostAction_;
    QHBoxLayout* hostLayout_ = nullptr;
    QLabel* uptime_ = nullptr;
    std::vector<QToolButton*> lifecycleButtons_;
    QToolButton* reveal_ = nullptr;
    QWidget* divider_ = nullptr;
    QToolButton* overflow_ = nullptr;
    std::string toolbarSignature_;
    std::string noticesSignature_;

    std::string startCheckKey_;
    std::string pollKey_;
    dispatch::TaskHandle startCheck_;
    dispatch::TaskHandle polling_;

    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t observer_ = 0;
    // The task list, for the notice of a stop the guest ignores.
    std::unique_ptr<RefreshBridge> taskBridge_;
    std::size_t taskObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::app
