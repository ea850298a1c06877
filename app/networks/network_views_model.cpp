/*
 * Turns a snapshot of the host's interfaces, the VMs' configurations and the custom networks into
 * text, rows and records that a view can show. The free functions depend on their arguments alone
 * and return new values. For a port group the caller first gets a class from bridgeClass and hands
 * it to attachedNICs, topologyVMPorts and topologyUplinks, which trust it and do not work it out
 * again. Throughout, isVMPortName decides which members of a bridge are VM ports and which are
 * uplinks.
 */
#include "app/networks/network_views_model.h"

#include <algorithm>
#include <cctype>

namespace corvane::app {

namespace {

// Wrapped in std::string wherever it is joined with +, since a string and a string_view have no
// common + operator there.
constexpr std::string_view kDot = " · ";

// Folds byte by byte, so in the default C locale letters outside ASCII keep their case. The cast
// to unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string lowered(std::string_view text)
{
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool containsFolded(std::string_view text, std::string_view query)
{
    return lowered(text).find(lowered(query)) != std::string::npos;
}

// The separator depends on whether there is text already, not on the position, so empty parts at
// the front leave no separator behind: "", "a", "b" become "a", separator, "b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string result;
    for (const auto& part : parts) {
        if (!result.empty()) result += separator;
        result += part;
    }
    return result;
}

// Adds a plain "s" for every count but 1: "0 VMs", "1 VM", "2 VMs". It suits only nouns with a
// regular plural.
std::string plural(long long count, std::string_view noun)
{
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// The first three of exactly four dot-separated parts (empty parts dropped).
std::optional<std::string> threePartPrefix(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes the size itself: after a final dot, start equals the size, which find and
    // substr both accept, and the empty last piece is dropped.
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return std::nullopt;
    return parts[0] + "." + parts[1] + "." + parts[2];
}

// A common shape for the primary adapter, which the configuration keeps in separate fields, and
// the additional ones, which it keeps in a list.
struct Adapter {
    NICConfig::Mode mode;
    std::string mac;
    std::optional<std::string> bridgedInterface;
    std::optional<UUID> networkID;
};

// The primary adapter comes first and is present for every configuration, so the result is never
// empty.
std::vector<Adapter> adaptersOf(const VMConfig& config)
{
    std::vector<Adapter> adapters{{config.primaryNetworkMode, config.macAddress, config.bridgedInterface,
                                   config.primaryNetworkID}};
    for (const auto& nic : config.additionalNICs)
        adapters.push_back({nic.mode, nic.macAddress, nic.bridgedInterface, nic.networkID});
    return adapters;
}

}  // namespace

bool isVMPortName(std::string_view bsdName) { return bsdName.starts_with("vmenet") || bsdName.starts_with("feth"); }

// ---- The sidebar ---------------------------------------------------------------

std::string trimmedOfBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // Cannot fail: the early return above has dealt with text made of blanks alone, so at least
    // one other character exists and last is not before first.
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Expects a query that is already trimmed; networksSidebarContent does that once for all sections.
// A hit in either the display name or the BSD name is enough.
bool interfaceMatchesSearch(const HostInterface& interface, std::string_view query)
{
    return query.empty() || containsFolded(interface.displayName, query) || containsFolded(interface.bsdName, query);
}

bool customNetworkMatchesSearch(const CustomNetworkConfig& network, std::string_view query)
{
    return query.empty() || containsFolded(network.name, query);
}

NetworksSidebarContent networksSidebarContent(const HostNetworkSnapshot& snapshot,
                                              const std::vector<CustomNetworkConfig>& customNetworks,
                                              const std::set<std::string>& bridgeable, std::string_view searchText)
{
    const std::string query = trimmedSearchText(searchText);
    NetworksSidebarContent content;
    for (const auto& network : customNetworks)
        if (customNetworkMatchesSearch(network, query)) content.customNetworks.push_back(network);
    for (const auto& vlan : snapshot.vlanInterfaces())
        if (interfaceMatchesSearch(vlan, query)) content.vlans.push_back(vlan);
    auto physical = snapshot.physicalInterfaces();
    // Host bridges join the physical interfaces and come after them, so both pass through the same
    // filter below.
    for (auto& bridge : snapshot.hostBridges()) physical.push_back(std::move(bridge));
    // Only this section needs the name to be in the bridgeable set, so an empty set empties it and
    // leaves the others as they are.
    for (const auto& interface : physical)
        if (bridgeable.contains(interface.bsdName) && interfaceMatchesSearch(interface, query))
            content.physical.push_back(interface);
    for (const auto& bridge : snapshot.bridges())
        if (interfaceMatchesSearch(bridge, query)) content.portGroups.push_back(bridge);
    // Taken from the snapshot and not from the filtered lists, so a search without hits is not
    // mistaken for an inventory that is still empty.
    content.readingInterfaces = snapshot.interfaces.empty();
    return content;
}

// Members en0, vmenet0 and vmenet1 count as 2, since en0 is an uplink.
int vmPortCount(const HostInterface& interface)
{
    if (interface.kind != HostInterfaceKind::bridge) return 0;
    return static_cast<int>(std::count_if(interface.bridgeMembers.begin(), interface.bridgeMembers.end(),
                                          [](const std::string& member) { return isVMPortName(member); }));
}

std::string_view interfaceSymbol(HostInterfaceKind kind)
{
    switch (kind) {
    case HostInterfaceKind::wifi: return "wifi";
    case HostInterfaceKind::ethernet: return "cable.connector";
    case HostInterfaceKind::thunderbolt: return "bolt.horizontal";
    case HostInterfaceKind::vlan: return "rectangle.connected.to.line.below";
    case HostInterfaceKind::bridge: return "point.3.connected.trianglepath.dotted";
    case HostInterfaceKind::hostBridge: return "arrow.triangle.branch";
    case HostInterfaceKind::vmenet: return "macwindow";
    case HostInterfaceKind::loopback: return "arrow.triangle.2.circlepath";
    case HostInterfaceKind::other: return "network";
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case; a
    // value that matches none ends here.
    return "network";
}

// The two bridge kinds read differently to the user: bridge is a "Port Group", while hostBridge is
// the plain "Bridge".
std::string_view interfaceKindLabel(HostInterfaceKind kind)
{
    switch (kind) {
    case HostInterfaceKind::wifi: return "Wi-Fi";
    case HostInterfaceKind::ethernet: return "Ethernet";
    case HostInterfaceKind::thunderbolt: return "Thunderbolt";
    case HostInterfaceKind::vlan: return "VLAN";
    case HostInterfaceKind::bridge: return "Port Group";
    case HostInterfaceKind::hostBridge: return "Bridge";
    case HostInterfaceKind::vmenet: return "VM Port";
    case HostInterfaceKind::loopback: return "Loopback";
    case HostInterfaceKind::other: return "Interface";
    }
    return "Interface";
}

std::string networkRowSubtitle(const HostInterface& interface)
{
    // Tested before the addresses, so a VLAN shows its tag and parent even when it has an IPv4
    // address: "VLAN 42 on en0 · vlan0". A missing tag or parent becomes "?".
    if (interface.kind == HostInterfaceKind::vlan)
        return "VLAN " + (interface.vlanTag ? std::to_string(*interface.vlanTag) : std::string("?")) + " on " +
               interface.vlanParent.value_or("?") + std::string(kDot) + interface.bsdName;
    // Without an address a bridge reads "Bridged · bridge100" and another interface shows just its
    // BSD name. This also guards the front() below, which needs a list that is not empty.
    if (interface.ipv4.empty())
        return interface.kind == HostInterfaceKind::bridge ? "Bridged" + std::string(kDot) + interface.bsdName
                                                           : interface.bsdName;
    return interface.ipv4.front() + std::string(kDot) + interface.bsdName;
}

std::string_view customNetworkSymbol(CustomNetworkConfig::NetworkMode mode)
{
    return mode == CustomNetworkConfig::NetworkMode::hostOnly ? "lock.shield" : "network.badge.shield.half.filled";
}

std::string customNetworkSubtitle(const std::optional<std::string>& cidr, CustomNetworkConfig::NetworkMode mode,
                                  int vmCount)
{
    std::vector<std::string> parts;
    if (cidr) parts.push_back(*cidr);
    parts.emplace_back(mode == CustomNetworkConfig::NetworkMode::hostOnly ? "Host Only" : "Shared (NAT)");
    // A count of zero adds no part, so the line ends with the mode.
    if (vmCount >= 1) parts.push_back(plural(vmCount, "VM"));
    return joined(parts, kDot);
}

std::vector<std::string> bridgedVMNames(const std::vector<NetworkVM>& vms, std::string_view bsdName)
{
    std::vector<std::string> names;
    for (const auto& vm : vms) {
        // An adapter without a bridged interface holds an empty optional, which never equals a
        // name. The results for all adapters are merged into one flag, so a VM with two adapters
        // on the interface is named once.
        bool bridged = vm.config.primaryNetworkMode == NICConfig::Mode::bridged && vm.config.bridgedInterface == bsdName;
        for (const auto& nic : vm.config.additionalNICs)
            bridged = bridged || (nic.mode == NICConfig::Mode::bridged && nic.bridgedInterface == bsdName);
        if (bridged) names.push_back(vm.config.name);
    }
    return names;
}

std::string vlanDeletionTitle(const HostInterface& vlan) { return "Delete “" + vlan.displayName + "”?"; }

std::string vlanDeletionMessage(const HostInterface& vlan, const std::vector<std::string>& bridgedNames)
{
    // Ends with a space because one of the two sentences below is always appended.
    std::string message = "This removes the " + vlan.bsdName +
                          " interface from macOS — the same as deleting it in System Settings → Network → Manage "
                          "Virtual Interfaces. ";
    if (bridgedNames.empty()) return message + "No VMs are bridged onto it.";
    return message + plural(static_cast<long long>(bridgedNames.size()), "VM") +
           " bridged onto it will fail to start until you pick another interface: " + joined(bridgedNames, ", ") + ".";
}

// ---- The interface detail ------------------------------------------------------

std::string interfaceUnavailableDescription(std::string_view bsdName)
{
    return std::string(bsdName) + " is no longer present. Refresh the interface list.";
}

std::string interfaceHeaderLine(const HostInterface& interface)
{
    std::string line = std::string(interfaceKindLabel(interface.kind)) + std::string(kDot) + interface.bsdName;
    if (interface.isActive) line += std::string(kDot) + "active";
    return line;
}

// Walks both names with separate indexes, because equal numbers may be written with different
// lengths. It returns false for equal names, as a sort comparison must.
bool naturalLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        if (digitA && digitB) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            // Leading zeros are removed but one digit is always kept, so "000" becomes "0" and
            // equals "0".
            auto numberA = a.substr(i, endA - i), numberB = b.substr(j, endB - j);
            while (numberA.size() > 1 && numberA.front() == '0') numberA.remove_prefix(1);
            while (numberB.size() > 1 && numberB.front() == '0') numberB.remove_prefix(1);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // order as text does. So en2 comes before en10, as 1 digit is fewer than 2, and no
            // conversion to an integer can overflow.
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
            if (numberA != numberB) return numberA < numberB;
            // Each index moves to the end of its own run: after "007" and "7" one has advanced by
            // three and the other by one.
            i = endA;
            j = endB;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first: "en" before
    // "en0". When both are used up, 0 < 0 gives false.
    return a.size() - i < b.size() - j;
}

std::vector<HostInterface> childInterfaces(const HostNetworkSnapshot& snapshot, std::string_view bsdName)
{
    std::vector<HostInterface> children;
    for (const auto& interface : snapshot.interfaces)
        if (interface.vlanParent == bsdName) children.push_back(interface);
    // Names that compare as equal, such as "en1" and "en01", keep the snapshot's order because the
    // sort is stable.
    std::stable_sort(children.begin(), children.end(),
                     [](const HostInterface& a, const HostInterface& b) { return naturalLess(a.bsdName, b.bsdName); });
    return children;
}

std::string dashIfMissing(const std::optional<std::string>& text) { return text ? *text : "—"; }

// ---- The port group ------------------------------------------------------------

StatusColour runStateColour(runtime::VMRuntimeState state)
{
    using S = runtime::VMRuntimeState;
    // States without a case of their own share blue through the default, so a state added to the
    // enumeration gets that colour without any change here.
    switch (state) {
    case S::stopped: return StatusColour::secondary;
    case S::running: return StatusColour::green;
    case S::paused:
    case S::suspended: return StatusColour::orange;
    case S::error:
    case S::unresponsive: return StatusColour::red;
    default: return StatusColour::blue;
    }
}

// Reads just the fields that bridgeClass fills for the kind: uplink for bridged, name and hostOnly
// for custom.
std::string BridgeClass::label() const
{
    switch (kind) {
    case Kind::bridged: return "Bridged" + std::string(kDot) + uplink;
    case Kind::custom: return "Custom" + std::string(kDot) + name + (hostOnly ? " (Host Only)" : " (NAT)");
    case Kind::nat: return "Shared (NAT)";
    case Kind::hostOnly: return "Host-Only";
    }
    return {};
}

std::string_view adapterModeLabel(NICConfig::Mode mode)
{
    switch (mode) {
    case NICConfig::Mode::nat: return "NAT";
    case NICConfig::Mode::bridged: return "Bridged";
    case NICConfig::Mode::vmnet: return "Custom";
    }
    return "NAT";
}

std::string detailLine(const std::vector<std::optional<std::string>>& parts)
{
    std::vector<std::string> present;
    for (const auto& part : parts)
        if (part) present.push_back(*part);
    return present.empty() ? "—" : joined(present, kDot);
}

int topologyRowCount(std::size_t vmPorts, std::size_t uplinks)
{
    return static_cast<int>(std::max<std::size_t>({vmPorts, uplinks, 1}));
}

std::string vmPortCountText(std::size_t count) { return plural(static_cast<long long>(count), "VM port"); }

std::vector<std::string> vmPortCardLines(const TopologyVMPort& port)
{
    std::vector<std::string> lines{port.title};
    if (port.ip) lines.push_back(*port.ip);
    if (port.mac) lines.push_back(*port.mac);
    return lines;
}

std::vector<std::string> uplinkCardLines(const TopologyUplink& uplink)
{
    std::vector<std::string> lines{uplink.title};
    if (uplink.bsdName)
        lines.push_back(*uplink.bsdName + (uplink.parentBSDName ? " (Parent: " + *uplink.parentBSDName + ")" : ""));
    if (uplink.vlanID) lines.push_back("VLAN " + std::to_string(*uplink.vlanID));
    if (uplink.hostIP) lines.push_back(*uplink.hostIP);
    if (uplink.isNAT && uplink.gateway) lines.push_back("Gateway " + *uplink.gateway);
    return lines;
}

// The first three arguments are kept by reference, so they must outlive the model and temporaries
// must not be passed. The callback is the model's own.
PortGroupModel::PortGroupModel(const HostNetworkSnapshot& snapshot, const std::vector<NetworkVM>& vms,
                               const std::vector<CustomNetworkConfig>& customNetworks,
                               std::function<std::optional<std::string>(const std::string& mac)> guestAddress)
    : snapshot_(snapshot), vms_(vms), customNetworks_(customNetworks), guestAddress_(std::move(guestAddress))
{
}

// The order of the tests sets the class: an uplink member outweighs any address, a bridge with
// neither is host-only, and only one with an address is compared with the custom networks.
BridgeClass PortGroupModel::bridgeClass(const HostInterface& bridge) const
{
    BridgeClass cls;
    // The first member that is not a VM port decides. With vmenet0 and en0 the class is bridged
    // with uplink en0; further uplinks are not recorded here, but uplinkMembers returns them all.
    for (const auto& member : bridge.bridgeMembers)
        if (!isVMPortName(member)) {
            cls.kind = BridgeClass::Kind::bridged;
            cls.uplink = member;
            return cls;
        }
    if (bridge.ipv4.empty()) {
        cls.kind = BridgeClass::Kind::hostOnly;
        return cls;
    }
    // NAT is the provisional answer and stands unless a custom network matches below.
    cls.kind = BridgeClass::Kind::nat;
    const auto address = threePartPrefix(bridge.ipv4.front());
    for (const auto& network : customNetworks_) {
        if (!network.ipv4Subnet || network.ipv4Subnet->empty()) continue;
        const auto subnet = threePartPrefix(*network.ipv4Subnet);
        if (subnet && address && *subnet == *address) {
            cls.kind = BridgeClass::Kind::custom;
            cls.id = network.id;
            cls.name = network.name;
            cls.hostOnly = network.mode == CustomNetworkConfig::NetworkMode::hostOnly;
            return cls;
        }
    }
    return cls;
}

std::optional<std::string> PortGroupModel::ipAddressForMAC(std::string_view mac) const
{
    const std::string normalized = normalizedMACAddress(mac);
    // Calling an empty std::function throws, hence the outer test. An address reported by the
    // guest goes before the inventory's, which is consulted only when the guest gave none.
    if (guestAddress_)
        if (auto address = guestAddress_(normalized)) return address;
    if (auto it = snapshot_.ipByMAC.find(normalized); it != snapshot_.ipByMAC.end()) return it->second;
    return std::nullopt;
}

// Decides for each adapter of each active VM by the strongest evidence at hand: first this
// bridge's address cache, then any bridge where the inventory sees the MAC, and last the adapter's
// configured mode. A VM with several adapters on the bridge appears once for each.
std::vector<AttachedNIC> PortGroupModel::attachedNICs(const HostInterface& bridge, const BridgeClass& cls) const
{
    std::vector<AttachedNIC> attached;
    for (const auto& vm : vms_) {
        if (!runtime::isActiveRunState(vm.state)) continue;
        for (const auto& adapter : adaptersOf(vm.config)) {
            const std::string mac = normalizedMACAddress(adapter.mac);
            std::optional<std::string> member;
            for (const auto& entry : bridge.addressCache)
                if (entry.mac == mac) {
                    member = entry.member;
                    break;
                }
            // Only the address cache supplies a member. An adapter attached on the other evidence
            // below keeps it empty, and so claims no port in unclaimedVMPorts.
            bool isAttached = member.has_value();
            if (!isAttached) {
                if (const auto seen = snapshot_.bridgeAttachment(mac)) {
                    // A MAC the inventory sees on another bridge is never
                    // shown on this one.
                    isAttached = seen->first.bsdName == bridge.bsdName;
                } else {
                    // Reached only when no bridge is known for the MAC, so the configuration has
                    // to decide. For a custom class the adapter must use vmnet mode and carry the
                    // same network id; a host-only bridge has nothing to compare and attaches
                    // none.
                    switch (cls.kind) {
                    case BridgeClass::Kind::nat: isAttached = adapter.mode == NICConfig::Mode::nat; break;
                    case BridgeClass::Kind::custom:
                        isAttached = adapter.mode == NICConfig::Mode::vmnet && adapter.networkID == cls.id;
                        break;
                    case BridgeClass::Kind::bridged:
                        isAttached = adapter.mode == NICConfig::Mode::bridged && adapter.bridgedInterface == cls.uplink;
                        break;
                    case BridgeClass::Kind::hostOnly: break;
                    }
                }
            }
            if (!isAttached) continue;
            // The values are given by position, so they must follow the order of the fields in
            // AttachedNIC.
            attached.push_back({UUID::random(), vm.config.name, adapter.mode, mac, ipAddressForMAC(mac), member,
                                runStateColour(vm.state), vm.config});
        }
    }
    return attached;
}

std::vector<std::string> PortGroupModel::uplinkMembers(const HostInterface& bridge) const
{
    std::vector<std::string> members;
    for (const auto& member : bridge.bridgeMembers)
        if (!isVMPortName(member)) members.push_back(member);
    return members;
}

// With members en0, vmenet0 and vmenet1 and one adapter that claims vmenet0, the result is
// vmenet1. The order is that of the bridge's members.
std::vector<std::string> PortGroupModel::unclaimedVMPorts(const HostInterface& bridge,
                                                          const std::vector<AttachedNIC>& attached) const
{
    std::set<std::string> claimed;
    for (const auto& nic : attached)
        if (nic.member) claimed.insert(*nic.member);
    std::vector<std::string> ports;
    for (const auto& member : bridge.bridgeMembers)
        if (isVMPortName(member) && !claimed.contains(member)) ports.push_back(member);
    return ports;
}

// The first cache entry for the member wins when several MACs were learned behind one port.
std::optional<std::string> PortGroupModel::macBehindPort(const HostInterface& bridge, std::string_view member) const
{
    for (const auto& entry : bridge.addressCache)
        if (entry.member == member) return entry.mac;
    return std::nullopt;
}

// Adapters of known VMs come first, under the VM's name. Ports nobody claimed follow under their
// own port name, in the secondary colour and without a configuration.
std::vector<TopologyVMPort> PortGroupModel::topologyVMPorts(const HostInterface& bridge, const BridgeClass& cls) const
{
    const auto attached = attachedNICs(bridge, cls);
    std::vector<TopologyVMPort> ports;
    for (const auto& nic : attached)
        ports.push_back({UUID::random(), nic.vmName, nic.ip, nic.mac, nic.member, nic.dotColor, nic.config});
    for (const auto& port : unclaimedVMPorts(bridge, attached)) {
        const auto mac = macBehindPort(bridge, port);
        // The address look-up needs a MAC, so a port with no cache entry gets neither.
        ports.push_back({UUID::random(), port, mac ? ipAddressForMAC(*mac) : std::nullopt, mac, port,
                         StatusColour::secondary, std::nullopt});
    }
    return ports;
}

std::vector<TopologyUplink> PortGroupModel::topologyUplinks(const HostInterface& bridge, const BridgeClass& cls) const
{
    std::vector<TopologyUplink> uplinks;
    // The bridge's own first address serves as the gateway. The test for an empty list must come
    // first, since front() on one is undefined.
    const auto gateway = bridge.ipv4.empty() ? std::nullopt : std::optional<std::string>(bridge.ipv4.front());
    switch (cls.kind) {
    case BridgeClass::Kind::hostOnly: break;
    case BridgeClass::Kind::nat:
        // Filled by position: the gateway is the sixth field, after the VLAN id and before the
        // host address, and the last one marks the record as NAT.
        uplinks.push_back({UUID::random(), "NAT", std::nullopt, std::nullopt, std::nullopt, gateway, std::nullopt, true});
        break;
    case BridgeClass::Kind::custom:
        // A host-only custom network gets no uplink, the same as the host-only class.
        if (!cls.hostOnly)
            uplinks.push_back({UUID::random(), "NAT" + std::string(kDot) + cls.name, std::nullopt, std::nullopt,
                               std::nullopt, gateway, std::nullopt, true});
        break;
    case BridgeClass::Kind::bridged:
        // Adds one record for each uplink member, not just for the one stored in the class.
        for (const auto& member : uplinkMembers(bridge)) uplinks.push_back(uplinkRecord(member));
        break;
    }
    return uplinks;
}

TopologyUplink PortGroupModel::uplinkRecord(std::string_view bsdName) const
{
    TopologyUplink uplink;
    uplink.id = UUID::random();
    uplink.bsdName = std::string(bsdName);
    const auto interface = snapshot_.interfaceNamed(bsdName);
    uplink.title = interface ? interface->displayName : std::string(bsdName);
    // A member the snapshot does not know still gets a record, with its BSD name as the title and
    // the remaining details left empty.
    if (!interface) return uplink;
    if (interface->kind == HostInterfaceKind::vlan) {
        uplink.parentBSDName = interface->vlanParent;
        uplink.vlanID = interface->vlanTag;
    }
    // The host's address is filled in for Wi-Fi and Ethernet alone, so a VLAN uplink shows its
    // parent and tag but no address, even when it has one.
    if ((interface->kind == HostInterfaceKind::wifi || interface->kind == HostInterfaceKind::ethernet) &&
        !interface->ipv4.empty())
        uplink.hostIP = interface->ipv4.front();
    return uplink;
}

}  // namespace corvane::app
