/*
 * Serves the Settings tables as references to lists built once, and picks the session-end
 * explanation by the option's stored value.
 */
#include "app/shell/settings_texts.h"

namespace corvane::app {

const std::vector<SettingsTabInfo>& settingsTabs()
{
    // Built on the first call and kept until the program exits, so callers may hold on to the
    // reference.
    static const std::vector<SettingsTabInfo> tabs{{"general", "General", "gearshape"},
                                                   {"setup", "Setup", "checklist"},
                                                   {"updates", "Updates", "arrow.down.circle"}};
    return tabs;
}

const std::vector<SessionEndOption>& sessionEndOptions()
{
    // sessionEndExplanation compares against "suspend" literally; changing the value only here
    // would show the shut-down text for that option.
    static const std::vector<SessionEndOption> options{{"shutdown", "Shut Down VMs"}, {"suspend", "Suspend VMs"}};
    return options;
}

std::string_view sessionEndExplanation(std::string_view action)
{
    if (action == "suspend")
        return "Each VM's memory is saved to disk, and VMs set to start at login resume at the next login. A saved "
               "session can't be restored after a macOS update; a VM set to start at login then starts from its disk.";
    return "Each guest is asked to shut down, through the Corvane agent on macOS guests and the power button "
           "otherwise, and is powered off if it hasn't finished within 30 seconds. VMs set to start at login boot "
           "fresh at the next login.";
}

}  // namespace corvane::app
