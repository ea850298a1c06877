// The start's steps that reach outside the runner (the storage folder's
// permission, the guest-tools disc, the wake notification), the wording of
// a failed start, the exit watchdog, the shutdown route through a macOS
// guest's agent, and the commands that need the guest tools or the agent.
// The controller runs in this process over the simulated hypervisor.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_coding.h"

#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/application.h"
#include "platform/vz/identity.h"
#include "platform/vz/profiles.h"
#include "platform/vz/vz_testing.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/agentclient/scripted_agent_fixture.h"
#include "runner/agentclient/tunnel.h"
#include "runner/process/exit_watchdog.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_error.h"
#include "runner/process/runner_files.h"
#include "runner/process/start_failure.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These two texts are the start's wording. A VM that stops later gets different sentences, which
// the test spells out where it checks them.
constexpr const char* kDiskUnavailable =
    "Its disk, or the drive it's on, isn't available. Reconnect the drive if it was unplugged, then try again.";
constexpr const char* kOutOfSpace = "The Mac is out of disk space. Free up some space, then try again.";

// The description repeats the code, for example "POSIX 28.", so an expected string shows which
// error it came from.
platform::Error posix(int code) { return platform::Error::posix(code, "POSIX " + std::to_string(code) + "."); }
// The description is the domain and code again, which is why chain texts below read "VZErrorDomain
// 8: VZErrorDomain 8."
platform::Error error(const std::string& domain, long code, std::vector<platform::Error> causes = {}) {
    return platform::Error(domain, code, domain + " " + std::to_string(code) + ".", {.underlyingErrors = causes});
}

// ----- The wording of a failed start -------------------------------------------

TEST(StartFailureWording, TheFirstStorageErrorOfTheChainNamesTheFailure) {
    // Nine errors deep: the ninth is beyond the chain's reach.
    platform::Error deep = posix(28);
    // Eight wraps around posix(28) put the storage error ninth, so the message falls back to the
    // outermost error's own text.
    for (int i = 0; i < 8; ++i) deep = error("VZErrorDomain", 1, {deep});
    struct Case {
        const char* label;
        platform::Error error;
        std::string message;
    };
    // In the breadth-first case the visiting order is VZ 1, VZ 2, POSIX 28, POSIX 5, so the full
    // disk wins; going depth first would reach POSIX 5 earlier and blame the drive. The
    // NSCocoaErrorDomain 28 case shows that a code counts together with its domain: 28 means no
    // space in the POSIX domain alone.
    const Case cases[] = {
        {"an I/O error", posix(5), kDiskUnavailable},
        {"no such device or address, inside the runtime's wrapper",
         runtime::VMError::underlying(posix(6)), kDiskUnavailable},
        {"the device went away, under a framework error", error("VZErrorDomain", 1, {posix(19)}), kDiskUnavailable},
        {"no space left", posix(28), kOutOfSpace},
        {"the volume is full", error("NSCocoaErrorDomain", 640), kOutOfSpace},
        {"the hypervisor ran out of space", error("VZErrorDomain", 8), kOutOfSpace},
        {"breadth first: the second cause of the outer error comes before the first cause's cause",
         error("VZErrorDomain", 1, {error("VZErrorDomain", 2, {posix(5)}), posix(28)}), kOutOfSpace},
        {"a missing file is no storage failure", posix(2), "POSIX 2."},
        {"other codes of the same domains", error("NSCocoaErrorDomain", 28, {error("VZErrorDomain", 5)}),
         "NSCocoaErrorDomain 28."},
        {"beyond eight errors", deep, "VZErrorDomain 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(startFailureMessage(c.error), c.message);
    }
    // Errors that aren't platform errors pass through with their own text.
    EXPECT_EQ(startFailureMessage(RunnerError::usage("Missing --ipsw value.")), "Missing --ipsw value.");
    EXPECT_EQ(startFailureMessage(std::runtime_error("plain")), "plain");

    // The reason of a VM that stopped with an error.
    EXPECT_EQ(stopFailureMessage(error("VZErrorDomain", 1, {posix(6)})),
              "The VM stopped because its disk, or the drive it's on, became unavailable. Reconnect the drive if it "
              "was unplugged, then start the VM again.");
    // The runtime's wrapper is looked through here as well, so the wrapped POSIX 28 still selects
    // the disk-space sentence.
    EXPECT_EQ(stopFailureMessage(runtime::VMError::underlying(posix(28))),
              "The VM stopped because the Mac ran out of disk space. Free up some space, then start the VM again.");
    // Without a storage error in the chain, the error's own description is the reason given.
    EXPECT_EQ(stopFailureMessage(error("VZErrorDomain", 1)), "VZErrorDomain 1.");
}

TEST(StartFailureWording, TheLogLineKeepsTheWholeChainWithoutTheRuntimesWrappers) {
    // The wrapper adds no link to the text. Each link reads "domain code: description", outermost
    // first, joined by " <- ".
    const platform::Error full = error("VZErrorDomain", 8, {posix(28)});
    EXPECT_EQ(errorChainText(runtime::VMError::underlying(full)),
              "VZErrorDomain 8: VZErrorDomain 8. <- NSPOSIXErrorDomain 28: POSIX 28.");
    platform::Error deep = posix(28);
    // Nine wraps with codes 0 to 8 make ten errors, more than the limit. The chain is cut at its
    // inner end, so the front is still the outermost error, code 8.
    for (int i = 0; i < 9; ++i) deep = error("VZErrorDomain", i, {deep});
    EXPECT_EQ(errorChain(deep).size(), kErrorChainLimit);
    EXPECT_EQ(errorChain(deep).front(), (ChainedError{"VZErrorDomain", 8, "VZErrorDomain 8."}));
}

// Runs the real runner executable as a child process, then compares the two places a failed start
// is reported: the record file carries the sentence for the user, standard error the whole chain.
TEST(StartFailureWording, TheRunnersStartErrorRecordSaysTheMacIsOutOfSpace) {
    corvane::testing::TempHome home;
    VMConfig config;
    config.id = UUID::random();
    config.name = "Full VM";
    config.cpuCount = 2;
    config.memoryMB = 512;
    config.macAddress = "02:00:00:00:00:0D";
    const fs::path bundle = home.home() / "VMs" / "Full VM.corvane";
    fs::create_directories(bundle);
    // The child reads its configuration from the bundle, so the file has to be there before it is
    // launched.
    platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
    std::ofstream(bundle / "disk.img", std::ios::binary) << std::string(4096, '\0');
    // The runner is another process: its guest's faults come from the
    // profile file.
    vz::GuestProfile guest;
    // The fault is keyed by the operation it hits, here the start. It nests POSIX 28 under
    // VZErrorDomain 8, so both the wording and the chain text can be checked.
    guest.faults.emplace("start", error("VZErrorDomain", 8, {posix(28)}));
    const fs::path profiles = platform::systemPath("/var/db/corvane-vz/guests");
    fs::create_directories(profiles);
    // The profile is named after the VM's id, which is how the child's simulated guest is matched
    // to it.
    platform::writeFileAtomically(profiles / (config.id.string() + ".json"), vz::encodeGuestProfile(guest));

    const auto result = platform::runProcess(
        CORVANE_VM_RUNNER,
        {"run", "--vm-id", config.id.string(), "--bundle-path", bundle.string(), "--show-window", "0"});
    // No particular exit status is required beyond not being -1; what the test pins down is the
    // record and the log.
    EXPECT_NE(result.exitStatus, -1);
    // An ASSERT, because the next check dereferences the record. The child's standard error is
    // printed to show why it is missing.
    const auto record = platform::tryReadFile(startFailureFolder() / (config.id.string() + "-start-error.json"));
    ASSERT_TRUE(record) << result.standardError;
    EXPECT_EQ(parseJSON(*record)["message"], kOutOfSpace);
    // The log keeps what the hypervisor said.
    EXPECT_NE(result.standardError.find("[Runner] Start failed: VZErrorDomain 8: VZErrorDomain 8. <- "
                                        "NSPOSIXErrorDomain 28: POSIX 28."),
              std::string::npos)
        << result.standardError;
}

// ----- The exit watchdog -------------------------------------------------------

class CapturedLines {
public:
    // Collects runtime log lines for as long as the object lives. The sink captures this, so the
    // object must stay in place until its destructor has removed the sink.
    CapturedLines() {
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            // Lines may be logged from other threads while a test searches them, so both sides
            // take the lock.
            std::lock_guard guard(lock_);
            lines_.push_back(line.text);
        });
    }
    // Removing the sink comes before the members are destroyed; otherwise a late line would be
    // pushed into a dead vector.
    ~CapturedLines() { runtime::setRuntimeLogSink({}); }
    // Compares whole lines, so a test that uses it pins the exact wording.
    bool has(const std::string& text) {
        std::lock_guard guard(lock_);
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }

    // For lines whose tail varies, such as one that quotes an error. With position 0, rfind tests
    // the start of the line and doesn't search further.
    bool hasPrefix(const std::string& prefix) {
        std::lock_guard guard(lock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Time is a manual clock, so the five-second delay passes without waiting, and an injected
// function records the exit instead of ending the test process.
TEST(ExitWatchdog, EndsTheProcessOnceAfterTheDelayUnlessItEndedFirst) {
    CapturedLines log;
    auto clock = std::make_shared<dispatch::ManualClock>();
    // The manual clock has to be in place before a watchdog is armed, or the timer would run on
    // real time.
    dispatch::ScopedClock scoped(clock);
    std::mutex lock;
    std::condition_variable ended;
    std::vector<int> statuses;
    // Called from the global queue, so the statuses are written under the lock, and the condition
    // variable wakes the test thread.
    auto exitRecorder = [&](int code) {
        std::lock_guard guard(lock);
        statuses.push_back(code);
        ended.notify_all();
    };
    // Takes the lock itself, and std::mutex isn't recursive, so it must not be called while the
    // lock is held.
    auto exits = [&] {
        std::lock_guard guard(lock);
        return statuses.size();
    };
    {
        ExitWatchdog watchdog(5000ms, exitRecorder);
        watchdog.arm();
        watchdog.arm();
        ASSERT_EQ(clock->pendingTimers(), 1u) << "a second arm changes nothing";
        // 4999 ms and then 1 ms add up to exactly 5000 ms, which shows that the timer falls due at
        // the delay and not a millisecond before.
        clock->advance(4999ms);
        EXPECT_EQ(exits(), 0u) << "not before the delay";
        clock->advance(1ms);
        // The end runs on the global queue once the timer fell due.
        std::unique_lock guard(lock);
        // The 10 s limit is real time, not the manual clock's. The predicate covers an exit
        // recorded before the wait begins, and it reads the vector directly because the lock is
        // already held here.
        ASSERT_TRUE(ended.wait_for(guard, 10s, [&] { return !statuses.empty(); }));
    }
    // The block above has released the lock, so exits() may take it again.
    EXPECT_EQ(exits(), 1u);
    // The watchdog ends the process with status 0.
    EXPECT_EQ(statuses, std::vector<int>{0});
    EXPECT_TRUE(log.has(kExitWatchdogLine));

    // A process that ended in time never hears from it; one that never asked
    // to end has none running.
    {
        // Armed and then destroyed before its 200 ms have passed, which must take the timer away
        // with it.
        ExitWatchdog ended(200ms, exitRecorder);
        ended.arm();
    }
    { ExitWatchdog idle(10ms, exitRecorder); }
    EXPECT_EQ(clock->pendingTimers(), 0u);
    // Ten seconds is far past both the 200 ms and the 10 ms delay, so a timer left behind would
    // raise the count above one.
    clock->advance(10s);
    EXPECT_EQ(exits(), 1u);
}

// ----- The controller ----------------------------------------------------------

std::string httpReply(const std::string& status, const std::string& body) {
    // The length is computed from the body, so a reply with an empty body says 0.
    return "HTTP/1.1 " + status + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Holds one configuration, one bundle and at most one controller at a time. A test changes
// config_, writes it, optionally calls make() to set hooks, and then calls start(), which uses
// that controller or builds one. ask() and the wait helpers run the main loop, so what the
// controller posts to the main queue gets its turn.
class StartSteps : public ::testing::Test {
protected:
    // The configuration is filled in before the bundle is made, because freshBundle writes it to
    // disk.
    StartSteps() {
        config_.id = UUID::random();
        config_.name = "Steps VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:0C";
        freshBundle("Steps VM");
    }
    // A bundle of its own for each runner of a test: the lock a runner takes
    // lasts as long as its process.
    void freshBundle(const std::string& name) {
        // The VM id stays the same; only the folder changes. Files of an earlier bundle are left
        // alone.
        bundle_ = home_.home() / "VMs" / (name + ".corvane");
        fs::create_directories(bundle_);
        // Opening the stream truncates, so the disk is 4096 zero bytes even if the name was used
        // before.
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
        writeConfig();
    }
    ~StartSteps() override {
        // The controller goes first: its hooks capture this fixture, and it runs on the simulated
        // hypervisor that is reset next.
        controller_.reset();
        vz::testing::reset();
    }
    // Changes to config_ reach a controller through this file, so a test that edits the
    // configuration calls this before starting.
    void writeConfig() { platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_)); }
    // A macOS guest as an installation leaves its bundle.
    void makeMacOSGuest() {
        // The system is set before the store is asked for paths, and the configuration is written
        // last, once the macOS files exist.
        config_.os = OSKind::macOS;
        // Pinning the id to this bundle makes the store's paths point into the temporary home.
        runtime::VMStore store(std::nullopt, runtime::VMStore::Pinned{config_.id, bundle_});
        // The auxiliary storage and the hardware model file written next use the same model, so
        // the two describe one machine.
        vz::MacAuxiliaryStorage::create(store.auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"),
                                        true);
        platform::writeFileAtomically(store.hardwareModelURL(config_),
                                      vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
        writeConfig();
    }
    RunnerController& make() {
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        // The new controller is built before the assignment destroys the old one. Tests that must
        // not have two at once reset controller_ first.
        controller_ = std::make_unique<RunnerController>(options, window_);
        // Stands in for the end of the process: the runner's wish to exit becomes a flag the test
        // can wait for.
        controller_->onExit = [this](int) { exited_ = true; };
        controller_->prepareGuestToolsImage = [this] {
            // Counted before the failure is thrown, so a failed attempt counts too.
            ++prepared_;
            if (prepareFailure_) throw *prepareFailure_;
            return toolsImage_;
        };
        return *controller_;
    }
    // The start's error text, or "" when it started.
    std::string start() {
        // A controller made beforehand is kept, together with the hooks the test put on it.
        if (!controller_) make();
        try {
            // Drives the start to its end for at most 20 s. An exception from the coroutine comes
            // out here and becomes the returned text.
            dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    // Calls the command handler directly in this process, so command tests don't depend on the
    // control socket.
    Json ask(std::string name, std::vector<std::string> arguments = {}) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), std::move(arguments)),
                                       std::chrono::nanoseconds(20s));
    }
    // A reply without "ok" counts as accepted. An accepted command gives "", which lets a table
    // compare the result with an empty expected error.
    static std::string refusal(const Json& reply) { return reply.value("ok", true) ? "" : reply.value("error", ""); }
    std::string state() { return ask("state")["result"].value("state", ""); }
    // The condition is never true, so the loop runs for the full time. Used before checking that
    // something did not happen.
    void runFor(std::chrono::milliseconds duration) {
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(duration));
    }
    // Returns false when the limit passes and records no failure itself, so callers wrap it in an
    // EXPECT or ASSERT.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return dispatch::runMainLoopUntil(done, std::chrono::nanoseconds(limit));
    }

    // Declared first because the paths below are built from it, and so destroyed last, after the
    // members that use the folder.
    corvane::testing::TempHome home_;
    fs::path bundle_ = home_.home() / "VMs" / "Steps VM.corvane";
    VMConfig config_;
    std::shared_ptr<ScriptedRunnerWindow> window_ = std::make_shared<ScriptedRunnerWindow>();
    std::unique_ptr<RunnerController> controller_;
    // Atomic, so the flag can be set and polled without a lock.
    std::atomic<bool> exited_{false};
    int prepared_ = 0;
    fs::path toolsImage_ = home_.home() / "CorvaneAgent.iso";
    // When set, preparing the tools disc throws this instead of returning toolsImage_.
    std::optional<platform::Error> prepareFailure_;
    // Declared last, so it is destroyed first among the members; by then the destructor's body has
    // already let the controller go.
    CapturedLines log_;
};

// A failed start ends the runner, unless its VM runs all the same: then the
// runner stays to serve it.
TEST_F(StartSteps, AFailedStartEndsTheRunnerOnlyWhenItsVMIsNotRunning) {
    make();
    // Nothing was started, so there is no running VM to serve and the exit is allowed.
    EXPECT_TRUE(controller_->allowExitAfterStartFailure());
    EXPECT_TRUE(controller_->allowsApplicationTermination);

    // Dropping the first controller makes start() build a new one, whose termination flag hasn't
    // been set by the call above.
    controller_.reset();
    ASSERT_EQ(start(), "");
    ASSERT_EQ(state(), "running");
    // With the VM running the call refuses, and the flag that permits termination must stay false
    // as well.
    EXPECT_FALSE(controller_->allowExitAfterStartFailure());
    EXPECT_FALSE(controller_->allowsApplicationTermination);
}

// A controller that goes gives its bundle back, so another one can open it.
TEST_F(StartSteps, AControllerThatGoesReleasesTheBundleLock) {
    ASSERT_EQ(start(), "");
    (void)ask("powerOff");
    // The VM has to be down before the controller goes, so that the second start meets nothing but
    // the question of the lock.
    EXPECT_TRUE(eventually([&] { return exited_.load(); }));
    controller_.reset();
    exited_ = false;
    // The same bundle is used again, without freshBundle. An empty error shows that the second
    // controller could take the lock.
    EXPECT_EQ(start(), "");
}

TEST_F(StartSteps, AFolderThatMayNotBeReadYetStopsTheStartBeforeAnythingElse) {
    using Kind = platform::StorageRootAccess::State::Kind;
    const std::string parent = bundle_.parent_path().string();
    struct Case {
        platform::StorageRootAccess::State state;
        std::string error;
    };
    // A pending state needs no failure text, since the message tells the user what to click. A
    // failed one carries the probe's own words, which are appended after the folder.
    const Case cases[] = {
        {{Kind::pending, ""},
         "macOS is waiting for permission for Corvane VM Runner to read " + parent +
             ". Click Allow in the permission dialog, or grant it under System Settings \u2192 Privacy & Security "
             "\u2192 Files and Folders, then start the VM again."},
        {{Kind::failed, "Couldn't list \"" + parent + "\": Operation not permitted."},
         "Corvane VM Runner can't read " + parent + ": Couldn't list \"" + parent + "\": Operation not permitted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        freshBundle(c.state.kind == Kind::pending ? "pending" : "failed");
        std::vector<fs::path> probed;
        // The hook is set on the controller that start() will then reuse. It captures locals of
        // this pass, so the controller is reset before the pass ends.
        make().storageRootProbe = [&](const fs::path& folder) {
            probed.push_back(folder);
            return c.state;
        };
        EXPECT_EQ(start(), c.error);
        // Exactly one probe, and of the parent folder.
        EXPECT_EQ(probed, std::vector<fs::path>{bundle_.parent_path()});
        // The start must stop before it opens a socket or takes the lock, so a refused attempt
        // leaves nothing to undo.
        EXPECT_EQ(controller_->commandServer(), nullptr) << "no control socket";
        EXPECT_FALSE(controller_->bundleLockFD()) << "the bundle was never locked";
        controller_.reset();
    }
    // Cleared, the VM starts.
    make().storageRootProbe = [](const fs::path&) { return platform::StorageRootAccess::State{Kind::cleared, ""}; };
    // Uses the bundle of the last pass again, which works because the refused start left it
    // unlocked.
    EXPECT_EQ(start(), "");
    EXPECT_EQ(state(), "running");
}

// Counts how often the disc is prepared. When a saved session exists, its own configuration
// decides, not the current one.
TEST_F(StartSteps, TheToolsDiscIsPreparedWhenTheStartingConfigurationAttachesItAtBoot) {
    struct Case {
        const char* label;
        bool enabled, attachAtBoot;
        // The configuration saved with a saved session: none, or its
        // attachInstallerOnBoot, or a damaged file.
        std::optional<bool> savedAttach;
        bool savedDamaged;
        int prepared;
    };
    // The two saved cases contradict the current setting on purpose: current off and saved on
    // prepares once, current on and saved off not at all. Reading the wrong configuration would
    // swap the results.
    const Case cases[] = {
        {"enabled and attached at boot", true, true, std::nullopt, false, 1},
        {"attached only on request", true, false, std::nullopt, false, 0},
        {"tools disabled", false, true, std::nullopt, false, 0},
        {"the saved session's configuration attaches it", true, false, true, false, 1},
        {"the saved session's configuration doesn't", true, true, false, false, 0},
        {"a damaged saved configuration falls back to the current one", true, true, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        freshBundle(c.label);
        config_.guestTools.enabled = c.enabled;
        config_.guestTools.attachInstallerOnBoot = c.attachAtBoot;
        writeConfig();
        runtime::VMStore store(std::nullopt, runtime::VMStore::Pinned{config_.id, bundle_});
        std::error_code ignored;
        // The error code overload is used because the files normally don't exist, and that must
        // not throw.
        fs::remove(store.savedStateURL(config_), ignored);
        fs::remove(store.savedConfigURL(config_), ignored);
        // Tests whether a saved value is present, not what it is: the case with savedAttach false
        // enters the block as well.
        if (c.savedAttach || c.savedDamaged) {
            // A saved session the simulated machine can't restore: the start
            // fails after the tools step, which is all this looks at.
            platform::writeFileAtomically(store.savedStateURL(config_), "not a saved state");
            VMConfig saved = config_;
            // The fallback true matters to nobody's result: it applies in the damaged case, where
            // "{" is written instead of this configuration.
            saved.guestTools.attachInstallerOnBoot = c.savedAttach.value_or(true);
            platform::writeFileAtomically(store.savedConfigURL(config_),
                                          c.savedDamaged ? std::string("{") : writeVMConfigJSON(saved));
        }
        prepared_ = 0;
        // The start's own error is ignored, since the unreadable session makes some cases fail
        // after the step being counted.
        make();
        (void)start();
        EXPECT_EQ(prepared_, c.prepared);
        controller_.reset();
    }
}

// The preparation throws, yet the start returns no error, the VM runs, and the failure shows up as
// one log line with the cause at its end.
TEST_F(StartSteps, AToolsDiscThatCantBeMadeOnlyLogsAndTheVMStartsWithoutIt) {
    prepareFailure_ = provisioning::GuestToolsImageError::agentAppNotFound();
    EXPECT_EQ(start(), "");
    EXPECT_EQ(state(), "running");
    EXPECT_TRUE(log_.has("[GuestTools] prepareImageIfNeeded failed; guest agent volume will NOT be attached: "
                         "CorvaneAgent.app was not found in the app bundle or development checkout."));
}

TEST_F(StartSteps, WakingFromSleepCorrectsTheGuestsClock) {
    ui::ApplicationModel::shared().postDidWake();  // no runner yet: nothing to correct
    EXPECT_EQ(start(), "");
    const std::string bounced = "Bounced 1 NIC(s) so the guest resyncs its clock after: the Mac woke from sleep.";
    // Gives an unwanted resync time to reach the log before its absence is checked.
    runFor(100ms);
    EXPECT_FALSE(log_.has(bounced));
    // The observer posts to the main queue and the resync is scheduled from there, so the line is
    // waited for and not expected at once.
    ui::ApplicationModel::shared().postDidWake();
    EXPECT_TRUE(eventually([&] { return log_.has(bounced); }));
}

TEST_F(StartSteps, TheToolsDiscAttachedWhileTheVMRuns) {
    // Before the configuration is loaded.
    make();
    // The controller exists but was not started, so the command must be refused and not touch a
    // missing configuration.
    EXPECT_EQ(refusal(ask("attachAgentImage")), "VM config is not loaded.");
    controller_.reset();

    struct Case {
        const char* label;
        bool allowed;
        std::optional<platform::Error> prepareFailure;
        std::string imageBytes;
        std::string error;
        int prepared;
    };
    // The count tells how far each command got: the permission is checked before the disc is
    // prepared (0), while a failed preparation has already been tried (1).
    const Case cases[] = {
        {"not allowed for this VM", false, std::nullopt, std::string(4096, '\0'),
         "Runtime guest tools attach is disabled for this VM.", 0},
        {"the disc can't be made", true, provisioning::GuestToolsImageError::hdiutilFailed("no space"), "",
         "Failed to create Corvane Agent image: no space", 1},
        {"attached", true, std::nullopt, std::string(4096, '\0'), "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        freshBundle(c.label);
        // Off at boot, so the start itself prepares nothing and the VM begins without the disc.
        config_.guestTools.attachInstallerOnBoot = false;
        config_.guestTools.allowRuntimeUSBAttach = c.allowed;
        writeConfig();
        prepareFailure_ = c.prepareFailure;
        std::ofstream(toolsImage_, std::ios::binary) << c.imageBytes;
        make();
        ASSERT_EQ(start(), "");
        // Cleared after the start, so the count covers the command alone.
        prepared_ = 0;
        const Json reply = ask("attachAgentImage");
        EXPECT_EQ(refusal(reply), c.error);
        EXPECT_EQ(prepared_, c.prepared);
        if (c.error.empty()) {
            EXPECT_EQ(reply["result"], (Json{{"state", "attached"}, {"path", toolsImage_.string()}}));
            // The device list is asked as well, to show that the reply matches what the VM really
            // has attached.
            const Json devices = ask("listUSB")["result"]["usbDevices"];
            ASSERT_EQ(devices.size(), 1u) << devices.dump();
            EXPECT_EQ(devices[0]["attached"], true);
        }
        controller_.reset();
        // The simulated hypervisor is reset after its controller is gone, the same order as in the
        // destructor.
        vz::testing::reset();
    }
}

TEST_F(StartSteps, AGuestThatFailsLogsTheWholeChainAndEndsTheRunner) {
    vz::GuestProfile guest;
    guest.crashAfter = vz::Seconds(0.3);
    guest.crashError = error("VZErrorDomain", 1, {posix(19)});
    // The profile is registered before the start, since it describes the guest that start will
    // boot: it fails 0.3 s later with POSIX 19 nested under VZErrorDomain 1.
    vz::testing::setGuestProfile(config_.id.string(), guest);
    EXPECT_EQ(start(), "");
    EXPECT_TRUE(eventually([&] { return exited_.load(); }, 15s));
    EXPECT_TRUE(log_.has("[Runner] Steps VM stopped with an error: VZErrorDomain 1: VZErrorDomain 1. <- "
                         "NSPOSIXErrorDomain 19: POSIX 19."));
}

TEST_F(StartSteps, TrimNeedsAConnectedAgent) {
    EXPECT_EQ(start(), "");
    // No scripted agent is running in this fixture, so the VM is up but trim has nobody to ask.
    EXPECT_EQ(refusal(ask("trim")), "The guest agent isn't connected.");
}

// A macOS guest whose agent is up: the push channel stays open and the API
// port answers from the table.
class AgentShutdown : public StartSteps {
protected:
    AgentShutdown() {
        // The scripted agents listen in a folder named after the VM's id in lowercase. The id
        // already exists, because the base constructor has run.
        endpoints_ = provisioning::privateSocketDirectory() / "vsock" / config_.id.lowercaseString();
        makeMacOSGuest();
    }
    // The agent's connections end with the runner's hosts, which go first.
    ~AgentShutdown() override { controller_.reset(); }
    void agentUp() {
        // Records each request line before answering, so even a request that gets a 404 is
        // counted.
        api_.emplace(endpoints_, agent::kAgentAPIPort, [this](const agent::testing::RecordedRequest& request) {
            const std::string line = request.head.substr(0, request.head.find("\r\n"));
            std::lock_guard guard(lock_);
            lines_.push_back(line);
            // The status is read when the request arrives, so a test can change the agent's answer
            // while the VM runs.
            if (line == "POST /api/v1/power HTTP/1.1") return std::optional(httpReply(powerStatus_, "{}"));
            if (line == "POST /api/v1/fs/trim HTTP/1.1") return std::optional(httpReply(trimStatus_, trimBody_));
            return std::optional(httpReply("404 Not Found", ""));
        });
        push_.emplace(
            endpoints_, agent::kAgentPushPort, [](const agent::testing::RecordedRequest&) {
                return std::optional<std::string>();
            },
            false);
    }
    // Valid once a start has created the VM's handle. The host itself may still be null, so
    // callers test it before asking whether it is connected.
    std::shared_ptr<agent::GuestAgentHost> host() {
        return controller_->vmRuntime().handle(config_.id)->guestAgent;
    }
    // Counts exact request lines, method and version included.
    std::size_t requests(const std::string& line) {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

    fs::path endpoints_;
    // Guards the recorded lines and the scripted answers, which the agent's handler and the test
    // both use.
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::string powerStatus_ = "200 OK";
    std::string trimStatus_ = "200 OK";
    std::string trimBody_ = R"({"ok":true,"filesystems":[{"mount":"/","trimmedBytes":4096},{"mount":"/home","trimmedBytes":1024}]})";
    // The agents are declared after the lock and the data their handlers use, so they are
    // destroyed before them.
    std::optional<agent::testing::ScriptedAgent> api_;
    std::optional<agent::testing::ScriptedAgent> push_;
};

TEST_F(AgentShutdown, AConnectedAgentShutsTheGuestDownAndAFailureFallsBackToThePowerButton) {
    agentUp();
    vz::GuestProfile guest;
    // The simulated guest obeys the power button after 0.3 s, which makes a pressed button visible
    // soon.
    guest.powerButtonDelay = vz::Seconds(0.3);
    vz::testing::setGuestProfile(config_.id.string(), guest);
    ASSERT_EQ(start(), "");
    // The route of a shutdown depends on a connected agent, so the stop must not be sent earlier.
    ASSERT_TRUE(eventually([&] { return host() && host()->isConnected(); }));

    // The agent takes the request: the VM is stopping, and the power button
    // was never pressed (the simulated guest would obey it).
    EXPECT_EQ(ask("stop")["result"]["state"], "stopping");
    EXPECT_EQ(requests("POST /api/v1/power HTTP/1.1"), 1u);
    EXPECT_EQ(state(), "stopping");
    // 800 ms is well past the button's 300 ms: had it been pressed, the guest would have stopped
    // by now.
    runFor(800ms);
    EXPECT_EQ(state(), "stopping");
    EXPECT_FALSE(exited_);

    // The agent refuses: the power button, and the guest stops.
    {
        // The agent's handler reads the status under the same lock.
        std::lock_guard guard(lock_);
        powerStatus_ = "500 Internal Server Error";
    }
    // A second stop is accepted while the VM is already stopping, and the agent is asked again, so
    // the request count rises to 2 before the button is used.
    EXPECT_EQ(ask("stop")["result"]["state"], "stopping");
    EXPECT_EQ(requests("POST /api/v1/power HTTP/1.1"), 2u);
    EXPECT_TRUE(eventually([&] { return exited_.load(); }));
    // Only the start of the line is compared, because the failure's details follow in the
    // parentheses.
    EXPECT_TRUE(log_.hasPrefix("[Runner] Agent shutdown of Steps VM failed ("));
}

TEST_F(AgentShutdown, ALinuxGuestAlwaysGetsThePowerButton) {
    // The fixture has made a macOS guest, so the system is switched and written again before the
    // start.
    config_.os = OSKind::linux;
    writeConfig();
    agentUp();
    ASSERT_EQ(start(), "");
    // The agent is connected on purpose: zero power requests then prove that the guest's system
    // decided the route, not a missing agent.
    ASSERT_TRUE(eventually([&] { return host() && host()->isConnected(); }));
    EXPECT_EQ(ask("stop")["result"]["state"], "stopping");
    EXPECT_TRUE(eventually([&] { return exited_.load(); }));
    EXPECT_EQ(requests("POST /api/v1/power HTTP/1.1"), 0u);
}

TEST_F(AgentShutdown, TrimAddsUpWhatEachFileSystemFreed) {
    agentUp();
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(eventually([&] { return host() && host()->isConnected(); }));
    struct Case {
        std::string status, body;
        Json result;
        std::string error;
    };
    // The first reply adds 4096 and 1024 to 5120. A reply without "filesystems" adds up to 0 and
    // still counts as trimmed, whereas a 404 or a body that isn't JSON gives the same refusal.
    const Case cases[] = {
        {"200 OK", R"({"ok":true,"filesystems":[{"mount":"/","trimmedBytes":4096},{"mount":"/home","trimmedBytes":1024}]})",
         Json{{"state", "trimmed"}, {"trimmedBytes", 5120}}, ""},
        // Per-file-system errors and the reply's own `ok` aren't looked at.
        {"200 OK", R"({"ok":false,"filesystems":[{"mount":"/","trimmedBytes":7,"error":"busy"}]})",
         Json{{"state", "trimmed"}, {"trimmedBytes", 7}}, ""},
        {"200 OK", R"({"ok":true})", Json{{"state", "trimmed"}, {"trimmedBytes", 0}}, ""},
        {"404 Not Found", "", nullptr,
         "The guest agent couldn't trim (it may be too old \u2014 reinstall guest tools)."},
        {"200 OK", "not json", nullptr,
         "The guest agent couldn't trim (it may be too old \u2014 reinstall guest tools)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        {
            // The answers are swapped under the lock between two commands, so one running VM
            // serves the whole table.
            std::lock_guard guard(lock_);
            trimStatus_ = c.status;
            trimBody_ = c.body;
        }
        const Json reply = ask("trim");
        EXPECT_EQ(refusal(reply), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(reply["result"], c.result);
        }
    }
}

}  // namespace
}  // namespace corvane::runner
