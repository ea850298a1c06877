// The menu-bar item as data: the switch in the user defaults, the summary
// line, the items each state allows and what the commands call.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/menu_bar.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;

// Gives each record a random id and no guest address; a test that needs an address sets it
// afterwards.
MenuBarRecord vm(const std::string& name, VMRuntimeState state, OSKind os = OSKind::linux, bool isTemplate = false)
{
    MenuBarRecord record;
    record.id = UUID::random();
    record.name = name;
    record.state = state;
    record.os = os;
    record.isTemplate = isTemplate;
    record.iconName = os == OSKind::macOS ? "macos" : "linux";
    return record;
}

// Writes a separator as a dash, so one comparison covers the titles, their order and the places of
// the separators.
std::vector<std::string> titles(const std::vector<MenuBarItem>& items)
{
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.isSeparator ? "—" : item.title);
    return result;
}

// The functions handed to the controller capture the fixture and read its fields when they are
// called. A test can therefore change the records, the service's start or the tray after attaching
// and see the effect in the next menu.
struct MenuBarTest : ::testing::Test {
    corvane::testing::TempHome home;
    platform::UserDefaults defaults{"com.halvorn.corvane.menu-bar-test"};
    MenuBarController controller;
    // An empty list stands for a library without VMs, none for a library that is gone; the menu
    // treats the two differently.
    std::optional<std::vector<MenuBarRecord>> records = std::vector<MenuBarRecord>{};
    bool starting = false;
    bool trayAvailable = true;
    // Counts attempts, including those that fail because there is no tray.
    int installs = 0;
    int removals = 0;
    // Holds the commands' calls in the order they came, so a test can check that the application
    // comes to the front before the library is asked. Installs and removals are counted apart.
    std::vector<std::string> calls;

    MenuBarTest()
    {
        // Has to precede any attach, since the observer is added to the domain that is set at that
        // time.
        controller.setDefaults(&defaults);
        MenuBarController::StatusBar bar;
        bar.install = [this] {
            ++installs;
            return trayAvailable;
        };
        bar.remove = [this] { ++removals; };
        bar.bringAppToFront = [this] { calls.push_back("front"); };
        bar.terminate = [this] { calls.push_back("terminate"); };
        controller.setStatusBar(std::move(bar));
    }
    ~MenuBarTest() override
    {
        // Takes the observer off while the defaults still exist and before the domain is emptied,
        // so the clean-up cannot reach the controller.
        controller.reset();
        defaults.removeDomain();
    }

    MenuBarController::Library library()
    {
        MenuBarController::Library library;
        library.records = [this] { return records; };
        library.serviceIsStarting = [this] { return starting; };
        library.perform = [this](MenuBarVMAction action, const UUID& id) {
            // Indexed by the enumerator's value, so the names must keep the order of
            // MenuBarVMAction: `stop` is 4 and gives "stop". A new action needs its name at the
            // same place.
            static const char* const names[] = {"start", "openWindow", "pause", "suspend", "stop", "resume"};
            calls.push_back(std::string(names[static_cast<int>(action)]) + " " + id.string());
        };
        library.presentCreateSheet = [this] { calls.push_back("create"); };
        library.showInLibrary = [this](const UUID& id) { calls.push_back("show " + id.string()); };
        return library;
    }
};

TEST_F(MenuBarTest, TheItemShowsUnlessTheDefaultIsOffAndFollowsItsChanges)
{
    EXPECT_TRUE(controller.isMenuBarExtraEnabled());
    // A string is no Boolean, so it counts like an absent key and the item stays on.
    defaults.setString(kMenuBarExtraEnabledKey, "no");
    EXPECT_TRUE(controller.isMenuBarExtraEnabled());
    defaults.remove(kMenuBarExtraEnabledKey);

    controller.attach(library());
    EXPECT_TRUE(controller.hasStatusItem());
    EXPECT_EQ(installs, 1);

    defaults.setBool(kMenuBarExtraEnabledKey, false);
    // The observer only posts to the main queue. Until the loop has run, the controller still
    // reports the old state.
    dispatch::pollMainLoop();
    EXPECT_FALSE(controller.hasStatusItem());
    EXPECT_EQ(removals, 1);

    defaults.setBool(kMenuBarExtraEnabledKey, true);
    dispatch::pollMainLoop();
    EXPECT_TRUE(controller.hasStatusItem());
    // The first install came with attach, the second with switching back on after the removal.
    EXPECT_EQ(installs, 2);

    // A later attach only replaces the library: one observer, one item.
    controller.attach(library());
    // A change of another key also makes the controller read the switch again. The item is already
    // there, so the count stays at 2.
    defaults.setString("unrelated", "x");
    dispatch::pollMainLoop();
    EXPECT_EQ(installs, 2);
}

TEST_F(MenuBarTest, WithoutATrayThereIsNoItem)
{
    // Install is still tried, but its false answer leaves the controller without an item.
    trayAvailable = false;
    controller.attach(library());
    EXPECT_FALSE(controller.hasStatusItem());
    defaults.setBool(kMenuBarExtraEnabledKey, false);
    dispatch::pollMainLoop();
    // Switching off must not call remove for an item that was never installed.
    EXPECT_EQ(removals, 0);
}

TEST_F(MenuBarTest, TheSummaryCountsActiveVMsAndTheirPluralFollowsTheTotal)
{
    struct Case {
        std::size_t vms, active;
        bool starting;
        const char* line;
    };
    // The third row shows that a starting service is ignored once there are VMs. The fourth and
    // fifth both have one active VM, and the word changes only because the total goes from 1 to 3.
    for (const auto& entry : std::vector<Case>{{0, 0, false, "No Virtual Machines"},
                                               {0, 0, true, "Background Service Starting\u2026"},
                                               {3, 0, true, "No VMs running"},
                                               {1, 1, false, "1 of 1 VM running"},
                                               {3, 1, false, "1 of 3 VMs running"},
                                               {2, 2, false, "2 of 2 VMs running"}})
        EXPECT_EQ(MenuBarController::summaryLine(entry.vms, entry.active, entry.starting), entry.line);

    // Two records are running, but T is a template and is left out of both numbers. B is
    // suspending, which does not count as active, so the line reads 1 of 3.
    records = std::vector{vm("A", VMRuntimeState::running), vm("B", VMRuntimeState::suspending),
                          vm("C", VMRuntimeState::stopped), vm("T", VMRuntimeState::running, OSKind::linux, true)};
    controller.attach(library());
    const auto menu = controller.rebuildMenu();
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"1 of 3 VMs running", "A", "B", "C", "—", "Open Corvane",
                                                      "New VM\u2026", "—", "Quit Corvane"}));
    // The positions follow from the list above: 0 is the summary, 1 to 3 are the VMs, 4 is a
    // separator, 5 and 6 are the two commands, 7 is a separator and 8 is Quit.
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[5].symbol, "macwindow");
    EXPECT_EQ(menu[6].symbol, "plus");
    EXPECT_EQ(menu[8].symbol, std::nullopt);
}

TEST_F(MenuBarTest, TemplatesAloneGiveNoVMItems)
{
    // The only record is a template, so the VM count is 0 and the summary is that of an empty
    // library.
    records = std::vector{vm("T", VMRuntimeState::stopped, OSKind::linux, true)};
    controller.attach(library());
    EXPECT_EQ(titles(controller.rebuildMenu()),
              (std::vector<std::string>{"No Virtual Machines", "—", "Open Corvane", "New VM\u2026", "—",
                                        "Quit Corvane"}));
    // Read when the menu is built, so no second attach is needed.
    starting = true;
    EXPECT_EQ(controller.rebuildMenu()[0].title, "Background Service Starting\u2026");
}

TEST_F(MenuBarTest, AGoneLibraryOpensAnEmptyMenu)
{
    // Before any attach there is no library at all, which gives the same result as one that has
    // gone.
    EXPECT_TRUE(controller.rebuildMenu().empty());
    controller.attach(library());
    records.reset();
    EXPECT_TRUE(controller.rebuildMenu().empty());
}

TEST_F(MenuBarTest, EachStateOffersItsCommands)
{
    // `items` and `symbols` describe only the state's own entries, between the separator and the
    // closing "Show in Library".
    struct Case {
        VMRuntimeState state;
        std::vector<std::string> items;
        std::vector<std::string> symbols;
    };
    // The placeholder carries no symbol, which is why its rows have an empty symbol list.
    const std::vector<std::string> working{"Working\u2026"};
    const std::vector<Case> cases{
        {VMRuntimeState::stopped, {"Start"}, {"play.fill"}},
        {VMRuntimeState::error, {"Start"}, {"play.fill"}},
        {VMRuntimeState::running,
         {"Open Window", "Pause", "Suspend", "Shut Down"},
         {"macwindow.on.rectangle", "pause.fill", "moon.zzz", "power"}},
        {VMRuntimeState::paused, {"Resume"}, {"play.fill"}},
        {VMRuntimeState::suspended, {"Resume"}, {"play.fill"}},
        {VMRuntimeState::starting, working, {}},     {VMRuntimeState::pausing, working, {}},
        {VMRuntimeState::resuming, working, {}},     {VMRuntimeState::suspending, working, {}},
        {VMRuntimeState::restoring, working, {}},    {VMRuntimeState::installing, working, {}},
        {VMRuntimeState::stopping, working, {}},     {VMRuntimeState::snapshotting, working, {}},
        {VMRuntimeState::reverting, working, {}},    {VMRuntimeState::unresponsive, working, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(runtime::runtimeStateText(entry.state)));
        const auto item = MenuBarController::makeVMItem(vm("Dev", entry.state), library(), nullptr);
        // The status line, the separator and "Show in Library" are present in every state. Fewer
        // entries end the test here, before the fixed positions below are read.
        ASSERT_GE(item.submenu.size(), 3u);
        EXPECT_FALSE(item.submenu[0].enabled);
        EXPECT_TRUE(item.submenu[1].isSeparator);
        std::vector<std::string> middle;
        std::vector<std::string> symbols;
        // Starts after the status line and the separator and stops before the last entry. A
        // running VM has 2 + 4 + 1 = 7 entries, so `i` goes from 2 to 5.
        for (std::size_t i = 2; i + 1 < item.submenu.size(); ++i) {
            middle.push_back(item.submenu[i].title);
            if (item.submenu[i].symbol) symbols.push_back(*item.submenu[i].symbol);
            // A command must be enabled and have an action, the placeholder neither; checking both
            // keeps an entry from looking usable while doing nothing.
            EXPECT_EQ(item.submenu[i].enabled, middle.back() != "Working\u2026");
            EXPECT_EQ(static_cast<bool>(item.submenu[i].action), middle.back() != "Working\u2026");
        }
        EXPECT_EQ(middle, entry.items);
        EXPECT_EQ(symbols, entry.symbols);
        EXPECT_EQ(item.submenu.back().title, "Show in Library");
        EXPECT_EQ(item.submenu.back().symbol, "sidebar.left");
    }
}

TEST_F(MenuBarTest, TheStatusLineNamesTheStateTheGuestAndALiveAddress)
{
    auto running = vm("Dev", VMRuntimeState::running);
    running.guestIPAddress = "192.168.64.7";
    EXPECT_EQ(MenuBarController::makeVMItem(running, library(), nullptr).submenu[0].title,
              "Running \u00B7 Linux \u00B7 192.168.64.7");
    auto stopped = vm("Mac", VMRuntimeState::stopped, OSKind::macOS);
    // The address is set on purpose: a stopped VM must not show it, although the record still has
    // one.
    stopped.guestIPAddress = "192.168.64.8";
    EXPECT_EQ(MenuBarController::makeVMItem(stopped, library(), nullptr).submenu[0].title, "Stopped \u00B7 macOS");
    EXPECT_EQ(MenuBarController::makeVMItem(vm("S", VMRuntimeState::suspending), library(), nullptr).submenu[0].title,
              "Suspending\u2026 \u00B7 Linux");
    EXPECT_EQ(MenuBarController::makeVMItem(vm("U", VMRuntimeState::unresponsive), library(), nullptr).submenu[0].title,
              "Not Responding \u00B7 Linux");
}

TEST_F(MenuBarTest, TheCommandsCallTheLibraryAndBringTheApplicationForwardWhereTheySay)
{
    const auto dev = vm("Dev", VMRuntimeState::running);
    records = std::vector{dev};
    controller.attach(library());
    const auto menu = controller.rebuildMenu();
    // Refers into `menu`, which lives to the end of the test. Entry 0 is the summary, so the only
    // VM is entry 1.
    const auto& submenu = menu[1].submenu;
    // Runs the four commands of a running VM in menu order. The expected calls contain no "front",
    // since these commands leave the application where it is.
    for (std::size_t i = 2; i + 1 < submenu.size(); ++i) submenu[i].action();
    const std::string id = dev.id.string();
    EXPECT_EQ(calls, (std::vector<std::string>{"openWindow " + id, "pause " + id, "suspend " + id, "stop " + id}));

    calls.clear();
    submenu.back().action();
    // With one VM the fixed entries move up: 2 is a separator, 3 Open, 4 New, 5 a separator and 6
    // Quit.
    menu[3].action();  // Open Corvane
    menu[4].action();  // New VM…
    menu[6].action();  // Quit Corvane
    // Showing and creating bring the application forward before they call the library; quitting
    // does not bring it forward at all.
    EXPECT_EQ(calls, (std::vector<std::string>{"front", "show " + id, "front", "front", "create", "terminate"}));

    calls.clear();
    // Needs no attached library, as the item is built from the functions passed in. Entry 2 is the
    // first command, which for the error state is Start.
    MenuBarController::makeVMItem(vm("Old", VMRuntimeState::error), library(), nullptr).submenu[2].action();
    ASSERT_EQ(calls.size(), 1u);
    // The record was a temporary with a random id, so only the action's name can be compared.
    EXPECT_EQ(calls[0].rfind("start ", 0), 0u);
}

TEST_F(MenuBarTest, TheBadgeIsTheGuestIconWithADotInTheStatesColour)
{
    // Pins the badge's measures, so changing one of the constants fails here.
    EXPECT_EQ(MenuBarBadge::kSize, 22);
    EXPECT_EQ(MenuBarBadge::kDotSize, 9);
    EXPECT_EQ(MenuBarBadge::kDotInset, 1.5);
    const auto mac = MenuBarController::vmBadge(vm("Mac", VMRuntimeState::running, OSKind::macOS));
    EXPECT_EQ(mac.iconName, "macos");
    EXPECT_EQ(mac.fallbackSymbol, "apple.logo");
    EXPECT_EQ(mac.accessibilityDescription, "macOS");
    const auto linux = MenuBarController::vmBadge(vm("Dev", VMRuntimeState::stopped));
    EXPECT_EQ(linux.fallbackSymbol, "terminal.fill");
    EXPECT_EQ(linux.accessibilityDescription, "Linux");

    using ui::NamedColour;
    struct Case {
        VMRuntimeState state;
        NamedColour colour;
    };
    // The last three rows have no case of their own in stateColor and get its default blue, which
    // includes the unresponsive state.
    for (const auto& entry : std::vector<Case>{{VMRuntimeState::stopped, NamedColour::secondaryLabel},
                                               {VMRuntimeState::running, NamedColour::systemGreen},
                                               {VMRuntimeState::paused, NamedColour::systemOrange},
                                               {VMRuntimeState::suspended, NamedColour::systemOrange},
                                               {VMRuntimeState::error, NamedColour::systemRed},
                                               {VMRuntimeState::suspending, NamedColour::systemBlue},
                                               {VMRuntimeState::unresponsive, NamedColour::systemBlue},
                                               {VMRuntimeState::installing, NamedColour::systemBlue}})
        EXPECT_EQ(MenuBarController::stateColor(entry.state), entry.colour);
}

TEST(RunStateLabels, EachStateHasItsLabelAndTenCountAsActive)
{
    // The order matters: the active states are collected in this order, so the list expected at
    // the end must follow it.
    const std::vector<std::pair<VMRuntimeState, const char*>> labels{
        {VMRuntimeState::stopped, "Stopped"},           {VMRuntimeState::starting, "Starting\u2026"},
        {VMRuntimeState::running, "Running"},           {VMRuntimeState::pausing, "Pausing\u2026"},
        {VMRuntimeState::paused, "Paused"},             {VMRuntimeState::resuming, "Resuming\u2026"},
        {VMRuntimeState::suspending, "Suspending\u2026"}, {VMRuntimeState::suspended, "Suspended"},
        {VMRuntimeState::restoring, "Restoring\u2026"},   {VMRuntimeState::installing, "Installing\u2026"},
        {VMRuntimeState::stopping, "Stopping\u2026"},     {VMRuntimeState::snapshotting, "Snapshotting\u2026"},
        {VMRuntimeState::reverting, "Reverting\u2026"},   {VMRuntimeState::error, "Error"},
        {VMRuntimeState::unresponsive, "Not Responding"},
    };
    std::vector<VMRuntimeState> active;
    for (const auto& [state, label] : labels) {
        EXPECT_EQ(runtime::runtimeStateDisplayName(state), label);
        if (runtime::isActiveRunState(state)) active.push_back(state);
    }
    // Five of the fifteen states are missing here: stopped, suspending, suspended, installing and
    // error. Paused is included, so the menu's summary counts a paused VM among the running ones.
    EXPECT_EQ(active, (std::vector<VMRuntimeState>{VMRuntimeState::starting, VMRuntimeState::running,
                                                   VMRuntimeState::pausing, VMRuntimeState::paused,
                                                   VMRuntimeState::resuming, VMRuntimeState::restoring,
                                                   VMRuntimeState::stopping, VMRuntimeState::snapshotting,
                                                   VMRuntimeState::reverting, VMRuntimeState::unresponsive}));
}

}  // namespace
}  // namespace corvane::app
