/*
 * Runs the health check and the firewall's pass with every outside effect replaced by a stub, and
 * counts them through the ping and live-subnet seams. Time moves only when a test advances the
 * manual clock, so each test can stop just before a timer is due and then step onto it. The last
 * test drops the owner first and expects both counts to stay at zero.
 */
#include "service/networking/control/service_networking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "models/networks/custom_network_library.h"
#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

// The timers of the service's networking on a manual clock: the health check
// first 5 s after start-up and then every 5 s, the firewall's pass first
// after 3 s and then every 30 s.
class ServiceNetworkingTimers : public ::testing::Test {
protected:
    ServiceNetworkingTimers() {
        NetworkHostSupervisorSeams hostSeams;
        hostSeams.ping = [this](double) {
            ++pings;
            // The first value is what the health-check test expects back from lastKnownPID().
            return networking::PingResult{4242, 0, 0};
        };
        hostSeams.request = [](const std::string&, double) {};
        hostSeams.runOpen = [](const std::vector<std::string>&) {};
        hostSeams.sleep = [](dispatch::Duration) {};
        hostSeams.identity = [](pid_t) { return std::optional<ProcessIdentity>{}; };
        hostSeams.killProcess = [](pid_t) {};
        hostSeams.log = [](std::string_view) {};
        hostSeams.applicationSupport = [] { return platform::applicationSupportDirectory(); };

        ServiceFirewallSeams firewallSeams;
        firewallSeams.liveSubnets = [this](double) {
            ++passes;
            return std::map<UUID, std::string>{};
        };
        firewallSeams.hostAddresses = [] { return std::vector<NetworkFirewall::HostAddress>{}; };
        firewallSeams.sendToHelper = [](const std::vector<FirewallNetworkPolicy>&) { return HelperResult{"", {}}; };
        firewallSeams.networksFile = [] { return CustomNetworkLibrary::fileURL(); };
        firewallSeams.sleep = [](dispatch::Duration) {};
        firewallSeams.log = [](std::string_view) {};
        networking = std::make_shared<ServiceNetworking>(std::make_shared<NetworkHostSupervisor>(hostSeams),
                                                         std::make_shared<ServiceFirewall>(firewallSeams));
    }

    // Advances the clock and waits until the timer the work re-arms is back.
    void advance(dispatch::Duration delta) {
        // The timer must be armed again before the clock next moves, or its delay would count from
        // a later time. As the health check re-arms after its ping, the ping count is settled once
        // the wait ends. A failed assertion here leaves only this helper, not the test that called
        // it.
        clock->advance(delta);
        ASSERT_TRUE(clock->waitForPendingTimers(1, 30s));
    }

    testing::TempHome home;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::atomic<int> pings{0};
    std::atomic<int> passes{0};
    // Declared last, so it is destroyed first, while the counters its stubs write to, the scoped
    // clock and the temporary home still exist.
    std::shared_ptr<ServiceNetworking> networking;
};

TEST_F(ServiceNetworkingTimers, TheHealthCheckRunsEveryFiveSeconds) {
    networking->startNetworkHostHealthTimer(home.home());
    // The clock reads 4 s, 5 s and 10 s after the three steps; checks are due at 5 s and 10 s.
    advance(4s);
    EXPECT_EQ(pings, 0);
    advance(1s);
    EXPECT_EQ(pings, 1);
    advance(5s);
    EXPECT_EQ(pings, 2);
    EXPECT_EQ(networking->networkHost()->lastKnownPID(), 4242);
}

TEST_F(ServiceNetworkingTimers, TheFirewallPassesThreeSecondsAfterStartAndThenEveryThirty) {
    networking->firewall()->start();
    // The clock reads 2, 3, 32 and 33 s in turn: the second pass is due at 3 + 30 = 33 s, so 32 s
    // must still show one.
    advance(2s);
    EXPECT_EQ(passes, 0);
    advance(1s);
    EXPECT_EQ(passes, 1);
    advance(29s);
    EXPECT_EQ(passes, 1);
    advance(1s);
    EXPECT_EQ(passes, 2);
}

TEST_F(ServiceNetworkingTimers, NoTimerOutlivesItsOwner) {
    networking->startNetworkHostHealthTimer(home.home());
    networking->firewall()->start();
    // The fixture holds the only lasting reference, since install() isn't called here, so this
    // runs the destructor.
    networking.reset();
    // Moves the clock directly, because advance() would wait for a pending timer and none should
    // be left. 60 s is well past both first due times, 5 s and 3 s.
    clock->advance(60s);
    EXPECT_EQ(pings, 0);
    EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace corvane::service
