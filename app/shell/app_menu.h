// The application's menu commands as data: the menus, their items, the one
// key equivalent ("New VM…", Ctrl for the platform's Command key), which
// items wait for the start-up gate, the Runner Logs submenu, and the texts of
// the control-plane restart's result. The main window draws its menu bar
// from this and hands the chosen action back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace corvane::app {

enum class AppMenuAction {
    none,
    about,
    checkForUpdates,
    settings,
    quit,
    newVM,
    serviceLog,
    appLog,
    reportProblem,
    runnerLog,  // of the item's VM
    taskHistory,
    restartControlPlane,
    uninstall,
    help,
};

struct AppMenuItem {
    std::string title;
    std::string key;  // "n" for Ctrl+N; empty: none
    AppMenuAction action = AppMenuAction::none;
    bool enabled = true;
    bool separator = false;
    // A plain line in the secondary style ("No VMs").
    bool secondary = false;
    std::optional<UUID> vmID;
    std::vector<AppMenuItem> submenu;
};

struct AppMenu {
    std::string title;
    std::vector<AppMenuItem> items;
};

struct AppMenuContext {
    bool launchGateCleared = false;
    bool canCheckForUpdates = false;
    bool isCheckingForUpdates = false;
    // The library's records in its order, templates too: id and name.
    std::vector<std::pair<UUID, std::string>> records;
};

// "Corvane", "File", "Logs", "Assistant", "Help", in that order. The
// application menu also carries the platform's standard "Settings…" (Ctrl+,),
// which opens the settings scene.
std::vector<AppMenu> applicationMenus(const AppMenuContext& context);

struct RestartResultAlert {
    bool warning = false;
    std::string message;
    std::string informative;
};
RestartResultAlert restartResultAlert(bool restarted);

}  // namespace corvane::app
