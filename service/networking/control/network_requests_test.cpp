/*
 * Runs the update, delete and firewall-status handlers against the network library and checks
 * their replies, the stored networks and the task-history records. The fixture joins a
 * ServiceFirewall on stubbed seams with callbacks that count, record or answer from fixture
 * fields, so a test steers the handlers by assigning those fields between calls. Results are read
 * back through CustomNetworkLibrary, whose file the firewall is pointed at too. Tests that change
 * or delete a network create it first, because they need the id from that reply. In one test the
 * stubbed helper holds a firewall pass open while a second request runs.
 */
#include "service/networking/control/network_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"
#include "service/networking/control/service_firewall.h"

namespace corvane::service {
namespace {

using State = FirewallNetworkStatus::State;

// Turns a refusal into its text so that messages can be compared whole. The marker "(no error)"
// stands for success, which lets a test demand a refusal without fixing its wording. Something
// thrown that isn't a std::exception passes through.
std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// Each call draws a new random id, so a test that needs to mark a VM as running must keep the
// returned configuration. Without `additional` the list of extra adapters stays empty.
VMConfig vmOn(const std::string& name, std::optional<UUID> primary, std::optional<UUID> additional = {}) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.primaryNetworkID = primary;
    if (additional) {
        NICConfig nic;
        nic.networkID = additional;
        config.additionalNICs.push_back(nic);
    }
    return config;
}

// The callbacks capture `this` and read the fields when called, not when installed, so a value
// assigned in the middle of a test counts from the next request on.
class NetworkRequestsTest : public ::testing::Test {
protected:
    NetworkRequestsTest() {
        ServiceFirewallSeams seams;
        seams.liveSubnets = [](double) { return std::map<UUID, std::string>{}; };
        seams.hostAddresses = [] { return std::vector<NetworkFirewall::HostAddress>{}; };
        // Stands in for the helper and can block. The count rises before the lock is taken; then
        // the stub announces its entry and waits while `holdHelper` is set. With the flag clear,
        // the predicate holds at once and the call returns without waiting.
        seams.sendToHelper = [this](const std::vector<FirewallNetworkPolicy>&) {
            ++helperCalls;
            std::unique_lock guard(helperLock);
            helperEntered = true;
            helperWake.notify_all();
            // The wait gives up the lock while blocked, which is what lets the test thread read
            // `helperEntered` and later clear `holdHelper`.
            helperWake.wait(guard, [&] { return !holdHelper; });
            return HelperResult{std::string("ok"), std::nullopt};
        };
        seams.networksFile = [] { return CustomNetworkLibrary::fileURL(); };
        seams.sleep = [](dispatch::Duration) {};
        seams.log = [](std::string_view) {};
        context.firewall = std::make_shared<ServiceFirewall>(seams);
        context.reconcile = [this] {
            // Counts first, then fails, so each successful change in these tests also shows that a
            // failed reconcile doesn't fail the request.
            ++reconciles;
            throw std::runtime_error("no host running");
        };
        context.record = [this](DurableOperationRecord record) { records.push_back(std::move(record)); };
        // Hands out the current value of `vms`; a test resets it to none to play a library that
        // can't be scanned.
        context.vms = [this]() -> std::optional<std::vector<NetworkUserCandidate>> { return vms; };
    }

    NetworkMutationPayload update(std::optional<std::string> id, const std::string& patch) {
        return handleUpdateNetwork(context, id, patch);
    }

    // Declared ahead of the context, so it exists before the firewall is built and is destroyed
    // after it.
    testing::TempHome home;
    NetworkRequestContext context;
    // Atomic because a pass may reach the helper from a thread other than the test's.
    std::atomic<int> helperCalls{0};
    // Guards `holdHelper` and `helperEntered`.
    std::mutex helperLock;
    std::condition_variable helperWake;
    bool holdHelper = false;
    bool helperEntered = false;
    int reconciles = 0;
    std::vector<DurableOperationRecord> records;
    std::optional<std::vector<NetworkUserCandidate>> vms = std::vector<NetworkUserCandidate>{};
};

TEST_F(NetworkRequestsTest, AnEmptyPatchCreatesASharedNetworkWithEverySwitchOnAndASecondClashes) {
    const auto created = update(std::nullopt, "{}");
    EXPECT_EQ(created.state, "created");
    EXPECT_EQ(created.name, "Network");
    EXPECT_FALSE(created.firewall);
    const auto stored = CustomNetworkLibrary::loadNetworks();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id.string(), created.networkID);
    EXPECT_EQ(stored[0].mode, CustomNetworkConfig::NetworkMode::shared);
    EXPECT_TRUE(stored[0].nat44Enabled && stored[0].nat66Enabled && stored[0].dhcpEnabled &&
                stored[0].dnsProxyEnabled && stored[0].routerAdvertisementEnabled);
    // The reconcile was attempted and threw, yet the reply came back and the record below was
    // filed.
    EXPECT_EQ(reconciles, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::networkChange);
    EXPECT_EQ(records[0].state, DurableOperationState::completed);
    EXPECT_EQ(records[0].title, "Created network \"Network\"");
    EXPECT_EQ(records[0].detail, "Shared (NAT)");
    EXPECT_EQ(records[0].origin, TaskOrigin::gui);
    EXPECT_TRUE(records[0].isInstantaneous);
    EXPECT_FALSE(records[0].vmID);

    // The second empty patch falls back to the same default name, "Network", and so collides with
    // the first.
    EXPECT_EQ(errorOf([&] { update(std::nullopt, "{}"); }), "A network called \"Network\" already exists.");
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks().size(), 1u);
}

TEST_F(NetworkRequestsTest, RefusedChangesSayWhy) {
    update(std::nullopt, R"({"name": "Lab"})");
    struct Case {
        std::optional<std::string> id;
        std::string patch;
        std::string message;
    };
    // An array parses but isn't an object, while a bare number gets the unreadable-data message. "
    // lab " collides with the stored "Lab": blanks are trimmed and case is ignored, and the
    // message quotes the name trimmed but in the case it was sent.
    const std::vector<Case> cases{
        {std::nullopt, "[]", "The network change must be a JSON object."},
        {std::nullopt, "5", "The data couldn't be read because it isn't in the correct format."},
        {std::nullopt, R"({"name": " \t "})", "A network needs a name."},
        {"abc", "{}", "No network abc."},
        {std::nullopt, R"({"name": "Other", "mode": "shared", "ipv4Subnet": "192.168.20.0"})",
         "A shared network gets its subnet from macOS. For a fixed subnet, make it host-only (--host-only)."},
        {std::nullopt, R"({"name": " lab "})", "A network called \"lab\" already exists."},
        {std::nullopt, R"({"name": "Other", "mtu": "big"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const std::string error = errorOf([&] { update(c.id, c.patch); });
        // An empty message means that only the prefix is compared, as the rest describes the
        // particular setting.
        if (c.message.empty()) {
            EXPECT_TRUE(error.starts_with("That isn't a valid network setting: ")) << error;
        } else {
            EXPECT_EQ(error, c.message);
        }
    }
    // Still only "Lab": none of the refused patches left a network behind.
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks().size(), 1u);
}

TEST_F(NetworkRequestsTest, AHostOnlySubnetIsCheckedStoredTrimmedAndNotRecheckedOnARename) {
    // The blanks around the subnet are dropped before it is stored, and a mask made of blanks
    // alone is stored as no mask.
    const auto created = update(std::nullopt, R"({"name": "Lab", "mode": "hostOnly", "ipv4Subnet": " 192.168.20.0 ", "ipv4Mask": "  "})");
    auto stored = CustomNetworkLibrary::loadNetworks();
    EXPECT_EQ(stored[0].ipv4Subnet, "192.168.20.0");
    EXPECT_EQ(stored[0].ipv4Mask, std::nullopt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].detail, "Host Only");

    EXPECT_NE(errorOf([&] { update(created.networkID, R"({"mode": "hostOnly", "ipv4Subnet": "10.0.0.0"})"); }),
              "(no error)");
    EXPECT_EQ(update(created.networkID, R"({"name": "Lab 2"})").state, "updated");
}

TEST_F(NetworkRequestsTest, IdAndSerializedKeysAreIgnoredAndTheIdIsAnsweredUpperCase) {
    const auto created = update(std::nullopt, R"({"name": "Lab"})");
    CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>& networks) {
        // Planted straight in the library, since a patch can't set this key. The value 77 must
        // survive the patch below, which sends 5.
        networks[0].serializedByPID = 77;
    });
    std::string lower = created.networkID;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto updated = update(lower, R"({"id": "00000000-0000-0000-0000-000000000001", "serializedByPID": 5,
                                          "serializedNetwork": "AAAA", "name": "Lab B", "unknownKey": 1})");
    EXPECT_EQ(updated.state, "updated");
    // The lower-case id found the network, and the reply gives the id in its stored form rather
    // than as sent.
    EXPECT_EQ(updated.networkID, created.networkID);
    EXPECT_EQ(updated.name, "Lab B");
    const auto stored = CustomNetworkLibrary::loadNetworks();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id.string(), created.networkID);
    EXPECT_EQ(stored[0].serializedByPID, 77);
    EXPECT_FALSE(stored[0].serializedNetwork);
    EXPECT_EQ(records.back().title, "Updated network \"Lab B\"");
}

TEST_F(NetworkRequestsTest, NewBadFirewallRulesAreListedAsBulletsAndTheFirewalledReplyHasItsStatus) {
    // Both the address and the ports of this rule are malformed. The expected bullet names the
    // network and counts rules from 1.
    const std::string badRule =
        R"({"enabled": true, "defaultInbound": "allow", "defaultOutbound": "allow", "rules": [{"id": "6B1C6B1C-0000-4000-8000-000000000001", "enabled": true,
            "direction": "inbound", "action": "deny", "proto": "tcp", "remoteCIDR": "nowhere", "ports": "x"}]})";
    const std::string error = errorOf([&] { update(std::nullopt, R"({"name": "Lab", "firewall": )" + badRule + "}"); });
    EXPECT_TRUE(error.starts_with("These firewall rules can't be enforced as written:\n\u2022 Lab, rule 1: "))
        << error;
    // A bad rule refuses the whole creation; the network isn't stored without its firewall.
    EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());

    const auto created = update(std::nullopt, R"({"name": "Lab", "firewall": {"enabled": true, "defaultInbound": "allow", "defaultOutbound": "allow", "rules": []}})");
    ASSERT_TRUE(created.firewall);
    EXPECT_EQ(created.firewall->networkID, created.networkID);
    // The seams report no live subnet, so the enabled firewall is waiting.
    EXPECT_EQ(created.firewall->state, State::waiting);
    // A firewalled network: the forced pass sent the (empty) set.
    EXPECT_EQ(helperCalls, 1);
}

TEST_F(NetworkRequestsTest, ANetworkInUseIsNotDeleted) {
    const auto created = update(std::nullopt, R"({"name": "Lab"})");
    const UUID id = *UUID::parse(created.networkID);
    const auto candidate = [&](const std::string& name) {
        return NetworkUserCandidate{name, {vmOn(name, id)}};
    };
    // Five users: the message names the first three and counts the rest, 5 - 3 = 2.
    vms = std::vector<NetworkUserCandidate>{candidate("A"), candidate("B"), candidate("C"), candidate("D"),
                                            candidate("E")};
    EXPECT_EQ(errorOf([&] { handleDeleteNetwork(context, created.networkID); }),
              "\"A\", \"B\", \"C\" and 2 more still use this network. Move them to another network first.");
    // With exactly three users nothing is left to count, so the "more" part disappears.
    vms->resize(3);
    EXPECT_EQ(errorOf([&] { handleDeleteNetwork(context, created.networkID); }),
              "\"A\", \"B\", \"C\" still use this network. Move them to another network first.");
    // Only the saved configuration of a suspended VM refers to it.
    vms = std::vector<NetworkUserCandidate>{{"Sleeper", {vmOn("Sleeper", std::nullopt), vmOn("Sleeper", {}, id)}}};
    // The match comes from an additional adapter in the second configuration, so neither the first
    // configuration nor the primary adapter is enough to look at.
    EXPECT_EQ(errorOf([&] { handleDeleteNetwork(context, created.networkID); }),
              "\"Sleeper\" still use this network. Move them to another network first.");
    // A library that can't be read keeps the network.
    vms.reset();
    EXPECT_NE(errorOf([&] { handleDeleteNetwork(context, created.networkID); }), "(no error)");
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks().size(), 1u);
}

// An update says when it takes effect: at once with no VM running on the
// network, or for a name or a firewall; otherwise once the VMs running on
// it (by id, or a NAT adapter on the Default Corvane Network where NAT is a
// port of it) have stopped, each named.
TEST_F(NetworkRequestsTest, AnUpdateSaysWhenItTakesEffect) {
    const auto created = update(std::nullopt, R"({"name": "Lab"})");
    EXPECT_FALSE(created.takesEffect) << "a new network has nothing running on it";
    const UUID id = *UUID::parse(created.networkID);
    std::set<UUID> running;
    // Captures the set by reference, so assigning `running` in the loop changes the answer for the
    // next update.
    context.vmRunning = [&](const UUID& vm) { return running.contains(vm); };
    // B is on the network through its additional adapter only, and must still be named when it
    // runs.
    const VMConfig a = vmOn("A", id), b = vmOn("B", std::nullopt, id), c = vmOn("C", id);
    vms = std::vector<NetworkUserCandidate>{{"A", {a}}, {"B", {b}}, {"C", {c}}};
    const std::string forward =
        R"({"portForwards": [{"id": "0B0F6C58-8E0A-4C0A-9D55-3C1D1F2A0001", "proto": "tcp", "externalPort": 2222,
                              "internalAddress": "192.168.64.5", "internalPort": 22}]})";
    struct Case {
        std::set<UUID> running;
        std::string patch;
        std::string said;
    };
    // The cases build on one another, as each patch changes the same stored network. They cover
    // the wording for one, two and three running VMs, then a name and a firewall, which take
    // effect now although VMs are running.
    const Case cases[] = {
        {{}, forward, "The change takes effect now."},
        {{a.id}, R"({"dhcpEnabled": false})",
         "The change takes effect once \"A\" stops: until then it keeps the network as it was."},
        {{a.id, b.id}, R"({"mtu": 1400})",
         "The change takes effect once \"A\" and \"B\" have all stopped: until then they keep the network as it was."},
        {{a.id, b.id, c.id}, R"({"nat44Enabled": false})",
         "The change takes effect once \"A\", \"B\" and \"C\" have all stopped: until then they keep the network as it was."},
        {{a.id, b.id}, R"({"name": "Lab 2"})", "The change takes effect now."},
        {{a.id}, R"({"firewall": {"enabled": true, "defaultInbound": "allow", "defaultOutbound": "allow", "rules": []}})",
         "The change takes effect now."},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.patch);
        running = one.running;
        const auto updated = update(created.networkID, one.patch);
        EXPECT_EQ(updated.state, "updated");
        EXPECT_EQ(updated.takesEffect, std::optional<std::string>(one.said));
    }

    // The Default Corvane Network holds a running NAT VM where NAT is a port
    // of it, and not elsewhere.
    CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>& networks) {
        // Stored directly so that the updates below have an entry to change.
        networks.push_back(CustomNetworkConfig::defaultNetwork());
    });
    // This VM carries no network id at all; only its NAT mode can tie it to the default network.
    VMConfig nat = vmOn("Plain", std::nullopt);
    nat.primaryNetworkMode = NICConfig::Mode::nat;
    vms = std::vector<NetworkUserCandidate>{{"Plain", {nat}}};
    running = {nat.id};
    bool natOnDefault = true;
    context.natOnDefaultNetwork = [&] { return natOnDefault; };
    EXPECT_EQ(update(std::string(kDefaultNetworkIDText), forward).takesEffect,
              std::optional<std::string>("The change takes effect once \"Plain\" stops: until then it keeps the network as it was."));
    natOnDefault = false;
    // The VM is still running, but with NAT no longer a port of this network it doesn't delay the
    // change.
    EXPECT_EQ(update(std::string(kDefaultNetworkIDText), R"({"mtu": 1300})").takesEffect,
              std::optional<std::string>("The change takes effect now."));
    const std::string encoded = encodeJSON(update(std::string(kDefaultNetworkIDText), R"({"mtu": 1200})"));
    EXPECT_NE(encoded.find(R"("takesEffect":"The change takes effect now.")"), std::string::npos) << encoded;
}

TEST_F(NetworkRequestsTest, ADeletionEchoesTheIdAsGiven) {
    const auto created = update(std::nullopt, R"({"name": "Lab"})");
    EXPECT_EQ(errorOf([&] { handleDeleteNetwork(context, "abc"); }), "No network abc.");
    // A well-formed but unknown id is refused like the malformed one. The first 11 characters are
    // "No network ", which leaves out the random id.
    EXPECT_EQ(errorOf([&] { handleDeleteNetwork(context, UUID::random().string()); }).substr(0, 11), "No network ");
    std::string lower = created.networkID;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto deleted = handleDeleteNetwork(context, lower);
    EXPECT_EQ(deleted.state, "deleted");
    // Unlike an update, a deletion returns the id in the caller's own spelling, here lower case.
    EXPECT_EQ(deleted.networkID, lower);
    EXPECT_EQ(deleted.name, "Lab");
    EXPECT_FALSE(deleted.firewall);
    EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());
    EXPECT_EQ(records.back().title, "Deleted network \"Lab\"");
    EXPECT_FALSE(records.back().detail);
    // One for the creation and one for the deletion; the two refused deletions asked for none.
    EXPECT_EQ(reconciles, 2);
}

TEST_F(NetworkRequestsTest, TheReplyLeavesOutAnAbsentFirewall) {
    // `takesEffect` isn't given and so is empty too: the JSON must omit both optionals instead of
    // writing null. The keys come out in alphabetical order, not in the order of the fields.
    NetworkMutationPayload payload{"deleted", "abc", "Lab", std::nullopt};
    EXPECT_EQ(encodeJSON(payload), R"({"name":"Lab","networkID":"abc","state":"deleted"})");
}

TEST_F(NetworkRequestsTest, StatusWithoutEnforceAnswersWhileAPassWaitsForTheHelper) {
    update(std::nullopt, R"({"name": "Lab", "mode": "hostOnly", "ipv4Subnet": "192.168.70.0",
                            "firewall": {"enabled": true, "defaultInbound": "allow", "defaultOutbound": "allow", "rules": []}})");
    const auto before = handleFirewallStatus(context, false);
    ASSERT_EQ(before.size(), 1u);
    {
        std::lock_guard guard(helperLock);
        holdHelper = true;
        // The creation above already sent a pass through the helper and set this flag. Without the
        // reset, the wait below could return before the new pass has arrived.
        helperEntered = false;
    }
    // Renamed in the library rather than through an update, which leaves the new name for the
    // forced pass to pick up.
    CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>& networks) { networks[0].name = "Lab 2"; });
    // The async policy is needed: a deferred call would start only at get(), and the wait for the
    // helper below would never end.
    auto pass = std::async(std::launch::async, [&] { return handleFirewallStatus(context, true); });
    {
        std::unique_lock guard(helperLock);
        helperWake.wait(guard, [&] { return helperEntered; });
    }
    // The pass is now stuck in the helper, so this must answer from the earlier result, still with
    // the name "Lab"; if it waited for the pass, the test would hang. It is an EXPECT because
    // leaving here would skip the release, and the future's destructor would wait forever.
    EXPECT_EQ(handleFirewallStatus(context, false), before);
    {
        std::lock_guard guard(helperLock);
        holdHelper = false;
    }
    // Wakes the stub after the flag is cleared; the finished pass then reports the new name.
    helperWake.notify_all();
    EXPECT_EQ(pass.get()[0].name, "Lab 2");
}

TEST(NetworkNames, TrimmingTakesSpaceSeparatorsButNotLineBreaks) {
    // The no-break space and the ideographic space take several bytes in UTF-8, so trimming has to
    // recognise whole characters, not single bytes.
    EXPECT_EQ(trimmedName(" \t\u00a0Lab\u3000 "), "Lab");
    EXPECT_EQ(trimmedName("\nLab\n"), "\nLab\n");
    // A name made only of blanks becomes empty, the form in which an update refuses it as missing.
    EXPECT_EQ(trimmedName("\u2003"), "");
}

}  // namespace
}  // namespace corvane::service
