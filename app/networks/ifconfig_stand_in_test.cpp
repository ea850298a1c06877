// The interface-listing stand-in of the built tree, read by the inventory's
// own parser: this machine's interfaces, and a bridge per vmnet network.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/host_network_snapshot.h"
#include "app/networks/network_views_model.h"
#include "app/networks/testing/kernel_interfaces.h"
#include "app/networks/vlan_interface_manager.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Points the ifconfig tool at the binary inside the built application bundle while a test runs.
// The override is set through a free function and not held by this object, so the destructor has
// to reset it, or it would outlast the test.
struct IfconfigStandIn : ::testing::Test {
    corvane::testing::TempHome home;
    IfconfigStandIn()
    {
        platform::setToolOverride(kIfconfigTool,
                                  corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/ifconfig");
    }
    ~IfconfigStandIn() override { platform::setToolOverride(kIfconfigTool, {}); }
    // Resolves the tool's path at each call, after the constructor has set the override, and
    // returns the command's output as text for the parser.
    std::string run(std::vector<std::string> arguments)
    {
        return HostNetworkSnapshot::runCommand(platform::toolPath(kIfconfigTool), arguments);
    }
};

// Reads the IPv4 addresses straight from the kernel, as a reference that does not depend on the
// tool under test. An interface without IPv4 has no key in the map, and a failed getifaddrs gives
// an empty map.
std::map<std::string, std::vector<std::string>> kernelIPv4()
{
    std::map<std::string, std::vector<std::string>> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* at = list; at; at = at->ifa_next) {
        // getifaddrs can report an interface with a null address, so the pointer is checked before
        // its family is read.
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
        // The list holds one entry per address, so an interface with two IPv4 addresses comes by
        // twice and both collect under its name, in the kernel's order.
        result[at->ifa_name].push_back(text);
    }
    ::freeifaddrs(list);
    return result;
}

TEST_F(IfconfigStandIn, ItsListingParsesIntoThisMachinesInterfaces)
{
    const auto interfaces = HostNetworkSnapshot::parseIfconfig(run({"-a"}));
    std::vector<std::string> names;
    for (const auto& interface : interfaces) names.push_back(interface.bsdName);
    // Vectors compare in order, so the listing must give the same interfaces in the same sequence,
    // not merely the same set.
    EXPECT_EQ(names, testing::kernelInterfaceNames());
    const auto addresses = kernelIPv4();
    for (const auto& interface : interfaces) {
        SCOPED_TRACE(interface.bsdName);
        const auto found = addresses.find(interface.bsdName);
        // A name missing from the map stands for no IPv4 address, so the parsed list must then be
        // empty.
        EXPECT_EQ(interface.ipv4, found == addresses.end() ? std::vector<std::string>{} : found->second);
        // The kernel writes the flags as hexadecimal text, and base 16 accepts the 0x prefix. With
        // 0x1003 the lowest bit, IFF_UP, is set, so the interface must parse as up.
        const auto flags = std::stoul(platform::tryReadFile("/sys/class/net/" + interface.bsdName + "/flags").value(),
                                      nullptr, 16);
        EXPECT_EQ(interface.isUp, (flags & 1) != 0);
        const auto address = platform::tryReadFile("/sys/class/net/" + interface.bsdName + "/address").value_or("");
        const auto type = platform::tryReadFile("/sys/class/net/" + interface.bsdName + "/type").value_or("");
        // Type 1 is Ethernet in the kernel's numbering. Files under /sys end with a line break, so
        // the literals carry one too, and it is cut off before the address is normalised.
        if (type == "1\n" && address != "00:00:00:00:00:00\n") {
            EXPECT_EQ(interface.mac, normalizedMACAddress(address.substr(0, address.size() - 1)));
        }
        // A link-local address may be printed with a zone, as in fe80::1%eth0; the parsed address
        // must not keep that suffix.
        for (const auto& ipv6 : interface.ipv6) EXPECT_EQ(ipv6.find('%'), std::string::npos);
    }
}

TEST_F(IfconfigStandIn, EachVMNetworkIsABridgeWithItsGateway)
{
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::hostOnly, &status);
    ASSERT_TRUE(configuration);
    in_addr subnet{}, mask{};
    ::inet_pton(AF_INET, "192.168.77.0", &subnet);
    ::inet_pton(AF_INET, "255.255.255.0", &mask);
    ASSERT_EQ(configuration->setIPv4Subnet(subnet, mask), vmnet::kSuccess);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_TRUE(network);
    // The same MAC is attached twice, yet the expectations below find a single member, vmenet0,
    // and a single cache entry.
    network->attachPort("5e:00:00:00:00:01");
    network->attachPort("5e:00:00:00:00:01");

    const auto interfaces = HostNetworkSnapshot::parseIfconfig(run({"-a"}));
    const auto bridge = std::find_if(interfaces.begin(), interfaces.end(),
                                     [](const HostInterface& interface) { return interface.bsdName == "bridge100"; });
    // An assertion that stops the test, because the iterator is dereferenced right after it.
    ASSERT_NE(bridge, interfaces.end());
    EXPECT_EQ(bridge->kind, HostInterfaceKind::bridge);
    EXPECT_TRUE(bridge->isUp);
    EXPECT_TRUE(bridge->isActive);
    EXPECT_EQ(bridge->ipv4, (std::vector<std::string>{"192.168.77.1"}));
    EXPECT_EQ(bridge->bridgeMembers, (std::vector<std::string>{"vmenet0"}));

    const auto verbose = HostNetworkSnapshot::parseIfconfig(run({"-v", "bridge100"}));
    ASSERT_EQ(verbose.size(), 1u);
    EXPECT_EQ(verbose[0].bsdName, "bridge100");
    EXPECT_EQ(verbose[0].addressCache, (std::vector<BridgeCacheEntry>{{"5e:00:00:00:00:01", "vmenet0"}}));
    // An unknown interface name must give empty output, which leaves the parser nothing to read.
    EXPECT_EQ(run({"-v", "bridge999"}), "");

    // The whole capture sees it as a port group of its own.
    const auto snapshot = HostNetworkSnapshot::capture();
    ASSERT_EQ(snapshot.bridges().size(), 1u);
    EXPECT_EQ(snapshot.bridges()[0].ipv4, (std::vector<std::string>{"192.168.77.1"}));
    // The MAC is written in upper case and without leading zeros, so this finds 5e:00:00:00:00:01
    // only if the look-up normalises what it is given.
    const auto attached = snapshot.bridgeForMAC("5E:0:0:0:0:1");
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->first.bsdName, "bridge100");
    EXPECT_EQ(attached->second, "vmenet0");
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// A VLAN made and removed by the application's own path shows in the
// capture the networks section lists, and goes again.
TEST_F(IfconfigStandIn, AVLANMadeInTheApplicationIsListedAndGoesAgain)
{
    const auto capable = VLANInterfaceManager::availablePhysicalInterfaces();
    // A machine that offers no suitable interface gets a state file naming en0, so the test does
    // not depend on the host's hardware.
    if (capable.empty()) {
        fs::create_directories(netconfig::stateDirectory());
        platform::writeFileAtomically(netconfig::stateDirectory() / "interfaces.json", R"({"vlanCapable": ["en0"]})",
                                      0644);
    }
    // Asks again instead of using the first answer, which was read before the file was written. If
    // there is still no interface, at(0) throws and the test fails here.
    const std::string parent = VLANInterfaceManager::availablePhysicalInterfaces().at(0).bsdName;
    const std::string bsdName = VLANInterfaceManager::create("Office", 42, parent);
    // Takes a new capture on each call, so the second call can see the removal. The empty set of
    // bridgeable names does no harm, because the VLAN section is not filtered by it.
    auto listed = [&] {
        const auto content = networksSidebarContent(HostNetworkSnapshot::capture(), {}, {}, "");
        for (const auto& vlan : content.vlans)
            if (vlan.bsdName == bsdName) return std::optional(vlan);
        return std::optional<HostInterface>();
    };
    const auto vlan = listed();
    ASSERT_TRUE(vlan) << bsdName;
    EXPECT_EQ(vlan->vlanTag, 42);
    EXPECT_EQ(networkRowSubtitle(*vlan), "VLAN 42 on " + parent + " · " + bsdName);
    VLANInterfaceManager::remove(bsdName);
    EXPECT_FALSE(listed());
}

}  // namespace
}  // namespace corvane::app
