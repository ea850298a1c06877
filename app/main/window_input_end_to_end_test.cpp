// The application's windows on an X display of the test's own (Xvfb), as a
// person meets them: the main window and the VM page as the program's
// assembly makes them, over a library the test sets (the control service is
// the scripted stand-in, which answers the views' requests), with the built
// tree's guest icons and symbols. The pointer and the wheel are X's own
// (its test extension, driven from a child process), so Qt delivers them as
// it does a mouse's; what another program pastes is read with xclip.
//
// Each test runs this program again in a child on that display (the Qt
// application is made once per process, and the guest icon set is read once
// per process); the outer test starts and ends the X server, by its pid.
// Skipped, saying why, without Xvfb, python3 with X's test extension, or
// (for the clipboard) xclip.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/create/widgets/create_vm_sheet.h"
#include "app/detail/vm_page.h"
#include "app/detail/widgets/page/vm_detail_page.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/service_copy_testing.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/testsupport/installed_copy.h"
#include "app/testsupport/scripted_service.h"
#include "app/testsupport/x_server.h"
#include "app/viewkit/guest_icon_picker.h"
#include "app/viewkit/guest_icons.h"
#include "base/date.h"
#include "models/config/cloud_init_config.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/user_defaults.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/requests/protocol_coder.h"

// A namespace of its own: the folder's tests are compiled in batches.
namespace corvane::app::window_input_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;

const fs::path kBuiltBundle = CORVANE_APP_BUNDLE;

// X's test extension from a child process (Python's ctypes over the client
// libraries x11-utils brings): the pointer moved to (x, y) of the screen,
// then the wheel turned `notches` (down when positive: button 5, up: 4).
constexpr const char* kWheelScript = R"py(
import ctypes, os, sys
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestQueryExtension.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 4
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
if sys.argv[1] == "check":
    sys.exit(0)
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("the X display %r refused the connection" % os.environ.get("DISPLAY"))
numbers = [ctypes.c_int() for _ in range(4)]
if not xtst.XTestQueryExtension(display, *[ctypes.byref(n) for n in numbers]):
    sys.exit("the X server has no test extension")
x, y, notches = (int(argument, 0) for argument in sys.argv[1:4])
xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
x11.XSync(display, 0)
button = 5 if notches > 0 else 4
for _ in range(abs(notches)):
    xtst.XTestFakeButtonEvent(display, button, 1, 0)
    xtst.XTestFakeButtonEvent(display, button, 0, 0)
x11.XSync(display, 0)
x11.XCloseDisplay(display)
)py";

bool wheelAvailable()
{
    if (!programInstalled("python3")) return false;
    return platform::runProcess("/usr/bin/python3", {"-c", kWheelScript, "check"}, {}).exitStatus == 0;
}

// The Qt loop and the main queue turned until `done` (X's events arrive
// through Qt's loop).
bool until(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    return dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return done();
        },
        limit);
}

// The events X has for us, handled: a round trip of our own with the server
// (a repaint), then a few turns of the loop.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        ui::processEvents();
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
    }
}

// The wheel turned over the screen point `at`; what went wrong otherwise.
std::optional<std::string> turnWheel(QPoint at, int notches)
{
    const auto run = platform::runProcess(
        "/usr/bin/python3", {"-c", kWheelScript, std::to_string(at.x()), std::to_string(at.y()), std::to_string(notches)},
        {});
    settle();
    if (run.exitStatus == 0) return std::nullopt;
    return "exit status " + std::to_string(run.exitStatus) + ": " + run.standardError;
}

class WindowInputEndToEnd : public ::testing::Test {
protected:
    // Outside: an X server of the test's own, and this test run again in a
    // child on it under a HOME of its own.
    void runOnDisplay(const std::string& name, bool needsClipboardReader = false)
    {
        if (!programInstalled("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        if (!wheelAvailable())
            GTEST_SKIP() << "python3 or X's test extension (libXtst.so.6, with x11-utils) isn't installed";
        if (needsClipboardReader && !programInstalled("xclip")) GTEST_SKIP() << "xclip is not installed (package xclip)";
        const corvane::testing::TempHome home;
        XServer server;
        const auto display = server.start("1600x1000x24");
        ASSERT_TRUE(display) << server.report();
        const OutsideTheDesktop outside;
        ::setenv("DISPLAY", display->c_str(), 1);
        const InsideRun run =
            runInsideCopy(fs::read_symlink("/proc/self/exe"), "WindowInputEndToEnd." + name, std::nullopt, 120s);
        ::unsetenv("DISPLAY");
        EXPECT_TRUE(run.started);
        EXPECT_TRUE(run.ended) << run.stacks;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "status " << run.status << "\n" << server.report();
    }
};

// ----- Inside the child --------------------------------------------------------------------

const UUID kMac = *UUID::parse("5C4E0000-0000-4000-8000-000000000071");
const UUID kLinux = *UUID::parse("5C4E0000-0000-4000-8000-000000000072");

LibraryRecord recordOf(const UUID& id, std::string name, OSKind os, VMRuntimeState state)
{
    LibraryRecord record;
    record.config.id = id;
    record.config.name = std::move(name);
    record.config.os = os;
    record.config.cpuCount = 2;
    record.config.memoryMB = 4096;
    record.config.diskSizeGB = 64;
    record.state = state;
    record.bundlePath = "/home/dev/VMs/" + record.config.name + ".corvane";
    return record;
}

// A stopped macOS VM (the widest set of controls) and a running Linux
// development VM, both starting at login, with long names; the running one
// on an older runner (the header's update note) and its guest reporting an
// interface.
std::vector<LibraryRecord> records()
{
    auto mac = recordOf(kMac, "macOS Sequoia Build Workstation for the Release Team", OSKind::macOS,
                        VMRuntimeState::stopped);
    mac.config.autoStart = true;
    mac.config.macAddress = "52:54:00:5c:4e:71";
    auto linux = recordOf(kLinux, "Ubuntu Development Box of the Platform Group", OSKind::linux,
                          VMRuntimeState::running);
    linux.config.autoStart = true;
    linux.config.iconName = "ubuntu";
    linux.config.macAddress = "52:54:00:5c:4e:72";
    linux.runnerStartedAt = Date::now().addingSeconds(-2 * 3600.0);
    linux.runnerVersion = CorvaneProtocolCoder::currentBuild() + " (before)";
    CloudInitConfig cloudInit;
    cloudInit.username = "dev";
    linux.config.cloudInit = cloudInit;
    return {mac, linux};
}

// The application's start inside the child: the Qt application on the
// display, the built tree's guest icons and symbols, and a library over the
// scripted service with the records above.
struct Application {
    ApplicationRun run{true};
    testing::ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.window-input-test"};
    std::unique_ptr<VMLibrary> library;

    Application()
    {
        // No alert is expected: one that comes up is named on the standard
        // error and answered with its cancelling button (else its first).
        ui::setAlertResponder([this](const ui::Alert& alert) -> std::optional<std::string> {
            std::string asked;
            for (const auto& request : service.received()) asked += " " + request.kind;
            ADD_FAILURE() << "an alert came up: " << alert.messageText << " " << alert.informativeText
                          << "; the service was asked:" << asked;
            if (alert.buttonTitles.empty()) return std::nullopt;
            if (alert.cancelButton && *alert.cancelButton < alert.buttonTitles.size())
                return alert.buttonTitles[*alert.cancelButton];
            return alert.buttonTitles.front();
        });
        // The image list the New Virtual Machine sheet asks for: one image of
        // the catalogue.
        CloudImagesPayload images;
        CloudImageCatalogEntry ubuntu;
        ubuntu.id = "ubuntu-26.04";
        ubuntu.name = "Ubuntu 26.04 LTS";
        ubuntu.family = "ubuntu";
        images.catalog = {ubuntu};
        service.answer("cloudImages", testing::ScriptedService::Answer::payload(images));
        app_bundle_testing::setMainBundlePath(kBuiltBundle);
        ui::IconLibrary::setShared(ui::bundleIconLibrary(kBuiltBundle));
        defaults.removeDomain();
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.needsEULAAcceptance = [] { return false; };
        environment.after = [](double, std::function<void()>) {};
        environment.isApplicationActive = [] { return true; };
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.refreshServiceStatus = [](double) -> asio::awaitable<void> { co_return; };
        environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
        environment.refreshFirewallStatus = [](bool) -> asio::awaitable<void> { co_return; };
        environment.refreshCloudImages = [] {};
        environment.refreshSnapshots = [](const UUID&) {};
        environment.reloadLibrary = [](bool) {};
        environment.refreshVMStates = [] {};
        library = std::make_unique<VMLibrary>(std::move(environment));
        library->setConnectionPhase(ControlPlaneConnectionPhase::connected);
        library->setRecords(records());
        library->setVMOrder({kMac, kLinux});
        VMGuestNetworkPayload guest;
        guest.vmID = kLinux.string();
        guest.state = "running";
        guest.live = true;
        guest.toolsConnected = true;
        GuestNICPayload nic;
        nic.name = "enp0s1";
        nic.macAddress = "52:54:00:5c:4e:72";
        GuestIPAddressPayload address;
        address.address = "192.168.64.23";
        address.prefixLength = 24;
        nic.ipv4 = {address};
        nic.isUp = true;
        guest.nics = {nic};
        library->setGuestNetworks({{kLinux, guest}});
    }
    ~Application()
    {
        settle();
        library.reset();
        service.stop();
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        ui::setAlertResponder(nullptr);
    }
    void select(const UUID& id)
    {
        library->setSidebarCategory(SidebarCategory::vms);
        library->setSelectedVMID(id);
        library->setVMDetailTab(VMDetailTab::overview);
    }
};

// The program's main window on the display, shown at `width`.
std::unique_ptr<MainWindow> mainWindow(VMLibrary& library, int width)
{
    auto window = std::make_unique<MainWindow>(library, makeWindowHooks(library));
    window->move(0, 0);
    window->resize(width, 750);
    window->show();
    until([&] { return window->isVisible(); });
    settle();
    return window;
}

// The program's VM page in a window whose toolbar holds, as the main
// window's does, the sidebar's two items first: a window narrower than the
// main window's minimum, as the page meets it on a small screen.
struct PageWindow {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    VMDetailPage* page = nullptr;

    PageWindow(VMLibrary& library, int width)
    {
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* toolbar = new QToolBar(window.get());
        toolbar->setObjectName("SidebarToolbar");
        toolbar->setIconSize(QSize(16, 16));
        toolbar->addAction("Toggle Sidebar");
        toolbar->addAction("Refresh");
        layout->addWidget(toolbar);
        page = dynamic_cast<VMDetailPage*>(vmDetailPageFactory({})(library, window.get()));
        layout->addWidget(page, 1);
        window->move(0, 0);
        window->resize(width, 700);
        window->show();
        until([&] { return window->isVisible() && page->toolbarItemsShown(); });
        settle();
    }
};

// The VM page the main window shows (the page has no meta-object of its own).
VMDetailPage* pageIn(QWidget* window)
{
    for (QWidget* child : window->findChildren<QWidget*>())
        if (auto* page = dynamic_cast<VMDetailPage*>(child)) return page;
    return nullptr;
}

// Names a widget for a failure's message.
std::string described(const QWidget* widget)
{
    if (!widget) return "nothing";
    return std::string(widget->metaObject()->className()) + " \"" + widget->objectName().toStdString() + "\" at " +
           std::to_string(widget->mapToGlobal(QPoint(0, 0)).x()) + "," + std::to_string(widget->mapToGlobal(QPoint(0, 0)).y());
}

std::string rectText(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// What of the page's toolbar items is not whole inside `window`: every item
// shown lies inside the window and the toolbar's host; every tab of the
// picker shows its whole title; the name is whole or cut with its whole
// text in the tooltip; every control of the record can be reached, as a
// button or in the overflow menu.
std::vector<std::string> toolbarProblems(QWidget* window, VMDetailPage* page, const LibraryRecord& record)
{
    std::vector<std::string> problems;
    QWidget* host = page->toolbarHost();
    const int width = window->width();
    const auto within = [&](QWidget* widget) {
        const QRect inWindow(widget->mapTo(window, QPoint(0, 0)), widget->size());
        const QRect inHost(widget->mapTo(host, QPoint(0, 0)), widget->size());
        return window->rect().contains(inWindow) && host->rect().contains(inHost);
    };
    const std::string at = " at " + std::to_string(width) + " px";
    for (QAbstractButton* button : host->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window)) continue;
        const std::string title = button->text().isEmpty() ? button->objectName().toStdString() : button->text().toStdString();
        if (!within(button))
            problems.push_back(title + " leaves the window" + at + ": " +
                               rectText(QRect(button->mapTo(window, QPoint(0, 0)), button->size())));
        const auto* tool = qobject_cast<QToolButton*>(button);
        const bool textShown = !button->text().isEmpty() && !(tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly);
        if (textShown && QFontMetrics(button->font()).horizontalAdvance(button->text()) > button->width())
            problems.push_back(title + " is cut" + at);
    }
    for (const auto tab : tabPicker(record).tabs) {
        bool shown = false;
        for (auto* segment : host->findChildren<QPushButton*>("TabSegment"))
            if (segment->text().toStdString() == detailTabTitle(tab) && segment->isVisibleTo(window) && within(segment))
                shown = true;
        if (!shown) problems.push_back("the tab " + std::string(detailTabTitle(tab)) + " isn't whole" + at);
    }
    auto* name = host->findChild<QLabel*>("HeaderName");
    if (!name || !name->isVisibleTo(window)) {
        problems.push_back("no name" + at);
    } else {
        if (!within(name)) problems.push_back("the name leaves the window" + at);
        const bool whole = QFontMetrics(name->font()).horizontalAdvance(name->text()) <= name->contentsRect().width();
        if (!whole && name->toolTip() != name->text()) problems.push_back("the name is cut without its tooltip" + at);
        if (name->text().toStdString() != record.config.name) problems.push_back("the name isn't the VM's" + at);
    }
    auto* overflow = host->findChild<QToolButton*>("ToolbarOverflow");
    std::vector<std::string> controls;
    for (const auto& control : lifecycleControls(record).buttons) controls.push_back(control.title);
    controls.emplace_back("Reveal");
    for (const auto& title : controls) {
        bool reachable = false;
        for (auto* button : host->findChildren<QToolButton*>())
            if (button->text().toStdString() == title && button->isVisibleTo(window) && within(button)) reachable = true;
        if (!reachable && overflow && overflow->isVisibleTo(window) && within(overflow) && overflow->menu())
            for (QAction* item : overflow->menu()->actions())
                if (item->text().toStdString() == title) reachable = true;
        if (!reachable) problems.push_back(title + " can't be reached" + at);
    }
    return problems;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The New Virtual Machine sheet the main window opened from the library's flag.
QDialog* openCreateSheet(VMLibrary& library)
{
    library.setPresentCreateSheet(true);
    QDialog* sheet = nullptr;
    until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == "CreateVMSheet" && top->isVisible()) sheet = qobject_cast<QDialog*>(top);
        return sheet != nullptr;
    });
    settle();
    return sheet;
}

// ----- The tests ---------------------------------------------------------------------------

// The wheel turned over the New Virtual Machine sheet scrolls it: the
// sliders that pass under the pointer keep their values. A slider the user
// has given focus (Tab) takes the wheel.
TEST_F(WindowInputEndToEnd, TheWheelOverTheNewVMSheetScrollsItAndMovesOnlyAFocusedSlider)
{
    if (!runsInsideCopy()) return runOnDisplay("TheWheelOverTheNewVMSheetScrollsItAndMovesOnlyAFocusedSlider");
    Application app;
    auto window = mainWindow(*app.library, 1280);
    QDialog* sheet = openCreateSheet(*app.library);
    ASSERT_TRUE(sheet);
    auto& model = dynamic_cast<CreateVMSheet&>(*sheet).model();
    ASSERT_FALSE(QApplication::activeModalWidget() && QApplication::activeModalWidget() != sheet)
        << "a dialog over the sheet: " << described(QApplication::activeModalWidget());
    auto* form = sheet->findChild<QScrollArea*>("CreateVMForm");
    ASSERT_TRUE(form);
    QSlider* sliders[] = {sheet->findChild<QSlider*>("CPUSlider"), sheet->findChild<QSlider*>("MemorySlider"),
                          sheet->findChild<QSlider*>("DiskSlider")};
    for (auto* slider : sliders) ASSERT_TRUE(slider);
    const double cpu = model.cpuCount();
    const double memory = model.memoryGB();
    const double disk = model.diskGB();

    // The form brought to where the disk slider is under the pointer, then
    // the wheel turned there, notch by notch, both ways: the form moves under
    // the pointer, the sliders don't.
    form->ensureWidgetVisible(sliders[2], 0, 0);
    settle();
    const QPoint over = sliders[2]->mapToGlobal(sliders[2]->rect().center());
    ASSERT_EQ(QApplication::widgetAt(over), sliders[2])
        << "the pointer isn't over the disk slider but over " << described(QApplication::widgetAt(over)) << "; the slider is "
        << described(sliders[2]) << ", the sheet " << described(sheet);
    QScrollBar* bar = form->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the form doesn't scroll";
    const int top = bar->value();
    for (int notch = 0; notch < 3; ++notch) {
        const auto failed = turnWheel(over, 1);
        ASSERT_FALSE(failed) << *failed;
    }
    EXPECT_TRUE(until([&] { return bar->value() > top; }, 10s)) << "the sheet didn't scroll down";
    settle();
    const int down = bar->value();
    for (int notch = 0; notch < 3; ++notch) {
        const auto failed = turnWheel(over, -1);
        ASSERT_FALSE(failed) << *failed;
    }
    EXPECT_TRUE(until([&] { return bar->value() < down; }, 10s)) << "the sheet didn't scroll up";
    settle();
    EXPECT_EQ(model.cpuCount(), cpu);
    EXPECT_EQ(model.memoryGB(), memory);
    EXPECT_EQ(model.diskGB(), disk) << "the disk slider took a wheel meant for the sheet";

    // Given focus, as Tab gives it, the disk slider takes the wheel: one
    // notch is one step of 8 GB.
    sheet->activateWindow();
    if (!until([&] { return sheet->isActiveWindow(); }, 10s)) QApplication::setActiveWindow(sheet);
    sliders[2]->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(until([&] { return sliders[2]->hasFocus(); }));
    form->ensureWidgetVisible(sliders[2], 0, 0);
    settle();
    const QPoint focused = sliders[2]->mapToGlobal(sliders[2]->rect().center());
    ASSERT_EQ(QApplication::widgetAt(focused), sliders[2]) << described(QApplication::widgetAt(focused));
    const auto failed = turnWheel(focused, -1);
    ASSERT_FALSE(failed) << *failed;
    EXPECT_TRUE(until([&] { return model.diskGB() != disk; })) << "the focused slider didn't take the wheel";
    // A notch is the platform's lines per notch in steps of 8 GB.
    EXPECT_EQ(std::fmod(std::abs(model.diskGB() - disk), 8.0), 0.0) << model.diskGB();
    EXPECT_GE(model.diskGB(), 8.0);
    EXPECT_LE(model.diskGB(), 512.0);
    EXPECT_EQ(model.cpuCount(), cpu);
    sheet->reject();
    settle();
}

// The pickers offer the guest icons the built tree installs where they look
// (its Icons folder), and none of the interface symbols, which the tree
// keeps in a folder of their own where every reader of symbols finds them.
TEST_F(WindowInputEndToEnd, TheIconPickerOffersTheInstalledGuestIconsAndNoSymbol)
{
    if (!runsInsideCopy()) return runOnDisplay("TheIconPickerOffersTheInstalledGuestIconsAndNoSymbol");
    Application app;
    const std::vector<std::string> guests = {"almalinux", "alpine", "arch",   "centos", "debian", "fedora", "linux",
                                             "macos",     "oraclelinux", "redhat", "rocky",  "suse",   "ubuntu"};
    EXPECT_EQ(guestIconNamesIn(guestIconsFolder()), guests);
    EXPECT_EQ(guestIconNames(), guests);
    for (const char* symbol : {"arrow.clockwise", "apple.logo", "cpu", "play.fill"}) {
        const auto file = ui::IconLibrary::shared().file(symbol);
        ASSERT_TRUE(file) << symbol;
        EXPECT_EQ(file->parent_path(), ui::symbolsFolder(kBuiltBundle)) << symbol;
    }

    auto window = mainWindow(*app.library, 1280);
    QDialog* sheet = openCreateSheet(*app.library);
    ASSERT_TRUE(sheet);
    auto* strip = sheet->findChild<QWidget*>("IconPicker");
    ASSERT_TRUE(strip);
    std::vector<std::string> offered;
    std::vector<std::string> helps;
    for (auto* tile : strip->findChildren<QToolButton*>()) {
        offered.push_back(tile->property("iconName").toString().toStdString());
        helps.push_back(tile->toolTip().toStdString());
        EXPECT_FALSE(tile->icon().isNull()) << offered.back();
    }
    EXPECT_EQ(offered, guests);
    EXPECT_EQ(helps.front(), "Almalinux");
    for (const char* symbol : {"Arrow.Clockwise", "Apple.Logo", "Cpu"})
        EXPECT_EQ(std::find(helps.begin(), helps.end(), symbol), helps.end()) << symbol;
    sheet->reject();
    settle();
}

// The VM page's toolbar shrinks before anything leaves the window: in the
// main window at its minimum width, and in a window of 900 and 1100 pixels,
// every item stays inside, the tabs whole, the name whole or cut with its
// tooltip, and every control within reach; at 720 pixels the controls are
// in the overflow menu, whose items act.
TEST_F(WindowInputEndToEnd, TheVMPageToolbarKeepsEveryItemInsideTheWindow)
{
    if (!runsInsideCopy()) return runOnDisplay("TheVMPageToolbarKeepsEveryItemInsideTheWindow");
    Application app;
    for (const UUID& id : {kMac, kLinux}) {
        app.select(id);
        const LibraryRecord record = *app.library->record(id);
        {
            auto window = mainWindow(*app.library, 1280);
            VMDetailPage* page = nullptr;
            ASSERT_TRUE(until([&] {
                page = pageIn(window.get());
                return page && page->toolbarItemsShown() && page->record() && page->record()->id() == id;
            }));
            settle();
            EXPECT_EQ(joined(toolbarProblems(window.get(), page, record)), "") << record.config.name;
        }
        for (const int width : {900, 1100}) {
            PageWindow shown(*app.library, width);
            ASSERT_TRUE(until([&] { return shown.page->record() && shown.page->record()->id() == id; }));
            settle();
            EXPECT_EQ(shown.window->width(), width);
            EXPECT_EQ(joined(toolbarProblems(shown.window.get(), shown.page, record)), "") << record.config.name;
            // Wider again, the items come back whole.
            shown.window->resize(1900, 700);
            settle();
            EXPECT_EQ(joined(toolbarProblems(shown.window.get(), shown.page, record)), "") << record.config.name;
            auto* name = shown.page->toolbarHost()->findChild<QLabel*>("HeaderName");
            ASSERT_TRUE(name);
            EXPECT_GE(name->contentsRect().width(), QFontMetrics(name->font()).horizontalAdvance(name->text()));
        }
    }

    // Narrower still, the stopped macOS VM's controls are gathered in one
    // menu, and its items act as the buttons do.
    app.select(kMac);
    PageWindow narrow(*app.library, 720);
    ASSERT_TRUE(until([&] { return narrow.page->record() && narrow.page->record()->id() == kMac; }));
    settle();
    const LibraryRecord mac = *app.library->record(kMac);
    EXPECT_EQ(joined(toolbarProblems(narrow.window.get(), narrow.page, mac)), "");
    auto* overflow = narrow.page->toolbarHost()->findChild<QToolButton*>("ToolbarOverflow");
    ASSERT_TRUE(overflow);
    ASSERT_TRUE(overflow->isVisibleTo(narrow.window.get()));
    ASSERT_TRUE(overflow->menu());
    std::vector<std::string> items;
    QAction* start = nullptr;
    for (QAction* item : overflow->menu()->actions()) {
        if (item->isSeparator()) continue;
        items.push_back(item->text().toStdString());
        if (item->text() == "Start") start = item;
    }
    EXPECT_EQ(items, (std::vector<std::string>{"Start", "Boot to Recovery", "Attach Guest Tools Image",
                                               "Erase and Install macOS\u2026", "Reveal"}));
    ASSERT_TRUE(start);
    const std::size_t asked = app.service.received().size();
    start->trigger();
    EXPECT_TRUE(until([&] { return app.service.received().size() > asked; })) << "Start in the menu sent nothing";
}

// What xclip reads from the desktop's clipboard (Qt serves it meanwhile).
std::string pastedElsewhere()
{
    QProcess reader;
    reader.start("xclip", {"-o", "-selection", "clipboard"});
    until([&] { return reader.state() == QProcess::NotRunning; }, 60s);
    return reader.readAllStandardOutput().toStdString();
}

// The copy buttons of the VM's page (the guest's MAC and IPv4 rows, the
// development card's commands) put their text on the desktop's clipboard,
// where another program pastes it.
TEST_F(WindowInputEndToEnd, TheCopyButtonsPutTheirTextOnTheDesktopsClipboard)
{
    if (!runsInsideCopy()) return runOnDisplay("TheCopyButtonsPutTheirTextOnTheDesktopsClipboard", true);
    Application app;
    app.select(kLinux);
    auto window = mainWindow(*app.library, 1280);
    VMDetailPage* page = nullptr;
    ASSERT_TRUE(until([&] {
        page = pageIn(window.get());
        return page && page->record() && page->record()->id() == kLinux && page->overview();
    }));
    settle();
    const auto press = [&](QAbstractButton* button) {
        button->click();
        settle();
    };

    // The rows as they stand now: a copy marks its row, and the card is
    // drawn afresh.
    const auto copyRows = [&] {
        std::vector<QAbstractButton*> rows;
        for (auto* row : page->findChildren<QAbstractButton*>("CopyRow"))
            if (row->isVisibleTo(window.get())) rows.push_back(row);
        return rows;
    };
    std::vector<std::string> copied;
    const std::size_t count = copyRows().size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto rows = copyRows();
        ASSERT_EQ(rows.size(), count);
        press(rows[i]);
        copied.push_back(pastedElsewhere());
    }
    EXPECT_EQ(copied, (std::vector<std::string>{"52:54:00:5c:4e:72", "192.168.64.23"}));

    const std::string shortID = kLinux.string().substr(0, 8);
    std::string lowered;
    for (const char c : shortID) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    QToolButton* shell = nullptr;
    for (auto* button : page->findChildren<QToolButton*>())
        if (button->objectName() == QString::fromStdString("Copy tarn shell " + lowered)) shell = button;
    ASSERT_TRUE(shell) << "no copy button of the shell command";
    press(shell);
    EXPECT_EQ(pastedElsewhere(), "tarn shell " + lowered);
}

}  // namespace
}  // namespace corvane::app::window_input_testing
