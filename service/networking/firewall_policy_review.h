// Review of firewall policies against subnets: which subnet a virtual network
// of the platform can have, which network holds a subnet when several claim
// it, whether a subnet covers one of the Mac's own networks, and the final
// check of a policy list before the packet filter sees it. The service runs
// it before it sends, the root helper again on what it receives.
//
// Pure functions, apart from hostAddresses(), which reads the system's
// interface list at the time of the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/networks/custom_network_config.h"
#include "service/networking/network_firewall.h"

namespace corvane::NetworkFirewall {

// One address of one interface of the Mac.
struct HostAddress {
    std::string interface;            // BSD name: en0, lo0, bridge100
    std::vector<std::uint8_t> bytes;  // 4 (IPv4) or 16 (IPv6), network order
    int prefixLength = 0;
    friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// What the review concludes about one firewalled network.
struct SubnetClaim {
    enum class Kind { subnet, taken, unknown };
    Kind kind = Kind::unknown;
    // subnet: the subnet exactly as found; taken: the message for the user.
    std::string text;

    static SubnetClaim subnet(std::string text) { return {Kind::subnet, std::move(text)}; }
    static SubnetClaim taken(std::string message) { return {Kind::taken, std::move(message)}; }
    static SubnetClaim unknown() { return {Kind::unknown, {}}; }
    friend bool operator==(const SubnetClaim&, const SubnetClaim&) = default;
};

struct Review {
    struct Note {
        UUID networkID;
        // The network's name; for a rule the name, ", rule " and its number.
        std::string label;
        std::string problem;
        friend bool operator==(const Note&, const Note&) = default;
    };
    // The policies to send, subnets canonical and gateways cleaned, in input order.
    std::vector<FirewallNetworkPolicy> enforceable;
    // One per policy that can't be enforced.
    std::vector<Note> refused;
    // One per enabled rule of an enforceable policy that the packet filter leaves out.
    std::vector<Note> skippedRules;
};

// A subnet inside 192.168.0.0/16 with a prefix of 20 to 30, host bits cleared.
std::optional<std::string> canonicalVMNetSubnet(std::string_view text);
// The canonical subnet of an address and a dotted mask (255.255.255.0 when
// absent or blank).
std::optional<std::string> subnetFromAddressAndMask(std::string_view address, const std::optional<std::string>& mask);
// The check of a host-only network's fixed subnet when it is saved: only a
// 192.168.x.0 with mask 255.255.255.0 passes.
std::optional<std::string> hostOnlySubnetProblem(std::string_view subnet, const std::optional<std::string>& mask);

// Every address of every interface, up or down, loopback included, in the
// order the system lists them; empty when the list can't be read.
std::vector<HostAddress> hostAddresses();
// Why rules can't be keyed on a subnet: it isn't one a virtual network can
// have, or it overlaps one of the Mac's own IPv4 networks (bridges numbered
// 100 and up are the virtual networks themselves and don't count).
std::optional<std::string> subnetProblem(std::string_view subnet, const std::vector<HostAddress>& addresses);

// Which subnet each firewalled network holds, from the live (rank 2),
// configured (rank 1) and remembered (rank 0) subnets; one entry per
// firewalled network.
std::map<UUID, SubnetClaim> review(const std::vector<CustomNetworkConfig>& firewalled,
                                   const std::vector<CustomNetworkConfig>& all,
                                   const std::map<UUID, std::string>& live,
                                   const std::map<UUID, std::string>& remembered);
// The remembered subnets after the live ones were seen: deleted networks
// forgotten, a live subnet taken from whichever other network remembered it.
std::map<UUID, std::string> rememberLiveSubnets(const std::map<UUID, std::string>& live,
                                                const std::map<UUID, std::string>& remembered,
                                                const std::set<UUID>& existing);

// The final check of a policy list: disabled policies dropped, the others
// enforceable (subnet canonical, gateway kept only inside the subnet) or
// refused with a note, and the enabled rules that won't load noted.
Review checkSubnets(const std::vector<FirewallNetworkPolicy>& policies, const std::vector<HostAddress>& addresses);
std::vector<Review::Note> ruleNotes(const std::vector<FirewallRule>& rules, const UUID& networkID,
                                    std::string_view label);

// Whether an address a VM reports is one the Mac can reach over the network
// the VM uses: on a virtual network, inside a bridge numbered 100 or up; when
// bridged, inside another interface's network, or any unicast address when
// the bridged interface has only link-local ones.
bool isHostInterfaceAddress(std::string_view address, bool bridged, const std::optional<std::string>& bridgedInterface,
                            const std::vector<HostAddress>& addresses);

}  // namespace corvane::NetworkFirewall
