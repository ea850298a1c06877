// A value snapshot of this machine's own network interfaces: physical ports,
// VLAN interfaces, the bridges that carry VMs (port groups), bridges the
// system configured, the VMs' host ports, and the addresses seen per MAC
// address. Built in one pass from the interface listing, the ARP table and
// the DHCP server's lease file; never changed afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/date.h"

namespace corvane::netconfig {
struct NetworkInterfaceInfo;
}

namespace corvane::app {

enum class HostInterfaceKind { wifi, ethernet, thunderbolt, vlan, bridge, hostBridge, vmenet, loopback, other };

// The raw value ("wifi", ..., "hostBridge", ...) and back; none for any other text.
std::string_view rawValue(HostInterfaceKind kind);
std::optional<HostInterfaceKind> hostInterfaceKind(std::string_view raw);

// One address a bridge learned, and the member port it learned it on.
struct BridgeCacheEntry {
    std::string mac;
    std::string member;
    friend bool operator==(const BridgeCacheEntry&, const BridgeCacheEntry&) = default;
};

struct HostInterface {
    std::string bsdName;
    HostInterfaceKind kind = HostInterfaceKind::other;
    std::string displayName;
    std::optional<std::string> mac;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    bool isUp = false;
    bool isActive = false;
    std::optional<long long> vlanTag;
    std::optional<std::string> vlanParent;
    std::vector<std::string> bridgeMembers;
    std::vector<BridgeCacheEntry> addressCache;

    const std::string& id() const { return bsdName; }
    friend bool operator==(const HostInterface&, const HostInterface&) = default;
};

// Six groups of two lower-case hexadecimal digits joined by ":" ("1,2:4a:b:c:d:e"
// gives "02:4a:0b:0c:0d:0e"); text that doesn't hold exactly six valid groups
// (a group that isn't one or two hexadecimal digits spoils it) comes back
// only lower-cased.
std::string normalizedMACAddress(std::string_view text);
// The same, none when the text isn't a MAC address.
std::optional<std::string> parsedMACAddress(std::string_view text);

struct HostNetworkSnapshot {
    std::vector<HostInterface> interfaces;
    std::map<std::string, std::string> ipByMAC;
    std::map<std::string, std::string> arpInterfaceByMAC;
    Date capturedAt;

    // Runs the tools one after the other on the calling thread (never the
    // main one); each is given at most 10 s.
    static HostNetworkSnapshot capture();

    // The steps of the capture.
    // The tool's standard output (standard error thrown away); empty when it
    // can't start. Cut off after `timeoutSeconds`.
    static std::string runCommand(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                  double timeoutSeconds = 10);
    static std::vector<HostInterface> parseIfconfig(std::string_view output);
    static HostInterfaceKind kindForInterfaceName(std::string_view bsdName);
    // Display names and kinds from the system configuration's interfaces
    // (none: nothing changes).
    static void applySystemConfiguration(std::vector<HostInterface>& interfaces,
                                         const std::optional<std::vector<netconfig::NetworkInterfaceInfo>>& system);
    // The leases of the lease file under the system root.
    static std::vector<std::pair<std::string, std::string>> parseDHCPLeases(const std::vector<std::string>& bridgeAddresses);
    // The same over the lease file's text (none: unreadable).
    static std::vector<std::pair<std::string, std::string>> parseDHCPLeaseText(
        const std::vector<std::string>& bridgeAddresses, const std::optional<std::string>& text);
    struct ARPEntry {
        std::string mac;
        std::string address;
        std::optional<std::string> interface;
        friend bool operator==(const ARPEntry&, const ARPEntry&) = default;
    };
    static std::vector<ARPEntry> parseARPTable(std::string_view output);

    // Builds the snapshot from the tools' outputs (the capture's steps 3 to
    // 5); `verbose` gives a bridge's verbose listing.
    struct Sources {
        std::string ifconfig;
        std::map<std::string, std::string> verbose;
        std::optional<std::vector<netconfig::NetworkInterfaceInfo>> system;
        std::optional<std::string> leases;
        std::string arp;
    };
    static HostNetworkSnapshot assemble(const Sources& sources);

    // Queries.
    std::optional<HostInterface> interfaceNamed(std::string_view bsdName) const;
    std::optional<std::pair<HostInterface, std::string>> bridgeForMAC(std::string_view mac) const;
    std::optional<std::pair<HostInterface, std::optional<std::string>>> bridgeAttachment(std::string_view mac) const;
    std::vector<HostInterface> physicalInterfaces() const;
    std::vector<HostInterface> vlanInterfaces() const;
    std::vector<HostInterface> bridges() const;
    std::vector<HostInterface> hostBridges() const;
    std::optional<HostInterface> portGroupBridge(std::string_view bsdName) const;
    std::string interfaceLabel(std::string_view bsdName) const;
};

// The absolute tool path of the interface listing, run through the tool table.
inline constexpr std::string_view kIfconfigTool = "/sbin/ifconfig";

}  // namespace corvane::app
