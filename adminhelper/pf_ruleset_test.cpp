#include "adminhelper/pf_ruleset.h"

#include <gtest/gtest.h>

namespace corvane::NetworkFirewall {
namespace {

using D = FirewallRule::Direction;
using A = FirewallRule::Action;
using P = FirewallRule::Proto;

FirewallRule rule(D direction, A action, P proto, std::string remote, std::string ports, bool enabled = true) {
    FirewallRule r;
    r.id = UUID::random();
    r.enabled = enabled;
    r.direction = direction;
    r.action = action;
    r.proto = proto;
    r.remoteCIDR = std::move(remote);
    r.ports = std::move(ports);
    return r;
}

FirewallNetworkPolicy lab() {
    FirewallNetworkPolicy policy;
    policy.networkID = UUID::random();
    policy.name = "Lab";
    policy.subnetCIDR = "192.168.64.0/24";
    policy.gatewayIPv4 = "192.168.64.1";
    policy.dnsProxyEnabled = true;
    policy.policy.enabled = true;
    policy.policy.defaultInbound = A::deny;
    policy.policy.defaultOutbound = A::allow;
    policy.policy.rules = {rule(D::inbound, A::allow, P::tcp, "any", "22"),
                           rule(D::outbound, A::deny, P::any, "10.0.0.0/8", ""),
                           rule(D::inbound, A::allow, P::any, "192.168.1.0/24", "8000-8080"),
                           rule(D::outbound, A::allow, P::udp, "10.0.0.53", "53", false)};
    return policy;
}

const Date kGenerated = *parseISO8601Plain("2026-12-14T22:30:00Z");

TEST(PfRuleset, WorkedExampleByteForByte) {
    EXPECT_EQ(pfRuleset({lab()}, kGenerated),
              "# Corvane network firewall \xE2\x80\x94 generated 2026-12-14T22:30:00Z.\n"
              "# Loaded into pf anchor \"com.apple/900.corvane.firewall\" by CorvaneAdminHelper. Do not edit.\n"
              "\n"
              "# --- Lab (192.168.64.0/24) ---\n"
              "pass in quick proto udp from 192.168.64.0/24 port 68 to any port 67 keep state\n"
              "pass out quick proto udp from any port 67 to 192.168.64.0/24 port 68\n"
              "pass in quick proto udp from 192.168.64.0/24 to 192.168.64.1/32 port 53 keep state\n"
              "pass in quick proto tcp from 192.168.64.0/24 to 192.168.64.1/32 port 53 keep state\n"
              "pass out quick proto tcp from any to 192.168.64.0/24 port 22 keep state\n"
              "block drop in quick from 192.168.64.0/24 to 10.0.0.0/8\n"
              "pass out quick proto tcp from 192.168.1.0/24 to 192.168.64.0/24 port 8000:8080 keep state\n"
              "pass out quick proto udp from 192.168.1.0/24 to 192.168.64.0/24 port 8000:8080 keep state\n"
              "pass in quick from 192.168.64.0/24 to any keep state\n"
              "block drop out quick from any to 192.168.64.0/24\n"
              "\n");
}

TEST(PfRuleset, AnEmptyListIsTheHeaderAlone) {
    EXPECT_EQ(pfRuleset({}, kGenerated),
              "# Corvane network firewall \xE2\x80\x94 generated 2026-12-14T22:30:00Z.\n"
              "# Loaded into pf anchor \"com.apple/900.corvane.firewall\" by CorvaneAdminHelper. Do not edit.\n"
              "\n");
}

TEST(PfRuleset, RuleLineTable) {
    const std::string s = "192.168.64.0/24";
    struct Case {
        FirewallRule rule;
        std::vector<std::string> lines;
    } cases[] = {
        {rule(D::inbound, A::allow, P::tcp, "any", "22"),
         {"pass out quick proto tcp from any to 192.168.64.0/24 port 22 keep state"}},
        {rule(D::outbound, A::deny, P::any, "10.0.0.0/8", " "), {"block drop in quick from 192.168.64.0/24 to 10.0.0.0/8"}},
        {rule(D::inbound, A::allow, P::any, "192.168.1.0/24", "8000-8080"),
         {"pass out quick proto tcp from 192.168.1.0/24 to 192.168.64.0/24 port 8000:8080 keep state",
          "pass out quick proto udp from 192.168.1.0/24 to 192.168.64.0/24 port 8000:8080 keep state"}},
        {rule(D::outbound, A::allow, P::udp, "10.0.0.53", "53"),
         {"pass in quick proto udp from 192.168.64.0/24 to 10.0.0.53/32 port 53 keep state"}},
        {rule(D::inbound, A::deny, P::icmp, "any", "80"), {"block drop out quick proto icmp from any to 192.168.64.0/24"}},
        {rule(D::outbound, A::allow, P::tcp, "10.0.0", "443"), {}},
        {rule(D::inbound, A::allow, P::tcp, "any", "0"), {}},
        {rule(D::outbound, A::allow, P::any, "any", ""), {"pass in quick from 192.168.64.0/24 to any keep state"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.remoteCIDR + " " + c.rule.ports);
        EXPECT_EQ(pfRuleLine(c.rule, s), c.lines);
    }
}

TEST(PfRuleset, ANameWithLineBreaksStaysOnItsHeaderLine) {
    auto policy = lab();
    policy.name = "Lab\r\nTwo\u2028Three";
    policy.policy.rules.clear();
    const std::string text = pfRuleset({policy}, kGenerated);
    EXPECT_NE(text.find("# --- Lab  Two Three (192.168.64.0/24) ---\n"), std::string::npos);
}

TEST(PfRuleset, DNSLinesNeedAnIPv4GatewayAndBadPoliciesGetNoBlock) {
    auto noGateway = lab();
    noGateway.gatewayIPv4.reset();
    noGateway.policy.rules.clear();
    auto badGateway = noGateway;
    badGateway.gatewayIPv4 = "gateway";
    for (const auto& policy : {noGateway, badGateway})
        EXPECT_EQ(pfRuleset({policy}, kGenerated).find("port 53"), std::string::npos);

    auto disabled = lab();
    disabled.policy.enabled = false;
    auto outside = lab();
    outside.subnetCIDR = "10.0.0.0/8";
    EXPECT_EQ(pfRuleset({disabled, outside}, kGenerated), pfRuleset({}, kGenerated));

    auto second = noGateway;
    second.name = "Build";
    second.subnetCIDR = "192.168.65.7/24";
    const std::string two = pfRuleset({noGateway, second}, kGenerated);
    const auto first = two.find("# --- Lab (192.168.64.0/24) ---");
    const auto next = two.find("# --- Build (192.168.65.0/24) ---");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(next, std::string::npos);
    EXPECT_LT(first, next);
    EXPECT_EQ(two.substr(next - 2, 2), "\n\n");
    EXPECT_TRUE(two.ends_with("block drop out quick from any to 192.168.65.0/24\n\n"));
}

}  // namespace
}  // namespace corvane::NetworkFirewall
