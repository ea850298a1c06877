#include "models/networks/custom_network_config.h"

#include "base/record_hash.h"

namespace corvane {

Json DHCPReservation::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("macAddress", macAddress)
        .set("ipAddress", ipAddress)
        .take();
}

DHCPReservation DHCPReservation::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    DHCPReservation reservation;
    reservation.id = reader.required<UUID>("id");
    reservation.macAddress = reader.required<std::string>("macAddress");
    reservation.ipAddress = reader.required<std::string>("ipAddress");
    return reservation;
}

Json NetworkPortForwardRule::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("proto", proto)
        .set("externalPort", externalPort)
        .set("internalAddress", internalAddress)
        .set("internalPort", internalPort)
        .take();
}

NetworkPortForwardRule NetworkPortForwardRule::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    NetworkPortForwardRule rule;
    rule.id = reader.required<UUID>("id");
    rule.proto = reader.required<Proto>("proto");
    rule.externalPort = reader.required<std::uint16_t>("externalPort");
    rule.internalAddress = reader.required<std::string>("internalAddress");
    rule.internalPort = reader.required<std::uint16_t>("internalPort");
    return rule;
}

UUID CustomNetworkConfig::defaultNetworkID() {
    static const UUID id = *UUID::parse(kDefaultNetworkIDText);
    return id;
}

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

Json CustomNetworkConfig::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("mode", mode)
        .set("ipv4Subnet", ipv4Subnet)
        .set("ipv4Mask", ipv4Mask)
        .set("ipv6Prefix", ipv6Prefix)
        .set("ipv6PrefixLength", ipv6PrefixLength)
        .set("mtu", mtu)
        .set("nat44Enabled", nat44Enabled)
        .set("nat66Enabled", nat66Enabled)
        .set("dhcpEnabled", dhcpEnabled)
        .set("dnsProxyEnabled", dnsProxyEnabled)
        .set("routerAdvertisementEnabled", routerAdvertisementEnabled)
        .set("externalInterface", externalInterface)
        .set("portForwards", portForwards)
        .set("dhcpReservations", dhcpReservations)
        .set("firewall", firewall)
        .set("serializedNetwork", serializedNetwork)
        .set("serializedByPID", serializedByPID)
        .take();
}

CustomNetworkConfig CustomNetworkConfig::fromJSON(const Json& json, const CodingPath& path) {
    // Keys in declaration order, so an error names the first offending key.
    const ObjectReader reader(json, path);
    CustomNetworkConfig network;
    network.id = reader.required<UUID>("id");
    network.name = reader.required<std::string>("name");
    network.mode = reader.required<NetworkMode>("mode");
    network.ipv4Subnet = reader.optional<std::string>("ipv4Subnet");
    network.ipv4Mask = reader.optional<std::string>("ipv4Mask");
    network.ipv6Prefix = reader.optional<std::string>("ipv6Prefix");
    network.ipv6PrefixLength = reader.optional<std::uint8_t>("ipv6PrefixLength");
    network.mtu = reader.optional<std::int64_t>("mtu");
    network.nat44Enabled = reader.required<bool>("nat44Enabled");
    network.nat66Enabled = reader.required<bool>("nat66Enabled");
    network.dhcpEnabled = reader.required<bool>("dhcpEnabled");
    network.dnsProxyEnabled = reader.required<bool>("dnsProxyEnabled");
    network.routerAdvertisementEnabled = reader.required<bool>("routerAdvertisementEnabled");
    network.externalInterface = reader.optional<std::string>("externalInterface");
    network.portForwards = reader.required<std::vector<NetworkPortForwardRule>>("portForwards");
    network.dhcpReservations = reader.required<std::vector<DHCPReservation>>("dhcpReservations");
    network.firewall = reader.optional<NetworkFirewallPolicy>("firewall");
    network.serializedNetwork = reader.optional<Bytes>("serializedNetwork");
    network.serializedByPID = reader.optional<std::int32_t>("serializedByPID");
    return network;
}

}  // namespace corvane

std::size_t std::hash<corvane::DHCPReservation>::operator()(
    const corvane::DHCPReservation& r) const noexcept {
    return corvane::hashFields(r.id, r.macAddress, r.ipAddress);
}

std::size_t std::hash<corvane::NetworkPortForwardRule>::operator()(
    const corvane::NetworkPortForwardRule& r) const noexcept {
    return corvane::hashFields(r.id, r.proto, r.externalPort, r.internalAddress,
                                    r.internalPort);
}

std::size_t std::hash<corvane::CustomNetworkConfig>::operator()(
    const corvane::CustomNetworkConfig& n) const noexcept {
    return corvane::hashFields(
        n.id, n.name, n.mode, n.ipv4Subnet, n.ipv4Mask, n.ipv6Prefix, n.ipv6PrefixLength, n.mtu,
        n.nat44Enabled, n.nat66Enabled, n.dhcpEnabled, n.dnsProxyEnabled,
        n.routerAdvertisementEnabled, n.externalInterface, n.portForwards, n.dhcpReservations,
        n.firewall, n.serializedNetwork, n.serializedByPID);
}
