// The text of the packet-filter ruleset the helper loads into its anchor:
// every rule written with "quick", so the order of the lines decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "service/networking/network_firewall.h"

namespace corvane::NetworkFirewall {

// The anchor all users' rules are loaded into.
inline constexpr std::string_view kFirewallAnchor = "com.apple/900.corvane.firewall";

// The whole file: a header naming the time it was generated, then one block
// per enabled policy with a subnet a virtual network can have, in list
// order. The text ends with a newline after an empty line.
std::string pfRuleset(const std::vector<FirewallNetworkPolicy>& policies, Date generatedAt = Date::now());

// The lines of one user rule on subnet S (canonical): none when its remote
// address or non-blank port field doesn't read, two for "any" with a port.
std::vector<std::string> pfRuleLine(const FirewallRule& rule, std::string_view subnet);

}  // namespace corvane::NetworkFirewall
