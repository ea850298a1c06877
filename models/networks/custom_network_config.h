// A custom virtual network that the Mac hosts for VMs, with its port
// forwards, fixed DHCP addresses, firewall and the hand-over data of its
// live instance. The list of all of them is networks.json
// (custom_network_library.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"
#include "models/networks/firewall_rule.h"

namespace corvane {

// A fixed IPv4 address handed by the network's DHCP server to one adapter.
struct DHCPReservation {
    UUID id;
    // Ethernet address of the VM adapter, in the form NICConfig uses.
    std::string macAddress;
    // Dotted IPv4 address.
    std::string ipAddress;

    CORVANE_RECORD(DHCPReservation)
};

// A forward from a port on the Mac to a VM inside the network.
struct NetworkPortForwardRule {
    enum class Proto { tcp, udp };

    UUID id;
    Proto proto = Proto::tcp;
    std::uint16_t externalPort = 0;
    std::string internalAddress;
    std::uint16_t internalPort = 0;

    CORVANE_RECORD(NetworkPortForwardRule)
};

// Nothing here has a default on reading: every required key must be
// present, and a missing service switch is an error, never "on".
struct CustomNetworkConfig {
    enum class NetworkMode { shared, hostOnly };

    UUID id;
    std::string name;
    NetworkMode mode = NetworkMode::shared;
    // Fixed IPv4 network address (host-only networks); none lets macOS choose.
    std::optional<std::string> ipv4Subnet;
    // Dotted netmask of ipv4Subnet; none means 255.255.255.0.
    std::optional<std::string> ipv4Mask;
    std::optional<std::string> ipv6Prefix;
    std::optional<std::uint8_t> ipv6PrefixLength;
    std::optional<std::int64_t> mtu;
    // Each switch, when false, turns that service of the platform network
    // off; true leaves the platform's default in place.
    bool nat44Enabled = true;
    bool nat66Enabled = true;
    bool dhcpEnabled = true;
    bool dnsProxyEnabled = true;
    bool routerAdvertisementEnabled = true;
    // BSD name of the uplink interface; none for the platform's choice.
    std::optional<std::string> externalInterface;
    std::vector<NetworkPortForwardRule> portForwards;
    std::vector<DHCPReservation> dhcpReservations;
    std::optional<NetworkFirewallPolicy> firewall;
    // The platform's serialization of the live instance, opaque here; with
    // it another process joins that same instance.
    std::optional<Bytes> serializedNetwork;
    // The process that created the instance serializedNetwork describes.
    std::optional<std::int32_t> serializedByPID;

    // The network the service creates on its first run: an ordinary entry
    // with a fixed identifier that the application knows too.
    static UUID defaultNetworkID();
    static CustomNetworkConfig defaultNetwork();

    // Equality covers the hand-over data too: two definitions that differ
    // only in serializedNetwork or serializedByPID are different.
    CORVANE_RECORD(CustomNetworkConfig)
};

inline constexpr std::string_view kDefaultNetworkIDText = "D3E7A11C-0DE5-4A7E-9C1D-000000000D01";
inline constexpr std::string_view kDefaultNetworkName = "Default Corvane Network";

// Raw texts, matched exactly. enumName gives the raw value, enumFromName the
// case of a raw value (none for any other text), `names` every case in order.
template <>
struct EnumTraits<CustomNetworkConfig::NetworkMode> {
    static constexpr std::array<std::pair<CustomNetworkConfig::NetworkMode, std::string_view>, 2>
        names{{
            {CustomNetworkConfig::NetworkMode::shared, "shared"},
            {CustomNetworkConfig::NetworkMode::hostOnly, "hostOnly"},
        }};
};

template <>
struct EnumTraits<NetworkPortForwardRule::Proto> {
    static constexpr std::array<std::pair<NetworkPortForwardRule::Proto, std::string_view>, 2>
        names{{
            {NetworkPortForwardRule::Proto::tcp, "tcp"},
            {NetworkPortForwardRule::Proto::udp, "udp"},
        }};
};

}  // namespace corvane
