// The VM window drawn by Qt on the offscreen platform, over a real
// controller: a shown window answers frames, sheets go through the
// responder, and a few states are saved as PNGs in the build folder for a
// person to look at (they are not compared).
#include <cstdlib>
#include <fstream>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QAction>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcutEvent>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/desktop_session.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/popover.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/usb/usb.h"
#include "platform/vz/view.h"
#include "platform/vz/vz_testing.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"
#include "runner/window/overlay_covers.h"
#include "runner/window/widgets/overlay_view.h"
#include "runner/window/widgets/popover_view.h"
#include "runner/window/widgets/qt_runner_window.h"
#include "runner/window/toolbar_model.h"
#include "runner/window/toolbar_popovers.h"
#include "runner/window/window_controller.h"
#include "runner/window/widgets/window_view.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder comes from the environment variable when it is set and not empty; otherwise it sits
// beside the running test program, found through /proc/self/exe, which ties the fallback to Linux.
fs::path screenshotFolder() {
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    fs::path folder = build && *build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path();
    folder /= "runner-window-screenshots";
    // Creating a folder that already exists is no error, so every saved picture may pass through
    // here.
    fs::create_directories(folder);
    return folder;
}

// Each test gets its own temporary home with a VM bundle in it. The icon library, application
// model, alert responder and the USB and VZ fakes are shared by the whole process, so the
// constructor and destructor bracket each test with a known state.
class QtRunnerWindowTest : public ::testing::Test {
protected:
    // The platform variable has to be in place before a QApplication exists, because Qt reads it
    // once while the application is constructed; the window is made later, in start().
    QtRunnerWindowTest() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_RUNNER_ICONS_DIR}));
        ui::ApplicationModel::shared().reset();
        config_.id = UUID::random();
        config_.name = "Screenshot VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:0C";
        config_.virtioSocket = true;  // an agent host that waits for a guest agent
        fs::create_directories(bundle_);
        // The options in start() carry just the id and the bundle's path, so the rest of the
        // configuration has to be on disk before the controller starts.
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        // A disk of 4096 zero bytes. The stream is a temporary, so the file is flushed and closed
        // when this statement ends.
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
    }
    ~QtRunnerWindowTest() override {
        // The order matters: the controller goes before the window it was given, and both go
        // before the application, since a QWidget must not outlive its QApplication.
        controller_.reset();
        window_.reset();
        ui::destroyApplication();
        ui::IconLibrary::resetShared();
        // Responders installed by the tests capture a local vector by reference, so none may be
        // left for the next test to call.
        ui::setAlertResponder({});
        usb::testing::reset();
        vz::testing::reset();
        ui::ApplicationModel::shared().reset();
    }
    // Builds a fresh window and controller over the bundle and waits up to 20 seconds for the
    // start to finish. A test may call it again after resetting both members; the bundle on disk
    // carries over.
    void start() {
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        window_ = makeQtRunnerWindow();
        controller_ = std::make_unique<RunnerController>(options, window_);
        dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));
        ASSERT_NE(qtRunnerWindowView(*window_), nullptr);
    }
    // Hands a command straight to the controller and waits for its JSON reply, with the same
    // 20-second limit as the start.
    Json ask(std::string name, std::vector<std::string> arguments = {}) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), std::move(arguments)),
                                       std::chrono::nanoseconds(20s));
    }
    // Gives true when the condition came to hold within 20 seconds, so callers assert on the
    // result instead of sleeping.
    bool runUntil(const std::function<bool()>& done) {
        return dispatch::runMainLoopUntil(done, std::chrono::nanoseconds(20s));
    }
    // The condition is never true, so the main loop runs for the full 150 ms, after which Qt's
    // pending events are handled. Tests use this where nothing is expected to happen, which no
    // condition could signal.
    void settle() {
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(150ms));
        ui::processEvents();
    }
    // grab() renders the widget into a pixmap without needing a screen. A test fails if the
    // picture is empty or can't be written, not because of what it shows.
    void save(QWidget* widget, const std::string& name) {
        ASSERT_NE(widget, nullptr);
        const QImage image = widget->grab().toImage();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(QString::fromStdString((screenshotFolder() / (name + ".png")).string())));
    }

    // Declared first because bundle_ is built from it below; members are destroyed in reverse
    // order, so the home also goes last.
    corvane::testing::TempHome home_;
    testing::FakeService service_;
    fs::path bundle_ = home_.home() / "VMs" / "Screenshot VM.corvane";
    VMConfig config_;
    std::shared_ptr<RunnerVMWindow> window_;
    std::unique_ptr<RunnerController> controller_;
};

TEST_F(QtRunnerWindowTest, AShownWindowAnswersFramesAtHalfItsSize) {
    start();
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    EXPECT_TRUE(view->isVisible());
    // The frame sizes at the end follow from this one: 1280 / 2 = 640 and 800 / 2 = 400.
    EXPECT_EQ(view->content()->size(), QSize(1280, 800));
    EXPECT_NE(view->toolbarView(), nullptr);
    EXPECT_EQ(view->windowTitle().toStdString(), "Screenshot VM");
    const Json reply = ask("captureFrame");
    ASSERT_EQ(reply["result"]["state"], "captured") << reply.dump();
    // The picture travels inside the JSON as base64 text, so it is decoded twice: text to JPEG
    // bytes, then bytes to pixels. Each step may yield nothing and is asserted before its result
    // is used.
    const auto jpeg = base64Decode(reply["result"]["frameData"].get<std::string>());
    ASSERT_TRUE(jpeg);
    const auto frame = vz::decodeImage(*jpeg);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 400);
}

TEST_F(QtRunnerWindowTest, CloseIsRefusedAndSheetsAnswerThroughTheResponder) {
    start();
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    std::vector<std::string> asked;
    // The responder stands in for the person at the sheet: it notes the question and answers with
    // the title of a button.
    ui::setAlertResponder([&](const ui::Alert& alert) {
        asked.push_back(alert.messageText);
        return std::optional<std::string>("Hide Window");
    });
    // The first hide explains itself; "Hide Window" hides.
    EXPECT_FALSE(view->close());
    // close() gives false when the widget ignores its close event. The hide comes after the
    // sheet's answer, so it is waited for and not expected at once.
    EXPECT_TRUE(runUntil([&] { return !window_->isWindowVisible(); }));
    EXPECT_EQ(asked, (std::vector<std::string>{"\u201CScreenshot VM\u201D keeps running when its window is hidden"}));
    ui::processEvents();
    EXPECT_FALSE(view->isVisible());
    // With its window hidden the runner becomes an accessory application; the show command below
    // brings the same view back.
    EXPECT_EQ(ui::ApplicationModel::shared().activationPolicy(), ui::ActivationPolicy::accessory);
    EXPECT_EQ(ask("show")["result"]["state"], "shown");
    ui::processEvents();
    EXPECT_TRUE(view->isVisible());
}

// A menu item's key equivalent asks before shutting the guest down; choosing
// the item itself doesn't.
TEST_F(QtRunnerWindowTest, OnlyAKeyEquivalentAsksBeforeShuttingDown) {
    start();
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    QAction* shutDown = nullptr;
    // The menu bar's own actions stand for its menus, and one without a menu is passed over. The
    // item is found by its title, so renaming it in the menu needs a change here too.
    for (QAction* menu : view->menuBar()->actions())
        if (menu->menu())
            for (QAction* action : menu->menu()->actions())
                if (action->text() == "Shut Down") shutDown = action;
    ASSERT_NE(shutDown, nullptr);
    ASSERT_FALSE(shutDown->shortcut().isEmpty());
    std::vector<std::string> asked;
    // "Cancel" leaves the guest running, so the second half of the test still has a machine to
    // send the request to.
    ui::setAlertResponder([&](const ui::Alert& alert) {
        asked.push_back(alert.messageText);
        return std::optional<std::string>("Cancel");
    });

    // As Qt delivers a pressed key equivalent to its action.
    QShortcutEvent pressed(shutDown->shortcut(), 0);
    // sendEvent runs the action's handler before it returns, but the question may come on a later
    // turn of the loop, hence the wait.
    QCoreApplication::sendEvent(shutDown, &pressed);
    EXPECT_TRUE(runUntil([&] { return !asked.empty(); }));
    EXPECT_EQ(asked, (std::vector<std::string>{"Shut Down \u201CScreenshot VM\u201D?"}));

    // Chosen from the menu: sent at once, no question.
    shutDown->trigger();
    // A question that should not appear can't be waited for; the loop gets its 150 ms to show one,
    // and the count must still be 1 from the key equivalent.
    settle();
    EXPECT_EQ(asked.size(), 1u);
}

// The Qt timers of the VM display and its covers, by kind.
struct ContentTimers {
    int display = 0, restoreCover = 0, transferBar = 0, other = 0;
    // Compares all four counts, so a timer on an unexpected widget, counted in other, fails a test
    // as well. ContentTimers{} means no timers at all.
    bool operator==(const ContentTimers&) const = default;
};
// GoogleTest finds this function through the type's namespace and uses it to name the counts when
// a comparison fails.
void PrintTo(const ContentTimers& t, std::ostream* os) {
    *os << "display " << t.display << ", restore cover " << t.restoreCover << ", transfer bar " << t.transferBar
        << ", other " << t.other;
}
// Asks Qt's event dispatcher, not the views, which timers are registered, so a view can't
// misreport itself. The result is a snapshot, which is why callers settle first.
ContentTimers contentTimers(RunnerWindowView* view) {
    ContentTimers timers;
    QList<QWidget*> widgets = view->content()->findChildren<QWidget*>();
    // findChildren gives descendants but not the widget it is called on, so the content view is
    // added by hand.
    widgets.push_back(view->content());
    for (QWidget* widget : widgets) {
        // Timers are listed under the object they were started on, so this sees the ones a widget
        // started for itself.
        const auto count = static_cast<int>(QAbstractEventDispatcher::instance()->registeredTimers(widget).size());
        if (dynamic_cast<VMDisplayView*>(widget)) timers.display += count;
        else if (dynamic_cast<RestoreCoverView*>(widget)) timers.restoreCover += count;
        else if (dynamic_cast<TransferBarView*>(widget)) timers.transferBar += count;
        else timers.other += count;
    }
    return timers;
}

// A window showing a running VM sleeps: the display draws when its machine
// or size changes, and a spinner turns only while its cover or bar is up.
TEST_F(QtRunnerWindowTest, TheDisplayAndItsCoversKeepATimerOnlyWhileSomethingTurns) {
    start();
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    settle();
    EXPECT_EQ(contentTimers(view), ContentTimers{});
    EXPECT_FALSE(view->content()->grab().toImage().isNull());

    window_->showOperationProgress("Creating live snapshot\u2026", true);
    settle();
    // The fields are in the order display, restore cover, transfer bar, other: one timer, on the
    // transfer bar, while its spinner turns.
    EXPECT_EQ(contentTimers(view), (ContentTimers{0, 0, 1, 0}));
    window_->showOperationFinished("Snapshot created", true);
    settle();
    EXPECT_EQ(contentTimers(view), ContentTimers{});

    window_->showRestoreStatus("Restoring\u2026");
    settle();
    // The window may have no restore overlay, so the pointer is tested before it is asked whether
    // it is shown.
    ASSERT_TRUE(window_->restoreOverlay() && window_->restoreOverlay()->isShown());
    EXPECT_EQ(contentTimers(view), (ContentTimers{0, 1, 0, 0}));
    window_->restoreOverlay()->setShown(false);
    // Progress is followed by its end with no turn of the loop between them; the bar must still
    // come to rest without a timer.
    window_->showOperationProgress("Saving\u2026", false);
    window_->showOperationFinished("Saved", true);
    settle();
    EXPECT_EQ(contentTimers(view), ContentTimers{});
}

// The display hands the keyboard and the pointer to the guest: keys by their
// place (Tab too, a key's repeats not), the pointer at the display's scale,
// whole wheel notches, and the keys still held when the focus goes. With
// capture on it holds the whole keyboard only while the pointer is over it.
TEST_F(QtRunnerWindowTest, TheDisplayHandsTheKeyboardAndPointerToTheGuest) {
    using Kind = vz::InputEvent::Kind;
    start();
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    auto* display = view->content()->findChild<VMDisplayView*>();
    ASSERT_NE(display, nullptr);
    // The pointer positions expected below are worked out from this size, so a different one stops
    // the test here.
    ASSERT_EQ(display->size(), QSize(1280, 800));
    const auto machine = display->model().display()->virtualMachine;
    ASSERT_TRUE(machine);
    // The input is sent once the machine runs, and whatever was already queued for it is taken off
    // first, so the list compared later holds this test's events alone.
    ASSERT_TRUE(runUntil([&] { return machine->state() == vz::VirtualMachineState::running; }));
    vz::testing::takeInput(*machine);

    // Sends the event directly to the display, past Qt's own focus and hit testing. Delivery is
    // synchronous, so the temporary event lives long enough.
    auto deliver = [&](QEvent&& event) { QCoreApplication::sendEvent(display, &event); };
    // symbol goes in as the native virtual key and the scan code stays 0, so the display has to
    // work from Qt's key and that symbol.
    auto key = [](QEvent::Type type, int qtKey, std::uint32_t symbol = 0, bool repeat = false) {
        return QKeyEvent(type, qtKey, Qt::NoModifier, 0, symbol, 0, QString(), repeat);
    };
    // Qt reports both Shift keys as Key_Shift; the native symbol is what lets the display tell the
    // guest "shift_r".
    deliver(key(QEvent::KeyPress, Qt::Key_Shift, 0xffe2));
    deliver(key(QEvent::KeyPress, Qt::Key_Exclam));
    // An auto-repeat arrives as a press and a release, both flagged. Neither reaches the guest, so
    // the four events for this key leave one down and one up.
    deliver(key(QEvent::KeyPress, Qt::Key_Exclam, 0, true));
    deliver(key(QEvent::KeyRelease, Qt::Key_Exclam, 0, true));
    deliver(key(QEvent::KeyRelease, Qt::Key_Exclam));
    deliver(key(QEvent::KeyPress, Qt::Key_Tab));
    // Positions are scaled to 0 through 32767 on each axis: 640 of 1280 gives 32767 / 2 = 16383.5,
    // cut to 16383, and 400 of 800 gives the same.
    deliver(QMouseEvent(QEvent::MouseMove, QPointF(640, 400), QPointF(640, 400), Qt::NoButton, Qt::NoButton, Qt::NoModifier));
    // The press carries its own place, so the guest gets a position before the button: 1280 of
    // 1280 is 32767, and 0 stays 0.
    deliver(QMouseEvent(QEvent::MouseButtonPress, QPointF(1280, 0), QPointF(1280, 0), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier));
    // Qt counts 120 units to a wheel notch. Two turns of 60 add up to one, so the guest sees a
    // single scroll of 1 and nothing after the first half.
    for (int i = 0; i < 2; ++i) {
        deliver(QWheelEvent(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 60), Qt::NoButton, Qt::NoModifier,
                            Qt::NoScrollPhase, false));
    }
    // Tab and the right Shift are still down here, and a guest that missed their release would go
    // on holding them. Both are let go, Tab first; "1" was released already.
    deliver(QFocusEvent(QEvent::FocusOut, Qt::OtherFocusReason));
    const std::vector<vz::InputEvent> expected = {
        {.kind = Kind::key, .key = "shift_r", .down = true},
        {.kind = Kind::key, .key = "1", .down = true},
        {.kind = Kind::key, .key = "1", .down = false},
        {.kind = Kind::key, .key = "tab", .down = true},
        {.kind = Kind::position, .x = 16383, .y = 16383},
        {.kind = Kind::position, .x = 32767, .y = 0},
        {.kind = Kind::button, .button = vz::PointerButton::left, .down = true},
        {.kind = Kind::scroll, .y = 1},
        {.kind = Kind::key, .key = "tab", .down = false},
        {.kind = Kind::key, .key = "shift_r", .down = false},
    };
    const auto taken = vz::testing::takeInput(*machine);
    // Equal lengths are asserted before the loop, which indexes both lists by the expected one's
    // size.
    ASSERT_EQ(taken.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(taken[i] == expected[i]) << "event " << i << ": " << taken[i].key << " " << taken[i].x << ","
                                             << taken[i].y;
    }

    window_->toggleCaptureInput();
    settle();
    ASSERT_TRUE(display->model().display()->capturesSystemKeys);
    // Focus alone must not grab the keyboard; the enter event that follows completes the
    // condition.
    deliver(QFocusEvent(QEvent::FocusIn, Qt::OtherFocusReason));
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << "the pointer is elsewhere";
    deliver(QEnterEvent(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5)));
    EXPECT_EQ(QWidget::keyboardGrabber(), display);
    deliver(QEvent(QEvent::Leave));
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    deliver(QEnterEvent(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5)));
    EXPECT_EQ(QWidget::keyboardGrabber(), display);
    // The pointer is still over the display and the focus still in it, so switching capture off is
    // what has to release the grab.
    window_->toggleCaptureInput();
    settle();
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << "capture is off";
}

// A start from a saved session shows the placeholder with its restore cover,
// then the VM in the same window: the cover goes with its model, and the
// layout the toolbar's arrival sets off never reaches the cover of the
// model the window has just dropped.
TEST_F(QtRunnerWindowTest, AStartFromASavedSessionTradesThePlaceholderForTheVM) {
    start();
    settle();
    ask("suspend");
    // The second start depends on this file, so the test waits for the file itself and not for the
    // command's reply.
    ASSERT_TRUE(runUntil([&] { return fs::exists(bundle_ / "state.vzsave"); }));
    // Both objects go, in the same order as in the destructor, but the bundle stays on disk with
    // its saved session.
    controller_.reset();
    window_.reset();
    // Lets whatever the teardown left queued run before a second window is made.
    settle();

    start();
    ASSERT_TRUE(runUntil([&] { return window_->form() == WindowForm::vm; }));
    settle();
    EXPECT_EQ(window_->restoreOverlay(), nullptr);
    // The view is asked for again because window_ is a new object; the first window's view went
    // with it.
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(contentTimers(view).restoreCover, 0);
    // Grabbing paints the content and its children, so a cover still drawing from a dropped model
    // would show itself here.
    EXPECT_FALSE(view->content()->grab().toImage().isNull());
}

TEST_F(QtRunnerWindowTest, SavesTheWindowInAFewStates) {
    start();
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    settle();
    // The configuration turns the agent's socket on and the test brings up no guest agent, so the
    // tools are still connecting when the first picture is taken.
    ASSERT_EQ(window_->toolbar()->state().guestToolsState, GuestToolsState::connecting);
    save(view, "connecting");

    ask("pause");
    ASSERT_TRUE(runUntil([&] { return window_->pauseOverlay()->isShown(); }));
    settle();
    save(view, "paused");
    ask("resume");
    ASSERT_TRUE(runUntil([&] { return !window_->pauseOverlay()->isShown(); }));

    // The id ties the start, progress and finish reports to one transfer.
    const UUID transfer = UUID::random();
    controller_->reportTransferStarted(transfer, "ubuntu-24.04.iso", "hostToGuest");
    // 40 of 100 is the fraction 0.4; the two are passed separately and have to agree.
    controller_->reportTransferProgress(transfer, 0.4, 40, 100);
    window_->showOperationProgress("Creating live snapshot\u2026", true);
    settle();
    save(view, "transfer");
    controller_->reportTransferFinished(transfer, true, std::nullopt);
    window_->showOperationFinished("Snapshot created", true);

    usb::Accessory stick;
    stick.registryID = 0x1234;
    // The descriptor contains zero bytes, so its length of 18 is given. Built from the bare
    // literal, the string would stop at the first zero, after two bytes.
    stick.deviceDescriptorData = std::string("\x12\x01\x00\x02\x00\x00\x00\x40\x81\x07\x81\x55\x00\x01\x01\x02\x03\x01", 18);
    stick.properties["kUSBProductString"] = std::string("Flash Drive");
    usb::testing::plug(stick);
    settle();
    if (!window_->toolbar()->holds(toolbar_item::usb)) {
        // Without a USB controller on the machine there is no USB item; the
        // popover still opens from the window.
        window_->toggleUSBPopover();
    } else {
        // Calls the toolbar's callback directly, with no mouse event, to open the same popover.
        window_->toolbar()->onUSB();
    }
    settle();
    save(view, "usb-window");
    // The presenter, the popover and its window may each be missing; the second picture is then
    // left out and the test goes on.
    if (QtToolbarPopoverPresenter* popovers = view->popoverPresenter())
        if (ui::Popover* popover = popovers->popover(ToolbarPopoverKind::usb); popover && popover->window())
            save(popover->window(), "usb-popover");
}

// ----- In the desktop's appearance ---------------------------------------------------------

// This test program run again as the runner whose window is shown, on a
// private session bus where the test plays the settings portal.
constexpr const char* kAppearancePhase = "CORVANE_RUNNER_WINDOW_APPEARANCE_PHASE";

// How light the drawn part of a toolbar symbol is, 0 to 255.
int symbolLightness(const QToolButton* button) {
    // A 16 × 16 icon at a pixel ratio of 2 is read at up to 32 × 32 pixels. Just the nearly opaque
    // ones count, so neither the clear background nor the softened edges pull the average.
    const QImage image = button->icon().pixmap(QSize(16, 16), 2.0).toImage();
    long sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor colour = image.pixelColor(x, y); colour.alpha() > 200) {
                sum += colour.lightness();
                ++count;
            }
    // -1 means that no pixel was solid enough, which keeps an empty icon apart from a black one,
    // whose lightness is 0.
    return count > 0 ? static_cast<int>(sum / count) : -1;
}

// One test body plays two parts. Without the phase variable it sets up the bus and portal and
// starts this program again; with it, it is that second process, which shows the window and
// reports one JSON line for each appearance.
TEST_F(QtRunnerWindowTest, TheWindowIsDarkOrLightAsTheDesktopPrefersAndRepaintsWhenThatChanges) {
    if (std::getenv(kAppearancePhase)) {
        // The runner: its window made as the runner makes it, with the
        // application its own.
        ASSERT_EQ(::write(3, "ready\n", 6), 6);
        ::close(3);
        start();
        RunnerWindowView* view = qtRunnerWindowView(*window_);
        // Waits for the application's palette to turn to the expected appearance, then reports
        // what the window really uses. The assertions leave this lambda, not the test, so a failed
        // report shows up in the parent as a missing line and a failed exit.
        auto report = [&](ui::Appearance expected, const char* name) {
            ASSERT_TRUE(runUntil([&] { return ui::appearanceOf(QApplication::palette()) == expected; })) << name;
            settle();
            // The toolbar names each item's widget after its identifier, which is how the button
            // is found. The length is passed along because a string_view need not end in a zero.
            const auto* button = view->toolbarView()->findChild<QToolButton*>(QString::fromUtf8(toolbar_item::pausePlay.data(), static_cast<int>(toolbar_item::pausePlay.size())));
            ASSERT_NE(button, nullptr);
            const nlohmann::json line{
                {"appearance", name},
                {"windowIsTheAppearances",
                 view->palette().color(QPalette::Window) == ui::paletteFor(expected).color(QPalette::Window)},
                {"symbolLightness", symbolLightness(button)}};
            // The newline ends the record, since the parent reads line by line; writing to the
            // descriptor directly keeps the line out of any stdio buffer.
            const std::string text = line.dump() + "\n";
            ASSERT_EQ(::write(STDOUT_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            save(view, std::string("desktop-") + name);
        };
        // The order has to match the parent's, which switches the portal to light after it has
        // read the dark line.
        report(ui::Appearance::dark, "dark");
        report(ui::Appearance::light, "light");
        // Without this return the child would go on into the parent's half and start yet another
        // copy of itself.
        return;
    }
    corvane::testing::PrivateSessionBus bus;
    if (!bus.reasonUnavailable().empty()) GTEST_SKIP() << "No private session bus: " << bus.reasonUnavailable();
    // The portal runs before the runner does, so the preference can already be read when the
    // window is first made.
    corvane::testing::SessionProgram portal(CORVANE_TEST_DESKTOP_HOST, {"--portal", "1"}, bus.address());
    ASSERT_EQ(portal.reasonUnavailable(), "");
    // The filter repeats this test's full name, so renaming the test means changing it here too;
    // otherwise the child would run nothing.
    corvane::testing::SessionProgram runner(
        fs::read_symlink("/proc/self/exe"),
        {"--gtest_filter=QtRunnerWindowTest.TheWindowIsDarkOrLightAsTheDesktopPrefersAndRepaintsWhenThatChanges"},
        bus.address(), {std::string(kAppearancePhase) + "=1", "QT_QPA_PLATFORM=offscreen"});
    ASSERT_EQ(runner.reasonUnavailable(), "");
    // The desktop prefers dark: the window is drawn dark, its symbols light.
    const auto dark = nlohmann::json::parse(runner.nextLine(120'000).value_or("{}"));
    EXPECT_EQ(dark["appearance"], "dark") << dark;
    EXPECT_EQ(dark["windowIsTheAppearances"], true) << dark;
    // Lightness runs from 0 to 255. A missing value falls back to -1, which fails this check.
    EXPECT_GT(dark.value("symbolLightness", -1), 160) << dark;
    // Switched to light while it runs: it repaints, its symbols dark.
    EXPECT_EQ(nlohmann::json::parse(portal.ask("scheme 2").value_or("{}"))["sent"], true);
    const auto light = nlohmann::json::parse(runner.nextLine(120'000).value_or("{}"));
    EXPECT_EQ(light["appearance"], "light") << light;
    EXPECT_EQ(light["windowIsTheAppearances"], true) << light;
    // The two bounds together accept 0 through 99: the lower one rejects the -1 of an icon without
    // solid pixels, and each default fails its own check.
    EXPECT_GE(light.value("symbolLightness", -1), 0) << light;
    EXPECT_LT(light.value("symbolLightness", 255), 100) << light;
    // The child's exit code carries its own assertions, so a failure seen only over there fails
    // this test too.
    EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace corvane::runner
