/*
 * Checks how handleStart takes a VM from a library scan to a running state, and when it refuses,
 * launches, waits and reports. The fixture puts one VM bundle and a helper program in a temporary
 * home and fills the seams with lambdas that read or write its own members. A test changes vm_ or
 * a file, calls handleStart, and looks at what the lambdas recorded. The scan seam returns vm_ as
 * it is at that moment, so a change to vm_.config counts at the next start even while config.json
 * on disk still holds older settings.
 */
#include "service/dispatch/vm_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/config_store.h"
#include "service/core/control_server.h"
#include "service/core/service_error.h"
#include "service/dispatch/runner_launch.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the outcome of the work into text that one comparison can check. A ServiceError gives its
// bare message and, when asked, its kind. Another standard exception gets the prefix "other: ", so
// a test that expects a service message also fails when the right words come with the wrong type.
// Unless a ServiceError is caught, kind keeps what the caller put there.
std::string errorText(const std::function<void()>& work, ServiceErrorCode* kind = nullptr) {
    try {
        work();
    } catch (const ServiceError& error) {
        if (kind) *kind = error.kind();
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "(no error)";
}

// One VM in a library of its own; its runner is never really launched:
// the supervision seam records the prepared child instead.
class VMStart : public ::testing::Test {
protected:
    VMStart() {
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        fs::create_directories(vm_.bundle);
        // Has to come after the id, the name and the bundle folder are set, since it encodes the
        // first two and writes into the third.
        saveConfig();
        helpers_ = home_.home() / "Helpers";
        const fs::path runner = helpers_ / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
        fs::create_directories(runner.parent_path());
        platform::writeFileAtomically(runner, "#!/bin/sh\n", 0755);

        seams_.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        seams_.configStore = &store_;
        seams_.helpersFolder = [this] { return helpers_; };
        // Moves the clock instead of blocking, so a loop that sleeps until a deadline reaches it
        // at once in real time. A sleep that left the manual clock alone could keep such a loop
        // going forever.
        seams_.sleep = [this](dispatch::Duration delay) { clock_->advance(delay); };
        // Keeps the prepared process and its log path. launched_ stays null until a start gets
        // this far, which is how the refusal tests tell that nothing was launched.
        seams_.superviseRunner = [this](const std::string&, const std::string&,
                                        const std::shared_ptr<RunnerProcess>& process, const fs::path& log) {
            launched_ = process;
            launchLog_ = log;
        };
        seams_.processRunning = [](const std::string&) { return true; };
        // Plays the wait for the runner: it notes the timeout it was given, then either throws
        // waitError_ as a socket error or answers with a record for the same VM id and pid 99.
        // Setting waitError_ is all a test needs to choose the failing branch.
        seams_.waitForStart = [this](const std::string& id, const std::function<bool()>&, const fs::path&,
                                     double timeout) {
            waitTimeout_ = timeout;
            if (waitError_) throw ServiceError::socket(*waitError_);
            RunnerRecord record;
            record.vmID = id;
            record.pid = 99;
            record.socketPath = "/r.ctl";
            record.startedAt = Date::now();
            return record;
        };
        // Adds one entry per call, so the size of firewall_ counts the refreshes, and an empty
        // entry still shows that a refresh took place.
        seams_.refreshFirewall = [this](const std::vector<UUID>& networks) { firewall_.push_back(networks); };
    }

    void saveConfig() { platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config)); }
    std::string id() const { return vm_.config.id.string(); }
    // The first eight characters of the id in lower case, the form the messages suggest for the
    // command line: an id that begins 1A2B3C4D-5E6F gives 1a2b3c4d.
    std::string id8() const {
        std::string text = id().substr(0, 8);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, and char may be signed.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    testing::TempHome home_;
    // Must stay declared before scopedClock_, which is initialised from it; members are built in
    // declaration order.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock_{clock_};
    ConfigStore store_;
    LibraryItem vm_;
    fs::path helpers_;
    VMStartSeams seams_;
    std::shared_ptr<RunnerProcess> launched_;
    fs::path launchLog_;
    double waitTimeout_ = 0;
    std::optional<std::string> waitError_;
    std::vector<std::vector<UUID>> firewall_;
};

TEST_F(VMStart, RefusalsComeBeforeAnythingIsLaunched) {
    vm_.config.isTemplate = true;
    // A template is refused with the same words whether or not Recovery is asked for, so this
    // check doesn't depend on the kind of start.
    for (const bool recovery : {false, true})
        EXPECT_EQ(errorText([&] { handleStart("dev", false, recovery, seams_); }),
                  "\"dev\" is a template and can't be started. Make a VM from it instead (create dev <name>), or "
                  "turn it back into a VM.");
    vm_.config.isTemplate = false;
    // From here the VM counts as suspended. Only the Recovery start below is refused for it; the
    // plain start after that gets past this check and is stopped by requireStartable instead.
    platform::writeFileAtomically(vm_.bundle / "state.vzsave", "x");
    ServiceErrorCode kind{};
    EXPECT_EQ(errorText([&] { handleStart("dev", false, true, seams_); }, &kind),
              "\"dev\" is suspended. Resume it and shut it down, or discard its saved session (tarn start " + id8() +
                  " --discard-state, or Discard Saved State in the app), before starting it into Recovery.");
    EXPECT_EQ(kind, ServiceErrorCode::usage);
    // The seam's message has to reach the caller unchanged, line break included, with nothing put
    // before or after it.
    seams_.requireStartable = [](const LibraryItem&) { throw ServiceError::usage("\"dev\" can't start yet.\nX"); };
    EXPECT_EQ(errorText([&] { handleStart("dev", false, false, seams_); }), "\"dev\" can't start yet.\nX");
    EXPECT_FALSE(launched_);
}

TEST_F(VMStart, LaunchesTheRunnerWithItsArgumentsAndAnEmptiedLog) {
    const fs::path log = home_.supportDirectory() / "logs" / (id() + "-runner.log");
    fs::create_directories(log.parent_path());
    // Leftovers of an earlier run: the log must be emptied and the start-error record removed, or
    // old output and an old failure could be taken for those of this start.
    platform::writeFileAtomically(log, "an earlier run\n");
    platform::writeFileAtomically(log.parent_path() / (id() + "-start-error.json"), "{}");
    struct Case {
        bool headless, recovery;
        std::vector<std::string> tail;
    };
    // Each case gives the arguments that follow the common ones. The window flag is the reverse of
    // headless (headless gives 0, otherwise 1), and --recovery is added last, only when asked for.
    for (const Case& c : std::vector<Case>{{true, false, {"--show-window", "0"}},
                                           {false, false, {"--show-window", "1"}},
                                           {false, true, {"--show-window", "1", "--recovery"}}}) {
        const LifecyclePayload payload = handleStart("dev", c.headless, c.recovery, seams_);
        EXPECT_EQ(payload.state, "running");
        ASSERT_TRUE(payload.runner);
        EXPECT_EQ(payload.runner->pid, 99);
        EXPECT_FALSE(payload.runnerResponse);
        ASSERT_TRUE(launched_);
        EXPECT_EQ(launched_->program(), "/usr/bin/open");
        // Order counts, since the vectors are compared whole. Everything before --args is for the
        // open command, and what follows is handed to the runner. Both output streams go to the
        // same log.
        std::vector<std::string> expected{"-W", "-n", "-g", "--stdout", log.string(), "--stderr", log.string(),
                                          (helpers_ / "CorvaneVMRunner.app").string(), "--args", "run", "--vm-id",
                                          id(), "--bundle-path", vm_.bundle.string()};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(launched_->arguments(), expected);
    }
    EXPECT_EQ(launchLog_, log);
    // The result is compared as an optional, so this asks for a log that can be read and is empty;
    // a missing value wouldn't equal the empty string.
    EXPECT_EQ(platform::tryReadFile(log), "");
    EXPECT_FALSE(fs::exists(log.parent_path() / (id() + "-start-error.json")));
    EXPECT_EQ(waitTimeout_, 20);
    // No custom network: the firewall is still refreshed, with nothing.
    ASSERT_EQ(firewall_.size(), 3u);
    EXPECT_TRUE(firewall_.back().empty());
}

TEST_F(VMStart, TheUntouchedOverlayFlagIsClearedOnceKeepingEveryOtherKey) {
    DiskLayerStack stack;
    stack.overlayFileName = "overlay.img";
    stack.parentVMID = UUID::random();
    stack.bases.push_back(DiskLayerRef{UUID::random(), "disk.img", std::nullopt});
    // The flag is set both in vm_, which the scan returns, and in the file that the start edits.
    stack.overlayUntouched = true;
    vm_.config.bootDiskLayers = stack;
    saveConfig();
    Json document = Json::parse(*platform::tryReadFile(vm_.bundle / "config.json"));
    // A key the typed configuration doesn't know. It survives only if the start edits the JSON
    // document itself; writing the decoded VMConfig back would lose it.
    document["someFutureKey"] = "kept";
    platform::writeFileAtomically(vm_.bundle / "config.json", writeConfigDocument(document));

    handleStart("dev", true, false, seams_);
    const std::string written = *platform::tryReadFile(vm_.bundle / "config.json");
    Json after = Json::parse(written);
    EXPECT_FALSE(after["bootDiskLayers"].contains("overlayUntouched"));
    EXPECT_EQ(after["bootDiskLayers"]["overlayFileName"], "overlay.img");
    EXPECT_EQ(after["bootDiskLayers"]["bases"], document["bootDiskLayers"]["bases"]);
    EXPECT_EQ(after["bootDiskLayers"]["parentVMID"], document["bootDiskLayers"]["parentVMID"]);
    EXPECT_EQ(after["someFutureKey"], "kept");
    // Encoding the parsed result again must give the same bytes, so the start's edit has to use
    // the same writer as other configuration writes.
    EXPECT_EQ(written, writeConfigDocument(after)) << "pretty-printed with sorted keys";

    // A flag that is false (or a VM without layers) leaves the file alone.
    vm_.config.bootDiskLayers->overlayUntouched = false;
    // This text has neither the usual keys nor the usual layout, so any rewrite would show. That
    // it stays also tells that the scanned entry's flag decides whether the file is edited.
    platform::writeFileAtomically(vm_.bundle / "config.json", "{\"left\": \"as it was\"}");
    handleStart("dev", true, false, seams_);
    EXPECT_EQ(platform::tryReadFile(vm_.bundle / "config.json"), "{\"left\": \"as it was\"}");

    // An edit that fails doesn't stop the start.
    vm_.config.bootDiskLayers->overlayUntouched = true;
    // An array is valid JSON but has no keys, so there is no layer entry from which the flag could
    // be removed.
    platform::writeFileAtomically(vm_.bundle / "config.json", "[1]");
    EXPECT_EQ(handleStart("dev", true, false, seams_).state, "running");
}

// Shows that the lock counts and not the presence of the file: the start waits on a held lock,
// gives up with a message that names the pid written in the file, and goes through once the lock
// is released although the file remains.
TEST_F(VMStart, ABundleLockThatStaysHeldEndsTheStartAfterFiveSeconds) {
    const fs::path lockFile = vm_.bundle / ".runner.lock";
    platform::writeFileAtomically(lockFile, "777");
    EXPECT_TRUE(bundleLockIsFree(vm_.bundle)) << "a lock file nobody holds";
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a conflict return at once; without it a lock held elsewhere would hang the
    // test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // flock locks belong to the open file: a second open in this process conflicts too.
    EXPECT_FALSE(bundleLockIsFree(vm_.bundle));
    const auto before = clock_->now();
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }),
              "\"dev\" is still open in another Corvane VM Runner (pid 777) that isn't answering. Try again in a "
              "moment, or power the VM off.");
    // Measured on the manual clock, so the five seconds are the sum of the sleeps asked for and
    // not real time. Totals from 4.79 to 5.21 pass.
    EXPECT_NEAR(std::chrono::duration<double>(clock_->now() - before).count(), 5, 0.21);
    platform::writeFileAtomically(lockFile, "");  // a new file: the held lock is on the old one
    // The replaced path leads to a new file that nobody has locked yet, so it needs a lock of its
    // own for the start to be refused again. Its empty content leaves the message without a pid.
    const int again = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }),
              "\"dev\" is still open in another Corvane VM Runner that isn't answering. Try again in a moment, or "
              "power the VM off.");
    ::close(again);
    ::close(held);
    EXPECT_FALSE(launched_);
    EXPECT_EQ(handleStart("dev", true, false, seams_).state, "running");
}

// The explanations are tried in order: a restore failure in the bundle of a suspended VM, then a
// start-error record written during this start, then the error of the wait itself.
TEST_F(VMStart, AFailedWaitIsWordedFromWhatTheRunnerLeftBehind) {
    waitError_ = "CorvaneVMRunner failed to start VM X (last state: error).";
    // Writes the failure record a runner leaves when it can't resume. The two flags choose the
    // advice: incompatible offers only a start from disk, neither flag also offers another try,
    // and a locked session gives the reason with no advice.
    const auto restore = [&](std::optional<bool> locked, std::optional<bool> incompatible, double ago) {
        RestoreFailurePayload failure;
        failure.at = Date::now().addingSeconds(-ago);
        failure.reason = "The saved state doesn't match.";
        failure.sessionLocked = locked;
        failure.incompatible = incompatible;
        platform::writeFileAtomically(vm_.bundle / "state.restore-failed.json", encodeJSON(failure));
    };
    // Makes each start below a resume; the texts about a saved session belong to that case.
    platform::writeFileAtomically(vm_.bundle / "state.vzsave", "x");
    restore(std::nullopt, true, 0);
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }),
              "Couldn't resume \"dev\": The saved state doesn't match. The saved session was kept. Start it from its "
              "disk: tarn start " + id8() + " --discard-state (or Start from Disk in the app).");
    restore(std::nullopt, std::nullopt, 0);
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }),
              "Couldn't resume \"dev\": The saved state doesn't match. The saved session was kept. Try again, or "
              "start from the disk as it is now: tarn start " + id8() + " --discard-state (or Start from Disk in "
              "the app).");
    restore(true, std::nullopt, 0);
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }),
              "Couldn't resume \"dev\": The saved state doesn't match.");

    // Without a restore failure, a fresh start-error record words it.
    fs::remove(vm_.bundle / "state.vzsave");
    const fs::path failurePath = home_.supportDirectory() / "logs" / (id() + "-start-error.json");
    const fs::path log = home_.supportDirectory() / "logs" / (id() + "-runner.log");
    // The record is written at launch time because a start deletes one that is there beforehand,
    // so a file put in place earlier would be gone by the time the wait fails. launched_ is no
    // longer filled in from here on.
    seams_.superviseRunner = [&](const std::string&, const std::string&, const std::shared_ptr<RunnerProcess>&,
                                 const fs::path&) {
        platform::writeFileAtomically(failurePath, encodeJSON(RunnerStartFailure{Date::now(), "The disk is gone."}));
    };
    ServiceErrorCode kind{};
    // The expected text comes from the same function that words such failures, so this checks that
    // the record was picked up and not the wording itself.
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }, &kind),
              runnerStartFailureMessage("dev", false, log, RunnerStartFailure{Date::now(), "The disk is gone."}));
    EXPECT_EQ(kind, ServiceErrorCode::socket);
    // An old record or an empty message leaves the wait's own error.
    for (const RunnerStartFailure& stale :
         {RunnerStartFailure{Date::now().addingSeconds(-5), "old"}, RunnerStartFailure{Date::now(), ""}}) {
        // Holds stale by reference, so the start that calls it has to run within the same turn of
        // the loop.
        seams_.superviseRunner = [&](const std::string&, const std::string&, const std::shared_ptr<RunnerProcess>&,
                                     const fs::path&) {
            platform::writeFileAtomically(failurePath, encodeJSON(stale));
        };
        EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }), *waitError_);
    }
    // Every start in this test failed in its wait, so the refresh must come after the wait has
    // succeeded.
    EXPECT_TRUE(firewall_.empty());
}

TEST_F(VMStart, AVMThatRunsAlreadyAnswersItsRunnersState) {
    // Puts a live runner record for this VM in place, so the start finds a runner and answers from
    // it instead of launching one.
    dispatch_testing::StandInRunner runner(home_.home(), vm_.config);
    runner.reply("show", R"({"ok":true})");
    runner.reply("state", R"({"ok":true,"result":{}})");
    std::vector<std::string> sent;
    seams_.queryRunnerState = [](const RunnerRecord&) { return std::string("paused"); };
    // Recovery isn't refused for a suspended VM whose runner lives.
    platform::writeFileAtomically(vm_.bundle / "state.vzsave", "x");
    const LifecyclePayload headless = handleStart("dev", true, true, seams_);
    EXPECT_EQ(headless.state, "paused");
    ASSERT_TRUE(headless.runner);
    EXPECT_EQ(headless.runner->pid, runner.record().pid);
    EXPECT_TRUE(runner.requests().empty()) << "a headless start shows no window";
    seams_.queryRunnerState = {};
    const LifecyclePayload shown = handleStart("dev", false, false, seams_);
    // A runner that answers without a state runs.
    EXPECT_EQ(shown.state, "running");
    ASSERT_FALSE(runner.requests().empty());
    // Only the first request is checked: the window is asked for before anything else is sent.
    EXPECT_EQ(runner.requests().front()["command"], "show");
    EXPECT_FALSE(launched_);
}

TEST_F(VMStart, CustomNetworksBringTheHostUpAndReachTheFirewall) {
    const UUID primary = UUID::random(), extra = UUID::random();
    // Both the primary adapter and an additional one use a custom network, each with its own id,
    // so the test can tell whether either is overlooked.
    vm_.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    vm_.config.primaryNetworkID = primary;
    NICConfig nic;
    nic.mode = NICConfig::Mode::vmnet;
    nic.networkID = extra;
    vm_.config.additionalNICs.push_back(nic);
    int hostStarts = 0;
    seams_.ensureNetworkHost = [&](const fs::path& folder) {
        EXPECT_EQ(folder, helpers_);
        ++hostStarts;
    };
    handleStart("dev", true, false, seams_);
    // Two networks, but the host is brought up once for the start and not once per network.
    EXPECT_EQ(hostStarts, 1);
    ASSERT_EQ(firewall_.size(), 1u);
    // The additional adapter's network comes first and the primary one last; the vectors are
    // compared in order.
    EXPECT_EQ(firewall_.back(), (std::vector<UUID>{extra, primary}));

    // A suspended VM decides by the settings it was saved with, or by
    // config.json when those can't be read.
    VMConfig saved = vm_.config;
    // Only the mode changes, and the copied primaryNetworkID stays set. The empty firewall list
    // below therefore shows that an id without the vmnet mode doesn't count.
    saved.primaryNetworkMode = NICConfig::Mode::nat;
    saved.additionalNICs.clear();
    platform::writeFileAtomically(vm_.bundle / "state.vzsave", "x");
    platform::writeFileAtomically(vm_.bundle / "state.config.json", writeVMConfigJSON(saved));
    handleStart("dev", true, false, seams_);
    EXPECT_EQ(hostStarts, 1);
    EXPECT_TRUE(firewall_.back().empty());
    // Cut-off JSON that can't be parsed. The networks were set in vm_.config and not saved to
    // disk, so the second host start shows that the fallback uses the scanned entry's
    // configuration.
    platform::writeFileAtomically(vm_.bundle / "state.config.json", "{");
    handleStart("dev", true, false, seams_);
    EXPECT_EQ(hostStarts, 2);
    // The saved settings are still unreadable, so the networks still count and the host is still
    // needed; its error must end the start with its own words.
    seams_.ensureNetworkHost = [](const fs::path&) { throw ServiceError::usage("The network host is down."); };
    EXPECT_EQ(errorText([&] { handleStart("dev", true, false, seams_); }), "The network host is down.");
}

}  // namespace
}  // namespace corvane::service
