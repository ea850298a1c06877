#include "models/networks/firewall_rule.h"

#include "base/record_hash.h"

namespace corvane {

bool FirewallRule::takesPorts(Proto proto) { return proto != Proto::icmp; }

std::string FirewallRule::label(Proto proto) {
    switch (proto) {
    case Proto::any: return "Any";
    case Proto::tcp: return "TCP";
    case Proto::udp: return "UDP";
    case Proto::icmp: return "ICMP";
    }
    return {};
}

Json FirewallRule::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("enabled", enabled)
        .set("direction", direction)
        .set("action", action)
        .set("proto", proto)
        .set("remoteCIDR", remoteCIDR)
        .set("ports", ports)
        .take();
}

FirewallRule FirewallRule::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    FirewallRule rule;
    rule.id = reader.required<UUID>("id");
    rule.enabled = reader.required<bool>("enabled");
    rule.direction = reader.required<Direction>("direction");
    rule.action = reader.required<Action>("action");
    rule.proto = reader.required<Proto>("proto");
    rule.remoteCIDR = reader.required<std::string>("remoteCIDR");
    rule.ports = reader.required<std::string>("ports");
    return rule;
}

Json NetworkFirewallPolicy::toJSON() const {
    return ObjectWriter()
        .set("enabled", enabled)
        .set("defaultInbound", defaultInbound)
        .set("defaultOutbound", defaultOutbound)
        .set("rules", rules)
        .take();
}

NetworkFirewallPolicy NetworkFirewallPolicy::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    NetworkFirewallPolicy policy;
    policy.enabled = reader.required<bool>("enabled");
    policy.defaultInbound = reader.required<FirewallRule::Action>("defaultInbound");
    policy.defaultOutbound = reader.required<FirewallRule::Action>("defaultOutbound");
    policy.rules = reader.required<std::vector<FirewallRule>>("rules");
    return policy;
}

}  // namespace corvane

std::size_t std::hash<corvane::FirewallRule>::operator()(
    const corvane::FirewallRule& r) const noexcept {
    return corvane::hashFields(r.id, r.enabled, r.direction, r.action, r.proto, r.remoteCIDR,
                                    r.ports);
}

std::size_t std::hash<corvane::NetworkFirewallPolicy>::operator()(
    const corvane::NetworkFirewallPolicy& p) const noexcept {
    return corvane::hashFields(p.enabled, p.defaultInbound, p.defaultOutbound, p.rules);
}
