/*
 * Compares the sidebar's decisions with literal texts, colours and numbers, needing no Qt window,
 * and mostly walks tables of rows through one function. ASSERT guards sizes and optionals that are
 * indexed or dereferenced afterwards, because it leaves the test at once where EXPECT carries on.
 * Tests that need library state build a VMLibrary from an Environment whose defaults belong to a
 * test-only domain, removed at the end. The refresh tests go further: a fixture points the library
 * at a scripted service, records status timeouts and noted failures through lambdas, runs the
 * coroutine to its end and then compares what was sent, recorded and presented.
 */
#include "app/mainwindow/sidebar_model.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using ui::Appearance;
using ui::NamedColour;

TEST(SidebarCategories, TheFourCategoriesInOrderWithTheirTexts)
{
    // The plain C strings are compared with string_view fields, so EXPECT_EQ compares the
    // characters and not the pointers.
    struct Row {
        SidebarCategory category;
        const char* raw;
        const char* symbol;
        const char* title;
        const char* placeholder;
    };
    const Row expected[] = {
        {SidebarCategory::vms, "vms", "macpro.gen3.server", "Virtual Machines", "Search VMs"},
        {SidebarCategory::templates, "templates", "photo", "Templates", "Search Templates"},
        {SidebarCategory::storage, "storage", "cylinder.split.1x2", "Storage", "Search Storage"},
        {SidebarCategory::networks, "networks", "network", "Networks", "Search Networks"},
    };
    // Must be an ASSERT: the loop indexes the model's list by positions of `expected`, and a
    // shorter list would be read past its end.
    ASSERT_EQ(sidebarCategories().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& info = sidebarCategories()[i];
        EXPECT_EQ(info.category, expected[i].category);
        EXPECT_EQ(info.rawValue, expected[i].raw);
        EXPECT_EQ(info.symbol, expected[i].symbol);
        EXPECT_EQ(info.title, expected[i].title);
        EXPECT_EQ(info.searchPlaceholder, expected[i].placeholder);
        // Closes the circle: the raw text decodes to the category, and the lookup by category
        // finds the same entry that the list holds at this position.
        EXPECT_EQ(sidebarCategoryFromRawValue(expected[i].raw), expected[i].category);
        EXPECT_EQ(sidebarCategoryInfo(expected[i].category).title, expected[i].title);
    }
}

TEST(SidebarCategories, OnlyAnExactRawValueDecodes)
{
    // Covers the near misses: other case ("VMs", "STORAGE"), a trailing space, the empty text and
    // a mere prefix ("network" for "networks"). Decoding therefore neither trims, folds case nor
    // falls back to a default category.
    for (const char* text : {"VMs", "Templates", "vms ", "", "network", "STORAGE"})
        EXPECT_EQ(sidebarCategoryFromRawValue(text), std::nullopt) << text;
}

TEST(SidebarSwitcher, FillsFollowTheAppearance)
{
    EXPECT_DOUBLE_EQ(switcherBackgroundOpacity(Appearance::dark), 0.08);
    EXPECT_DOUBLE_EQ(switcherBackgroundOpacity(Appearance::light), 0.06);
    EXPECT_EQ(selectedSegmentFill(Appearance::dark).colour, NamedColour::controlBackground);
    EXPECT_DOUBLE_EQ(selectedSegmentFill(Appearance::dark).opacity, 0.9);
    EXPECT_EQ(selectedSegmentFill(Appearance::light).colour, NamedColour::windowBackground);
    EXPECT_DOUBLE_EQ(selectedSegmentFill(Appearance::light).opacity, 1.0);
}

TEST(SidebarSearch, ClearSearchShowsForAnyText)
{
    EXPECT_FALSE(showsClearSearch(""));
    EXPECT_TRUE(showsClearSearch("d"));
    EXPECT_TRUE(showsClearSearch("   "));
    EXPECT_EQ(kClearSearchHelp, "Clear Search");
}

TEST(SidebarHeader, TheLogoOnlyWhenItIsThereAndReads)
{
    corvane::testing::TempHome home;
    const auto resources = home.home() / "Resources";
    std::filesystem::create_directories(resources);
    // Constant answers in place of an SVG loader, so the file's presence and its readability can
    // be varied separately.
    const auto yes = [](const std::filesystem::path&) { return true; };
    const auto no = [](const std::filesystem::path&) { return false; };
    // The file isn't there yet, so even a predicate that accepts everything gives none: presence
    // is decided apart from `readable`. The uncached function is used because makerLogo keeps its
    // first answer, and a none found here would hide the file written next.
    EXPECT_EQ(findMakerLogo(resources, yes), std::nullopt);
    platform::writeFileAtomically(resources / "halvorn.svg", "<svg/>");
    EXPECT_EQ(findMakerLogo(resources, yes), resources / "halvorn.svg");
    // The same file that was found a line earlier is refused once the predicate says it can't be
    // read.
    EXPECT_EQ(findMakerLogo(resources, no), std::nullopt);
    EXPECT_EQ(kSidebarTitle, "Corvane (Beta)");
    EXPECT_EQ(kSidebarCreditBy, "by");
    EXPECT_EQ(kSidebarIconSize, 64);
    // The name depends on the machine, so only the promise that it is never empty can be checked.
    EXPECT_FALSE(hostDisplayName().empty());
}

TEST(SidebarToolbar, ButtonsAndTheRefreshBinding)
{
    EXPECT_EQ(kToggleSidebarButton.label, "Toggle Sidebar");
    EXPECT_EQ(kToggleSidebarButton.symbol, "sidebar.leading");
    EXPECT_EQ(kToggleSidebarButton.help, "Show or hide sidebar");
    EXPECT_EQ(kRefreshButton.label, "Refresh");
    EXPECT_EQ(kRefreshButton.symbol, "arrow.clockwise");
    EXPECT_EQ(kRefreshButton.help, "Refresh");
    // Declared before the library, which gets a pointer to it through the environment, so it is
    // destroyed after the library.
    platform::UserDefaults defaults{"com.halvorn.corvane.sidebar-toolbar-test"};
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    VMLibrary library(std::move(environment));
    for (const auto category : {SidebarCategory::vms, SidebarCategory::templates, SidebarCategory::storage,
                                SidebarCategory::networks}) {
        library.setSidebarCategory(category);
        // Needed on each pass, since the one before it left the flag true. Both values are tried
        // in every category to show that the category plays no part.
        library.setIsRefreshingLibrary(false);
        EXPECT_TRUE(refreshEnabled(library));
        library.setIsRefreshingLibrary(true);
        EXPECT_FALSE(refreshEnabled(library));
    }
    defaults.removeDomain();
}

TEST(SidebarWidthClamp, UpperBoundByWindowWidth)
{
    const SplitWidthLimits limits;
    EXPECT_DOUBLE_EQ(limits.minWidth, 220);
    EXPECT_DOUBLE_EQ(kSidebarIdealWidth, 260);
    EXPECT_DOUBLE_EQ(limits.maxWidth, 400);
    EXPECT_DOUBLE_EQ(limits.detailMinWidth, 820);
    struct Row {
        double width;
        double upper;
    };
    // With a divider of 1 the room left is width − 821. 1100 gives 279, which lies between the
    // limits and is kept; 1241 gives 420, cut to 400; 1041 gives exactly 220; 900 gives 79, raised
    // to 220 although the detail then gets less than its 820.
    for (const Row row : {Row{1400, 400}, Row{1100, 279}, Row{1041, 220}, Row{900, 220}, Row{1241, 400},
                          Row{1200, 379}})
        EXPECT_DOUBLE_EQ(sidebarUpperBound(limits, row.width, 1), row.upper) << row.width;
}

TEST(SidebarWidthClamp, TargetsAndWhatIsLeftAlone)
{
    const SplitWidthLimits limits;
    struct Row {
        double split;
        double pane;
        bool collapsed;
        // The divider's new position, or none when it must not be moved.
        std::optional<double> target;
    };
    // The tolerance is measured from the clamped width: 400.4 is 0.4 from 400 and stays, 400.6 is
    // 0.6 away and moves to 400, and 219.6 is 0.4 below 220 and stays. A collapsed pane or one of
    // width 0 is left alone, though clamping alone would widen both to 220.
    const Row rows[] = {
        {1400, 180, false, 220},           // too narrow
        {1400, 450, false, 400},           // too wide
        {1400, 300, false, std::nullopt},  // inside the limits
        {1100, 300, false, 279},           // the detail keeps 820
        {900, 260, false, 220},            // the minimum wins over the detail
        {900, 220, false, std::nullopt},   // stays at the minimum
        {1400, 400.4, false, std::nullopt},  // within 0.5
        {1400, 400.6, false, 400},
        {1400, 219.6, false, std::nullopt},
        {1400, 180, true, std::nullopt},  // collapsed
        {1400, 0, false, std::nullopt},   // no width
    };
    for (const auto& row : rows) {
        const auto target = clampedSidebarWidth(limits, row.split, 1, row.pane, row.collapsed);
        EXPECT_EQ(target.has_value(), row.target.has_value()) << row.split << " " << row.pane;
        // The presence check above is an EXPECT and doesn't stop the test, so both optionals are
        // tested again before they are dereferenced.
        if (target && row.target) {
            EXPECT_DOUBLE_EQ(*target, *row.target) << row.split << " " << row.pane;
        }
    }
}

TEST(ServiceStatusRow, TheFourStates)
{
    struct Row {
        bool reachable;
        bool starting;
        bool agent;
        std::optional<std::string> lastError;
        ServiceRowState state;
        NamedColour dot;
        const char* title;
        const char* help;
    };
    // The rows fix the order of precedence. Reachable wins over the starting flag, a missing agent
    // and the error "boom"; starting wins over an installed agent and hides "Connection refused.";
    // only then does the agent decide between not responding and not installed. In those last two
    // states the help is the last error, or a fixed sentence when there is none.
    const Row rows[] = {
        {true, true, false, "boom", ServiceRowState::running, NamedColour::systemGreen, "Control Plane",
         "Control plane running (pid 4211), 3 VMs"},
        {false, true, false, std::nullopt, ServiceRowState::starting, NamedColour::systemYellow,
         "Service Starting…", "Corvane's background service is still starting…"},
        {false, true, true, "Connection refused.", ServiceRowState::starting, NamedColour::systemYellow,
         "Service Starting…", "Corvane's background service is still starting…"},
        {false, false, true, std::nullopt, ServiceRowState::notResponding, NamedColour::systemOrange,
         "Service Not Responding", "CorvaneService is not reachable"},
        {false, false, true, "Connection refused.", ServiceRowState::notResponding, NamedColour::systemOrange,
         "Service Not Responding", "Connection refused."},
        {false, false, false, std::nullopt, ServiceRowState::notInstalled, NamedColour::systemRed,
         "Service Not Installed", "CorvaneService is not reachable"},
        {false, false, false, "No agent.", ServiceRowState::notInstalled, NamedColour::systemRed,
         "Service Not Installed", "No agent."},
    };
    for (const auto& row : rows) {
        CorvaneServiceStatus status;
        status.isReachable = row.reachable;
        status.launchAgentInstalled = row.agent;
        status.lastError = row.lastError;
        // Pid and counts are the same for all rows, so any difference in the result comes from the
        // flags and the error.
        status.pid = 4211;
        status.vmCount = 3;
        status.runnerCount = 2;
        const auto shown = serviceStatusRow(status, row.starting);
        EXPECT_EQ(shown.state, row.state) << row.title;
        EXPECT_EQ(shown.dot, row.dot) << row.title;
        EXPECT_EQ(shown.title, row.title);
        EXPECT_EQ(shown.help, row.help) << row.title;
        // A runner count that stays positive while unreachable shows nothing.
        EXPECT_EQ(shown.runners.has_value(), row.reachable) << row.title;
    }
}

TEST(ServiceStatusRow, RunnerAndVMCounts)
{
    struct Row {
        std::int64_t runners;
        std::int64_t vms;
        std::optional<std::int64_t> pid;
        std::optional<std::string> runnerText;
        const char* help;
    };
    // The singular is used for exactly one: "1 VM", but "0 VMs". Zero runners give no text at all,
    // while zero VMs are still written out. A missing pid is shown as 0.
    const Row rows[] = {
        {0, 1, 17, std::nullopt, "Control plane running (pid 17), 1 VM"},
        {1, 0, 17, "1 runner", "Control plane running (pid 17), 0 VMs"},
        {2, 2, std::nullopt, "2 runners", "Control plane running (pid 0), 2 VMs"},
        {3, 5, 4211, "3 runners", "Control plane running (pid 4211), 5 VMs"},
    };
    for (const auto& row : rows) {
        CorvaneServiceStatus status;
        status.isReachable = true;
        status.pid = row.pid;
        status.vmCount = row.vms;
        status.runnerCount = row.runners;
        // No VM count is passed, so the runner count isn't capped: one runner shows even in the
        // row with 0 VMs.
        const auto shown = serviceStatusRow(status, false);
        EXPECT_EQ(shown.runners, row.runnerText);
        EXPECT_EQ(shown.help, row.help);
    }
}

TEST(ServiceStatusRow, NoMoreRunnersThanVMsThatStillRun)
{
    CorvaneServiceStatus status;
    status.isReachable = true;
    status.pid = 17;
    status.vmCount = 3;
    status.runnerCount = 1;
    // The status was taken while one VM ran; its stop has since been applied.
    EXPECT_EQ(serviceStatusRow(status, false, 0).runners, std::nullopt);
    EXPECT_EQ(serviceStatusRow(status, false, 1).runners, "1 runner");
    // A VM that started after the status still waits for the service's count.
    EXPECT_EQ(serviceStatusRow(status, false, 2).runners, "1 runner");
    // The cap is the smaller of the two counts: 3 runners against 2 VMs still running shows 2.
    status.runnerCount = 3;
    EXPECT_EQ(serviceStatusRow(status, false, 2).runners, "2 runners");
    // Before the library has loaded the service's count is all there is.
    EXPECT_EQ(serviceStatusRow(status, false, std::nullopt).runners, "3 runners");
    // The tooltip keeps counting the service's VMs.
    EXPECT_EQ(serviceStatusRow(status, false, 0).help, "Control plane running (pid 17), 3 VMs");
}

TEST(ServiceStatusRow, TheLibraryCountsItsVMsNotStoppedOnceLoaded)
{
    platform::UserDefaults defaults{"com.halvorn.corvane.sidebar-runners-test"};
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    // Drops delayed callbacks without running them, so no timer can change the library between the
    // checks.
    environment.after = [](double, std::function<void()>) {};
    VMLibrary library(std::move(environment));
    const auto record = [](const char* id, runtime::VMRuntimeState state) {
        LibraryRecord made;
        // Dereferenced unchecked, so the ids passed in must be well-formed UUIDs.
        made.config.id = *UUID::parse(id);
        made.state = state;
        return made;
    };
    // One running, one stopped and one paused: paused counts as not stopped, which makes two. The
    // ids differ in their first group, so the event below matches only the first record.
    library.setRecords({record("00000001-1111-2222-3333-444444444444", runtime::VMRuntimeState::running),
                        record("00000002-1111-2222-3333-444444444444", runtime::VMRuntimeState::stopped),
                        record("00000003-1111-2222-3333-444444444444", runtime::VMRuntimeState::paused)});
    // The records are already there, yet the answer is none and not 0 until the library counts as
    // loaded. A 0 would cap the runners and hide them.
    EXPECT_EQ(runningVMCount(library), std::nullopt);
    library.libraryLoaded = true;
    EXPECT_EQ(runningVMCount(library), 2);
    CorvaneServiceStatus status;
    status.isReachable = true;
    status.runnerCount = 2;
    library.setServiceStatus(status);
    EXPECT_EQ(serviceStatusRow(library).runners, "2 runners");
    ServiceEvent stopped;
    stopped.kind = "vmStateChanged";
    stopped.vmID = "00000001-1111-2222-3333-444444444444";
    stopped.state = "stopped";
    stopped.sequence = 1;
    // Only the record's state changes; the stored status still says 2 runners. The row drops to 1
    // because min(2, 1) is taken when it is built, with no new status request.
    library.applyServiceEvent(stopped);
    EXPECT_EQ(runningVMCount(library), 1);
    EXPECT_EQ(serviceStatusRow(library).runners, "1 runner");
    defaults.removeDomain();
}

TEST(NewItemControl, TheControlPerCategory)
{
    const auto vms = newItemControl(SidebarCategory::vms);
    ASSERT_TRUE(vms);
    EXPECT_FALSE(vms->isMenu);
    EXPECT_EQ(vms->symbol, "plus");
    EXPECT_EQ(vms->help, "New VM");
    EXPECT_EQ(vms->action, NewItemAction::presentCreateSheet);
    const auto templates = newItemControl(SidebarCategory::templates);
    ASSERT_TRUE(templates);
    EXPECT_FALSE(templates->isMenu);
    EXPECT_EQ(templates->help, "Add Linux Image or macOS Installer from File…");
    EXPECT_EQ(templates->action, NewItemAction::chooseImageFiles);
    // Comparing with nullopt only asks whether a value is present, so NewItemControl needs no
    // equality operator.
    EXPECT_EQ(newItemControl(SidebarCategory::storage), std::nullopt);
    const auto networks = newItemControl(SidebarCategory::networks);
    ASSERT_TRUE(networks);
    EXPECT_TRUE(networks->isMenu);
    EXPECT_EQ(networks->symbol, "plus");
    EXPECT_EQ(networks->help, "Create a custom network or a VLAN interface");
    // Guards the indexing of both entries below.
    ASSERT_EQ(networks->menu.size(), 2u);
    EXPECT_EQ(networks->menu[0].title, "New Custom Network");
    EXPECT_EQ(networks->menu[0].symbol, "point.3.connected.trianglepath.dotted");
    EXPECT_EQ(networks->menu[0].action, NewItemAction::createCustomNetwork);
    EXPECT_EQ(networks->menu[1].title, "New VLAN Interface…");
    EXPECT_EQ(networks->menu[1].symbol, "rectangle.connected.to.line.below");
    EXPECT_EQ(networks->menu[1].action, NewItemAction::showCreateVLAN);
    EXPECT_EQ(kImageChooserMessage, "Choose Linux cloud images (qcow2, raw, .xz) or macOS installers (.ipsw).");
}

TEST(LoadIssues, SummaryByCount)
{
    EXPECT_EQ(loadIssuesSummary(1), "1 item couldn't be loaded");
    EXPECT_EQ(loadIssuesSummary(2), "2 items couldn't be loaded");
    EXPECT_EQ(loadIssuesSummary(3), "3 items couldn't be loaded");
    EXPECT_EQ(kLoadIssuesSymbol, "exclamationmark.triangle.fill");
}

TEST(LoadIssues, NameHelpAndMenu)
{
    struct Row {
        LibraryLoadIssuePayload issue;
        const char* name;
        const char* help;
        bool offersSettings;
    };
    // Each issue holds the bundle path, the optional configuration path and the reason. The Fedora
    // row has a trailing slash that must not leave the name empty, and a configuration path that
    // replaces the bundle path in the help. The Arch row shows that the match on the reason is
    // case-sensitive: "privacy & security" offers no settings entry.
    const Row rows[] = {
        {{"/Users/a/VMs/Debian.corvanevm", std::nullopt, "The configuration is damaged."}, "Debian.corvanevm",
         "/Users/a/VMs/Debian.corvanevm", false},
        {{"/Users/a/VMs/Fedora.corvanevm/", "/Users/a/VMs/Fedora.corvanevm/config.json",
          "Corvane isn't allowed to read this folder. Allow it in Privacy & Security."},
         "Fedora.corvanevm", "/Users/a/VMs/Fedora.corvanevm/config.json", true},
        {{"/Users/a/VMs/Arch.corvanevm", std::nullopt, "Allow it in privacy & security."}, "Arch.corvanevm",
         "/Users/a/VMs/Arch.corvanevm", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(loadIssueName(row.issue), row.name);
        EXPECT_EQ(loadIssueHelp(row.issue), row.help);
        const auto menu = loadIssueMenu(row.issue);
        ASSERT_EQ(menu.size(), row.offersSettings ? 3u : 2u);
        // Index of the first entry common to both menus: 0 of two entries, or 1 of three when the
        // settings entry stands in front.
        std::size_t i = 0;
        if (row.offersSettings) {
            EXPECT_EQ(menu[0].title, "Open Privacy & Security Settings");
            EXPECT_EQ(menu[0].action, LoadIssueAction::openPrivacySettings);
            i = 1;
        }
        EXPECT_EQ(menu[i].title, "Reveal in Finder");
        EXPECT_EQ(menu[i + 1].title, "Copy Path");
    }
    EXPECT_EQ(kPrivacySettingsURL,
              "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders");
}

// The Refresh against the scripted service.
struct SidebarRefreshTest : ::testing::Test {
    corvane::testing::TempHome home;
    app::testing::ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.sidebar-refresh-test"};
    std::vector<double> statusTimeouts;
    std::vector<std::string> notedFailures;
    // Declared last so that it is destroyed first: its environment points to `defaults`, and its
    // lambdas write to the two vectors above.
    std::unique_ptr<VMLibrary> library;

    SidebarRefreshTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // The launcher's callables only return fixed answers, so nothing is installed or started
        // through them.
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        // A coroutine lambda keeps `this` in its closure and not in the coroutine's frame, so the
        // closure must outlive the call. It moves into the library with the environment, and
        // refresh() runs the task to its end while the library exists.
        environment.refreshServiceStatus = [this](double timeout) -> asio::awaitable<void> {
            statusTimeouts.push_back(timeout);
            co_return;
        };
        environment.noteLibraryLoadFailure = [this](const std::string& description) {
            notedFailures.push_back(description);
        };
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    ~SidebarRefreshTest() override { defaults.removeDomain(); }
    // Blocks until the coroutine is done, so the tests can look at the recorded values straight
    // afterwards; 20 s is passed as the limit.
    void refresh() { dispatch::runUntilReady(refreshSidebar(*library), 20s); }
};

TEST_F(SidebarRefreshTest, AFailedLoadIsPresentedOnceAndNoted)
{
    // Set once and relied on by both passes of the loop.
    service.answer("library", app::testing::ScriptedService::Answer::failure("The library is locked."));
    for (const auto category : {SidebarCategory::vms, SidebarCategory::templates}) {
        // Clears what the previous category left behind, including errors still queued after the
        // current one, so that each pass counts only its own.
        statusTimeouts.clear();
        notedFailures.clear();
        while (library->currentError()) library->presentError(std::nullopt);
        library->setSidebarCategory(category);
        // The service's list keeps growing across passes, so requests are counted from here.
        const auto before = service.received().size();
        refresh();
        // The braces make a vector with the single element 30.0, not one of thirty elements:
        // exactly one status request, with a 30 s timeout.
        EXPECT_EQ(statusTimeouts, std::vector<double>{30});
        ASSERT_EQ(notedFailures.size(), 1u);
        ASSERT_TRUE(library->currentError());
        EXPECT_EQ(*library->currentError(), notedFailures[0]);
        // Together with the current error above, an empty queue shows that the failure was
        // presented once and not twice.
        EXPECT_TRUE(library->pendingErrors().empty());
        // Only the load went out: no scan, no operation seeding.
        const auto received = service.received();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().kind, "library");
    }
}

TEST_F(SidebarRefreshTest, StorageWithoutLocationsOnlySeedsTheOperations)
{
    library->setSidebarCategory(SidebarCategory::storage);
    // With no locations there is nothing to scan, which leaves the step after the scans.
    library->setStorageLocations({});
    const auto before = service.received().size();
    refresh();
    // The storage path asks for no service status and loads no library, so neither recorder is
    // touched.
    EXPECT_TRUE(statusTimeouts.empty());
    EXPECT_TRUE(notedFailures.empty());
    EXPECT_FALSE(library->currentError());
    for (std::size_t i = before; i < service.received().size(); ++i)
        EXPECT_NE(service.received()[i].kind, "library");
}

}  // namespace
}  // namespace corvane::app
