/*
 * Checks the subnet review against hand-built networks, policies and host addresses, mostly by
 * comparing whole results and exact message texts, so a reworded message fails here too. The
 * builders v4, v6 and network make the inputs, and claims are looked up by the random id each
 * built network gets. The cases run from the canonical form of one subnet, through overlaps with
 * the Mac's networks and rival claims, to the final check of a policy list and the judging of a
 * VM's address. Only the last test reads the real interface list of the machine it runs on.
 */
#include "service/networking/firewall_policy_review.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvane::NetworkFirewall {
namespace {

// inet_pton stores the four bytes in network order, which is the order HostAddress holds them in,
// so they are copied as they lie in memory. Pass a valid literal: the result of the parse isn't
// looked at.
HostAddress v4(std::string interface, const char* address, int prefix) {
    in_addr in{};
    inet_pton(AF_INET, address, &in);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&in);
    return {std::move(interface), {raw, raw + 4}, prefix};
}

// As v4, with sixteen bytes. HostAddress has no field for the address family; the length of the
// byte list tells it.
HostAddress v6(std::string interface, const char* address, int prefix) {
    in6_addr in{};
    inet_pton(AF_INET6, address, &in);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&in);
    return {std::move(interface), {raw, raw + 16}, prefix};
}

// The firewall is switched on. Each call draws a new id, so two networks with the same subnet are
// still two claimants, and a test must keep the returned object to find its claim.
CustomNetworkConfig network(const char* name, std::optional<std::string> subnet = std::nullopt,
                            std::optional<std::string> mask = std::nullopt) {
    CustomNetworkConfig n;
    n.id = UUID::random();
    n.name = name;
    n.ipv4Subnet = std::move(subnet);
    n.ipv4Mask = std::move(mask);
    n.firewall = NetworkFirewallPolicy{};
    n.firewall->enabled = true;
    return n;
}

TEST(FirewallReview, CanonicalVMNetSubnet) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"192.168.64.1/24", "192.168.64.0/24"},
        {"192.168.100.0/22", "192.168.100.0/22"},
        {"192.168.96.0/20", "192.168.96.0/20"},
        {"192.168.64.4/30", "192.168.64.4/30"},
        {"192.168.64.7/24", "192.168.64.0/24"},
        {"192.168.0.0/16", std::nullopt},
        {"192.168.64.0/31", std::nullopt},
        {"10.0.0.0/24", std::nullopt},
        {"172.16.0.0/20", std::nullopt},
        {"192.168.64.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonicalVMNetSubnet(c.text), c.expected);
    }
}

// A mask of blanks counts as absent and passes, but blanks around a written mask are refused,
// although the same blanks around the subnet are accepted.
TEST(FirewallReview, HostOnlySubnetProblem) {
    const std::string message =
        "macOS only allows /24 subnets within 192.168.0.0/16, written like 192.168.20.0 with mask 255.255.255.0.";
    struct Case {
        const char* subnet;
        std::optional<std::string> mask;
        bool accepted;
    } cases[] = {
        {"192.168.20.0", std::nullopt, true},
        {"192.168.20.0", std::string("  "), true},
        {" 192.168.20.0 ", std::string("255.255.255.0"), true},
        {"192.168.20.1", std::nullopt, false},
        {"10.0.20.0", std::nullopt, false},
        {"192.168.20.0", std::string("255.255.0.0"), false},
        {"192.168.20.0", std::string(" 255.255.255.0 "), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subnet);
        // No value means the subnet is accepted. A refusal carries the same message whether the
        // address or the mask is at fault.
        EXPECT_EQ(hostOnlySubnetProblem(c.subnet, c.mask), c.accepted ? std::nullopt : std::optional(message));
    }
    EXPECT_EQ(subnetFromAddressAndMask(" 192.168.20.9 ", std::nullopt), "192.168.20.0/24");
    EXPECT_EQ(subnetFromAddressAndMask("192.168.20.9", std::string("255.255.240.0")), "192.168.16.0/20");
    // prefixLengthOfMask doesn't trim: the piece " 255" isn't a number to it, which leaves three
    // parts instead of four.
    EXPECT_EQ(subnetFromAddressAndMask("192.168.20.9", std::string(" 255.255.255.0")), std::nullopt);
}

TEST(FirewallReview, SubnetProblemOverlapsAndBridges) {
    const std::string overlap =
        "192.168.1.0/24 overlaps en0 (192.168.1.20), one of this Mac's own networks; rules there would cut the Mac "
        "off from it.";
    // The loopback comes first in the list but doesn't overlap, so the message names en0 and its
    // address.
    EXPECT_EQ(subnetProblem("192.168.1.0/24", {v4("lo0", "127.0.0.1", 8), v4("en0", "192.168.1.20", 24)}), overlap);
    EXPECT_EQ(subnetProblem("192.168.1.0/24", {v4("bridge100", "192.168.1.1", 24)}), std::nullopt);
    // The same address counts on bridge0, since only bridges numbered 100 and up are taken for
    // virtual networks.
    EXPECT_NE(subnetProblem("192.168.1.0/24", {v4("bridge0", "192.168.1.1", 24)}), std::nullopt);
    // IPv6 entries don't count against an IPv4 subnet, not even one with prefix 0, which has no
    // bits that could differ.
    EXPECT_EQ(subnetProblem("192.168.1.0/24", {v6("en0", "fe80::1", 64), v6("en1", "::", 0)}), std::nullopt);
    // A wider Mac network covers the subnet; a narrower one inside it too.
    EXPECT_NE(subnetProblem("192.168.64.0/24", {v4("en1", "192.168.0.5", 16)}), std::nullopt);
    EXPECT_NE(subnetProblem("192.168.64.0/24", {v4("en1", "192.168.64.130", 25)}), std::nullopt);
    EXPECT_EQ(subnetProblem("192.168.64.0/24", {}), std::nullopt);
    // With no host addresses there is nothing to overlap, so this refusal comes from the form of
    // the subnet alone.
    EXPECT_EQ(subnetProblem("10.0.0.0/8", {}),
              "the subnet \"10.0.0.0/8\" isn't one macOS gives a virtual network (a /24 such as 192.168.64.0/24, "
              "inside 192.168.0.0/16), so its rules can't be keyed on it.");
}

TEST(FirewallReview, LiveOwnerTakesTheSubnetFromAConfiguredNetwork) {
    auto a = network("Alpha");
    auto b = network("Beta", "192.168.64.0");
    const auto claims = review({a, b}, {a, b}, {{a.id, "192.168.64.1/24"}}, {});
    EXPECT_EQ(claims.at(a.id), SubnetClaim::subnet("192.168.64.1/24"));
    EXPECT_EQ(claims.at(b.id),
              SubnetClaim::taken("192.168.64.0/24 belongs to the network \"Alpha\" right now. The rules load when a "
                                 "VM starts on this one."));
    // A live owner that is not firewalled and unknown by name.
    const auto unnamed = review({b}, {b}, {{UUID::random(), "192.168.64.0/24"}}, {});
    // The live owner's id is in neither network list, so there is no name to show and the message
    // says "another network".
    EXPECT_EQ(unnamed.at(b.id).text,
              "192.168.64.0/24 belongs to another network right now. The rules load when a VM starts on this one.");
}

TEST(FirewallReview, ConfiguredBeatsRememberedAndEqualRanksAreBothTaken) {
    auto a = network("Alpha", "192.168.64.0");
    auto b = network("Beta");
    // Alpha's configured subnet has rank 1 and Beta's remembered one rank 0, so Alpha holds it and
    // Beta is told whose it is.
    auto claims = review({a, b}, {a, b}, {}, {{b.id, "192.168.64.0/24"}});
    EXPECT_EQ(claims.at(a.id), SubnetClaim::subnet("192.168.64.0/24"));
    EXPECT_EQ(claims.at(b.id),
              SubnetClaim::taken("192.168.64.0/24 is also the subnet of the network \"Alpha\", and rules on one "
                                 "subnet would apply to both. The rules load when a VM starts on this network."));

    // The written mask equals the default one, so this is the same subnet at the same rank as
    // Alpha's. Neither wins: both are taken, and each message names the other network.
    auto c = network("Gamma", "192.168.64.0", "255.255.255.0");
    claims = review({a, c}, {a, c}, {}, {});
    EXPECT_EQ(claims.at(a.id).kind, SubnetClaim::Kind::taken);
    EXPECT_NE(claims.at(a.id).text.find("the network \"Gamma\""), std::string::npos);
    EXPECT_NE(claims.at(c.id).text.find("the network \"Alpha\""), std::string::npos);

    auto d = network("Delta");
    // A network without a live, configured or remembered subnet still gets an entry, of kind
    // unknown, so at() finds it.
    EXPECT_EQ(review({d}, {d}, {}, {}).at(d.id), SubnetClaim::unknown());
}

// The remembered claim of C loses to two configured ones, and its message names both of them. The
// wording "apply to both" stays the same with three claimants.
TEST(FirewallReview, ThreeClaimsNameTheOthersJoinedByAnd) {
    auto a = network("A", "192.168.64.0");
    auto b = network("B", "192.168.64.0");
    auto c = network("C");
    const auto claims = review({a, b, c}, {a, b, c}, {}, {{c.id, "192.168.64.0/24"}});
    EXPECT_EQ(claims.at(c.id).text,
              "192.168.64.0/24 is also the subnet of the network \"A\" and the network \"B\", and rules on one "
              "subnet would apply to both. The rules load when a VM starts on this network.");
}

TEST(FirewallReview, AConfiguredSubnetThatIsNotCanonicalKeepsItsRawText) {
    auto a = network("Alpha", " 10.0.0.0 ", "255.0.0.0");
    auto b = network("Beta");
    const auto claims = review({a, b}, {a, b}, {}, {{b.id, "10.0.0.0/255.0.0.0"}});
    EXPECT_EQ(claims.at(a.id), SubnetClaim::subnet("10.0.0.0/255.0.0.0"));
    EXPECT_EQ(claims.at(b.id).kind, SubnetClaim::Kind::taken);
}

TEST(FirewallReview, RememberLiveSubnets) {
    const UUID a = UUID::random(), b = UUID::random(), gone = UUID::random();
    const auto result = rememberLiveSubnets({{a, "192.168.64.5/24"}},
                                            {{b, "192.168.64.0/24"}, {gone, "192.168.70.0/24"}}, {a, b});
    EXPECT_EQ(result, (std::map<UUID, std::string>{{a, "192.168.64.5/24"}}));
}

Review::Note note(const FirewallNetworkPolicy& p, std::string label, std::string problem) {
    return {p.networkID, std::move(label), std::move(problem)};
}

TEST(FirewallReview, CheckSubnetsDropsRefusesCleansAndNotes) {
    FirewallNetworkPolicy lab;
    lab.networkID = UUID::random();
    lab.name = "Lab";
    lab.subnetCIDR = "192.168.64.9/24";
    lab.gatewayIPv4 = "192.168.64.1";
    lab.policy.enabled = true;
    FirewallRule bad;
    bad.proto = FirewallRule::Proto::tcp;
    bad.remoteCIDR = "any";
    bad.ports = "x";
    // Has the same unreadable port as the other rule but is disabled, so it gets no note. It still
    // takes number 1, which is why the expected label below says "rule 2".
    FirewallRule off = bad;
    off.enabled = false;
    lab.policy.rules = {off, bad};

    FirewallNetworkPolicy outside = lab;
    outside.networkID = UUID::random();
    outside.name = "Outside";
    outside.subnetCIDR = "192.168.65.0/24";
    outside.gatewayIPv4 = "192.168.64.1";
    outside.policy.rules = {};
    FirewallNetworkPolicy networkAddress = outside;
    networkAddress.subnetCIDR = "192.168.66.0/24";
    // The network address lies inside the subnet by its bits, yet it is cleared as a gateway too.
    networkAddress.gatewayIPv4 = "192.168.66.0";
    FirewallNetworkPolicy disabled = lab;
    disabled.policy.enabled = false;
    // Keeps the id and the bad rule of lab, but overlaps en0. Rule notes are made for enforceable
    // policies only, so the single expected note below also shows that these rules weren't judged.
    FirewallNetworkPolicy refused = lab;
    refused.name = "Home";
    refused.subnetCIDR = "192.168.1.0/24";

    const auto result =
        checkSubnets({disabled, lab, outside, networkAddress, refused}, {v4("en0", "192.168.1.20", 24)});
    // Three of five: the disabled policy appears in no list, and the one that overlaps en0 moves
    // to refused.
    ASSERT_EQ(result.enforceable.size(), 3u);
    EXPECT_EQ(result.enforceable[0].subnetCIDR, "192.168.64.0/24");
    EXPECT_EQ(result.enforceable[0].gatewayIPv4, "192.168.64.1");
    // The rules are passed on unchanged, the unreadable one included; the note only reports that
    // it won't load.
    EXPECT_EQ(result.enforceable[0].policy, lab.policy);
    EXPECT_EQ(result.enforceable[1].gatewayIPv4, std::nullopt);
    EXPECT_EQ(result.enforceable[2].gatewayIPv4, std::nullopt);
    EXPECT_EQ(result.refused,
              std::vector<Review::Note>{note(refused, "Home",
                                             "192.168.1.0/24 overlaps en0 (192.168.1.20), one of this Mac's own "
                                             "networks; rules there would cut the Mac off from it.")});
    EXPECT_EQ(result.skippedRules,
              std::vector<Review::Note>{note(lab, "Lab, rule 2",
                                             "\"x\" isn't a port or port range (1\u201365535, such as 443 or "
                                             "8000-8080).")});
}

TEST(FirewallReview, IsHostInterfaceAddress) {
    const std::vector<HostAddress> mac{v4("lo0", "127.0.0.1", 8), v4("en0", "10.1.0.5", 16),
                                       v4("bridge101", "192.168.65.1", 24), v6("en0", "fd00:1::5", 64)};
    struct Case {
        const char* address;
        bool bridged;
        std::optional<std::string> interface;
        bool expected;
    } cases[] = {
        {"192.168.65.7", false, std::nullopt, true},
        {"10.1.3.4", false, std::nullopt, false},
        {"10.1.3.4", true, std::string("en0"), true},
        {"192.168.65.7", true, std::string("en0"), false},
        {"10.1.0.5", true, std::string("en0"), false},
        {"fd00:1::9", true, std::string("en0"), true},
        {"fd00:1::9", false, std::nullopt, false},
        {"127.0.0.2", true, std::string("en0"), false},
        {"169.254.3.3", true, std::string("en0"), false},
        {"224.0.0.5", true, std::string("en0"), false},
        {"0.1.2.3", true, std::string("en0"), false},
        {"fe80::1", true, std::string("en0"), false},
        {"fe80::1%en0", true, std::string("en0"), false},
        {"ff02::1", true, std::string("en0"), false},
        {"::1", true, std::string("en0"), false},
        {"not an address", true, std::string("en0"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isHostInterfaceAddress(c.address, c.bridged, c.interface, mac), c.expected);
    }
    // With nothing but a link-local address on en0, the Mac's own prefix can't tell which
    // addresses are near, so any unicast address passes. That needs a named interface, and it ends
    // once en0 has an ordinary address, as in the list above.
    const std::vector<HostAddress> linkLocalOnly{v4("en0", "169.254.9.9", 16)};
    EXPECT_TRUE(isHostInterfaceAddress("203.0.113.8", true, std::string("en0"), linkLocalOnly));
    EXPECT_FALSE(isHostInterfaceAddress("203.0.113.8", true, std::string(""), linkLocalOnly));
    EXPECT_FALSE(isHostInterfaceAddress("203.0.113.8", true, std::string("en0"), mac));
}

TEST(FirewallReview, HostAddressesIncludeTheLoopback) {
    const auto addresses = hostAddresses();
    bool loopback = false;
    for (const auto& a : addresses)
        if (a.bytes == std::vector<std::uint8_t>{127, 0, 0, 1}) loopback = a.prefixLength == 8;
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace corvane::NetworkFirewall
