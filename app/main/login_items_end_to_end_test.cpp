// The application's first run where the background items wait for the
// user's approval: assembled as its main does in a copy of the installed
// tree (as the other end-to-end tests run it), the setup assistant's "Open
// Login Items" opens the Login Items window, and switching the service and
// the network helper on there lets the assistant finish.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/setup_assistant.h"
#include "app/shell/eula_agreement.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/login_items_window.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/desktop_appearance.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

// Both names serve as the registration name and, unchanged, as the tail of the row object names
// ("LoginItemStatus:…", "LoginItemSwitch:…"), so the lookups below depend on this exact spelling.
// The approval path checked at the end takes the helper's name without ".plist".
constexpr const char* kAgentPlist = "com.halvorn.corvane.service.plist";
constexpr const char* kHelperPlist = "com.halvorn.corvane.adminhelper.plist";

// The fixture is built twice, in the outer process and in the run from the copy. Only the outer
// one owns the tree, so SetUp and TearDown return at once inside; otherwise the inner run would
// tear down what the outer still has to check.
class LoginItemsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runsInsideCopy()) return;
        tree_ = std::make_unique<corvane::testing::TempHome>();
        bundle_ = InstalledCopy(tree_->systemRoot() / "Applications/Corvane.app")
                      .withApplication()
                      .withService()
                      .withLaunchdPropertyLists()
                      .withResources()
                      .bundle();
        // The launchd tools come from the copy too, so the bundle has to exist before these paths
        // are set. TearDown clears both with an empty path.
        platform::setToolOverride("/sbin/launchd", bundle_ / "Contents/Resources/platform-tools/launchd");
        platform::setToolOverride("/bin/launchctl", bundle_ / "Contents/Resources/platform-tools/launchctl");
    }
    void TearDown() override
    {
        if (runsInsideCopy()) return;
        // Jobs are ended first, while the tool overrides and the temporary home are still in
        // place. The tree goes last, since the bundle lies inside it.
        endLaunchdJobsOfThisHome();
        platform::setToolOverride("/sbin/launchd", {});
        platform::setToolOverride("/bin/launchctl", {});
        platform::UserDefaults::standard().removeDomain();
        tree_.reset();
    }

    // Stays null in the run from the copy, as bundle_ stays empty; only the outer half of the test
    // may use them.
    std::unique_ptr<corvane::testing::TempHome> tree_;
    fs::path bundle_;
};

// An unreadable log gives an empty text, so a failing assertion can still print its message.
std::string guiLog() { return platform::tryReadFile(guiLogPath()).value_or(""); }

// Searches all widgets, not just top-level ones, so a sheet that is the child of a window is found
// as well. Gives null when none is visible.
SetupAssistantSheet* setupSheet()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* sheet = dynamic_cast<SetupAssistantSheet*>(widget); sheet && sheet->isVisible()) return sheet;
    return nullptr;
}

// The sheet made again leaves the content it replaces hidden until it is
// deleted: only what shows counts.
QPushButton* sheetButton(SetupAssistantSheet* sheet, SetupButton kind)
{
    // Buttons are told apart by the number in their "setupButton" property, so the test doesn't
    // depend on their titles.
    for (auto* button : sheet->findChildren<QPushButton*>())
        if (button->isVisible() && button->property("setupButton").toInt() == static_cast<int>(kind)) return button;
    return nullptr;
}

// Finds a child of the Login Items window by object name and type. The window is asked for at each
// call because the test closes and reopens it; the result is null when the window or the child
// isn't there.
template <class T = QWidget>
T* inLoginItems(const std::string& name)
{
    QWidget* window = ui::loginItemsWindow();
    return window ? window->findChild<T*>(QString::fromStdString(name)) : nullptr;
}

// A missing row gives "(no row)" instead of a null access, so a comparison fails with a readable
// text.
std::string statusIn(const std::string& identifier)
{
    auto* label = inLoginItems<QLabel>("LoginItemStatus:" + identifier);
    return label ? label->text().toStdString() : "(no row)";
}

MainWindow* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<MainWindow*>(widget); window && window->isVisible()) return window;
    return nullptr;
}

// One test body with two roles: the outer run prepares the machine's state, starts this same test
// from the copy and then checks what is left on disk; the inner run drives the application and its
// windows.
TEST_F(LoginItemsEndToEnd, TheSetupAssistantsOpenLoginItemsOpensThePageWhereApprovingLetsItFinish)
{
    if (!runsInsideCopy()) {
        // The main bundle is the copy just while the agreement is loaded and its hash recorded as
        // accepted; the override is dropped again right after.
        app_bundle_testing::setMainBundlePath(bundle_);
        const auto agreement = EULAView::loadAgreement();
        ASSERT_TRUE(agreement && EULAView::recordAcceptance(platform::UserDefaults::standard(), agreement->hash));
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // The user's machine: the service's item held for approval, the
        // helper registered and not yet approved.
        const fs::path choices = launchd::loginItemsFile();
        fs::create_directories(choices.parent_path());
        // Writes one JSON entry, {"com.halvorn.corvane.service.plist": "approval"}. The helper has
        // no entry here; its waiting state comes from the registration on the next line.
        platform::writeFileAtomically(choices, std::string("{\"") + kAgentPlist + "\": \"approval\"}\n");
        launchd::DaemonService(kHelperPlist, bundle_).registerService();
        // If the helper were approved already, the switch clicked later would prove nothing.
        ASSERT_EQ(launchd::DaemonService(kHelperPlist, bundle_).status(), launchd::ServiceStatus::requiresApproval);

        const InsideRun run = runInsideCopy(bundle_ / "Contents/MacOS/Corvane",
                                            "LoginItemsEndToEnd.TheSetupAssistantsOpenLoginItemsOpensThePageWhereApprovingLetsItFinish",
                                            tree_->home() / "inside.log");
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.ended) << run.output << "\n" << run.stacks;
        // The exit code means something only after a normal exit, so WIFEXITED is tested first; a
        // run ended by a signal fails here.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        // GoogleTest can also end with status 0 when a filter matches no test. Asking for "1
        // test." catches a test name above that no longer matches this one.
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
        // What the user switched on stays on.
        EXPECT_TRUE(fs::exists(launchd::daemonApprovalPath("com.halvorn.corvane.adminhelper")));
        // Read by the outer process after the application has ended, so the approval must have
        // outlived the process that made it.
        EXPECT_EQ(launchd::AgentService(kAgentPlist, bundle_).status(), launchd::ServiceStatus::enabled);
        return;
    }
    adoptOuterHome();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const fs::path runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
    fs::create_directories(runtime);
    // The runtime directory must belong to its user alone (mode 0700). This replaces whatever
    // group and other bits the umask left at creation.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ui::setApplicationArguments({"Corvane"});
    // The platform and runtime directory variables are set before this, because Qt reads them as
    // the application object is made.
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
    // Declared before the CorvaneApplication, so it is destroyed after it: the application's
    // widgets are gone before Qt ends, also when an ASSERT returns early.
    struct EndQt {
        ~EndQt() { ui::destroyApplication(); }
    } endQt;
    // Runs the main loop while waiting, since the work waited for needs that loop; a plain sleep
    // would hold it up. The result is false if the limit passes first.
    const auto wait = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        return dispatch::runMainLoopUntil(done, limit);
    };

    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    using Kind = ControlPlaneSetupPhase::Kind;
    ASSERT_TRUE(wait([&] { return library.controlPlaneSetupPhase().kind == Kind::needsApproval && setupSheet(); }, 90s))
        << guiLog();
    SetupAssistantSheet* sheet = setupSheet();
    ASSERT_NE(sheet, nullptr);
    // The sheet may have opened the page by itself once; the user closed it.
    if (QWidget* window = ui::loginItemsWindow()) window->close();
    ui::processEvents();
    // With no window left, the one that appears after the click must come from the button.
    ASSERT_EQ(ui::loginItemsWindow(), nullptr);
    ASSERT_TRUE(wait([&] { return sheetButton(sheet, SetupButton::openLoginItems) != nullptr; }, 10s));

    // The button is looked up again, not kept from the wait, because a sheet made again replaces
    // its buttons.
    sheetButton(sheet, SetupButton::openLoginItems)->click();
    ASSERT_TRUE(wait([] { return ui::loginItemsWindow() && ui::loginItemsWindow()->isVisible(); }, 10s));
    // The starting state of all three rows, against which each later change is read: two items
    // wait for approval, and the application's own is simply off.
    EXPECT_EQ(statusIn(kAgentPlist), "Needs your approval");
    EXPECT_EQ(statusIn(kHelperPlist), "Needs your approval");
    EXPECT_EQ(statusIn(std::string(launchd::MainAppService::kApprovalName)), "Off");

    // The service's switch: the setup's wait sees the item enabled and the
    // service comes up; the helper still waits, so the setup doesn't end.
    // The application's own status view reads the item held.
    EXPECT_TRUE(wait([&] { return library.serviceStatus().launchAgentStatus == "requiresApproval"; }, 30s))
        << library.serviceStatus().launchAgentStatus;
    auto* service = inLoginItems<QAbstractButton>(std::string("LoginItemSwitch:") + kAgentPlist);
    ASSERT_NE(service, nullptr);
    QTest::mouseClick(service, Qt::LeftButton);
    // The click only starts the change; the row's text is compared once the window is no longer
    // busy.
    ASSERT_TRUE(wait([] { return !ui::loginItemsWindowBusy(); }, 20s));
    EXPECT_EQ(statusIn(kAgentPlist), "On");
    ASSERT_TRUE(wait([&] { return library.serviceStatus().isReachable; }, 90s)) << guiLog();
    EXPECT_TRUE(wait([&] { return library.serviceStatus().launchAgentStatus == "enabled"; }, 30s))
        << library.serviceStatus().launchAgentStatus;
    // Checked after the service is reachable and enabled, so it shows that the helper alone holds
    // the setup back.
    EXPECT_NE(library.controlPlaneSetupPhase().kind, Kind::ready);
    EXPECT_EQ(AdminHelperClient::daemonStatus(), launchd::ServiceStatus::requiresApproval);

    // The helper's switch: approved, and the assistant finishes.
    auto* helper = inLoginItems<QAbstractButton>(std::string("LoginItemSwitch:") + kHelperPlist);
    ASSERT_NE(helper, nullptr);
    QTest::mouseClick(helper, Qt::LeftButton);
    ASSERT_TRUE(wait([] { return !ui::loginItemsWindowBusy(); }, 20s));
    EXPECT_EQ(statusIn(kHelperPlist), "On");
    EXPECT_FALSE(inLoginItems<QLabel>("LoginItemsError")->isVisible())
        << inLoginItems<QLabel>("LoginItemsError")->text().toStdString();
    EXPECT_EQ(AdminHelperClient::daemonStatus(), launchd::ServiceStatus::enabled);
    ASSERT_TRUE(wait([&] { return library.controlPlaneSetupPhase().kind == Kind::ready; }, 60s)) << guiLog();
    // Fetched again, as the sheet shown once the setup is ready need not be the earlier object.
    sheet = setupSheet();
    ASSERT_NE(sheet, nullptr);
    const SetupAssistantState state = setupAssistantState(sheet->inputs());
    // An ASSERT, because the next lines index the first two entries.
    ASSERT_GE(state.checklist.size(), 2u);
    EXPECT_EQ(state.checklist[0].icon, StepIcon::done);
    EXPECT_EQ(state.checklist[1].icon, StepIcon::done);
    EXPECT_TRUE(wait([&] { return sheetButton(sheet, SetupButton::done) != nullptr; }, 10s));

    // As the user sees them, light and dark (changed as the desktop's
    // preference changes it), 900 and 1900 px wide: every text of the page
    // and of the finished sheet whole. The main window is never narrower
    // than its minimum.
    QWidget* page = ui::loginItemsWindow();
    MainWindow* main = mainWindow();
    ASSERT_NE(main, nullptr);
    const auto switchAppearance = [](ui::Appearance appearance) {
        // The old appearance has to be read before the palette is replaced; afterwards both would
        // be equal and the widgets' own colours wouldn't be carried over.
        const ui::Appearance before = ui::appearanceOf(QApplication::palette());
        QApplication::setPalette(ui::paletteFor(appearance));
        if (before != appearance) ui::carryWidgetColours(before, appearance);
        widget_testing::settle();
    };
    for (const int asked : {900, 1900}) {
        main->resize(asked, main->height());
        page->resize(asked, page->height());
        for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            switchAppearance(appearance);
            const std::string shot = std::to_string(asked) + " " + widget_testing::appearanceName(appearance);
            EXPECT_EQ(page->width(), asked) << shot;
            // With a minimum width of 1000, for example, asking for 900 gives 1000 and asking for
            // 1900 gives 1900. The page has no such allowance and must take the asked width
            // exactly.
            EXPECT_EQ(main->width(), std::max(asked, main->minimumWidth())) << shot;
            // Compared with an empty list instead of tested for emptiness, so a failure prints the
            // texts that were cut off.
            EXPECT_EQ(widget_testing::textsNotWhole(page), std::vector<std::string>{}) << shot;
            EXPECT_EQ(widget_testing::textsNotWhole(sheet), std::vector<std::string>{}) << shot;
            widget_testing::saveScreenshot(page, "login-items", "login-items-" + std::to_string(asked), appearance);
            // Named by the width the window really took, which can be more than the one asked for.
            widget_testing::saveScreenshotWithSheet(main, sheet, "login-items",
                                                    "setup-ready-" + std::to_string(main->width()), appearance);
        }
    }
    switchAppearance(ui::Appearance::light);

    // "Done" with "Open Corvane at login" on registers the application's
    // item: the page, asked for again, shows it on.
    EXPECT_EQ(statusIn(std::string(launchd::MainAppService::kApprovalName)), "Off");
    sheetButton(sheet, SetupButton::done)->click();
    // Waited for and read through a new MainAppService, so the registered state itself is checked,
    // not what the sheet shows.
    ASSERT_TRUE(wait([&] { return launchd::MainAppService().status() == launchd::ServiceStatus::enabled; }, 20s))
        << guiLog();
    // Asking for the page again brings its rows up to date with the registration, which was made
    // outside the page.
    launchd::openSystemSettingsLoginItems();
    ui::processEvents();
    EXPECT_EQ(statusIn(std::string(launchd::MainAppService::kApprovalName)), "On");
    EXPECT_TRUE(inLoginItems<QAbstractButton>("LoginItemSwitch:" + std::string(launchd::MainAppService::kApprovalName))
                    ->isChecked());
}

}  // namespace
}  // namespace corvane::app
