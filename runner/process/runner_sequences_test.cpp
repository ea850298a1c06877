// The controller in this process over the simulated hypervisor: the
// shutdown escalation and its alert, and the restart in place.
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/vz_testing.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real RunnerController inside the test process, with a scripted window in place of the
// user and a guest profile in place of an operating system. The constructor writes a bundle on
// disk and collects log lines; a test then calls start(), sends commands through ask(), and lets
// time pass with runFor(). Nothing advances unless one of these helpers or a dispatch call drives
// the main loop. A test that needs other configuration has to rewrite config.json before start(),
// because the controller reads the file and not config_.
class RunnerSequences : public ::testing::Test {
protected:
    RunnerSequences() {
        config_.id = UUID::random();
        config_.name = "Sequence VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:0A";
        // The bundle folder has to exist before the two writes below; the disk image is 4096 zero
        // bytes.
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
        // The sink captures this, so the destructor has to remove it before log_ and lock_ are
        // gone.
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            std::lock_guard guard(lock_);
            log_.push_back(line.text);
        });
    }
    ~RunnerSequences() override {
        // The controller goes first: its onExit callback writes exited_, which is declared after
        // controller_ and would otherwise be destroyed before it.
        controller_.reset();
        runtime::setRuntimeLogSink({});
        vz::testing::reset();
    }
    // Starts the controller and drives the main loop until its start has finished, for at most 20
    // s. The guest profile is stored under the VM's id, so it is set before the controller creates
    // the machine.
    void start(bool obeysPowerButton) {
        vz::GuestProfile guest;
        guest.obeysPowerButton = obeysPowerButton;
        vz::testing::setGuestProfile(config_.id.string(), guest);
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        controller_ = std::make_unique<RunnerController>(options, window_);
        // Shortened so that a test sees the escalation quickly. The run times in the tests are
        // chosen around these 300 ms: 100 ms is before the alert, 800 ms and 1500 ms are after it.
        controller_->escalationDelay = 300ms;
        // Replaces the end of the process with a flag, so the test program survives a runner that
        // exits.
        controller_->onExit = [this](int) { exited_ = true; };
        dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));
    }
    // Sends a command without arguments and returns its reply. It blocks the caller but keeps the
    // main loop turning, so the controller's other tasks go on meanwhile.
    Json ask(std::string name) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), {}), std::chrono::nanoseconds(20s));
    }
    // The condition is never true, so the loop turns for the whole duration. A plain sleep would
    // hold up the main queue, and no timer or task of the controller on it would run.
    void runFor(std::chrono::milliseconds duration) {
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(duration));
    }
    // Matches a whole log line, not a part of it. The lock is the one the log sink takes, as lines
    // may be added from another thread.
    bool logged(const std::string& text) {
        std::lock_guard guard(lock_);
        return std::find(log_.begin(), log_.end(), text) != log_.end();
    }

    // Declared first because bundle_ is built from it, and so also destroyed last, after
    // everything that uses the folder.
    corvane::testing::TempHome home_;
    fs::path bundle_ = home_.home() / "VMs" / "Sequence VM.corvane";
    VMConfig config_;
    std::shared_ptr<ScriptedRunnerWindow> window_ = std::make_shared<ScriptedRunnerWindow>();
    std::unique_ptr<RunnerController> controller_;
    std::atomic<bool> exited_{false};
    std::mutex lock_;
    std::vector<std::string> log_;
};

TEST_F(RunnerSequences, AnIgnoredShutdownAsksOnceAndKeepWaitingForcesNothing) {
    start(/*obeysPowerButton=*/false);
    ASSERT_TRUE(window_->isWindowVisible());
    EXPECT_EQ(ask("stop")["result"]["state"], "stopping");
    // Five times the escalation delay, so an alert that repeated itself would show up in the count
    // below.
    runFor(1500ms);
    const auto alerts = window_->alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].style, RunnerAlert::Style::warning);
    EXPECT_EQ(alerts[0].messageText, "\u201CSequence VM\u201D is still shutting down");
    EXPECT_EQ(alerts[0].informativeText,
              "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards anything it "
              "hasn't saved.");
    // The order matters to the scripted answers, which are indexes into this list. This test sets
    // no responder and expects the outcome of the first button, Keep Waiting.
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Keep Waiting", "Force Power Off"}));
    // The sentence says 30s although the fixture waits 300 ms. The comparison is exact, so a
    // change to the wording in the controller has to be made here too.
    EXPECT_TRUE(logged("Guest has not shut down 30s after the request; waiting for the user rather than powering off."));
    EXPECT_FALSE(exited_);
    EXPECT_NE(ask("state")["result"]["state"], "stopped");
}

TEST_F(RunnerSequences, AHiddenWindowGetsNoAlertAndForcePowerOffEndsTheRunner) {
    start(/*obeysPowerButton=*/false);
    window_->hideWindow();
    ask("stop");
    // Past the 300 ms delay, so the missing alert is due to the hidden window and not to the
    // escalation still being ahead.
    runFor(800ms);
    EXPECT_TRUE(window_->alerts().empty());
    EXPECT_TRUE(logged("Guest has not shut down 30s after the request; waiting for the user rather than powering off."));
    EXPECT_FALSE(exited_);

    window_->showWindow(true);
    // The answer is a zero-based button index: with "Keep Waiting" at 0 and "Force Power Off" at
    // 1, this one forces the VM off.
    window_->responder = [](const RunnerAlert&) { return std::size_t{1}; };
    // The guest is still up after the first request, and this second one has to start the
    // escalation anew.
    ask("stop");
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exited_.load(); }, std::chrono::nanoseconds(20s)));
    // One alert in all: the round with the hidden window added none.
    EXPECT_EQ(window_->alerts().size(), 1u);
}

// Without the window (a headless start) nobody sees the alert: the stop's
// task ends with its sentence instead, once, and nothing is forced.
TEST_F(RunnerSequences, AnIgnoredHeadlessStopEndsItsTaskWithTheStillShuttingDownSentence) {
    // Created before start() so that it is there to receive what the controller sends from the
    // beginning.
    testing::FakeService service;
    start(/*obeysPowerButton=*/false);
    window_->hideWindow();
    EXPECT_EQ(ask("stop")["result"]["state"], "stopping");
    runFor(100ms);
    EXPECT_TRUE(service.received("recordActivity").empty());  // not before the delay
    dispatch::runMainLoopUntil([&] { return !service.received("recordActivity").empty(); },
                               std::chrono::nanoseconds(20s));
    // Two more escalation delays, in which a record sent twice would arrive.
    runFor(600ms);
    const auto records = service.received("recordActivity");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "lifecycle");
    EXPECT_EQ(records[0]["vmID"], config_.id.string());
    EXPECT_EQ(records[0]["vmName"], "Sequence VM");
    EXPECT_EQ(records[0]["title"], "Shut down \"Sequence VM\"");
    // The sentence goes in "failed", while "detail" holds the same text the alert shows as its
    // informative text.
    EXPECT_EQ(records[0]["failed"],
              "\u201CSequence VM\u201D is still shutting down. Wait for the guest to finish, or force it off with Power "
              "Off.");
    EXPECT_EQ(records[0]["detail"],
              "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards anything it "
              "hasn't saved.");
    EXPECT_TRUE(window_->alerts().empty());
    EXPECT_FALSE(exited_);
    // The task has ended but the shutdown has not: the request to the guest still stands and the
    // state stays as it was.
    EXPECT_EQ(ask("state")["result"]["state"], "stopping");

    // With the window shown the alert asks, and no record is made.
    window_->showWindow(true);
    ask("stop");
    runFor(1500ms);
    EXPECT_EQ(window_->alerts().size(), 1u);
    EXPECT_EQ(service.received("recordActivity").size(), 1u);
}

TEST_F(RunnerSequences, ARestartInPlaceReportsNoStoppedAndRereadsTheConfiguration) {
    testing::FakeService service;
    start(/*obeysPowerButton=*/true);
    // The file is changed while the VM runs. The restart has to pick up both values, since nothing
    // else passes them to the controller.
    VMConfig changed = config_;
    changed.name = "Renamed VM";
    changed.memoryMB = 1024;
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(changed));
    EXPECT_EQ(ask("restart")["result"]["state"], "stopping");
    // The second request gets the same reply as the first instead of an error.
    EXPECT_EQ(ask("restart")["result"]["state"], "stopping");  // one restart at a time
    bool restarted = false;
    // Up to 200 rounds of 100 ms, so about 20 s at least before giving up. Both conditions are
    // needed: "running" alone could still be the old machine, and the new name alone could be seen
    // before the new machine is up. The state is asked only once the name has changed.
    for (int i = 0; i < 200 && !restarted; ++i) {
        runFor(100ms);
        restarted = controller_->config()->name == "Renamed VM" && ask("state")["result"]["state"] == "running";
    }
    // The lambda is called on the spot to print the collected log, and GoogleTest evaluates it
    // only when the assertion fails.
    ASSERT_TRUE(restarted) << [&] {
        std::lock_guard guard(lock_);
        std::string all;
        for (const auto& line : log_) all += line + "\n";
        return all;
    }();
    EXPECT_EQ(controller_->config()->memoryMB, 1024);
    EXPECT_FALSE(exited_);
    // Leaves time for late events, so that a stray "stopped" would be in the list read next.
    runFor(300ms);
    const auto states = service.states();
    EXPECT_EQ(std::count(states.begin(), states.end(), std::string("vmStateChanged:stopped")), 0);
    // One "running" from the first start and one from the restart; more are accepted.
    EXPECT_GE(std::count(states.begin(), states.end(), std::string("vmStateChanged:running")), 2);
}

// The serial console's socket and the guest ports' endpoint folder of a VM
// go with its runner (what a crashed runner left among them too), never
// with a second runner the bundle lock refused, and other VMs' stay.
TEST_F(RunnerSequences, TheConsoleSocketAndEndpointFolderGoWithTheRunner) {
    // The constructor has already written the file without the console, so it is written again
    // before start().
    config_.serialConsole = true;
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    const fs::path run = platform::runSocketDirectory();
    const fs::path tty = run / (config_.id.lowercaseString() + ".tty");
    const fs::path endpoints = run / "vsock" / config_.id.lowercaseString();
    // The two random ids stand for other VMs, whose files lie in the same shared folders and must
    // survive the cleanup.
    const fs::path otherTTY = run / (UUID::random().lowercaseString() + ".tty");
    const fs::path otherEndpoints = run / "vsock" / UUID::random().lowercaseString();
    // A crashed runner's: a stale endpoint, the console socket's file; and
    // another VM's, which stay.
    fs::create_directories(endpoints);
    fs::create_directories(otherEndpoints);
    // These are ordinary empty files. The is_socket check after start() therefore proves that the
    // runner replaced the stale console file with a real socket.
    for (const fs::path& stale : {endpoints / "1101", tty, otherTTY, otherEndpoints / "1100"})
        std::ofstream(stale) << "";

    start(/*obeysPowerButton=*/true);
    EXPECT_TRUE(fs::is_socket(tty));
    EXPECT_TRUE(fs::is_directory(endpoints));

    // A second runner of the same VM, refused by the bundle lock, touches
    // neither.
    {
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        RunnerController second(options, std::make_shared<ScriptedRunnerWindow>());
        // No waiting for the bundle lock: the first controller holds it throughout, so the refusal
        // can come at once.
        second.lockWait = 0ms;
        second.onExit = [](int) {};
        EXPECT_ANY_THROW(dispatch::runUntilReady(second.start(), std::chrono::nanoseconds(20s)));
        // Called explicitly on the refused controller, since this cleanup is what could delete the
        // first runner's socket and folder. The checks after the block show that it leaves them.
        second.releaseRunnerResources();
    }
    EXPECT_TRUE(fs::is_socket(tty));
    EXPECT_TRUE(fs::is_directory(endpoints));

    EXPECT_EQ(ask("powerOff")["ok"], true);
    // The files are removed on the way out, so the checks below have to wait for the exit.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exited_.load(); }, std::chrono::nanoseconds(20s)));
    EXPECT_FALSE(fs::exists(tty));
    EXPECT_FALSE(fs::exists(endpoints));
    // The parent folder is shared by all VMs; only the one named after this VM's id goes.
    EXPECT_TRUE(fs::exists(run / "vsock"));
    EXPECT_TRUE(fs::exists(otherTTY));
    EXPECT_TRUE(fs::exists(otherEndpoints / "1100"));
}

TEST_F(RunnerSequences, StopIsRefusedWhileAnExclusiveOperationRuns) {
    start(/*obeysPowerButton=*/true);
    // Saving the state takes 2 s, which keeps the suspend open long enough for the commands below
    // to arrive in the middle of it.
    vz::testing::setLatency("saveState", 2s);
    // Spawned rather than awaited: ask() would return only after the suspend had finished.
    auto suspending = dispatch::spawn(dispatch::Queue::main(), controller_->handleCommand("suspend", {}));
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(200ms));
    EXPECT_EQ(ask("stop")["error"], "Sequence VM is suspending. Try again when that has finished.");
    // A refused stop answers with an error, but a refused restart answers with the unchanged
    // state.
    EXPECT_EQ(ask("restart")["result"]["state"], "running");
    EXPECT_EQ(dispatch::runUntilReady(suspending, std::chrono::nanoseconds(20s))["result"]["state"], "suspended");
    // A finished suspend ends the runner by itself, without a further command.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exited_.load(); }, std::chrono::nanoseconds(20s)));
}

TEST_F(RunnerSequences, DeviceCommandsReachTheRunningVM) {
    // The balloon command below needs the device in the configuration, so the file is rewritten
    // before the start.
    config_.memoryBallooning = true;
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    start(/*obeysPowerButton=*/true);
    Json usb = ask("listUSB");
    EXPECT_EQ(usb["result"]["state"], "listed");
    EXPECT_TRUE(usb["result"]["usbDevices"].is_array());
    Json balloon =
        dispatch::runUntilReady(controller_->handleCommand("setMemoryBalloonTarget", {"+256"}), std::chrono::nanoseconds(10s));
    EXPECT_EQ(balloon["result"]["state"], "updated") << balloon.dump();
    // Still the 512 MB of the fixture's configuration: the target does not change the configured
    // amount.
    EXPECT_EQ(balloon["result"]["balloon"]["configuredMemoryMB"], 512);
    Json states = ask("networkAttachmentStates");
    EXPECT_EQ(states["result"], (Json{{"state", "listed"}, {"connected", {true}}}));
    // The window of this test never shows the machine.
    EXPECT_EQ(ask("captureFrame")["result"], (Json{{"state", "noView"}}));
    // A random id matches no attached device. The command has to answer with a failed reply, not
    // throw out of the loop.
    Json detach = dispatch::runUntilReady(
        controller_->handleCommand("detachUSB", {UUID::random().string()}), std::chrono::nanoseconds(10s));
    EXPECT_EQ(detach["ok"], false);
}

}  // namespace
}  // namespace corvane::runner

namespace corvane::runner {
namespace {

TEST_F(RunnerSequences, SnapshotsAreTakenListedAndRefusedWhileOneRuns) {
    start(/*obeysPowerButton=*/true);
    const std::string operation = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    // The snapshot includes memory, so this 1 s delay holds it open while the other commands are
    // tried; 200 ms later it is still running.
    vz::testing::setLatency("saveState", 1s);
    auto taking = dispatch::spawn(dispatch::Queue::main(),
                                  controller_->handleCommand("takeSnapshot", {"Before", "notes", "--mode", "diskAndMemory",
                                                                              "--operation-id", operation}));
    runFor(200ms);
    Json listed = ask("operationStatus");
    EXPECT_EQ(listed["result"]["operations"],
              (Json::array({Json{{"id", operation}, {"vmID", config_.id.string()}, {"kind", "snapshot"},
                                 {"state", "running"}}})));
    Json second = dispatch::runUntilReady(controller_->handleCommand("takeSnapshot", {"Again"}),
                                          std::chrono::nanoseconds(10s));
    EXPECT_EQ(second["error"], "A snapshot operation is already running.");
    // A cancel that names another operation must not touch the running one, which goes on to
    // succeed below.
    Json other = dispatch::runUntilReady(
        controller_->handleCommand("cancelSnapshot", {"--operation-id", UUID::random().string()}),
        std::chrono::nanoseconds(10s));
    EXPECT_EQ(other["ok"], false);
    EXPECT_EQ(ask("restart")["result"]["state"], "running");  // declined while the snapshot runs

    Json reply = dispatch::runUntilReady(taking, std::chrono::nanoseconds(20s));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["state"], "snapshotted");
    EXPECT_EQ(reply["result"]["operationID"], operation);
    EXPECT_EQ(reply["result"]["snapshot"]["name"], "Before");
    EXPECT_EQ(reply["result"]["snapshot"]["includesMemoryState"], true);
    // The caller's operation id also becomes the snapshot's id, so a client can find the result by
    // the id it chose.
    EXPECT_EQ(reply["result"]["snapshot"]["id"], operation);
    // A finished operation leaves the list; it is not kept there with a final state.
    EXPECT_EQ(ask("operationStatus")["result"]["operations"], Json::array());
}

}  // namespace
}  // namespace corvane::runner

namespace corvane::runner {
namespace {

TEST_F(RunnerSequences, ASnapshotNamedLikeAFlagKeepsItsModeAndOperation) {
    start(/*obeysPowerButton=*/true);
    auto take = [&](std::vector<std::string> arguments) {
        return dispatch::runUntilReady(controller_->handleCommand("takeSnapshot", std::move(arguments)),
                                       std::chrono::nanoseconds(20s));
    };
    // The first argument is the name by position, even when it looks like a flag. Here "--mode" is
    // the name and "diskOnly" is left without a flag, so the default with memory state applies.
    Json modeNamed = take({"--mode", "diskOnly"});
    ASSERT_EQ(modeNamed["ok"], true) << modeNamed.dump();
    EXPECT_EQ(modeNamed["result"]["snapshot"]["name"], "--mode");
    EXPECT_EQ(modeNamed["result"]["snapshot"]["includesMemoryState"], true);

    const std::string operation = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
    Json operationNamed = take({"--operation-id", operation});
    ASSERT_EQ(operationNamed["ok"], true) << operationNamed.dump();
    EXPECT_EQ(operationNamed["result"]["snapshot"]["name"], "--operation-id");
    // The id followed a name and not a flag, so the controller made up its own.
    EXPECT_NE(operationNamed["result"]["operationID"], operation);
}

TEST_F(RunnerSequences, ACancelledSnapshotAnswersCancelled) {
    start(/*obeysPowerButton=*/true);
    vz::testing::setLatency("saveState", 1s);
    // Without arguments the snapshot still runs, with name and mode left to the controller.
    auto taking = dispatch::spawn(dispatch::Queue::main(), controller_->handleCommand("takeSnapshot", {}));
    runFor(200ms);
    // This reply only confirms the request. The outcome comes in the reply of the snapshot command
    // itself.
    EXPECT_EQ(ask("cancelSnapshot")["result"], (Json{{"state", "cancelling"}}));
    Json reply = dispatch::runUntilReady(taking, std::chrono::nanoseconds(20s));
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "Snapshot cancelled.") << reply.dump();
    // In a failed reply the id stands at the top level; in a successful one it is inside "result".
    EXPECT_TRUE(reply["operationID"].is_string());
    EXPECT_EQ(ask("cancelSnapshot")["result"], (Json{{"state", "cancelling"}}));  // nothing running
}

}  // namespace
}  // namespace corvane::runner

namespace corvane::runner {
namespace {

TEST_F(RunnerSequences, WindowActionsAskOnlyWhileTheWindowIsShown) {
    start(/*obeysPowerButton=*/false);
    auto run = [&](asio::awaitable<void> action) {
        dispatch::runUntilReady(std::move(action), std::chrono::nanoseconds(20s));
    };
    // Cancel is the default of the shortcut confirmations.
    run(controller_->shutDownVM(true));
    ASSERT_EQ(window_->alerts().size(), 1u);
    EXPECT_EQ(window_->alerts()[0].messageText, "Shut Down \u201CSequence VM\u201D?");
    EXPECT_EQ(window_->alerts()[0].informativeText,
              "The guest is asked to shut down, as if its power button were pressed.");
    EXPECT_EQ(window_->alerts()[0].buttons, (std::vector<std::string>{"Cancel", "Shut Down"}));
    EXPECT_EQ(ask("state")["result"]["state"], "running");

    // The close prompt: "Hide Window" hides and drops the Dock icon.
    controller_->askHideOrShutDown();
    controller_->askHideOrShutDown();  // one prompt at a time
    runFor(200ms);
    ASSERT_EQ(window_->alerts().size(), 2u);
    EXPECT_EQ(window_->alerts()[1].messageText, "\u201CSequence VM\u201D keeps running when its window is hidden");
    EXPECT_EQ(window_->alerts()[1].buttons, (std::vector<std::string>{"Hide Window", "Shut Down", "Cancel"}));
    EXPECT_FALSE(window_->isWindowVisible());
    EXPECT_TRUE(window_->isAccessory());

    // Hidden: the power off asks nothing and ends the runner.
    run(controller_->powerOffVM());
    // Still two: with nobody to see a question, the power off goes ahead without one.
    EXPECT_EQ(window_->alerts().size(), 2u);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exited_.load(); }, std::chrono::nanoseconds(5s)));
}

TEST_F(RunnerSequences, TerminateIsAskedWithTheWindowShown) {
    start(/*obeysPowerButton=*/true);
    // Index 1 of "Terminate" and "Cancel". The same index forces the power off in the shutdown
    // alert, so a responder has to fit the alert it answers.
    window_->responder = [](const RunnerAlert&) { return std::size_t{1}; };  // "Cancel"
    dispatch::runUntilReady(controller_->powerOffVM(), std::chrono::nanoseconds(20s));
    ASSERT_EQ(window_->alerts().size(), 1u);
    EXPECT_EQ(window_->alerts()[0].style, RunnerAlert::Style::critical);
    EXPECT_EQ(window_->alerts()[0].messageText, "Terminate \u201CSequence VM\u201D?");
    EXPECT_EQ(window_->alerts()[0].buttons, (std::vector<std::string>{"Terminate", "Cancel"}));
    EXPECT_FALSE(exited_);
    // One call toggles between the two states. That it pauses here also shows that the cancelled
    // termination left the VM running.
    dispatch::runUntilReady(controller_->pauseOrResume(), std::chrono::nanoseconds(20s));
    EXPECT_EQ(ask("state")["result"]["state"], "paused");
    dispatch::runUntilReady(controller_->pauseOrResume(), std::chrono::nanoseconds(20s));
    EXPECT_EQ(ask("state")["result"]["state"], "running");
}

}  // namespace
}  // namespace corvane::runner
