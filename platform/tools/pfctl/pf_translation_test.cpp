// The translation of the helper's ruleset lines into nftables, case by case
// from the rules of the translation: pass and block drop as accept and
// drop, "in" lines matched on their source network and "out" lines on
// their destination, keep state as the connection mark, a:b as a-b.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tools/pfctl/pf_listing.h"
#include "platform/tools/pfctl/pf_translation.h"

namespace corvane::tools::pf {
namespace {

// One row of the translation table: a rule line and what must come of it. The loop below reads the
// line with readRule, checks the direction, then compares the complete nftRule text, so the order
// of the parts counts: addresses, protocol and ports, the mark where the line keeps state,
// counter, verdict.
struct Case {
    // Used three times: as the input of readRule, as the text the rule must keep, and as the
    // quoted comment that ends the nft rule.
    const char* line;
    // Held apart because the nft text doesn't tell it: "block drop out quick from any to any"
    // becomes just "counter drop", which would read the same for an "in" line.
    Direction direction;
    const char* nft;  // without the comment
};

// The rules of the helper's writer for 192.168.64.0/24, and the shapes its
// grammar allows beyond them.
const Case kCases[] = {
    {"pass in quick proto udp from 192.168.64.0/24 port 68 to any port 67 keep state", Direction::in,
     "ip saddr 192.168.64.0/24 udp sport 68 udp dport 67 ct mark set ct mark or 0x20000000 counter accept"},
    {"pass out quick proto udp from any port 67 to 192.168.64.0/24 port 68", Direction::out,
     "ip daddr 192.168.64.0/24 udp sport 67 udp dport 68 counter accept"},
    {"pass in quick proto udp from 192.168.64.0/24 to 192.168.64.1/32 port 53 keep state", Direction::in,
     "ip saddr 192.168.64.0/24 ip daddr 192.168.64.1/32 udp dport 53 ct mark set ct mark or 0x20000000 counter accept"},
    {"pass in quick proto tcp from 192.168.64.0/24 to 192.168.64.1/32 port 53 keep state", Direction::in,
     "ip saddr 192.168.64.0/24 ip daddr 192.168.64.1/32 tcp dport 53 ct mark set ct mark or 0x20000000 counter accept"},
    {"pass out quick proto tcp from any to 192.168.64.0/24 port 22 keep state", Direction::out,
     "ip daddr 192.168.64.0/24 tcp dport 22 ct mark set ct mark or 0x20000000 counter accept"},
    {"block drop in quick from 192.168.64.0/24 to 10.0.0.0/8", Direction::in,
     "ip saddr 192.168.64.0/24 ip daddr 10.0.0.0/8 counter drop"},
    {"pass out quick proto tcp from 192.168.1.0/24 to 192.168.64.0/24 port 8000:8080 keep state", Direction::out,
     "ip saddr 192.168.1.0/24 ip daddr 192.168.64.0/24 tcp dport 8000-8080 ct mark set ct mark or 0x20000000 counter "
     "accept"},
    {"pass out quick proto udp from 192.168.1.0/24 to 192.168.64.0/24 port 8000:8080 keep state", Direction::out,
     "ip saddr 192.168.1.0/24 ip daddr 192.168.64.0/24 udp dport 8000-8080 ct mark set ct mark or 0x20000000 counter "
     "accept"},
    {"pass in quick proto udp from 192.168.64.0/24 to 10.0.0.53/32 port 53 keep state", Direction::in,
     "ip saddr 192.168.64.0/24 ip daddr 10.0.0.53/32 udp dport 53 ct mark set ct mark or 0x20000000 counter accept"},
    {"block drop out quick proto icmp from any to 192.168.64.0/24", Direction::out,
     "ip daddr 192.168.64.0/24 meta l4proto icmp counter drop"},
    {"pass in quick from 192.168.64.0/24 to any keep state", Direction::in,
     "ip saddr 192.168.64.0/24 ct mark set ct mark or 0x20000000 counter accept"},
    {"block drop out quick from any to 192.168.64.0/24", Direction::out, "ip daddr 192.168.64.0/24 counter drop"},
    {"pass out quick from any to 192.168.64.0/24 keep state", Direction::out,
     "ip daddr 192.168.64.0/24 ct mark set ct mark or 0x20000000 counter accept"},
    {"block drop in quick from 192.168.64.0/24 to any", Direction::in, "ip saddr 192.168.64.0/24 counter drop"},
    // A protocol without ports, a port without protocol (tcp and udp alike),
    // a one-port range, host bits pf ignores, everything.
    {"block drop in quick proto tcp from 192.168.64.0/24 to any", Direction::in,
     "ip saddr 192.168.64.0/24 meta l4proto tcp counter drop"},
    {"pass in quick from any port 80 to any", Direction::in, "meta l4proto { tcp, udp } th sport 80 counter accept"},
    {"pass out quick from any to any port 1:65535", Direction::out,
     "meta l4proto { tcp, udp } th dport 1-65535 counter accept"},
    {"pass out quick proto tcp from any to 192.168.64.0/24 port 443:443", Direction::out,
     "ip daddr 192.168.64.0/24 tcp dport 443 counter accept"},
    {"block drop in quick from 192.168.64.77/24 to 10.1.2.3/8", Direction::in,
     "ip saddr 192.168.64.0/24 ip daddr 10.0.0.0/8 counter drop"},
    {"block drop out quick from any to any", Direction::out, "counter drop"},
    {"pass in quick from 0.0.0.0/0 port 0 to any", Direction::in,
     "ip saddr 0.0.0.0/0 meta l4proto { tcp, udp } th sport 0 counter accept"},
};

TEST(PfTranslation, EachLineBecomesOneRuleOfItsDirection) {
    for (const auto& c : kCases) {
        // Names the row in a failure message, since all rows share this one test.
        SCOPED_TRACE(c.line);
        const auto rule = readRule(c.line);
        // The optional is dereferenced next, so an unread line has to end the test here; the rows
        // after it then go unchecked.
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->direction, c.direction);
        EXPECT_EQ(rule->text, c.line);
        EXPECT_EQ(nftRule(*rule), std::string(c.nft) + " comment \"" + c.line + "\"");
    }
}

TEST(PfTranslation, LinesPfWouldRefuseAreNoRules) {
    // The numbers sit just past a limit or in the wrong order: port 65536 against 65535, prefix 33
    // against 32, octet 256 against 255, and a range running from 8080 down to 8000. The shapes
    // differ little from accepted lines; a single trailing space or a missing "quick" is enough to
    // be refused.
    for (const char* line : {
             // values past what pf takes
             "pass out quick proto tcp from any to 192.168.64.0/24 port 65536",
             "pass out quick proto tcp from any to 192.168.64.0/24 port 8080:8000",
             "block drop in quick from 192.168.256.0/24 to any",
             "block drop in quick from 192.168.64.0/33 to any",
             "pass out quick proto tcp from any to 192.168.64.0/24 port 1:99999",
             // a port for icmp
             "block drop out quick proto icmp from any to 192.168.64.0/24 port 80",
             // shapes the writer never writes
             "block drop in quick from 192.168.64.0/24 to any keep state",
             "pass in from 192.168.64.0/24 to any",
             "pass in quick from 192.168.64.0/24 to any ",
             "pass in quick proto sctp from any to any",
             "pass in quick from 192.168.64.0 to any",
             "pass in quick from 1.2.3/8 to any",
             "",
         }) {
        EXPECT_FALSE(readRule(line)) << line;
    }
}

TEST(PfTranslation, ARulesetSkipsCommentsAndNamesItsFirstBadLine) {
    // Four lines give two rules: the header and the blank line add none, and the rules keep the
    // order of the text.
    auto read = readRuleset("# header\n\npass in quick from 192.168.64.0/24 to any keep state\n"
                            "block drop out quick from any to 192.168.64.0/24\n");
    // std::get throws on the wrong alternative, so the kind of result is asserted first.
    ASSERT_TRUE(std::holds_alternative<std::vector<Rule>>(read));
    // A reference into the vector held by read. It must not be used after read is assigned again
    // below, because the result then changes to a SyntaxError and the vector is destroyed.
    const auto& rules = std::get<std::vector<Rule>>(read);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_TRUE(rules[0].keepState);
    EXPECT_FALSE(rules[1].pass);

    read = readRuleset("# header\n\npass in quick from 192.168.64.0/24 to any keep state\n"
                       "block drop in quick from 192.168.64.0/24 to any keep state\n");
    ASSERT_TRUE(std::holds_alternative<SyntaxError>(read));
    EXPECT_EQ(std::get<SyntaxError>(read).line, 4u);

    // The writer's empty ruleset, and no final newline.
    read = readRuleset("# a\n# b\n\n");
    EXPECT_TRUE(std::get<std::vector<Rule>>(read).empty());
    // The last line counts as a rule even when no newline ends it.
    read = readRuleset("block drop out quick from any to 192.168.65.0/24");
    EXPECT_EQ(std::get<std::vector<Rule>>(read).size(), 1u);
}

TEST(PfTranslation, TheGuardedNetworksAreTheVMSideOfEachLine) {
    const auto read = readRuleset("pass in quick proto udp from 192.168.64.0/24 port 68 to any port 67 keep state\n"
                                  "pass out quick proto udp from any port 67 to 192.168.64.0/24 port 68\n"
                                  "block drop in quick from 192.168.64.0/24 to 10.0.0.0/8\n"
                                  "pass out quick proto tcp from 192.168.1.0/24 to 192.168.65.0/24 port 22 keep state\n"
                                  "pass in quick from any to any\n");
    const auto networks = guardedNetworks(std::get<std::vector<Rule>>(read));
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[0].text(), "192.168.64.0/24");
    EXPECT_EQ(networks[1].text(), "192.168.65.0/24");
    // The address is a number with its first octet highest: C0.A8.40.01 is 192.168.64.1. A /24
    // compares the top 24 bits, so C0A840 matches and C0A841 doesn't.
    EXPECT_TRUE(networks[0].contains(0xC0A84001));   // 192.168.64.1
    EXPECT_FALSE(networks[0].contains(0xC0A84101));  // 192.168.65.1
}

// For valid rulesets only: with a SyntaxError std::get throws, which fails the calling test.
std::vector<Rule> rulesOf(const std::string& text) { return std::get<std::vector<Rule>>(readRuleset(text)); }

// Of the six interface names passed in, two reach the script: bridge100 is repeated, br"x holds a
// quote, a-name-too-long-x has 17 characters where 15 are allowed, and b*r has its star in the
// middle.
TEST(PfTranslation, TheTableJumpsFromTheBridgesToEachAnchorsChains) {
    // Chains are named by the anchor's position, anchor0 and anchor1, so the slashes and dots of
    // anchor names stay out of the script. Rules are sorted into the _in and _out chains but keep
    // their order within each: the pass for port 22 must stay ahead of the drop for the same
    // network, or the drop would take it. An anchor without rules still gets both chains, since
    // the jumps name them.
    const std::vector<Anchor> anchors = {
        {"com.apple/900.corvane.firewall", rulesOf("pass out quick proto tcp from any to 192.168.64.0/24 port 22 keep state\n"
                                                   "pass in quick from 192.168.64.0/24 to any keep state\n"
                                                   "block drop out quick from any to 192.168.64.0/24\n")},
        {"com.apple/901.other", {}},
    };
    // Stands ahead of the jumps in each base chain, so that replies on a marked connection are
    // accepted before a drop rule for the other direction can take them. The mark is masked before
    // the comparison, so its other bits don't matter.
    const std::string replies =
        "\t\tct direction reply ct state established,related ct mark and 0x20000000 == 0x20000000 accept\n";
    // Adding the table before deleting it lets the delete succeed whether or not the table
    // existed, and the new one then replaces it whole. Forwarded packets pass two base chains,
    // "in" at priority filter and "out" at filter + 1: an accept ends only its own base chain, so
    // a packet going from one bridge to another has to pass the rules of both directions.
    const std::string expected =
        "add table inet corvane_pf\n"
        "delete table inet corvane_pf\n"
        "table inet corvane_pf {\n"
        "\tchain input {\n"
        "\t\ttype filter hook input priority filter; policy accept;\n" +
        replies +
        "\t\tiifname { \"bridge100\", \"bridge101\" } jump anchor0_in\n"
        "\t\tiifname { \"bridge100\", \"bridge101\" } jump anchor1_in\n"
        "\t}\n"
        "\tchain forward_in {\n"
        "\t\ttype filter hook forward priority filter; policy accept;\n" +
        replies +
        "\t\tiifname { \"bridge100\", \"bridge101\" } jump anchor0_in\n"
        "\t\tiifname { \"bridge100\", \"bridge101\" } jump anchor1_in\n"
        "\t}\n"
        "\tchain forward_out {\n"
        "\t\ttype filter hook forward priority filter + 1; policy accept;\n" +
        replies +
        "\t\toifname { \"bridge100\", \"bridge101\" } jump anchor0_out\n"
        "\t\toifname { \"bridge100\", \"bridge101\" } jump anchor1_out\n"
        "\t}\n"
        "\tchain output {\n"
        "\t\ttype filter hook output priority filter; policy accept;\n" +
        replies +
        "\t\toifname { \"bridge100\", \"bridge101\" } jump anchor0_out\n"
        "\t\toifname { \"bridge100\", \"bridge101\" } jump anchor1_out\n"
        "\t}\n"
        "\tchain anchor0_in {\n"
        "\t\tip saddr 192.168.64.0/24 ct mark set ct mark or 0x20000000 counter accept comment \"pass in quick from "
        "192.168.64.0/24 to any keep state\"\n"
        "\t}\n"
        "\tchain anchor0_out {\n"
        "\t\tip daddr 192.168.64.0/24 tcp dport 22 ct mark set ct mark or 0x20000000 counter accept comment \"pass out "
        "quick proto tcp from any to 192.168.64.0/24 port 22 keep state\"\n"
        "\t\tip daddr 192.168.64.0/24 counter drop comment \"block drop out quick from any to 192.168.64.0/24\"\n"
        "\t}\n"
        "\tchain anchor1_in {\n"
        "\t}\n"
        "\tchain anchor1_out {\n"
        "\t}\n"
        "}\n";
    // A name seen twice counts once; one nft can't take whole is left out.
    EXPECT_EQ(nftTableScript(anchors, {"bridge100", "bridge101", "bridge100", "br\"x", "a-name-too-long-x", "b*r"}),
              expected);
}

TEST(PfTranslation, WithoutABridgeNothingJumpsToTheRules) {
    // With no interface the table and its chains are still written, but no base chain leads to
    // them, so the drop rule meets no packet.
    const std::string script =
        nftTableScript({{"a", rulesOf("block drop in quick from 192.168.64.0/24 to any\n")}}, {});
    EXPECT_EQ(script.find("jump"), std::string::npos);
    EXPECT_NE(script.find("\tchain anchor0_in {\n\t\tip saddr 192.168.64.0/24 counter drop comment"), std::string::npos);
    // The same add and delete pair that opens the table script, so removing works when there is no
    // table too.
    EXPECT_EQ(nftRemoveScript(), "add table inet corvane_pf\ndelete table inet corvane_pf\n");
}

TEST(PfTranslation, InterfaceNames) {
    // Fifteen characters are the limit, and a closing star isn't counted: "abcdefghijklmno*"
    // passes with 16.
    for (const char* name : {"bridge100", "veth-a_1.2", "x", "abcdefghijklmno", "bridge*", "abcdefghijklmno*"})
        EXPECT_TRUE(isPlainInterfaceName(name)) << name;
    // Names are written between double quotes in the script, where a quote of their own would end
    // them early. A star is taken only at the end and after at least one other character.
    for (const char* name : {"", "*", "**", "br*0", "abcdefghijklmnop", "br 0", "br\"0", "br;0", "br}0", "eth0\n"})
        EXPECT_FALSE(isPlainInterfaceName(name)) << name;
}

TEST(PfListing, ItsCommandLines) {
    using Args = std::vector<std::string>;
    // The first field is the anchor, nullopt without "-a"; the second tells whether "-v" was
    // given.
    EXPECT_EQ(readListArguments(Args{"-sr"}), (ListCommand{std::nullopt, false}));
    EXPECT_EQ(readListArguments(Args{"-s", "rules"}), (ListCommand{std::nullopt, false}));
    EXPECT_EQ(readListArguments(Args{"-s", "r"}), (ListCommand{std::nullopt, false}));
    // Options may come in any order, as this line and the next show.
    EXPECT_EQ(readListArguments(Args{"-a", "x", "-v", "-sr"}), (ListCommand{"x", true}));
    EXPECT_EQ(readListArguments(Args{"-v", "-s", "rules", "-a", "x"}), (ListCommand{"x", true}));
    EXPECT_EQ(readListArguments(Args{"-a", "x", "-srules"}), (ListCommand{"x", false}));
    // Refused are a missing "-s", an option without its value, an option given twice, an unknown
    // option, and a "-s" value other than the rules: "rulesx" isn't taken for "rules".
    for (const Args& args : {Args{}, Args{"-v"}, Args{"-a", "x"}, Args{"-s"}, Args{"-s", "info"}, Args{"-si"},
                             Args{"-sr", "-sr"}, Args{"-v", "-v", "-sr"}, Args{"-a", "x", "-a", "y", "-sr"},
                             Args{"-sr", "-a"}, Args{"-sr", "-F", "rules"}, Args{"-s", "rulesx"}, Args{"-sx"}}) {
        // A vector has no stream operator, so gtest's printer makes the message.
        EXPECT_FALSE(readListArguments(args)) << ::testing::PrintToString(args);
    }
}

TEST(PfListing, ItsText) {
    // After the text come the packets and then the bytes, 12 and 3456 for the first rule.
    const std::vector<ListedRule> rules = {{"pass in quick from 192.168.64.0/24 to any keep state", 12, 3456},
                                           {"block drop out quick from any to 192.168.64.0/24", 0, 0}};
    EXPECT_EQ(anchorListing(rules, false),
              "pass in quick from 192.168.64.0/24 to any keep state\n"
              "block drop out quick from any to 192.168.64.0/24\n");
    // Numbers are padded on the right to fixed widths: "12" gets eight spaces to fill 10 columns,
    // "3456" eight to fill 12. Evaluations and States show 0 even for the rule that counted 12
    // packets, as the rows above carry no figures for them.
    EXPECT_EQ(anchorListing(rules, true),
              "pass in quick from 192.168.64.0/24 to any keep state\n"
              "  [ Evaluations: 0         Packets: 12        Bytes: 3456        States: 0     ]\n"
              "block drop out quick from any to 192.168.64.0/24\n"
              "  [ Evaluations: 0         Packets: 0         Bytes: 0           States: 0     ]\n");
    EXPECT_EQ(anchorListing({}, true), "");
    // Anchor "c" has no rules and gets no block at all, not an empty pair of braces. Inside a
    // block each rule is indented by two spaces.
    EXPECT_EQ(allAnchorsListing({{"a/b", rules}, {"c", {}}}, false),
              "anchor \"a/b\" all {\n"
              "  pass in quick from 192.168.64.0/24 to any keep state\n"
              "  block drop out quick from any to 192.168.64.0/24\n"
              "}\n");
}

}  // namespace
}  // namespace corvane::tools::pf
