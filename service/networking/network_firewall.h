// The firewall of one custom network as the service sends it to the root
// helper, and the text syntax of the addresses, netmasks and ports its rules
// are written in, with the messages the user sees for rules that don't read.
//
// The service and the helper compile these same definitions, so a rule is
// judged alike on both sides of the connection. Everything here is a pure
// function: no state, no lock, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"
#include "models/networks/firewall_rule.h"

namespace corvane {

// One firewalled network together with what the packet filter needs to know
// about it. The gateway is left out of the JSON form when absent, never
// written as null.
struct FirewallNetworkPolicy {
    UUID networkID;
    std::string name;
    // The IPv4 subnet the rules are keyed on: dotted address, "/", prefix.
    std::string subnetCIDR;
    std::optional<std::string> gatewayIPv4;
    bool dnsProxyEnabled = false;
    NetworkFirewallPolicy policy;

    CORVANE_RECORD(FirewallNetworkPolicy)
};

namespace NetworkFirewall {

using IPv4Bytes = std::array<std::uint8_t, 4>;

struct IPv4CIDR {
    IPv4Bytes address{};
    int prefixLength = 32;
    friend bool operator==(const IPv4CIDR&, const IPv4CIDR&) = default;
};

// Strips spaces, tabs and the other Unicode space separators from both ends;
// line breaks stay.
std::string trimmed(std::string_view text);

// Exactly four dotted decimal parts, each 0 to 255, nothing around them.
std::optional<IPv4Bytes> parseIPv4(std::string_view text);
// An address, optionally "/" and a one- or two-digit prefix of 0 to 32; a
// bare address has prefix 32. Blanks around the whole are allowed.
std::optional<IPv4CIDR> parseIPv4CIDR(std::string_view text);
std::string formatIPv4(const IPv4Bytes& bytes);
// Whether two byte lists agree in their first `bits` bits (lists of
// different lengths never do).
bool samePrefix(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int bits);
bool samePrefix(const IPv4Bytes& a, const IPv4Bytes& b, int bits);
// The prefix length a dotted netmask stands for; none for a mask that isn't
// a run of ones followed by zeros.
std::optional<int> prefixLengthOfMask(std::string_view text);

// A rule's remote address in the form the packet filter is written with:
// "any" (blank text or any letter case of "any"), or the dotted address,
// "/" and the prefix, host bits as written.
std::optional<std::string> parseRemoteCIDR(std::string_view text);
// A rule's port field normalised: "443", or "low:high" for a range written
// with "-" or ":". None for a blank field too (callers read that as every
// port and don't ask).
std::optional<std::string> parsePorts(std::string_view text);

// The one message a rule gets, the remote address judged first; none for a
// sound rule. ICMP rules' ports are never judged.
std::optional<std::string> ruleProblem(const FirewallRule& rule);
// The messages of the enabled rules that are new or differ from the stored
// rule with their id, as "<label>, rule <n>: <message>" with n counted from 1
// over all rules, disabled ones included.
std::vector<std::string> changedRuleProblems(const std::vector<FirewallRule>& rules, std::string_view label,
                                             const std::optional<std::vector<FirewallRule>>& storedRules);

}  // namespace NetworkFirewall

}  // namespace corvane
