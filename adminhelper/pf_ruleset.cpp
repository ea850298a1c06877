#include "adminhelper/pf_ruleset.h"

#include "service/networking/firewall_policy_review.h"

namespace corvane::NetworkFirewall {

namespace {

// A network name on one comment line: every line or paragraph break becomes
// one space, so a name can't start a rule line of its own.
std::string oneLine(std::string_view name) {
    constexpr std::string_view kBreaks[] = {"\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        bool replaced = false;
        for (std::string_view line : kBreaks) {
            if (name.starts_with(line)) {
                out += ' ';
                name.remove_prefix(line.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += name.front();
            name.remove_prefix(1);
        }
    }
    return out;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::vector<std::string> pfRuleLine(const FirewallRule& rule, std::string_view subnet) {
    const auto remote = parseRemoteCIDR(rule.remoteCIDR);
    if (!remote) return {};
    const std::string portText = FirewallRule::takesPorts(rule.proto) ? rule.ports : std::string();
    std::string portClause;
    if (!blank(portText)) {
        const auto ports = parsePorts(portText);
        if (!ports) return {};
        portClause = " port " + *ports;
    }
    std::vector<std::string> protocols;
    switch (rule.proto) {
    case FirewallRule::Proto::tcp: protocols = {" proto tcp"}; break;
    case FirewallRule::Proto::udp: protocols = {" proto udp"}; break;
    case FirewallRule::Proto::icmp: protocols = {" proto icmp"}; break;
    case FirewallRule::Proto::any:
        protocols = portClause.empty() ? std::vector<std::string>{""}
                                       : std::vector<std::string>{" proto tcp", " proto udp"};
        break;
    }
    const bool allow = rule.action == FirewallRule::Action::allow;
    const std::string verb = allow ? "pass" : "block drop";
    const std::string state = allow ? " keep state" : "";
    std::vector<std::string> lines;
    for (const std::string& protocol : protocols) {
        if (rule.direction == FirewallRule::Direction::inbound)
            lines.push_back(verb + " out quick" + protocol + " from " + *remote + " to " + std::string(subnet) +
                            portClause + state);
        else
            lines.push_back(verb + " in quick" + protocol + " from " + std::string(subnet) + " to " + *remote +
                            portClause + state);
    }
    return lines;
}

std::string pfRuleset(const std::vector<FirewallNetworkPolicy>& policies, Date generatedAt) {
    std::vector<std::string> lines;
    // Each line written in order (a literal put before a temporary moves its
    // bytes up in place).
    std::string generated = "# Corvane network firewall \u2014 generated ";
    generated += formatISO8601Plain(generatedAt);
    generated += '.';
    lines.push_back(std::move(generated));
    std::string loaded = "# Loaded into pf anchor \"";
    loaded += kFirewallAnchor;
    loaded += "\" by CorvaneAdminHelper. Do not edit.";
    lines.push_back(std::move(loaded));
    lines.emplace_back();
    for (const FirewallNetworkPolicy& policy : policies) {
        if (!policy.policy.enabled) continue;
        const auto canonical = canonicalVMNetSubnet(policy.subnetCIDR);
        if (!canonical) continue;
        const std::string& s = *canonical;
        lines.push_back("# --- " + oneLine(policy.name) + " (" + s + ") ---");
        lines.push_back("pass in quick proto udp from " + s + " port 68 to any port 67 keep state");
        lines.push_back("pass out quick proto udp from any port 67 to " + s + " port 68");
        if (policy.dnsProxyEnabled && policy.gatewayIPv4) {
            if (const auto gateway = parseIPv4(*policy.gatewayIPv4)) {
                const std::string g = formatIPv4(*gateway);
                lines.push_back("pass in quick proto udp from " + s + " to " + g + "/32 port 53 keep state");
                lines.push_back("pass in quick proto tcp from " + s + " to " + g + "/32 port 53 keep state");
            }
        }
        for (const FirewallRule& rule : policy.policy.rules) {
            if (!rule.enabled) continue;
            for (std::string& line : pfRuleLine(rule, s)) lines.push_back(std::move(line));
        }
        lines.push_back(policy.policy.defaultOutbound == FirewallRule::Action::allow
                            ? "pass in quick from " + s + " to any keep state"
                            : "block drop in quick from " + s + " to any");
        lines.push_back(policy.policy.defaultInbound == FirewallRule::Action::allow
                            ? "pass out quick from any to " + s + " keep state"
                            : "block drop out quick from any to " + s);
        lines.emplace_back();
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    text += '\n';
    return text;
}

}  // namespace corvane::NetworkFirewall
