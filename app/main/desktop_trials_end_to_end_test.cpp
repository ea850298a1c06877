// The application on a desktop of the test's own, tried as a person tries
// it: an X server (Xvfb), a private session bus with the test's notification
// service and settings portal (corvane-test-desktop-host), and the program's
// assembly over the scripted service. Each launch of the application is this
// test program run again in a child on that desktop, under the outer test's
// HOME, so a relaunch is a new process that keeps only what the program
// stores:
// - a clone that ends while another program's window has the focus is one
//   notification; its end, replayed by the service to the next launch (after
//   Clear and a quit) or to a new subscription after the user cleared it, is
//   no notification;
// - on the dark desktop the maker's wordmark and the toolbar's symbols are
//   light, and a live change of the desktop's colour scheme leaves the search
//   fields' placeholders readable;
// - at every text size of the Settings window's menu every text of the main
//   window at its minimum width is whole or elided with its whole text in
//   its tooltip, and back at Default the symbols and the sidebar's title are
//   as at the first start.
// Skipped, saying why, without Xvfb, dbus-daemon or python3 with libX11
// (the other program's window). Everything started is ended by pid.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/foundation/app_bundle.h"
#include "app/library/task_center.h"
#include "app/library/vm_library.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/sidebar_view.h"
#include "app/shell/eula_agreement.h"
#include "app/shell/settings_texts.h"
#include "app/shell/task_notifier.h"
#include "app/testsupport/installed_copy.h"
#include "app/testsupport/scripted_service.h"
#include "app/testsupport/x_server.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/text_scale_follower.h"
#include "app/viewkit/widgets/view_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/desktop_session.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/desktop_appearance.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/service_event.h"
#include "protocol/requests/protocol_coder.h"

// A namespace of its own: the folder's tests are compiled in batches.
namespace corvane::app::desktop_trials {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using nlohmann::json;

// Which launch of a test this child is (1, 2, …).
constexpr const char* kLaunchVariable = "CORVANE_DESKTOP_TRIAL_LAUNCH";

// Another program's window on the display, which takes the focus (X's own
// call, from a child process: Python's ctypes over libX11) and keeps it
// until its input closes; or, given a window's id, the focus given to that
// window as a window manager gives it on a click (Qt's own request carries
// the last time it saw, which loses to a later change of focus). "check"
// only tells whether it can run.
constexpr const char* kFocusScript = R"py(
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
if sys.argv[1] == "check":
    sys.exit(0)
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("the X display refused the connection")
if sys.argv[1] != "focus":
    x11.XSetInputFocus(display, int(sys.argv[1]), 2, 0)
    x11.XSync(display, 0)
    sys.exit(0)
window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 1400, 900, 200, 120, 0, 0, 0xffffff)
x11.XSelectInput(display, window, 1 << 17)  # StructureNotifyMask
x11.XMapRaised(display, window)
event = ctypes.create_string_buffer(256)
while True:
    x11.XNextEvent(display, event)
    if ctypes.c_int.from_buffer(event).value == 19:  # MapNotify
        break
x11.XSetInputFocus(display, window, 2, 0)  # RevertToParent, CurrentTime
x11.XSync(display, 0)
print("focused", flush=True)
sys.stdin.read()
)py";

bool focusScriptRuns()
{
    if (!programInstalled("python3")) return false;
    return platform::runProcess("/usr/bin/python3", {"-c", kFocusScript, "check"}, {}).exitStatus == 0;
}

// ----- Outside: the desktop, and the application's launches on it ------------------------

class Desktop {
public:
    // An X server, a session bus and, with `notifications`, the test's
    // notification service on it, which outlives the launches.
    explicit Desktop(bool notifications)
    {
        const auto display = server_.start("1920x1200x24");
        if (!display) {
            unavailable_ = "Xvfb didn't start: " + server_.report();
            return;
        }
        outside_ = std::make_unique<OutsideTheDesktop>();
        bus_ = std::make_unique<corvane::testing::PrivateSessionBus>();
        if (!bus_->reasonUnavailable().empty()) {
            unavailable_ = bus_->reasonUnavailable();
            return;
        }
        ::setenv("DISPLAY", display->c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        if (notifications) {
            host_ = std::make_unique<corvane::testing::SessionProgram>(CORVANE_TEST_DESKTOP_HOST,
                                                                      std::vector<std::string>{"--notifications"},
                                                                      bus_->address());
            if (!host_->reasonUnavailable().empty()) unavailable_ = host_->reasonUnavailable();
        }
    }
    ~Desktop()
    {
        host_.reset();
        bus_.reset();
        ::unsetenv("DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv(kLaunchVariable);
        outside_.reset();
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& unavailable() const { return unavailable_; }

    // The application's launch number `launch`: `test` run again in a
    // child on this desktop; it passes when that run does.
    void launch(const std::string& test, int launch)
    {
        ::setenv(kLaunchVariable, std::to_string(launch).c_str(), 1);
        const InsideRun run =
            runInsideCopy(fs::read_symlink("/proc/self/exe"), "DesktopTrials." + test, std::nullopt, 150s);
        EXPECT_TRUE(run.started) << "launch " << launch;
        EXPECT_TRUE(run.ended) << "launch " << launch << "\n" << run.stacks;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "launch " << launch << ": status " << run.status << "\n" << server_.report();
    }

    // The notifications the desktop has been given so far.
    json notifications()
    {
        if (!host_) return json::array();
        const auto answer = host_->ask("notifications");
        if (!answer) return json::array();
        return json::parse(*answer).value("notifications", json::array());
    }

private:
    corvane::testing::TempHome home_;
    XServer server_;
    std::unique_ptr<OutsideTheDesktop> outside_;
    std::unique_ptr<corvane::testing::PrivateSessionBus> bus_;
    std::unique_ptr<corvane::testing::SessionProgram> host_;
    std::string unavailable_;
};

class DesktopTrials : public ::testing::Test {
protected:
    // The reasons the trials can't run here, none when they can.
    static std::optional<std::string> missing()
    {
        if (!programInstalled("Xvfb")) return "Xvfb is not installed (package xvfb)";
        if (!corvane::testing::hasProgram("dbus-daemon")) return "dbus-daemon is not installed (package dbus)";
        if (!focusScriptRuns()) return "python3 or libX11.so.6 isn't installed (packages python3, libx11-6)";
        return std::nullopt;
    }
};

// ----- Inside: one launch of the application -------------------------------------------------

int launchNumber()
{
    const char* value = std::getenv(kLaunchVariable);
    return value ? std::atoi(value) : 0;
}

// The Qt loop and the main queue turned until `done`.
bool until(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    return dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return done();
        },
        limit);
}

void settle()
{
    for (int i = 0; i < 5; ++i) {
        ui::processEvents();
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
    }
}

// The outer test's HOME, taken before anything reads it.
struct OuterHome {
    OuterHome()
    {
        adoptOuterHome();
        const auto runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
};

// The application as its main starts it, over the scripted service (which
// replays `replay` to each subscription), its main window shown at 1280 ×
// 750 (its minimum width) once the library has loaded and the connecting
// overlay is gone.
struct Launch {
    OuterHome home;
    testing::ScriptedService service;
    std::unique_ptr<CorvaneApplication> application;
    MainWindow* window = nullptr;

    explicit Launch(std::vector<ServiceEvent> replay = {})
    {
        const fs::path bundle(CORVANE_APP_BUNDLE);
        app_bundle_testing::setMainBundlePath(bundle);
        // The program finds its symbols in its own bundle, as here the built one.
        ui::IconLibrary::setShared(ui::bundleIconLibrary(bundle));
        auto& defaults = platform::UserDefaults::standard();
        if (const auto agreement = EULAView::loadAgreement(bundle / "Contents/Resources/EULA.txt"))
            EULAView::recordAcceptance(defaults, agreement->hash);
        ServiceInfoPayload info;
        info.service = "CorvaneService";
        info.pid = 778;
        info.launchAgentStatus = "enabled";
        info.launchAgentInstalled = true;
        info.protocolVersion = 3;
        info.buildVersion = CorvaneProtocolCoder::currentBuild();
        service.answer("status", testing::ScriptedService::Answer::payload(info));
        service.answer("library", testing::ScriptedService::Answer::payload(LibraryPayload{}));
        service.setReplay(std::move(replay));
        // As the program's main does.
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
        configureApplicationAppearance(storedTextScale(defaults));
        ui::followDesktopAppearanceInPalette();
        application = std::make_unique<CorvaneApplication>();
        application->start();
        EXPECT_TRUE(until([&] { return application->library().bootstrapEnded(); }, 60s));
        application->window().show();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->findChild<QWidget*>("SidebarView")) window = dynamic_cast<MainWindow*>(top);
        if (!window) {
            ADD_FAILURE() << "no main window";
            return;
        }
        window->move(0, 0);
        window->resize(1280, 750);
        EXPECT_TRUE(until([&] { return window->isVisible() && !window->overlayShown() && window->overlayOpacity() == 0; }))
            << "the connecting overlay still shows";
        settle();
    }
    ~Launch()
    {
        application.reset();
        settle();
        service.stop();
        ui::destroyApplication();
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    VMLibrary& library() { return application->library(); }

    // The main window has the focus, as after a click on it.
    void activate()
    {
        const auto run = platform::runProcess(
            "/usr/bin/python3", {"-c", kFocusScript, std::to_string(window->windowHandle()->winId())}, {});
        EXPECT_EQ(run.exitStatus, 0) << run.standardError;
        EXPECT_TRUE(until([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }))
            << "the main window didn't take the focus";
    }

    // A left click on the middle of `widget`, as the desktop sends it.
    static void click(QWidget* widget)
    {
        QWidget* top = widget->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
        settle();
    }

    // The task pane's Clear, clicked.
    void clearTasks()
    {
        QAbstractButton* clear = nullptr;
        for (auto* button : window->findChildren<QAbstractButton*>())
            if (button->text() == "Clear" && button->isVisible()) clear = button;
        ASSERT_NE(clear, nullptr) << "no Clear in the task pane";
        ASSERT_TRUE(until([&] { return clear->isEnabled(); })) << "Clear stays disabled";
        click(clear);
    }
};

// Another program's window with the focus, for as long as this lives.
class FocusElsewhere {
public:
    FocusElsewhere()
    {
        process_.start("/usr/bin/python3", {"-c", kFocusScript, "focus"});
        EXPECT_TRUE(process_.waitForStarted(30'000));
        EXPECT_TRUE(until([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }));
        EXPECT_EQ(process_.readLine().trimmed().toStdString(), "focused") << process_.readAllStandardError().toStdString();
        EXPECT_TRUE(until([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }))
            << "the application stayed active";
    }
    ~FocusElsewhere()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(30'000)) {
            process_.kill();  // by its pid
            process_.waitForFinished();
        }
    }
    FocusElsewhere(const FocusElsewhere&) = delete;
    FocusElsewhere& operator=(const FocusElsewhere&) = delete;

private:
    QProcess process_;
};

// ----- Old tasks are not announced again ---------------------------------------------------

const UUID kFirstClone = *UUID::parse("C10E0000-0000-4000-8000-000000000001");
const UUID kSecondClone = *UUID::parse("C10E0000-0000-4000-8000-000000000002");
const UUID kMarker = *UUID::parse("C10E0000-0000-4000-8000-0000000000AA");
const UUID kAnotherMarker = *UUID::parse("C10E0000-0000-4000-8000-0000000000AB");

DurableOperationRecord cloneRecord(const UUID& id, const std::string& source, DurableOperationState state,
                                   std::uint64_t sequence)
{
    DurableOperationRecord record;
    record.id = id;
    record.kind = DurableOperationKind::clone;
    record.state = state;
    record.title = "Clone \u201C" + source + "\u201D";
    record.vmName = source + " Copy";
    record.vmID = "C10E0000-0000-4000-8000-0000000000F" + std::to_string(sequence % 10);
    record.origin = TaskOrigin::gui;
    record.createdAt = Date::now().addingSeconds(-4);
    record.updatedAt = Date::now();
    if (isFinished(state)) record.completedAt = record.updatedAt;
    record.sequence = sequence;
    return record;
}

// A running task the service replays last: once the task pane shows it,
// every event replayed before it has been handled.
DurableOperationRecord markerRecord(const UUID& id)
{
    auto record = cloneRecord(id, "Marker", DurableOperationState::running, 100);
    record.kind = DurableOperationKind::exportVM;
    return record;
}

bool taskShown(VMLibrary& library, const UUID& id, DurableOperationState state)
{
    for (const auto& task : library.taskCenter().tasks())
        if (task.id == id && task.state == state) return true;
    return false;
}

fs::path replayFile() { return fs::path(std::getenv("HOME")) / "clone-replay.json"; }

TEST_F(DesktopTrials, AnEndedTaskIsAnnouncedOnceAndNeverAgainWhenReplayed)
{
    if (runsInsideCopy()) {
        adoptOuterHome();
        if (launchNumber() == 1) {
            // The first launch: a clone ends while another program's window
            // has the focus; then Clear, and quit.
            Launch launch;
            ASSERT_NE(launch.window, nullptr);
            launch.activate();
            const FocusElsewhere other;
            const auto running = cloneRecord(kFirstClone, "Ubuntu", DurableOperationState::running, 1);
            const auto ended = cloneRecord(kFirstClone, "Ubuntu", DurableOperationState::completed, 2);
            launch.service.push(ServiceEvent::makeActivityChanged(running));
            launch.service.push(ServiceEvent::makeActivityChanged(ended));
            ASSERT_TRUE(until([&] { return taskShown(launch.library(), kFirstClone, DurableOperationState::completed); }));
            // The notification went out (the permission is answered at once
            // here, and the post is a call the desktop has answered).
            ASSERT_TRUE(until([] { return TaskNotifier::shared().notified().contains(kFirstClone); }));
            platform::writeFileAtomically(replayFile(), writeJSON(Json::array({toJSON(running), toJSON(ended)})));
            launch.clearTasks();
            EXPECT_FALSE(taskShown(launch.library(), kFirstClone, DurableOperationState::completed));
            return;
        }
        // The next launch: the service replays the clone's events, with
        // another window in front the whole time.
        const Json saved = parseJSON(platform::tryReadFile(replayFile()).value_or("[]"));
        ASSERT_EQ(saved.size(), 2u);
        std::vector<ServiceEvent> replay;
        for (const auto& record : saved) replay.push_back(ServiceEvent::makeActivityChanged(fromJSON<DurableOperationRecord>(record)));
        replay.push_back(ServiceEvent::makeActivityChanged(markerRecord(kMarker)));
        Launch launch(replay);
        ASSERT_NE(launch.window, nullptr);
        {
            const FocusElsewhere other;
            ASSERT_TRUE(until([&] { return taskShown(launch.library(), kMarker, DurableOperationState::running); }));
            settle();
            EXPECT_EQ(TaskNotifier::shared().notified().size(), 0u) << "an end of the launch before was announced";
        }
        // Within this launch: a second clone ends while the window is in
        // front (no notification), the user clears it, and the service's
        // replay to a new subscription (it restarted) brings its end again
        // while another window has the focus.
        launch.activate();
        const auto running = cloneRecord(kSecondClone, "Debian", DurableOperationState::running, 3);
        const auto ended = cloneRecord(kSecondClone, "Debian", DurableOperationState::completed, 4);
        launch.service.push(ServiceEvent::makeActivityChanged(running));
        launch.service.push(ServiceEvent::makeActivityChanged(ended));
        ASSERT_TRUE(until([&] { return taskShown(launch.library(), kSecondClone, DurableOperationState::completed); }));
        launch.clearTasks();
        ASSERT_FALSE(taskShown(launch.library(), kSecondClone, DurableOperationState::completed));
        const FocusElsewhere other;
        replay.push_back(ServiceEvent::makeActivityChanged(running));
        replay.push_back(ServiceEvent::makeActivityChanged(ended));
        replay.push_back(ServiceEvent::makeActivityChanged(markerRecord(kAnotherMarker)));
        const auto subscriptions = launch.service.subscriptionCount();
        launch.service.stop();
        launch.service.setReplay(replay);
        launch.service.start();
        ASSERT_TRUE(until([&] { return launch.service.subscriptionCount() > subscriptions; }, 60s))
            << "the application didn't subscribe again";
        ASSERT_TRUE(until([&] { return taskShown(launch.library(), kAnotherMarker, DurableOperationState::running); }));
        settle();
        EXPECT_EQ(TaskNotifier::shared().notified().size(), 0u) << "a cleared end was announced";
        return;
    }
    if (const auto reason = missing()) GTEST_SKIP() << *reason;
    Desktop desktop(true);
    ASSERT_EQ(desktop.unavailable(), "");
    desktop.launch("AnEndedTaskIsAnnouncedOnceAndNeverAgainWhenReplayed", 1);
    const json first = desktop.notifications();
    ASSERT_EQ(first.size(), 1u) << first.dump(2);
    EXPECT_EQ(first[0]["summary"], "Clone \u201CUbuntu\u201D");
    EXPECT_EQ(first[0]["body"], "Finished \u00B7 Ubuntu Copy");
    desktop.launch("AnEndedTaskIsAnnouncedOnceAndNeverAgainWhenReplayed", 2);
    const json after = desktop.notifications();
    EXPECT_EQ(after.size(), 1u) << "posted again:\n" << after.dump(2);
}

// ----- The dark desktop, and a change of its scheme while the application runs ---------------

// What of the sidebar doesn't show in `appearance`: the wordmark and the
// toolbar's two symbols drawn in a colour close to the window's (as the
// window is drawn: the commonest colour and the one farthest from it), the
// search field's placeholder not drawn at all.
std::vector<std::string> unseen(MainWindow* window, VMLibrary& library, ui::Appearance appearance)
{
    std::vector<std::string> found;
    const std::string in = appearance == ui::Appearance::dark ? " (dark)" : " (light)";
    SidebarView* sidebar = window->sidebar();
    const auto faint = [&](QWidget* part, const std::string& name, double least) {
        if (!part || !part->isVisible()) {
            found.push_back(name + " isn't shown" + in);
            return;
        }
        const auto colours = widget_testing::shownColours(window, part);
        const bool lighter = colours.text.lightness() > colours.background.lightness();
        if (colours.contrast() < least || lighter != (appearance == ui::Appearance::dark))
            found.push_back(name + " shows " + colours.text.name().toStdString() + " on " +
                            colours.background.name().toStdString() + in);
    };
    QLabel* mark = nullptr;
    if (QWidget* credit = sidebar->creditLine())
        for (QLabel* label : credit->findChildren<QLabel*>())
            if (!label->pixmap().isNull()) mark = label;
    faint(mark, "the maker's wordmark", 3);
    for (QToolBar* toolbar : window->findChildren<QToolBar*>())
        for (QAction* action : {sidebar->toggleAction(), sidebar->refreshAction()})
            if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(action)))
                faint(button, action->text().toStdString(), 3);
    // The placeholder of each category's search, with the field empty.
    for (const auto category : {SidebarCategory::vms, SidebarCategory::networks}) {
        sidebar->setSearchText("");
        library.setSidebarCategory(category);
        settle();
        QLineEdit* field = sidebar->searchField();
        faint(field, "the placeholder \"" + field->placeholderText().toStdString() + "\"", 2);
    }
    library.setSidebarCategory(SidebarCategory::vms);
    settle();
    return found;
}

TEST_F(DesktopTrials, TheDarkDesktopReachesTheWordmarkTheToolbarAndTheSearchFields)
{
    if (runsInsideCopy()) {
        adoptOuterHome();
        // The desktop's settings portal, dark from the start.
        corvane::testing::SessionProgram portal(CORVANE_TEST_DESKTOP_HOST, {"--portal", "1"},
                                                std::getenv("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_EQ(portal.reasonUnavailable(), "");
        Launch launch;
        ASSERT_NE(launch.window, nullptr);
        const auto shows = [&](ui::Appearance appearance) {
            EXPECT_TRUE(until([&] { return ui::appearanceOf(QApplication::palette()) == appearance; }, 60s));
            settle();
            return unseen(launch.window, launch.library(), appearance);
        };
        EXPECT_EQ(shows(ui::Appearance::dark), std::vector<std::string>{});
        widget_testing::saveScreenshot(launch.window, "desktop", "trial-dark-start", ui::Appearance::dark);
        EXPECT_EQ(json::parse(portal.ask("scheme 2").value_or("{}")).value("sent", false), true);
        EXPECT_EQ(shows(ui::Appearance::light), std::vector<std::string>{});
        widget_testing::saveScreenshot(launch.window, "desktop", "trial-light-live", ui::Appearance::light);
        EXPECT_EQ(json::parse(portal.ask("scheme 1").value_or("{}")).value("sent", false), true);
        EXPECT_EQ(shows(ui::Appearance::dark), std::vector<std::string>{});
        widget_testing::saveScreenshot(launch.window, "desktop", "trial-dark-again", ui::Appearance::dark);
        return;
    }
    if (const auto reason = missing()) GTEST_SKIP() << *reason;
    Desktop desktop(false);
    ASSERT_EQ(desktop.unavailable(), "");
    desktop.launch("TheDarkDesktopReachesTheWordmarkTheToolbarAndTheSearchFields", 1);
}

// ----- Every text whole at every text size ---------------------------------------------------

// The sizes the symbols and the sidebar's title are drawn at, by what they
// are, for comparing one moment with another.
std::map<std::string, std::string> drawnSizes(MainWindow* window)
{
    std::map<std::string, std::string> sizes;
    const auto text = [](QSize size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); };
    sizes["sidebar title font"] = std::to_string(window->sidebar()->titleLabel()->font().pixelSize());
    int index = 0;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->pixmap().isNull()) continue;
        const QString name = label->objectName().isEmpty() ? QString::number(index++) : label->objectName();
        sizes["symbol " + name.toStdString() + " in " + label->parentWidget()->metaObject()->className()] =
            text(label->size()) + " drawn " + text(label->pixmap().deviceIndependentSize().toSize());
    }
    for (QToolButton* button : window->findChildren<QToolButton*>())
        if (button->isVisible() && !button->icon().isNull())
            sizes["button " + (button->text().isEmpty() ? button->objectName() : button->text()).toStdString()] =
                text(button->iconSize()) + " in " + text(button->size());
    return sizes;
}

std::string differences(const std::map<std::string, std::string>& first, const std::map<std::string, std::string>& now)
{
    std::string text;
    for (const auto& [what, size] : first) {
        const auto found = now.find(what);
        const std::string later = found == now.end() ? "(gone)" : found->second;
        if (later != size) text += what + ": " + size + " at the first start, " + later + " now\n";
    }
    return text;
}

// Tasks in the pane, so that its table has rows under its titles.
void showTasks(Launch& launch)
{
    auto clone = cloneRecord(kFirstClone, "Ubuntu Development Box", DurableOperationState::running, 1);
    clone.fractionCompleted = 0.4;
    launch.service.push(ServiceEvent::makeActivityChanged(clone));
    launch.service.push(ServiceEvent::makeActivityChanged(
        cloneRecord(kSecondClone, "Debian Build Box", DurableOperationState::completed, 2)));
    ASSERT_TRUE(until([&] { return launch.library().taskCenter().tasks().size() == 2; }));
    settle();
}

fs::path firstStartFile() { return fs::path(std::getenv("HOME")) / "first-start-sizes.json"; }

// The Settings window's text-size menu, opened from the application.
QComboBox* textSizeMenu(Launch& launch)
{
    EXPECT_TRUE(launch.application->windows().open(kSettingsScene));
    QComboBox* picker = nullptr;
    EXPECT_TRUE(until([&] {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* box = qobject_cast<QComboBox*>(widget); box && box->findText("Largest") >= 0 && box->isVisible())
                picker = box;
        return picker != nullptr;
    }));
    return picker;
}

// The size of the menu at `index`, chosen; once the windows have taken it.
void chooseTextSize(QComboBox* picker, int index)
{
    picker->setCurrentIndex(index);
    const double scale = storedTextScale(platform::UserDefaults::standard());
    ASSERT_TRUE(until([&] { return currentTextScale() == scale; })) << picker->currentText().toStdString();
    settle();
}

TEST_F(DesktopTrials, EveryTextIsWholeAtEveryTextSizeAndDefaultBringsBackTheFirstStart)
{
    if (runsInsideCopy()) {
        adoptOuterHome();
        if (launchNumber() == 2) {
            // Started at the largest size (the last launch's choice), then
            // back at Default: as a first start at Default.
            Launch launch;
            ASSERT_NE(launch.window, nullptr);
            showTasks(launch);
            EXPECT_EQ(currentTextScale(), 1.5);
            EXPECT_EQ(widget_testing::textsNotWhole(launch.window), std::vector<std::string>{}) << "started at Largest";
            QComboBox* picker = textSizeMenu(launch);
            ASSERT_NE(picker, nullptr);
            chooseTextSize(picker, picker->findText("Default"));
            const Json saved = parseJSON(platform::tryReadFile(firstStartFile()).value_or("{}"));
            std::map<std::string, std::string> first;
            for (const auto& [what, size] : saved.items()) first[what] = size.get<std::string>();
            ASSERT_FALSE(first.empty());
            EXPECT_EQ(differences(first, drawnSizes(launch.window)), "");
            return;
        }
        platform::UserDefaults::standard().setString("Corvane.textSize", "medium");
        Launch launch;
        ASSERT_NE(launch.window, nullptr);
        showTasks(launch);
        const auto first = drawnSizes(launch.window);
        QComboBox* picker = textSizeMenu(launch);
        ASSERT_NE(picker, nullptr);
        // Each size of the menu in turn, from the keyboard, from the first.
        picker->setFocus();
        QTest::keyClick(picker, Qt::Key_Home);
        for (int index = 0; index < picker->count(); ++index) {
            if (index > 0) QTest::keyClick(picker, Qt::Key_Down);
            ASSERT_EQ(picker->currentIndex(), index);
            const std::string size = picker->currentText().toStdString();
            const double scale = storedTextScale(platform::UserDefaults::standard());
            ASSERT_TRUE(until([&] { return currentTextScale() == scale; })) << size;
            settle();
            EXPECT_EQ(launch.window->width(), 1280) << size;
            EXPECT_EQ(widget_testing::textsNotWhole(launch.window), std::vector<std::string>{}) << size;
            if (size == "Largest")
                widget_testing::saveScreenshot(launch.window, "desktop", "trial-largest-live", ui::Appearance::light);
        }
        // Back at Default: as at the first start.
        chooseTextSize(picker, picker->findText("Default"));
        EXPECT_EQ(differences(first, drawnSizes(launch.window)), "");
        // The first start's sizes for the next launch, which starts at the
        // largest size.
        Json saved = Json::object();
        for (const auto& [what, size] : first) saved[what] = size;
        platform::writeFileAtomically(firstStartFile(), writeJSON(saved));
        chooseTextSize(picker, picker->findText("Largest"));
        return;
    }
    if (const auto reason = missing()) GTEST_SKIP() << *reason;
    Desktop desktop(false);
    ASSERT_EQ(desktop.unavailable(), "");
    desktop.launch("EveryTextIsWholeAtEveryTextSizeAndDefaultBringsBackTheFirstStart", 1);
    desktop.launch("EveryTextIsWholeAtEveryTextSizeAndDefaultBringsBackTheFirstStart", 2);
}

}  // namespace
}  // namespace corvane::app::desktop_trials
