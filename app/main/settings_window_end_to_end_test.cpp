// The settings editor, the guest icon tiles and the save panel on an X
// display of the test's own (Xvfb), as a person meets them: the main window
// as the program's assembly makes it, over a library the test sets (the
// control service is the scripted stand-in), with the built tree's guest
// icons and symbols. Clicks and keys are X's own (its test extension, driven
// from a child process), so Qt takes them as it takes a person's, queued
// while the application is busy.
//
// Each test runs this program again in a child on that display; the outer
// test starts and ends the X server, by its pid. Skipped, saying why,
// without Xvfb or python3 with X's test extension.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/detail/widgets/page/vm_detail_page.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly.h"
#include "app/main/app_commands.h"
#include "app/main/service_copy_testing.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/tasks/widgets/task_pane_view.h"
#include "app/testsupport/installed_copy.h"
#include "app/testsupport/scripted_service.h"
#include "app/testsupport/x_server.h"
#include "base/date.h"
#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/vm_payloads.h"

// A namespace of its own: the folder's tests are compiled in batches.
namespace corvane::app::settings_window_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;

const fs::path kBuiltBundle = CORVANE_APP_BUNDLE;

// X's test extension from a child process (Python's ctypes over the client
// libraries): "click X Y" presses and releases the first button at that
// point of the screen; "type TEXT" types the text's characters (printable
// ASCII, with Shift where the keyboard needs it) one after the other without
// waiting; "chord MODIFIER KEY" presses a key with Control ("ctrl") held, or
// alone ("none"), the key a character or an X key name such as BackSpace.
constexpr const char* kInputScript = R"py(
import ctypes, os, sys, time
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
x11.XKeycodeToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
xtst.XTestQueryExtension.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 4
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
if sys.argv[1] == "check":
    sys.exit(0)
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("the X display %r refused the connection" % os.environ.get("DISPLAY"))
numbers = [ctypes.c_int() for _ in range(4)]
if not xtst.XTestQueryExtension(display, *[ctypes.byref(n) for n in numbers]):
    sys.exit("the X server has no test extension")
shift = x11.XKeysymToKeycode(display, 0xffe1)
control = x11.XKeysymToKeycode(display, 0xffe3)
def press(keysym, held):
    code = x11.XKeysymToKeycode(display, keysym)
    if not code:
        sys.exit("no key for keysym 0x%x" % keysym)
    shifted = x11.XKeycodeToKeysym(display, code, 0) != keysym
    for key in held + ([shift] if shifted else []):
        xtst.XTestFakeKeyEvent(display, key, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    for key in reversed(held + ([shift] if shifted else [])):
        xtst.XTestFakeKeyEvent(display, key, 0, 0)
if sys.argv[1] == "click":
    x, y = int(sys.argv[2]), int(sys.argv[3])
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
elif sys.argv[1] == "wheel":
    x, y, notches = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)
    for _ in range(abs(notches)):
        xtst.XTestFakeButtonEvent(display, 5 if notches > 0 else 4, 1, 0)
        xtst.XTestFakeButtonEvent(display, 5 if notches > 0 else 4, 0, 0)
elif sys.argv[1] == "type":
    pause = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0
    for character in sys.argv[2]:
        press(ord(character), [])
        if pause:
            x11.XFlush(display)
            time.sleep(pause)
elif sys.argv[1] == "chord":
    held = [control] if sys.argv[2] == "ctrl" else []
    key = sys.argv[3]
    press(ord(key) if len(key) == 1 else x11.XStringToKeysym(key.encode()), held)
x11.XSync(display, 0)
x11.XCloseDisplay(display)
)py";

bool inputAvailable()
{
    if (!programInstalled("python3")) return false;
    return platform::runProcess("/usr/bin/python3", {"-c", kInputScript, "check"}, {}).exitStatus == 0;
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

// The events X has for us, handled: a few turns of the loop.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        ui::processEvents();
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
    }
}

// Runs the input script while the application goes on handling its events
// (as it does while a person types); what went wrong otherwise.
std::optional<std::string> xInput(const std::vector<std::string>& arguments)
{
    QProcess script;
    QStringList all{"-c", kInputScript};
    for (const auto& argument : arguments) all << QString::fromStdString(argument);
    script.start("/usr/bin/python3", all);
    if (!script.waitForStarted(10000)) return "python3 didn't start";
    until([&] { return script.state() == QProcess::NotRunning; }, 60s);
    if (script.state() != QProcess::NotRunning) {
        script.kill();
        script.waitForFinished();
        return "the input script didn't end";
    }
    if (script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0) return std::nullopt;
    return "exit status " + std::to_string(script.exitCode()) + ": " + script.readAllStandardError().toStdString();
}

// A person's click on the middle of `widget` (its part inside `within`,
// when given); what went wrong otherwise.
std::optional<std::string> clickOn(QWidget* widget)
{
    if (!widget) return "nothing to click";
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    auto failed = xInput({"click", std::to_string(at.x()), std::to_string(at.y())});
    settle();
    return failed;
}

std::optional<std::string> typed(const std::string& text, int pauseMs = 0)
{
    auto failed = xInput({"type", text, std::to_string(pauseMs)});
    settle();
    return failed;
}

std::optional<std::string> chord(const std::string& modifier, const std::string& key)
{
    auto failed = xInput({"chord", modifier, key});
    settle();
    return failed;
}

class SettingsWindowEndToEnd : public ::testing::Test {
protected:
    // Outside: an X server of the test's own, and this test run again in a
    // child on it under a HOME of its own.
    void runOnDisplay(const std::string& name)
    {
        if (!programInstalled("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        if (!inputAvailable())
            GTEST_SKIP() << "python3 or X's test extension (libXtst.so.6, with x11-utils) isn't installed";
        const corvane::testing::TempHome home;
        XServer server;
        const auto display = server.start("1600x1000x24");
        ASSERT_TRUE(display) << server.report();
        const OutsideTheDesktop outside;
        ::setenv("DISPLAY", display->c_str(), 1);
        const InsideRun run =
            runInsideCopy(fs::read_symlink("/proc/self/exe"), "SettingsWindowEndToEnd." + name, std::nullopt, 120s);
        ::unsetenv("DISPLAY");
        EXPECT_TRUE(run.started);
        EXPECT_TRUE(run.ended) << run.stacks;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "status " << run.status << "\n" << server.report();
    }
};

// ----- Inside the child --------------------------------------------------------------------

const UUID kLinux = *UUID::parse("5C4E0000-0000-4000-8000-000000000082");

// A running Linux VM made from a cloud image (seven sections), with a long
// name and the account "dev".
LibraryRecord linuxRecord()
{
    LibraryRecord record;
    record.config.id = kLinux;
    record.config.name = "Ubuntu Development Box of the Platform Group";
    record.config.os = OSKind::linux;
    record.config.cpuCount = 2;
    record.config.memoryMB = 4096;
    record.config.diskSizeGB = 64;
    record.config.iconName = "ubuntu";
    record.config.macAddress = "52:54:00:5c:4e:82";
    CloudInitConfig cloudInit;
    cloudInit.username = "dev";
    cloudInit.hostname = "devbox";
    record.config.cloudInit = cloudInit;
    record.state = VMRuntimeState::running;
    record.bundlePath = "/home/dev/VMs/devbox.corvane";
    return record;
}

// The application's start inside the child: the Qt application on the
// display, the built tree's guest icons and symbols, and a library over the
// scripted service with the record above.
struct Application {
    ApplicationRun run{true};
    testing::ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.settings-window-test"};
    std::unique_ptr<VMLibrary> library;

    Application()
    {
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
        // The image list the New Virtual Machine sheet asks for: one image
        // of the catalogue.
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
        library->setRecords({linuxRecord()});
        library->setVMOrder({kLinux});
        library->setSidebarCategory(SidebarCategory::vms);
        library->setSelectedVMID(kLinux);
        library->setVMDetailTab(VMDetailTab::overview);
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
    // The service's answer to the next save: the draft stored as `stored`,
    // which it says a running VM takes at once.
    void answerSave(const VMConfig& stored, std::vector<std::string> live)
    {
        VMMutationPayload payload{.state = "updated"};
        ConfigMutationImpact impact;
        impact.liveAppliedFields = std::move(live);
        payload.configImpact = impact;
        payload.config = decodeJSON<JSONValue>(encodeJSON(stored));
        service.answer("updateConfigMerge", testing::ScriptedService::Answer::payload(payload));
    }
};

// The program's main window on the display, at `width` × `height`, active.
std::unique_ptr<MainWindow> mainWindow(VMLibrary& library, int width, int height)
{
    auto window = std::make_unique<MainWindow>(library, makeWindowHooks(library));
    window->move(0, 0);
    window->resize(width, height);
    window->show();
    until([&] { return window->isVisible(); });
    window->activateWindow();
    until([&] { return window->isActiveWindow(); }, 10s);
    settle();
    return window;
}

VMDetailPage* pageIn(QWidget* window)
{
    for (QWidget* child : window->findChildren<QWidget*>())
        if (auto* page = dynamic_cast<VMDetailPage*>(child)) return page;
    return nullptr;
}

std::string rectText(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

QRect inWindow(QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The VM page's Settings tab opened with a click on its segment, and the
// editor it shows.
QWidget* openSettings(QWidget* window)
{
    VMDetailPage* page = nullptr;
    if (!until([&] {
            page = pageIn(window);
            return page && page->record() && page->toolbarItemsShown();
        }))
        return nullptr;
    QPushButton* segment = nullptr;
    for (auto* button : window->findChildren<QPushButton*>("TabSegment"))
        if (button->text() == "Settings" && button->isVisible()) segment = button;
    if (!segment) {
        ADD_FAILURE() << "no Settings segment";
        return nullptr;
    }
    if (const auto failed = clickOn(segment)) {
        ADD_FAILURE() << *failed;
        return nullptr;
    }
    QWidget* view = nullptr;
    until([&] {
        view = page->findChild<QWidget*>("VMSettingsView");
        return view && view->isVisible() && view->findChild<QWidget*>("SettingsFooter");
    });
    settle();
    return view;
}

// The row of a section in the editor's list.
QWidget* sectionRow(QWidget* view, const char* title)
{
    auto* list = view->findChild<QListWidget*>("SectionList");
    return list ? list->findChild<QWidget*>(title) : nullptr;
}

// The scrolling area of the main window's detail, which holds the VM page.
QScrollArea* detailScroll(QWidget* window, QWidget* page)
{
    for (auto* area : window->findChildren<QScrollArea*>())
        if (area->widget() && area->widget()->isAncestorOf(page)) return area;
    return nullptr;
}

// The texts of the shown saved-impact lines ("" when none shows).
std::string savedImpactShown(QWidget* view)
{
    std::string texts;
    for (auto* block : view->findChildren<QWidget*>("SavedImpact"))
        if (block->isVisible())
            for (auto* label : block->findChildren<QLabel*>()) texts += label->text().toStdString() + "\n";
    return texts;
}

// ----- The tests ---------------------------------------------------------------------------

// Clicked open in a window of 1280 × 750 with the task pane open, the editor
// starts at its top, on General, and is one scrolling area: the main
// window's detail doesn't scroll around it, the footer with Save is in sight
// above the task pane, and the wheel over the form scrolls the form alone
// (the section list stays where it is).
TEST_F(SettingsWindowEndToEnd, TheEditorOpensAtGeneralInOneScrollAreaWithItsFooterInSight)
{
    if (!runsInsideCopy()) return runOnDisplay("TheEditorOpensAtGeneralInOneScrollAreaWithItsFooterInSight");
    Application app;
    auto window = mainWindow(*app.library, 1280, 750);
    auto* pane = window->findChild<QWidget*>("TaskPaneView");
    ASSERT_TRUE(pane && pane->isVisible()) << "the task pane isn't open";
    QWidget* view = openSettings(window.get());
    ASSERT_TRUE(view);
    VMSettingsSheet* sheet = settingsSheetOf(view);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->selectedSection, SettingsSection::general);
    auto* list = view->findChild<QListWidget*>("SectionList");
    auto* form = view->findChild<QScrollArea*>("SettingsForm");
    auto* footer = view->findChild<QWidget*>("SettingsFooter");
    auto* save = view->findChild<QPushButton*>("Save");
    ASSERT_TRUE(list && form && footer && save);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0) << "the section list starts scrolled";
    EXPECT_EQ(form->verticalScrollBar()->value(), 0) << "the form starts scrolled";
    ASSERT_GT(form->verticalScrollBar()->maximum(), 0) << "the General section fits: nothing shows the scrolling";

    QScrollArea* outer = detailScroll(window.get(), view);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->verticalScrollBar()->value(), 0) << "the window's detail starts scrolled";
    EXPECT_EQ(outer->verticalScrollBar()->maximum(), 0) << "a second scroll bar around the editor";
    const QRect shown(outer->viewport()->mapTo(window.get(), QPoint(0, 0)), outer->viewport()->size());
    const int paneTop = pane->mapTo(window.get(), QPoint(0, 0)).y();
    for (QWidget* part : {static_cast<QWidget*>(footer), static_cast<QWidget*>(save), sectionRow(view, "General")}) {
        ASSERT_TRUE(part);
        EXPECT_TRUE(shown.contains(inWindow(part)))
            << part->objectName().toStdString() << " at " << rectText(inWindow(part)) << " of a detail showing "
            << rectText(shown);
        EXPECT_LE(inWindow(part).bottom(), paneTop) << part->objectName().toStdString() << " under the task pane";
    }

    // The wheel over the form scrolls the form to its end; the section list
    // and the footer stay.
    const int listTop = inWindow(list).top();
    const QPoint over = form->viewport()->mapToGlobal(form->viewport()->rect().center());
    for (int turn = 0; turn < 10 && form->verticalScrollBar()->value() < form->verticalScrollBar()->maximum(); ++turn) {
        const auto failed = xInput({"wheel", std::to_string(over.x()), std::to_string(over.y()), "20"});
        ASSERT_FALSE(failed) << *failed;
        settle();
    }
    EXPECT_EQ(form->verticalScrollBar()->value(), form->verticalScrollBar()->maximum()) << "the wheel didn't scroll the form";
    settle();
    EXPECT_EQ(outer->verticalScrollBar()->value(), 0);
    EXPECT_EQ(inWindow(list).top(), listTop) << "the section list moved";
    EXPECT_TRUE(shown.contains(inWindow(footer))) << rectText(inWindow(footer));

    // Another section from the list, then the overview and Settings again:
    // the editor opens at its top each time, with no outer scrolling.
    ASSERT_FALSE(clickOn(sectionRow(view, "Network")));
    EXPECT_TRUE(until([&] { return sheet->selectedSection == SettingsSection::network; }, 10s));
    EXPECT_EQ(form->verticalScrollBar()->value(), 0);
    EXPECT_EQ(outer->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(shown.contains(inWindow(footer))) << rectText(inWindow(footer));
}

// "Saved. Applies now: …" says what the last save did while it still holds:
// it goes when the user moves to another section, and when the VM's stored
// configuration changes elsewhere.
TEST_F(SettingsWindowEndToEnd, TheSavedImpactGoesAfterAnotherSectionAndAnOutsideChange)
{
    if (!runsInsideCopy()) return runOnDisplay("TheSavedImpactGoesAfterAnotherSectionAndAnOutsideChange");
    Application app;
    auto window = mainWindow(*app.library, 1280, 750);
    QWidget* view = openSettings(window.get());
    ASSERT_TRUE(view);
    VMSettingsSheet* sheet = settingsSheetOf(view);
    ASSERT_TRUE(sheet);

    // A name typed and saved with a click.
    const auto saveNameWith = [&](const std::string& suffix) {
        auto* name = view->findChild<QLineEdit*>("VMName");
        ASSERT_TRUE(name && name->isVisible());
        ASSERT_FALSE(clickOn(name));
        ASSERT_FALSE(chord("none", "End"));
        ASSERT_FALSE(typed(suffix));
        ASSERT_TRUE(until([&] { return sheet->isDirty() && sheet->draftConfig()->name.ends_with(suffix); }, 10s))
            << name->text().toStdString();
        VMConfig stored = app.library->record(kLinux)->config;
        stored.name = sheet->draftConfig()->name;
        app.answerSave(stored, {"Name"});
        ASSERT_FALSE(clickOn(view->findChild<QPushButton*>("Save")));
        ASSERT_TRUE(until([&] { return !sheet->saving() && !sheet->isDirty(); }, 20s));
        settle();
    };
    saveNameWith(" 2");
    EXPECT_EQ(app.library->record(kLinux)->config.name, "Ubuntu Development Box of the Platform Group 2");
    EXPECT_EQ(savedImpactShown(view), "Saved. Applies now: Name\n");

    ASSERT_FALSE(clickOn(sectionRow(view, "Display")));
    ASSERT_TRUE(until([&] { return sheet->selectedSection == SettingsSection::display; }, 10s));
    settle();
    EXPECT_EQ(savedImpactShown(view), "") << "on another section";
    ASSERT_FALSE(clickOn(sectionRow(view, "General")));
    ASSERT_TRUE(until([&] { return sheet->selectedSection == SettingsSection::general; }, 10s));
    settle();
    EXPECT_EQ(savedImpactShown(view), "") << "back on the section it was saved from";

    saveNameWith(" 3");
    EXPECT_EQ(savedImpactShown(view), "Saved. Applies now: Name\n");
    // The library takes a configuration changed elsewhere (another window,
    // the command-line tool), as its refresh brings it.
    auto changed = *app.library->record(kLinux);
    changed.config.cpuCount = 3;
    app.library->setRecords({changed});
    ASSERT_TRUE(until([&] { return sheet->draftConfig()->cpuCount == 3; }, 10s));
    settle();
    EXPECT_EQ(savedImpactShown(view), "") << "after an outside change";
}

// Typing over the selected account name replaces it: Control-A in "dev",
// then "9Root_User", gives "root_user" (the digit can't begin a name, the
// capitals are lowered), not "dev" with the rest after it. The fallback to
// "dev" for an emptied or reserved name shows once the field is left. A host
// name is typed from left to right with its hyphens.
TEST_F(SettingsWindowEndToEnd, TheAccountNameTakesAReplacementAndFallsBackWhenLeft)
{
    if (!runsInsideCopy()) return runOnDisplay("TheAccountNameTakesAReplacementAndFallsBackWhenLeft");
    Application app;
    auto window = mainWindow(*app.library, 1280, 750);
    QWidget* view = openSettings(window.get());
    ASSERT_TRUE(view);
    VMSettingsSheet* sheet = settingsSheetOf(view);
    ASSERT_TRUE(sheet);
    ASSERT_FALSE(clickOn(sectionRow(view, "Cloud-Init")));
    ASSERT_TRUE(until([&] { return sheet->selectedSection == SettingsSection::cloudInit; }, 10s));
    settle();
    const auto account = [&] { return view->findChild<QLineEdit*>("Account Name"); };
    ASSERT_TRUE(account() && account()->isVisible());
    EXPECT_EQ(account()->text(), "dev");
    const auto username = [&] { return sheet->draftConfig()->cloudInit->username; };

    ASSERT_FALSE(clickOn(account()));
    ASSERT_TRUE(until([&] { return account()->hasFocus(); }, 10s));
    ASSERT_FALSE(chord("ctrl", "a"));
    ASSERT_FALSE(typed("9Root_User"));
    EXPECT_TRUE(until([&] { return username() == "root_user"; }, 10s)) << username();
    EXPECT_EQ(account()->text(), "root_user");
    EXPECT_TRUE(account()->hasFocus());

    // Emptied, the field stays empty while it has the focus (the draft holds
    // "dev"); left, it shows "dev".
    ASSERT_FALSE(chord("ctrl", "a"));
    ASSERT_FALSE(chord("none", "BackSpace"));
    EXPECT_TRUE(until([&] { return account()->text().isEmpty(); }, 10s)) << account()->text().toStdString();
    EXPECT_EQ(username(), "dev");
    ASSERT_FALSE(typed("root"));
    EXPECT_TRUE(until([&] { return account()->text() == "root"; }, 10s)) << account()->text().toStdString();
    EXPECT_EQ(username(), "dev") << "a reserved name is stored as dev";
    ASSERT_FALSE(clickOn(view->findChild<QLineEdit*>("Full Name")));
    EXPECT_TRUE(until([&] { return account() && !account()->hasFocus() && account()->text() == "dev"; }, 10s))
        << (account() ? account()->text().toStdString() : "no field");
    EXPECT_EQ(username(), "dev");
    EXPECT_FALSE(sheet->isDirty());

    // A host name typed from left to right keeps its hyphens between words
    // (the space and the hyphen typed each show as one at once), and loses a
    // trailing one once the field is left.
    auto* hostname = view->findChild<QLineEdit*>("Hostname");
    ASSERT_TRUE(hostname);
    ASSERT_FALSE(clickOn(hostname));
    ASSERT_TRUE(until([&] { return hostname->hasFocus(); }, 10s));
    ASSERT_FALSE(chord("ctrl", "a"));
    ASSERT_FALSE(typed("Web Server-2-"));
    EXPECT_TRUE(until([&] { return hostname->text() == "web-server-2-"; }, 10s)) << hostname->text().toStdString();
    EXPECT_EQ(sheet->draftConfig()->cloudInit->hostname, "web-server-2");
    ASSERT_FALSE(clickOn(view->findChild<QLineEdit*>("Full Name")));
    EXPECT_TRUE(until([&] { return hostname->text() == "web-server-2"; }, 10s)) << hostname->text().toStdString();
    EXPECT_EQ(sheet->draftConfig()->cloudInit->hostname, "web-server-2");
}

// The bounds of the pixels of `tile` near the colour of the Ubuntu icon's
// square (#e95420).
QRect ubuntuPixels(QWidget* tile)
{
    const QImage image = tile->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const double scale = image.width() / static_cast<double>(tile->width());
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - 0xe9) < 24 && std::abs(pixel.green() - 0x54) < 24 &&
                std::abs(pixel.blue() - 0x20) < 24)
                bounds |= QRect(static_cast<int>(x / scale), static_cast<int>(y / scale), 1, 1);
        }
    return bounds;
}

// The guest icon tiles are 44 × 44 in the New Virtual Machine sheet and in
// the editor's General section, the icon drawn 8 from each edge (the Ubuntu
// icon's square, 120 of its 128, some 26 wide).
TEST_F(SettingsWindowEndToEnd, TheGuestIconTilesAre44ByFortyFourWithTheIconInside)
{
    if (!runsInsideCopy()) return runOnDisplay("TheGuestIconTilesAre44ByFortyFourWithTheIconInside");
    Application app;
    auto window = mainWindow(*app.library, 1280, 750);
    const auto check = [](QWidget* strip, const char* where) {
        ASSERT_TRUE(strip) << where;
        QToolButton* ubuntu = nullptr;
        const auto tiles = strip->findChildren<QToolButton*>();
        ASSERT_GT(tiles.size(), 2) << where;
        for (auto* tile : tiles) {
            EXPECT_EQ(tile->size(), QSize(44, 44)) << where << " " << tile->toolTip().toStdString();
            if (tile->toolTip() == "Ubuntu") ubuntu = tile;
        }
        ASSERT_TRUE(ubuntu) << where;
        const QRect icon = ubuntuPixels(ubuntu);
        EXPECT_GE(icon.width(), 24) << where << ": the icon is drawn " << rectText(icon);
        EXPECT_LE(icon.width(), 29) << where << ": the icon is drawn " << rectText(icon);
        EXPECT_GE(icon.left(), 8) << where << ": " << rectText(icon);
        EXPECT_LE(icon.right(), 44 - 8) << where << ": " << rectText(icon);
    };

    QWidget* view = openSettings(window.get());
    ASSERT_TRUE(view);
    check(view->findChild<QWidget*>("GuestIconPicker"), "the settings editor");

    app.library->setPresentCreateSheet(true);
    QDialog* sheet = nullptr;
    ASSERT_TRUE(until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == "CreateVMSheet" && top->isVisible()) sheet = qobject_cast<QDialog*>(top);
        return sheet != nullptr;
    }));
    settle();
    // The icon row shows for a Linux guest.
    auto* strip = sheet->findChild<QWidget*>("IconPicker");
    ASSERT_TRUE(strip);
    ASSERT_TRUE(until([&] { return strip->isVisible(); }, 10s));
    check(strip, "the New Virtual Machine sheet");
    // Every tile inside the sheet.
    for (auto* tile : strip->findChildren<QToolButton*>()) {
        const QRect at(tile->mapTo(sheet, QPoint(0, 0)), tile->size());
        EXPECT_TRUE(sheet->rect().contains(at)) << tile->toolTip().toStdString() << " at " << rectText(at);
    }
    sheet->reject();
    settle();
}

// The save panel, as the program opens it for a problem report: it opens in
// the user's home, wherever the program was started from; a path typed into
// its name field, into /proc and into a folder of many thousand files, is
// taken as typed, the keys typed while the panel is busy included.
TEST_F(SettingsWindowEndToEnd, TheSavePanelOpensAtHomeAndTakesAPathAsTyped)
{
    if (!runsInsideCopy()) return runOnDisplay("TheSavePanelOpensAtHomeAndTakesAPathAsTyped");
    Application app;
    const fs::path home = std::getenv("HOME");
    const fs::path elsewhere = home / "started-here";
    fs::create_directories(elsewhere);
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere);
    // A folder of many files.
    const fs::path many = home / "many";
    fs::create_directories(many);
    for (int i = 0; i < 30000; ++i) std::ofstream(many / ("entry-" + std::to_string(i) + ".log"));

    std::optional<std::optional<fs::path>> answer;
    standardSavePanel()("Save Problem Report", "Corvane-Report.zip", "",
                        [&](std::optional<fs::path> path) { answer = path; });
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(top); dialog && dialog->isVisible()) panel = dialog;
        return panel != nullptr;
    }));
    panel->activateWindow();
    until([&] { return panel->isActiveWindow(); }, 10s);
    settle();
    EXPECT_EQ(fs::path(panel->directory().absolutePath().toStdString()), home);
    auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "Corvane-Report.zip");

    for (const std::string& path : {std::string("/proc/kmsg"), (many / "entry-12345.log").string()}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(clickOn(field));
        ASSERT_FALSE(chord("ctrl", "a"));
        ASSERT_FALSE(typed(path, 120));
        // Every key handled: the field holds at least as much as was typed.
        until([&] { return field->text().size() >= static_cast<qsizetype>(path.size()); }, 30s);
        settle();
        settle();
        EXPECT_EQ(field->text().toStdString(), path);
        // It completes still: the typed name is the one name it offers.
        ASSERT_TRUE(field->completer());
        EXPECT_EQ(field->completer()->completionCount(), 1);
        EXPECT_EQ(field->completer()->currentCompletion().toStdString(), path);
        // The completion didn't walk the panel's file model into the typed
        // folder: taking in its entries one batch after another, and
        // filtering them all again for each, is what stalled the typing.
        auto* model = panel->findChild<QFileSystemModel*>();
        ASSERT_TRUE(model);
        const QString folder = QString::fromStdString(fs::path(path).parent_path().string());
        EXPECT_LT(model->rowCount(model->index(folder)), 100) << "the panel's file model listed " << folder.toStdString();
        if (auto* popup = field->completer() ? field->completer()->popup() : nullptr; popup && popup->isVisible()) {
            ASSERT_FALSE(chord("none", "Escape"));
        }
    }
    panel->reject();
    EXPECT_TRUE(until([&] { return answer.has_value(); }, 10s));
    fs::current_path(before);
}

}  // namespace
}  // namespace corvane::app::settings_window_testing
