/*
 * Checks the JSON form of a network's policy and the reading of addresses, masks, ports and whole
 * rules. Most tests are tables of input text and expected value, where no value means refused.
 * Messages are compared word for word, since the user sees them. The helper rule builds rules with
 * fresh ids, which matters to the tests that match rules with stored ones by id.
 */
#include "service/networking/network_firewall.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_coding.h"

namespace corvane::NetworkFirewall {
namespace {

// Because of the random id, a rule made here is new to changedRuleProblems; to test an edited or
// stored rule, copy an existing one.
FirewallRule rule(FirewallRule::Proto proto, std::string remote, std::string ports, bool enabled = true) {
    FirewallRule r;
    r.id = UUID::random();
    r.enabled = enabled;
    r.proto = proto;
    r.remoteCIDR = std::move(remote);
    r.ports = std::move(ports);
    return r;
}

TEST(FirewallNetworkPolicy, GatewayIsLeftOutWhenAbsentAndDecodesBackEqual) {
    FirewallNetworkPolicy policy;
    policy.networkID = *UUID::parse("6F1D2C3B-4A5E-4F60-8A7B-9C0D1E2F3A4B");
    policy.name = "Lab";
    policy.subnetCIDR = "192.168.64.0/24";
    policy.dnsProxyEnabled = true;
    policy.policy.enabled = true;
    const std::string text = encodeJSON(policy);
    // The text is compared exactly: keys in alphabetical order rather than in field order, "/"
    // escaped as "\/", and no gatewayIPv4 key at all.
    EXPECT_EQ(text,
              R"({"dnsProxyEnabled":true,"name":"Lab","networkID":"6F1D2C3B-4A5E-4F60-8A7B-9C0D1E2F3A4B",)"
              R"("policy":{"defaultInbound":"allow","defaultOutbound":"allow","enabled":true,"rules":[]},)"
              R"("subnetCIDR":"192.168.64.0\/24"})");
    EXPECT_EQ(decodeJSON<FirewallNetworkPolicy>(text), policy);
}

TEST(FirewallNetworkPolicy, MissingRequiredKeysFailAndNullGatewayReadsAsAbsent) {
    const std::string base = R"("networkID":"6F1D2C3B-4A5E-4F60-8A7B-9C0D1E2F3A4B","name":"Lab",)"
                             R"("subnetCIDR":"192.168.64.0/24")";
    const std::string policy = R"("policy":{"enabled":true,"defaultInbound":"deny","defaultOutbound":"allow","rules":[]})";
    // dnsProxyEnabled is missing here. Its default of false in the struct doesn't make the key
    // optional.
    EXPECT_THROW(decodeJSON<FirewallNetworkPolicy>("{" + base + "," + policy + "}"), DecodingError);
    // Here the policy is missing.
    EXPECT_THROW(decodeJSON<FirewallNetworkPolicy>("{" + base + R"(,"dnsProxyEnabled":true})"), DecodingError);
    // A null gateway reads as absent and the unknown key "extra" is ignored, so neither makes the
    // decoding fail.
    const auto decoded = decodeJSON<FirewallNetworkPolicy>(
        "{" + base + R"(,"gatewayIPv4":null,"dnsProxyEnabled":false,"extra":1,)" + policy + "}");
    EXPECT_FALSE(decoded.gatewayIPv4.has_value());
    EXPECT_EQ(decoded.policy.defaultInbound, FirewallRule::Action::deny);
}

// Blanks are accepted around the whole text but not beside the "/", because only the whole is
// trimmed before it is split. A bare address gets prefix 32, and a prefix may have one leading
// zero but not three digits.
TEST(NetworkFirewallSyntax, ParseIPv4CIDR) {
    struct Case {
        const char* text;
        std::optional<IPv4CIDR> expected;
    } cases[] = {
        {"192.168.64.0/24", IPv4CIDR{{192, 168, 64, 0}, 24}},
        {"  10.0.0.1\t", IPv4CIDR{{10, 0, 0, 1}, 32}},
        {"10.0.0.0/08", IPv4CIDR{{10, 0, 0, 0}, 8}},
        {"10.0.0.0/0", IPv4CIDR{{10, 0, 0, 0}, 0}},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0/-1", std::nullopt},
        {"10.0.0.0/8/8", std::nullopt},
        {"/8", std::nullopt},
        {"10.0.0.0/", std::nullopt},
        {"10.0.0/8", std::nullopt},
        {"10.0.0.0 /8", std::nullopt},
        {"10.0.0.0/ 8", std::nullopt},
        {"10.0.0.0/008", std::nullopt},
        {"256.0.0.0/8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIPv4CIDR(c.text), c.expected);
    }
}

TEST(NetworkFirewallSyntax, PrefixLengthOfMaskAndSamePrefix) {
    EXPECT_EQ(prefixLengthOfMask("255.255.255.0"), 24);
    EXPECT_EQ(prefixLengthOfMask("255.255.240.0"), 20);
    EXPECT_EQ(prefixLengthOfMask("255.255.255.255"), 32);
    EXPECT_EQ(prefixLengthOfMask("0.0.0.0"), 0);
    // The ones must be one unbroken run from the top: here they stop after 8 and start again.
    EXPECT_EQ(prefixLengthOfMask("255.0.255.0"), std::nullopt);
    // The ones are unbroken here, but the top bit is clear.
    EXPECT_EQ(prefixLengthOfMask("127.0.0.0"), std::nullopt);
    EXPECT_EQ(prefixLengthOfMask("255.255.0"), std::nullopt);
    // No bits are compared, so any two lists of equal length agree.
    EXPECT_TRUE(samePrefix(std::vector<std::uint8_t>{1, 2, 3, 4}, std::vector<std::uint8_t>{9, 9, 9, 9}, 0));
    // The length is checked before the bit count, so IPv4 never matches IPv6, even at 0 bits.
    EXPECT_FALSE(samePrefix(std::vector<std::uint8_t>{1, 2, 3, 4}, std::vector<std::uint8_t>(16, 0), 0));
    EXPECT_TRUE(samePrefix(IPv4Bytes{192, 168, 64, 7}, IPv4Bytes{192, 168, 64, 0}, 24));
    EXPECT_FALSE(samePrefix(IPv4Bytes{192, 168, 65, 7}, IPv4Bytes{192, 168, 64, 0}, 24));
    // 64 and 65 differ only in the last bit of the third byte, which is the 24th bit of the
    // address. They therefore agree in 23 bits and, as the line above shows, not in 24.
    EXPECT_TRUE(samePrefix(IPv4Bytes{192, 168, 65, 7}, IPv4Bytes{192, 168, 64, 0}, 23));
    EXPECT_EQ(formatIPv4({10, 0, 0, 7}), "10.0.0.7");
}

TEST(NetworkFirewallSyntax, ParseRemoteCIDR) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"", "any"},
        {"   ", "any"},
        {"Any", "any"},
        {"ANY", "any"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.1.2.3/8"},
        {" 10.0.0.53 ", "10.0.0.53/32"},
        {"10.0.0.0/08", "10.0.0.0/8"},
        {"example.com", std::nullopt},
        {"10.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseRemoteCIDR(c.text), c.expected);
    }
}

// Empty pieces between separators are dropped, so "-443", "443-" and "8000--8080" all read, and
// "80-80" stays a range. A reversed range, a third number, a comma and a number too large for 64
// bits give no value, as does blank text.
TEST(NetworkFirewallSyntax, ParsePorts) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"443", "443"},
        {"  8000-8080 ", "8000:8080"},
        {"8000:8080", "8000:8080"},
        {"80-80", "80:80"},
        {"-443", "443"},
        {"443-", "443"},
        {"8000--8080", "8000:8080"},
        {"+80", "80"},
        {"65535", "65535"},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"80-70", std::nullopt},
        {"1-2-3", std::nullopt},
        {"80,443", std::nullopt},
        {"https", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePorts(c.text), c.expected);
    }
}

TEST(NetworkFirewallSyntax, RuleProblemMessages) {
    using P = FirewallRule::Proto;
    const std::string remoteMessage = "\"10.0.0\" isn't an IPv4 address or CIDR (such as 10.0.0.0/8).";
    const std::string portMessage = "\" 80,443\" isn't a port or port range (1\u201365535, such as 443 or 8000-8080).";
    // The ports of an ICMP rule are never judged, so the same text that fails for other protocols
    // passes.
    EXPECT_EQ(ruleProblem(rule(P::icmp, "any", " 80,443")), std::nullopt);
    EXPECT_EQ(ruleProblem(rule(P::any, "any", " 80,443")), portMessage);
    // Blank ports mean every port and are no problem, though parsePorts gives no value for them.
    EXPECT_EQ(ruleProblem(rule(P::tcp, "any", "   ")), std::nullopt);
    // Both fields are bad here; only the remote address is reported, because it is judged first.
    EXPECT_EQ(ruleProblem(rule(P::tcp, "10.0.0", "80,443")), remoteMessage);
    EXPECT_EQ(ruleProblem(rule(P::udp, "10.0.0.0/8", "53")), std::nullopt);
    // The en dash is one character, U+2013, between 1 and 65535.
    EXPECT_NE(portMessage.find("1\xE2\x80\x93" "65535"), std::string::npos);
}

TEST(NetworkFirewallSyntax, ChangedRuleProblemsReportOnlyNewOrEditedEnabledRules) {
    using P = FirewallRule::Proto;
    const FirewallRule storedBad = rule(P::tcp, "any", "http");
    std::vector<FirewallRule> stored{storedBad};

    // The rule is bad but equals its stored copy, so it isn't reported.
    EXPECT_TRUE(changedRuleProblems({storedBad}, "Lab", stored).empty());

    FirewallRule edited = storedBad;
    // Only the action changes, yet the whole rule is judged again and its old port problem is
    // reported.
    edited.action = FirewallRule::Action::deny;
    EXPECT_EQ(changedRuleProblems({edited}, "Lab", stored),
              std::vector<std::string>{
                  "Lab, rule 1: \"http\" isn't a port or port range (1\u201365535, such as 443 or 8000-8080)."});

    // A disabled rule isn't judged, even when it is new and its address doesn't read.
    const FirewallRule disabledBad = rule(P::tcp, "nowhere", "", false);
    EXPECT_TRUE(changedRuleProblems({disabledBad}, "Lab", std::nullopt).empty());

    const std::vector<FirewallRule> list{disabledBad, rule(P::tcp, "any", "22"), rule(P::any, "10.0.0", "")};
    // The disabled rule and the sound one are counted, so the bad one is rule 3. Without stored
    // rules every enabled rule counts as new.
    EXPECT_EQ(changedRuleProblems(list, "Build", std::nullopt),
              std::vector<std::string>{"Build, rule 3: \"10.0.0\" isn't an IPv4 address or CIDR (such as 10.0.0.0/8)."});
}

// Two stored rules share one id, and only the first is compared with.
TEST(NetworkFirewallSyntax, FirstStoredRuleWithAnIdCounts) {
    FirewallRule first = rule(FirewallRule::Proto::tcp, "any", "bad");
    FirewallRule second = first;
    second.ports = "other";
    // The new rule equals the second stored copy only: it is judged as changed.
    EXPECT_EQ(changedRuleProblems({second}, "Lab", std::vector<FirewallRule>{first, second}).size(), 1u);
    EXPECT_TRUE(changedRuleProblems({first}, "Lab", std::vector<FirewallRule>{first, second}).empty());
}

}  // namespace
}  // namespace corvane::NetworkFirewall
