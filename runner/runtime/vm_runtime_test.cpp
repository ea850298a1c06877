#include <gtest/gtest.h>

#include <chrono>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/console_session.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/runtime/socket_directory.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = VMRuntimeState;

class Runtime : public ::testing::Test {
protected:
    Runtime() {
        config_.id = UUID::random();
        config_.memoryMB = 512;
        testing::writeFile(store_->diskURL(config_), std::string(4096, '\0'));
        runtime_.socketFolder = privateSocketDirectory();
        runtime_.onStateChange = [this](const UUID&, VMRuntimeState state) { states_.push_back(state); };
    }
    ~Runtime() override {
        vz::testing::reset();
        platform::volume_testing::setCapacityOverride(std::nullopt);
        platform::resetConsoleSession();
    }

    template <class F>
    void run(F operation) {
        dispatch::runUntilReady(operation(), std::chrono::nanoseconds(20s));
    }
    // The sentence a failed operation ends with.
    template <class F>
    std::string failure(F operation) {
        try {
            run(operation);
        } catch (const platform::Error& error) {
            return error.localizedDescription();
        }
        return "(succeeded)";
    }
    std::vector<S> takeStates() { return std::exchange(states_, {}); }
    fs::path bundleFile(const char* name) { return store_->fileURL(config_, name); }

    corvane::testing::TempHome home_;
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMRuntime runtime_{store_};
    VMConfig config_ = testing::sampleConfig();
    std::vector<S> states_;
};

TEST_F(Runtime, OperationsMoveTheRunStates) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::starting, S::running}));
    EXPECT_EQ(failure([&] { return runtime_.start(config_); }), "Test VM is already running.");

    run([&] { return runtime_.pause(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::pausing, S::paused}));
    EXPECT_TRUE(runtime_.handle(id)->pausedAt);
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }), "Test VM is not running.");
    run([&] { return runtime_.resume(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::resuming, S::running}));
    EXPECT_EQ(failure([&] { return runtime_.resume(id); }), "Test VM is not running.");

    runtime_.markStopping(id);
    EXPECT_EQ(takeStates(), (std::vector<S>{S::stopping}));
    run([&] { return runtime_.stop(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::stopped}));
    EXPECT_FALSE(runtime_.handle(id));
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }), "VM is not running.");
    EXPECT_EQ(failure([&] { return runtime_.stop(id); }), "(succeeded)");
}

TEST_F(Runtime, FailedRequestsReadTheStateBackFromTheMachine) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    vz::testing::failNext("pause", platform::Error("VZErrorDomain", 1, "The pause failed."));
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }), "The pause failed.");
    EXPECT_EQ(takeStates(), (std::vector<S>{S::pausing, S::running}));

    run([&] { return runtime_.pause(id); });
    takeStates();
    run([&] { return runtime_.requestStop(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::running, S::stopping}));
}

TEST_F(Runtime, SuspendLeavesTheStateAndStartRestoresIt) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    run([&] { return runtime_.suspend(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::suspending, S::paused, S::suspended, S::suspended}));
    EXPECT_FALSE(runtime_.handle(id));
    for (const char* name : {"state.vzsave", "state.config.json", "state.manifest.json"})
        EXPECT_TRUE(fs::exists(bundleFile(name))) << name;
    EXPECT_FALSE(fs::exists(bundleFile("state.vzsave.partial")));

    run([&] { return runtime_.start(config_); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::restoring, S::running}));
    for (const char* name : {"state.vzsave", "state.config.json", "state.manifest.json",
                             "state.vzsave.restored", "state.restore-failed.json"})
        EXPECT_FALSE(fs::exists(bundleFile(name))) << name;
}

TEST_F(Runtime, FailedSaveResumesAndLeavesNothingToRestore) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    testing::CapturedLog log;
    vz::testing::failNext("saveState", platform::Error("VZErrorDomain", 8, "The disk is full."));
    EXPECT_EQ(failure([&] { return runtime_.suspend(id); }), "The disk is full.");
    EXPECT_EQ(takeStates(), (std::vector<S>{S::suspending, S::paused, S::running}));
    EXPECT_FALSE(runtime_.exclusiveOperation(id));
    EXPECT_FALSE(store_->hasSavedState(config_));
    bool logged = false;
    for (const auto& text : log.texts())
        logged |= text == "ERROR suspend FAILED: The disk is full. [VZErrorDomain #8]";
    EXPECT_TRUE(logged);
}

TEST_F(Runtime, SuspendIsRefusedWithoutSpaceAndBusyWhileItRuns) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(1000));
    EXPECT_EQ(failure([&] { return runtime_.suspend(id); }),
              "Invalid configuration: Suspending Test VM needs about 268 MB free on its volume and 1 "
              "KB is free. Free some space and try again; the VM keeps running.");
    EXPECT_TRUE(takeStates().empty());
    platform::volume_testing::setCapacityOverride(std::nullopt);

    vz::testing::setLatency("saveState", std::chrono::nanoseconds(300ms));
    auto suspending = dispatch::spawn(dispatch::Queue::main(), runtime_.suspend(id));
    dispatch::runMainLoopUntil([&] { return runtime_.exclusiveOperation(id).has_value(); },
                               std::chrono::nanoseconds(5s));
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }),
              "Test VM is suspending. Try again when that has finished.");
    dispatch::runUntilReady(suspending, std::chrono::nanoseconds(20s));
    EXPECT_TRUE(store_->hasSavedState(config_));
}

TEST_F(Runtime, FailedRestoresCountAttemptsAndKeepTheState) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.suspend(id); });
    takeStates();
    for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
        vz::testing::failNext("restoreState",
                              platform::Error("VZErrorDomain", 10002, "The restore failed.",
                                              {.failureReason = std::string("The file is damaged.")}));
        EXPECT_EQ(failure([&] { return runtime_.start(config_); }),
                  "Couldn't restore the saved memory state: The restore failed. [VZErrorDomain "
                  "#10002] \u2014 The file is damaged.. The saved state was kept. Try again, or use "
                  "Discard Saved State in the VM's Overview to cold-boot from the current disk.");
        EXPECT_EQ(takeStates(), (std::vector<S>{S::restoring, S::error, S::suspended}));
        const auto record = RestoreFailurePayload::fromJSON(
            parseJSON(testing::readText(bundleFile("state.restore-failed.json"))), {});
        EXPECT_EQ(record.attempts, attempt);
        EXPECT_TRUE(store_->hasSavedState(config_));
    }
    platform::setConsoleSessionState(platform::ConsoleSessionState::locked);
    EXPECT_EQ(failure([&] { return runtime_.start(config_); }),
              "This Mac's screen is locked. macOS only restores a saved session while you're logged "
              "in at the Mac and it's unlocked. Unlock it (or connect with Screen Sharing) and resume "
              "again; the saved session is intact.");
    const auto locked = RestoreFailurePayload::fromJSON(
        parseJSON(testing::readText(bundleFile("state.restore-failed.json"))), {});
    EXPECT_EQ(locked.attempts, 3);
    EXPECT_EQ(locked.sessionLocked, true);
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

TEST_F(Runtime, USBMassStorageAttachListDetach) {
    const UUID id = config_.id;
    EXPECT_EQ(failure([&] { return runtime_.attachUSBMassStorage(id, "/nowhere.img"); }), "VM is not running.");
    run([&] { return runtime_.start(config_); });
    const fs::path image = home_.home() / "stick.img";
    testing::writeFile(image, std::string(1024, 's'));
    run([&] { return runtime_.attachUSBMassStorage(id, image); });
    const auto devices = runtime_.listUSBDevices(id);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].kind, "massStorage");
    EXPECT_TRUE(devices[0].attached);
    EXPECT_EQ(devices[0].uuid, UUID::parse(devices[0].uuid)->string());
    const UUID other = UUID::random();
    EXPECT_EQ(failure([&] { return runtime_.detachUSBDevice(id, other); }),
              "Invalid configuration: USB device not attached: " + other.string());
    std::string lower = devices[0].uuid;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    run([&] { return runtime_.detachUSBDevice(id, *UUID::parse(lower)); });
    EXPECT_TRUE(runtime_.listUSBDevices(id).empty());
}

}  // namespace
}  // namespace corvane::runtime
