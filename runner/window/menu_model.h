// The runner's main menu as plain items: titles, key equivalents, actions,
// and the validation that enables items and retitles "Enter Full Screen"
// and "Pause". The Qt menu bar is drawn from these.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::runner {

enum class MenuAction {
    none,
    hideWindow,
    toggleFullScreen,
    toggleCaptureInput,
    togglePause,
    receiveQueuedFiles,
    shutDown,
    restart,
    powerOff,
};

enum MenuModifier : unsigned { modifierCommand = 1u << 0, modifierControl = 1u << 1 };

struct MenuItem {
    std::string title;
    std::string key;  // the key equivalent's character ("q"); empty: none
    unsigned modifiers = 0;
    MenuAction action = MenuAction::none;
    bool separator = false;
};

struct Menu {
    std::string title;  // empty for the application menu
    std::vector<MenuItem> items;
};

// The application menu, "View" and "VM", in order.
std::vector<Menu> runnerMainMenu();

// "Cmd-Q", "Ctrl-Cmd-F"; empty without a key.
std::string keyEquivalentText(const MenuItem& item);

// What validation reads of the controller.
struct MenuContext {
    bool controllerExists = false;
    bool windowFullScreen = false;
    // A snapshot task or an exclusive operation runs on the VM.
    bool busy = false;
    // The configuration is loaded, the runtime has its handle, and its
    // machine is paused.
    bool machinePaused = false;
    bool hasQueuedFileRequests = false;
};

struct MenuValidation {
    bool enabled = true;
    // The title validation sets, when it sets one.
    std::optional<std::string> title;
};

MenuValidation validateMenuItem(const MenuItem& item, const MenuContext& context);

}  // namespace corvane::runner
