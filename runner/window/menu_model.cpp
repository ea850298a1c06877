/*
 * Builds the main menu as plain data, formats its shortcuts and decides from a MenuContext which
 * items are enabled and how they are titled. No state is kept between calls, so validation has to
 * run again whenever the context changes.
 */
#include "runner/window/menu_model.h"

namespace corvane::runner {

// These are the starting titles; validateMenuItem supplies "Exit Full Screen" and "Resume" when
// they apply. Keys are lower case, and keyEquivalentText raises them for display.
std::vector<Menu> runnerMainMenu() {
    constexpr unsigned cmd = modifierCommand, ctrlCmd = modifierCommand | modifierControl;
    return {
        Menu{"", {MenuItem{"Hide Window (VM Keeps Running)", "q", cmd, MenuAction::hideWindow}}},
        Menu{"View",
             {MenuItem{"Enter Full Screen", "f", ctrlCmd, MenuAction::toggleFullScreen},
              MenuItem{"Capture Input", "i", ctrlCmd, MenuAction::toggleCaptureInput}}},
        Menu{"VM",
             {MenuItem{"Pause", "p", ctrlCmd, MenuAction::togglePause},
              MenuItem{"Receive Files", "", 0, MenuAction::receiveQueuedFiles},
              MenuItem{"", "", 0, MenuAction::none, true},
              MenuItem{"Shut Down", "s", ctrlCmd, MenuAction::shutDown},
              MenuItem{"Restart", "r", ctrlCmd, MenuAction::restart},
              MenuItem{"Power Off", "k", ctrlCmd, MenuAction::powerOff}}},
    };
}

std::string keyEquivalentText(const MenuItem& item) {
    if (item.key.empty()) return {};
    std::string text;
    // Control comes before Command whatever the bit order: "f" with both gives "Ctrl-Cmd-F". Only
    // ASCII letters are raised.
    if (item.modifiers & modifierControl) text += "Ctrl-";
    if (item.modifiers & modifierCommand) text += "Cmd-";
    for (char c : item.key) text += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

MenuValidation validateMenuItem(const MenuItem& item, const MenuContext& context) {
    MenuValidation result;
    switch (item.action) {
    case MenuAction::none:
        return result;
    case MenuAction::hideWindow:
    case MenuAction::toggleCaptureInput:
    // Not tied to `busy`, so the VM can still be powered off while a snapshot or exclusive
    // operation runs.
    case MenuAction::powerOff:
        result.enabled = context.controllerExists;
        return result;
    case MenuAction::toggleFullScreen:
        result.enabled = context.controllerExists;
        // Without a controller the title falls back to the entering form, even if windowFullScreen
        // is still set.
        result.title = context.controllerExists && context.windowFullScreen ? "Exit Full Screen" : "Enter Full Screen";
        return result;
    case MenuAction::togglePause:
        // Retitled even when it ends up disabled.
        result.title = context.controllerExists && context.machinePaused ? "Resume" : "Pause";
        result.enabled = context.controllerExists && !context.busy;
        return result;
    case MenuAction::receiveQueuedFiles:
        result.enabled = context.controllerExists && context.hasQueuedFileRequests;
        return result;
    case MenuAction::shutDown:
    case MenuAction::restart:
        result.enabled = context.controllerExists && !context.busy;
        return result;
    }
    return result;
}

}  // namespace corvane::runner
