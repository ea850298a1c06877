/*
 * Builds the menu bar as plain values from an AppMenuContext and picks the alert text for a
 * control-plane restart. Nothing is kept between calls: the enabled flags and the Runner Logs rows
 * are computed from the context passed in, so a changed context shows only after another call. Two
 * local helpers fill in the items, and the menus are appended in display order.
 */
#include "app/shell/app_menu.h"

namespace corvane::app {
namespace {

AppMenuItem item(std::string title, AppMenuAction action, bool enabled = true, std::string key = {})
{
    AppMenuItem entry;
    entry.title = std::move(title);
    entry.action = action;
    entry.enabled = enabled;
    entry.key = std::move(key);
    return entry;
}

// Title stays empty and action stays none. Other items use none as well, so only the flag marks a
// separator.
AppMenuItem separator()
{
    AppMenuItem entry;
    entry.separator = true;
    return entry;
}

}  // namespace

std::vector<AppMenu> applicationMenus(const AppMenuContext& context)
{
    const bool gate = context.launchGateCleared;
    using A = AppMenuAction;
    std::vector<AppMenu> menus;
    menus.push_back({"Corvane",
                     {item("About Corvane", A::about),
                      item("Check for Updates\xE2\x80\xA6", A::checkForUpdates,
                           context.canCheckForUpdates && !context.isCheckingForUpdates),
                      separator(), item("Settings\xE2\x80\xA6", A::settings, true, ","), separator(),
                      item("Quit Corvane", A::quit, true, "q")}});
    menus.push_back({"File", {item("New VM\xE2\x80\xA6", A::newVM, gate, "n")}});
    // The parent has no action; its rows carry runnerLog plus the record's id, which keeps two VMs
    // of the same name apart. The rows ignore the launch gate.
    AppMenuItem runners = item("Runner Logs", A::none);
    for (const auto& [id, name] : context.records) {
        auto entry = item(name, A::runnerLog);
        entry.vmID = id;
        runners.submenu.push_back(std::move(entry));
    }
    if (runners.submenu.empty()) {
        auto none = item("No VMs", A::none, false);
        none.secondary = true;
        runners.submenu.push_back(std::move(none));
    }
    // The submenu has to be complete by this point, because runners is moved from here.
    menus.push_back({"Logs",
                     {item("Service Log", A::serviceLog), item("App Log", A::appLog), separator(),
                      item("Report a Problem\xE2\x80\xA6", A::reportProblem), separator(), std::move(runners)}});
    menus.push_back({"Assistant",
                     {item("Task History", A::taskHistory, gate), separator(),
                      item("Restart Control Plane Service", A::restartControlPlane, gate), separator(),
                      item("Uninstall Corvane\xE2\x80\xA6", A::uninstall, gate)}});
    menus.push_back({"Help", {item("Corvane Help", A::help)}});
    return menus;
}

RestartResultAlert restartResultAlert(bool restarted)
{
    if (restarted)
        return {false, "Control Plane Restarted",
                "CorvaneService was stopped and started again. Running VMs are unaffected \xE2\x80\x94 each runs in its "
                "own process and reconnects automatically."};
    return {true, "Couldn't Restart the Control Plane",
            "The CorvaneService background item isn't installed. Open the control-plane setup from the sidebar's "
            "status bar to install it."};
}

}  // namespace corvane::app
