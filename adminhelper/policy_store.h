// The helper's record of every user's firewall policies: per owner (a user
// id in decimal, or "legacy" for policies an older installation stored
// without one) the policies that user's service applied last, and when.
// HelperFirewall reads, changes and writes it under its lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/networking/network_firewall.h"

namespace corvane::NetworkFirewall {

// The owner key of policies stored without an owner.
inline constexpr std::string_view kLegacyOwner = "legacy";
// The platform's distant past (1 January of year 1), in seconds from
// 2001-01-01T00:00:00Z: the legacy entry sorts before every real apply.
inline constexpr double kDistantPastSeconds = -63114076800.0;

struct PolicyStore {
    struct Entry {
        std::vector<FirewallNetworkPolicy> policies;
        // Seconds from 2001-01-01T00:00:00Z, with fraction.
        double appliedAt = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Never an entry with an empty policy list.
    std::map<std::string, Entry, std::less<>> owners;
    friend bool operator==(const PolicyStore&, const PolicyStore&) = default;

    // The current form ({"owners": {...}}), else the older bare array of
    // policies (read as the owner "legacy"); none for anything else.
    static std::optional<PolicyStore> load(std::string_view bytes);
    // The current form, pretty-printed with sorted keys.
    std::string encode() const;

    // Replaces one owner's policies (an empty list removes the owner) and
    // answers what it had. The legacy entry is adopted, and removed, when
    // `claimLegacy` holds or it shares a network id with the new policies;
    // an owner without an entry of its own then answers the legacy policies.
    std::vector<FirewallNetworkPolicy> replacePolicies(const std::string& owner,
                                                       std::vector<FirewallNetworkPolicy> policies,
                                                       double appliedAt, bool claimLegacy);

    struct Effective {
        // One policy per subnet, the most recently applied owner first.
        std::vector<FirewallNetworkPolicy> kept;
        // The policies whose subnet an earlier one claimed, with their owner.
        std::vector<std::pair<std::string, FirewallNetworkPolicy>> dropped;
    };
    Effective effectivePolicies() const;
};

}  // namespace corvane::NetworkFirewall
