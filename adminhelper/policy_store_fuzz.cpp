// The policy store's loader on arbitrary bytes: it answers a store or none
// and never fails otherwise; a store it answers writes a file that loads
// back as the same store, and merging its owners keeps one policy per subnet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "adminhelper/policy_store.h"
#include "service/networking/firewall_policy_review.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::NetworkFirewall::PolicyStore;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto store = PolicyStore::load(bytes);
    if (!store) return 0;
    const auto again = PolicyStore::load(store->encode());
    if (!again || !(*again == *store)) std::abort();
    std::set<std::string> subnets;
    const auto effective = store->effectivePolicies();
    for (const auto& policy : effective.kept) {
        const auto key = corvane::NetworkFirewall::canonicalVMNetSubnet(policy.subnetCIDR).value_or(policy.subnetCIDR);
        if (!subnets.insert(key).second) std::abort();
    }
    return 0;
}
