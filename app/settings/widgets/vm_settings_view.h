// The Settings tab of a VM's page: the settings editor of that VM, made anew
// when the page shows another VM. It follows the VM's record in the library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace corvane::app {

class VMLibrary;
class VMSettingsSheet;
class MacNVRAMSection;

QWidget* makeVMSettingsView(VMLibrary& library, const std::string& vmID, QWidget* parent);

// The editor behind a view the factory made (tests drive it), or null.
VMSettingsSheet* settingsSheetOf(QWidget* view);
// The NVRAM section's model while the Advanced section of a macOS VM shows.
MacNVRAMSection* nvramSectionOf(QWidget* view);

// What an open panel of the editor asks for.
struct SettingsPanelRequest {
    bool folders = false;
    bool multiple = false;
    std::vector<std::string> extensions;  // none: any file
    std::string confirmTitle;             // "Share" for a shared folder
};
// Answers the editor's open panels instead of showing them (tests): the
// chosen paths, or none for a cancelled panel.
using SettingsPanelResponder = std::function<std::optional<std::vector<std::string>>(const SettingsPanelRequest&)>;
void setSettingsPanelResponder(SettingsPanelResponder responder);

}  // namespace corvane::app
