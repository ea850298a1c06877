/*
 * Decides whether the status item is installed and builds its menu as plain values. Attaching a
 * library applies the switch and registers one observer of the defaults, which posts each re-read
 * to the main queue; there the switch is compared with the flag for an installed item, and the
 * status bar's functions are called only when the two differ. Building the menu takes one snapshot
 * of the records and turns it into items. Their actions hold copies of the functions and the VM's
 * id, so they stay valid after the snapshot is gone.
 */
#include "app/library/menu_bar.h"

#include <algorithm>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {

using runtime::VMRuntimeState;

MenuBarItem MenuBarItem::separator()
{
    MenuBarItem item;
    item.isSeparator = true;
    return item;
}

namespace {

MenuBarItem plainItem(std::string title, bool enabled)
{
    MenuBarItem item;
    item.title = std::move(title);
    item.enabled = enabled;
    return item;
}

MenuBarItem actionItem(std::string title, std::optional<std::string> symbol, std::function<void()> action)
{
    MenuBarItem item;
    item.title = std::move(title);
    item.symbol = std::move(symbol);
    item.action = std::move(action);
    return item;
}

struct StateAction {
    const char* title;
    const char* symbol;
    MenuBarVMAction action;
};

// The commands a state allows, in menu order; none for a state in motion.
std::vector<StateAction> actionsFor(VMRuntimeState state)
{
    switch (state) {
    case VMRuntimeState::stopped:
    case VMRuntimeState::error: return {{"Start", "play.fill", MenuBarVMAction::start}};
    case VMRuntimeState::running:
        return {{"Open Window", "macwindow.on.rectangle", MenuBarVMAction::openWindow},
                {"Pause", "pause.fill", MenuBarVMAction::pause},
                {"Suspend", "moon.zzz", MenuBarVMAction::suspend},
                {"Shut Down", "power", MenuBarVMAction::stop}};
    case VMRuntimeState::paused:
    case VMRuntimeState::suspended: return {{"Resume", "play.fill", MenuBarVMAction::resume}};
    // Covers starting, stopping, unresponsive and the rest; makeVMItem turns the empty list into a
    // disabled "Working…" entry.
    default: return {};
    }
}

}  // namespace

// Created at the first call and never deleted, so no destructor runs at exit, when other static
// objects may already be gone.
MenuBarController& MenuBarController::shared()
{
    static MenuBarController* controller = new MenuBarController();
    return *controller;
}

MenuBarController::~MenuBarController()
{
    // The observer captures this controller, so it must not outlive it. The removal reaches the
    // right domain only if the defaults have not been exchanged since attach. Work already posted
    // finds `alive_` expired.
    if (defaultsObserver_) defaults().observers().remove(*defaultsObserver_);
}

platform::UserDefaults& MenuBarController::defaults() const
{
    return defaults_ ? *defaults_ : platform::UserDefaults::standard();
}

bool MenuBarController::isMenuBarExtraEnabled(const platform::UserDefaults& defaults)
{
    return defaults.boolForKey(kMenuBarExtraEnabledKey).value_or(true);
}

bool MenuBarController::isMenuBarExtraEnabled() const { return isMenuBarExtraEnabled(defaults()); }

void MenuBarController::attach(Library library)
{
    // Stored before the switch is applied, so an item that appears can already build its menu.
    library_ = std::move(library);
    applyVisibility();
    if (defaultsObserver_) return;
    // Every change of the defaults re-reads the switch on the main queue, so
    // the settings window's toggle takes effect at once.
    std::weak_ptr<int> alive = alive_;
    // The notice only posts. The controller may be gone or reset by the time the work runs, so
    // `this` is used only after the weak reference has been locked.
    defaultsObserver_ = defaults().observers().add([this, alive](const std::string&) {
        dispatch::Queue::main().post([this, alive] {
            if (alive.lock()) applyVisibility();
        });
    });
}

void MenuBarController::applyVisibility()
{
    // Runs for a change of any key, also unrelated ones, so both branches do nothing when the item
    // already matches the switch.
    if (isMenuBarExtraEnabled()) {
        installStatusItem();
        return;
    }
    // Without an installed item there is nothing to remove, for example after an install that
    // returned false.
    if (!hasStatusItem_) return;
    if (statusBar_.remove) statusBar_.remove();
    hasStatusItem_ = false;
}

void MenuBarController::installStatusItem()
{
    if (hasStatusItem_) return;
    // A missing or failing install function leaves the flag false, so the next change of the
    // defaults tries again.
    hasStatusItem_ = statusBar_.install && statusBar_.install();
}

std::string MenuBarController::summaryLine(std::size_t vmCount, std::size_t activeCount, bool serviceIsStarting)
{
    // The service's start matters only while there are no VMs: 3 VMs with none active give "No VMs
    // running" even when it is starting.
    if (vmCount == 0) return serviceIsStarting ? "Background Service Starting\u2026" : "No Virtual Machines";
    if (activeCount == 0) return "No VMs running";
    // The plural follows the number of VMs, not the running ones.
    return std::to_string(activeCount) + " of " + std::to_string(vmCount) + " VM" + (vmCount == 1 ? "" : "s") +
           " running";
}

ui::NamedColour MenuBarController::stateColor(VMRuntimeState state)
{
    switch (state) {
    case VMRuntimeState::stopped: return ui::NamedColour::secondaryLabel;
    case VMRuntimeState::running: return ui::NamedColour::systemGreen;
    case VMRuntimeState::paused:
    case VMRuntimeState::suspended: return ui::NamedColour::systemOrange;
    case VMRuntimeState::error: return ui::NamedColour::systemRed;
    // States in motion are blue, and so is an unresponsive VM.
    default: return ui::NamedColour::systemBlue;
    }
}

MenuBarBadge MenuBarController::vmBadge(const MenuBarRecord& record)
{
    MenuBarBadge badge;
    badge.iconName = record.iconName;
    const bool macOS = record.os == OSKind::macOS;
    badge.fallbackSymbol = macOS ? "apple.logo" : "terminal.fill";
    badge.accessibilityDescription = macOS ? "macOS" : "Linux";
    badge.dotColour = stateColor(record.state);
    return badge;
}

MenuBarItem MenuBarController::makeVMItem(const MenuBarRecord& record, const Library& library,
                                          const std::function<void()>& bringAppToFront)
{
    MenuBarItem item = plainItem(record.name, true);
    item.badge = vmBadge(record);

    std::string status = std::string(runtime::runtimeStateDisplayName(record.state)) + " \u00B7 " +
                         (record.os == OSKind::macOS ? "macOS" : "Linux");
    // An address may still be recorded for a VM that is not active; it is left out of the line
    // then.
    if (runtime::isActiveRunState(record.state) && record.guestIPAddress)
        status += " \u00B7 " + *record.guestIPAddress;
    item.submenu.push_back(plainItem(std::move(status), false));
    item.submenu.push_back(MenuBarItem::separator());

    // Copied for the actions, which may run long after the record has been destroyed.
    const UUID id = record.id;
    const auto actions = actionsFor(record.state);
    if (actions.empty()) item.submenu.push_back(plainItem("Working\u2026", false));
    for (const auto& entry : actions) {
        const MenuBarVMAction action = entry.action;
        // Each action owns its copy of the function, so a later attach does not change or
        // invalidate a menu that is already built.
        auto perform = library.perform;
        item.submenu.push_back(actionItem(entry.title, entry.symbol, [perform, action, id] {
            if (perform) perform(action, id);
        }));
    }
    auto show = library.showInLibrary;
    item.submenu.push_back(actionItem("Show in Library", "sidebar.left", [front = bringAppToFront, show, id] {
        if (front) front();
        if (show) show(id);
    }));
    return item;
}

std::vector<MenuBarItem> MenuBarController::rebuildMenu() const
{
    std::vector<MenuBarItem> menu;
    // No library, no `records` function and a library that is gone all give an empty menu. An
    // empty list of records is different: it still gives the summary and the fixed commands.
    if (!library_ || !library_->records) return menu;
    const auto records = library_->records();
    if (!records) return menu;

    // Points into the local snapshot, which stays unchanged until the return; the items copy what
    // they need.
    std::vector<const MenuBarRecord*> vms;
    for (const auto& record : *records)
        if (!record.isTemplate) vms.push_back(&record);
    // Active is wider than running: a paused or starting VM counts too, while a suspended one does
    // not.
    const auto active = static_cast<std::size_t>(
        std::count_if(vms.begin(), vms.end(), [](const MenuBarRecord* vm) { return runtime::isActiveRunState(vm->state); }));
    const bool starting = library_->serviceIsStarting && library_->serviceIsStarting();

    menu.push_back(plainItem(summaryLine(vms.size(), active, starting), false));
    const auto front = statusBar_.bringAppToFront;
    for (const auto* vm : vms) menu.push_back(makeVMItem(*vm, *library_, front));
    menu.push_back(MenuBarItem::separator());

    menu.push_back(actionItem("Open Corvane", "macwindow", [front] {
        if (front) front();
    }));
    const auto create = library_->presentCreateSheet;
    menu.push_back(actionItem("New VM\u2026", "plus", [front, create] {
        if (front) front();
        if (create) create();
    }));
    menu.push_back(MenuBarItem::separator());
    const auto terminate = statusBar_.terminate;
    menu.push_back(actionItem("Quit Corvane", std::nullopt, [terminate] {
        if (terminate) terminate();
    }));
    return menu;
}

void MenuBarController::reset()
{
    // Must come before `defaults_` is cleared: afterwards defaults() would name the standard
    // domain and the observer would stay where it was added.
    if (defaultsObserver_) defaults().observers().remove(*defaultsObserver_);
    defaultsObserver_.reset();
    // What the removed observer posted finds nothing to do.
    alive_ = std::make_shared<int>(0);
    library_.reset();
    hasStatusItem_ = false;
    statusBar_ = {};
    defaults_ = nullptr;
}

}  // namespace corvane::app
