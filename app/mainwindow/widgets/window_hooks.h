// What the main window's views need of the program, filled by its assembly,
// and the window as the assembly holds it. No Qt here: the program's folder
// builds without Qt headers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dashboard/dashboard_hooks.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "app/shell/app_menu.h"

class QDialog;
class QWidget;

namespace corvane::app {

class VMLibrary;

// The networks category's views, made by their own folders and handed in by
// the program's assembly (none: the panes stay empty).
struct NetworkViewFactories {
    // The sidebar's list while the category is networks; it reads the
    // sidebar's search text from its "searchText" property.
    std::function<QWidget*(VMLibrary& library, QWidget* parent)> sidebarSection;
    // The detail panes of a custom network and of a host interface; each
    // follows the library's network selection.
    std::function<QWidget*(VMLibrary& library, QWidget* parent)> customNetworkDetail;
    std::function<QWidget*(VMLibrary& library, QWidget* parent)> interfaceDetail;
    // Opens the Create-VLAN sheet over that window; the sheet, which the
    // sidebar follows to know when it closes.
    std::function<QDialog*(VMLibrary& library, QWidget* window)> presentCreateVLAN;
};

// The detail panes of a VM and of a storage location, made by their own
// folders and handed in by the program's assembly (none: the panes stay
// empty).
struct DetailViewFactories {
    // The page of the VM or template the library has selected; it follows the
    // selection and the record itself.
    std::function<QWidget*(VMLibrary& library, QWidget* parent)> vmDetail;
    // What the storage location picked in the sidebar holds; it follows the
    // library's selection.
    std::function<QWidget*(VMLibrary& library, QWidget* parent)> storageBrowser;
};

// What the assistant's buttons do, filled by the program's assembly.
struct SetupAssistantHooks {
    std::function<launchd::ServiceStatus()> helperStatus;
    std::function<launchd::ServiceStatus()> appLoginItemStatus;
    std::function<std::optional<std::string>()> installLocationProblem;
    std::function<void()> beginControlPlaneSetup;
    std::function<void(bool force)> runControlPlaneSetup;
    std::function<void()> checkLocalNetworkAccess;
    std::function<void()> openLocalNetworkSettings;
    std::function<void()> openLoginItems;
    // Quit: the termination request on the next turn, the exit 0.4 s later.
    std::function<void()> quit;
    OpenAtLoginActions openAtLogin;
};


// The menu bar's commands (Quit is `quit`).
struct AppMenuHooks {
    std::function<bool()> canCheckForUpdates;
    std::function<bool()> isCheckingForUpdates;
    std::function<void(AppMenuAction action, const std::optional<UUID>& vmID)> perform;
};

struct MainWindowHooks {
    // Stores the acceptance of the agreement with that digest.
    std::function<bool(const std::string& digest)> recordAcceptance;
    std::function<void()> quit;
    SetupAssistantHooks setup;
    // The window's content was shown: at the first show and at each reopening
    // after it was closed.
    std::function<void()> shown;
    // Opens a window scene by its id ("activity-history" for the task
    // history) and the value its window is for (empty for a scene of one
    // window; a VM's UUID for "vm-window").
    std::function<void(std::string_view sceneID, std::string_view value)> openWindow;
    // The dashboard's service panel.
    DashboardHooks dashboard;
    // Makes the New Virtual Machine sheet for the window, which opens it
    // while the library's presentCreateSheet is set.
    std::function<QDialog*(QWidget* window)> makeCreateSheet;
    NetworkViewFactories networks;
    DetailViewFactories details;
    AppMenuHooks menu;
};

// The main window as the program's assembly sees it.
class MainWindowHost {
public:
    virtual ~MainWindowHost() = default;
    virtual void show() = 0;
    // Brings the window to the front.
    virtual void activate() = 0;
    virtual void refresh() = 0;
    // Closes the window as its close button does; the program goes on.
    virtual void close() = 0;
};

std::unique_ptr<MainWindowHost> makeMainWindow(VMLibrary& library, MainWindowHooks hooks);

// Whether this is the active application.
bool applicationIsActive();

}  // namespace corvane::app
