// The application on a Linux desktop of the test's own, with the real
// programs: a virtual X server, a private session bus, the test's tray host
// and settings portal (corvane-test-desktop-host) and Debian's dunst as the
// notification service. A copy of the installed tree (the service, the
// runner, the launch agent's property list and this test program as
// Contents/MacOS/Corvane) runs under a temporary HOME and system root; the
// service comes up through the launchd stand-in, and this program, run again
// from the copy, is the application as its main starts it, on that desktop:
// - a copy button's text is the X clipboard's (read back with xclip), and
//   text xclip sets there is the application's pasteboard;
// - the menu-bar item is the tray's item, its menu the library's;
// - a task that ends while the application is in the background is a
//   notification dunst shows, with the task's title and body;
// - the main window follows the desktop's colour scheme, dark and then light,
//   and at 900 and 1900 pixels wide every text of it is whole (pictures in
//   <build>/screenshots/desktop/).
// Skipped, saying why, without Xvfb, dbus-daemon, xclip or dunst. Everything
// started is ended by pid.
#include "app/main/app_assembly.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSocketNotifier>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/foundation/service_client.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/main/service_copy_testing.h"
#include "app/shell/widgets/log_viewer_window.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/testsupport/desktop_session.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/desktop_appearance.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using nlohmann::json;

constexpr const char* kVMName = "Desk";
constexpr const char* kVMID = "DE5C0000-0000-4000-8000-000000000001";

class DesktopSessionEndToEnd : public LaunchdCopyTest {
protected:
    void SetUp() override
    {
        if (!runsInsideCopy()) {
            for (const char* program : {"Xvfb", "dbus-daemon", "xclip", "dunst", "dunstctl"})
                if (!corvane::testing::hasProgram(program))
                    GTEST_SKIP() << program << " isn't installed (the xvfb, dbus, xclip and dunst packages have them)";
            // The service starts knowing no desktop; the application gives
            // it its own.
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                     "QT_QPA_PLATFORM", "LSAN_OPTIONS"}) {
                const char* value = std::getenv(name);
                saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
                if (std::string_view(name) != "LSAN_OPTIONS") ::unsetenv(name);
            }
            // Qt on an X display talks to the session bus through libdbus,
            // which keeps a buffer of its own to the end: not a leak of ours.
            const fs::path suppressions = leaks_.path() / "lsan.supp";
            platform::writeFileAtomically(suppressions, "leak:libdbus-1.so\n");
            const char* options = std::getenv("LSAN_OPTIONS");
            const std::string joined = (options && *options ? std::string(options) + ":" : std::string()) +
                                       "suppressions=" + suppressions.string();
            ::setenv("LSAN_OPTIONS", joined.c_str(), 1);
        }
        LaunchdCopyTest::SetUp();
    }
    void TearDown() override
    {
        LaunchdCopyTest::TearDown();
        if (runsInsideCopy()) return;
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void prepareCopy(InstalledCopy& copy) override
    {
        copy.withRunner(fs::path(CORVANE_APP_BUNDLE) / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner");
    }
    void runInside(const std::string& name) { LaunchdCopyTest::runInside("DesktopSessionEndToEnd." + name); }

    corvane::testing::TempDir leaks_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ----- The run inside the copy -------------------------------------------------------------

bool waitOnMainLoop(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return done();
        },
        limit);
}

// The desktop: an X server large enough for the widest window, a session
// bus, the tray host with the portal preferring dark, and dunst; then the
// application as its main starts it there.
struct Desktop {
    Desktop() : display(2000, 1200)
    {
        if (!display.reasonUnavailable().empty() || !bus.reasonUnavailable().empty()) return;
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        host = std::make_unique<corvane::testing::SessionProgram>(CORVANE_TEST_DESKTOP_HOST,
                                                                 std::vector<std::string>{"--tray", "--portal", "1"},
                                                                 bus.address());
    }
    ~Desktop()
    {
        if (dunst.state() != QProcess::NotRunning) {
            dunst.terminate();  // by its pid
            if (!dunst.waitForFinished(30'000)) {
                dunst.kill();
                dunst.waitForFinished();
            }
        }
    }
    std::string unavailable() const
    {
        if (!display.reasonUnavailable().empty()) return display.reasonUnavailable();
        if (!bus.reasonUnavailable().empty()) return bus.reasonUnavailable();
        return host ? host->reasonUnavailable() : "no desktop host";
    }
    // dunst on this display and bus, with Debian's configuration.
    bool startNotificationService()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(std::string(std::getenv("HOME")) + "/no-config"));
        dunst.setProcessEnvironment(environment);
        dunst.start("dunst", {});
        return dunst.waitForStarted(60'000);
    }
    std::string dunstctl(const QStringList& arguments)
    {
        QProcess control;
        control.start("dunstctl", arguments);
        // The application serves the bus meanwhile.
        waitOnMainLoop([&] { return control.state() == QProcess::NotRunning; }, 60s);
        return control.readAllStandardOutput().toStdString();
    }
    // A command to the host, its answer read while the application's loop runs
    // (the host calls the application back to answer it).
    json ask(const std::string& command)
    {
        if (!host->send(command)) return {};
        QSocketNotifier readable(host->outputDescriptor(), QSocketNotifier::Read);
        std::optional<std::string> answer;
        waitOnMainLoop(
            [&] {
                while (auto line = host->takeLine()) {
                    if (line->rfind("{\"registered\"", 0) == 0) registrations.push_back(*line);
                    else answer = line;
                }
                return answer.has_value();
            },
            60s);
        return answer ? json::parse(*answer, nullptr, false) : json();
    }

    corvane::testing::VirtualDisplay display;
    corvane::testing::PrivateSessionBus bus;
    std::unique_ptr<corvane::testing::SessionProgram> host;
    QProcess dunst;
    std::vector<std::string> registrations;
};

struct ProgramRun {
    ProgramRun()
    {
        adoptOuterHome();
        const fs::path runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
        configureApplicationAppearance(1.0);
        ui::followDesktopAppearanceInPalette();
    }
    ~ProgramRun() { ui::destroyApplication(); }
};

QWidget* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "main") return widget;
    return nullptr;
}

template <class T>
T* widgetNamed(const char* name)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == name)
            if (auto* found = dynamic_cast<T*>(widget)) return found;
    return nullptr;
}

void chooseMenuItem(const std::string& menuTitle, const std::string& itemTitle)
{
    QWidget* main = mainWindow();
    ASSERT_TRUE(main);
    auto* bar = main->findChild<QMenuBar*>();
    ASSERT_TRUE(bar);
    for (QAction* top : bar->actions()) {
        if (top->text().toStdString() != menuTitle || !top->menu()) continue;
        emit top->menu()->aboutToShow();
        for (QAction* item : top->menu()->actions())
            if (item->text().toStdString() == itemTitle) return item->trigger();
    }
    FAIL() << "no menu item " << menuTitle << " > " << itemTitle;
}

// The texts of `root` shown but not whole: a one-line label or a button
// narrower than its text, and a wrapped label shorter than its lines.
std::vector<std::string> textsNotWhole(const QWidget* root)
{
    std::vector<std::string> cut = widget_testing::cutLabels(root);
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->wordWrap() || label->text().isEmpty()) continue;
        if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) continue;
        if (label->toolTip() == label->text()) continue;  // elided by design, whole in its tooltip
        const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text());
        if (needed > label->contentsRect().width() + 1)
            cut.push_back(label->text().toStdString() + ": " + std::to_string(label->contentsRect().width()) + " < " +
                          std::to_string(needed));
    }
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
        if (const auto* tool = qobject_cast<const QToolButton*>(button);
            tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
            continue;
        const int needed = QFontMetrics(button->font()).horizontalAdvance(button->text());
        if (needed > button->width())
            cut.push_back(button->text().toStdString() + ": " + std::to_string(button->width()) + " < " +
                          std::to_string(needed));
    }
    return cut;
}

// The colours shown under `root` that are the other appearance's and not
// this one's: a label's text, a widget's own background. A view that kept
// what it took when it was made shows them after a change of appearance.
std::vector<std::string> coloursOfTheOtherAppearance(const QWidget* root, ui::Appearance appearance)
{
    const ui::Appearance other = appearance == ui::Appearance::dark ? ui::Appearance::light : ui::Appearance::dark;
    std::vector<QColor> theirs, ours;
    const QPalette theirPalette = ui::paletteFor(other), ourPalette = ui::paletteFor(appearance);
    for (int index = static_cast<int>(ui::NamedColour::label); index <= static_cast<int>(ui::NamedColour::shadow); ++index) {
        const auto colour = static_cast<ui::NamedColour>(index);
        theirs.push_back(ui::namedColour(colour, other));
        theirs.push_back(ui::namedColour(colour, theirPalette));
        ours.push_back(ui::namedColour(colour, appearance));
        ours.push_back(ui::namedColour(colour, ourPalette));
    }
    for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text, QPalette::Button,
                            QPalette::ButtonText}) {
        theirs.push_back(theirPalette.color(role));
        ours.push_back(ourPalette.color(role));
    }
    auto stale = [&](const QColor& colour) {
        return std::find(theirs.begin(), theirs.end(), colour) != theirs.end() &&
               std::find(ours.begin(), ours.end(), colour) == ours.end();
    };
    std::vector<std::string> found;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root)) continue;
        const QPalette palette = widget->palette();
        if (const auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty() &&
                                                                     stale(palette.color(QPalette::WindowText)))
            found.push_back("text of " + label->text().toStdString());
        if (palette.isBrushSet(QPalette::Active, QPalette::Window) && widget->autoFillBackground() &&
            stale(palette.color(QPalette::Window)))
            found.push_back("background of " + widget->objectName().toStdString() + " (" +
                            widget->metaObject()->className() + ")");
    }
    return found;
}

fs::path screenshotFolder()
{
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    const fs::path folder = fs::path(build && *build ? build : ".") / "screenshots" / "desktop";
    fs::create_directories(folder);
    return folder;
}

// The main window at each width, in the appearance the desktop asks for.
void checkTheMainWindowAt(ui::Appearance appearance, const char* name)
{
    ASSERT_TRUE(waitOnMainLoop([&] { return ui::appearanceOf(QApplication::palette()) == appearance; }, 60s)) << name;
    QWidget* window = mainWindow();
    ASSERT_TRUE(window);
    // 900 is narrower than the window can be: it stays at its minimum.
    for (const int width : {900, 1900}) {
        window->resize(width, 1000);
        widget_testing::settle();
        waitOnMainLoop([] { return false; }, 1s);  // the layouts' queued passes
        EXPECT_EQ(window->width(), std::max(width, window->minimumWidth())) << name;
        // Drawn first: a value elided by design keeps its whole text as its tooltip.
        const QImage picture = window->grab().toImage();
        // What shows is mostly the appearance's: dark or light on the whole.
        long lightness = 0, count = 0;
        for (int y = 0; y < picture.height(); y += 4)
            for (int x = 0; x < picture.width(); x += 4, ++count) lightness += picture.pixelColor(x, y).lightness();
        if (appearance == ui::Appearance::dark) EXPECT_LT(lightness / std::max(count, 1L), 100) << name;
        else EXPECT_GT(lightness / std::max(count, 1L), 180) << name;
        EXPECT_EQ(textsNotWhole(window), std::vector<std::string>{}) << name << " at " << window->width();
        EXPECT_EQ(coloursOfTheOtherAppearance(window, appearance), std::vector<std::string>{}) << name;
        const fs::path file =
            screenshotFolder() / ("main-window-" + std::to_string(window->width()) + "-" + name + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::fprintf(stderr, "Saved %s\n", file.c_str());
    }
}

std::vector<std::string> labels(const json& entries)
{
    std::vector<std::string> found;
    for (const auto& entry : entries)
        found.push_back(entry.value("separator", false) ? "—" : entry.value("label", std::string()));
    return found;
}

TEST_F(DesktopSessionEndToEnd, TheClipboardTrayNotificationsAndAppearanceAreTheDesktops)
{
    if (!runsInsideCopy()) return runInside("TheClipboardTrayNotificationsAndAppearanceAreTheDesktops");
    adoptOuterHome();
    Desktop desktop;
    ASSERT_EQ(desktop.unavailable(), "");
    const UUID id = *UUID::parse(kVMID);
    writeVM(kVMName, Json::object(), id);
    const ProgramRun run;
    ASSERT_TRUE(desktop.startNotificationService());
    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    ASSERT_TRUE(waitOnMainLoop([&] { return library.bootstrapEnded() && library.serviceStatus().isReachable; }, 150s));
    ASSERT_TRUE(waitOnMainLoop([&] { return library.record(id).has_value(); }, 60s));

    // The menu-bar item is the tray's, its menu the library's.
    ASSERT_TRUE(waitOnMainLoop(
        [&] {
            if (auto line = desktop.host->takeLine()) desktop.registrations.push_back(*line);
            return !desktop.registrations.empty();
        },
        60s));
    const json items = desktop.ask("items");
    ASSERT_EQ(items["items"].size(), 1u) << items;
    EXPECT_EQ(items["items"][0]["toolTip"], "Corvane");
    const json menu = desktop.ask("menu");
    EXPECT_EQ(labels(menu["menu"]), (std::vector<std::string>{"No VMs running", kVMName, "—", "Open Corvane",
                                                              "New VM\u2026", "—", "Quit Corvane"}))
        << menu;

    // A copy button puts its text on the desktop's clipboard.
    chooseMenuItem("Logs", "Service Log");
    auto* viewer = widgetNamed<LogViewerWindow>("log-viewer");
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(waitOnMainLoop([&] { return !viewer->state().lines.empty(); }, 30s));
    auto* copy = viewer->findChild<QToolButton*>("CopyVisibleLines");
    ASSERT_TRUE(copy);
    copy->click();
    const std::string copied = pasteboard::Pasteboard::general().string().value_or("");
    ASSERT_FALSE(copied.empty());
    QProcess reader;
    reader.start("xclip", {"-o", "-selection", "clipboard"});
    ASSERT_TRUE(waitOnMainLoop([&] { return reader.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), copied);
    // And what another program copies there is the application's.
    // In the foreground, so that it is this test's child until it is ended.
    QProcess writer;
    writer.start("xclip", {"-i", "-selection", "clipboard", "-quiet"});
    ASSERT_TRUE(writer.waitForStarted(60'000));
    writer.write("copied on the desktop");
    writer.closeWriteChannel();
    EXPECT_TRUE(waitOnMainLoop(
        [&] { return pasteboard::Pasteboard::general().string() == std::optional<std::string>("copied on the desktop"); },
        60s))
        << pasteboard::Pasteboard::general().string().value_or("(nothing)");
    writer.terminate();  // by its pid
    writer.waitForFinished(30'000);

    // A snapshot that ends while the application is in the background is
    // the desktop's notification, with the task's title and body.
    ASSERT_FALSE(QGuiApplication::applicationState() == Qt::ApplicationActive) << "no window of the test's has the focus";
    bool taken = false;
    // The coroutine's own parameters, not a lambda's captures, outlive the call.
    dispatch::spawn(dispatch::Queue::main(), [](VMLibrary& vms, UUID vm, bool& done) -> asio::awaitable<void> {
        done = co_await vms.takeSnapshot(vm, "before the update", "", SnapshotCaptureMode::diskOnly);
    }(library, id, taken));
    ASSERT_TRUE(waitOnMainLoop([&] { return taken; }, 120s)) << library.currentError().value_or("");
    std::optional<TaskRecord> finished;
    ASSERT_TRUE(waitOnMainLoop(
        [&] {
            for (const auto& task : library.taskCenter().tasks())
                if (task.kind == DurableOperationKind::snapshot && task.state == DurableOperationState::completed)
                    finished = task;
            return finished.has_value();
        },
        60s));
    ASSERT_TRUE(waitOnMainLoop([&] { return desktop.dunstctl({"count", "displayed"}).rfind('1', 0) == 0; }, 60s));
    desktop.dunstctl({"close-all"});
    const std::string history = desktop.dunstctl({"history"});
    EXPECT_NE(history.find(finished->title), std::string::npos) << finished->title << "\n" << history;
    // The body the notifier gives a completed task.
    const std::string body = finished->vmName ? "Finished \u00B7 " + *finished->vmName : std::string("Finished");
    EXPECT_NE(history.find("\"data\" : \"" + body + "\""), std::string::npos) << body << "\n" << history;

    // The main window in the desktop's dark appearance, made so from the
    // start; then light, and dark again, as the desktop changes its
    // preference while it runs.
    checkTheMainWindowAt(ui::Appearance::dark, "dark");
    EXPECT_EQ(desktop.ask("scheme 2")["sent"], true);
    checkTheMainWindowAt(ui::Appearance::light, "light");
    EXPECT_EQ(desktop.ask("scheme 1")["sent"], true);
    checkTheMainWindowAt(ui::Appearance::dark, "dark-again");
}

}  // namespace
}  // namespace corvane::app
