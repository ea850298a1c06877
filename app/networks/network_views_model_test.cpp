/*
 * Checks the texts, groupings and bridge classes that the network views show, using snapshots,
 * custom networks and VMs built in memory. Small builders make the inputs and give networks and
 * VMs random ids, so an id can only be compared with the object that holds it. The plain tests
 * call functions directly on such values. The fixture tests fill shared containers, take a model
 * over them, and pass the class it gives a bridge on to the calls that list NICs, ports and
 * uplinks.
 */
#include "app/networks/network_views_model.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using Kind = HostInterfaceKind;
using runtime::VMRuntimeState;

// Without a name the display name is the BSD name. It is read back from the filled field because
// `bsd` has already been moved from: iface("en0", Kind::ethernet) displays as "en0".
HostInterface iface(std::string bsd, Kind kind, std::string name = {}, std::vector<std::string> ipv4 = {})
{
    HostInterface interface;
    interface.bsdName = std::move(bsd);
    interface.kind = kind;
    interface.displayName = name.empty() ? interface.bsdName : std::move(name);
    interface.ipv4 = std::move(ipv4);
    return interface;
}

// Leaving out the subnet stores no value at all, which is a different input from the empty string
// that one classification test passes.
CustomNetworkConfig network(std::string name, CustomNetworkConfig::NetworkMode mode, std::optional<std::string> subnet = {})
{
    CustomNetworkConfig config;
    config.id = UUID::random();
    config.name = std::move(name);
    config.mode = mode;
    config.ipv4Subnet = std::move(subnet);
    return config;
}

// Sets up the primary NIC only. A test that needs a bridged interface or additional NICs fills
// them in afterwards, and the MAC keeps the letter case it was given.
NetworkVM vm(std::string name, VMRuntimeState state, std::string mac, NICConfig::Mode mode = NICConfig::Mode::nat)
{
    NetworkVM result;
    result.config.id = UUID::random();
    result.config.name = std::move(name);
    result.config.macAddress = std::move(mac);
    result.config.primaryNetworkMode = mode;
    result.state = state;
    return result;
}

TEST(NetworksSidebar, SectionsFollowTheSnapshotTheBridgeableSetAndTheSearch)
{
    HostNetworkSnapshot snapshot;
    auto vlan = iface("vlan0", Kind::vlan, "Office");
    auto bridge = iface("bridge100", Kind::bridge);
    // Besides the entries that reach a section there are some that must reach none: en1 is missing
    // from the bridgeable set, and lo0, vmenet0 and gif0 are of kinds the sidebar leaves out.
    snapshot.interfaces = {iface("en0", Kind::ethernet, "Ethernet"), iface("en1", Kind::wifi, "Wi-Fi"), vlan,
                           iface("bridge0", Kind::hostBridge, "Thunderbolt Bridge"), bridge,
                           iface("lo0", Kind::loopback), iface("vmenet0", Kind::vmenet), iface("gif0", Kind::other)};
    const std::vector<CustomNetworkConfig> networks{network("Lab", CustomNetworkConfig::NetworkMode::shared)};
    // A search made of blanks only counts as no search, so every section keeps its entries.
    auto content = networksSidebarContent(snapshot, networks, {"en0", "bridge0"}, "   ");
    ASSERT_EQ(content.customNetworks.size(), 1u);
    ASSERT_EQ(content.vlans.size(), 1u);
    // The size checks are assertions because the elements are indexed next; a shorter list would
    // otherwise be read past its end.
    ASSERT_EQ(content.physical.size(), 2u);
    EXPECT_EQ(content.physical[0].bsdName, "en0");  // the Wi-Fi isn't bridgeable
    EXPECT_EQ(content.physical[1].bsdName, "bridge0");
    ASSERT_EQ(content.portGroups.size(), 1u);
    EXPECT_FALSE(content.readingInterfaces);
    // By BSD name, whatever the letter case.
    content = networksSidebarContent(snapshot, networks, {"en0", "bridge0"}, " EN0\t");
    // The query is trimmed and compared without case, so " EN0\t" finds en0. Neither bridge0, Lab,
    // Office nor bridge100 contains that text, and their entries go.
    EXPECT_EQ(content.physical.size(), 1u);
    EXPECT_TRUE(content.customNetworks.empty());
    EXPECT_TRUE(content.vlans.empty());
    EXPECT_TRUE(content.portGroups.empty());
    // "office" matches the display name this time, since the BSD name is vlan0. With nothing
    // bridgeable the physical section is empty whatever the search.
    content = networksSidebarContent(snapshot, networks, {}, "office");
    EXPECT_EQ(content.vlans.size(), 1u);
    EXPECT_TRUE(content.physical.empty());
    // A snapshot without interfaces means they are still being read, not that the host has none.
    EXPECT_TRUE(networksSidebarContent({}, {}, {}, "").readingInterfaces);
    EXPECT_EQ(kNoCustomNetworks, "No custom networks.");
    EXPECT_EQ(kNoVLANInterfaces, "No VLAN interfaces.");
    EXPECT_EQ(kReadingInterfaces, "Reading interfaces…");
}

TEST(NetworksSidebar, RowSubtitlesBadgesAndCustomNetworkLines)
{
    auto vlan = iface("vlan0", Kind::vlan);
    // Tag and parent are both unset here, and each shows as a question mark rather than dropping
    // out of the line.
    EXPECT_EQ(networkRowSubtitle(vlan), "VLAN ? on ? · vlan0");
    vlan.vlanTag = 100;
    vlan.vlanParent = "en0";
    EXPECT_EQ(networkRowSubtitle(vlan), "VLAN 100 on en0 · vlan0");
    auto bridge = iface("bridge100", Kind::bridge);
    bridge.bridgeMembers = {"en0", "vmenet0", "feth3"};
    EXPECT_EQ(networkRowSubtitle(bridge), "Bridged · bridge100");
    // Of the three members vmenet0 and feth3 count as VM ports; en0 is the uplink.
    EXPECT_EQ(vmPortCount(bridge), 2);
    bridge.ipv4 = {"192.168.64.1"};
    // Once the bridge has an address, that address takes the place of the word "Bridged".
    EXPECT_EQ(networkRowSubtitle(bridge), "192.168.64.1 · bridge100");
    EXPECT_EQ(networkRowSubtitle(iface("en0", Kind::ethernet)), "en0");
    EXPECT_EQ(networkRowSubtitle(iface("en0", Kind::ethernet, "", {"10.0.0.4"})), "10.0.0.4 · en0");
    // Members count only on an interface of kind bridge, so the vmenet0 listed here gives 0 and
    // not 1.
    auto notBridge = iface("en0", Kind::ethernet);
    notBridge.bridgeMembers = {"vmenet0"};
    EXPECT_EQ(vmPortCount(notBridge), 0);

    using Mode = CustomNetworkConfig::NetworkMode;
    EXPECT_EQ(customNetworkSubtitle("10.0.5.0/24", Mode::shared, 2), "10.0.5.0/24 · Shared (NAT) · 2 VMs");
    EXPECT_EQ(customNetworkSubtitle("10.0.5.0/24", Mode::hostOnly, 1), "10.0.5.0/24 · Host Only · 1 VM");
    // Parts without content are left out together with their separator: no subnet, and no "0 VMs".
    EXPECT_EQ(customNetworkSubtitle(std::nullopt, Mode::shared, 0), "Shared (NAT)");
    EXPECT_EQ(customNetworkSymbol(Mode::hostOnly), "lock.shield");
    EXPECT_EQ(customNetworkSymbol(Mode::shared), "network.badge.shield.half.filled");
}

TEST(NetworksSidebar, TheDeletionMessageNamesTheBridgedVMsOnce)
{
    auto vlan = iface("vlan0", Kind::vlan, "Office");
    // Alpha names vlan0 on its primary NIC and again on an additional one, yet must be listed
    // once. Beta's primary NIC is NAT, so only its additional NIC puts it on the list.
    auto a = vm("Alpha", VMRuntimeState::stopped, "", NICConfig::Mode::bridged);
    a.config.bridgedInterface = "vlan0";
    NICConfig extra;
    extra.mode = NICConfig::Mode::bridged;
    extra.bridgedInterface = "vlan0";
    a.config.additionalNICs = {extra};
    auto b = vm("Beta", VMRuntimeState::running, "");
    b.config.additionalNICs = {extra};
    auto c = vm("Gamma", VMRuntimeState::stopped, "", NICConfig::Mode::bridged);
    c.config.bridgedInterface = "vlan0";
    auto other = vm("Other", VMRuntimeState::stopped, "", NICConfig::Mode::bridged);
    other.config.bridgedInterface = "en0";
    const std::string head = "This removes the vlan0 interface from macOS — the same as deleting it in System Settings "
                             "→ Network → Manage Virtual Interfaces. ";
    // The one VM passed in is bridged to en0, so the name list is empty and the message takes its
    // wording for no VMs.
    EXPECT_EQ(vlanDeletionMessage(vlan, bridgedVMNames({other}, "vlan0")), head + "No VMs are bridged onto it.");
    const auto names = bridgedVMNames({a, other, b, c}, "vlan0");
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(vlanDeletionMessage(vlan, names),
              head + "3 VMs bridged onto it will fail to start until you pick another interface: Alpha, Beta, Gamma.");
    EXPECT_EQ(vlanDeletionMessage(vlan, {"Alpha"}),
              head + "1 VM bridged onto it will fail to start until you pick another interface: Alpha.");
    // The title quotes the display name, while the message names the interface by its BSD name.
    EXPECT_EQ(vlanDeletionTitle(vlan), "Delete “Office”?");
}

TEST(InterfaceDetail, HeaderChildrenAndPlaceholder)
{
    auto en0 = iface("en0", Kind::ethernet);
    en0.isActive = true;
    EXPECT_EQ(interfaceHeaderLine(en0), "Ethernet · en0 · active");
    en0.isActive = false;
    EXPECT_EQ(interfaceHeaderLine(en0), "Ethernet · en0");
    EXPECT_EQ(interfaceHeaderLine(iface("lo0", Kind::loopback)), "Loopback · lo0");
    EXPECT_EQ(interfaceUnavailableDescription("vlan3"), "vlan3 is no longer present. Refresh the interface list.");
    HostNetworkSnapshot snapshot;
    // Pushed in neither order, so the expected result has to come from sorting. Numbers inside
    // names compare by value: vlan2 precedes vlan10, where a plain text comparison would put
    // vlan10 first.
    for (const char* name : {"vlan10", "vlan2", "vlan1", "en10", "en2"}) {
        auto child = iface(name, Kind::vlan);
        child.vlanParent = "en0";
        snapshot.interfaces.push_back(child);
    }
    // Has no parent, so it must not appear among the children of en0.
    snapshot.interfaces.push_back(iface("vlan5", Kind::vlan));
    std::vector<std::string> order;
    for (const auto& child : childInterfaces(snapshot, "en0")) order.push_back(child.bsdName);
    EXPECT_EQ(order, (std::vector<std::string>{"en2", "en10", "vlan1", "vlan2", "vlan10"}));
    EXPECT_TRUE(childInterfaces(snapshot, "en1").empty());
}

// Holds the inputs of a port group model. Tests fill the containers first and then call model(),
// calling it again after a change. The address lookup captures the fixture, so a model must not
// outlive it.
struct PortGroupTest : ::testing::Test {
    HostNetworkSnapshot snapshot;
    std::vector<NetworkVM> vms;
    std::vector<CustomNetworkConfig> networks;
    std::map<std::string, std::string> guest;

    PortGroupModel model() const
    {
        return PortGroupModel(snapshot, vms, networks, [this](const std::string& mac) -> std::optional<std::string> {
            // The lookup is by exact text, so keys in `guest` must have the letter case in which
            // the model asks; the tests use lower case.
            if (auto it = guest.find(mac); it != guest.end()) return it->second;
            return std::nullopt;
        });
    }
    // The result is not added to the snapshot; a test that needs it there has to put it in.
    HostInterface bridge(std::vector<std::string> members, std::vector<std::string> ipv4 = {})
    {
        auto result = iface("bridge100", Kind::bridge, "bridge100", std::move(ipv4));
        result.bridgeMembers = std::move(members);
        return result;
    }
};

TEST_F(PortGroupTest, BridgesAreClassifiedByUplinkAddressAndCustomSubnet)
{
    using BK = BridgeClass::Kind;
    // The uplink is the member that isn't a VM port, wherever it stands in the list: last here,
    // first in the next check.
    EXPECT_EQ(model().bridgeClass(bridge({"vmenet0", "en1"})).uplink, "en1");
    EXPECT_EQ(model().bridgeClass(bridge({"en0", "vmenet0"})).label(), "Bridged · en0");
    // With no uplink among the members the address decides: a bridge that has one is NAT, a bridge
    // without one is host-only.
    EXPECT_EQ(model().bridgeClass(bridge({"vmenet0", "vmenet1"}, {"192.168.64.1"})).kind, BK::nat);
    EXPECT_EQ(model().bridgeClass(bridge({})).kind, BK::hostOnly);
    EXPECT_EQ(model().bridgeClass(bridge({})).label(), "Host-Only");
    using Mode = CustomNetworkConfig::NetworkMode;
    networks = {network("Empty", Mode::shared, ""), network("Short", Mode::shared, "192.168.70"),
                network("Ten", Mode::shared, "10.0.0.0"), network("Lab", Mode::shared, "192.168.70.0")};
    auto cls = model().bridgeClass(bridge({"vmenet0"}, {"192.168.70.1"}));
    EXPECT_EQ(cls.kind, BK::custom);
    EXPECT_EQ(cls.id, networks[3].id);
    EXPECT_EQ(cls.label(), "Custom · Lab (NAT)");
    EXPECT_EQ(model().topologyUplinks(bridge({"vmenet0"}, {"192.168.70.1"}), cls).at(0).title, "NAT · Lab");
    // The mode shows up in the label and in the uplinks: a shared network gets a NAT card, a
    // host-only one gets none. The class is asked for again because the earlier one was made under
    // the old mode.
    networks[3].mode = Mode::hostOnly;
    cls = model().bridgeClass(bridge({"vmenet0"}, {"192.168.70.1"}));
    EXPECT_EQ(cls.label(), "Custom · Lab (Host Only)");
    EXPECT_TRUE(model().topologyUplinks(bridge({"vmenet0"}, {"192.168.70.1"}), cls).empty());
    // Textual prefixes: 192.168.070 is another network.
    EXPECT_EQ(model().bridgeClass(bridge({"vmenet0"}, {"192.168.070.1"})).kind, BK::nat);
}

TEST_F(PortGroupTest, OnlyLiveVMsAttachByCacheByARPOrByTheirConfiguration)
{
    auto b = bridge({"vmenet0", "vmenet2", "vmenet5"}, {"192.168.64.1"});
    // Ties MACs to member ports. The second MAC belongs to none of the VMs below, which leaves
    // vmenet5 a port with a known address but no owner.
    b.addressCache = {{"aa:bb:cc:00:00:02", "vmenet2"}, {"aa:bb:cc:00:00:05", "vmenet5"}};
    snapshot.interfaces = {b, iface("bridge101", Kind::bridge, "bridge101")};
    // Puts Elsewhere on the other bridge. Its primary mode is NAT like Natty's, so without this
    // entry its configuration would place it on bridge100.
    snapshot.arpInterfaceByMAC["aa:bb:cc:00:00:09"] = "bridge101";
    snapshot.ipByMAC["aa:bb:cc:00:00:02"] = "192.168.64.2";
    snapshot.ipByMAC["aa:bb:cc:00:00:05"] = "192.168.64.5";
    // Natty attaches through its NAT mode and Cached through the address cache. Off is stopped;
    // Sick is bridged and appears in neither the cache nor the ARP data, so nothing links it to
    // this bridge.
    vms = {vm("Natty", VMRuntimeState::running, "AA:BB:CC:00:00:01"),
           vm("Off", VMRuntimeState::stopped, "aa:bb:cc:00:00:07"),
           vm("Cached", VMRuntimeState::paused, "aa:bb:cc:00:00:02", NICConfig::Mode::bridged),
           vm("Elsewhere", VMRuntimeState::snapshotting, "aa:bb:cc:00:00:09"),
           vm("Sick", VMRuntimeState::unresponsive, "aa:bb:cc:00:00:0a", NICConfig::Mode::bridged)};
    guest["aa:bb:cc:00:00:02"] = "10.9.9.9";
    const auto m = model();
    const auto cls = m.bridgeClass(b);
    ASSERT_EQ(cls.kind, BridgeClass::Kind::nat);
    const auto attached = m.attachedNICs(b, cls);
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(attached[0].vmName, "Natty");
    // The configuration has this MAC in upper case; the attached NIC carries it in lower case, as
    // the cache and ARP keys do.
    EXPECT_EQ(attached[0].mac, "aa:bb:cc:00:00:01");
    // Attached by configuration alone, so the port it uses isn't known. That is why vmenet0 stays
    // among the unclaimed ports below.
    EXPECT_EQ(attached[0].member, std::nullopt);
    EXPECT_EQ(attached[0].dotColor, StatusColour::green);
    EXPECT_EQ(attached[1].vmName, "Cached");
    EXPECT_EQ(attached[1].member, "vmenet2");
    EXPECT_EQ(attached[1].ip, "10.9.9.9");  // the guest's report first
    EXPECT_EQ(attached[1].dotColor, StatusColour::orange);
    EXPECT_EQ(m.unclaimedVMPorts(b, attached), (std::vector<std::string>{"vmenet0", "vmenet5"}));
    EXPECT_EQ(detailLine({attached[1].member, attached[1].mac, attached[1].ip}), "vmenet2 · aa:bb:cc:00:00:02 · 10.9.9.9");
    EXPECT_EQ(detailLine({std::nullopt, std::nullopt}), "—");

    const auto ports = m.topologyVMPorts(b, cls);
    // The two attached NICs come first, then the two unclaimed ports titled by member name. Only
    // vmenet5 has a cache entry, so only it gets a MAC and, through that, an IP.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[2].title, "vmenet0");
    EXPECT_EQ(ports[2].mac, std::nullopt);
    EXPECT_EQ(ports[3].title, "vmenet5");
    EXPECT_EQ(ports[3].mac, "aa:bb:cc:00:00:05");
    EXPECT_EQ(ports[3].ip, "192.168.64.5");
    EXPECT_EQ(ports[3].color, StatusColour::secondary);
    EXPECT_FALSE(ports[3].config.has_value());
    const auto uplinks = m.topologyUplinks(b, cls);
    ASSERT_EQ(uplinks.size(), 1u);
    EXPECT_EQ(uplinkCardLines(uplinks[0]), (std::vector<std::string>{"NAT", "Gateway 192.168.64.1"}));
    // The larger side sets the height: 4 ports against 1 uplink gives 4 rows.
    EXPECT_EQ(topologyRowCount(ports.size(), uplinks.size()), 4);
}

TEST_F(PortGroupTest, UplinkRecordsCarryVLANAndHostAddresses)
{
    auto vlan = iface("vlan0", Kind::vlan, "Office");
    vlan.vlanTag = 100;
    vlan.vlanParent = "en0";
    vlan.ipv4 = {"10.1.1.1"};
    snapshot.interfaces = {iface("en0", Kind::ethernet, "Ethernet", {"10.0.0.2"}),
                           iface("en3", Kind::thunderbolt, "Thunderbolt 1", {"10.0.0.3"}), vlan};
    const auto m = model();
    EXPECT_EQ(uplinkCardLines(m.uplinkRecord("en0")), (std::vector<std::string>{"Ethernet", "en0", "10.0.0.2"}));
    EXPECT_EQ(uplinkCardLines(m.uplinkRecord("en3")), (std::vector<std::string>{"Thunderbolt 1", "en3"}));
    EXPECT_EQ(uplinkCardLines(m.uplinkRecord("vlan0")),
              (std::vector<std::string>{"Office", "vlan0 (Parent: en0)", "VLAN 100"}));
    // A name that isn't in the snapshot still gives a record, titled with the name itself.
    EXPECT_EQ(m.uplinkRecord("en9").title, "en9");
    // A title and a gateway alone give just the title line. The gateway line seen on the NAT
    // bridge's card needs more of the record than these two fields.
    TopologyUplink gatewayOnly;
    gatewayOnly.title = "NAT";
    gatewayOnly.gateway = "192.168.64.1";
    EXPECT_EQ(uplinkCardLines(gatewayOnly), (std::vector<std::string>{"NAT"}));
    // An empty topology still takes one row.
    EXPECT_EQ(topologyRowCount(0, 0), 1);
    EXPECT_EQ(topologyRowCount(2, 0), 2);
    EXPECT_EQ(vmPortCountText(1), "1 VM port");
    EXPECT_EQ(vmPortCountText(0), "0 VM ports");
    EXPECT_EQ(runStateColour(VMRuntimeState::snapshotting), StatusColour::blue);
    EXPECT_EQ(runStateColour(VMRuntimeState::unresponsive), StatusColour::red);
}

}  // namespace
}  // namespace corvane::app
