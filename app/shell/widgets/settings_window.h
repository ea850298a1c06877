// The Settings window ("settings"): the placeholder until the start-up gate
// opens, then the General, Setup and Updates tabs, 620 × 560 points; the
// selected tab is the library's, so it outlives the window.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "app/shell/setup_tab.h"
#include "app/viewkit/widgets/scene_window_support.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QVBoxLayout;

namespace corvane::app {

class VMLibrary;
class UpdateController;
// Defined in the .cpp file, so code that sees only this header can hold a pointer to it but not
// use it.
class StatusLabel;

// What the window asks of the application. Each function here may be left empty: an empty Action
// is replaced by one that does nothing, and the other hooks are tested before they are called.
struct SettingsWindowHooks {
    using Action = std::function<asio::awaitable<void>()>;
    Action restartControlPlane;
    // The repair run of the control-plane setup.
    Action runControlPlaneSetup;
    // Called with 20 from the Check Again button, and with 10 when the window is shown while the
    // app's access is still unknown.
    std::function<asio::awaitable<void>(double timeout)> checkLocalNetworkAccess;
    // Throw their failure.
    Action registerHelper;
    Action installCommandLineTool;
    // Called in every refresh(), which runs at each change of an observed source, so a slow answer
    // would hold up the interface.
    std::function<launchd::ServiceStatus()> helperStatus;
    std::function<std::string()> helperStatusDescription;
    std::function<void()> openLoginItems;
    std::function<void()> openLocalNetworkSettings;
    std::function<void()> openTextSizeSettings;
    // Copied into the setup model when the window is constructed.
    SetupTabModel::Hooks setup;
};

class SettingsWindow : public SceneWidget {
public:
    SettingsWindow(VMLibrary& library, UpdateController& updates, SettingsWindowHooks hooks, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    QTabWidget* tabs() const { return tabs_; }
    bool showsPlaceholder() const;
    // The reference is good for as long as the window exists; a running coroutine may keep the
    // model longer.
    SetupTabModel& setup() { return *setup_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildGeneral();
    QWidget* buildSetup();
    QWidget* buildUpdates();
    void refresh();
    void perform(std::string label, SettingsWindowHooks::Action action);
    // Not owned. Both are still used in the destructor.
    VMLibrary& library_;
    UpdateController& updates_;
    SettingsWindowHooks hooks_;
    // Shared with running coroutines, which may finish after the window is gone.
    std::shared_ptr<SetupTabModel> setup_;
    // The ids returned when the four observers were added, needed to remove them.
    std::size_t libraryObserver_ = 0;
    std::size_t updatesObserver_ = 0;
    std::size_t setupObserver_ = 0;
    std::size_t defaultsObserver_ = 0;
    // True only inside refresh(); signal handlers that store a value do nothing meanwhile.
    bool refreshing_ = false;
    QStackedWidget* root_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    // General
    QComboBox* sessionEnd_ = nullptr;
    QLabel* sessionExplanation_ = nullptr;
    QComboBox* textSize_ = nullptr;
    QCheckBox* menuBar_ = nullptr;
    // Setup
    StatusLabel* serviceStatus_ = nullptr;
    QLabel* agentStatus_ = nullptr;
    QWidget* serviceButtons_ = nullptr;
    QPushButton* restartService_ = nullptr;
    QPushButton* setUpAgain_ = nullptr;
    StatusLabel* helperStatus_ = nullptr;
    StatusLabel* cliStatus_ = nullptr;
    QWidget* helperButtons_ = nullptr;
    QPushButton* installHelper_ = nullptr;
    QPushButton* linkTool_ = nullptr;
    QLabel* appNetwork_ = nullptr;
    QLabel* runnerNetwork_ = nullptr;
    QPushButton* checkNetwork_ = nullptr;
    QCheckBox* openAtLogin_ = nullptr;
    StatusLabel* loginStatus_ = nullptr;
    QWidget* approvalRows_ = nullptr;
    QWidget* messageSection_ = nullptr;
    QLabel* message_ = nullptr;
    // Updates
    QCheckBox* automaticChecks_ = nullptr;
    QCheckBox* automaticDownloads_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QWidget* checkSpinner_ = nullptr;
    QLabel* lastChecked_ = nullptr;
};

std::unique_ptr<SceneWindow> makeSettingsWindow(VMLibrary& library, UpdateController& updates,
                                                SettingsWindowHooks hooks);

}  // namespace corvane::app
