#include "models/config/port_forward_config.h"

#include "base/record_hash.h"

namespace corvane {

Json PortForwardConfig::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("hostAddress", hostAddress)
        .set("hostPort", hostPort)
        .set("guestPort", guestPort)
        .set("enabled", enabled)
        .set("source", source)
        .set("proto", proto)
        .take();
}

PortForwardConfig PortForwardConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    PortForwardConfig value;
    value.id = reader.required<UUID>("id");
    value.name = reader.optional<std::string>("name");
    value.hostAddress = reader.required<std::string>("hostAddress");
    value.hostPort = reader.required<std::uint16_t>("hostPort");
    value.guestPort = reader.required<std::uint16_t>("guestPort");
    value.enabled = reader.required<bool>("enabled");
    value.source = reader.required<Source>("source");
    value.proto = reader.optional<PortProtocol>("proto");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::PortForwardConfig>::operator()(
    const corvane::PortForwardConfig& v) const noexcept {
    return corvane::hashFields(v.id, v.name, v.hostAddress, v.hostPort, v.guestPort, v.enabled,
                               v.source, v.proto);
}
