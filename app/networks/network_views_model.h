// What the networks views show, computed from the library's values each time
// a view is rebuilt: the sidebar's sections and rows, an interface's header
// and children, and the port group of a bridge (its class, the live VM
// adapters on it, its uplinks and the records of its topology drawing).
// Nothing is cached; every identity made here is new on each computation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/host_network_snapshot.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "runner/runtime/run_state.h"

namespace corvane::app {

// One VM of the library as these views read it.
struct NetworkVM {
    VMConfig config;
    runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped;
};

// A BSD name beginning with "vmenet" or "feth": a VM's port on a bridge.
bool isVMPortName(std::string_view bsdName);

// ---- The sidebar ---------------------------------------------------------------

// Spaces and tabs trimmed at both ends (line breaks stay): the search text,
// a typed tag, name or address.
std::string trimmedOfBlanks(std::string_view text);
inline std::string trimmedSearchText(std::string_view text) { return trimmedOfBlanks(text); }
// Case-insensitive containment; an empty query matches everything.
bool interfaceMatchesSearch(const HostInterface& interface, std::string_view query);
bool customNetworkMatchesSearch(const CustomNetworkConfig& network, std::string_view query);

struct NetworksSidebarContent {
    std::vector<CustomNetworkConfig> customNetworks;  // "Custom Networks", always shown
    std::vector<HostInterface> vlans;                 // "Virtual Networks", always shown
    std::vector<HostInterface> physical;              // "Physical Networks", left out when empty
    std::vector<HostInterface> portGroups;            // "Port Groups", left out when empty
    bool readingInterfaces = false;                   // the snapshot holds no interface yet
};
NetworksSidebarContent networksSidebarContent(const HostNetworkSnapshot& snapshot,
                                              const std::vector<CustomNetworkConfig>& customNetworks,
                                              const std::set<std::string>& bridgeable, std::string_view searchText);

inline constexpr std::string_view kNoCustomNetworks = "No custom networks.";
inline constexpr std::string_view kNoVLANInterfaces = "No VLAN interfaces.";
inline constexpr std::string_view kReadingInterfaces = "Reading interfaces…";
inline constexpr std::string_view kNetworkSettingsURL = "x-apple.systempreferences:com.apple.Network-Settings.extension";

// The members of a bridge that are VM ports; 0 for every other kind.
int vmPortCount(const HostInterface& interface);
std::string_view interfaceSymbol(HostInterfaceKind kind);
std::string_view interfaceKindLabel(HostInterfaceKind kind);
std::string networkRowSubtitle(const HostInterface& interface);
std::string_view customNetworkSymbol(CustomNetworkConfig::NetworkMode mode);
// "10.0.5.0/24 · Shared (NAT) · 2 VMs"; the subnet part without a cidr, the
// count without VMs.
std::string customNetworkSubtitle(const std::optional<std::string>& cidr, CustomNetworkConfig::NetworkMode mode,
                                  int vmCount);
// The VMs whose primary or another adapter bridges onto that interface,
// each once, in library order.
std::vector<std::string> bridgedVMNames(const std::vector<NetworkVM>& vms, std::string_view bsdName);
std::string vlanDeletionTitle(const HostInterface& vlan);
std::string vlanDeletionMessage(const HostInterface& vlan, const std::vector<std::string>& bridgedNames);

// ---- The interface detail ------------------------------------------------------

std::string interfaceUnavailableDescription(std::string_view bsdName);
// Kind label, " · ", BSD name and " · active" when active.
std::string interfaceHeaderLine(const HostInterface& interface);
// The interfaces whose VLAN parent is this one, by BSD name with numbers
// compared by value (en2 before en10).
std::vector<HostInterface> childInterfaces(const HostNetworkSnapshot& snapshot, std::string_view bsdName);
// The comparison above: digit runs by value, the rest case-insensitively.
bool naturalLess(std::string_view a, std::string_view b);
// "VLAN 100" of a child with a tag; "—" for a missing tag or parent.
std::string dashIfMissing(const std::optional<std::string>& text);

// ---- The port group ------------------------------------------------------------

enum class StatusColour { secondary, green, blue, orange, red };
StatusColour runStateColour(runtime::VMRuntimeState state);

struct BridgeClass {
    enum class Kind { bridged, custom, nat, hostOnly };
    Kind kind = Kind::hostOnly;
    std::string uplink;  // bridged
    UUID id;             // custom
    std::string name;    // custom
    bool hostOnly = false;
    // "Bridged · en0", "Custom · Lab (NAT)", "Shared (NAT)", "Host-Only".
    std::string label() const;
};

struct AttachedNIC {
    UUID id;
    std::string vmName;
    NICConfig::Mode mode = NICConfig::Mode::nat;
    std::string mac;
    std::optional<std::string> ip;
    std::optional<std::string> member;
    StatusColour dotColor = StatusColour::secondary;
    VMConfig config;
};

struct TopologyVMPort {
    UUID id;
    std::string title;
    std::optional<std::string> ip;
    std::optional<std::string> mac;
    std::optional<std::string> member;
    StatusColour color = StatusColour::secondary;
    std::optional<VMConfig> config;
};

struct TopologyUplink {
    UUID id;
    std::string title;
    std::optional<std::string> bsdName;
    std::optional<std::string> parentBSDName;
    std::optional<std::int64_t> vlanID;
    std::optional<std::string> gateway;
    std::optional<std::string> hostIP;
    bool isNAT = false;
};

// "NAT", "Bridged", "Custom".
std::string_view adapterModeLabel(NICConfig::Mode mode);
// The present texts joined with " · "; "—" when none is.
std::string detailLine(const std::vector<std::optional<std::string>>& parts);
// The larger of the two, and 1 when both are 0.
int topologyRowCount(std::size_t vmPorts, std::size_t uplinks);
// "1 VM port", "3 VM ports".
std::string vmPortCountText(std::size_t count);

// The lines of the two topology cards, top to bottom.
std::vector<std::string> vmPortCardLines(const TopologyVMPort& port);
std::vector<std::string> uplinkCardLines(const TopologyUplink& uplink);

// The port group's computations over one set of the library's values.
class PortGroupModel {
public:
    // `guestAddress`: the first IPv4 address the guest reported for a MAC
    // (none: the inventory alone).
    PortGroupModel(const HostNetworkSnapshot& snapshot, const std::vector<NetworkVM>& vms,
                   const std::vector<CustomNetworkConfig>& customNetworks,
                   std::function<std::optional<std::string>(const std::string& mac)> guestAddress);

    BridgeClass bridgeClass(const HostInterface& bridge) const;
    std::vector<AttachedNIC> attachedNICs(const HostInterface& bridge, const BridgeClass& cls) const;
    std::optional<std::string> ipAddressForMAC(std::string_view mac) const;
    std::vector<std::string> uplinkMembers(const HostInterface& bridge) const;
    std::vector<std::string> unclaimedVMPorts(const HostInterface& bridge, const std::vector<AttachedNIC>& attached) const;
    std::vector<TopologyVMPort> topologyVMPorts(const HostInterface& bridge, const BridgeClass& cls) const;
    std::vector<TopologyUplink> topologyUplinks(const HostInterface& bridge, const BridgeClass& cls) const;
    TopologyUplink uplinkRecord(std::string_view bsdName) const;
    // The MAC the bridge learned behind that member, as stored.
    std::optional<std::string> macBehindPort(const HostInterface& bridge, std::string_view member) const;

private:
    const HostNetworkSnapshot& snapshot_;
    const std::vector<NetworkVM>& vms_;
    const std::vector<CustomNetworkConfig>& customNetworks_;
    std::function<std::optional<std::string>(const std::string& mac)> guestAddress_;
};

}  // namespace corvane::app
