/*
 * Runs makeLocalNetwork and the status wording against a vmnet whose results the tests script by
 * call name. The helper refusal() turns an attempt into one string, either the error text or
 * "(made)", so a table of cases can compare outcomes directly. Scripted statuses are state shared
 * between tests, which is why the fixture resets them after each one. The retry test also swaps in
 * a manual clock, so that seconds of waiting pass quickly.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/dispatch/clock.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// An empty subnet leaves ipv4Subnet at its default, the automatic choice, so tests that don't care
// about addressing pass the subnet checks.
CustomNetworkConfig hostOnly(std::string subnet = "") {
    CustomNetworkConfig network;
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    if (!subnet.empty()) network.ipv4Subnet = subnet;
    return network;
}

// The non-fatal EXPECT lets the text come back even when the code is a different one. An exception
// of another type isn't caught here and fails the test. A network that does get made is dropped at
// once.
std::string refusal(const CustomNetworkConfig& network) {
    try {
        makeLocalNetwork(network);
    } catch (const VMError& error) {
        EXPECT_TRUE(error.is(VMErrorCode::invalidConfig));
        return error.localizedDescription();
    }
    return "(made)";
}

class LocalNetwork : public ::testing::Test {
protected:
    // Without the reset, statuses left unused by one test would be handed to the next one's vmnet
    // calls. home_ still exists here, since members are destroyed after TearDown.
    void TearDown() override { vmnet::testing::reset(); }
    corvane::testing::TempHome home_;
};

// Where a case has two faults, the expected text shows which check comes first.
TEST_F(LocalNetwork, ChecksInOrderWithTheirTexts) {
    struct Case {
        const char* label;
        CustomNetworkConfig network;
        std::string expected;
    };
    auto shared = [](std::string subnet) {
        CustomNetworkConfig n = hostOnly(std::move(subnet));
        n.mode = CustomNetworkConfig::NetworkMode::shared;
        return n;
    };
    auto withMask = [](CustomNetworkConfig n, std::string mask) {
        n.ipv4Mask = std::move(mask);
        return n;
    };
    auto withForward = [](std::string address) {
        CustomNetworkConfig n = hostOnly();
        n.portForwards.push_back({});
        n.portForwards.back().internalAddress = std::move(address);
        return n;
    };
    // The IP address is the same valid one in every reservation, so the MAC alone decides the
    // outcome.
    auto withReservation = [](std::string mac) {
        CustomNetworkConfig n = hostOnly();
        n.dhcpReservations.push_back({});
        n.dhcpReservations.back().macAddress = std::move(mac);
        n.dhcpReservations.back().ipAddress = "192.168.64.9";
        return n;
    };
    CustomNetworkConfig badPrefix = hostOnly();
    badPrefix.ipv6Prefix = "fd12::zz";
    const Case cases[] = {
        {"shared with a subnet", shared("192.168.70.0"),
         "Invalid configuration: Custom network 'Lab': Shared (NAT) networks don't support a custom "
         "IPv4 subnet on this version of macOS \u2014 VM network attachments fail. Clear the subnet "
         "(automatic) or switch the network to Host Only."},
        {"unparseable before shared", shared("nonsense"),
         "Invalid configuration: Custom network 'Lab': invalid IPv4 subnet nonsense/255.255.255.0."},
        {"outside 192.168", hostOnly("10.0.0.0"),
         "Invalid configuration: Custom network 'Lab': vmnet only supports subnets under "
         "192.168.0.0/16 (got 10.0.0.0). Pick a 192.168.x.0 subnet or leave it empty for an "
         "automatic one."},
        {"not /24", withMask(hostOnly("192.168.70.0"), "255.255.0.0"),
         "Invalid configuration: Custom network 'Lab': vmnet only supports /24 subnets (mask "
         "255.255.255.0, got 255.255.0.0)."},
        {"IPv6 prefix", badPrefix, "Invalid configuration: Custom network 'Lab': invalid IPv6 prefix fd12::zz."},
        {"forward to a host name", withForward("db.local"),
         "Invalid configuration: Custom network 'Lab': port forward has invalid internal address "
         "'db.local'."},
        {"five-byte MAC", withReservation("aa:bb:cc:dd:ee"),
         "Invalid configuration: Custom network 'Lab': invalid DHCP reservation aa:bb:cc:dd:ee "
         "\u2192 192.168.64.9."},
        {"doubled colon accepted", withReservation("aa::bb:cc:dd:ee:+ff"), "(made)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusal(c.network), c.expected);
    }
}

TEST_F(LocalNetwork, AppliesTheSettingsItIsGiven) {
    // One status is queued and the first attempt uses it up, so the second network below gets past
    // the same call.
    vmnet::testing::setStatuses("network_configuration_set_ipv4_subnet", {1003});
    EXPECT_EQ(refusal(hostOnly("192.168.64.0")),
              "Invalid configuration: Custom network 'Lab': IPv4 subnet 192.168.64.0/255.255.255.0 "
              "rejected by vmnet (invalid argument (VMNET_INVALID_ARGUMENT)).");
    CustomNetworkConfig network = hostOnly("192.168.66.0");
    // An MTU of 0 must not get the network refused.
    network.mtu = 0;
    network.ipv6Prefix = "fd12:3456:789a::";
    auto made = makeLocalNetwork(network);
    ASSERT_TRUE(made);
    in_addr subnet{}, mask{};
    vmnet::networkGetIPv4Subnet(*made, &subnet, &mask);
    EXPECT_EQ(subnet.s_addr, htonl(0xC0A84200));
    EXPECT_EQ(mask.s_addr, htonl(0xFFFFFF00));
}

TEST_F(LocalNetwork, BusySharingServiceIsRetriedFourTimes) {
    testing::CapturedLog log;
    // Time on this clock moves only through advance(), so the retry delays cost little real time.
    // It is installed before the worker starts, so that the worker's waits use it.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    const auto start = clock->now();
    // Five busy results cover the first attempt and its four retries. With four, the last retry
    // would find no failure waiting for it.
    vmnet::testing::setStatuses("network_create", {1009, 1009, 1009, 1009, 1009});
    // makeLocalNetwork blocks during its delays, so it runs on another thread while this one moves
    // the clock. On a single thread nobody would end the first wait.
    auto result = std::async(std::launch::async, [] { return refusal(hostOnly()); });
    while (result.wait_for(1ms) != std::future_status::ready) clock->advance(100ms);
    EXPECT_EQ(result.get(),
              "Invalid configuration: Could not reserve custom network 'Lab': sharing service busy. "
              "The macOS NetworkSharing service is temporarily unavailable or busy; stop unused "
              "VM/network processes and retry.");
    // The delays add up to 0.2 + 0.4 + 0.8 + 1.6 = 3.0 s. The loop steps by 100 ms and may
    // overshoot, so this is a lower bound.
    EXPECT_GE(clock->now() - start, 3000ms);
    const std::vector<std::string> expected{
        "WARN Custom network 'Lab' reservation attempt 1 failed with sharing service busy; retrying in 0.2s.",
        "WARN Custom network 'Lab' reservation attempt 2 failed with sharing service busy; retrying in 0.4s.",
        "WARN Custom network 'Lab' reservation attempt 3 failed with sharing service busy; retrying in 0.8s.",
        "WARN Custom network 'Lab' reservation attempt 4 failed with sharing service busy; retrying in 1.6s.",
    };
    // The comparison is exact: the fifth failure adds no line, because no retry follows it.
    EXPECT_EQ(log.texts(), expected);
}

// Missing access won't change by waiting, so the first refusal is final. The single queued status
// helps to prove it: a second attempt would not meet this refusal again. The empty log shows that
// no retry was announced.
TEST_F(LocalNetwork, AccessRefusalIsNotRetried) {
    testing::CapturedLog log;
    vmnet::testing::setStatuses("network_create", {1005});
    EXPECT_EQ(refusal(hostOnly()),
              "Invalid configuration: Could not reserve custom network 'Lab': permission denied "
              "(VMNET_INVALID_ACCESS \u2014 missing com.apple.vm.networking entitlement?). The "
              "signed VM runner is not authorized for vmnet; verify the com.apple.vm.networking "
              "entitlement and provisioning profile.");
    EXPECT_TRUE(log.lines().empty());
}

// These functions just build text, so the test needs neither the fixture nor scripted statuses.
TEST(VmnetStatus, TextsAndHints) {
    EXPECT_EQ(vmnetStatusDescription(1012), "status 1012");
    EXPECT_EQ(vmnetStatusDescription(1000), "success");
    CustomNetworkConfig network = hostOnly("192.168.70.0");
    // A general failure with a chosen subnet names that subnet as a possible conflict before the
    // general hint.
    EXPECT_EQ(reservationFailureMessage(network, 1001),
              "Could not reserve custom network 'Lab': general failure (VMNET_FAILURE). Subnet "
              "192.168.70.0/24 may already be reserved by another process. The macOS "
              "NetworkSharing service could not fulfill the reservation after several retries.");
    // A status outside the table gets no hint, even though the same subnet is set.
    EXPECT_EQ(reservationFailureMessage(network, 1012),
              "Could not reserve custom network 'Lab': status 1012.");
}

}  // namespace
}  // namespace corvane::runtime
