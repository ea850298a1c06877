/*
 * Works out which subnet each firewalled virtual network may key its rules on, and which policies
 * can then be enforced. Subnets are compared by a canonical "address/prefix" text, so the live,
 * configured and remembered sources can be matched against each other. review() settles competing
 * claims between networks, while checkSubnets() tests finished policies against the Mac's own
 * addresses and splits them into refused and enforceable. hostAddresses() reads the system's
 * interface list, and the checks take that list as an argument and keep no state between calls.
 */
#include "service/networking/firewall_policy_review.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane::NetworkFirewall {

namespace {

std::vector<std::uint8_t> toVector(const IPv4Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The number after "bridge" in an interface name, when the rest reads as one.
std::optional<std::int64_t> bridgeNumber(std::string_view name) {
    if (!name.starts_with("bridge")) return std::nullopt;
    std::string_view rest = name.substr(6);
    // from_chars takes a minus sign but not a plus, so a leading plus is removed by hand.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The number must use up the whole rest: "bridge100" gives 100, while "bridge10x" or a value
    // too large for 64 bits gives nothing.
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

int leadingOnes(const std::uint8_t* mask, std::size_t length) {
    int ones = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (mask[i] == 0xFF) {
            ones += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && (mask[i] & (1 << bit)) != 0; --bit) ++ones;
        break;
    }
    return ones;
}

// Text that has no canonical form serves as its own key, so two identical unusable subnets still
// collide.
std::string subnetKey(const std::string& subnet) { return canonicalVMNetSubnet(subnet).value_or(subnet); }

std::string mention(const std::map<UUID, std::string>& names, const UUID& id) {
    if (auto it = names.find(id); it != names.end()) return "the network \"" + it->second + "\"";
    return "another network";
}

// The IPv6 test covers fe80::/10: masking the second byte with 0xC0 leaves its top two bits, so
// fe80 through febf match.
bool isLinkLocal(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() == 4) return bytes[0] == 169 && bytes[1] == 254;
    return bytes.size() == 16 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::string> canonicalVMNetSubnet(std::string_view text) {
    auto cidr = parseIPv4CIDR(text);
    // The upper bound also keeps the shift below under 32 bits, which C++ requires for a 32-bit
    // value.
    if (!cidr || cidr->prefixLength < 20 || cidr->prefixLength > 30) return std::nullopt;
    if (cidr->address[0] != 192 || cidr->address[1] != 168) return std::nullopt;
    const std::uint32_t value = (std::uint32_t{cidr->address[0]} << 24) | (std::uint32_t{cidr->address[1]} << 16) |
                                (std::uint32_t{cidr->address[2]} << 8) | cidr->address[3];
    const std::uint32_t network = value & ~(0xFFFFFFFFu >> cidr->prefixLength);
    const IPv4Bytes bytes{static_cast<std::uint8_t>(network >> 24), static_cast<std::uint8_t>(network >> 16),
                          static_cast<std::uint8_t>(network >> 8), static_cast<std::uint8_t>(network)};
    return formatIPv4(bytes) + "/" + std::to_string(cidr->prefixLength);
}

namespace {

// A missing or blank mask counts as a /24; any other text is passed on untrimmed for the caller to
// judge.
std::string maskOrDefault(const std::optional<std::string>& mask) {
    if (!mask || trimmed(*mask).empty()) return "255.255.255.0";
    return *mask;
}

}  // namespace

std::optional<std::string> subnetFromAddressAndMask(std::string_view address, const std::optional<std::string>& mask) {
    const std::string maskText = maskOrDefault(mask);
    if (!parseIPv4(maskText)) return std::nullopt;
    const auto prefix = prefixLengthOfMask(maskText);
    if (!prefix) return std::nullopt;
    return canonicalVMNetSubnet(trimmed(address) + "/" + std::to_string(*prefix));
}

// Returns the message to show, or nothing when the pair is acceptable. This is stricter than
// canonicalVMNetSubnet(): the last octet must be 0, and the mask is compared as text, so it must
// be spelled exactly this way or be left blank.
std::optional<std::string> hostOnlySubnetProblem(std::string_view subnet, const std::optional<std::string>& mask) {
    const std::string subnetText = trimmed(subnet);
    const std::string maskText = maskOrDefault(mask);
    const auto bytes = parseIPv4(subnetText);
    if (bytes && (*bytes)[0] == 192 && (*bytes)[1] == 168 && (*bytes)[3] == 0 && maskText == "255.255.255.0")
        return std::nullopt;
    return std::string(
        "macOS only allows /24 subnets within 192.168.0.0/16, written like 192.168.20.0 with mask 255.255.255.0.");
}

// Lists the IPv4 and IPv6 addresses with their prefix lengths. A failed system call gives an empty
// list, which subnetProblem() takes as nothing to compare with.
std::vector<HostAddress> hostAddresses() {
    std::vector<HostAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs() may report an interface without an address, and the family can't be read
        // from a null pointer.
        if (entry->ifa_addr == nullptr) continue;
        HostAddress address;
        address.interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            address.bytes.assign(raw, raw + 4);
            // Without a netmask the full length stands, so the entry covers just its own address.
            address.prefixLength = 32;
            if (entry->ifa_netmask != nullptr) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                address.prefixLength = leadingOnes(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4);
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
            address.bytes.assign(raw, raw + 16);
            address.prefixLength = 128;
            if (entry->ifa_netmask != nullptr) {
                const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
                address.prefixLength = leadingOnes(reinterpret_cast<const std::uint8_t*>(&mask->sin6_addr), 16);
            }
        } else {
            continue;
        }
        result.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return result;
}

// Returns the reason a subnet can't be used, or nothing when it can. When it returns nothing, the
// subnet is known to have a canonical form, and checkSubnets() relies on that.
std::optional<std::string> subnetProblem(std::string_view subnet, const std::vector<HostAddress>& addresses) {
    const auto canonical = canonicalVMNetSubnet(subnet);
    if (!canonical)
        return "the subnet \"" + std::string(subnet) +
               "\" isn't one macOS gives a virtual network (a /24 such as 192.168.64.0/24, inside "
               "192.168.0.0/16), so its rules can't be keyed on it.";
    if (addresses.empty()) return std::nullopt;
    const auto cidr = parseIPv4CIDR(*canonical);
    for (const HostAddress& address : addresses) {
        if (address.bytes.size() != 4) continue;
        // Interfaces numbered bridge100 and up are treated as the virtual networks' own, so an
        // address there is no clash. A lower one such as bridge0 is still checked.
        if (auto number = bridgeNumber(address.interface); number && *number >= 100) continue;
        const int bits = std::min(address.prefixLength, cidr->prefixLength);
        if (samePrefix(toVector(cidr->address), address.bytes, bits)) {
            const IPv4Bytes bytes{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]};
            return *canonical + " overlaps " + address.interface + " (" + formatIPv4(bytes) +
                   "), one of this Mac's own networks; rules there would cut the Mac off from it.";
        }
    }
    return std::nullopt;
}

// Gives every firewalled network a claim: its subnet, taken, or unknown when no source names one.
// Networks first pick their best source, then lose to another network that is live on the same
// subnet, and the remaining claims are settled per subnet by rank.
std::map<UUID, SubnetClaim> review(const std::vector<CustomNetworkConfig>& firewalled,
                                   const std::vector<CustomNetworkConfig>& all,
                                   const std::map<UUID, std::string>& live,
                                   const std::map<UUID, std::string>& remembered) {
    std::map<UUID, std::string> names;
    // emplace keeps the first entry, so a name from the full list wins over one from the
    // firewalled list.
    for (const auto& network : all) names.emplace(network.id, network.name);
    for (const auto& network : firewalled) names.emplace(network.id, network.name);

    // When two live networks report one subnet, the one first in identifier
    // order owns it.
    std::map<std::string, UUID> liveOwners;
    // Built from all live networks, so one without a firewall can also hold a subnet against the
    // others.
    for (const auto& [id, subnet] : live) liveOwners.emplace(subnetKey(subnet), id);

    // Rank says how strong the source is: 2 for live, 1 for configured, 0 for remembered. The key
    // is used for matching, while the subnet keeps the source's text for the result.
    struct Claim {
        UUID network;
        std::string subnet;
        int rank;
        std::string key;
    };
    std::vector<Claim> claims;
    std::map<UUID, SubnetClaim> result;
    for (const auto& network : firewalled) {
        std::string subnet;
        int rank = 0;
        if (auto it = live.find(network.id); it != live.end()) {
            subnet = it->second;
            rank = 2;
        } else if (network.ipv4Subnet && !trimmed(*network.ipv4Subnet).empty()) {
            const std::string address = trimmed(*network.ipv4Subnet);
            subnet = subnetFromAddressAndMask(address, network.ipv4Mask)
                         .value_or(address + "/" + network.ipv4Mask.value_or(""));
            rank = 1;
        } else if (auto found = remembered.find(network.id); found != remembered.end()) {
            subnet = found->second;
            rank = 0;
        } else {
            result[network.id] = SubnetClaim::unknown();
            continue;
        }
        const std::string key = subnetKey(subnet);
        // A network never loses to itself. After this check, a subnet with a live owner has no
        // claims left but the owner's.
        if (auto owner = liveOwners.find(key); owner != liveOwners.end() && owner->second != network.id) {
            result[network.id] = SubnetClaim::taken(key + " belongs to " + mention(names, owner->second) +
                                                    " right now. The rules load when a VM starts on this one.");
            continue;
        }
        claims.push_back({network.id, subnet, rank, key});
    }

    std::vector<std::string> keys;
    for (const auto& claim : claims)
        if (std::find(keys.begin(), keys.end(), claim.key) == keys.end()) keys.push_back(claim.key);
    for (const std::string& key : keys) {
        std::vector<const Claim*> group;
        // Starts below the lowest rank, so even a remembered claim raises it.
        int highest = -1;
        for (const auto& claim : claims) {
            if (claim.key != key) continue;
            group.push_back(&claim);
            highest = std::max(highest, claim.rank);
        }
        // A subnet is granted only when one claim alone holds the top rank. A configured claim
        // beats a remembered one, but two configured claims tie and both are marked taken, as is
        // any lower claim in the group.
        const auto winners = std::count_if(group.begin(), group.end(),
                                           [&](const Claim* claim) { return claim->rank == highest; });
        for (const Claim* claim : group) {
            if (winners == 1 && claim->rank == highest) {
                result[claim->network] = SubnetClaim::subnet(claim->subnet);
                continue;
            }
            std::string others;
            for (const Claim* other : group) {
                if (other->network == claim->network) continue;
                if (!others.empty()) others += " and ";
                others += mention(names, other->network);
            }
            result[claim->network] = SubnetClaim::taken(
                key + " is also the subnet of " + others +
                ", and rules on one subnet would apply to both. The rules load when a VM starts on this network.");
        }
    }
    return result;
}

// Carries remembered subnets forward, drops networks that no longer exist and lets live values
// replace older ones. The result can serve as the remembered input of review().
std::map<UUID, std::string> rememberLiveSubnets(const std::map<UUID, std::string>& live,
                                                const std::map<UUID, std::string>& remembered,
                                                const std::set<UUID>& existing) {
    std::map<UUID, std::string> result;
    for (const auto& [id, subnet] : remembered)
        if (existing.contains(id)) result.emplace(id, subnet);
    for (const auto& [id, subnet] : live) {
        if (!existing.contains(id)) continue;
        const std::string key = subnetKey(subnet);
        const UUID self = id;
        // A subnet now seen live is forgotten for every other network, compared by key rather than
        // by text, so a stale memory can't compete for it later.
        std::erase_if(result,
                      [&](const auto& entry) { return entry.first != self && subnetKey(entry.second) == key; });
        result[id] = subnet;
    }
    return result;
}

std::vector<Review::Note> ruleNotes(const std::vector<FirewallRule>& rules, const UUID& networkID,
                                    std::string_view label) {
    std::vector<Review::Note> notes;
    std::size_t number = 0;
    for (const FirewallRule& rule : rules) {
        // Disabled rules are counted before being skipped, so the number in a note matches the
        // rule's place in the list.
        ++number;
        if (!rule.enabled) continue;
        if (auto problem = ruleProblem(rule))
            notes.push_back({networkID, std::string(label) + ", rule " + std::to_string(number), *problem});
    }
    return notes;
}

// Sorts enabled policies into refused and enforceable; disabled ones appear in neither. A faulty
// rule doesn't refuse its policy, it just adds a note.
Review checkSubnets(const std::vector<FirewallNetworkPolicy>& policies, const std::vector<HostAddress>& addresses) {
    Review result;
    // Each policy is a copy, because its subnet and gateway are rewritten before it is handed on.
    for (FirewallNetworkPolicy policy : policies) {
        if (!policy.policy.enabled) continue;
        if (auto problem = subnetProblem(policy.subnetCIDR, addresses)) {
            result.refused.push_back({policy.networkID, policy.name, *problem});
            continue;
        }
        policy.subnetCIDR = *canonicalVMNetSubnet(policy.subnetCIDR);
        std::optional<std::string> gateway;
        if (policy.gatewayIPv4) {
            const auto address = parseIPv4(*policy.gatewayIPv4);
            const auto subnet = parseIPv4CIDR(policy.subnetCIDR);
            if (address && subnet && samePrefix(*address, subnet->address, subnet->prefixLength) &&
                *address != subnet->address)
                gateway = formatIPv4(*address);
        }
        policy.gatewayIPv4 = gateway;
        // Must run before the move below, which leaves the policy's rules and name in an
        // unspecified state.
        auto notes = ruleNotes(policy.policy.rules, policy.networkID, policy.name);
        result.skippedRules.insert(result.skippedRules.end(), notes.begin(), notes.end());
        result.enforceable.push_back(std::move(policy));
    }
    return result;
}

// Tells whether an address belongs to a network the Mac is attached to without being one of the
// Mac's own addresses. Unparsable, loopback, link-local, multicast and unspecified addresses give
// false.
bool isHostInterfaceAddress(std::string_view address, bool bridged, const std::optional<std::string>& bridgedInterface,
                            const std::vector<HostAddress>& addresses) {
    std::vector<std::uint8_t> bytes;
    if (auto ipv4 = parseIPv4(address)) {
        const auto& b = *ipv4;
        if (b[0] == 0 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254)) return false;
        bytes = toVector(b);
    } else {
        // A zone suffix is refused. So is an embedded null, because inet_pton() would stop there
        // and judge just the front part of the text.
        if (address.find('%') != std::string_view::npos || address.find('\0') != std::string_view::npos)
            return false;
        in6_addr in6{};
        const std::string owned(address);
        if (::inet_pton(AF_INET6, owned.c_str(), &in6) != 1) return false;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&in6);
        bytes.assign(raw, raw + 16);
        const bool unspecified = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0; });
        const bool loopback =
            std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t v) { return v == 0; }) && bytes[15] == 1;
        if (unspecified || loopback || bytes[0] == 0xFF || isLinkLocal(bytes)) return false;
    }
    // Comes before the prefix tests, since the Mac's own address would match its own network.
    for (const HostAddress& host : addresses)
        if (host.bytes == bytes) return false;
    for (const HostAddress& host : addresses) {
        if (host.bytes.size() != bytes.size() || host.interface == "lo0") continue;
        if (auto number = bridgeNumber(host.interface)) {
            // Bridged mode skips bridge100 and up, and the other mode skips lower numbers.
            // Interfaces that aren't bridges count in bridged mode only.
            if (bridged == (*number >= 100)) continue;
        } else if (!bridged) {
            continue;
        }
        if (samePrefix(bytes, host.bytes, host.prefixLength)) return true;
    }
    if (!bridged || !bridgedInterface || bridgedInterface->empty()) return false;
    // No prefix matched. If the chosen interface has an address of this family beyond link-local,
    // the answer is no. If it has none, say an en0 with just fe80 addresses when IPv6 is asked
    // about, there is no useful prefix to test against and the address is accepted. An interface
    // absent from the list is treated the same way.
    for (const HostAddress& host : addresses) {
        if (host.interface != *bridgedInterface || host.bytes.size() != bytes.size()) continue;
        if (!isLinkLocal(host.bytes)) return false;
    }
    return true;
}

}  // namespace corvane::NetworkFirewall
