// A policy array, as a service would send it, through the final review and
// the ruleset writer: whatever the array holds, every line written is a
// comment, empty, or one of the writer's rule forms, and a network's name
// never starts a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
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
    static const std::string address = R"((any|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/\d{1,2}))";
    static const std::string port = R"(( port \d{1,5}(:\d{1,5})?)?)";
    static const std::regex rule("^(pass|block drop) (in|out) quick( proto (tcp|udp|icmp))? from " + address + port +
                                 " to " + address + port + "( keep state)?$");
    for (const auto& list : {review.enforceable, policies}) {
        std::istringstream in(NetworkFirewall::pfRuleset(list));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() == '#') continue;
            if (!std::regex_match(line, rule)) std::abort();
        }
    }
    return 0;
}
