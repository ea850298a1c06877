// The VM window over a real controller and the simulated hypervisor, without
// a display: the restore placeholder, showing, full screen, indicators,
// frames, the close policies and the menu's actions; the window module's
// loading on first show, and a window without its module.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/launchd/session_environment.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "platform/vz/view.h"
#include "platform/vz/vz_testing.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/window/toolbar_model.h"
#include "runner/window/toolbar_popovers.h"
#include "runner/window/window_controller.h"
#include "runner/window/window_defaults.h"
#include "runner/window/window_module.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real controller and window on the simulated hypervisor, one VM bundle per test in a
// temporary home. A test calls start(), sends commands with ask() and reads the window's state,
// while the helpers turn the main loop so that queued work can run. Member order matters: bundle_
// is built from home_, and controller_ comes after window_, so it is destroyed before it.
class RunnerWindowTest : public ::testing::Test {
protected:
    RunnerWindowTest() {
        // The application model is one per process. It is reset before and after a test, so that a
        // badge, an activation policy or a termination from one test can't be seen by the next.
        ui::ApplicationModel::shared().reset();
        config_.id = UUID::random();
        config_.name = "Window VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:0B";
        fs::create_directories(bundle_);
        writeConfig(config_);
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
    }
    ~RunnerWindowTest() override {
        // Members are destroyed after this body has run, so without this line the resets below
        // would happen under a live controller.
        controller_.reset();
        vz::testing::reset();
        // An empty responder removes the one a test installed. Left in place, it would answer the
        // sheets of later tests that expect them to stay pending.
        ui::setAlertResponder({});
        ui::ApplicationModel::shared().reset();
    }
    // Replaces config.json as a whole, also while a runner is using the bundle. The close tests
    // rely on that: they change the policy on disk and expect the next close to follow it.
    void writeConfig(const VMConfig& config) {
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config));
    }
    // Starts a runner on the bundle and returns when the controller's start has finished, turning
    // the main loop meanwhile. A window the test made beforehand is kept, with its presenter and
    // onChange; otherwise a fresh one without a presenter is made.
    void start(bool showWindow = true) {
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        options.showWindow = showWindow;
        if (!window_) window_ = RunnerVMWindow::make();
        // Points the icon lookup into the temporary home, so that the result doesn't depend on the
        // bundle of the running test program.
        window_->runnerBundle = home_.home() / "Runner.app";
        controller_ = std::make_unique<RunnerController>(options, window_);
        // The exit is recorded instead of carried out, because the test process has to live on and
        // check what was left behind.
        controller_->onExit = [this](int) { exited_ = true; };
        // A shutdown's question comes within the test, never after it.
        controller_->escalationDelay = 100ms;
        dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));
    }
    // Sends one command the way a client would and runs the main loop until its reply is there.
    // The reply holds "result" with a "state" on success, or "ok" false and an "error" sentence.
    // Since it waits for the end of the command, it can't be used to look at the window while a
    // command is under way.
    Json ask(std::string name, std::vector<std::string> arguments = {}) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), std::move(arguments)),
                                       std::chrono::nanoseconds(20s));
    }
    // The condition is false throughout, so the loop runs for the whole duration. Use it before
    // checking that something did not happen; for something that must happen, runUntil() returns
    // sooner.
    void runFor(std::chrono::milliseconds duration) {
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(duration));
    }
    // Gives up after 20 seconds, so callers must check the result or a timeout goes unnoticed.
    bool runUntil(const std::function<bool()>& done) {
        return dispatch::runMainLoopUntil(done, std::chrono::nanoseconds(20s));
    }
    ui::ApplicationModel& app() { return ui::ApplicationModel::shared(); }
    // The bundle lock lasts as long as the process that took it; a second
    // runner in this process needs the first one's given up.
    void endFirstRunner() {
        // The descriptor is asked from the controller, so it has to be closed before the
        // controller is destroyed.
        if (const auto fd = controller_->bundleLockFD()) ::close(*fd);
        controller_.reset();
    }

    corvane::testing::TempHome home_;
    testing::FakeService service_;
    fs::path bundle_ = home_.home() / "VMs" / "Window VM.corvane";
    VMConfig config_;
    std::shared_ptr<RunnerVMWindow> window_;
    std::unique_ptr<RunnerController> controller_;
    bool exited_ = false;
};

// start() has already shown the window once, so after the hide the two further shows must reuse
// the view and the toolbar. Both build counts stay at 1 through three shows.
TEST_F(RunnerWindowTest, ShowTwiceBuildsOneToolbarAndOneView) {
    start();
    EXPECT_EQ(window_->form(), WindowForm::vm);
    EXPECT_TRUE(window_->isWindowVisible());
    EXPECT_EQ(window_->title(), "Window VM");
    EXPECT_EQ(window_->subtitle(), "");
    EXPECT_EQ(window_->contentSize(), (WindowSize{1280, 800}));
    EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::regular);
    EXPECT_EQ(ask("hide")["result"]["state"], "hidden");
    EXPECT_FALSE(window_->isWindowVisible());
    EXPECT_EQ(ask("show")["result"]["state"], "shown");
    EXPECT_EQ(ask("show")["result"]["state"], "shown");
    EXPECT_TRUE(window_->isWindowVisible());
    EXPECT_EQ(window_->viewBuildCount(), 1);
    EXPECT_EQ(window_->toolbarBuildCount(), 1);
    ASSERT_NE(window_->toolbar(), nullptr);
    // The VM has a virtio socket, so an agent host that waits for the agent.
    EXPECT_EQ(window_->toolbar()->state().guestToolsState, GuestToolsState::connecting);
}

// The controller is made but not started, so there is no VM to show. The form stays none, yet the
// request still turns the application into a regular one; the accessory policy set beforehand
// makes that change visible.
TEST_F(RunnerWindowTest, ShowBeforeTheVMHasAHandleBuildsNoWindow) {
    window_ = RunnerVMWindow::make();
    RunnerOptions options;
    options.vmID = config_.id;
    options.bundlePath = bundle_.string();
    controller_ = std::make_unique<RunnerController>(options, window_);
    app().setActivationPolicy(ui::ActivationPolicy::accessory);
    window_->showWindow(true);
    EXPECT_EQ(window_->form(), WindowForm::none);
    EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::regular);
}

TEST_F(RunnerWindowTest, FramesComeFromTheShownWindowAndASuspendSavesAFullSizeScreenshot) {
    start();
    const Json reply = ask("captureFrame");
    // The reply is printed on failure, because its state is the one hint at why no frame was
    // captured.
    ASSERT_EQ(reply["result"]["state"], "captured") << reply.dump();
    const auto decoded = base64Decode(reply["result"]["frameData"].get<std::string>());
    ASSERT_TRUE(decoded);
    const std::string& jpeg = *decoded;
    ASSERT_GE(jpeg.size(), 2u);
    // A JPEG starts with the bytes FF D8. The casts are needed where char is signed: 0xFF would
    // then read as -1 and not equal 255.
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    const auto frame = vz::decodeImage(jpeg);
    ASSERT_TRUE(frame);
    // A captured frame is half the view's size in both directions, 1280x800 becoming 640x400,
    // while the suspend's screenshot further down keeps the full size.
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 400);

    EXPECT_EQ(ask("suspend")["result"]["state"], "suspended");
    // The second argument caps the read at 64 MiB (64 * 1,048,576 bytes). Even uncompressed,
    // 1280x800 pixels of 4 bytes are 4,096,000 bytes, so a sound screenshot fits many times over.
    const auto png = platform::tryReadFile(bundle_ / "state.screenshot.png", 64u << 20);
    ASSERT_TRUE(png);
    const auto screenshot = vz::decodeImage(*png);
    ASSERT_TRUE(screenshot);
    EXPECT_EQ(screenshot->width, 1280);
    EXPECT_EQ(screenshot->height, 800);
    // The reply to a suspend comes first and the runner's exit may follow later, so the exit is
    // waited for.
    EXPECT_TRUE(runUntil([&] { return exited_; }));
}

// A headless start builds no view, and asking for a frame must not build one either: the command
// succeeds with the state noView.
TEST_F(RunnerWindowTest, WithoutAWindowAFrameIsNoView) {
    start(/*showWindow=*/false);
    EXPECT_EQ(window_->form(), WindowForm::none);
    EXPECT_EQ(ask("captureFrame")["result"]["state"], "noView");
}

// Two runners follow each other on one bundle. The first suspends and leaves a saved state; the
// second finds it, shows the placeholder during the restore and then turns the same window into
// the VM's.
TEST_F(RunnerWindowTest, TheRestorePlaceholderBecomesTheVMWindowInPlace) {
    start();
    ASSERT_EQ(ask("suspend")["result"]["state"], "suspended");
    ASSERT_TRUE(runUntil([&] { return exited_; }));
    endFirstRunner();
    exited_ = false;

    // The restore takes a moment, long enough to see the placeholder.
    vz::testing::setLatency("restoreState", 300ms);
    struct Seen {
        WindowForm form;
        std::string title, subtitle, label;
        WindowFrame frame;
        WindowSize content;
        bool visible;
    };
    // Filled from onChange during the start. By the time start() returns the restore is over and
    // the placeholder gone, so its state has to be copied while it is on screen.
    std::optional<Seen> placeholder;
    RunnerOptions options;
    options.vmID = config_.id;
    options.bundlePath = bundle_.string();
    window_ = RunnerVMWindow::make();
    // Set before the controller starts, or the placeholder's changes would pass unseen. This is
    // also why the test doesn't use the fixture's start() for the second runner.
    window_->onChange = [&] {
        // Keeps the first sight of the placeholder and ignores later changes. A change told before
        // the cover exists is skipped as well, since the label is read through the cover's
        // pointer.
        if (placeholder || window_->form() != WindowForm::placeholder || !window_->restoreOverlay()) return;
        placeholder = Seen{window_->form(),           window_->title(),       window_->subtitle(),
                           window_->restoreOverlay()->label(), window_->frame(), window_->contentSize(),
                           window_->isWindowVisible()};
    };
    controller_ = std::make_unique<RunnerController>(options, window_);
    controller_->onExit = [this](int) { exited_ = true; };
    dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));

    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->title, "Window VM");
    EXPECT_EQ(placeholder->subtitle, "Restoring");
    EXPECT_EQ(placeholder->label, "Restoring saved state");
    EXPECT_EQ(placeholder->content, (WindowSize{1280, 800}));
    EXPECT_TRUE(placeholder->visible);

    EXPECT_EQ(window_->form(), WindowForm::vm);
    // Equal frames show that the window was neither moved nor resized when the VM took the
    // placeholder's place.
    EXPECT_EQ(window_->frame(), placeholder->frame);
    EXPECT_EQ(window_->subtitle(), "");
    EXPECT_EQ(window_->restoreOverlay(), nullptr);
    EXPECT_FALSE(window_->restoringInPlaceholder());
    EXPECT_TRUE(window_->isWindowVisible());
    EXPECT_EQ(window_->viewBuildCount(), 1);
}

// The user may close the placeholder while the state is still being restored. That hides the
// window and leaves the Dock, but the restore must finish and the VM must run.
TEST_F(RunnerWindowTest, ClosingThePlaceholderHidesItAndTheRestoreGoesOn) {
    start();
    ASSERT_EQ(ask("suspend")["result"]["state"], "suspended");
    ASSERT_TRUE(runUntil([&] { return exited_; }));
    endFirstRunner();

    vz::testing::setLatency("restoreState", 300ms);
    RunnerOptions options;
    options.vmID = config_.id;
    options.bundlePath = bundle_.string();
    window_ = RunnerVMWindow::make();
    bool closed = false;
    window_->onChange = [&] {
        if (closed || window_->form() != WindowForm::placeholder || !window_->isWindowVisible()) return;
        // Set before the close, because the close changes the window's state and so calls this
        // function again from within. The second call must return at once.
        closed = true;
        EXPECT_FALSE(window_->performClose());
    };
    controller_ = std::make_unique<RunnerController>(options, window_);
    dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));
    ASSERT_TRUE(closed);
    EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::accessory);
    // Hidden and not in the Dock: the VM view takes the placeholder's place
    // without showing the window.
    EXPECT_EQ(window_->form(), WindowForm::vm);
    EXPECT_FALSE(window_->isWindowVisible());
    EXPECT_EQ(ask("state")["result"]["state"], "running");
}

// Without a presenter the switch is immediate and the screen counts as 1920x1080. The content size
// from before, 1280x800, is kept aside on entering and given back on leaving.
TEST_F(RunnerWindowTest, FullScreenGivesTheContentSizeBackOnExit) {
    start();
    EXPECT_FALSE(window_->menuContext().windowFullScreen);
    window_->toggleFullScreen();
    EXPECT_TRUE(window_->isWindowFullScreen());
    EXPECT_EQ(window_->contentSize(), (WindowSize{1920, 1080}));
    EXPECT_EQ(window_->preFullScreenContentSize(), (WindowSize{1280, 800}));
    EXPECT_TRUE(window_->menuContext().windowFullScreen);

    window_->toggleFullScreen();
    EXPECT_FALSE(window_->isWindowFullScreen());
    EXPECT_TRUE(window_->toolbarVisible());
    // The kept size is already cleared here although the content gets it back a turn later, so
    // code running in between can't read it from the window.
    EXPECT_FALSE(window_->preFullScreenContentSize());
    // One main-queue turn later.
    EXPECT_TRUE(runUntil([&] { return window_->contentSize() == WindowSize{1280, 800}; }));
    EXPECT_EQ(window_->vmView()->width(), 1280);
    EXPECT_EQ(window_->vmView()->height(), 800);
}

// Transfers and file offers are reported to the controller, and the toolbar, the badge and the
// menu must follow without the test asking for a refresh.
TEST_F(RunnerWindowTest, IndicatorsFollowTransfersAndGuestFileOffers) {
    start();
    const UUID a = UUID::random(), b = UUID::random();
    controller_->reportTransferStarted(a, "a.iso", "hostToGuest");
    controller_->reportTransferStarted(b, "b.iso", "hostToGuest");
    controller_->reportTransferProgress(a, 0.2, 20, 100);
    controller_->reportTransferProgress(b, 0.6, 60, 100);
    const ToolbarState& state = window_->toolbar()->state();
    EXPECT_EQ(state.transferCount, 2);
    ASSERT_TRUE(state.transferFraction);
    // The mean of the two fractions: (0.2 + 0.6) / 2 = 0.4. The transfers count alike, whatever
    // their sizes.
    EXPECT_DOUBLE_EQ(*state.transferFraction, 0.4);
    EXPECT_EQ(state.transferSummary, "2 transfers");
    controller_->reportTransferFinished(a, true, std::nullopt);
    controller_->reportTransferFinished(b, true, std::nullopt);
    EXPECT_EQ(window_->toolbar()->state().transferCount, 0);
    // With no transfers left the fraction is absent, not 0, which would read as a transfer that
    // has just begun.
    EXPECT_FALSE(window_->toolbar()->state().transferFraction);

    EXPECT_EQ(app().badgeLabel(), "");
    // The offers stay unanswered, so they add up: three of them give the badge "3". With none left
    // the badge is the empty string, not "0".
    for (int i = 0; i < 3; ++i)
        controller_->acceptGuestFileRequest(UUID::random(), "file" + std::to_string(i), 10, false,
                                            [](std::optional<fs::path>) {});
    EXPECT_EQ(app().badgeLabel(), "3");
    EXPECT_EQ(window_->toolbar()->state().queuedFileCount, 3);
    EXPECT_TRUE(window_->menuContext().hasQueuedFileRequests);
    controller_->declineAllGuestFiles();
    EXPECT_EQ(app().badgeLabel(), "");
    EXPECT_FALSE(window_->menuContext().hasQueuedFileRequests);
}

TEST_F(RunnerWindowTest, GuestOffersSurfaceInTheQueuedFilesPopover) {
    start();
    controller_->acceptGuestFileRequest(UUID::random(), "report.pdf", 10, false, [](std::optional<fs::path>) {});
    // The popover opens some time after the offer was accepted for asking, not within the call, so
    // the loop has to turn first.
    ASSERT_TRUE(runUntil([&] { return window_->popovers()->isQueuedFilesShown(); }));
    EXPECT_EQ(window_->popovers()->queuedFilesContent()->pendingFileNames, (std::vector<std::string>{"report.pdf"}));
    // The application was in front: nobody is asked to look.
    EXPECT_TRUE(app().attentionRequests().empty());
    // The toolbar's button closes it; without transfers nothing is remembered.
    window_->toolbar()->onReceiveQueuedFiles();
    EXPECT_FALSE(window_->popovers()->isQueuedFilesShown());
    EXPECT_FALSE(window_->transfersPopoverDismissed());
    window_->performMenuAction(MenuAction::receiveQueuedFiles, false);
    EXPECT_TRUE(window_->popovers()->isQueuedFilesShown());
    // With a transfer running, the same button press counts as dismissing the transfers' popover
    // and is remembered. Without one, as above, closing leaves transfersPopoverDismissed() false.
    controller_->reportTransferStarted(UUID::random(), "a.iso", "hostToGuest");
    window_->toolbar()->onReceiveQueuedFiles();
    EXPECT_FALSE(window_->popovers()->isQueuedFilesShown());
    EXPECT_TRUE(window_->transfersPopoverDismissed());
}

// What a stand-in of the window module's presenter was told.
struct DrawnWindow {
    int presenters = 0;
    int changes = 0;
};
// Shared by the whole program because the module's factory captures nothing and can't reach a
// test's locals. A test that reads the counts therefore starts by setting it back to zero.
DrawnWindow drawn;

// Counts the redraws and draws nothing. It answers a sheet at once with the first button, and its
// full-screen toggle does nothing, so a window with this presenter doesn't change to full screen.
class RecordingPresenter final : public RunnerWindowPresenter {
public:
    void windowChanged() override { ++drawn.changes; }
    void beginSheet(const ui::Alert&, std::function<void(ui::ModalResponse)> completion) override {
        completion(ui::kAlertFirstButtonReturn);
    }
    void toggleFullScreen() override {}
    bool applicationActive() const override { return true; }
};

const RunnerWindowModuleInterface recordingModule{kRunnerWindowModuleVersion, [](RunnerVMWindow&) {
    ++drawn.presenters;
    // The explicit conversion makes the lambda return a pointer to the base class. Otherwise its
    // return type would be deduced as a pointer to RecordingPresenter.
    return std::unique_ptr<RunnerWindowPresenter>(std::make_unique<RecordingPresenter>());
}};

// Loading is put off until a window is really wanted: a headless start, a toolbar refresh and a
// frame request leave both counters at 0. The first show loads once, and after a hide the same
// presenter is used again.
TEST_F(RunnerWindowTest, TheModuleIsLoadedWhenTheWindowFirstShowsAndOnlyThen) {
    drawn = {};
    int loads = 0;
    window_ = RunnerVMWindow::make();
    window_->setPresenter(makeModuleWindowPresenter(
        *window_,
        [&]() -> const RunnerWindowModuleInterface& {
            ++loads;
            return recordingModule;
        },
        [] { return true; }));
    // A headless start, its refreshes and a frame asked for load nothing.
    start(false);
    EXPECT_EQ(ask("captureFrame")["result"], (Json{{"state", "noView"}}));
    window_->refreshToolbar();
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(drawn.presenters, 0);

    EXPECT_EQ(ask("show")["result"]["state"], "shown");
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(drawn.presenters, 1);
    EXPECT_GT(drawn.changes, 0);
    EXPECT_EQ(window_->form(), WindowForm::vm);
    // This answer comes from the presenter, which reports the application as active.
    EXPECT_TRUE(window_->isApplicationActive());
    EXPECT_EQ(ask("hide")["result"]["state"], "hidden");
    EXPECT_EQ(ask("show")["result"]["state"], "shown");
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(drawn.presenters, 1);
}

// A module that can't be loaded costs the window but not the VM. The start swallows the failure,
// and an explicit show reports it to whoever asked.
TEST_F(RunnerWindowTest, WithoutItsModuleTheVMRunsWithoutAWindowAndShowSaysWhy) {
    int loads = 0;
    window_ = RunnerVMWindow::make();
    window_->setPresenter(makeModuleWindowPresenter(
        *window_,
        [&]() -> const RunnerWindowModuleInterface& {
            ++loads;
            // Thrown from the loader, as a real load would fail. The path and the reason given
            // here don't appear in the reply checked below, which has the general sentence for the
            // user.
            throw runnerWindowModuleError("/nowhere/CorvaneVMRunnerWindow.so", "it is missing");
        },
        [] { return true; }));
    // The start asks for the window and goes on without it.
    start(true);
    EXPECT_EQ(ask("state")["result"]["state"], "running");
    EXPECT_EQ(window_->form(), WindowForm::none);
    EXPECT_FALSE(window_->isWindowVisible());

    const Json shown = ask("show");
    EXPECT_EQ(shown["ok"], false);
    EXPECT_EQ(shown["error"],
              "The VM's window and pictures of its screen aren't available because the runner's window module "
              "couldn't be loaded; reinstall Corvane to get them back.");
    EXPECT_EQ(window_->form(), WindowForm::none);
    EXPECT_EQ(ask("captureFrame")["result"], (Json{{"state", "noView"}}));
    // A question for the user has no window to be shown on: it is answered
    // as a sheet whose window went away, with no button.
    RunnerAlert alert;
    alert.messageText = "Shut down?";
    alert.buttons = {"Shut Down", "Cancel"};
    // Two buttons have the indexes 0 and 1, so the result 2, the number of buttons, means that
    // none was chosen.
    EXPECT_EQ(dispatch::runUntilReady(window_->presentAlertSheet(alert), std::chrono::nanoseconds(20s)), 2u);
    // The failure is remembered, not retried at every ask.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(ask("state")["result"]["state"], "running");
}

// A window asked for while no desktop is known (the runner has no display,
// and the launch agents were given none) is refused with a sentence that
// tells the user what to do; nothing is loaded, and once a desktop is known
// the same request shows the window.
TEST_F(RunnerWindowTest, WithoutADisplayShowAsksTheUserToOpenCorvaneOnTheirDesktop) {
    drawn = {};
    int loads = 0;
    // Captured by reference and asked again at a later show, so the test can let a desktop appear
    // while the runner keeps running.
    bool display = false;
    window_ = RunnerVMWindow::make();
    window_->setPresenter(makeModuleWindowPresenter(
        *window_,
        [&]() -> const RunnerWindowModuleInterface& {
            ++loads;
            return recordingModule;
        },
        [&] { return display; }));
    // The start asks for the window and runs on without it.
    start(true);
    EXPECT_EQ(ask("state")["result"]["state"], "running");
    EXPECT_FALSE(window_->isWindowVisible());

    const Json refused = ask("show");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"],
              "The VM's window can't be shown because Corvane doesn't know your desktop; open Corvane on your "
              "desktop, then open the window again.");
    // The display is checked before the module is loaded. Unlike a failed load, this refusal isn't
    // remembered, or the show further down would fail too.
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(window_->form(), WindowForm::none);
    const auto error = noDisplayError();
    EXPECT_EQ(error.domain(), "CorvaneVMRunner.Window");
    EXPECT_EQ(error.code(), kRunnerWindowNoDisplay);

    // The application started on the desktop since: asked again, it shows.
    display = true;
    EXPECT_EQ(ask("show")["result"]["state"], "shown");
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(window_->form(), WindowForm::vm);
    EXPECT_TRUE(window_->isWindowVisible());
}

// A runner without a display of its own takes the desktop session the
// launch agents were given last, exactly its variables, before Qt would
// read them; with none kept it has no display.
TEST(RunnerSessionDisplay, ARunnerWithoutADisplayTakesTheDesktopTheLaunchAgentsWereGiven) {
    corvane::testing::TempHome home;
    // The variables as they were come back however the test ends.
    struct Saved {
        // Saves the five variables and then removes them, so that the test begins without a
        // display even when it is run from a desktop.
        Saved() {
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
                const char* value = std::getenv(name);
                // The value is copied into a string before the variable is removed, as the pointer
                // from getenv may not outlive that. An unset variable is kept as none, apart from
                // one set to an empty text.
                values.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
                ::unsetenv(name);
            }
        }
        ~Saved() {
            for (const auto& [name, value] : values) {
                // A variable that was unset before is removed again instead of being set to an
                // empty text. This also clears what adoptSessionDisplay() put there.
                if (value) ::setenv(name.c_str(), value->c_str(), 1);
                else ::unsetenv(name.c_str());
            }
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> values;
    } saved;
    // The new home has no session recorded yet, so there is nothing to adopt.
    EXPECT_FALSE(adoptSessionDisplay());
    launchd::SessionEnvironment session;
    session.display = ":42";
    // The space in the path must arrive unchanged: the value is taken whole, without quoting or
    // splitting.
    session.xauthority = "/tmp/x auth";
    ASSERT_TRUE(launchd::recordSessionEnvironment(session));
    EXPECT_TRUE(adoptSessionDisplay());
    EXPECT_STREQ(std::getenv("DISPLAY"), ":42");
    EXPECT_STREQ(std::getenv("XAUTHORITY"), "/tmp/x auth");
    // Fields the session left empty don't become empty variables; they stay unset.
    EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
}

// A file that is not the module is refused, naming the file and why.
TEST(RunnerWindowModuleLoad, AMissingOrForeignFileIsRefusedWithItsReason) {
    corvane::testing::TempHome home;
    const fs::path text = home.home() / "CorvaneVMRunnerWindow.so";
    std::ofstream(text) << "not a library\n";
    const struct {
        fs::path path;
        std::string reasonEnd;  // empty: the loader's own words
    } cases[] = {
        {home.home() / "PlugIns" / "CorvaneVMRunnerWindow.so", ""},
        {text, ""},
        // A library, but not the module.
        {"libm.so.6", "it has no corvaneRunnerWindowModule"},
    };
    for (const auto& c : cases) {
        try {
            (void)loadRunnerWindowModule(c.path);
            // Reached when no exception came, which would mean that a wrong file was accepted.
            ADD_FAILURE() << c.path << " loaded";
        } catch (const platform::Error& error) {
            EXPECT_EQ(error.domain(), kRunnerWindowModuleErrorDomain);
            // The sentence for the user is the same in the three cases. What differs, the file and
            // the cause, is in the failure reason.
            EXPECT_EQ(error.localizedDescription(),
                      "The VM's window and pictures of its screen aren't available because the runner's window "
                      "module couldn't be loaded; reinstall Corvane to get them back.");
            const std::string reason = error.failureReason().value_or("");
            const std::string prefix = c.path.string() + ": ";
            // rfind with position 0 can match at the very start alone, so this checks that the
            // reason begins with the path. The next check makes sure that something follows it.
            EXPECT_EQ(reason.rfind(prefix, 0), 0u) << reason;
            EXPECT_GT(reason.size(), prefix.size()) << reason;
            if (!c.reasonEnd.empty()) {
                EXPECT_EQ(reason, prefix + c.reasonEnd);
            }
        }
    }
}

TEST(MeanTransferFraction, IsTheMeanAndNoneWithoutTransfers) {
    // The template needs no more than a map whose values have a `fraction`, so a small local type
    // will do in place of real transfers.
    struct T {
        double fraction;
    };
    EXPECT_EQ(meanTransferFraction(std::map<int, T>{}), std::nullopt);
    EXPECT_DOUBLE_EQ(*meanTransferFraction(std::map<int, T>{{1, {0.2}}, {2, {0.6}}}), 0.4);
}

// Looks at the window in the middle of a snapshot. Pause, shut down and restart must be disabled
// in the menu and without effect from the toolbar, and the bar must show the work with a cancel
// button.
TEST_F(RunnerWindowTest, ControlsAreDisabledDuringASnapshotAndTheBarShowsIt) {
    start();
    ASSERT_TRUE(window_->toolbar()->state().lifecycleControlsEnabled);
    // Stretches the saving to half a second, so that the snapshot is still running while the
    // checks below are made.
    vz::testing::setLatency("saveState", 500ms);
    std::vector<std::string> arguments = {"Snap"};
    // Spawned rather than sent with ask(), which would return when the snapshot is already over.
    // The reply is collected near the end of the test.
    auto snapshot = dispatch::spawn(dispatch::Queue::main(), controller_->handleCommand("takeSnapshot", arguments));
    ASSERT_TRUE(runUntil([&] { return controller_->snapshotTaskRunning(); }));
    EXPECT_FALSE(window_->toolbar()->state().lifecycleControlsEnabled);
    ASSERT_NE(window_->transferOverlay(), nullptr);
    EXPECT_EQ(window_->transferOverlay()->bar().text, "Creating live snapshot\u2026");
    EXPECT_TRUE(window_->transferOverlay()->bar().cancelVisible);
    const MenuContext context = window_->menuContext();
    EXPECT_TRUE(context.busy);
    for (const Menu& menu : runnerMainMenu())
        for (const MenuItem& item : menu.items) {
            const bool enabled = validateMenuItem(item, context).enabled;
            if (item.action == MenuAction::togglePause || item.action == MenuAction::shutDown ||
                item.action == MenuAction::restart) {
                EXPECT_FALSE(enabled) << item.title;
            }
            // Power Off stays enabled while the runner is busy, so the user can still end a VM
            // whose snapshot takes too long.
            if (item.action == MenuAction::powerOff) {
                EXPECT_TRUE(enabled);
            }
        }
    // The toolbar's restart and shut-down do nothing while busy.
    window_->toolbar()->onShutDown();
    window_->toolbar()->onRestart();
    const Json reply = dispatch::runUntilReady(snapshot, std::chrono::nanoseconds(20s));
    EXPECT_EQ(reply["result"]["state"], "snapshotted") << reply.dump();
    EXPECT_TRUE(window_->toolbar()->state().lifecycleControlsEnabled);
    EXPECT_EQ(window_->transferOverlay()->bar().text, "Snapshot created");
    // Had the presses above been queued instead of ignored, a restart would be noted here or the
    // VM would no longer be running.
    EXPECT_FALSE(controller_->restartRequested());
    EXPECT_EQ(ask("state")["result"]["state"], "running");
}

TEST_F(RunnerWindowTest, ThePauseCoverFollowsTheMachineAndItsPlayButtonResumes) {
    start();
    ASSERT_NE(window_->pauseOverlay(), nullptr);
    EXPECT_FALSE(window_->pauseOverlay()->isShown());
    EXPECT_TRUE(window_->menuContext().controllerExists);
    ask("pause");
    EXPECT_TRUE(runUntil([&] { return window_->pauseOverlay()->isShown(); }));
    EXPECT_TRUE(window_->toolbar()->state().isPaused);
    EXPECT_TRUE(window_->menuContext().machinePaused);
    // The middle of the 1280x800 view (640 = 1280 / 2, 400 = 800 / 2), where the play button is
    // hit.
    EXPECT_TRUE(window_->pauseOverlay()->click(640, 400));
    EXPECT_TRUE(runUntil([&] { return ask("state")["result"]["state"] == "running"; }));
    EXPECT_TRUE(runUntil([&] { return !window_->pauseOverlay()->isShown(); }));
    EXPECT_FALSE(window_->toolbar()->state().isPaused);
}

TEST_F(RunnerWindowTest, CloseNeverClosesItHidesAsksOrStopsByTheFreshConfiguration) {
    start();
    // Marks the first-time explanation as given, so that a sheet seen in this test comes from the
    // ask policy and not from hiding for the first time.
    setHideWindowExplained(true);
    struct Case {
        VMWindowPolicy::CloseAction action;
        bool visibleAfter;
        bool asked;
    };
    for (const Case& c : {Case{VMWindowPolicy::CloseAction::hide, false, false},
                          Case{VMWindowPolicy::CloseAction::ask, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.action));
        VMConfig changed = config_;
        changed.windowPolicy.closeAction = c.action;
        writeConfig(changed);  // saved while the VM runs: applies at this close
        window_->showWindow(true);
        EXPECT_FALSE(window_->performClose());
        EXPECT_EQ(window_->isWindowVisible(), c.visibleAfter);
        // A sheet is put up from the main queue after the close returns. The wait is also needed
        // for the hide case, where the absence of a sheet is checked.
        runFor(50ms);
        EXPECT_EQ(window_->pendingSheet().has_value(), c.asked);
        if (c.asked) {
            EXPECT_EQ(window_->pendingSheet()->messageText,
                      "\u201CWindow VM\u201D keeps running when its window is hidden");
            EXPECT_EQ(window_->pendingSheet()->buttonTitles,
                      (std::vector<std::string>{"Hide Window", "Shut Down", "Cancel"}));
            // A second close while the question is up asks nothing more.
            EXPECT_FALSE(window_->performClose());
            // The first button is "Hide Window", so the answer leads to the same end as the hide
            // policy, including the accessory activation policy.
            window_->answerPendingSheet(ui::kAlertFirstButtonReturn);
            EXPECT_TRUE(runUntil([&] { return !window_->isWindowVisible(); }));
            EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::accessory);
        }
    }

    // Another VM's configuration in the bundle: the loaded policy (hide) holds.
    VMConfig other = config_;
    // The id tells whether the file belongs to this VM. If the stop policy of this foreign
    // configuration were followed, the VM would shut down and the state below would not be
    // running.
    other.id = UUID::random();
    other.windowPolicy.closeAction = VMWindowPolicy::CloseAction::stop;
    writeConfig(other);
    window_->showWindow(true);
    EXPECT_FALSE(window_->performClose());
    EXPECT_FALSE(window_->isWindowVisible());
    EXPECT_EQ(ask("state")["result"]["state"], "running");

    VMConfig stopping = config_;
    stopping.windowPolicy.closeAction = VMWindowPolicy::CloseAction::stop;
    writeConfig(stopping);
    window_->showWindow(true);
    EXPECT_FALSE(window_->performClose());
    // Stopping doesn't hide the window: it stays while the guest shuts down, until the runner
    // ends.
    EXPECT_TRUE(window_->isWindowVisible());
    // The guest obeys its power button and the runner ends.
    EXPECT_TRUE(runUntil([&] { return exited_; }));
    // Longer than the escalation delay of 100 ms set in start(), so a question due after the
    // shutdown would come up while the test's objects still exist.
    runFor(200ms);
}

TEST_F(RunnerWindowTest, HideWindowExplainsItselfOnceThenOnlyHides) {
    start();
    ASSERT_FALSE(hideWindowExplained());
    window_->performMenuAction(MenuAction::hideWindow, true);
    // The explanation counts as given once it is asked, before any answer. Cancelling the sheet
    // therefore doesn't bring it back the next time.
    EXPECT_TRUE(hideWindowExplained());
    runFor(50ms);
    ASSERT_TRUE(window_->pendingSheet());
    window_->answerPendingSheet(ui::kAlertThirdButtonReturn);  // Cancel
    runFor(50ms);
    EXPECT_TRUE(window_->isWindowVisible());

    // The second time there is no sheet, and the window is hidden before the call returns.
    window_->performMenuAction(MenuAction::hideWindow, true);
    EXPECT_FALSE(window_->isWindowVisible());
    EXPECT_FALSE(window_->pendingSheet());
    EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::accessory);
    // Already hidden: only the activation policy.
    app().setActivationPolicy(ui::ActivationPolicy::regular);
    window_->performMenuAction(MenuAction::hideWindow, true);
    EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::accessory);
    EXPECT_EQ(ask("state")["result"]["state"], "running");
}

TEST_F(RunnerWindowTest, SheetsAreAnsweredByTheResponderByButtonTitle) {
    start();
    // The responder names the button by its title. With "Cancel" the VM must still be there after
    // the wait; with "Terminate" the runner ends.
    ui::setAlertResponder([](const ui::Alert&) { return std::optional<std::string>("Cancel"); });
    window_->performMenuAction(MenuAction::powerOff, false);
    runFor(100ms);
    EXPECT_FALSE(exited_);
    ui::setAlertResponder([](const ui::Alert& alert) {
        EXPECT_EQ(alert.style, ui::AlertStyle::critical);
        EXPECT_EQ(alert.messageText, "Terminate \u201CWindow VM\u201D?");
        return std::optional<std::string>("Terminate");
    });
    window_->performMenuAction(MenuAction::powerOff, false);
    EXPECT_TRUE(runUntil([&] { return exited_; }));
}

TEST_F(RunnerWindowTest, AQuitHidesTheWindowUnlessTheRunnerMayEnd) {
    start();
    setHideWindowExplained(true);
    // The application model passes the quit on to the window, which refuses it and hides instead,
    // so the VM keeps running without a window.
    EXPECT_EQ(app().terminate(), ui::TerminateReply::cancel);
    EXPECT_FALSE(window_->isWindowVisible());
    EXPECT_EQ(app().activationPolicy(), ui::ActivationPolicy::accessory);
    EXPECT_FALSE(app().hasTerminated());
    EXPECT_EQ(ask("state")["result"]["state"], "running");

    // With this set the same quit is accepted at once and the application ends.
    controller_->allowsApplicationTermination = true;
    EXPECT_EQ(app().terminate(), ui::TerminateReply::now);
    EXPECT_TRUE(app().hasTerminated());
}

// A quit for the end of the login session (here the restart dialog's) waits
// for the session-end handling, which ends the runner; the VM isn't hidden.
TEST_F(RunnerWindowTest, ASessionEndQuitWaitsForTheSessionEndInsteadOfHiding) {
    start();
    app().setQuitReasonForTesting(ui::QuitReason::showRestartDialog);
    EXPECT_EQ(app().terminate(), ui::TerminateReply::later);
    // The reason matters while the quit is being decided. The session-end handling that has begun
    // goes on without it.
    app().setQuitReasonForTesting(ui::QuitReason::none);
    EXPECT_TRUE(window_->isWindowVisible());
    EXPECT_TRUE(controller_->sessionTerminationInProgress);
    EXPECT_TRUE(runUntil([&] { return exited_ || app().hasTerminated(); }));
}

TEST_F(RunnerWindowTest, ARestoreStatusCoversTheVMViewOnlyOnceThereIsOne) {
    // A window that was never shown and has no controller: the status must be dropped without a
    // view to lay it over.
    auto early = RunnerVMWindow::make();
    early->showRestoreStatus("Resuming\u2026");  // no view, no cover: nothing
    EXPECT_EQ(early->restoreOverlay(), nullptr);

    start();
    ASSERT_EQ(window_->restoreOverlay(), nullptr);
    window_->showRestoreStatus("Resuming\u2026");
    ASSERT_NE(window_->restoreOverlay(), nullptr);
    EXPECT_EQ(window_->restoreOverlay()->label(), "Resuming\u2026");
    EXPECT_TRUE(window_->restoreOverlay()->isShown());
    EXPECT_EQ(window_->restoreOverlay()->width(), 1280);
    EXPECT_EQ(window_->restoreOverlay()->height(), 800);

    // Once the machine runs again the cover must not hide it.
    window_->refreshToolbar();
    EXPECT_FALSE(window_->restoreOverlay()->isShown());
}

// One toggle has to reach three places: the window's own flag, the display that catches the system
// keys, and the toolbar's state.
TEST_F(RunnerWindowTest, CaptureInputFollowsTheToggle) {
    start();
    EXPECT_FALSE(window_->vmView()->display()->capturesSystemKeys);
    window_->performMenuAction(MenuAction::toggleCaptureInput, true);
    EXPECT_TRUE(window_->captureInputEnabled());
    EXPECT_TRUE(window_->vmView()->display()->capturesSystemKeys);
    EXPECT_TRUE(window_->toolbar()->state().captureInputEnabled);
}

// Lays out an application with the runner nested in its Helpers folder. Two levels above the
// runner is the application's Contents, so shared_ is the second place the lookup tries after
// own_.
class VMIconTest : public ::testing::Test {
protected:
    // The default content loads as an image. Other text makes an icon file that exists but doesn't
    // load.
    void put(const fs::path& folder, const std::string& name, const std::string& content = "<svg/>") {
        fs::create_directories(folder);
        std::ofstream(folder / (name + ".svg")) << content;
    }
    corvane::testing::TempHome home_;
    fs::path app_ = home_.home() / "Corvane.app";
    fs::path runner_ = app_ / "Contents" / "Helpers" / "CorvaneVMRunner.app";
    fs::path own_ = runner_ / "Contents" / "Resources" / "Icons";
    fs::path shared_ = app_ / "Contents" / "Resources" / "Icons";
};

TEST_F(VMIconTest, LookupOrder) {
    put(own_, "ubuntu");
    put(shared_, "fedora");
    put(shared_, "linux");
    put(own_, "macos");
    put(own_, "broken", "not an image");
    // Four steps up from shared_ lead through Resources, Contents and Corvane.app to the home
    // folder, where this loadable file lies. The last case thus shows that the name itself is
    // refused, not that its file is missing.
    put(home_.home(), "evil");
    struct Case {
        std::optional<std::string> iconName;
        OSKind os;
        std::optional<fs::path> expected;
    };
    // The names "macos" and "linux" exist in one folder each, so the expected path shows both
    // which name was chosen and where it was found. A blank name counts as none: "  \t" on macOS
    // leads straight to macos.svg.
    const Case cases[] = {
        {" ubuntu\n", OSKind::linux, own_ / "ubuntu.svg"},
        {"fedora", OSKind::linux, shared_ / "fedora.svg"},
        {"  \t", OSKind::macOS, own_ / "macos.svg"},
        {std::nullopt, OSKind::linux, shared_ / "linux.svg"},
        {"missing", OSKind::macOS, own_ / "macos.svg"},
        {"broken", OSKind::linux, shared_ / "linux.svg"},  // doesn't load: the next candidate
        {"../../../../evil", OSKind::linux, shared_ / "linux.svg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iconName.value_or("(none)"));
        VMConfig config;
        config.iconName = c.iconName;
        config.os = c.os;
        EXPECT_EQ(vmIconFile(config, runner_), c.expected);
    }
    // With linux.svg gone, a configuration without an icon name has no candidate left. It is a
    // Linux one by default; for macOS the lookup would still find macos.svg in own_.
    fs::remove(shared_ / "linux.svg");
    VMConfig plain;
    EXPECT_EQ(vmIconFile(plain, runner_), std::nullopt);  // the runner's own icon
}

}  // namespace
}  // namespace corvane::runner
