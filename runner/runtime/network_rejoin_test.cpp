/*
 * Checks how a running VM's handle puts a network adapter back on its custom network after the
 * attachment is lost. The fixture writes a one-network library, starts a VM on it through
 * VMRuntime and replaces the attach hook, so a test can make attaching fail and note when it was
 * tried. Tests then call rejoinCustomNetwork, step a manual clock through the retry timers and
 * compare three results: attempt times, failure reports and log lines. The VM starts on the normal
 * clock; a test that needs timing switches clocks before it asks for the rejoin.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "models/networks/custom_network_library.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

struct Report {
    int index;
    std::string network, message;
};

class Rejoin : public ::testing::Test {
protected:
    Rejoin() {
        network_.id = UUID::random();
        network_.name = "Lab";
        network_.mode = CustomNetworkConfig::NetworkMode::hostOnly;
        CustomNetworkLibrary::writeNetworks({network_});
        config_.id = UUID::random();
        config_.memoryMB = 512;
        config_.primaryNetworkMode = NICConfig::Mode::vmnet;
        config_.primaryNetworkID = network_.id;
        testing::writeFile(store_->diskURL(config_), std::string(4096, 'd'));
        runtime_.socketFolder = provisioning::privateSocketDirectory();
        runtime_.attachCustomNetwork = [this](const CustomNetworkConfig& network) {
            // The attach made by start() runs while clock_ is still null, so it is not recorded
            // and attempts_ holds rejoin attempts only. The time is pushed before the throw, so
            // the number in the message is that attempt's own, counted from 1.
            if (clock_) attempts_.push_back(clock_->now() - start_);
            if (failAttach_) throw VMError::invalidConfig("vmnet is busy (" + std::to_string(attempts_.size()) + ")");
            return makeLocalNetwork(network);
        };
        dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
        handle_ = runtime_.handle(config_.id);
        handle_->onNetworkRejoinFailed = [this](int index, const std::string& network, const std::string& message) {
            reports_.push_back({index, network, message});
        };
    }
    // The body runs before the members are destroyed, so both fakes are reset while runtime_ and
    // handle_ still exist.
    ~Rejoin() override {
        vz::testing::reset();
        vmnet::testing::reset();
    }

    // Drives the manual clock from one timer to the next until `done`.
    void runUntil(const std::function<bool()>& done) {
        // Each step first lets the main loop run until the work is done or a timer has been set,
        // since a retry may set its next timer only after the last one has fired. Jumping straight
        // to that deadline makes the recorded times exact. The step limit ends a test whose
        // condition never comes true.
        for (int step = 0; step < 5000 && !done(); ++step) {
            dispatch::runMainLoopUntil([&] { return done() || clock_->pendingTimers() > 0; },
                                       std::chrono::nanoseconds(2s));
            if (auto next = clock_->nextDeadline()) clock_->advanceTo(*next);
        }
        // The last timer may leave work queued on the main loop, so it gets one more chance to
        // finish.
        dispatch::runMainLoopUntil(done, std::chrono::nanoseconds(2s));
    }
    void useManualClock() {
        clock_ = std::make_shared<dispatch::ManualClock>();
        scoped_.emplace(clock_);
        // Attempt times are measured from here, so this must come before the rejoin call.
        start_ = clock_->now();
    }

    // Members are destroyed in reverse order, so the temporary home outlives the store and the
    // runtime that use it.
    corvane::testing::TempHome home_;
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMRuntime runtime_{store_};
    VMConfig config_ = testing::sampleConfig();
    CustomNetworkConfig network_;
    std::shared_ptr<VMHandle> handle_;
    std::vector<Report> reports_;
    std::shared_ptr<dispatch::ManualClock> clock_;
    std::optional<dispatch::ScopedClock> scoped_;
    dispatch::TimePoint start_;
    std::vector<dispatch::Duration> attempts_;
    bool failAttach_ = false;
};

TEST_F(Rejoin, SixFailedAttemptsAtTheirTimesThenOneReport) {
    testing::CapturedLog log;
    useManualClock();
    failAttach_ = true;
    auto device = handle_->machine->networkDevices().at(0);
    handle_->rejoinCustomNetwork(device, "The network went away.");
    handle_->rejoinCustomNetwork(device, "The network went away.");  // one run per device
    runUntil([&] { return !reports_.empty(); });
    // The waits double from 250 ms: 250, 500, 1000, 2000, 4000 and 8000. The values are their
    // running sums, so the sixth attempt falls at 15750 ms.
    const std::vector<dispatch::Duration> expected{250ms, 750ms, 1750ms, 3750ms, 7750ms, 15750ms};
    EXPECT_EQ(attempts_, expected);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].index, 0);
    EXPECT_EQ(reports_[0].network, "Lab");
    // The report carries the error of the last attempt, not the first.
    EXPECT_EQ(reports_[0].message, "Invalid configuration: vmnet is busy (6)");
    const auto texts = log.texts();
    // One line for the start, six for the failed attempts and one for giving up. A second run from
    // the repeated call would add more.
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts.front(), "WARN Custom network NIC 0 disconnected; starting automatic rejoin for network " +
                                 network_.id.string() + ": The network went away.");
    EXPECT_EQ(texts[1], "WARN Custom network NIC 0 rejoin attempt 1 failed: Invalid configuration: vmnet is busy (1)");
    EXPECT_EQ(texts.back(), "ERROR Custom network NIC 0 could not rejoin after 6 attempts.");
}

TEST_F(Rejoin, ReattachesOnTheFirstAttempt) {
    testing::CapturedLog log;
    useManualClock();
    auto device = handle_->machine->networkDevices().at(0);
    // Clearing the attachment first means the check for a value below can only pass if the rejoin
    // set one.
    device->setAttachment(std::nullopt);
    handle_->rejoinCustomNetwork(device, "gone");
    runUntil([&] {
        for (const auto& text : log.texts())
            if (text == "INFO Custom network NIC 0 rejoined 'Lab' on attempt 1.") return true;
        return false;
    });
    EXPECT_TRUE(device->attachment().has_value());
    EXPECT_EQ(attempts_, std::vector<dispatch::Duration>{250ms});
    EXPECT_TRUE(reports_.empty());
}

TEST_F(Rejoin, DeletedNetworkIsReportedByItsID) {
    testing::CapturedLog log;
    useManualClock();
    // The network disappears after the VM has started, so its name can no longer be looked up and
    // the report falls back to the ID.
    CustomNetworkLibrary::writeNetworks({});
    handle_->rejoinCustomNetwork(handle_->machine->networkDevices().at(0), "gone");
    runUntil([&] { return !reports_.empty(); });
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].network, network_.id.string());
    EXPECT_EQ(reports_[0].message, "The network was deleted.");
    EXPECT_EQ(log.texts().back(),
              "ERROR Custom network " + network_.id.string() + " was deleted; NIC 0 cannot rejoin.");
}

TEST_F(Rejoin, AdapterOffCustomNetworksIsOnlyLogged) {
    testing::CapturedLog log;
    handle_->config.primaryNetworkMode = NICConfig::Mode::nat;
    // No manual clock is needed: the line is expected as soon as the call returns, with no timer
    // in between.
    handle_->rejoinCustomNetwork(handle_->machine->networkDevices().at(0), "gone");
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "ERROR Network device attachment disconnected and cannot be automatically "
                               "mapped to a custom network: gone"});
}

}  // namespace
}  // namespace corvane::runtime
