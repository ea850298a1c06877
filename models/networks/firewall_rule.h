// The firewall of a custom network: an on switch, a default action for each
// direction and an ordered list of rules, the first enabled match deciding.
//
// The records store `remoteCIDR` and `ports` as any text; their form is a
// contract that the service checks before it stores or enforces a policy.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

struct FirewallRule {
    enum class Direction { inbound, outbound };
    enum class Action { allow, deny };
    enum class Proto { any, tcp, udp, icmp };

    UUID id;
    bool enabled = true;
    Direction direction = Direction::inbound;
    Action action = Action::allow;
    Proto proto = Proto::any;
    // "any" (also what blank text means), an IPv4 address or an IPv4 CIDR.
    std::string remoteCIDR;
    // A port or "low-high"; blank means every port; ignored for ICMP.
    std::string ports;

    // False for ICMP: its rules' ports are neither validated nor enforced.
    static bool takesPorts(Proto proto);
    // What the user sees: "Any", "TCP", "UDP", "ICMP".
    static std::string label(Proto proto);

    CORVANE_RECORD(FirewallRule)
};

struct NetworkFirewallPolicy {
    bool enabled = false;
    FirewallRule::Action defaultInbound = FirewallRule::Action::allow;
    FirewallRule::Action defaultOutbound = FirewallRule::Action::allow;
    std::vector<FirewallRule> rules;

    CORVANE_RECORD(NetworkFirewallPolicy)
};

// Raw texts, matched exactly (letter case included). enumName gives the raw
// value, enumFromName the case of a raw value, `names` every case in order.
template <>
struct EnumTraits<FirewallRule::Direction> {
    static constexpr std::array<std::pair<FirewallRule::Direction, std::string_view>, 2> names{{
        {FirewallRule::Direction::inbound, "inbound"},
        {FirewallRule::Direction::outbound, "outbound"},
    }};
};

template <>
struct EnumTraits<FirewallRule::Action> {
    static constexpr std::array<std::pair<FirewallRule::Action, std::string_view>, 2> names{{
        {FirewallRule::Action::allow, "allow"},
        {FirewallRule::Action::deny, "deny"},
    }};
};

template <>
struct EnumTraits<FirewallRule::Proto> {
    static constexpr std::array<std::pair<FirewallRule::Proto, std::string_view>, 4> names{{
        {FirewallRule::Proto::any, "any"},
        {FirewallRule::Proto::tcp, "tcp"},
        {FirewallRule::Proto::udp, "udp"},
        {FirewallRule::Proto::icmp, "icmp"},
    }};
};

}  // namespace corvane
