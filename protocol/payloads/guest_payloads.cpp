#include "protocol/payloads/guest_payloads.h"

namespace corvane {

Json GuestIPAddressPayload::toJSON() const {
    ObjectWriter w;
    w.set("address", address).set("prefixLength", prefixLength);
    return w.take();
}

GuestIPAddressPayload GuestIPAddressPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    GuestIPAddressPayload p;
    p.address = r.required<std::string>("address");
    p.prefixLength = r.optional<std::int64_t>("prefixLength");
    return p;
}

Json GuestNICPayload::toJSON() const {
    ObjectWriter w;
    w.set("name", name)
        .set("macAddress", macAddress)
        .set("ipv4", ipv4)
        .set("ipv6", ipv6)
        .set("isUp", isUp);
    return w.take();
}

GuestNICPayload GuestNICPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    GuestNICPayload p;
    p.name = r.required<std::string>("name");
    p.macAddress = r.optional<std::string>("macAddress");
    p.ipv4 = r.required<std::vector<GuestIPAddressPayload>>("ipv4");
    p.ipv6 = r.required<std::vector<GuestIPAddressPayload>>("ipv6");
    p.isUp = r.optional<bool>("isUp");
    return p;
}

Json GuestEnvironmentPayload::toJSON() const {
    ObjectWriter w;
    w.set("osName", osName)
        .set("osVersion", osVersion)
        .set("kernelVersion", kernelVersion)
        .set("hostname", hostname)
        .set("nics", nics)
        .set("userName", userName);
    return w.take();
}

GuestEnvironmentPayload GuestEnvironmentPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    GuestEnvironmentPayload p;
    p.osName = r.required<std::string>("osName");
    p.osVersion = r.required<std::string>("osVersion");
    p.kernelVersion = r.optional<std::string>("kernelVersion");
    p.hostname = r.optional<std::string>("hostname");
    p.nics = r.required<std::vector<GuestNICPayload>>("nics");
    p.userName = r.optional<std::string>("userName");
    return p;
}

Json VMGuestNetworkPayload::toJSON() const {
    ObjectWriter w;
    w.set("vmID", vmID)
        .set("vmName", vmName)
        .set("state", state)
        .set("live", live)
        .set("toolsConnected", toolsConnected)
        .set("environment", environment)
        .set("nics", nics)
        .set("agentBuild", agentBuild)
        .set("agentOutdated", agentOutdated);
    return w.take();
}

VMGuestNetworkPayload VMGuestNetworkPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    VMGuestNetworkPayload p;
    p.vmID = r.required<std::string>("vmID");
    p.vmName = r.required<std::string>("vmName");
    p.state = r.required<std::string>("state");
    p.live = r.required<bool>("live");
    p.toolsConnected = r.optional<bool>("toolsConnected");
    p.environment = r.optional<GuestEnvironmentPayload>("environment");
    p.nics = r.required<std::vector<GuestNICPayload>>("nics");
    p.agentBuild = r.optional<std::string>("agentBuild");
    p.agentOutdated = r.optional<bool>("agentOutdated");
    return p;
}

}  // namespace corvane
