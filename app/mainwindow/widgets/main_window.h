// The application's main window: the agreement gate, or the split view of
// the sidebar and the routed detail pane over the task pane, the connecting
// overlay, the setup sheet and the window's alerts, all drawn from the
// library model.
#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include <QWidget>

#include "app/mainwindow/main_window_model.h"
#include "app/mainwindow/widgets/setup_assistant.h"
#include "app/mainwindow/widgets/window_hooks.h"

class QMenuBar;
class QScrollArea;
class QSplitter;
class QStackedWidget;

namespace corvane::app {

class ConnectingOverlayWidget;
class OverlayFade;
class EULAViewWidget;
class RefreshBridge;
class SidebarView;
class TaskPaneView;


class MainWindow : public QWidget {
public:
    MainWindow(VMLibrary& library, MainWindowHooks hooks, QWidget* parent = nullptr);
    ~MainWindow() override;

    void refresh();

    // What is shown (tests and screenshots).
    bool showsGate() const;
    DetailKind shownDetail() const { return shownDetail_; }
    QWidget* detailPane() const;
    EULAViewWidget* gate() const { return gate_; }
    ConnectingOverlayWidget* overlay() const { return overlay_; }
    OverlayFade* overlayFade() const { return fade_; }
    bool overlayShown() const;
    // The overlay's opacity as its fade stands (1 when fully in).
    double overlayOpacity() const;
    SetupAssistantSheet* setupSheet() const { return setupSheet_; }
    QDialog* createSheet() const { return createSheet_; }
    QScrollArea* detailScroll() const { return detailScroll_; }
    QMenuBar* menuBar() const { return menuBar_; }
    SidebarView* sidebar() const { return sidebar_; }
    QSplitter* splitter() const { return splitter_; }
    TaskPaneView* taskPane() const { return taskPane_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // A pane's change of what it needs (the VM page's tab) fits the detail again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildContent();
    // The menu bar drawn from the application's menu data; the flags follow
    // the library and the updater at each refresh and menu opening.
    void buildMenus();
    void refreshMenus();
    void fillRunnerLogs(class QMenu* menu);
    void refreshAlerts();
    void refreshSetupSheet();
    void refreshCreateSheet();
    // The detail's least height, by what its current pane needs.
    void fitDetailToPane();
    void refreshOverlay();

    VMLibrary& library_;
    MainWindowHooks hooks_;
    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t observer_ = 0;
    RecordsChange recordsChange_;
    QMenuBar* menuBar_ = nullptr;
    std::vector<std::vector<QAction*>> menuActions_;
    QStackedWidget* root_ = nullptr;
    EULAViewWidget* gate_ = nullptr;
    QWidget* content_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QScrollArea* detailScroll_ = nullptr;
    SidebarView* sidebar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    ConnectingOverlayWidget* overlay_ = nullptr;
    OverlayFade* fade_ = nullptr;
    SetupAssistantSheet* setupSheet_ = nullptr;
    QDialog* createSheet_ = nullptr;
    TaskPaneView* taskPane_ = nullptr;
    DetailKind shownDetail_ = DetailKind::dashboard;
    bool overlayVisible_ = false;
    bool alertUp_ = false;
    bool promptUp_ = false;
    std::optional<ControlPlaneConnectionPhase> lastPhase_;
    // False once the window is being torn down: a sheet that goes with it
    // answers then, and its answer must not reach the window.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::app
