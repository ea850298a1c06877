// A policy array, as a service would send it, through the final review and
// the ruleset writer: whatever the array holds, every line written is a
// comment, empty, or a rule of the writer's own, so a network's name never
// starts a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "adminhelper/pf_ruleset.h"
#include "base/json_coding.h"
#include "service/networking/firewall_policy_review.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<FirewallNetworkPolicy> policies;
    try {
        policies = decodeJSON<std::vector<FirewallNetworkPolicy>>(bytes);
    } catch (const DecodingError&) {
        return 0;
    }
    const std::vector<NetworkFirewall::HostAddress> mac{{"en0", {192, 168, 1, 20}, 24},
                                                        {"bridge100", {192, 168, 64, 1}, 24}};
    const auto review = NetworkFirewall::checkSubnets(policies, mac);
    if (review.enforceable.size() + review.refused.size() > policies.size()) std::abort();
    for (const auto& list : {review.enforceable, policies}) {
        std::istringstream in(NetworkFirewall::pfRuleset(list));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() == '#') continue;
            const std::string_view text = line;
            const bool rule = (text.starts_with("pass in quick ") || text.starts_with("pass out quick ") ||
                               text.starts_with("block drop in quick ") || text.starts_with("block drop out quick ")) &&
                              text.find(" from ") != std::string_view::npos &&
                              text.find(" to ") != std::string_view::npos;
            if (!rule) std::abort();
        }
    }
    return 0;
}
