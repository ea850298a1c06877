// The sidebar on the offscreen platform, inside the main window as the
// program makes it: its rows by category, the search row, the toolbar, the
// width clamp, the service status row, the unreadable-items group, and the
// time a large library takes to rebuild and paint (printed).
#include <chrono>
#include <cstdio>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/mainwindow/widgets/sidebar_view.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/viewkit/widgets/paint_test_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/models/workspace.h"
#include "protocol/records/service_event.h"

namespace corvane::app {
namespace {

using widget_testing::spinUntil;
using widget_testing::settle;
using widget_testing::saveScreenshot;
using ui::Appearance;

// Screenshots walks this array and so ends in the dark appearance; TearDown switches back to
// light, because the application outlives the single test.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// The id depends only on the index, so separate calls name the same VM: the stop-event test builds
// recordOf(0) again to address the record it stored earlier. Index 0 gives
// "00000001-1111-2222-3333-444444444444" and the name "VM 1"; index 9 gives an id starting
// "0000000A", since the number is hexadecimal, and the name "VM 10".
LibraryRecord recordOf(int index, runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped)
{
    LibraryRecord record;
    // The formatted id takes 36 characters and its terminator, 37 in all, which 40 holds. The
    // parse below is dereferenced unchecked, so the format must stay a valid UUID.
    char id[40];
    std::snprintf(id, sizeof id, "%08X-1111-2222-3333-444444444444", index + 1);
    record.config.id = *UUID::parse(id);
    record.config.name = "VM " + std::to_string(index + 1);
    record.state = state;
    return record;
}

// Gives each test a fresh library over its own defaults, but no window: a test calls makeWindow()
// itself, so it can first change the bundle or fill the library. Tests then drive the library
// model or the widgets and call settle() before they read what the sidebar shows.
class SidebarWidgets : public ::testing::Test {
protected:
    // The application is made once for the whole suite, so what a test changes on it, such as the
    // appearance, reaches the next test unless TearDown puts it back.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    void SetUp() override
    {
        bundle_ = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        const auto resources = bundle_ / "Contents" / "Resources";
        std::filesystem::create_directories(resources);
        // Copied anew for each test, overwriting what is there: the test without the logo deletes
        // halvorn.svg from this same bundle, and the tests after it need the file back.
        for (const char* file : {"AppIcon.svg", "halvorn.svg"})
            std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / file, resources / file,
                                       std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle_);
        // Comes after the copy and the path, so that a logo looked up from here on is the one in
        // this bundle. A test that changes the file must call it again before it makes the window.
        forgetMakerLogoForTesting();
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // Reveal and open requests land in the two vectors instead of reaching the desktop. The
        // callbacks hold this fixture's address, so TearDown must replace them before the fixture
        // is destroyed.
        ui::setWorkspaceRecorder({[this](const std::string& path) { revealed_.push_back(path); },
                                  [this](const std::string& path) { opened_.push_back(path); }});
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        // Drops every delayed call, so nothing the library schedules through it ever runs. A
        // status or record therefore changes only when a test sets it, which keeps the expected
        // texts from shifting in the middle of a test.
        environment.after = [](double, std::function<void()>) {};
        library_ = std::make_unique<VMLibrary>(std::move(environment));
        library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    }
    void TearDown() override
    {
        // The window goes first, while the library it refers to, the icons and the bundle path are
        // still the ones it was made with.
        window_.reset();
        ui::setWorkspaceRecorder({});
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        forgetMakerLogoForTesting();
        // The switcher stores the chosen category in these defaults; left there, it could decide
        // the category in which the next test's window opens.
        defaults_.removeDomain();
        widget_testing::setAppearance(Appearance::light);
    }

    // Shows a new window of fixed size and lets pending work finish. When called again, the new
    // window is built before the assignment destroys the old one, so for a moment both exist on
    // the same library. References taken from the earlier window or its sidebar are invalid
    // afterwards.
    MainWindow& makeWindow()
    {
        window_ = std::make_unique<MainWindow>(*library_, MainWindowHooks{});
        window_->resize(1280, 750);
        window_->show();
        settle();
        return *window_;
    }
    // Needs a window: makeWindow() must have run first. It looks the sidebar up at each call, so
    // it stays right after a test makes a second window.
    SidebarView& sidebar() { return *window_->sidebar(); }

    // Writes only to the library, so it works before or after makeWindow(). The pid and the VM
    // count are fixed and independent of the records; the row's tooltip is expected to read
    // "Control plane running (pid 4211), 5 VMs" even with an empty library.
    void reachable(std::int64_t runners = 2)
    {
        CorvaneServiceStatus status;
        status.isReachable = true;
        status.pid = 4211;
        status.vmCount = 5;
        status.runnerCount = runners;
        status.launchAgentInstalled = true;
        library_->setServiceStatus(status);
    }

    // The two issues cover different paths through the group. The first names a configuration
    // file, which becomes its tooltip; the second has none, so its tooltip falls back to the
    // bundle's path. The second path ends in a slash, which the row's name must drop, and its menu
    // gets an extra entry for the privacy settings.
    static std::vector<LibraryLoadIssuePayload> issues()
    {
        return {
            {"/Users/test/VMs/Broken.corvanevm", "/Users/test/VMs/Broken.corvanevm/config.json",
             "The configuration file is damaged and can't be read. Restore it from a backup or remove the bundle."},
            {"/Volumes/External/VMs/Locked.corvanevm/", std::nullopt,
             "Corvane isn't allowed to read this folder. Allow access for Corvane in System Settings › Privacy & "
             "Security › Files and Folders, then refresh the library; the bundle stays where it is until then."},
        };
    }

    // Members are destroyed in reverse order, so the defaults outlive the library that holds a
    // pointer to them, and the library outlives the window. Keep these three in this order.
    platform::UserDefaults defaults_{"com.halvorn.corvane.sidebar-widgets-test"};
    std::filesystem::path bundle_;
    std::vector<std::string> revealed_;
    std::vector<std::string> opened_;
    std::unique_ptr<VMLibrary> library_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(SidebarWidgets, TheRowsByCategory)
{
    makeWindow();
    struct Case {
        SidebarCategory category;
        bool dashboard;
        const char* placeholder;
        const char* newItemHelp;  // none: no control
    };
    // The VMs come last on purpose: the checks after the loop need the dashboard button, which
    // exists only in that category.
    const Case cases[] = {
        {SidebarCategory::templates, false, "Search Templates", "Add Linux Image or macOS Installer from File…"},
        {SidebarCategory::storage, false, "Search Storage", nullptr},
        {SidebarCategory::networks, false, "Search Networks", "Create a custom network or a VLAN interface"},
        {SidebarCategory::vms, true, "Search VMs", "New VM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.placeholder);
        library_->setSidebarCategory(c.category);
        settle();
        EXPECT_EQ(sidebar().dashboardButton() != nullptr, c.dashboard);
        EXPECT_EQ(sidebar().searchField()->placeholderText().toStdString(), c.placeholder);
        EXPECT_EQ(sidebar().newItemButton()->isVisible(), c.newItemHelp != nullptr);
        if (c.newItemHelp) {
            EXPECT_EQ(sidebar().newItemButton()->toolTip().toStdString(), c.newItemHelp);
        }
        EXPECT_EQ(sidebar().shownList(), sidebar().listFor(c.category));
        EXPECT_TRUE(sidebar().shownList()->isVisible());
    }
    // The dashboard button sits between the switcher and the search row.
    QWidget* dashboard = sidebar().dashboardButton();
    ASSERT_NE(dashboard, nullptr);
    const int y = dashboard->mapTo(&sidebar(), QPoint(0, 0)).y();
    EXPECT_GT(y, sidebar().switcher()->mapTo(&sidebar(), QPoint(0, 0)).y());
    EXPECT_LT(y, sidebar().searchField()->mapTo(&sidebar(), QPoint(0, 0)).y());
    EXPECT_EQ(dashboard->toolTip().toStdString(), "Show the dashboard for this Mac");
    // Selects a VM first, so that the click has a selection to clear; an empty selection is what
    // the dashboard button leaves behind.
    library_->setSelectedVMID(recordOf(0).id());
    static_cast<QAbstractButton*>(dashboard)->click();
    EXPECT_EQ(library_->selectedVMID(), std::nullopt);
}

TEST_F(SidebarWidgets, TheSearchTextOutlivesACategorySwitchAndReachesTheLists)
{
    makeWindow();
    EXPECT_FALSE(sidebar().clearButton()->isVisible());
    // Sends key events to the field rather than calling setSearchText(), so the path from typing
    // to the lists is tested. No settle() follows, so the clear button has to appear while the
    // keys are being handled.
    QTest::keyClicks(sidebar().searchField(), "deb");
    EXPECT_TRUE(sidebar().clearButton()->isVisible());
    EXPECT_EQ(sidebar().clearButton()->toolTip().toStdString(), "Clear Search");
    library_->setSidebarCategory(SidebarCategory::templates);
    settle();
    EXPECT_EQ(sidebar().searchField()->text().toStdString(), "deb");
    // All four lists must carry the text, not only the one on show; otherwise a switch of category
    // would show a list still filtered by an older text.
    for (const auto category : {SidebarCategory::vms, SidebarCategory::templates, SidebarCategory::storage,
                                SidebarCategory::networks})
        EXPECT_EQ(sidebar().listFor(category)->property(kSearchTextProperty).toString().toStdString(), "deb");
    sidebar().clearButton()->click();
    EXPECT_EQ(sidebar().searchText().toStdString(), "");
    EXPECT_FALSE(sidebar().clearButton()->isVisible());
    // Spaces only still count as text.
    QTest::keyClicks(sidebar().searchField(), "  ");
    EXPECT_TRUE(sidebar().clearButton()->isVisible());
    // One Backspace for each of the two spaces. The text is then truly empty, which hides the
    // button and must also reach the list's property.
    for (int i = 0; i < 2; ++i) QTest::keyClick(sidebar().searchField(), Qt::Key_Backspace);
    EXPECT_FALSE(sidebar().clearButton()->isVisible());
    EXPECT_EQ(sidebar().listFor(SidebarCategory::vms)->property(kSearchTextProperty).toString().toStdString(), "");
}

TEST_F(SidebarWidgets, TheSwitcherSetsTheCategory)
{
    makeWindow();
    QWidget* switcher = sidebar().switcher();
    const int width = switcher->width();
    const SidebarCategory order[] = {SidebarCategory::vms, SidebarCategory::templates, SidebarCategory::storage,
                                     SidebarCategory::networks};
    for (int i = 3; i >= 0; --i) {
        // Clicks the middle of each quarter of the switcher. With a width of 240 the x positions
        // are 210, 150, 90 and 30 for i from 3 down to 0. Going from right to left makes the last
        // click, on the VMs, a real change, and the stored value checked below comes from it.
        QTest::mouseClick(switcher, Qt::LeftButton, {}, QPoint(width * (2 * i + 1) / 8, switcher->height() / 2));
        EXPECT_EQ(library_->sidebarCategory(), order[i]);
    }
    EXPECT_EQ(defaults_.stringForKey(kSidebarCategoryKey), "vms");
}

TEST_F(SidebarWidgets, HeaderWithTheCreditLine)
{
    makeWindow();
    EXPECT_EQ(sidebar().titleLabel()->text().toStdString(), "Corvane (Beta)");
    // The bundle holds the logo, so the credit line is there.
    ASSERT_NE(sidebar().creditLine(), nullptr);
    const auto labels = sidebar().creditLine()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text().toStdString(), "by");
    EXPECT_EQ(labels[1]->pixmap().deviceIndependentSize().height(), 9);
}

TEST_F(SidebarWidgets, WithoutTheLogoTheTitleStandsAlone)
{
    std::filesystem::remove(bundle_ / "Contents" / "Resources" / "halvorn.svg");
    forgetMakerLogoForTesting();
    makeWindow();
    EXPECT_EQ(sidebar().titleLabel()->text().toStdString(), "Corvane (Beta)");
    // The credit line must not exist at all, so callers of creditLine() have to expect null when
    // the bundle has no logo.
    EXPECT_EQ(sidebar().creditLine(), nullptr);
}

TEST_F(SidebarWidgets, RefreshIsDisabledWhileALoadRunsInEveryCategory)
{
    makeWindow();
    EXPECT_EQ(sidebar().refreshAction()->text().toStdString(), "Refresh");
    EXPECT_EQ(sidebar().toggleAction()->toolTip().toStdString(), "Show or hide sidebar");
    for (const auto category : {SidebarCategory::vms, SidebarCategory::templates, SidebarCategory::storage,
                                SidebarCategory::networks}) {
        library_->setSidebarCategory(category);
        // Only the flag is set and no load runs, so the test decides exactly when the action must
        // be off and when it must come back.
        library_->setIsRefreshingLibrary(true);
        settle();
        EXPECT_FALSE(sidebar().refreshAction()->isEnabled());
        library_->setIsRefreshingLibrary(false);
        settle();
        EXPECT_TRUE(sidebar().refreshAction()->isEnabled());
    }
}

// Drags the divider by `dx` as a user does.
void dragDivider(QSplitter* split, int dx)
{
    // In a QSplitter, handle 0 is always hidden; handle 1 is the divider between the first and the
    // second pane.
    QWidget* handle = split->handle(1);
    const QPoint middle = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, middle);
    // The points are relative to the handle, which can move with the divider during the drag, so
    // the divider may travel farther than dx. That is why the callers compare with the limits or a
    // range and not with an exact sum.
    QTest::mouseMove(handle, middle + QPoint(dx / 2, 0));
    QTest::mouseMove(handle, middle + QPoint(dx, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, middle + QPoint(dx, 0));
    settle();
}

TEST_F(SidebarWidgets, TheColumnStaysWithinItsLimits)
{
    auto& window = makeWindow();
    QSplitter* split = window.splitter();
    EXPECT_EQ(split->sizes()[0], 260);
    // From 260, a drag by -80 would give 180 or less, so the lower limit of 220 holds. The next
    // drag, by 230 from there, would give at least 450 and stops at 400.
    dragDivider(split, -80);
    EXPECT_EQ(split->sizes()[0], 220);
    dragDivider(split, 230);
    EXPECT_EQ(split->sizes()[0], 400);
    EXPECT_GE(window.detailPane()->width(), 820);
    // Moves the divider away from the upper limit and leaves it inside the range, to show that the
    // clamp doesn't hold the column at 400 once it has been there.
    dragDivider(split, -120);
    EXPECT_GE(split->sizes()[0], 220);
    EXPECT_LT(split->sizes()[0], 400);
    // A hidden sidebar is left hidden; showing it again brings the column back.
    sidebar().toggleAction()->trigger();
    settle();
    // The resize happens while the sidebar is hidden, because a clamp that also acted on a
    // collapsed pane could bring it back here.
    window.resize(1300, 750);
    settle();
    EXPECT_TRUE(sidebar().isHidden());
    sidebar().toggleAction()->trigger();
    settle();
    EXPECT_FALSE(sidebar().isHidden());
    EXPECT_GE(split->sizes()[0], 220);
    EXPECT_LE(split->sizes()[0], 400);
}

TEST_F(SidebarWidgets, TheServiceStatusRow)
{
    makeWindow();
    // Collects only the labels in view, in the order findChildren() returns them, so a label that
    // is hidden but keeps an old text doesn't count and a changed order of the labels fails the
    // test.
    const auto texts = [&] {
        std::vector<std::string> shown;
        for (auto* label : sidebar().serviceRow()->findChildren<QLabel*>())
            if (label->isVisible()) shown.push_back(label->text().toStdString());
        return shown;
    };
    reachable(3);
    settle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Control Plane", "3 runners"}));
    EXPECT_EQ(sidebar().serviceRow()->toolTip().toStdString(), "Control plane running (pid 4211), 5 VMs");
    // A count of zero must hide the label rather than show "0 runners".
    reachable(0);
    settle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Control Plane"}));
    CorvaneServiceStatus down;
    // The runner count is set although the service is not marked reachable: the row must ignore it
    // and show the failure alone.
    down.runnerCount = 4;
    down.launchAgentInstalled = true;
    library_->setServiceStatus(down);
    settle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Service Not Responding"}));
    EXPECT_EQ(sidebar().serviceRow()->toolTip().toStdString(), "CorvaneService is not reachable");
    // The status is still the unreachable one, so this checks the precedence: a service that is
    // starting wins over one that doesn't respond.
    library_->setServiceIsStarting(true);
    settle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Service Starting…"}));
    library_->setServiceIsStarting(false);
    down.launchAgentInstalled = false;
    // An error text replaces the general "CorvaneService is not reachable" in the tooltip, while
    // the label still follows from the missing launch agent.
    down.lastError = "The service's socket refused the connection.";
    library_->setServiceStatus(down);
    settle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Service Not Installed"}));
    EXPECT_EQ(sidebar().serviceRow()->toolTip().toStdString(), "The service's socket refused the connection.");
}

// The state refresh hands the service's status every 5 s, mostly the same:
// the row draws nothing for it, and a change still reaches its dot.
TEST_F(SidebarWidgets, TheServiceStatusRowDrawsNothingForAStatusThatDidNotChange)
{
    makeWindow();
    reachable(3);
    library_->setRecords({recordOf(0, runtime::VMRuntimeState::running), recordOf(1)});
    settle();
    // Made only after the window has settled, so the first drawing of the row isn't counted.
    widget_testing::PaintRecorder recorder(sidebar().serviceRow());
    // A record changes in what the row doesn't show (the records bound its
    // runner count, so it reads them again at every change).
    auto records = library_->records();
    records.edit(1).config.notes = "Changed elsewhere.";
    library_->setRecords(records);
    settle();
    const QRect painted = recorder.painted().boundingRect();
    EXPECT_TRUE(painted.isEmpty()) << "drawn at " << painted.x() << "," << painted.y() << " " << painted.width() << "x"
                                   << painted.height() << " of " << sidebar().serviceRow()->width() << "x"
                                   << sidebar().serviceRow()->height();
    // The counter-check: a visible change must be recorded. Without it the test would also pass
    // with a recorder that never notices any painting.
    CorvaneServiceStatus down;
    down.launchAgentInstalled = true;
    library_->setServiceStatus(down);
    settle();
    EXPECT_FALSE(recorder.painted().isEmpty());
}

TEST_F(SidebarWidgets, TheStatusRowAndTheSearchFieldFollowASwitchToTheDarkAppearance)
{
    // Made in the light appearance, the window is then switched to the dark
    // one, as the desktop may do while the application runs.
    makeWindow();
    reachable(1);
    settle();
    QLabel* title = nullptr;
    QLabel* runners = nullptr;
    for (auto* label : sidebar().serviceRow()->findChildren<QLabel*>()) {
        if (label->text() == "Control Plane") title = label;
        if (label->text() == "1 runner") runners = label;
    }
    ASSERT_NE(title, nullptr);
    ASSERT_NE(runners, nullptr);
    auto* field = sidebar().findChild<QFrame*>("SearchField");
    ASSERT_NE(field, nullptr);
    // An empty field shows its placeholder, and it is the placeholder's contrast on the fill that
    // is measured below.
    sidebar().searchField()->clear();

    struct Seen {
        widget_testing::ShownColours title, runners, field;
    };
    const auto look = [&] {
        settle();
        return Seen{widget_testing::shownColours(window_.get(), title),
                    widget_testing::shownColours(window_.get(), runners),
                    widget_testing::shownColours(window_.get(), field)};
    };
    const Seen light = look();
    widget_testing::setAppearance(Appearance::dark);
    const Seen dark = look();
    widget_testing::setAppearance(Appearance::light);
    // The way back is looked at too, since colours set for the dark appearance could otherwise
    // stay behind; the field's background must equal the first one exactly.
    const Seen lightAgain = look();

    // The secondary and tertiary labels keep about the contrast they have in
    // the light appearance; the search field is filled darker than the
    // sidebar, with its placeholder readable on it.
    for (const Seen* seen : {&light, &dark, &lightAgain}) {
        EXPECT_GE(seen->title.contrast(), 3.0);
        EXPECT_GE(seen->runners.contrast(), 1.5);
        EXPECT_GE(seen->field.contrast(), 3.0);
    }
    // Lightness runs from 0 to 255, so 128 parts dark from light. A widget that kept its light
    // colours after the switch would fail here even if its contrast were still good.
    EXPECT_LT(dark.title.background.lightness(), 128);
    EXPECT_LT(dark.field.background.lightness(), 128);
    EXPECT_LT(dark.field.background.lightness(), dark.title.background.lightness());
    EXPECT_GT(light.field.background.lightness(), 128);
    EXPECT_EQ(lightAgain.field.background, light.field.background);
}

TEST_F(SidebarWidgets, TheRunnerCountFollowsAStopEventAtOnce)
{
    library_->setRecords({recordOf(0, runtime::VMRuntimeState::running), recordOf(1)});
    library_->libraryLoaded = true;
    makeWindow();
    reachable(1);
    settle();
    const auto runnerText = [&] {
        // Matches the singular only, as "2 runners" doesn't end with "runner". The empty string
        // means that no such label is in view.
        for (auto* label : sidebar().serviceRow()->findChildren<QLabel*>())
            if (label->isVisible() && label->text().endsWith("runner")) return label->text().toStdString();
        return std::string();
    };
    EXPECT_EQ(runnerText(), "1 runner");
    // The service's event says the VM stopped; no status request follows
    // (the test's timers never fire), yet the row drops the runner.
    ServiceEvent stopped;
    stopped.kind = "vmStateChanged";
    stopped.vmID = recordOf(0).config.id.string();
    stopped.state = "stopped";
    stopped.sequence = 1;
    // The records limit the count the row shows. Before the event the status says 1 and one VM
    // runs, so it reads "1 runner"; afterwards no VM runs and the label goes, though the status
    // still says 1, as the last check confirms.
    library_->applyServiceEvent(stopped);
    settle();
    EXPECT_EQ(runnerText(), "");
    EXPECT_EQ(library_->serviceStatus().runnerCount, 1);
}

TEST_F(SidebarWidgets, TheNewItemControls)
{
    makeWindow();
    sidebar().newItemButton()->click();
    EXPECT_TRUE(library_->presentCreateSheet());
    library_->setPresentCreateSheet(false);
    library_->setSidebarCategory(SidebarCategory::networks);
    settle();
    sidebar().newItemButton()->click();
    QMenu* menu = nullptr;
    // The menu may open only after the click has returned, hence the wait. The search takes
    // visible menus only, so one that merely exists as a child isn't mistaken for it.
    ASSERT_TRUE(spinUntil([&] {
        for (auto* candidate : sidebar().findChildren<QMenu*>())
            if (candidate->isVisible()) menu = candidate;
        return menu != nullptr;
    }));
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text().toStdString(), "New Custom Network");
    EXPECT_EQ(actions[1]->text().toStdString(), "New VLAN Interface…");
    EXPECT_FALSE(actions[0]->icon().isNull());
    actions[1]->trigger();
    EXPECT_TRUE(sidebar().showCreateVLAN());
    // Triggering an action from code doesn't close the menu, so it is closed by hand before the
    // category changes.
    menu->close();
    library_->setSidebarCategory(SidebarCategory::templates);
    settle();
    sidebar().newItemButton()->click();
    QWidget* chooser = nullptr;
    // The file chooser is a window of its own, so it is looked for among the top-level widgets by
    // its object name.
    ASSERT_TRUE(spinUntil([&] {
        for (auto* top : QApplication::topLevelWidgets())
            if (top->objectName() == "ImageFileChooser" && top->isVisible()) chooser = top;
        return chooser != nullptr;
    }));
    EXPECT_TRUE(chooser->isModal() || chooser->windowModality() != Qt::NonModal);
    chooser->close();
    settle();
}

TEST_F(SidebarWidgets, TheUnreadableItemsGroup)
{
    makeWindow();
    EXPECT_FALSE(sidebar().loadIssuesView()->isVisible());
    library_->setLoadIssues(issues());
    settle();
    QTreeView* view = sidebar().loadIssuesView();
    ASSERT_TRUE(view->isVisible());
    auto* model = view->model();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex group = model->index(0, 0);
    EXPECT_EQ(group.data().toString().toStdString(), "2 items couldn't be loaded");
    EXPECT_FALSE(view->isExpanded(group));
    ASSERT_EQ(model->rowCount(group), 2);
    EXPECT_EQ(model->index(0, 0, group).data().toString().toStdString(), "Broken.corvanevm");
    EXPECT_EQ(model->index(1, 0, group).data().toString().toStdString(), "Locked.corvanevm");
    EXPECT_EQ(model->index(0, 0, group).data(Qt::ToolTipRole).toString().toStdString(),
              "/Users/test/VMs/Broken.corvanevm/config.json");
    EXPECT_EQ(model->index(1, 0, group).data(Qt::ToolTipRole).toString().toStdString(),
              "/Volumes/External/VMs/Locked.corvanevm/");
    for (const auto& index : {group, model->index(0, 0, group)}) {
        EXPECT_FALSE(model->flags(index) & Qt::ItemIsSelectable);
        EXPECT_FALSE(model->flags(index) & Qt::ItemIsDragEnabled);
    }
    // The rows need to be expanded before menuFor() runs: visualRect() is empty for a row inside a
    // collapsed group, and the requested point would then hit no issue.
    view->expand(group);
    settle();

    // Emits the view's signal in place of a right click and waits for the menu. If none appears in
    // time it returns null, which the callers' ASSERT_NE catches. An earlier menu must be closed
    // first, or the search could find that one instead.
    const auto menuFor = [&](int row) -> QMenu* {
        const QRect rect = view->visualRect(model->index(row, 0, group));
        emit view->customContextMenuRequested(rect.center());
        QMenu* menu = nullptr;
        spinUntil([&] {
            for (auto* candidate : sidebar().findChildren<QMenu*>("LoadIssueMenu"))
                if (candidate->isVisible()) menu = candidate;
            return menu != nullptr;
        });
        return menu;
    };
    QMenu* plain = menuFor(0);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->actions().size(), 2);
    EXPECT_EQ(plain->actions()[0]->text().toStdString(), "Reveal in Finder");
    EXPECT_EQ(plain->actions()[1]->text().toStdString(), "Copy Path");
    // Copies the path of the bundle, not that of the configuration file shown in the tooltip.
    plain->actions()[1]->trigger();
    EXPECT_EQ(pasteboard::Pasteboard::general().string(), "/Users/test/VMs/Broken.corvanevm");
    plain->close();
    settle();
    QMenu* privacy = menuFor(1);
    ASSERT_NE(privacy, nullptr);
    ASSERT_EQ(privacy->actions().size(), 3);
    EXPECT_EQ(privacy->actions()[0]->text().toStdString(), "Open Privacy & Security Settings");
    privacy->actions()[0]->trigger();
    // With the settings entry in front, "Reveal in Finder" moves from index 0 to 1. The path it
    // reveals keeps its closing slash, unlike the name in the row.
    privacy->actions()[1]->trigger();
    EXPECT_EQ(opened_, std::vector<std::string>{
                           "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders"});
    EXPECT_EQ(revealed_, std::vector<std::string>{"/Volumes/External/VMs/Locked.corvanevm/"});
    privacy->close();
    settle();

    library_->setLoadIssues({issues()[0]});
    settle();
    // The index is fetched again, because a QModelIndex must not be kept across a change of the
    // model.
    EXPECT_EQ(view->model()->index(0, 0).data().toString().toStdString(), "1 item couldn't be loaded");
    library_->setLoadIssues({});
    settle();
    EXPECT_FALSE(view->isVisible());
}

TEST_F(SidebarWidgets, Screenshots)
{
    struct Case {
        const char* name;
        SidebarCategory category;
        const char* search;
        bool issues;
        bool serviceUp;
    };
    const Case cases[] = {
        {"sidebar-vms", SidebarCategory::vms, "", true, true},
        {"sidebar-templates-search", SidebarCategory::templates, "ubuntu", false, true},
        {"sidebar-storage", SidebarCategory::storage, "", false, true},
        {"sidebar-networks", SidebarCategory::networks, "", false, true},
        {"sidebar-service-down", SidebarCategory::vms, "", false, false},
    };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            library_->setSidebarCategory(c.category);
            library_->setLoadIssues(c.issues ? issues() : std::vector<LibraryLoadIssuePayload>{});
            if (c.serviceUp) {
                reachable(2);
            } else {
                CorvaneServiceStatus down;
                down.launchAgentInstalled = true;
                library_->setServiceStatus(down);
            }
            auto& window = makeWindow();
            // The search text lives in the sidebar and not in the library, so it can be set only
            // once this case's window exists; the category, issues and status above are set
            // before.
            sidebar().setSearchText(c.search);
            if (c.issues) sidebar().loadIssuesView()->expandAll();
            settle();
            // Checks that no content has forced the window larger than asked, which would also
            // change the size of the saved picture.
            EXPECT_EQ(window.width(), 1280);
            EXPECT_EQ(window.height(), 750);
            saveScreenshot(&window, "mainwindow", c.name, appearance);
        }
        // The main window with five VMs in mixed states, one of them selected.
        using S = runtime::VMRuntimeState;
        const std::pair<const char*, S> vms[] = {{"Ubuntu 24.04", S::running}, {"Sonoma", S::stopped},
                                                 {"Fedora Dev", S::suspended}, {"Sequoia Beta", S::paused},
                                                 {"Debian Build", S::error}};
        std::vector<LibraryRecord> records;
        for (const auto& [name, state] : vms) {
            // The number of records so far serves as the index, which gives the five VMs distinct
            // ids.
            LibraryRecord record = recordOf(static_cast<int>(records.size()), state);
            record.config.name = name;
            // A shortcut that fits this list alone: "Sonoma" and "Sequoia Beta" become macOS, the
            // other three Linux. A Linux name starting with S would need another rule.
            record.config.os = std::string_view(name).starts_with("S") ? OSKind::macOS : OSKind::linux;
            records.push_back(std::move(record));
        }
        library_->setLoadIssues({});
        reachable(1);
        library_->setSidebarCategory(SidebarCategory::vms);
        library_->setRecords(records);
        library_->setSelectedVMID(records[1].id());
        auto& window = makeWindow();
        sidebar().setSearchText("");
        settle();
        saveScreenshot(&window, "mainwindow", "main-window-five-vms", appearance);
        // The library is shared by both appearances, so the VMs and the selection are cleared
        // before the next round takes its pictures of an empty library.
        library_->setRecords({});
        library_->setSelectedVMID(std::nullopt);
    }
}

// Rebuilding and painting the sidebar for a library of 100 and of 1,000
// records; printed for the closing note (the work should stay linear).
TEST_F(SidebarWidgets, LargeLibraryRebuildAndPaintTimes)
{
    makeWindow();
    reachable(2);
    settle();
    const auto measure = [&](int count) {
        std::vector<LibraryRecord> records;
        // Every third VM runs, starting with the first: 34 of 100 and 334 of 1,000, so the work on
        // running VMs grows along with the library.
        for (int i = 0; i < count; ++i)
            records.push_back(recordOf(i, i % 3 == 0 ? runtime::VMRuntimeState::running
                                                     : runtime::VMRuntimeState::stopped));
        double best = 1e9;
        // The best of three rounds is kept, as a single slow round says more about the machine
        // than about the sidebar.
        for (int round = 0; round < 3; ++round) {
            // Emptied before the clock starts, so each round builds the whole list from nothing
            // instead of setting records that are already there.
            library_->setRecords({});
            settle();
            const auto start = std::chrono::steady_clock::now();
            library_->setRecords(records);
            settle();
            // Grabbing renders the sidebar and its children into a picture, which puts the
            // painting inside the measured time. Whatever settle() itself waits is counted too.
            const QImage painted = sidebar().grab().toImage();
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
            EXPECT_FALSE(painted.isNull());
            best = std::min(best, elapsed.count());
        }
        return best;
    };
    const double hundred = measure(100);
    const double thousand = measure(1000);
    // Linear work gives a ratio of about 10, less when a fixed cost weighs on the small library.
    // The times are only printed and never fail the test.
    std::printf("sidebar rebuild and paint: 100 records %.1f ms, 1000 records %.1f ms, ratio %.2f\n", hundred,
                thousand, hundred > 0 ? thousand / hundred : 0.0);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// Every symbol the sidebar draws is one of the project's icons.
TEST(SidebarSymbols, EveryNameResolves)
{
    const ui::IconLibrary icons({CORVANE_UI_ICONS_DIR});
    // Holds views and not copies, so the texts behind them must last until the final loop has read
    // them.
    std::vector<std::string_view> names{kToggleSidebarButton.symbol, kRefreshButton.symbol, kHostRowSymbol,
                                        kLoadIssuesSymbol, "magnifyingglass", "xmark.circle.fill"};
    for (const auto& info : sidebarCategories()) names.push_back(info.symbol);
    // Storage is left out because it has no new-item control, and the assertion below would stop
    // the test there.
    for (const auto category : {SidebarCategory::vms, SidebarCategory::templates, SidebarCategory::networks}) {
        const auto control = newItemControl(category);
        ASSERT_TRUE(control);
        names.push_back(control->symbol);
        for (const auto& entry : control->menu) names.push_back(entry.symbol);
    }
    // Uses EXPECT and prints the name, so one run reports every symbol without a file rather than
    // just the first.
    for (const auto name : names) EXPECT_TRUE(icons.file(name).has_value()) << name;
}

}  // namespace
}  // namespace corvane::app
