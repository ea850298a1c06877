/*
 * Checks the menu data and the restart alert by building menus from small contexts and reading the
 * resulting values, with no window involved. Two helpers support this: one flattens a menu into
 * strings for whole-menu comparison, the other looks up an item by its action. Contexts are
 * written as positional initialisers in field order: gate cleared, can check, is checking,
 * records.
 */
#include "app/shell/app_menu.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using A = AppMenuAction;

// Gives one string per item: "-" for a separator, otherwise the title, followed by " ^" and the
// key if there is one. An item titled "New VM…" with key "n" becomes "New VM… ^n".
std::vector<std::string> titles(const AppMenu& menu)
{
    std::vector<std::string> out;
    for (const auto& item : menu.items) out.push_back(item.separator ? "-" : item.title + (item.key.empty() ? "" : " ^" + item.key));
    return out;
}

// Returns a reference into menus, so the vector must outlive its use. Only top-level items are
// searched, not submenus, and the first match wins; a missing action throws, which fails the test.
const AppMenuItem& find(const std::vector<AppMenu>& menus, A action)
{
    for (const auto& menu : menus)
        for (const auto& item : menu.items)
            if (item.action == action) return item;
    throw std::logic_error("no such item");
}

TEST(AppMenu, MenusItemsAndTheOneShortcut)
{
    const auto menus = applicationMenus({true, true, false, {}});
    ASSERT_EQ(menus.size(), 5u);
    EXPECT_EQ(menus[0].title, "Corvane");
    EXPECT_EQ(titles(menus[0]), (std::vector<std::string>{"About Corvane", "Check for Updates\xE2\x80\xA6", "-",
                                                           "Settings\xE2\x80\xA6 ^,", "-", "Quit Corvane ^q"}));
    EXPECT_EQ(titles(menus[1]), std::vector<std::string>{"New VM\xE2\x80\xA6 ^n"});
    EXPECT_EQ(menus[2].title, "Logs");
    EXPECT_EQ(titles(menus[2]), (std::vector<std::string>{"Service Log", "App Log", "-", "Report a Problem\xE2\x80\xA6",
                                                           "-", "Runner Logs"}));
    EXPECT_EQ(menus[3].title, "Assistant");
    EXPECT_EQ(titles(menus[3]), (std::vector<std::string>{"Task History", "-", "Restart Control Plane Service", "-",
                                                           "Uninstall Corvane\xE2\x80\xA6"}));
    EXPECT_EQ(titles(menus[4]), std::vector<std::string>{"Corvane Help"});
}

TEST(AppMenu, GatedItemsWaitForTheStartUpGate)
{
    // Updates are allowed in this context, so the update item staying enabled below shows that it
    // does not depend on the gate.
    const auto closed = applicationMenus({false, true, false, {}});
    for (const auto action : {A::newVM, A::taskHistory, A::restartControlPlane, A::uninstall})
        EXPECT_FALSE(find(closed, action).enabled);
    for (const auto action : {A::about, A::checkForUpdates, A::serviceLog, A::appLog, A::reportProblem, A::help})
        EXPECT_TRUE(find(closed, action).enabled);
    const auto open = applicationMenus({true, true, false, {}});
    for (const auto action : {A::newVM, A::taskHistory, A::restartControlPlane, A::uninstall})
        EXPECT_TRUE(find(open, action).enabled);
}

TEST(AppMenu, CheckForUpdatesIsDisabledWhileItCannotCheckOrChecks)
{
    // The temporary menus live until the end of the full expression, so the reference from find is
    // still valid when enabled is read.
    EXPECT_FALSE(find(applicationMenus({true, false, false, {}}), A::checkForUpdates).enabled);
    EXPECT_FALSE(find(applicationMenus({true, true, true, {}}), A::checkForUpdates).enabled);
    EXPECT_TRUE(find(applicationMenus({true, true, false, {}}), A::checkForUpdates).enabled);
}

TEST(AppMenu, RunnerLogsListEveryRecordOrSayNoVMs)
{
    const auto empty = applicationMenus({true, false, false, {}});
    // Relies on Logs being the third menu and Runner Logs its last item; moving either breaks this
    // lookup.
    const auto& none = empty[2].items.back().submenu;
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].title, "No VMs");
    EXPECT_TRUE(none[0].secondary);
    EXPECT_FALSE(none[0].enabled);
    const UUID a = UUID::random(), t = UUID::random();
    // The gate is closed here, yet the rows are expected to be enabled: runner logs can be opened
    // before start-up has finished. The expected order is that of the records.
    const auto listed = applicationMenus({false, false, false, {{a, "dev"}, {t, "Ubuntu Template"}}});
    const auto& runners = listed[2].items.back().submenu;
    ASSERT_EQ(runners.size(), 2u);
    EXPECT_EQ(runners[0].title, "dev");
    EXPECT_EQ(runners[0].vmID, a);
    EXPECT_EQ(runners[1].title, "Ubuntu Template");
    EXPECT_EQ(runners[1].action, A::runnerLog);
    EXPECT_TRUE(runners[1].enabled);
}

TEST(AppMenu, RestartResults)
{
    const auto ok = restartResultAlert(true);
    EXPECT_FALSE(ok.warning);
    EXPECT_EQ(ok.message, "Control Plane Restarted");
    EXPECT_EQ(ok.informative, "CorvaneService was stopped and started again. Running VMs are unaffected \xE2\x80\x94 "
                              "each runs in its own process and reconnects automatically.");
    const auto failed = restartResultAlert(false);
    EXPECT_TRUE(failed.warning);
    EXPECT_EQ(failed.message, "Couldn't Restart the Control Plane");
    EXPECT_EQ(failed.informative, "The CorvaneService background item isn't installed. Open the control-plane setup "
                                  "from the sidebar's status bar to install it.");
}

}  // namespace
}  // namespace corvane::app
