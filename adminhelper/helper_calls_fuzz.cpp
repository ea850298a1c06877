// A call's argument bytes, as a client of the helper would send them, through
// every call's reader and, for a firewall call, on into the policies and
// their review: any bytes give a call's values or none, never a crash; every
// call with values has an array behind it; and the policies of a firewall
// call that read are reviewed within their own count.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "adminhelper/helper_calls.h"
#include "adminhelper/helper_firewall.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "service/networking/firewall_policy_review.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using namespace corvane::adminhelper;
    using corvane::fuzzing::fail;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool array = readNoArguments(bytes).has_value();
    const auto firewall = readFirewallPolicyArguments(bytes);
    const bool typed = firewall || readVLANCreationArguments(bytes) || readVLANDeletionArguments(bytes) ||
                       readResolverArguments(bytes) || readBridgedInterfacesArguments(bytes);
    if (typed && !array) fail("A call's arguments read from bytes that aren't an array.");
    if (!firewall) return 0;
    std::vector<FirewallNetworkPolicy> policies;
    try {
        policies = HelperFirewall::decodePolicies(firewall->policyData);
    } catch (const HelperFirewall::HelperError&) {
        return 0;
    }
    const std::vector<NetworkFirewall::HostAddress> mac{{"en0", {192, 168, 1, 20}, 24},
                                                        {"bridge100", {192, 168, 64, 1}, 24}};
    const auto review = NetworkFirewall::checkSubnets(policies, mac);
    if (review.enforceable.size() + review.refused.size() > policies.size())
        fail("The review of a firewall call counts more networks than it was given.");
    return 0;
}
