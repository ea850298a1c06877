/*
 * Checks the critical section, the timing line and guest provisioning by calling them directly,
 * and the wait for a restored machine by going through VMRuntime. The direct tests use simulated
 * I/O policies with injected failures and compare captured log lines exactly, so the wording and
 * order of messages are part of what is tested. The restore tests suspend a VM first, then give
 * its simulated guest a profile that misbehaves on the next start. Policies, activities and guest
 * profiles outlive a test, so the fixtures reset them.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/foundation/io_policy.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/memory_state_section.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::IOPolicyScope;

class CriticalSection : public ::testing::Test {
protected:
    // After a reset both scopes read 1, IMPORTANT, which the tests that set no policy of their own
    // rely on.
    ~CriticalSection() override { platform::io_policy_testing::reset(); }
};

TEST_F(CriticalSection, RaisesLoweredPoliciesAndPutsThemBack) {
    // The two scopes get different values, 3 and 4, so that a mix-up between them when restoring
    // would show.
    platform::setIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::process, platform::kIOPolicyThrottle);
    platform::setIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::thread, platform::kIOPolicyUtility);
    testing::CapturedLog log;
    const auto section = beginMemoryStateCriticalSection("Saving VM memory state");
    // 1 is IMPORTANT, the value both scopes are raised to.
    EXPECT_EQ(platform::getIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::process), 1);
    EXPECT_EQ(platform::getIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::thread), 1);
    const auto active = platform::io_policy_testing::activeActivities();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.front().reason, "Saving VM memory state");
    EXPECT_EQ(active.front().options, platform::kActivityUserInitiated | platform::kActivityLatencyCritical);
    endMemoryStateCriticalSection(section);
    EXPECT_EQ(platform::getIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::process), 3);
    EXPECT_EQ(platform::getIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::thread), 4);
    EXPECT_TRUE(platform::io_policy_testing::activeActivities().empty());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "INFO Memory-state critical section begin: Saving VM memory state; processIO=3, "
                               "threadIO=4",
                               "INFO Memory-state critical section end: Saving VM memory state"}));
}

TEST_F(CriticalSection, ImportantAlreadyOrUnreadableIsLeftAlone) {
    testing::CapturedLog log;
    // A set would fail: none is made when the policy already is IMPORTANT.
    platform::io_policy_testing::failNextSets(4, EPERM);
    endMemoryStateCriticalSection(beginMemoryStateCriticalSection("A"));
    EXPECT_EQ(log.texts().front(), "INFO Memory-state critical section begin: A; processIO=1, threadIO=1");
    // Just the begin and end lines: an attempted set would have failed and added a warning.
    EXPECT_EQ(log.texts().size(), 2u);

    // Clears the injected set failures, none of which were used, before the next half.
    platform::io_policy_testing::reset();
    // The process policy is read first, so it takes the single failure and the thread read still
    // returns 1.
    platform::io_policy_testing::failNextGets(1, EIO);
    testing::CapturedLog unreadable;
    endMemoryStateCriticalSection(beginMemoryStateCriticalSection("B"));
    // The warning must carry EIO although another read and a log line came in between, which
    // checks that errno is saved and put back. There is no warning at the end either, because an
    // unread policy isn't restored.
    EXPECT_EQ(unreadable.texts(),
              (std::vector<std::string>{"INFO Memory-state critical section begin: B; processIO=-1, threadIO=1",
                                        "WARN Unable to read disk I/O policy scope=0 before B: errno=" +
                                            std::to_string(EIO),
                                        "INFO Memory-state critical section end: B"}));
}

TEST_F(CriticalSection, FailedRaiseIsAWarningOnly) {
    platform::setIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::process, platform::kIOPolicyStandard);
    // One failure is enough: the process raise comes first, and the thread is already IMPORTANT
    // and needs no set.
    platform::io_policy_testing::failNextSets(1, EPERM);
    testing::CapturedLog log;
    const auto section = beginMemoryStateCriticalSection("C");
    // Index 1, because the begin line is logged before the raise is tried.
    EXPECT_EQ(log.texts().at(1), "WARN Unable to raise disk I/O policy scope=0 for C: errno=" + std::to_string(EPERM));
    endMemoryStateCriticalSection(section);
    // 5 is STANDARD. The raise never took hold, and the end sets the same value again without
    // harm.
    EXPECT_EQ(platform::getIOPolicy(platform::kIOPolicyTypeDisk, IOPolicyScope::process), 5);
}

TEST_F(CriticalSection, EndsAlsoWhenTheBodyFails) {
    // The unreachable co_return makes the lambda a coroutine, so the exception comes out when the
    // body is awaited and not when it is called.
    std::function<asio::awaitable<void>()> body = []() -> asio::awaitable<void> {
        throw platform::Error("VZErrorDomain", 8, "The disk is full.");
        co_return;
    };
    EXPECT_THROW(dispatch::runUntilReady(withMemoryStateCriticalSection("D", body), std::chrono::nanoseconds(5s)),
                 platform::Error);
    // The error reached the caller, yet the activity is gone, so the section ended first.
    EXPECT_TRUE(platform::io_policy_testing::activeActivities().empty());
}

TEST(TransferTiming, SizeSecondsAndRate) {
    corvane::testing::TempDir folder;
    const fs::path file = folder.path() / "state.vzsave";
    testing::writeFile(file, "");
    // Sets the length without writing the data. 2 << 30 is 2147483648 bytes; divided by 1048576
    // that is 2048 MB, and over 4 s it is 512 MB/s.
    fs::resize_file(file, 2ull << 30);
    testing::CapturedLog log;
    logTransferTiming("Suspend", "saveMachineStateTo", file, 4.0);
    // Covers both guards at once, a size that can't be read and a duration of zero. Each must
    // print as 0 and not as a huge or infinite number.
    logTransferTiming("Suspend", "restoreMachineStateFrom", folder.path() / "missing", 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"INFO saveMachineStateTo took 4.00s for 2048.0 MB (512 MB/s)",
                                                     "INFO restoreMachineStateFrom took 0.00s for 0.0 MB (0 MB/s)"}));
    EXPECT_EQ(log.lines().front().category, "Suspend");
}

TEST(GuestProvisioning, AppliedOnlyWithAUserNameAndNeverLogsThePassword) {
    VMConfig config = testing::sampleConfig();
    vz::MacOSStartOptions options;
    testing::CapturedLog log;
    applyGuestProvisioning(config, options);
    // An account now exists, but its user name is empty, which must count as no account. The
    // password is set already, so a leak would show in the log.
    config.macProvisioning = MacProvisioningConfig{};
    config.macProvisioning->password = "hunter2";
    applyGuestProvisioning(config, options);
    EXPECT_FALSE(options.provisioning());
    EXPECT_TRUE(log.texts().empty());

    config.macProvisioning->username = "dev";
    config.macProvisioning->enablesRemoteLogin = true;
    applyGuestProvisioning(config, options);
    ASSERT_TRUE(options.provisioning());
    // No full name was given, so the user name stands in for it.
    EXPECT_EQ(options.provisioning()->fullName, "dev");
    EXPECT_EQ(options.provisioning()->password, "hunter2");
    // A name the platform refuses. Fresh options are used below, so the account accepted before
    // can't hide the refusal.
    config.macProvisioning->username = "9 bad";
    vz::MacOSStartOptions refused;
    applyGuestProvisioning(config, refused);
    EXPECT_FALSE(refused.provisioning());
    const auto texts = log.texts();
    // One line for the accepted account and one for the refused; the two calls without a user name
    // added none.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "INFO Guest provisioning options set: user=dev autoLogin=false remoteLogin=true");
    // rfind with position 0 can match just at the start, so this tests the prefix. The reason in
    // the middle is the platform's own and isn't pinned.
    EXPECT_EQ(texts[1].rfind("WARN Guest provisioning options rejected (", 0), 0u) << texts[1];
    EXPECT_NE(texts[1].find("); starting without automated setup."), std::string::npos);
    for (const auto& text : texts) EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Restores through the runtime against guest models that flap or stop.
class RestoreWait : public ::testing::Test {
protected:
    // Brings the VM to the suspended state with a saved memory file, so that the next start in a
    // test is a restore. Guest profiles are set after this and don't affect the first start.
    RestoreWait() {
        config_.id = UUID::random();
        config_.memoryMB = 512;
        testing::writeFile(store_->diskURL(config_), std::string(4096, '\0'));
        runtime_.socketFolder = provisioning::privateSocketDirectory();
        runtime_.onStateChange = [this](const UUID&, VMRuntimeState state) { states_.push_back(state); };
        dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
        dispatch::runUntilReady(runtime_.suspend(config_.id), std::chrono::nanoseconds(20s));
        // Drops the states of the preparation, so states_.front() is the first state of the
        // restore.
        states_.clear();
    }
    ~RestoreWait() override { vz::testing::reset(); }
    corvane::testing::TempHome home_;
    // Declaration order matters: the store needs home_ for its path, and runtime_ is built from
    // store_.
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMRuntime runtime_{store_};
    VMConfig config_ = testing::sampleConfig();
    std::vector<VMRuntimeState> states_;
};

TEST_F(RestoreWait, FlappingMachineMustRunUnbrokenBeforeTheRestoreSucceeds) {
    vz::GuestProfile guest;
    // Four flaps of 0.15 s take 0.6 s, and the 0.4 s of unbroken running can be completed only
    // after them, so the start lasts at least 1.0 s. A wait that accepted the first sight of a
    // running machine would return sooner.
    guest.flapAfterRestore = 4;
    guest.flapInterval = vz::Seconds(0.15);
    vz::testing::setGuestProfile(config_.id.string(), guest);
    const auto began = std::chrono::steady_clock::now();
    dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
    EXPECT_EQ(states_.front(), VMRuntimeState::restoring);
    EXPECT_EQ(states_.back(), VMRuntimeState::running);
    // A successful restore uses up the saved state.
    EXPECT_FALSE(store_->hasSavedState(config_));
}

TEST_F(RestoreWait, MachineStoppingAfterTheRestoreFailsWithItsError) {
    vz::GuestProfile guest;
    guest.stopWithErrorAfterRestore = platform::Error("VZErrorDomain", 1, "The guest crashed.");
    vz::testing::setGuestProfile(config_.id.string(), guest);
    try {
        dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
        // Reached only if the start succeeded, which would otherwise let the test pass unnoticed.
        ADD_FAILURE() << "restored";
    } catch (const platform::Error& error) {
        // The machine's own error once its report has arrived on the main
        // queue, which may come after the poll saw the machine stopped.
        const std::string text = error.localizedDescription();
        // Either text is right, depending on which arrives first. Both are caught as
        // platform::Error, so the test relies on VMError deriving from it.
        EXPECT_TRUE(text.find("The guest crashed.") != std::string::npos ||
                    text.find("The VM stopped while restoring the saved memory state.") != std::string::npos)
            << text;
    }
    // After a failed restore the runtime must not keep a handle to the dead machine.
    EXPECT_FALSE(runtime_.handle(config_.id));
    // The guest ran past the saved state: it is never restored again.
    EXPECT_FALSE(store_->hasSavedState(config_));
}

}  // namespace
}  // namespace corvane::runtime
