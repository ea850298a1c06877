/*
 * Ties each JSON key of a custom network, its port forwards and its DHCP reservations to a struct
 * member, and builds the default network entry. One table per record serves both reading and
 * writing, so a key string is part of the file format: after renaming a required one, existing
 * networks no longer decode. The default entry is an ordinary value that differs from others only
 * in its fixed identifier and contents.
 */
#include "models/networks/custom_network_config.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(DHCPReservation,
    field("id", &DHCPReservation::id),
    field("macAddress", &DHCPReservation::macAddress),
    field("ipAddress", &DHCPReservation::ipAddress))

CORVANE_DEFINE_RECORD(NetworkPortForwardRule,
    field("id", &NetworkPortForwardRule::id),
    field("proto", &NetworkPortForwardRule::proto),
    field("externalPort", &NetworkPortForwardRule::externalPort),
    field("internalAddress", &NetworkPortForwardRule::internalAddress),
    field("internalPort", &NetworkPortForwardRule::internalPort))

UUID CustomNetworkConfig::defaultNetworkID() {
    // The parse result is dereferenced unchecked, which relies on kDefaultNetworkIDText staying a
    // well-formed UUID. The static parses it once, on the first call.
    static const UUID id = *UUID::parse(kDefaultNetworkIDText);
    return id;
}

// Optionals and lists not assigned here stay empty, so the address range, MTU and uplink are left
// to the platform. Repeated calls give equal values.
CustomNetworkConfig CustomNetworkConfig::defaultNetwork() {
    CustomNetworkConfig network;
    network.id = defaultNetworkID();
    network.name = std::string(kDefaultNetworkName);
    network.mode = NetworkMode::shared;
    network.nat44Enabled = true;
    network.nat66Enabled = true;
    network.dhcpEnabled = true;
    network.dnsProxyEnabled = true;
    network.routerAdvertisementEnabled = true;
    return network;
}

// In declaration order, so a decoding error names the first offending key.
CORVANE_DEFINE_RECORD(CustomNetworkConfig,
    field("id", &CustomNetworkConfig::id),
    field("name", &CustomNetworkConfig::name),
    field("mode", &CustomNetworkConfig::mode),
    field("ipv4Subnet", &CustomNetworkConfig::ipv4Subnet),
    field("ipv4Mask", &CustomNetworkConfig::ipv4Mask),
    field("ipv6Prefix", &CustomNetworkConfig::ipv6Prefix),
    field("ipv6PrefixLength", &CustomNetworkConfig::ipv6PrefixLength),
    field("mtu", &CustomNetworkConfig::mtu),
    field("nat44Enabled", &CustomNetworkConfig::nat44Enabled),
    field("nat66Enabled", &CustomNetworkConfig::nat66Enabled),
    field("dhcpEnabled", &CustomNetworkConfig::dhcpEnabled),
    field("dnsProxyEnabled", &CustomNetworkConfig::dnsProxyEnabled),
    field("routerAdvertisementEnabled", &CustomNetworkConfig::routerAdvertisementEnabled),
    field("externalInterface", &CustomNetworkConfig::externalInterface),
    field("portForwards", &CustomNetworkConfig::portForwards),
    field("dhcpReservations", &CustomNetworkConfig::dhcpReservations),
    field("firewall", &CustomNetworkConfig::firewall),
    field("serializedNetwork", &CustomNetworkConfig::serializedNetwork),
    field("serializedByPID", &CustomNetworkConfig::serializedByPID))

}  // namespace corvane
