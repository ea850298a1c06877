// The network manager and vmnet creation in-process, on a manual clock, with
// vmnet's statuses chosen per call.
#include "networkhost/network_manager.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "networkhost/host_errors.h"
#include "networkhost/test_support.h"
#include "networkhost/vmnet_network_factory.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::networkhost {
namespace {

using namespace std::chrono_literals;
using testing::drive;
using testing::labNetwork;
using testing::logContains;
using testing::logMessages;
using testing::storedNetwork;
using testing::Waits;
using testing::writeNetworks;

// Fixture that gives each test its own temporary home, manual clock and manager. A test sets its
// input by writing networks.json and queueing vmnet statuses, then turns the manager's coroutines
// into plain calls through the helpers, which run the main queue and the clock. It judges the
// outcome by the lease, the live entry, the stored record, the log and vmnet's own registry.
class NetworkManager : public ::testing::Test {
protected:
    void SetUp() override { vmnet::testing::reset(); }
    // The manager goes first, so that its networks are let go before vmnet's test state is reset.
    // Left to the member's destructor, that would happen only after this function.
    void TearDown() override {
        manager_.reset();
        vmnet::testing::reset();
    }

    // Only starts the acquire and returns its task, so a test can have two under way before it
    // drives either of them.
    dispatch::Task<NetworkLease> startAcquire(const UUID& id, bool countPeer = true) {
        return dispatch::spawn(dispatch::Queue::main(), manager_->acquire(id, countPeer));
    }
    // Runs one acquire to its end, moving the manual clock past the delays it sleeps. `waits`,
    // when given, collects those delays in seconds, which is how the tests check the retry
    // schedule.
    NetworkLease acquire(const UUID& id, bool countPeer = true, Waits* waits = nullptr) {
        return drive(*clock_, startAcquire(id, countPeer), waits);
    }
    // The acquire's failure text.
    std::string acquireError(const UUID& id, Waits* waits = nullptr) {
        // Only HostNetworkError is turned into text; another exception leaves the helper and fails
        // the test. An acquire that succeeds yields "no error", so a comparison with an expected
        // message fails readably.
        try {
            acquire(id, true, waits);
        } catch (const HostNetworkError& error) {
            return error.message();
        }
        return "no error";
    }
    // -1 stands for a network that isn't live, as distinct from 0, a live network that nobody
    // holds and that is waiting for its reaper.
    std::int64_t peers(const UUID& id) const {
        const auto entry = manager_->entry(id);
        return entry ? entry->peers : -1;
    }
    // What vmnet's registry holds of the live network's configuration.
    Json configurationOf(const UUID& id) const {
        // Reads vmnet's side rather than networks.json, so a test sees the settings that were
        // really applied. A missing entry, network or registry record gives a null Json.
        const auto entry = manager_->entry(id);
        if (!entry || !entry->network) return Json();
        const auto record = testing::registryRecord(entry->network->id());
        return record ? (*record)["configuration"] : Json();
    }
    // Main-queue calls of the manager, made from the test.
    void onMain(std::function<void()> work) {
        dispatch::runUntilReady(run(std::move(work)), 10s);
    }
    // Takes the function by value, so that the coroutine's frame owns it for as long as the body
    // may run. The `co_return` is what makes this a coroutine that the main queue can run.
    static asio::awaitable<void> run(std::function<void()> work) {
        work();
        co_return;
    }
    std::optional<std::int64_t> releasePeer(const UUID& id) {
        std::optional<std::int64_t> count;
        onMain([&] { count = manager_->releasePeer(id); });
        return count;
    }
    void releaseDeletedNetworks() {
        onMain([&] { manager_->releaseDeletedNetworks(); });
    }
    void runMain() {
        // The condition is never true, so the loop runs for its full 20 ms. Tests use this where
        // nothing should happen: work that is wrongly due gets its chance to run before the check.
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
    }

    ::corvane::testing::TempHome home_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    // The order of these members matters. The clock is installed before the manager is created
    // and, as members are destroyed in reverse, stays installed until the manager member is gone.
    dispatch::ScopedClock installed_{clock_};
    std::shared_ptr<NetworkHostNetworkManager> manager_ = NetworkHostNetworkManager::create();
};

// Covers both ways for a record to be missing: no networks at all, and a list whose only id
// differs in the last digit. The second id is parsed from lower case, yet the message shows it in
// upper case.
TEST_F(NetworkManager, AnUnknownNetworkNoLongerExists) {
    EXPECT_EQ(acquireError(labNetwork().id), "Custom network 4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D no longer exists.");
    writeNetworks({labNetwork()});
    EXPECT_EQ(acquireError(*UUID::parse("4c1a2b3d-5e6f-4a7b-8c9d-0e1f2a3b4c5e")),
              "Custom network 4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5E no longer exists.");
}

// The one busy status makes the first reservation wait, which leaves a creation in flight for the
// second acquire to join. Both leases then name one generation, but each acquire counts its own
// peer.
TEST_F(NetworkManager, TwoAcquiresAtOnceBuildOnce) {
    writeNetworks({labNetwork()});
    vmnet::testing::setStatuses("network_create", {vmnet::kSharingServiceBusy});
    auto first = startAcquire(labNetwork().id);
    auto second = startAcquire(labNetwork().id);
    const NetworkLease a = drive(*clock_, first);
    const NetworkLease b = drive(*clock_, second);
    EXPECT_EQ(a.generation, b.generation);
    EXPECT_EQ(peers(labNetwork().id), 2);
    EXPECT_EQ(manager_->networkCount(), 1u);
    std::size_t hosted = 0;
    // Adds 1 for each matching line. The prefix stops before the generation, so a second build
    // would be counted whatever generation it had.
    for (const auto& line : logMessages()) hosted += line.starts_with("Hosting custom network 'Lab' generation=");
    EXPECT_EQ(hosted, 1u);
    EXPECT_TRUE(logContains("Custom network 'Lab' acquired (peers 1)."));
    EXPECT_TRUE(logContains("Custom network 'Lab' acquired (peers 2)."));
    EXPECT_TRUE(logContains("Hosting custom network 'Lab' generation=" + a.generation.string() + "."));
}

// With `countPeer` false the caller gets a full lease of the same generation without holding the
// network: the count stays at the 1 of the first acquire.
TEST_F(NetworkManager, AnAcquireThatCountsNoPeerLeavesTheCount) {
    writeNetworks({labNetwork()});
    const NetworkLease a = acquire(labNetwork().id, true);
    const NetworkLease b = acquire(labNetwork().id, false);
    EXPECT_EQ(a.generation, b.generation);
    EXPECT_EQ(peers(labNetwork().id), 1);
    // The lease names the hosted vmnet network, which the record keeps too.
    const auto stored = storedNetwork(labNetwork().id);
    ASSERT_TRUE(stored && stored->serializedNetwork);
    EXPECT_EQ(stored->serializedNetwork->data, a.serialization);
    // The process id is stored beside the bytes, because it later decides whether the reaper may
    // clear them and whether their writer is still running.
    EXPECT_EQ(stored->serializedByPID, ::getpid());
    auto joined = vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(a.serialization), nullptr);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->id(), manager_->entry(labNetwork().id)->network->id());
}

// The queued status is used up by the first acquire, so the second one reaches a working vmnet.
// Its count of 1, not 2, shows that the failure left nothing behind. No network was torn down
// beforehand, so "invalid argument" is final here and not retried.
TEST_F(NetworkManager, AFailedAcquireCountsNothing) {
    writeNetworks({labNetwork()});
    vmnet::testing::setStatuses("network_create", {vmnet::kInvalidArgument});
    EXPECT_EQ(acquireError(labNetwork().id), "Could not reserve custom network 'Lab': invalid argument.");
    EXPECT_EQ(manager_->networkCount(), 0u);
    EXPECT_FALSE(storedNetwork(labNetwork().id)->serializedNetwork);
    acquire(labNetwork().id);
    EXPECT_EQ(peers(labNetwork().id), 1);
}

TEST_F(NetworkManager, AnIdleNetworkIsReapedAfter120sAndItsFieldsCleared) {
    writeNetworks({labNetwork()});
    acquire(labNetwork().id);
    EXPECT_EQ(releasePeer(labNetwork().id), 0);
    EXPECT_TRUE(logContains("Custom network 4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D released (peers 0)."));
    // The reaper is a task of its own and has to reach its sleep first. If the clock moved before
    // its timer was pending, the 120 s would be counted from the later time and the checks below
    // would be off.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock_->pendingTimers() == 1; }, 10s));
    // One second short of the delay the network must still be live; the further second below makes
    // 120 s and lets the reaper run.
    clock_->advance(119s);
    runMain();
    EXPECT_EQ(manager_->networkCount(), 1u);
    clock_->advance(1s);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return manager_->networkCount() == 0; }, 10s));
    EXPECT_TRUE(logContains("Reaped idle custom network 4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D after 120s with no peers."));
    const auto stored = storedNetwork(labNetwork().id);
    EXPECT_FALSE(stored->serializedNetwork);
    EXPECT_FALSE(stored->serializedByPID);
    // Checks that the vmnet network itself is gone, not merely the manager's entry for it.
    EXPECT_TRUE(vmnet::registryRecords().empty());
}

// An idle network is dropped from memory in any case, but its hand-over fields are cleared only if
// this process wrote them. Otherwise the reaper would wipe what another host had stored for
// rejoining.
TEST_F(NetworkManager, TheReaperLeavesFieldsAnotherProcessWrote) {
    writeNetworks({labNetwork()});
    acquire(labNetwork().id);
    auto record = *storedNetwork(labNetwork().id);
    // Any id other than this process's own will do. The bytes stay as they were, so the writer's
    // id alone makes the difference.
    record.serializedByPID = ::getpid() + 100000;
    writeNetworks({record});
    releasePeer(labNetwork().id);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock_->pendingTimers() == 1; }, 10s));
    clock_->advance(120s);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return manager_->networkCount() == 0; }, 10s));
    EXPECT_EQ(storedNetwork(labNetwork().id), record);
}

// A new holder within the delay cancels the reaping. The clock reaches 60 s, then 180 s, which is
// past both the first deadline at 120 s and a full delay counted from the new acquire.
TEST_F(NetworkManager, ReacquiredAt60sTheGenerationStays) {
    writeNetworks({labNetwork()});
    const NetworkLease first = acquire(labNetwork().id);
    releasePeer(labNetwork().id);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock_->pendingTimers() == 1; }, 10s));
    clock_->advance(60s);
    runMain();
    const NetworkLease again = acquire(labNetwork().id);
    EXPECT_EQ(again.generation, first.generation);
    EXPECT_EQ(peers(labNetwork().id), 1);
    clock_->advance(120s);
    runMain();
    EXPECT_EQ(manager_->networkCount(), 1u);
    for (const auto& line : logMessages()) EXPECT_FALSE(line.starts_with("Reaped idle custom network"));
}

TEST_F(NetworkManager, AFirewallRulesChangeKeepsTheFingerprint) {
    CustomNetworkConfig lab = labNetwork();
    lab.firewall = NetworkFirewallPolicy{};
    lab.firewall->enabled = true;
    CustomNetworkConfig changed = lab;
    // The two records differ in the default inbound action and in a hand-over field, and neither
    // is part of the fingerprint. The firewall is enabled in both, so what it switches off is the
    // same too.
    changed.firewall->defaultInbound = FirewallRule::Action::deny;
    changed.serializedByPID = 77;
    EXPECT_EQ(NetworkHostNetworkManager::makeFingerprint(lab), NetworkHostNetworkManager::makeFingerprint(changed));

    // The enabled flag of a shared network without IPv4 NAT decides nothing.
    CustomNetworkConfig shared = labNetwork();
    shared.mode = CustomNetworkConfig::NetworkMode::shared;
    shared.nat44Enabled = false;
    CustomNetworkConfig sharedFirewalled = shared;
    sharedFirewalled.firewall = NetworkFirewallPolicy{};
    sharedFirewalled.firewall->enabled = true;
    EXPECT_EQ(NetworkHostNetworkManager::makeFingerprint(shared),
              NetworkHostNetworkManager::makeFingerprint(sharedFirewalled));
    // With IPv4 NAT it switches IPv6 off, which is a different network.
    shared.nat44Enabled = sharedFirewalled.nat44Enabled = true;
    EXPECT_NE(NetworkHostNetworkManager::makeFingerprint(shared),
              NetworkHostNetworkManager::makeFingerprint(sharedFirewalled));

    // The same rule seen through acquire. The count is back at 0 when the changed record is read,
    // so a different fingerprint would have replaced the network here; the unchanged generation
    // shows that it was kept.
    writeNetworks({lab});
    const NetworkLease first = acquire(lab.id);
    releasePeer(lab.id);
    writeNetworks({changed});
    EXPECT_EQ(acquire(lab.id).generation, first.generation);
}

// A held network can't be rebuilt under its holders. While the count is above 0, an acquire lends
// the old generation even though the record has changed; the first acquire after the last release
// builds the new one.
TEST_F(NetworkManager, AChangedSettingWaitsForTheLastHolder) {
    writeNetworks({labNetwork()});
    const NetworkLease first = acquire(labNetwork().id);
    // Starts from the stored record, so that the hand-over fields written by the first acquire
    // stay in place and the MTU is the only change.
    CustomNetworkConfig changed = *storedNetwork(labNetwork().id);
    changed.mtu = 9000;
    writeNetworks({changed});
    EXPECT_EQ(acquire(labNetwork().id).generation, first.generation);
    EXPECT_EQ(peers(labNetwork().id), 2);
    releasePeer(labNetwork().id);
    releasePeer(labNetwork().id);
    // Torn down, the next reservation may find vmnet not ready yet.
    vmnet::testing::setStatuses("network_create", {vmnet::kInvalidArgument, vmnet::kInvalidArgument});
    Waits waits;
    const NetworkLease fresh = acquire(labNetwork().id, true, &waits);
    EXPECT_NE(fresh.generation, first.generation);
    // The first 0.2 s isn't caused by a refusal; the two refusals then add 1 s and 2 s, and the
    // third reservation succeeds. "Invalid argument" is retried here only because a network was
    // just torn down for this one.
    EXPECT_EQ(waits, (Waits{0.2, 1.0, 2.0}));
    const std::string notReady =
        "Custom network 'Lab': fresh reservation not ready (Could not reserve custom network 'Lab': invalid argument.); ";
    EXPECT_TRUE(logContains(notReady + "retrying in 1 s."));
    EXPECT_TRUE(logContains(notReady + "retrying in 2 s."));
    EXPECT_TRUE(logContains("Hosting custom network 'Lab' generation=" + fresh.generation.string() + "."));
    EXPECT_EQ(configurationOf(labNetwork().id)["mtu"], 9000);
}

// Both records are deleted, but only the network without peers goes. The clock never moves, so
// this drop doesn't wait for the 120 s of the idle reaper.
TEST_F(NetworkManager, ReconcileDropsDeletedIdleNetworksAndKeepsHeldOnes) {
    CustomNetworkConfig held = labNetwork();
    CustomNetworkConfig idle = labNetwork();
    idle.id = *UUID::parse("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D");
    idle.name = "Spare";
    writeNetworks({held, idle});
    acquire(held.id);
    acquire(idle.id);
    releasePeer(idle.id);
    writeNetworks({});
    releaseDeletedNetworks();
    EXPECT_EQ(manager_->networkCount(), 1u);
    EXPECT_TRUE(manager_->entry(held.id));
    EXPECT_TRUE(logContains("Released deleted custom network 9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D."));
    EXPECT_EQ(manager_->subnets().size(), 1u);
    EXPECT_EQ(manager_->subnets().begin()->first, held.id.string());
}

TEST_F(NetworkManager, SubnetsLeaveOutUnknownOnes) {
    CustomNetworkConfig lab = labNetwork();
    lab.ipv4Subnet = "192.168.50.0";
    writeNetworks({lab});
    acquire(lab.id);
    EXPECT_EQ(manager_->subnets(), (std::map<std::string, std::string>{{lab.id.string(), "192.168.50.0/24"}}));
    // Set after the acquire, and the result still changes: the subnet is looked up on each call,
    // not remembered from creation. The network stays live while it is absent from the map.
    vmnet::testing::setUnknownSubnet(true);
    EXPECT_TRUE(manager_->subnets().empty());
}

// ----- Creation through acquire ----------------------------------------------

struct RefusalCase {
    const char* name;
    // Applied to a fresh lab network before that is written to networks.json.
    std::function<void(CustomNetworkConfig&)> change;
    // Pairs a vmnet call with the status it is to return. The list is empty where the record's own
    // values are enough for the refusal.
    std::vector<std::pair<std::string, vmnet::Status>> statuses;
    std::string expected;
};

// Runs each refusal through a whole acquire, so the text is checked as a connection would receive
// it, together with its log line and the absence of an entry.
TEST_F(NetworkManager, EveryRefusalHasItsText) {
    using Mode = CustomNetworkConfig::NetworkMode;
    auto forward = [](const std::string& address) {
        NetworkPortForwardRule rule;
        rule.internalAddress = address;
        rule.internalPort = 22;
        rule.externalPort = 2222;
        return rule;
    };
    auto reservation = [](const std::string& mac, const std::string& ip) {
        DHCPReservation entry;
        entry.macAddress = mac;
        entry.ipAddress = ip;
        return entry;
    };
    const std::vector<RefusalCase> cases = {
        {"no configuration", [](auto&) {}, {{"network_configuration_create", vmnet::kFailure}},
         "Could not create vmnet configuration for 'Lab'."},
        {"uplink refused",
         [](auto& n) {
             // The uplink counts only in shared mode; a host-only network ignores it and the
             // refusal would never come up.
             n.mode = Mode::shared;
             n.externalInterface = "en0";
         },
         {{"network_configuration_set_external_interface", vmnet::kInvalidAccess}},
         "Custom network 'Lab' rejected uplink 'en0': permission denied."},
        {"shared with a subnet",
         [](auto& n) {
             n.mode = Mode::shared;
             n.ipv4Subnet = "192.168.50.0";
             n.ipv4Mask = "255.255.255.0";
         },
         {}, "Custom network 'Lab': Shared networks cannot use an explicit IPv4 subnet."},
        {"outside 192.168", [](auto& n) { n.ipv4Subnet = "10.0.0.0"; }, {},
         "Custom network 'Lab': explicit vmnet subnets must be 192.168.x.0/24."},
        {"a /16 mask",
         [](auto& n) {
             // The subnet is an acceptable one, so the mask alone causes the refusal.
             n.ipv4Subnet = "192.168.50.0";
             n.ipv4Mask = "255.255.0.0";
         },
         {}, "Custom network 'Lab': explicit vmnet subnets must be 192.168.x.0/24."},
        {"untrimmed subnet", [](auto& n) { n.ipv4Subnet = " 192.168.20.0 "; }, {},
         "Custom network 'Lab': explicit vmnet subnets must be 192.168.x.0/24."},
        {"no address", [](auto& n) { n.ipv4Subnet = "192.168.300.0"; }, {},
         "Custom network 'Lab' has an invalid IPv4 subnet."},
        {"subnet refused", [](auto& n) { n.ipv4Subnet = "192.168.50.0"; },
         {{"network_configuration_set_ipv4_subnet", vmnet::kInvalidArgument}},
         "Custom network 'Lab' rejected subnet 192.168.50.0/255.255.255.0: invalid argument."},
        {"bad prefix", [](auto& n) { n.ipv6Prefix = "fd00::zz"; }, {},
         "Custom network 'Lab' has an invalid IPv6 prefix."},
        {"prefix refused", [](auto& n) { n.ipv6Prefix = "fd00:1::"; },
         {{"network_configuration_set_ipv6_prefix", vmnet::kMemoryFailure}},
         "Custom network 'Lab' rejected IPv6 prefix fd00:1::: memory allocation failure."},
        {"mtu refused", [](auto& n) { n.mtu = 70000; }, {{"network_configuration_set_mtu", vmnet::kInvalidArgument}},
         "Custom network 'Lab' rejected MTU 70000: invalid argument."},
        {"forward address", [&](auto& n) { n.portForwards = {forward("192.168.64.300")}; }, {},
         "Custom network 'Lab' has an invalid port-forward address."},
        {"forward refused", [&](auto& n) { n.portForwards = {forward("192.168.64.5")}; },
         {{"network_configuration_add_port_forwarding_rule", vmnet::kSetupIncomplete}},
         "Custom network 'Lab' rejected a port forward: setup incomplete."},
        {"five-byte MAC", [&](auto& n) { n.dhcpReservations = {reservation("aa:bb:cc:dd:ee", "192.168.64.9")}; }, {},
         "Custom network 'Lab' has an invalid DHCP reservation."},
        {"reservation address", [&](auto& n) { n.dhcpReservations = {reservation("aa:bb:cc:dd:ee:ff", "x")}; }, {},
         "Custom network 'Lab' has an invalid DHCP reservation."},
        {"reservation refused",
         [&](auto& n) { n.dhcpReservations = {reservation("AA:BB:CC:DD:EE:FF", "192.168.64.9")}; },
         {{"network_configuration_add_dhcp_reservation", vmnet::kNotAuthorized}},
         "Custom network 'Lab' rejected a DHCP reservation: not authorized."},
        {"not transient", [](auto&) {}, {{"network_create", vmnet::kInvalidArgument}},
         "Could not reserve custom network 'Lab': invalid argument."},
        {"permission", [](auto&) {}, {{"network_create", vmnet::kInvalidAccess}},
         "Could not reserve custom network 'Lab': permission denied. CorvaneNetworkHost is not authorized for "
         "com.apple.vm.networking."},
        {"authorization", [](auto&) {}, {{"network_create", vmnet::kNotAuthorized}},
         "Could not reserve custom network 'Lab': not authorized. CorvaneNetworkHost is not authorized for "
         "com.apple.vm.networking."},
        {"a status without text", [](auto&) {}, {{"network_create", vmnet::kBufferExhausted}},
         "Could not reserve custom network 'Lab': status 1007."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears statuses that the previous row queued but didn't use up, which would otherwise
        // fail this row at the wrong call.
        vmnet::testing::reset();
        ::corvane::testing::TempHome home;
        CustomNetworkConfig lab = labNetwork();
        row.change(lab);
        writeNetworks({lab});
        // Each call gets a single status. If the manager retried, the second try would succeed and
        // the row would show "no error", so these rows also prove that their failures are final.
        for (const auto& [call, status] : row.statuses) vmnet::testing::setStatuses(call, {status});
        Waits waits;
        EXPECT_EQ(acquireError(lab.id, &waits), row.expected);
        EXPECT_TRUE(waits.empty());
        EXPECT_TRUE(logContains("Custom network 'Lab': couldn't apply its settings: " + row.expected));
        EXPECT_EQ(manager_->networkCount(), 0u);
    }
}

TEST_F(NetworkManager, ABusySharingServiceIsWaitedFor) {
    writeNetworks({labNetwork()});
    vmnet::testing::setStatuses("network_create",
                                {vmnet::kSharingServiceBusy, vmnet::kSharingServiceBusy, vmnet::kSharingServiceBusy});
    Waits waits;
    acquire(labNetwork().id, true, &waits);
    // Three busy answers mean three waits, each twice the one before, and the fourth try succeeds
    // after 1.4 s in all.
    EXPECT_EQ(waits, (Waits{0.2, 0.4, 0.8}));
    EXPECT_EQ(peers(labNetwork().id), 1);
}

TEST_F(NetworkManager, ARetainedSubnetFailsAfterFiveAttemptsWithItsHint) {
    CustomNetworkConfig lab = labNetwork();
    lab.ipv4Subnet = "192.168.50.0";
    writeNetworks({lab});
    // One status for each attempt the manager makes. With only four queued, the fifth attempt
    // would succeed and there would be no error to check.
    vmnet::testing::setStatuses("network_create", std::vector<vmnet::Status>(5, vmnet::kFailure));
    Waits waits;
    EXPECT_EQ(acquireError(lab.id, &waits),
              "Could not reserve custom network 'Lab': general failure (VMNET_FAILURE). Subnet 192.168.50.0/24 is "
              "retained by another live network generation.");
    // Four waits lie between five attempts, 3 s in all; the fifth failure is reported at once,
    // with the hint naming the explicit subnet.
    EXPECT_EQ(waits, (Waits{0.2, 0.4, 0.8, 1.6}));
}

TEST_F(NetworkManager, ASubnetWithoutMaskTakesTheDefaultMask) {
    CustomNetworkConfig lab = labNetwork();
    lab.ipv4Subnet = "192.168.50.0";
    lab.ipv4Mask = "";
    writeNetworks({lab});
    acquire(lab.id);
    EXPECT_EQ(manager_->subnets().at(lab.id.string()), "192.168.50.0/24");
}

TEST_F(NetworkManager, TheConfigurationIsWhatTheRecordSays) {
    using Mode = CustomNetworkConfig::NetworkMode;
    CustomNetworkConfig lab = labNetwork();
    lab.externalInterface = "en0";  // host-only: ignored
    lab.mtu = 9000;
    lab.ipv6Prefix = "fd00:1::";
    // An empty subnet means that none was chosen, and isn't refused as an invalid address.
    lab.ipv4Subnet = "";
    DHCPReservation first;
    // The doubled colon leaves an empty part, which is skipped, so six bytes remain. With the
    // upper-case address below it becomes the same aa:bb:cc:dd:ee:ff, and both reservations are
    // kept, in order, although they share that MAC.
    first.macAddress = "aa::bb:cc:dd:ee:ff";
    first.ipAddress = "192.168.64.10";
    DHCPReservation second;
    second.macAddress = "AA:BB:CC:DD:EE:FF";
    second.ipAddress = "192.168.64.11";
    lab.dhcpReservations = {first, second};
    writeNetworks({lab});
    acquire(lab.id);
    const Json hostOnly = configurationOf(lab.id);
    EXPECT_EQ(hostOnly["mtu"], 9000);
    // The record's prefix has no length; vmnet is given 64.
    EXPECT_EQ(hostOnly["ipv6Prefix"], "fd00:1::/64");
    EXPECT_FALSE(hostOnly.contains("externalInterface"));
    // Host-only mode turns off both kinds of NAT and the DNS proxy, while DHCP and router
    // advertisements stay on.
    EXPECT_EQ(hostOnly["nat44Disabled"], true);
    EXPECT_EQ(hostOnly["nat66Disabled"], true);
    EXPECT_EQ(hostOnly["dnsProxyDisabled"], true);
    EXPECT_EQ(hostOnly["dhcpDisabled"], false);
    EXPECT_EQ(hostOnly["routerAdvertisementDisabled"], false);
    EXPECT_EQ(hostOnly["dhcpReservations"],
              parseJSON(R"([{"ipAddress":"192.168.64.10","macAddress":"aa:bb:cc:dd:ee:ff"},)"
                        R"({"ipAddress":"192.168.64.11","macAddress":"aa:bb:cc:dd:ee:ff"}])"));

    for (const bool firewalled : {true, false}) {
        SCOPED_TRACE(firewalled ? "firewall on" : "firewall off");
        CustomNetworkConfig shared = labNetwork();
        // A new id for each pass, because the manager lives through all of them. Under a shared
        // id, the second pass would be lent the network the first still holds and would read its
        // settings.
        shared.id = UUID::random();
        shared.mode = Mode::shared;
        // An MTU of 0 leaves vmnet's default alone: the configuration gets no `mtu` key at all.
        shared.mtu = 0;
        shared.firewall = NetworkFirewallPolicy{};
        shared.firewall->enabled = firewalled;
        writeNetworks({shared});
        acquire(shared.id);
        const Json configuration = configurationOf(shared.id);
        EXPECT_EQ(configuration["nat44Disabled"], false);
        // An enabled firewall takes IPv6 away from a shared network, both NAT66 and router
        // advertisements, while IPv4 NAT stays on. The fingerprint folds in these same switches.
        EXPECT_EQ(configuration["nat66Disabled"], firewalled);
        EXPECT_EQ(configuration["routerAdvertisementDisabled"], firewalled);
        EXPECT_FALSE(configuration.contains("mtu"));
    }
}

TEST_F(NetworkManager, AStaleGenerationIsClearedOnlyWhenItsWriterIsGone) {
    // Builds a network directly with vmnet, past the manager, to play the generation that an
    // earlier host left in the record.
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    auto earlier = vmnet::networkCreate(*configuration, &status);
    ASSERT_TRUE(earlier);
    const auto bytes = serializationData(*earlier);
    ASSERT_TRUE(bytes);

    CustomNetworkConfig lab = labNetwork();
    lab.serializedNetwork = Bytes(*bytes);
    // This process is running, so the stored generation's writer counts as alive and the acquire
    // goes through without a wait.
    lab.serializedByPID = ::getpid();
    writeNetworks({lab});
    Waits waits;
    acquire(lab.id, true, &waits);
    EXPECT_TRUE(waits.empty());

    const pid_t gone = ::fork();
    // Leaves the child at once, without running the exit handlers and test teardown it copied from
    // the parent. The parent then collects it, as an uncollected child would still occupy its
    // process id.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    CustomNetworkConfig other = labNetwork();
    other.id = UUID::random();
    other.serializedNetwork = Bytes(*bytes);
    other.serializedByPID = gone;
    writeNetworks({other});
    waits.clear();
    acquire(other.id, true, &waits);
    // With the writer gone there is exactly one wait, of 0.5 s, before the network is hosted anew.
    EXPECT_EQ(waits, Waits{0.5});
}

// Plain conversions, so no fixture, manager or clock is needed.
TEST(NetworkSerialization, TheTransferFormatGoesBothWays) {
    vmnet::XPCObject dictionary = vmnet::XPCObject::dictionary();
    dictionary.setData("network-id", "abc");
    dictionary.setData("generation", "def");
    const auto encoded = vmnet::encodeNetworkSerialization(dictionary);
    ASSERT_EQ(encoded.outcome, vmnet::EncodedSerialization::Outcome::encoded);
    EXPECT_EQ(xpcSerialization(encoded.bytes), dictionary);
    // Bytes that aren't a property list don't fail: they come back unchanged, wrapped in a data
    // object.
    EXPECT_EQ(xpcSerialization("no property list"), vmnet::XPCObject::data("no property list"));
    EXPECT_EQ(vmnetStatusText(1000), "success");
    EXPECT_EQ(vmnetStatusText(1004), "setup incomplete");
    EXPECT_EQ(vmnetStatusText(1009), "sharing service busy");
    // A status without a text of its own falls back to its number, so a message still names it.
    EXPECT_EQ(vmnetStatusText(4242), "status 4242");
}

}  // namespace
}  // namespace corvane::networkhost
