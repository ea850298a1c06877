// A running VM on a custom network, as the built interface listing shows its
// vmnet network to the inventory: the editor's connected VMs see it on the
// port group's bridge, and the port group's topology draws it as one of its
// VM ports.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "app/networks/custom_network_editor.h"
#include "app/networks/network_views_model.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::app {
namespace {

TEST(RunningVMOnACustomNetwork, IsConnectedAndDrawnOnItsPortGroup)
{
    corvane::testing::TempHome home;
    platform::setToolOverride(kIfconfigTool,
                              corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/ifconfig");
    CustomNetworkConfig lab;
    lab.id = UUID::random();
    lab.name = "Lab";
    lab.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    lab.ipv4Subnet = "192.168.78.0";

    // The runner's live network with the VM's port on it.
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::hostOnly, &status);
    ASSERT_TRUE(configuration);
    in_addr subnet{}, mask{};
    ::inet_pton(AF_INET, "192.168.78.0", &subnet);
    ::inet_pton(AF_INET, "255.255.255.0", &mask);
    ASSERT_EQ(configuration->setIPv4Subnet(subnet, mask), vmnet::kSuccess);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_TRUE(network);
    network->attachPort("5e:00:00:00:00:07");

    LibraryRecord vm;
    vm.config.id = UUID::random();
    vm.config.name = "Builder";
    vm.config.macAddress = "5E:00:00:00:00:07";
    vm.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    vm.config.primaryNetworkID = lab.id;
    vm.state = runtime::VMRuntimeState::running;

    const auto snapshot = HostNetworkSnapshot::capture();
    const auto entries = connectedEntries({vm}, snapshot, lab.id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].live);
    ASSERT_TRUE(entries[0].bridge);
    const auto bridge = snapshot.interfaceNamed(*entries[0].bridge);
    ASSERT_TRUE(bridge);

    const std::vector<NetworkVM> vms{{vm.config, vm.state}};
    const std::vector<CustomNetworkConfig> networks{lab};
    const PortGroupModel model(snapshot, vms, networks, {});
    const auto cls = model.bridgeClass(*bridge);
    EXPECT_EQ(cls.label(), "Custom · Lab (Host Only)");
    const auto ports = model.topologyVMPorts(*bridge, cls);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].title, "Builder");
    EXPECT_EQ(ports[0].member, "vmenet0");
    EXPECT_EQ(ports[0].color, StatusColour::green);
    EXPECT_TRUE(model.topologyUplinks(*bridge, cls).empty());
    EXPECT_EQ(topologyRowCount(ports.size(), 0), 1);

    // Stopped, it is listed as stopped and drawn no more.
    vm.state = runtime::VMRuntimeState::stopped;
    EXPECT_FALSE(connectedEntries({vm}, snapshot, lab.id)[0].live);
    const std::vector<NetworkVM> stopped{{vm.config, vm.state}};
    const PortGroupModel after(snapshot, stopped, networks, {});
    const auto unclaimed = after.topologyVMPorts(*bridge, cls);
    ASSERT_EQ(unclaimed.size(), 1u);
    EXPECT_EQ(unclaimed[0].title, "vmenet0");
    platform::setToolOverride(kIfconfigTool, {});
}

}  // namespace
}  // namespace corvane::app
