// The Settings window's fixed texts and the General tab's three settings:
// the tabs, the placeholder before the start-up gate, the session-end
// picker with its explanations, the text sizes and the menu-bar switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view kSettingsScene = "settings";
inline constexpr std::string_view kMenuBarExtraKey = "menuBarExtra.enabled";
inline constexpr std::string_view kSessionEndActionKey = "sessionEnd.vmAction";

struct SettingsTabInfo {
    std::string_view rawValue;
    std::string_view label;
    std::string_view symbol;
};
// General, Setup, Updates, in order.
const std::vector<SettingsTabInfo>& settingsTabs();

inline constexpr std::string_view kSettingsUnavailableTitle = "Settings Aren't Available Yet";
inline constexpr std::string_view kSettingsUnavailableDescription =
    "Accept the license agreement in the main window first.";

struct SessionEndOption {
    std::string_view value;
    std::string_view title;
};
// "Shut Down VMs" (shutdown), "Suspend VMs" (suspend).
const std::vector<SessionEndOption>& sessionEndOptions();
// The explanation under the picker; every value but "suspend" gets the
// shut-down text.
std::string_view sessionEndExplanation(std::string_view action);

}  // namespace corvane::app
