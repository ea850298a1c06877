// The menu bar's commands in the program: the windows they open, the
// control-plane restart with its result alert, "Report a Problem…" and
// "Uninstall Corvane…", and the update controller's prompt. Alerts are the
// application's modal alerts, awaited on the main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/shell/app_menu.h"
#include "app/shell/problem_report.h"
#include "app/shell/uninstaller.h"

class QWidget;

namespace corvane::app {

class VMLibrary;
class WindowRegistry;

// A save panel: title, proposed name, extension filter; the chosen file or
// none when abandoned.
using SavePanel = std::function<void(const std::string& title, const std::string& proposedName,
                                     const std::string& filter, std::function<void(std::optional<std::filesystem::path>)>)>;
// Qt's own save panel, opened with open().
SavePanel standardSavePanel();

struct AppCommandHooks {
    SavePanel savePanel = standardSavePanel();
    // launchd's restart of the service, off the main queue.
    std::function<bool()> restartService;
    Uninstaller::Environment uninstall;
    std::function<void()> terminate;
};

// Does what a menu item asks (Quit aside).
void performAppMenuAction(AppMenuAction action, const std::optional<UUID>& vmID, VMLibrary& library,
                          WindowRegistry& windows, const AppCommandHooks& hooks);

// The summary's values from the library's state at this moment.
ProblemReportInput problemReportInput(const VMLibrary& library);
// The save panel, then the archive written on the global queue; the file
// revealed and logged, or the failure presented.
void saveProblemReport(VMLibrary& library, const AppCommandHooks& hooks);
asio::awaitable<void> restartControlPlaneFromMenu(VMLibrary& library, std::function<bool()> restart);
asio::awaitable<void> runUninstall(VMLibrary& library, Uninstaller::Environment environment,
                                   std::function<void()> terminate);

}  // namespace corvane::app
