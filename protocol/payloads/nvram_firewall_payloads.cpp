#include "protocol/payloads/nvram_firewall_payloads.h"

#include "base/utf8.h"

#include <cstdint>

namespace corvane {

std::string NVRAMVariable::displayValue(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0f];
    }
    return hex;
}

NVRAMVariable NVRAMVariable::fromStoredBytes(std::string name, std::string_view bytes) {
    return {std::move(name), displayValue(bytes)};
}

Json NVRAMVariable::toJSON() const {
    ObjectWriter w;
    w.set("name", name).set("value", value);
    return w.take();
}

NVRAMVariable NVRAMVariable::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    NVRAMVariable v;
    v.name = r.required<std::string>("name");
    v.value = r.required<std::string>("value");
    return v;
}

Json NVRAMVariablesPayload::toJSON() const {
    ObjectWriter w;
    w.set("vmID", vmID).set("variables", variables);
    return w.take();
}

NVRAMVariablesPayload NVRAMVariablesPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    NVRAMVariablesPayload p;
    p.vmID = r.required<std::string>("vmID");
    p.variables = r.required<std::vector<NVRAMVariable>>("variables");
    return p;
}

Json FirewallNetworkStatus::toJSON() const {
    ObjectWriter w;
    w.set("networkID", networkID)
        .set("name", name)
        .set("state", state)
        .set("subnet", subnet)
        .set("detail", detail)
        .set("skippedRules", skippedRules);
    return w.take();
}

FirewallNetworkStatus FirewallNetworkStatus::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    FirewallNetworkStatus s;
    s.networkID = r.required<std::string>("networkID");
    s.name = r.required<std::string>("name");
    s.state = r.required<State>("state");
    s.subnet = r.optional<std::string>("subnet");
    s.detail = r.optional<std::string>("detail");
    s.skippedRules = r.required<std::vector<std::string>>("skippedRules");
    return s;
}

Json FirewallStatusPayload::toJSON() const {
    ObjectWriter w;
    w.set("networks", networks);
    return w.take();
}

FirewallStatusPayload FirewallStatusPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required<std::vector<FirewallNetworkStatus>>("networks")};
}

}  // namespace corvane
