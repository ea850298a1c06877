// What the dashboard's panels need of the program above the library: the
// background service's registration, restart and log, and the system's
// Login Items page. Filled by the program's assembly; each starts its own
// task and returns at once.
#pragma once

#include <functional>

namespace corvane::app {

struct DashboardHooks {
    std::function<void()> installLaunchAgent;    // "Enable Background Service"
    std::function<void()> uninstallLaunchAgent;  // "Remove Agent", once confirmed
    std::function<void()> restartControlPlane;   // "Restart"
    std::function<void()> revealServiceLog;      // "Logs"
    std::function<void()> openLoginItems;        // "Open Login Items"
};

}  // namespace corvane::app
