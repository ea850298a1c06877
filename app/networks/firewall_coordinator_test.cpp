/*
 * Tests the firewall refresh against a scripted service and the subnet logic against hand-made
 * network snapshots. The base fixture joins a library, a defaults domain and the service, and
 * records changes of the status map; SubnetTest adds helpers that put VM records and bridges into
 * the library. Refresh tests script an answer first, then run the coroutine to its end and look at
 * the library. Subnet tests set records and snapshot before asking, since each setter replaces
 * what the library held. The last test needs no fixture.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/networks/firewall_coordinator.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using Field = VMLibrary::Field;
using State = FirewallNetworkStatus::State;

// Written in upper case because the stored dictionary is compared with these texts as keys.
const char* const kLab = "0E7A0000-0000-0000-0000-0000000000AA";
const char* const kOffice = "0E7A0000-0000-0000-0000-0000000000BB";

// The name can be set so that two statuses with the same id can be told apart.
FirewallNetworkStatus status(const char* id, State state, std::string name = "Lab")
{
    FirewallNetworkStatus value;
    value.networkID = id;
    value.name = std::move(name);
    value.state = state;
    return value;
}

// The id must be a valid UUID, as the parse result is dereferenced unchecked. Without firewallOn
// the policy stays absent, rather than present and disabled.
CustomNetworkConfig network(const char* id, bool firewallOn = false)
{
    CustomNetworkConfig value;
    value.id = *UUID::parse(id);
    value.name = "Lab";
    if (firewallOn) {
        value.firewall = NetworkFirewallPolicy{};
        value.firewall->enabled = true;
    }
    return value;
}

// Member order matters: the library holds a pointer to the defaults, so it is declared after them
// and destroyed before them.
struct FirewallCoordinatorTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.firewall-test"};
    std::unique_ptr<VMLibrary> library;
    std::vector<Field> changes;

    FirewallCoordinatorTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
        library->observers().add([this](Field field) {
            // Other fields are filtered out, so setting networks, records or snapshots doesn't
            // disturb the counts the tests compare.
            if (field == Field::firewallStatuses) changes.push_back(field);
        });
    }
    ~FirewallCoordinatorTest() override { defaults.removeDomain(); }

    // Blocks until the coroutine is done, so a test can check the library on the next line.
    void refresh(bool enforce)
    {
        dispatch::runUntilReady(FirewallCoordinator::refreshFirewallStatus(*library, enforce), 20s);
    }
    void answer(std::vector<FirewallNetworkStatus> statuses)
    {
        service.answer("firewallStatus", Answer::payload(FirewallStatusPayload{std::move(statuses)}));
    }
};

TEST_F(FirewallCoordinatorTest, TheTimeOutAndWhetherAnythingIsSent)
{
    // Each row combines the three inputs of the decision: enforcing always sends, and otherwise
    // either an enabled firewall or a held status is enough.
    struct Case {
        const char* name;
        bool enforce;
        bool firewallOn;
        bool holdsStatus;
        std::optional<double> timeout;  // none: nothing sent
    };
    const Case cases[] = {
        {"enforce", true, false, false, 45},
        {"enforce with a firewall on", true, true, true, 45},
        {"an enabled firewall", false, true, false, 10},
        {"a held status", false, false, true, 10},
        {"neither", false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Networks and statuses are both set again for each row, because the library lives through
        // the loop. Without that, the enforced status stored by one row would make the last row
        // send.
        library->setCustomNetworks({network(kLab, c.firewallOn)});
        library->setFirewallStatuses(c.holdsStatus ? std::map<UUID, FirewallNetworkStatus>{
                                                         {*UUID::parse(kLab), status(kLab, State::waiting)}}
                                                   : std::map<UUID, FirewallNetworkStatus>{});
        // The service's list of requests grows over the rows, so each row is measured against the
        // count before it.
        const auto before = service.received("firewallStatus").size();
        answer({status(kLab, State::enforced)});
        refresh(c.enforce);
        const auto sent = service.received("firewallStatus");
        // An answer is scripted for this row as well, so the unchanged count shows that the
        // request was held back.
        if (!c.timeout) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().timeout, *c.timeout);
        EXPECT_EQ(sent.back().arguments, nlohmann::json({{"enforce", c.enforce}}));
        // The row began with a waiting status or none, so finding enforced proves that the answer
        // was stored.
        EXPECT_EQ(library->firewallStatuses().at(*UUID::parse(kLab)).state, State::enforced);
    }
}

TEST_F(FirewallCoordinatorTest, StatusesAreAssignedOnlyWhenTheyDiffer)
{
    // Four statuses become two entries: the unreadable id is dropped and the two for the office
    // network collapse into one.
    answer({status(kLab, State::enforced), status("not-a-uuid", State::waiting),
            status(kOffice, State::waiting, "first"), status(kOffice, State::notEnforced, "second")});
    refresh(true);
    ASSERT_EQ(library->firewallStatuses().size(), 2u);
    // A later status of the same network replaces the earlier one.
    EXPECT_EQ(library->firewallStatuses().at(*UUID::parse(kOffice)).name, "second");
    // The map is assigned once as a whole, so two new entries make one change.
    EXPECT_EQ(changes.size(), 1u);
    refresh(true);
    // The same answer again must not notify observers.
    EXPECT_EQ(changes.size(), 1u);
    // Without a firewall on but with statuses held, an empty answer empties them.
    answer({});
    // The two held statuses get this refresh past the idle check; once they are cleared, a further
    // one without enforcing would send nothing.
    refresh(false);
    EXPECT_TRUE(library->firewallStatuses().empty());
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(FirewallCoordinatorTest, AFailedRefreshKeepsTheLastAnswer)
{
    answer({status(kLab, State::enforced)});
    refresh(true);
    const auto kept = library->firewallStatuses();
    // The failures cover a refusal by the service, a response with no content, empty bytes, JSON
    // of the wrong type and a closed connection. They must all end the same way for the caller.
    const std::vector<Answer> failures = {
        Answer::failure("The helper isn't installed."),
        Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}),
        Answer::response(CorvaneResponse::success(Bytes(std::string("")))),
        Answer::response(CorvaneResponse::success(Bytes(std::string("{\"networks\": 3}")))),
        Answer::closing(),
    };
    for (const auto& failure : failures) {
        service.answer("firewallStatus", failure);
        // Enforcing makes sure that the request is sent and the failure really met.
        refresh(true);
        EXPECT_EQ(library->firewallStatuses(), kept);
    }
    // The single change comes from the first, successful answer.
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(FirewallCoordinatorTest, TheServiceUnreachableChangesNothing)
{
    // The held status is needed for the test to mean anything: without it the refresh would return
    // before trying the stopped service.
    library->setFirewallStatuses({{*UUID::parse(kLab), status(kLab, State::enforced)}});
    service.stop();
    refresh(false);
    EXPECT_EQ(library->firewallStatuses().size(), 1u);
}

// Feeds currentSubnet and liveGateway through the library's own setters, so no real VM or
// interface is needed.
struct SubnetTest : FirewallCoordinatorTest {
    // A VM on the network with that adapter MAC, and a snapshot with one
    // bridge that learned it.
    void vmOn(const UUID& networkID, const std::string& mac)
    {
        LibraryRecord record;
        record.config.id = UUID::random();
        record.config.primaryNetworkMode = NICConfig::Mode::vmnet;
        record.config.primaryNetworkID = networkID;
        record.config.macAddress = mac;
        // Replaces the record list, so a second call moves the only VM to another network instead
        // of adding one.
        library->setRecords({record});
    }
    void bridge(const std::string& listing) { bridges(listing, {}); }
    void bridges(const std::string& listing, std::map<std::string, std::string> arp)
    {
        HostNetworkSnapshot snapshot;
        // The listing goes through the real parser, which ties these tests to its handling of
        // kinds and address caches, while the ARP map is given directly.
        snapshot.interfaces = HostNetworkSnapshot::parseIfconfig(listing);
        snapshot.arpInterfaceByMAC = std::move(arp);
        library->setNetworkSnapshot(snapshot);
    }
    SubnetPair current(const CustomNetworkConfig& value) { return FirewallCoordinator::currentSubnet(*library, value); }
};

// The cache line drops leading zeros, so 5e:0:0:0:0:1 has to match an adapter's 5e:00:00:00:00:01.
// The inet address is the gateway that the tests expect.
constexpr const char* kBridge64 =
    "bridge100: flags=8863<UP> mtu 1500\n"
    "\tinet 192.168.64.1 netmask 0xffffff00\n"
    "\tAddress cache:\n"
    "\t\t5e:0:0:0:0:1 Vlan1 vmenet0 1 flags=0<>\n";

TEST_F(SubnetTest, FixedLiveAndAbsentSubnets)
{
    auto hostOnly = network(kLab);
    hostOnly.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    hostOnly.ipv4Subnet = "192.168.20.0";
    EXPECT_EQ(current(hostOnly), (SubnetPair{"192.168.20.0/24", "192.168.20.1"}));
    // Sixteen leading one bits give /16; the gateway depends on the address alone.
    hostOnly.ipv4Mask = "255.255.0.0";
    EXPECT_EQ(current(hostOnly), (SubnetPair{"192.168.20.0/16", "192.168.20.1"}));
    // The one bits aren't contiguous, so no prefix comes out and 24 is used.
    hostOnly.ipv4Mask = "255.0.255.0";
    EXPECT_EQ(current(hostOnly), (SubnetPair{"192.168.20.0/24", "192.168.20.1"}));
    // Without dots this is a single piece, so no first host address can be formed and the gateway
    // stays unset. The mask from the step before still applies, hence /24.
    hostOnly.ipv4Subnet = "fd00::";
    EXPECT_EQ(current(hostOnly), (SubnetPair{"fd00::/24", std::nullopt}));
    // Blanks typed around the texts don't reach the firewall.
    hostOnly.ipv4Subnet = " 192.168.20.0\t";
    hostOnly.ipv4Mask = " 255.255.0.0 ";
    EXPECT_EQ(current(hostOnly), (SubnetPair{"192.168.20.0/16", "192.168.20.1"}));
    // Blanks alone trim to nothing, which takes the path through the live bridge; with no VM on
    // the network both parts stay unset.
    hostOnly.ipv4Subnet = "  ";
    hostOnly.ipv4Mask.reset();
    EXPECT_EQ(current(hostOnly), (SubnetPair{}));

    // The same network while its VM runs on a bridge whose address is the
    // gateway.
    hostOnly.ipv4Subnet = "192.168.20.0";
    hostOnly.ipv4Mask.reset();
    // Upper case on purpose, to show that the adapter's MAC is normalized before the bridge
    // lookup.
    vmOn(hostOnly.id, "5E:00:00:00:00:01");
    bridge("bridge100: flags=8863<UP> mtu 1500\n\tinet 192.168.20.1 netmask 0xffffff00\n\tAddress cache:\n"
           "\t\t5e:0:0:0:0:1 Vlan1 vmenet0 1 flags=0<>\n");
    EXPECT_EQ(current(hostOnly), (SubnetPair{"192.168.20.0/24", "192.168.20.1"}));

    // A shared network: from the bridge, or nothing at all.
    auto shared = network(kOffice);
    // The library still holds the host-only network's VM and its bridge, which must not be taken
    // for this network's.
    EXPECT_EQ(current(shared), (SubnetPair{}));
    vmOn(shared.id, "5e:00:00:00:00:01");
    bridge(kBridge64);
    EXPECT_EQ(current(shared), (SubnetPair{"192.168.64.0/24", "192.168.64.1"}));
    EXPECT_EQ(FirewallCoordinator::liveGateway(*library, shared), "192.168.64.1");
}

TEST_F(SubnetTest, TheARPMapCountsOnlyForPortGroupBridges)
{
    auto shared = network(kLab);
    vmOn(shared.id, "5e:00:00:00:00:02");
    // The listing has no address cache, so the bridge can be found only through the ARP map.
    bridges("bridge100: flags=1<UP> mtu 1500\n\tinet 192.168.64.1 netmask 0xffffff00\n",
            {{"5e:00:00:00:00:02", "bridge100"}});
    EXPECT_EQ(current(shared), (SubnetPair{"192.168.64.0/24", "192.168.64.1"}));
    // A bridge the system lists is a host bridge: never used.
    auto snapshot = library->networkSnapshot();
    // The ARP entry still names this interface; the changed kind alone must rule it out.
    snapshot.interfaces[0].kind = HostInterfaceKind::hostBridge;
    library->setNetworkSnapshot(snapshot);
    EXPECT_EQ(current(shared), (SubnetPair{}));
    // A bridge without an address gives nothing either.
    bridges("bridge100: flags=1<UP> mtu 1500\n", {{"5e:00:00:00:00:02", "bridge100"}});
    // The bridge is found this time, but its address list is empty.
    EXPECT_EQ(current(shared), (SubnetPair{}));
}

TEST_F(SubnetTest, RememberedUnderTheUpperCaseIDOnlyWhenTheValueChanges)
{
    auto shared = network(kLab);
    auto silent = network(kOffice);
    library->setCustomNetworks({shared, silent});
    vmOn(shared.id, "5e:00:00:00:00:01");
    bridge(kBridge64);
    int writes = 0;
    defaults.observers().add([&](const std::string& key) {
        if (key == kLastKnownSubnetsKey) ++writes;
    });
    // The shared network without a VM already had an entry: it stays.
    defaults.setObject(kLastKnownSubnetsKey, nlohmann::json{{kOffice, "10.0.0.0/24|10.0.0.1"}});
    // Storing the starting entry has itself called the observer, so the count begins here.
    writes = 0;
    FirewallCoordinator::rememberFirewallSubnets(*library);
    // The second call computes the same value and must return before writing.
    FirewallCoordinator::rememberFirewallSubnets(*library);
    EXPECT_EQ(writes, 1);
    // The office network has no subnet to remember, so its entry survives the rewrite of the whole
    // dictionary.
    EXPECT_EQ(defaults.object(kLastKnownSubnetsKey),
              (nlohmann::json{{kLab, "192.168.64.0/24|192.168.64.1"}, {kOffice, "10.0.0.0/24|10.0.0.1"}}));
    LastKnownSubnetStore store(defaults);
    EXPECT_EQ(store.lookup(shared.id), (SubnetPair{"192.168.64.0/24", "192.168.64.1"}));
}

TEST_F(SubnetTest, TheStoreReadsWhatItCan)
{
    LastKnownSubnetStore store(defaults);
    const UUID id = *UUID::parse(kLab);
    EXPECT_EQ(store.lookup(id), std::nullopt);
    struct Case {
        const char* stored;
        std::optional<SubnetPair> expected;
    };
    // The rows follow the split at the first bar: an empty CIDR part voids the entry, an empty or
    // missing gateway only leaves that half unset, and a second bar belongs to the gateway.
    const Case cases[] = {
        {"192.168.64.0/24|192.168.64.1", SubnetPair{"192.168.64.0/24", "192.168.64.1"}},
        {"192.168.64.0/24|", SubnetPair{"192.168.64.0/24", std::nullopt}},
        {"192.168.64.0/24", SubnetPair{"192.168.64.0/24", std::nullopt}},
        {"|192.168.64.1", std::nullopt},
        {"10.0.0.0/8|10.0.0.1|x", SubnetPair{"10.0.0.0/8", "10.0.0.1|x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        defaults.setObject(kLastKnownSubnetsKey, nlohmann::json{{kLab, c.stored}});
        EXPECT_EQ(store.lookup(id), c.expected);
    }
    // A record that isn't a dictionary of texts reads as empty, and the next
    // write replaces it whole.
    defaults.setObject(kLastKnownSubnetsKey, nlohmann::json{{kLab, 3}, {kOffice, "10.0.0.0/24|"}});
    // The office entry is well formed, but the number beside it makes the whole dictionary
    // unreadable.
    EXPECT_EQ(store.lookup(*UUID::parse(kOffice)), std::nullopt);
    store.remember("192.168.64.0/24", std::nullopt, id);
    // The office entry is gone because remember started from an empty dictionary. The trailing bar
    // stands for the missing gateway.
    EXPECT_EQ(defaults.object(kLastKnownSubnetsKey), (nlohmann::json{{kLab, "192.168.64.0/24|"}}));
    defaults.setString(kLastKnownSubnetsKey, "not a dictionary");
    EXPECT_EQ(store.lookup(id), std::nullopt);
}

TEST(FirstHostAddress, FourPartsOnly)
{
    // The doubled dot in the second case leaves four pieces once the empty one is dropped; the
    // last two cases give three pieces and none.
    EXPECT_EQ(firstHostAddress("192.168.20.0"), "192.168.20.1");
    EXPECT_EQ(firstHostAddress("10..0.0.0"), "10.0.0.1");
    EXPECT_EQ(firstHostAddress("10.0.0"), std::nullopt);
    EXPECT_EQ(firstHostAddress(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::app
