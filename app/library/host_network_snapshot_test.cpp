/*
 * Checks the network snapshot against fixed tool output, so the results don't depend on the
 * interfaces of the machine running it. Most tests take the snapshot that fixture() puts together
 * through HostNetworkSnapshot::assemble and compare its fields or query results; the others hand
 * text straight to one parser. The sample texts are linked by shared MAC addresses and bridge
 * names, so an edit to one of them can shift expectations in several tests. The tests that need
 * files write them under a TempHome, and the last one also overrides entries of the process's tool
 * table, which it has to clear again afterwards.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/host_network_snapshot.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using Kind = HostInterfaceKind;
using netconfig::NetworkInterfaceInfo;

// The interface listing as the Mac prints it for -a.
constexpr const char* kListing =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether AA:BB:CC:0D:0E:0F\n"
    "\tinet 10.0.1.20 netmask 0xffffff00 broadcast 10.0.1.255\n"
    "\tstatus: active\n"
    "en1: flags=8822<BROADCAST,SMART,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 1a:2b:3c:4d:5e:60\n"
    "\tstatus: inactive\n"
    "en2: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 1a:2b:3c:4d:5e:61\n"
    "bridge0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 36:aa:bb:cc:dd:00\n"
    "\tinet 169.254.10.1 netmask 0xffff0000\n"
    "\tmember: en2 flags=3<LEARNING,DISCOVER>\n"
    "vlan0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tvlan: 666 parent interface: en0\n"
    "vlan1: flags=8842<BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tvlan: none parent interface: <none>\n"
    "bridge100: flags=8a63<UP,BROADCAST,SMART,RUNNING,ALLMULTI,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 36:aa:bb:cc:dd:64\n"
    "\tinet 192.168.64.1 netmask 0xffffff00 broadcast 192.168.64.255\n"
    "\tinet6 fe80::34aa:bbff:fecc:dd64%bridge100 prefixlen 64 scopeid 0x15\n"
    "\tmember: vmenet0 flags=3<LEARNING,DISCOVER>\n"
    "\tmember: en2 flags=3<LEARNING,DISCOVER>\n"
    "\tmember:\n"
    "\tstatus: active\n"
    "vmenet0: flags=8963<UP,BROADCAST,SMART,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 9e:00:00:00:00:01\n"
    "feth3: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "utun0: flags=8051<POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "eth9: flags=4099<BROADCAST,MULTICAST,LOWER_UP> mtu 1500\n";

// The verbose listing of bridge100, with its address cache.
constexpr const char* kBridge100Verbose =
    "bridge100: flags=8a63<UP,BROADCAST,SMART,RUNNING,ALLMULTI,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 36:aa:bb:cc:dd:64\n"
    "\tinet 10.99.99.1 netmask 0xffffff00\n"
    "\tAddress cache:\n"
    "\t\t1a:2b:3c:4d:5e:6f Vlan1 vmenet0 1193 flags=0<>\n"
    "\t\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\t\t2:4A:b:c:d:e Vlan1 vmenet0 1200 flags=0<>\n"
    "\t\tzz:4a:0b:0c:0d:0e:0f Vlan1 vmenet0 1200 flags=0<>\n"
    "\t\tshort:line\n"
    "\tmember: vmenet0 flags=3<LEARNING,DISCOVER>\n"
    "\t\t5e:00:00:00:00:09 Vlan1 vmenet0 1 flags=0<>\n";

// Bridge0 is the system's (Thunderbolt Bridge); the ports have system names.
std::vector<NetworkInterfaceInfo> systemInterfaces()
{
    // en2 is listed twice and the later entry wins, so its name ends up as "Ethernet Adapter
    // (en2)". The entry with the empty name must match no interface. en1 has the type "Ethernet"
    // but a name starting with "Thunderbolt", and the tests expect the Thunderbolt kind for it.
    // vlan1 and bridge100 are left out on purpose of the checks: they keep their BSD name as
    // display name.
    return {
        {"en0", "Wi-Fi", "IEEE80211"},
        {"en1", "Thunderbolt Ethernet Slot 1", "Ethernet"},
        {"en2", "USB 10/100/1000 LAN", "Ethernet"},
        {"bridge0", "Thunderbolt Bridge", "Bridge"},
        {"vlan0", "cloudbr-666", "VLAN"},
        {"", "No name", "Ethernet"},
        {"en2", "Ethernet Adapter (en2)", "Ethernet"},
    };
}

// Five records, each there for one rule: a MAC that the ARP table also knows, an address outside
// bridge100's network, a record without an address, and two records for the same MAC. The "1," in
// front of the hardware address is not part of the MAC and has to be dropped.
constexpr const char* kLeases =
    "{\n"
    "\tname=lab\n"
    "\tip_address=192.168.64.3\n"
    "\thw_address=1,2:4a:b:c:d:e\n"
    "\tidentifier=1,2:4a:b:c:d:e\n"
    "\tlease=0x6a1b2c3d\n"
    "}\n"
    "{\n"
    "\tname=elsewhere\n"
    "\tip_address=192.168.65.7\n"
    "\thw_address=1,5e:0:0:0:0:7\n"
    "}\n"
    "{\n"
    "\tname=noaddress\n"
    "\thw_address=1,5e:0:0:0:0:8\n"
    "}\n"
    "{\n"
    "\tip_address=192.168.64.9\n"
    "\thw_address=1,5e:0:0:0:0:9\n"
    "}\n"
    "{\n"
    "\tip_address=192.168.64.10\n"
    "\thw_address=1,5e:0:0:0:0:9\n"
    "}\n";

// Eight lines that give five entries. The incomplete one, the one without parentheses and the one
// without "at" are dropped; the line ending after the MAC is kept, with no interface.
constexpr const char* kARP =
    "? (192.168.64.4) at 2:4a:b:c:d:e on bridge100 ifscope [bridge]\n"
    "? (10.0.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n"
    "? (10.0.1.9) at (incomplete) on en0 ifscope [ethernet]\n"
    "? (10.0.1.10) at 5e:0:0:0:0:a\n"
    "no parentheses at 5e:0:0:0:0:b on en0\n"
    "? (10.0.1.12) 5e:0:0:0:0:c on en0\n"
    "? (192.168.64.20) at 5e:0:0:0:0:d on bridge101 ifscope [bridge]\n"
    "? (10.0.1.13) at 5e:0:0:0:0:e on en0\n";

// Builds everything from the constants above without running a tool or reading a file, so each
// test gets its own equal copy.
HostNetworkSnapshot fixture()
{
    HostNetworkSnapshot::Sources sources;
    sources.ifconfig = kListing;
    sources.verbose["bridge100"] = kBridge100Verbose;
    // Gives the system bridge a learned address as well, so the query test can show that
    // bridgeForMAC passes over it.
    sources.verbose["bridge0"] = "bridge0: flags=8863<UP> mtu 1500\n\tAddress cache:\n\t\t5e:0:0:0:0:1 V en2 1\n";
    sources.system = systemInterfaces();
    sources.leases = kLeases;
    sources.arp = kARP;
    return HostNetworkSnapshot::assemble(sources);
}

// The name alone gives a first kind, such as bridge for bridge0, and the system configuration then
// refines it. bridge0 becomes a host bridge because the system lists it, while bridge100 isn't
// listed and stays a port group.
TEST(HostNetworkSnapshot, KindsComeFromTheNameThenFromTheSystemConfiguration)
{
    const auto snapshot = fixture();
    struct Case {
        const char* name;
        Kind kind;
        const char* displayName;
        bool isUp;
        bool isActive;
    };
    // The rows follow the order of kListing, because the loop compares by position. isUp comes
    // from the UP flag and isActive from a "status: active" line, so the two are independent: en2
    // is up but has no status line and therefore counts as not active.
    const Case cases[] = {
        {"lo0", Kind::loopback, "lo0", true, false},
        {"en0", Kind::wifi, "Wi-Fi", true, true},
        {"en1", Kind::thunderbolt, "Thunderbolt Ethernet Slot 1", false, false},
        {"en2", Kind::ethernet, "Ethernet Adapter (en2)", true, false},
        {"bridge0", Kind::hostBridge, "Thunderbolt Bridge", true, false},
        {"vlan0", Kind::vlan, "cloudbr-666", true, false},
        {"vlan1", Kind::vlan, "vlan1", false, false},
        {"bridge100", Kind::bridge, "bridge100", true, true},
        {"vmenet0", Kind::vmenet, "vmenet0", true, false},
        {"feth3", Kind::vmenet, "feth3", true, false},
        {"utun0", Kind::other, "utun0", false, false},
        // LOWER_UP is not the UP flag.
        {"eth9", Kind::other, "eth9", false, false},
    };
    // Has to stop the test on a mismatch, since the loop below indexes the interfaces with the row
    // number.
    ASSERT_EQ(snapshot.interfaces.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& want = cases[i];
        SCOPED_TRACE(want.name);
        const auto& got = snapshot.interfaces[i];
        EXPECT_EQ(got.bsdName, want.name);
        EXPECT_EQ(got.id(), want.name);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.displayName, want.displayName);
        EXPECT_EQ(got.isUp, want.isUp);
        EXPECT_EQ(got.isActive, want.isActive);
    }
}

TEST(HostNetworkSnapshot, PropertyLinesFillTheirInterface)
{
    const auto snapshot = fixture();
    const auto lo = *snapshot.interfaceNamed("lo0");
    EXPECT_EQ(lo.ipv4, (std::vector<std::string>{"127.0.0.1"}));
    // The zone after "%" is cut off: "fe80::1%lo0" is stored as "fe80::1".
    EXPECT_EQ(lo.ipv6, (std::vector<std::string>{"::1", "fe80::1"}));
    EXPECT_EQ(lo.mac, std::nullopt);
    const auto en0 = *snapshot.interfaceNamed("en0");
    EXPECT_EQ(en0.mac, "aa:bb:cc:0d:0e:0f");
    const auto bridge = *snapshot.interfaceNamed("bridge100");
    // The -a listing gives the addresses; only the cache comes from -v.
    EXPECT_EQ(bridge.ipv4, (std::vector<std::string>{"192.168.64.1"}));
    EXPECT_EQ(bridge.ipv6, (std::vector<std::string>{"fe80::34aa:bbff:fecc:dd64"}));
    // bridge100 has three member lines, but the last one names no port and adds nothing. en2 is
    // also a member of bridge0, which matters for the portGroupBridge checks.
    EXPECT_EQ(bridge.bridgeMembers, (std::vector<std::string>{"vmenet0", "en2"}));
    // nd6 inside the cache adds nothing and doesn't end it; the member line
    // does; an entry with a bad group is no MAC.
    EXPECT_EQ(bridge.addressCache, (std::vector<BridgeCacheEntry>{{"1a:2b:3c:4d:5e:6f", "vmenet0"},
                                                                 {"02:4a:0b:0c:0d:0e", "vmenet0"}}));
    const auto vlan = *snapshot.interfaceNamed("vlan0");
    EXPECT_EQ(vlan.vlanTag, 666);
    EXPECT_EQ(vlan.vlanParent, "en0");
    const auto untagged = *snapshot.interfaceNamed("vlan1");
    // "none" isn't a number, so the tag stays empty, yet the parent's text is kept exactly as
    // printed, including the angle brackets.
    EXPECT_EQ(untagged.vlanTag, std::nullopt);
    EXPECT_EQ(untagged.vlanParent, "<none>");
    // A system bridge's cache is read too; it just isn't searched.
    EXPECT_EQ(snapshot.interfaceNamed("bridge0")->addressCache.size(), 1u);
}

TEST(HostNetworkSnapshot, ListingEdges)
{
    // Of these lines only en5 and UP0 open an interface. The first inet line comes before any
    // header and is dropped, " en6:" is indented and so is read as a property line, and "en7" has
    // no colon after its name.
    const auto parsed = HostNetworkSnapshot::parseIfconfig(
        "\tinet 10.0.0.1 netmask 0xff000000\n"
        "en5: flags=8863<BROADCAST,UPLINKISH> mtu 1500\n"
        "\tinet\n"
        "\tstatus:   active  \n"
        "\tvlan: +12\n"
        "  member:\n"
        "\n"
        " en6: flags=1<UP> mtu 1\n"
        "UP0: flags=1<RUNNING> mtu 1\n"
        "en7 flags=1<UP>\n");
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].bsdName, "en5");
    // A flag must match as a whole word: UPLINKISH starts with UP but doesn't set it. The same
    // goes for UP0 below, where UP is only in the name.
    EXPECT_FALSE(parsed[0].isUp);
    EXPECT_TRUE(parsed[0].ipv4.empty());
    // The spaces around "active" are ignored.
    EXPECT_TRUE(parsed[0].isActive);
    // A leading plus sign is accepted, so "+12" reads as 12.
    EXPECT_EQ(parsed[0].vlanTag, 12);
    EXPECT_TRUE(parsed[0].bridgeMembers.empty());
    EXPECT_EQ(parsed[1].bsdName, "UP0");
    EXPECT_FALSE(parsed[1].isUp);
    EXPECT_TRUE(HostNetworkSnapshot::parseIfconfig("").empty());
}

TEST(HostNetworkSnapshot, LeasesByTheBridgesSlash24AndTheARPTableWins)
{
    const auto snapshot = fixture();
    // 192.168.65.7 is off every port group; the ARP table overrides the
    // lease of 02:4a:…; a later lease of a MAC replaces the earlier one.
    const std::map<std::string, std::string> expected{
        {"02:4a:0b:0c:0d:0e", "192.168.64.4"}, {"5e:00:00:00:00:09", "192.168.64.10"},
        {"00:11:22:33:44:55", "10.0.1.1"},     {"5e:00:00:00:00:0a", "10.0.1.10"},
        {"5e:00:00:00:00:0d", "192.168.64.20"}, {"5e:00:00:00:00:0e", "10.0.1.13"},
    };
    EXPECT_EQ(snapshot.ipByMAC, expected);
    // Two MACs of the map above are absent here: the one ending in 09 is known from leases only,
    // and the ARP line of the one ending in 0a names no interface.
    const std::map<std::string, std::string> seenOn{
        {"02:4a:0b:0c:0d:0e", "bridge100"},
        {"00:11:22:33:44:55", "en0"},
        {"5e:00:00:00:00:0d", "bridge101"},
        {"5e:00:00:00:00:0e", "en0"},
    };
    EXPECT_EQ(snapshot.arpInterfaceByMAC, seenOn);
}

TEST(HostNetworkSnapshot, WithoutPortGroupAddressesEveryCompleteLeaseCounts)
{
    // An empty bridge list turns the network filter off. Duplicates are still in this list, in
    // file order; they collapse only when the snapshot's map is filled. The record without an
    // address is left out even here.
    const auto all = HostNetworkSnapshot::parseDHCPLeaseText({}, std::string(kLeases));
    EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"02:4a:0b:0c:0d:0e", "192.168.64.3"},
                                                                     {"5e:00:00:00:00:07", "192.168.65.7"},
                                                                     {"5e:00:00:00:00:09", "192.168.64.9"},
                                                                     {"5e:00:00:00:00:09", "192.168.64.10"}}));
    const auto filtered = HostNetworkSnapshot::parseDHCPLeaseText({"192.168.64.1", "fe80::1", "10.1"}, std::string(kLeases));
    EXPECT_EQ(filtered.size(), 3u);
    // An unreadable lease file counts as one without leases.
    EXPECT_TRUE(HostNetworkSnapshot::parseDHCPLeaseText({}, std::nullopt).empty());
}

TEST(HostNetworkSnapshot, TheLeaseFileIsReadUnderTheSystemRoot)
{
    corvane::testing::TempHome home;
    // The lease file doesn't exist yet at this point, which must give an empty list and no error.
    EXPECT_TRUE(HostNetworkSnapshot::parseDHCPLeases({}).empty());
    std::filesystem::create_directories(platform::systemPath("/var/db"));
    platform::writeFileAtomically(platform::systemPath("/var/db/dhcpd_leases"), kLeases, 0644);
    EXPECT_EQ(HostNetworkSnapshot::parseDHCPLeases({"192.168.65.1"}),
              (std::vector<std::pair<std::string, std::string>>{{"5e:00:00:00:00:07", "192.168.65.7"}}));
}

TEST(HostNetworkSnapshot, ARPLines)
{
    // The entries keep the order of the lines, and each MAC is padded: "0:11:22:33:44:55" becomes
    // "00:11:22:33:44:55".
    const auto entries = HostNetworkSnapshot::parseARPTable(kARP);
    using Entry = HostNetworkSnapshot::ARPEntry;
    EXPECT_EQ(entries, (std::vector<Entry>{{"02:4a:0b:0c:0d:0e", "192.168.64.4", "bridge100"},
                                           {"00:11:22:33:44:55", "10.0.1.1", "en0"},
                                           {"5e:00:00:00:00:0a", "10.0.1.10", std::nullopt},
                                           {"5e:00:00:00:00:0d", "192.168.64.20", "bridge101"},
                                           {"5e:00:00:00:00:0e", "10.0.1.13", "en0"}}));
}

TEST(HostNetworkSnapshot, MACNormalisation)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // Text up to the comma is dropped, outer blanks are trimmed and empty groups are skipped, so
    // "1:2::3:4:5:6" still has six groups. Seven groups or a group of three digits leave the text
    // merely lower-cased. The "ZZ" row has six good groups after the bad one, so it would pass as
    // an address if bad groups were skipped.
    const Case cases[] = {
        {"1,2:4a:b:c:d:e", "02:4a:0b:0c:0d:0e"},
        {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        {"  1a:2b:03:4d:5e:0f\t", "1a:2b:03:4d:5e:0f"},
        {"1:2::3:4:5:6", "01:02:03:04:05:06"},
        {"AA:BB:CC:DD:EE:FF:00", "aa:bb:cc:dd:ee:ff:00"},
        // One bad group spoils the address rather than being skipped.
        {"ZZ:AA:BB:CC:DD:EE:FF", "zz:aa:bb:cc:dd:ee:ff"},
        {"aa:bb:cc:dd:ee:100", "aa:bb:cc:dd:ee:100"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizedMACAddress(c.input), c.expected);
    }
    EXPECT_EQ(parsedMACAddress("ZZ:AA:BB:CC:DD:EE:FF"), std::nullopt);
    // An interface with an unreadable MAC is still listed; its mac is none rather than the raw
    // text.
    const auto bad = HostNetworkSnapshot::parseIfconfig("en0: flags=1<UP>\n\tether aa:bb:cc:dd:ee:gg\n");
    EXPECT_EQ(bad.at(0).mac, std::nullopt);
}

TEST(HostNetworkSnapshot, Queries)
{
    const auto snapshot = fixture();
    // Reduces a list to its BSD names, so the checks below compare both the selection and the
    // order.
    const auto names = [](const std::vector<HostInterface>& list) {
        std::vector<std::string> result;
        for (const auto& interface : list) result.push_back(interface.bsdName);
        return result;
    };
    EXPECT_EQ(names(snapshot.physicalInterfaces()), (std::vector<std::string>{"en0", "en1", "en2"}));
    EXPECT_EQ(names(snapshot.vlanInterfaces()), (std::vector<std::string>{"vlan0", "vlan1"}));
    EXPECT_EQ(names(snapshot.bridges()), (std::vector<std::string>{"bridge100"}));
    EXPECT_EQ(names(snapshot.hostBridges()), (std::vector<std::string>{"bridge0"}));

    // The query is normalized before the search, so upper case finds the lower-case cache entry.
    auto found = snapshot.bridgeForMAC("1A:2B:3C:4D:5E:6F");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first.bsdName, "bridge100");
    EXPECT_EQ(found->second, "vmenet0");
    // The system bridge's cache is not searched.
    EXPECT_EQ(snapshot.bridgeForMAC("5e:00:00:00:00:01"), std::nullopt);

    // bridge100's cache and the ARP table both know this MAC. The port can come only from the
    // cache, because an ARP line names the interface but no member.
    auto attached = snapshot.bridgeAttachment("2:4a:b:c:d:e");
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->first.bsdName, "bridge100");
    EXPECT_EQ(attached->second, "vmenet0");
    // Seen by ARP only, on a bridge the snapshot doesn't list, or on en0.
    EXPECT_EQ(snapshot.bridgeAttachment("5e:0:0:0:0:d"), std::nullopt);
    // The ARP table places this MAC on en0, which is listed but is not a bridge, so there is no
    // attachment.
    EXPECT_EQ(snapshot.bridgeAttachment("5e:0:0:0:0:e"), std::nullopt);
    // Works on a copy with bridge101 added. The ARP line for this MAC now leads to a listed
    // bridge, but no cache says which port, so the second value is none.
    auto withARP = snapshot;
    withARP.interfaces.push_back(HostNetworkSnapshot::parseIfconfig("bridge101: flags=1<UP>\n").at(0));
    attached = withARP.bridgeAttachment("5e:0:0:0:0:d");
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->first.bsdName, "bridge101");
    EXPECT_EQ(attached->second, std::nullopt);

    EXPECT_EQ(snapshot.portGroupBridge("bridge100")->bsdName, "bridge100");
    // en2 is a member of both bridge0 and bridge100. bridge0 comes first in the listing but is the
    // system's, so the answer has to be bridge100.
    EXPECT_EQ(snapshot.portGroupBridge("en2")->bsdName, "bridge100");
    EXPECT_EQ(snapshot.portGroupBridge("en0"), std::nullopt);
    EXPECT_EQ(snapshot.portGroupBridge("en42"), std::nullopt);

    EXPECT_EQ(snapshot.interfaceLabel("vlan0"), "cloudbr-666 (VLAN 666)");
    // A VLAN without a tag shows "?" in its place.
    EXPECT_EQ(snapshot.interfaceLabel("vlan1"), "vlan1 (VLAN ?)");
    EXPECT_EQ(snapshot.interfaceLabel("en0"), "Wi-Fi");
    // A name the snapshot doesn't list is returned unchanged, so a label is available for an
    // interface that has gone away.
    EXPECT_EQ(snapshot.interfaceLabel("en42"), "en42");
}

TEST(HostNetworkSnapshot, WithoutTheSystemConfigurationNothingIsRefined)
{
    auto interfaces = HostNetworkSnapshot::parseIfconfig(kListing);
    const auto before = interfaces;
    HostNetworkSnapshot::applySystemConfiguration(interfaces, std::nullopt);
    EXPECT_EQ(interfaces, before);
    // Index 1 is en0 and index 4 is bridge0, in listing order. The name alone can't tell Wi-Fi
    // from Ethernet, nor a system bridge from a port group.
    EXPECT_EQ(interfaces[1].kind, Kind::other);
    EXPECT_EQ(interfaces[4].kind, Kind::bridge);
}

TEST(HostNetworkSnapshot, KindRawValues)
{
    EXPECT_EQ(rawValue(Kind::hostBridge), "hostBridge");
    EXPECT_EQ(hostInterfaceKind("thunderbolt"), Kind::thunderbolt);
    // The match is case-sensitive: "bridge" is a raw value, "Bridge" is not.
    EXPECT_EQ(hostInterfaceKind("Bridge"), std::nullopt);
}

// The tools run through the tool table: a missing one gives empty output, a
// slow one is cut off, a chatty standard error neither blocks nor mixes in.
TEST(HostNetworkSnapshot, ToolRuns)
{
    corvane::testing::TempHome home;
    const auto folder = home.home() / "tools";
    std::filesystem::create_directories(folder);
    // Writes a shell script with the execute permission set, so it can be started like a real
    // tool.
    const auto write = [&](const char* name, const std::string& body) -> std::filesystem::path {
        const auto path = folder / name;
        platform::writeFileAtomically(path, "#!/bin/sh\n" + body, 0755);
        return path;
    };
    EXPECT_EQ(HostNetworkSnapshot::runCommand(folder / "absent", {}), "");
    // Writes 300000 bytes to standard error, more than a pipe usually holds, so the script would
    // hang if that output were piped and not drained. The exit status 3 must not discard the
    // standard output.
    const auto noisy = write("noisy", "head -c 300000 /dev/zero | tr '\\0' e >&2\necho \"out $1\"\nexit 3\n");
    EXPECT_EQ(HostNetworkSnapshot::runCommand(noisy, {"-a"}), "out -a\n");
    // exec makes sleep take the place of the shell, so ending the one process also closes the
    // output. A separate sleep child could keep it open for the full 30 seconds. What was printed
    // before the cut-off is kept.
    const auto slow = write("slow", "echo partial\nexec sleep 30\n");
    EXPECT_EQ(HostNetworkSnapshot::runCommand(slow, {}, 0.3), "partial\n");
    const auto invalid = write("invalid", "printf 'a\\377b'\n");
    // The byte 0xFF is never valid in UTF-8 and comes back as the replacement character U+FFFD.
    // The literal is split before "b" because b is a hexadecimal digit and would otherwise become
    // part of the escape.
    EXPECT_EQ(HostNetworkSnapshot::runCommand(invalid, {}), "a\xEF\xBF\xBD" "b");

    // The script tells the two kinds of call apart by a first argument of -v. The quoted 'X' keeps
    // the shell from expanding anything in the listing.
    platform::setToolOverride(kIfconfigTool, write("ifconfig", std::string("if [ \"$1\" = -v ]; then cat <<'X'\n") +
                                                                   kBridge100Verbose + "X\nelse cat <<'X'\n" + kListing +
                                                                   "X\nfi\n"));
    platform::setToolOverride("/usr/sbin/arp", write("arp", std::string("cat <<'X'\n") + kARP + "X\n"));
    const auto snapshot = HostNetworkSnapshot::capture();
    // The tool table outlives this test, so the overrides are cleared once the capture has
    // returned; the scripts vanish with the temporary folder.
    platform::setToolOverride(kIfconfigTool, {});
    platform::setToolOverride("/usr/sbin/arp", {});
    EXPECT_EQ(snapshot.interfaces.size(), 12u);
    EXPECT_EQ(snapshot.interfaceNamed("bridge100")->addressCache.size(), 2u);
    EXPECT_EQ(snapshot.ipByMAC.at("02:4a:0b:0c:0d:0e"), "192.168.64.4");
}

}  // namespace
}  // namespace corvane::app
