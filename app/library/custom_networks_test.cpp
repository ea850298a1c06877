/*
 * Drives the library's network edits against a real networks.json and checks what each edit leaves
 * behind: the file, the list in memory, the selection, the shown error and the calls to its
 * collaborators. The fixture replaces those collaborators with a scripted service and counting
 * hooks. Edits start tasks on the main queue and the global pool, so a test calls settle with
 * running totals before it checks their effects. Several tests change the file directly through
 * CustomNetworkLibrary and must then reload the library to make it see the change. One test runs a
 * second process to exercise the lock, and the last checks generated MAC addresses.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Mode = CustomNetworkConfig::NetworkMode;

// Gives each network a fresh id, so two with the same name are still separate entries. Everything
// else keeps the model's defaults.
CustomNetworkConfig networkNamed(std::string name, Mode mode = Mode::shared)
{
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = std::move(name);
    network.mode = mode;
    return network;
}

// One complete rule, enough to show whether a mode keeps or clears port forwards.
NetworkPortForwardRule forward()
{
    NetworkPortForwardRule rule;
    rule.id = UUID::random();
    rule.externalPort = 8080;
    rule.internalAddress = "192.168.64.5";
    rule.internalPort = 80;
    return rule;
}

struct CustomNetworksTest : ::testing::Test {
    // Declared first, so it is in place before the service, the defaults and the library are
    // built, and is destroyed after them.
    corvane::testing::TempHome home;
    ScriptedService service;
    // The environment holds a plain pointer to this, so it must be declared before the library in
    // order to outlive it.
    platform::UserDefaults defaults{"com.halvorn.corvane.custom-networks-test"};
    std::unique_ptr<VMLibrary> library;
    // Atomic because the pool increments it while the main thread reads it; shared so that a
    // reconcile running late still has a counter to increment.
    std::shared_ptr<std::atomic<int>> reconciles = std::make_shared<std::atomic<int>>(0);
    std::vector<bool> firewallRefreshes;
    std::vector<UUID> forgotten;

    CustomNetworksTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.reconcileNetworkHost = [count = reconciles] { ++*count; };
        // A coroutine, so the flag is recorded when the spawned task runs on the main queue, not
        // at the moment of the edit.
        environment.refreshFirewallStatus = [this](bool enforce) -> asio::awaitable<void> {
            firewallRefreshes.push_back(enforce);
            co_return;
        };
        // Called directly within the edit, so tests can check this list without settling first.
        environment.forgetCachedNetwork = [this](const UUID& id) { forgotten.push_back(id); };
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    ~CustomNetworksTest() override { defaults.removeDomain(); }

    // Lets the tasks the edits started run: `count` activities at the
    // service and `reconciled` reconciles on the pool.
    void settle(std::size_t activities, int reconciled)
    {
        // Both counts are totals since the fixture was built, not per edit. A total that is
        // already reached adds no wait: settle(1, 2) after settle(1, 1) waits just for the second
        // reconcile.
        ASSERT_TRUE(dispatch::runMainLoopUntil(
            [&] { return service.received("recordActivity").size() >= activities && *reconciles >= reconciled; },
            20s));
        // One more turn for anything queued behind them.
        dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
    }
    // Reads the file afresh, so comparing it with customNetworks() shows whether disk and memory
    // agree.
    std::vector<CustomNetworkConfig> stored() const { return CustomNetworkLibrary::loadNetworks(); }
};

TEST_F(CustomNetworksTest, EachModeIsNormalisedBeforeItIsStored)
{
    struct Case {
        const char* name;
        Mode mode;
        // The NAT switches as the caller sets them; the expected ones below are what normalization
        // leaves.
        bool nat44, nat66;
        bool expectNat44, expectNat66, expectDNSProxy;
        // The two flags are opposites in the table: shared keeps the forwards and the external
        // interface, host only keeps the subnet and mask.
        bool keepsSubnet, keepsForwards;
        const char* detail;
    };
    const Case cases[] = {
        {"shared, NAT off", Mode::shared, false, false, true, true, true, false, true, "Shared (NAT) mode"},
        {"shared, NAT66 only", Mode::shared, false, true, false, true, true, false, true, "Shared (NAT) mode"},
        {"host only", Mode::hostOnly, true, true, false, false, false, true, false, "Host Only mode"},
    };
    // One library and one service serve all the cases, so the totals grow by one per case.
    std::size_t activities = 0;
    int reconciled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto network = networkNamed(c.name, c.mode);
        // Every case starts with settings for both modes, so each has something to lose.
        network.ipv4Subnet = "192.168.20.0";
        network.ipv4Mask = "255.255.255.0";
        network.nat44Enabled = c.nat44;
        network.nat66Enabled = c.nat66;
        network.externalInterface = "en0";
        network.portForwards = {forward()};
        network.ipv6Prefix = "fd00::";
        network.mtu = 9000;
        const auto result = library->saveCustomNetwork(network);
        settle(++activities, ++reconciled);

        EXPECT_EQ(result.nat44Enabled, c.expectNat44);
        EXPECT_EQ(result.nat66Enabled, c.expectNat66);
        // The test doesn't set the DNS proxy, so the shared cases expect the model's default to
        // come through and host only expects it cleared.
        EXPECT_EQ(result.dnsProxyEnabled, c.expectDNSProxy);
        EXPECT_EQ(result.ipv4Subnet.has_value(), c.keepsSubnet);
        EXPECT_EQ(result.ipv4Mask.has_value(), c.keepsSubnet);
        EXPECT_EQ(result.portForwards.size(), c.keepsForwards ? 1u : 0u);
        EXPECT_EQ(result.externalInterface.has_value(), c.keepsForwards);
        // Nothing else changes.
        EXPECT_EQ(result.ipv6Prefix, "fd00::");
        EXPECT_EQ(result.mtu, 9000);
        EXPECT_TRUE(result.dhcpEnabled);
        // The returned value, the list in memory and the file must all hold the same network.
        EXPECT_EQ(library->customNetwork(network.id), result);
        // A new network is appended, so the latest case is the last entry.
        EXPECT_EQ(stored().back(), result);

        const auto activity = service.received("recordActivity").back();
        EXPECT_EQ(activity.arguments["kind"], "networkChange");
        EXPECT_EQ(activity.arguments["title"], std::string("Created custom network \"") + c.name + "\"");
        EXPECT_EQ(activity.arguments["detail"], c.detail);
        EXPECT_EQ(activity.timeout, 30);
    }
    EXPECT_EQ(library->customNetworks().size(), 3u);
    // Each case adds a network, which is a change, so each one refreshes the firewall and forgets
    // the cached id once.
    EXPECT_EQ(firewallRefreshes, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(forgotten.size(), 3u);
}

TEST_F(CustomNetworksTest, AnUnchangedSaveRecordsNothingButReadsBackAndReconciles)
{
    // This copy never gets a serialization, so the later saves pass one that lacks what the file
    // holds.
    auto network = networkNamed("Lab");
    library->saveCustomNetwork(network);
    settle(1, 1);
    // The network host took the network live meanwhile.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
        networks[0].serializedNetwork = Bytes(std::string("live"));
        networks[0].serializedByPID = 4242;
    });
    // The input has no PID but the file has 4242. That difference doesn't count as a change, and
    // the result takes the file's value.
    const auto again = library->saveCustomNetwork(network);
    // Still one activity in total, but a second reconcile.
    settle(1, 2);
    EXPECT_EQ(service.received("recordActivity").size(), 1u);
    EXPECT_EQ(firewallRefreshes, (std::vector<bool>{true}));
    EXPECT_EQ(forgotten.size(), 1u);
    // The stored serialization survives, also in the list read back.
    EXPECT_EQ(again.serializedByPID, 4242);
    EXPECT_EQ(stored()[0].serializedNetwork, Bytes(std::string("live")));
    EXPECT_EQ(library->customNetworks()[0].serializedByPID, 4242);

    // A real change of the stored one is an update.
    network.name = "Lab 2";
    // The renamed input still has no serialization, so 4242 can come only from the stored entry.
    const auto renamed = library->saveCustomNetwork(network);
    settle(2, 3);
    EXPECT_EQ(renamed.serializedByPID, 4242);
    EXPECT_EQ(service.received("recordActivity").back().arguments["title"], "Updated custom network \"Lab 2\"");
    EXPECT_EQ(firewallRefreshes, (std::vector<bool>{true, true}));
}

TEST_F(CustomNetworksTest, AFileThatDoesNotDecodeIsLeftAloneAndTheFailureShown)
{
    std::filesystem::create_directories(CustomNetworkLibrary::fileURL().parent_path());
    // Text that isn't JSON makes the edit throw before anything is written.
    platform::writeFileAtomically(CustomNetworkLibrary::fileURL(), "{not json", 0644);
    auto network = networkNamed("Lab", Mode::hostOnly);
    // A marker to recognize the input by: a failed save returns the caller's network, not one from
    // the file.
    network.serializedByPID = 7;
    const auto result = library->saveCustomNetwork(network);
    EXPECT_EQ(result.serializedByPID, 7);
    // Normalization comes before the write, so it shows even though the save failed.
    EXPECT_FALSE(result.nat44Enabled);
    ASSERT_TRUE(library->currentError());
    // Finding the prefix at position 0 checks the start alone; the exception's own text after it
    // is left open.
    EXPECT_EQ(library->currentError()->rfind("Could not save networks: ", 0), 0u);
    EXPECT_EQ(platform::tryReadFile(CustomNetworkLibrary::fileURL()), "{not json");
    EXPECT_TRUE(firewallRefreshes.empty());
    EXPECT_TRUE(forgotten.empty());
    // Gives the main queue a turn, so a task started by mistake would have a chance to show up in
    // the checks below.
    dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
    EXPECT_EQ(*reconciles, 0);
    EXPECT_TRUE(service.received("recordActivity").empty());
}

TEST_F(CustomNetworksTest, NewNetworksTakeTheFirstFreeNumber)
{
    struct Case {
        std::vector<std::string> existing;
        const char* expected;
    };
    // Covers an empty list, a gap, near misses in case, spacing and zero padding, and taken names
    // out of order. With "Network 2" and "Network 1" present the answer is 3, whatever their
    // order.
    const Case cases[] = {
        {{}, "Network 1"},
        {{"Network 1", "Network 3"}, "Network 2"},
        {{"network 1", "Network1", "Network 01"}, "Network 1"},
        {{"Network 2", "Network 1"}, "Network 3"},
    };
    std::size_t activities = 0;
    int reconciled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<CustomNetworkConfig> existing;
        for (const auto& name : c.existing) existing.push_back(networkNamed(name));
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = existing; });
        // The free name is looked up in memory, so without this reload the previous case's names
        // would still count.
        library->reloadCustomNetworks();
        library->createCustomNetwork();
        settle(++activities, ++reconciled);
        const auto networks = stored();
        ASSERT_EQ(networks.size(), existing.size() + 1);
        // The save appends, so the created network follows the ones put there by the case.
        const auto& created = networks.back();
        EXPECT_EQ(created.name, c.expected);
        EXPECT_EQ(created.mode, Mode::shared);
        EXPECT_TRUE(created.nat44Enabled && created.nat66Enabled && created.dhcpEnabled && created.dnsProxyEnabled &&
                    created.routerAdvertisementEnabled);
        // Settings that createCustomNetwork doesn't assign must stay empty; a new network has no
        // serialization yet.
        EXPECT_FALSE(created.ipv4Subnet || created.ipv4Mask || created.ipv6Prefix || created.ipv6PrefixLength ||
                     created.mtu || created.externalInterface || created.firewall || created.serializedNetwork ||
                     created.serializedByPID);
        EXPECT_TRUE(created.portForwards.empty() && created.dhcpReservations.empty());
        EXPECT_EQ(library->selectedNetworkID(), "custom:" + created.id.string());
        // The character class has no lower case, so this also fixes the id's text as upper-case
        // hex with dashes.
        EXPECT_TRUE(std::regex_match(*library->selectedNetworkID(), std::regex("custom:[0-9A-F-]{36}")));
    }
}

TEST_F(CustomNetworksTest, ACreateWhoseSaveFailedStillSelectsTheNewID)
{
    std::filesystem::create_directories(CustomNetworkLibrary::fileURL().parent_path());
    // Valid JSON, but a number is no network, so decoding fails at the element instead of at the
    // syntax.
    platform::writeFileAtomically(CustomNetworkLibrary::fileURL(), "[1]", 0644);
    library->createCustomNetwork();
    ASSERT_TRUE(library->selectedNetworkID());
    EXPECT_EQ(library->selectedNetworkID()->rfind("custom:", 0), 0u);
    // The network reached neither the file nor the list, so the selection names something
    // customNetwork can't find.
    EXPECT_TRUE(library->customNetworks().empty());
    ASSERT_TRUE(library->currentError());
}

TEST_F(CustomNetworksTest, DeletingRecordsTheActivityAndClearsTheSelection)
{
    auto guarded = networkNamed("Guarded");
    guarded.firewall = NetworkFirewallPolicy{};
    guarded.firewall->enabled = true;
    auto plain = networkNamed("Plain");
    // Written past the library, so this setup causes no activity or reconcile and the totals below
    // start at one.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {guarded, plain}; });
    library->reloadCustomNetworks();

    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(guarded.id));
    library->deleteCustomNetwork(guarded.id);
    settle(1, 1);
    EXPECT_EQ(library->selectedNetworkID(), std::nullopt);
    EXPECT_EQ(stored(), (std::vector<CustomNetworkConfig>{plain}));
    EXPECT_EQ(library->customNetworks(), stored());
    EXPECT_EQ(forgotten, (std::vector<UUID>{guarded.id}));
    EXPECT_EQ(firewallRefreshes, (std::vector<bool>{true}));
    auto activity = service.received("recordActivity").back();
    EXPECT_EQ(activity.arguments["title"], "Deleted custom network \"Guarded\"");
    // Accepts a detail that is absent or null, since a delete passes none.
    EXPECT_FALSE(activity.arguments.contains("detail") && !activity.arguments["detail"].is_null());

    // Another selection stays; an id not in the file is still an activity,
    // and a network without an enabled firewall doesn't re-enforce.
    library->setSelectedNetworkID("en0");
    // No entry matches, so the title falls back to "Network". The edit succeeds without removing
    // anything and still reconciles.
    library->deleteCustomNetwork(UUID::random());
    settle(2, 2);
    EXPECT_EQ(service.received("recordActivity").back().arguments["title"], "Deleted custom network \"Network\"");
    library->deleteCustomNetwork(plain.id);
    settle(3, 3);
    // Still the single refresh from the guarded network, as neither later delete had an enabled
    // firewall.
    EXPECT_EQ(firewallRefreshes, (std::vector<bool>{true}));
    EXPECT_EQ(library->selectedNetworkID(), "en0");
    EXPECT_TRUE(stored().empty());
}

TEST_F(CustomNetworksTest, ADeleteThatFailsStillClearsTheSelection)
{
    auto network = networkNamed("Lab");
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {network}; });
    library->reloadCustomNetworks();
    // Damaged after the reload, so the library knows the network but the delete can't decode the
    // file.
    platform::writeFileAtomically(CustomNetworkLibrary::fileURL(), "[{\"broken\": true}]", 0644);
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(network.id));
    library->deleteCustomNetwork(network.id);
    EXPECT_EQ(library->selectedNetworkID(), std::nullopt);
    ASSERT_TRUE(library->currentError());
    EXPECT_EQ(library->currentError()->rfind("Could not save networks: ", 0), 0u);
    // The id was forgotten before the file was touched; the list stays.
    EXPECT_EQ(forgotten, (std::vector<UUID>{network.id}));
    // The reload follows the edit inside the same try, so a throwing edit skips it.
    EXPECT_EQ(library->customNetworks().size(), 1u);
    dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
    EXPECT_TRUE(service.received("recordActivity").empty());
}

// Another process holds networks.json's lock while it adds a network of its
// own: the save waits for it and keeps that network.
TEST_F(CustomNetworksTest, TheSaveWaitsForAnotherWriterAndKeepsItsEdit)
{
    // The child writes one byte here from inside its edit, which tells the parent that the lock is
    // taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const auto theirs = networkNamed("Theirs");
    corvane::testing::ChildProcess child([&] {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            (void)!::write(ready[1], "x", 1);
            // Keeps the lock held long enough for the parent to start its save. The child adds its
            // network after the sleep, so a save that ignored the lock would miss it.
            std::this_thread::sleep_for(400ms);
            networks.push_back(theirs);
        });
    });
    child.start();
    char byte = 0;
    // Blocks until the byte arrives; starting the save earlier could let the parent take the lock
    // first.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto ours = networkNamed("Ours");
    library->saveCustomNetwork(ours);
    ASSERT_EQ(child.wait(), 0);
    settle(1, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const auto networks = stored();
    ASSERT_EQ(networks.size(), 2u);
    // The order shows who went first: the child's network was already in the list when ours was
    // appended.
    EXPECT_EQ(networks[0].name, "Theirs");
    EXPECT_EQ(networks[1].name, "Ours");
    // The list in memory holds the child's network without a reload, because the save adopts the
    // list its own edit produced.
    EXPECT_EQ(library->customNetworks(), networks);
}

TEST(RandomMACAddress, LocallyAdministeredUnicastInLowerCase)
{
    std::set<std::string> firstPairs;
    std::set<std::string> addresses;
    const std::regex form("([0-9a-f]{2}:){5}[0-9a-f]{2}");
    for (int i = 0; i < 500; ++i) {
        const auto mac = VMLibrary::randomMACAddress();
        ASSERT_TRUE(std::regex_match(mac, form)) << mac;
        const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
        // The mask keeps the two lowest bits: bit 0 must be clear for unicast and bit 1 set for
        // locally administered.
        EXPECT_EQ(first & 0x03, 0x02) << mac;
        firstPairs.insert(mac.substr(0, 2));
        addresses.insert(mac);
    }
    // The first pair takes only the 64 values ending in binary 10.
    EXPECT_LE(firstPairs.size(), 64u);
    // With 500 draws over 64 values nearly all should appear; half or fewer would mean the other
    // six bits hardly vary.
    EXPECT_GT(firstPairs.size(), 32u);
    // Tolerates up to four repeats among the 500.
    EXPECT_GT(addresses.size(), 495u);
}

}  // namespace
}  // namespace corvane::app
