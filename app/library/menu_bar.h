// The menu-bar item: whether it shows (the user default
// "menuBarExtra.enabled"), and its menu built as data afresh each time it
// opens from what the library holds then. Plain C++: the status item that
// draws the data lives in app/shell/widgets, the library is reached through
// the functions the application's assembly gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "platform/ui/named_colour.h"
#include "runner/runtime/run_state.h"

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

inline constexpr std::string_view kMenuBarExtraEnabledKey = "menuBarExtra.enabled";

// What a VM's submenu can ask of the library.
enum class MenuBarVMAction { start, openWindow, pause, suspend, stop, resume };

// The picture of a VM item: the guest icon with a status dot in the lower
// right corner. `fallbackSymbol` stands in when the icon gives no image.
struct MenuBarBadge {
    static constexpr double kSize = 22;
    static constexpr double kDotSize = 9;
    static constexpr double kDotInset = 1.5;
    std::string iconName;
    std::string fallbackSymbol;
    std::string accessibilityDescription;
    ui::NamedColour dotColour = ui::NamedColour::systemBlue;
    friend bool operator==(const MenuBarBadge&, const MenuBarBadge&) = default;
};

// One entry of the menu or of a submenu. An item without an action is a
// plain one; every key equivalent is empty.
struct MenuBarItem {
    bool isSeparator = false;
    std::string title;
    std::optional<std::string> symbol;  // a system symbol as the item's image
    std::optional<MenuBarBadge> badge;
    bool enabled = true;
    std::vector<MenuBarItem> submenu;
    std::function<void()> action;

    static MenuBarItem separator();
};

// One record of the library as the menu reads it.
struct MenuBarRecord {
    UUID id;
    std::string name;
    bool isTemplate = false;
    runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped;
    OSKind os = OSKind::linux;
    std::string iconName;  // the resolved one
    std::optional<std::string> guestIPAddress;
};

class MenuBarController {
public:
    // The library as the menu sees it. `records` gives none once the library
    // is gone (the menu then opens empty); the other calls reach it while it
    // exists.
    struct Library {
        std::function<std::optional<std::vector<MenuBarRecord>>()> records;
        std::function<bool()> serviceIsStarting;
        std::function<void(MenuBarVMAction, const UUID&)> perform;
        std::function<void()> presentCreateSheet;
        // The VMs category with that VM selected.
        std::function<void(const UUID&)> showInLibrary;
    };
    // The system's side: the status item and the application.
    struct StatusBar {
        // Adds the item; false when the desktop has no place for one.
        std::function<bool()> install;
        std::function<void()> remove;
        std::function<void()> bringAppToFront;
        std::function<void()> terminate;
    };

    static MenuBarController& shared();
    MenuBarController() = default;
    ~MenuBarController();
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    // The user defaults the switch lives in (the standard domain when none)
    // and the status item; set before the first attach.
    void setDefaults(platform::UserDefaults* defaults) { defaults_ = defaults; }
    void setStatusBar(StatusBar statusBar) { statusBar_ = std::move(statusBar); }

    // Keeps the library, applies the switch at once and, the first time,
    // follows every change of the user defaults.
    void attach(Library library);
    // On when the key is absent or holds no Boolean.
    bool isMenuBarExtraEnabled() const;
    static bool isMenuBarExtraEnabled(const platform::UserDefaults& defaults);
    void applyVisibility();
    void installStatusItem();
    bool hasStatusItem() const { return hasStatusItem_; }

    // The menu as it opens now.
    std::vector<MenuBarItem> rebuildMenu() const;

    static std::string summaryLine(std::size_t vmCount, std::size_t activeCount, bool serviceIsStarting);
    // "Show in Library" brings the application to the front first; the
    // state's commands don't.
    static MenuBarItem makeVMItem(const MenuBarRecord& record, const Library& library,
                                  const std::function<void()>& bringAppToFront);
    static MenuBarBadge vmBadge(const MenuBarRecord& record);
    static ui::NamedColour stateColor(runtime::VMRuntimeState state);

    // Back to a fresh controller (tests).
    void reset();

private:
    platform::UserDefaults& defaults() const;

    platform::UserDefaults* defaults_ = nullptr;
    StatusBar statusBar_;
    std::optional<Library> library_;
    bool hasStatusItem_ = false;
    std::optional<std::size_t> defaultsObserver_;
    // Held while the observer's posted work may still act on this controller.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace corvane::app
