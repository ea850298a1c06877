// The status item on the offscreen platform: no tray, no item; the item's
// picture and the VM badges; the menu drawn from its data, with screenshots
// in the light and the dark appearance. And on a desktop of the test's own
// (a virtual X server, a private session bus and the test's tray host): the
// item is the desktop's tray item, its menu as the tray shows it.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/library/menu_bar.h"
#include "app/shell/widgets/status_item.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/desktop_session.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;
using ui::Appearance;

// Makes one VM entry with a fresh random id, so two records of the same name remain distinct.
MenuBarRecord record(const std::string& name, VMRuntimeState state, OSKind os, std::optional<std::string> address)
{
    MenuBarRecord entry;
    entry.id = UUID::random();
    entry.name = name;
    entry.state = state;
    entry.os = os;
    // The badge test later looks for "linux" in the icon cache, so these names double as cache
    // keys.
    entry.iconName = os == OSKind::macOS ? "macos" : "linux";
    entry.guestIPAddress = std::move(address);
    return entry;
}

// How far apart two colours are, channel by channel.
int distance(QColor a, QColor b)
{
    // The largest difference on a single channel, so a bound of 8 holds for red, green and blue
    // alike. For (10, 200, 30) and (14, 190, 30) it is 10. Alpha is not compared.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// A bundle of the test's own with the tree's icons, as the running one.
void useIconBundle()
{
    // HOME must be set, since a path can't be made from a null pointer.
    const auto bundle = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
    const auto resources = bundle / "Contents" / "Resources";
    std::filesystem::create_directories(resources / "Icons");
    // The fixture runs this before each test with the same HOME, so files from the previous run
    // have to be overwritten.
    std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / "AppIcon.svg", resources / "AppIcon.svg",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy(CORVANE_UI_ICONS_DIR, resources / "Icons",
                          std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    app_bundle_testing::setMainBundlePath(bundle);
    ui::IconLibrary::setShared(ui::IconLibrary({resources / "Icons"}));
    // Both caches outlive a single test. Emptying them makes the next lookup load from this
    // bundle, and the cache counts checked further down depend on it.
    guestIconImageCache().removeAllObjects();
    guestIconSmallImageCache().removeAllObjects();
}

// Gives each test a controller over a library made of plain members: records_ is what the library
// holds and performed_ collects what the menu asked it to do. The Qt application is shared by the
// whole suite, while the bundle, controller, defaults and appearance are set up or put back around
// every test.
class StatusItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    void SetUp() override
    {
        useIconBundle();
        controller_.setDefaults(&defaults_);
        MenuBarController::Library library;
        // Reads records_ at the moment of the call, so a test may assign the records after the
        // item is installed.
        library.records = [this] { return records_; };
        library.serviceIsStarting = [] { return false; };
        // Keeps only the kind of action, in the order of the calls; the VM's id is dropped.
        library.perform = [this](MenuBarVMAction action, const UUID&) { performed_.push_back(action); };
        controller_.attach(std::move(library));
    }
    void TearDown() override
    {
        // A null function clears the override, so trayAvailable() asks Qt again.
        StatusItem::setTrayAvailableForTesting(nullptr);
        // The controller lets go of the library and the defaults before the defaults' domain is
        // removed.
        controller_.reset();
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        defaults_.removeDomain();
        // Undoes the dark appearance that a test's last pass may have left behind.
        widget_testing::setAppearance(Appearance::light);
    }

    // Declared before the controller, which is given a pointer to it, and so destroyed after it.
    platform::UserDefaults defaults_{"com.halvorn.corvane.status-item-test"};
    MenuBarController controller_;
    std::vector<MenuBarRecord> records_;
    std::vector<MenuBarVMAction> performed_;
};

TEST_F(StatusItemTest, WithoutATrayThereIsNoItemAndTheLogSaysSoOnce)
{
    // install() logs the line once per process, so this test needs to be the first in its process
    // to install without a tray.
    StatusItem::setTrayAvailableForTesting([] { return false; });
    const auto before = platform::tryReadFile(guiLogPath()).value_or("");
    StatusItem item(controller_);
    EXPECT_FALSE(item.install());
    EXPECT_FALSE(item.install());
    EXPECT_EQ(item.trayIcon(), nullptr);
    // Cuts off what the log held before, so lines from earlier runs don't count.
    const auto log = platform::tryReadFile(guiLogPath()).value_or("").substr(before.size());
    const std::string line = "The desktop has no tray, so Corvane shows no menu-bar item.";
    ASSERT_NE(log.find(line), std::string::npos);
    // The second search starts one character after the first hit, so it finds only a further copy
    // of the line.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST_F(StatusItemTest, WithATrayTheItemCarriesTheIconTheTooltipAndTheMenu)
{
    // The offscreen platform needs the override here to get past the check in install().
    StatusItem::setTrayAvailableForTesting([] { return true; });
    StatusItem item(controller_);
    ASSERT_TRUE(item.install());
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_EQ(item.trayIcon()->toolTip(), "Corvane");
    EXPECT_FALSE(item.trayIcon()->icon().isNull());
    EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
    // Set only after install(), so the entry checked below proves that the records are read when
    // the menu opens and not when the item is made.
    records_ = {record("Dev", VMRuntimeState::running, OSKind::linux, std::nullopt)};
    // Opening the menu draws it afresh from the data.
    emit item.menu()->aboutToShow();
    ASSERT_FALSE(item.menu()->actions().isEmpty());
    // With a single record the summary uses the singular "VM"; the test with three records expects
    // "VMs".
    EXPECT_EQ(item.menu()->actions()[0]->text(), "1 of 1 VM running");
    // The tray icon is gone at once, while the StatusItem itself lives on to the end of the test.
    item.remove();
    EXPECT_EQ(item.trayIcon(), nullptr);
}

TEST_F(StatusItemTest, TheItemsPictureIs22PointsSquare)
{
    const QImage image = statusItemImage();
    // The default scale is 2.0, so the image has 44 pixels a side and reports 22 points.
    EXPECT_EQ(image.deviceIndependentSize(), QSizeF(22, 22));
    // The icon fills it: its middle is drawn.
    EXPECT_GT(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 0);
}

TEST_F(StatusItemTest, ABadgeIsTheGuestIconWithANinePointDotInTheLowerRightCorner)
{
    // Both appearances are tried because the dot's colour and its rim are looked up per
    // appearance.
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const auto badge = MenuBarController::vmBadge(record("Dev", VMRuntimeState::running, OSKind::linux, {}));
        // At scale 2.0 pixel p starts at point p / 2. Pixel 35 is thus at 17.5, the middle of the
        // dot's span from 13 to 22; pixel 27 is at 13.5, within the rim; and pixel 23 is at 11.5,
        // to the left of the dot.
        const QImage image = vmBadgeImage(badge, appearance, 2.0);
        EXPECT_EQ(image.deviceIndependentSize(), QSizeF(22, 22));
        // The dot spans 13 to 22 points: its middle in the state's colour,
        // its rim in the window's background.
        const QColor green = ui::namedColour(ui::NamedColour::systemGreen, appearance);
        EXPECT_LE(distance(image.pixelColor(35, 35), green), 8);
        const QColor background = ui::namedColour(ui::NamedColour::windowBackground, appearance);
        // The bound is wider than for the middle, since smoothing at the dot's edges may blend
        // neighbouring colours into the narrow rim.
        EXPECT_LE(distance(image.pixelColor(27, 35), background), 40);
        // Left of and above the dot there is nothing of it.
        EXPECT_GT(distance(image.pixelColor(23, 35), green), 8);
    }
    // The guest icon was loaded once and cached.
    EXPECT_TRUE(guestIconImageCache().object("linux"));
}

TEST_F(StatusItemTest, AnIconThatDoesntLoadGivesTheSymbolOfTheGuest)
{
    // Built by hand rather than through vmBadge(), so that the icon name can be one that no file
    // has.
    MenuBarBadge badge;
    badge.iconName = "no-such-icon";
    badge.fallbackSymbol = "terminal.fill";
    // Pixel (10, 10) is 5 points in from the corner, well outside the dot that starts at 13, so
    // anything drawn there comes from the symbol.
    const QImage image = vmBadgeImage(badge, Appearance::light, 2.0);
    // The symbol's top left part is drawn; nothing was cached.
    EXPECT_GT(image.pixelColor(10, 10).alpha(), 0);
    // A failed lookup leaves no entry behind under that name.
    EXPECT_FALSE(guestIconImageCache().object("no-such-icon"));
}

TEST_F(StatusItemTest, TheGuestIconCachesFillOnDemand)
{
    // SetUp() has emptied the caches, so nothing is there before the first request.
    EXPECT_FALSE(guestIconSmallImageCache().object("macos"));
    const auto small = guestIconSmallImage("macos");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(16, 16));
    // The small copy's miss loaded the full-size image too.
    EXPECT_TRUE(guestIconImageCache().object("macos"));
    // Unknown names give no image and add nothing, which is why both counts below stay at 1, for
    // "macos" alone.
    EXPECT_EQ(guestIconImage("missing"), std::nullopt);
    EXPECT_EQ(guestIconSmallImage("missing"), std::nullopt);
    EXPECT_EQ(guestIconImageCache().count(), 1u);
    EXPECT_EQ(guestIconSmallImageCache().count(), 1u);
}

TEST_F(StatusItemTest, TheMenuWithARunningAStoppedAndASuspendingVM)
{
    // The three states give three shapes of submenu: one with the running VM's actions, one for a
    // stopped VM, and one that offers only a disabled "Working…".
    records_ = {record("Dev", VMRuntimeState::running, OSKind::linux, "192.168.64.7"),
                record("Tahoe", VMRuntimeState::stopped, OSKind::macOS, std::nullopt),
                record("Build", VMRuntimeState::suspending, OSKind::linux, std::nullopt)};
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        // renderMenu() takes the appearance from the application's palette, so it has to be set
        // before the menu is drawn.
        widget_testing::setAppearance(appearance);
        QMenu menu;
        renderMenu(&menu, controller_.rebuildMenu());
        const auto actions = menu.actions();
        // The summary, three VMs, a separator, "Open Corvane", "New VM…", one more entry and "Quit
        // Corvane" make nine, so the VMs are at 1 to 3 in the order of the records.
        ASSERT_EQ(actions.size(), 9);
        EXPECT_EQ(actions[0]->text(), "1 of 3 VMs running");
        EXPECT_FALSE(actions[0]->isEnabled());
        EXPECT_TRUE(actions[4]->isSeparator());
        EXPECT_EQ(actions[5]->text(), "Open Corvane");
        EXPECT_EQ(actions[6]->text(), QString::fromUtf8("New VM\u2026"));
        EXPECT_EQ(actions[8]->text(), "Quit Corvane");
        // Each VM entry has a badge, which menuIcon() turns into its icon.
        for (int i = 1; i <= 3; ++i) {
            EXPECT_FALSE(actions[i]->icon().isNull());
        }

        QMenu* running = actions[1]->menu();
        ASSERT_NE(running, nullptr);
        const auto runningActions = running->actions();
        ASSERT_EQ(runningActions.size(), 7);
        EXPECT_EQ(runningActions[0]->text(), QString::fromUtf8("Running \u00B7 Linux \u00B7 192.168.64.7"));
        EXPECT_EQ(runningActions[3]->text(), "Pause");
        // Runs the copied item action just as a click would, and ends in the library's perform
        // function. It happens once per appearance, hence the two pauses expected at the end.
        runningActions[3]->trigger();

        QMenu* suspending = actions[3]->menu();
        ASSERT_NE(suspending, nullptr);
        const auto suspendingActions = suspending->actions();
        ASSERT_EQ(suspendingActions.size(), 4);
        EXPECT_EQ(suspendingActions[2]->text(), QString::fromUtf8("Working\u2026"));
        // While the VM is between states the entry only informs and can't be chosen.
        EXPECT_FALSE(suspendingActions[2]->isEnabled());
        EXPECT_EQ(suspendingActions[3]->text(), "Show in Library");

        // The menu is never opened here, so it has no laid-out size until this call gives it one
        // for the screenshot.
        menu.adjustSize();
        widget_testing::saveScreenshot(&menu, "shell", "menu-bar-menu", appearance);
        const std::pair<QMenu*, const char*> submenus[] = {{running, "menu-bar-running-vm"},
                                                           {actions[2]->menu(), "menu-bar-stopped-vm"},
                                                           {suspending, "menu-bar-suspending-vm"}};
        for (const auto& [submenu, name] : submenus) {
            submenu->adjustSize();
            const auto file = widget_testing::saveScreenshot(submenu, "shell", name, appearance);
            EXPECT_TRUE(std::filesystem::exists(file));
        }
    }
    // Nothing but the two triggered entries may have reached the library; drawing the menus must
    // not run an action.
    EXPECT_EQ(performed_, (std::vector<MenuBarVMAction>{MenuBarVMAction::pause, MenuBarVMAction::pause}));
}

// ----- On a desktop of the test's own ---------------------------------------------------

// This test program, run again as the program that shows the item: with the
// phase "tray" or "noTray" in this variable.
constexpr const char* kTrayPhase = "CORVANE_STATUS_ITEM_DESKTOP_PHASE";
// Has to match the suite and test name below exactly. If the test is renamed and this isn't, the
// program started with this filter doesn't run it and never reports.
constexpr const char* kTrayTest = "StatusItemOnADesktop.TheItemIsTheTraysAndItsMenuIsThePartsWhereTheDesktopHasOne";

// Sends one JSON object per line to the waiting test. It writes to the descriptor directly, so no
// stdio buffer holds the line back. ASSERT_EQ needs a function that returns void, and a short
// write counts as a failure.
void say(const nlohmann::json& line)
{
    const std::string text = line.dump() + "\n";
    ASSERT_EQ(::write(STDOUT_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The program with the item: the application on the X server, the item
// installed (twice, as the controller may), then the item kept until the
// test closes this program's input. It says whether the item is there, how
// often the log gave the no-tray line, and each action a menu entry ran.
void showTheItemUntilTheInputCloses()
{
    // The arguments are set before the application is created from them.
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
    useIconBundle();
    // The lambdas below hold this list by reference, so it has to stay in scope for as long as the
    // controller can call them.
    const std::vector<MenuBarRecord> records{record("Dev", VMRuntimeState::running, OSKind::linux, "192.168.64.7"),
                                             record("Tahoe", VMRuntimeState::stopped, OSKind::macOS, std::nullopt)};
    platform::UserDefaults defaults("com.halvorn.corvane.status-item-desktop-test");
    MenuBarController controller;
    controller.setDefaults(&defaults);
    MenuBarController::Library library;
    library.records = [&] { return records; };
    library.serviceIsStarting = [] { return false; };
    // Reports the action as its number together with the VM's name, found through the id. The
    // waiting test compares both, which shows that the click reached the right VM.
    library.perform = [&](MenuBarVMAction action, const UUID& id) {
        for (const auto& entry : records)
            if (entry.id == id) say({{"performed", static_cast<int>(action)}, {"vm", entry.name}});
    };
    controller.attach(std::move(library));

    const std::string line = "The desktop has no tray, so Corvane shows no menu-bar item.";
    const auto before = platform::tryReadFile(guiLogPath()).value_or("");
    StatusItem item(controller);
    const bool installed = item.install();
    // With a tray the second call finds the item in place and returns true; without one it fails
    // again but logs no second line.
    EXPECT_EQ(item.install(), installed);
    const auto log = platform::tryReadFile(guiLogPath()).value_or("").substr(before.size());
    int said = 0;
    // Each search resumes one character after the last hit, so all copies of the line are counted.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++said;
    // The waiting test reads this line first, so it has to come before any report of an action.
    say({{"installed", installed}, {"noTrayLines", said}});
    // Descriptor 3 must have been opened by whoever started this program. It gets its line only
    // once the item's fate is settled and reported.
    ASSERT_EQ(::write(3, "ready\n", 6), 6);
    ::close(3);

    bool inputClosed = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        // A result of 0 is the end of the input and a negative one an error; either ends the wait.
        // Bytes that do arrive are read and dropped.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            // A closed input stays readable, so the notifier would go on firing if it weren't
            // switched off.
            input.setEnabled(false);
            inputClosed = true;
        }
    });
    // The limit ends the program even if the test that started it never closes the input.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return inputClosed; }, std::chrono::seconds(240)));
    // The tray icon and the menu are widgets' parts that need a living application, so they go
    // before destroyApplication(). The StatusItem's destructor, which runs later, then finds
    // nothing left to remove.
    item.remove();
    controller.reset();
    defaults.removeDomain();
    ui::IconLibrary::resetShared();
    app_bundle_testing::setMainBundlePath(std::nullopt);
    ui::destroyApplication();
}

// Flattens one level of a menu into its labels, with a dash for each separator, so that order and
// grouping can be compared in one step.
std::vector<std::string> labels(const nlohmann::json& entries)
{
    std::vector<std::string> found;
    for (const auto& entry : entries) found.push_back(entry["separator"].get<bool>() ? "—" : entry["label"].get<std::string>());
    return found;
}

// Returns a reference into `entries`, which must therefore outlive it. An unknown label gives a
// disabled entry without children, so that a comparison fails rather than the lookup of a key.
const nlohmann::json& entryLabelled(const nlohmann::json& entries, const std::string& label)
{
    for (const auto& entry : entries)
        if (entry["label"] == label) return entry;
    static const nlohmann::json none = nlohmann::json::object({{"label", ""}, {"enabled", false}, {"children", nlohmann::json::array()}});
    return none;
}

nlohmann::json parsed(const std::optional<std::string>& line)
{
    // No line gives a null value and unreadable text a discarded one, without an exception.
    // Neither equals the expected object, so the comparison reports the failure.
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

TEST(StatusItemOnADesktop, TheItemIsTheTraysAndItsMenuIsThePartsWhereTheDesktopHasOne)
{
    // The same test plays two parts. Started normally it sets up the desktop and runs this
    // executable again; the copy finds the variable set and shows the item instead. The variable's
    // value is not looked at: what differs between the phases is whether a tray host is on the
    // bus.
    if (const char* phase = std::getenv(kTrayPhase)) {
        (void)phase;
        return showTheItemUntilTheInputCloses();
    }
    testing::VirtualDisplay display;
    if (!display.reasonUnavailable().empty()) GTEST_SKIP() << "No virtual display: " << display.reasonUnavailable();
    testing::PrivateSessionBus bus;
    if (!bus.reasonUnavailable().empty()) GTEST_SKIP() << "No private session bus: " << bus.reasonUnavailable();
    // An empty WAYLAND_DISPLAY and the xcb platform keep the program on the virtual X display,
    // even when the tests are run from a Wayland session.
    const std::vector<std::string> onTheDisplay{"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                                                "WAYLAND_DISPLAY="};
    auto environment = [&](const char* phase) {
        auto variables = onTheDisplay;
        variables.push_back(std::string(kTrayPhase) + "=" + phase);
        return variables;
    };
    const std::vector<std::string> arguments{"--gtest_filter=" + std::string(kTrayTest)};
    // The path of the running executable itself, whatever its name or directory.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");

    // No tray on the desktop: no item, and the log says so once.
    {
        // This phase has to come before the tray host is started, because both phases use the same
        // bus. The block ends the program before the next one begins.
        testing::SessionProgram program(self, arguments, bus.address(), environment("noTray"));
        ASSERT_EQ(program.reasonUnavailable(), "");
        const auto said = parsed(program.nextLine(60'000));
        EXPECT_EQ(said, (nlohmann::json{{"installed", false}, {"noTrayLines", 1}}));
        EXPECT_EQ(program.finish(), 0);
    }

    // The desktop's tray host on the bus: the item registers with it.
    testing::SessionProgram host(CORVANE_TEST_DESKTOP_HOST, {"--tray"}, bus.address());
    ASSERT_EQ(host.reasonUnavailable(), "");
    // Started after the host, so that install() already finds a tray.
    testing::SessionProgram program(self, arguments, bus.address(), environment("tray"));
    ASSERT_EQ(program.reasonUnavailable(), "");
    EXPECT_EQ(parsed(program.nextLine(60'000)), (nlohmann::json{{"installed", true}, {"noTrayLines", 0}}));
    const auto registered = parsed(host.nextAnnouncement());
    ASSERT_TRUE(registered.contains("registered")) << registered;

    const auto items = parsed(host.ask("items"));
    ASSERT_EQ(items["items"].size(), 1u) << items;
    const auto& shown = items["items"][0];
    // Ties the item in the host's list to the one that announced itself, so no other item can
    // satisfy the checks that follow.
    EXPECT_EQ(shown["service"], registered["registered"]);
    EXPECT_EQ(shown["toolTip"], "Corvane");
    EXPECT_EQ(shown["status"], "Active");
    EXPECT_TRUE(shown["hasIcon"].get<bool>());

    // Opened by the tray, the menu is drawn from the library's records.
    const auto menu = parsed(host.ask("menu"));
    ASSERT_TRUE(menu.contains("menu")) << menu;
    const auto& entries = menu["menu"];
    // Two records give eight entries, and the summary counts only "Dev" as running.
    EXPECT_EQ(labels(entries), (std::vector<std::string>{"1 of 2 VMs running", "Dev", "Tahoe", "—", "Open Corvane",
                                                         "New VM\u2026", "—", "Quit Corvane"}));
    EXPECT_FALSE(entryLabelled(entries, "1 of 2 VMs running")["enabled"].get<bool>());
    EXPECT_TRUE(entryLabelled(entries, "Open Corvane")["enabled"].get<bool>());
    EXPECT_EQ(labels(entryLabelled(entries, "Dev")["children"]),
              (std::vector<std::string>{"Running \u00B7 Linux \u00B7 192.168.64.7", "—", "Open Window", "Pause",
                                        "Suspend", "Shut Down", "Show in Library"}));
    // The first child is the status line, which only informs and so is disabled.
    EXPECT_FALSE(entryLabelled(entries, "Dev")["children"][0]["enabled"].get<bool>());
    EXPECT_EQ(labels(entryLabelled(entries, "Tahoe")["children"]),
              (std::vector<std::string>{"Stopped \u00B7 macOS", "—", "Start", "Show in Library"}));

    // A click in the tray's menu runs the entry's action.
    EXPECT_EQ(parsed(host.ask("click Tahoe/Start")), (nlohmann::json{{"clicked", "Tahoe/Start"}}));
    // The answer comes from the other program: the click went over the bus to its menu entry, then
    // through the controller to the perform function, which printed this line.
    EXPECT_EQ(parsed(program.nextLine(60'000)),
              (nlohmann::json{{"performed", static_cast<int>(MenuBarVMAction::start)}, {"vm", "Tahoe"}}));
    EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace corvane::app
