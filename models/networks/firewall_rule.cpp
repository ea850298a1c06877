/*
 * Gives the firewall records their port rule, their display names and the tables that bind stored
 * field names to members.
 */
#include "models/networks/firewall_rule.h"

#include "base/field_table.h"

namespace corvane {

// Everything but ICMP answers true, Proto::any included, and so would a protocol added later.
bool FirewallRule::takesPorts(Proto proto) { return proto != Proto::icmp; }

std::string FirewallRule::label(Proto proto) {
    switch (proto) {
    case Proto::any: return "Any";
    case Proto::tcp: return "TCP";
    case Proto::udp: return "UDP";
    case Proto::icmp: return "ICMP";
    }
    // Reached just for a value outside the enumeration.
    return {};
}

// The quoted names are separate from the member names, so renaming a member leaves the record's
// field name as it was.
CORVANE_DEFINE_RECORD(FirewallRule,
    field("id", &FirewallRule::id),
    field("enabled", &FirewallRule::enabled),
    field("direction", &FirewallRule::direction),
    field("action", &FirewallRule::action),
    field("proto", &FirewallRule::proto),
    field("remoteCIDR", &FirewallRule::remoteCIDR),
    field("ports", &FirewallRule::ports))

CORVANE_DEFINE_RECORD(NetworkFirewallPolicy,
    field("enabled", &NetworkFirewallPolicy::enabled),
    field("defaultInbound", &NetworkFirewallPolicy::defaultInbound),
    field("defaultOutbound", &NetworkFirewallPolicy::defaultOutbound),
    field("rules", &NetworkFirewallPolicy::rules))

}  // namespace corvane
