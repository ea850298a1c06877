/*
 * Pins the JSON form of custom networks and firewall rules: which keys are required, which values
 * are refused, and what is written back. Two builders supply most inputs, one with every key and
 * one with the required keys alone; tests alter a fresh copy, so no state passes between them. The
 * failure cases damage the full network in one place each and expect a DecodingError. The
 * remaining tests cover equality and hashing, the default network, and the raw enum texts, labels
 * and port support.
 */
#include "models/networks/custom_network_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "base/json_coding.h"
#include "models/networks/firewall_rule.h"

namespace corvane {
namespace {

// A network with every optional field set and one element in each list.
Json fullNetworkJSON() {
    // The two ports sit on the limits of their 16-bit range, 65535 and 0, so this also shows that
    // both ends are accepted. Both settings of the service switches occur, which would expose a
    // switch that ignores its key.
    return Json::parse(R"({
        "id": "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b",
        "name": "Lab",
        "mode": "hostOnly",
        "ipv4Subnet": "192.168.20.0",
        "ipv4Mask": "255.255.255.0",
        "ipv6Prefix": "fd00:1::",
        "ipv6PrefixLength": 64,
        "mtu": 1500,
        "nat44Enabled": true,
        "nat66Enabled": false,
        "dhcpEnabled": true,
        "dnsProxyEnabled": false,
        "routerAdvertisementEnabled": true,
        "externalInterface": "en0",
        "portForwards": [{"id": "11111111-2222-4333-8444-555555555555", "proto": "udp",
                          "externalPort": 65535, "internalAddress": "192.168.20.5",
                          "internalPort": 0}],
        "dhcpReservations": [{"id": "21111111-2222-4333-8444-555555555555",
                              "macAddress": "02:00:00:aa:bb:cc", "ipAddress": "192.168.20.9"}],
        "firewall": {"enabled": true, "defaultInbound": "deny", "defaultOutbound": "allow",
                     "rules": [{"id": "31111111-2222-4333-8444-555555555555", "enabled": false,
                                "direction": "outbound", "action": "deny", "proto": "icmp",
                                "remoteCIDR": "10.0.0.0/8", "ports": "80"}]},
        "serializedNetwork": "AAEC/w==",
        "serializedByPID": 4242
    })");
}

// Holds exactly the ten required keys. Removing any of them makes the network undecodable, so
// tests that erase one expect an error.
Json minimalNetworkJSON() {
    return Json::parse(R"({
        "id": "6F1D2C3B-4A5E-4F60-8A7B-9C0D1E2F3A4B", "name": "Plain", "mode": "shared",
        "nat44Enabled": true, "nat66Enabled": true, "dhcpEnabled": true,
        "dnsProxyEnabled": true, "routerAdvertisementEnabled": true,
        "portForwards": [], "dhcpReservations": []
    })");
}

TEST(CustomNetworkConfigTest, ReadsEveryFieldAndWritesItBack) {
    const auto network = fromJSON<CustomNetworkConfig>(fullNetworkJSON());
    // The input spells the identifier in lower case; its text form is upper case, so a rewritten
    // file may differ in case while the identifier stays equal.
    EXPECT_EQ(network.id.string(), "6F1D2C3B-4A5E-4F60-8A7B-9C0D1E2F3A4B");
    EXPECT_EQ(network.mode, CustomNetworkConfig::NetworkMode::hostOnly);
    EXPECT_EQ(network.ipv6PrefixLength, std::uint8_t{64});
    EXPECT_EQ(network.mtu, std::int64_t{1500});
    EXPECT_FALSE(network.nat66Enabled);
    EXPECT_FALSE(network.dnsProxyEnabled);
    // ASSERT rather than EXPECT, because the lines after it index the list and must not run when
    // it is empty.
    ASSERT_EQ(network.portForwards.size(), 1u);
    EXPECT_EQ(network.portForwards[0].proto, NetworkPortForwardRule::Proto::udp);
    EXPECT_EQ(network.portForwards[0].externalPort, 65535);
    ASSERT_TRUE(network.firewall.has_value());
    ASSERT_EQ(network.firewall->rules.size(), 1u);
    // ICMP takes no ports; the text is kept but means nothing.
    EXPECT_EQ(network.firewall->rules[0].ports, "80");
    EXPECT_FALSE(network.firewall->rules[0].enabled);
    ASSERT_TRUE(network.serializedNetwork.has_value());
    // The explicit length is needed: the first byte is zero, and a string built from the bare
    // literal would end there and be empty.
    EXPECT_EQ(network.serializedNetwork->data, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(network.serializedByPID, 4242);

    const Json written = network.toJSON();
    EXPECT_EQ(written["id"], "6F1D2C3B-4A5E-4F60-8A7B-9C0D1E2F3A4B");
    EXPECT_EQ(written["serializedNetwork"], "AAEC/w==");
    // Comparing whole values also covers the members not checked one by one above, such as the
    // name and the DHCP reservation.
    EXPECT_EQ(fromJSON<CustomNetworkConfig>(written), network);
}

TEST(CustomNetworkConfigTest, SerializedNetworkSurvivesByteForByte) {
    CustomNetworkConfig network = CustomNetworkConfig::defaultNetwork();
    std::string bytes;
    // Every byte value once, including zero, the quote, the backslash and bytes that are not valid
    // UTF-8 alone. The counter is an int because an unsigned char could never reach 256 and the
    // loop would not end.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    network.serializedNetwork = Bytes(bytes);
    // Goes through actual text, not just a Json tree, so quoting and parsing of the encoded bytes
    // are exercised as well.
    const auto back = decodeJSON<CustomNetworkConfig>(encodeJSON(network, JSONStyle::pretty));
    ASSERT_TRUE(back.serializedNetwork.has_value());
    EXPECT_EQ(back.serializedNetwork->data, bytes);
}

TEST(CustomNetworkConfigTest, AbsentOptionalsAreLeftOutAndEmptyListsKept) {
    const auto network = fromJSON<CustomNetworkConfig>(minimalNetworkJSON());
    EXPECT_FALSE(network.firewall.has_value());
    EXPECT_FALSE(network.ipv4Subnet.has_value());
    const Json written = network.toJSON();
    // These are all nine optional members. Absent ones must leave no key at all, not a null.
    for (const char* key : {"ipv4Subnet", "ipv4Mask", "ipv6Prefix", "ipv6PrefixLength", "mtu",
                            "externalInterface", "firewall", "serializedNetwork", "serializedByPID"})
        EXPECT_FALSE(written.contains(key)) << key;
    EXPECT_EQ(written["portForwards"], Json::array());
    EXPECT_EQ(written["dhcpReservations"], Json::array());
    // The record has 19 fields; less the nine absent optionals, 10 keys remain. A new required
    // field changes this number, and the minimal JSON needs its key too.
    EXPECT_EQ(written.size(), 10u);
}

// Null equals a missing key for optional members only; the "null switch" case below shows that a
// required switch refuses it.
TEST(CustomNetworkConfigTest, NullOptionalsReadAsAbsent) {
    Json json = minimalNetworkJSON();
    json["firewall"] = nullptr;
    json["mtu"] = nullptr;
    json["serializedNetwork"] = nullptr;
    const auto network = fromJSON<CustomNetworkConfig>(json);
    // Each optional is tested for presence, not value: an mtu of 0 would count as set and fail
    // here.
    EXPECT_FALSE(network.firewall || network.mtu || network.serializedNetwork);
}

// One way to spoil a valid network. The description is printed on failure and also becomes the
// test's name, so it must stay distinct from the others.
struct BadNetworkCase {
    const char* what;
    std::function<void(Json&)> damage;
};

class CustomNetworkDecodingFailureTest : public ::testing::TestWithParam<BadNetworkCase> {};

// Starts from the full network, which ReadsEveryFieldAndWritesItBack shows to be decodable, so the
// error can come only from the damage. An exception of any type unrelated to DecodingError fails
// the test too.
TEST_P(CustomNetworkDecodingFailureTest, FailsTheWholeNetwork) {
    Json json = fullNetworkJSON();
    GetParam().damage(json);
    EXPECT_THROW(fromJSON<CustomNetworkConfig>(json), DecodingError) << GetParam().what;
}

// The numeric cases guard against silent narrowing: cut to its member's width, prefix length 300
// would become 44, port 65536 would become 0, and process number 4294967296, which is 2 to the
// 32nd, would also become 0. Damage inside a forward, reservation, policy or rule must fail the
// whole network rather than drop that element.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomNetworkDecodingFailureTest,
    ::testing::Values(
        BadNetworkCase{"no nat44Enabled", [](Json& j) { j.erase("nat44Enabled"); }},
        BadNetworkCase{"no nat66Enabled", [](Json& j) { j.erase("nat66Enabled"); }},
        BadNetworkCase{"no dhcpEnabled", [](Json& j) { j.erase("dhcpEnabled"); }},
        BadNetworkCase{"no dnsProxyEnabled", [](Json& j) { j.erase("dnsProxyEnabled"); }},
        BadNetworkCase{"no routerAdvertisementEnabled",
                       [](Json& j) { j.erase("routerAdvertisementEnabled"); }},
        BadNetworkCase{"null switch", [](Json& j) { j["dhcpEnabled"] = nullptr; }},
        BadNetworkCase{"no portForwards", [](Json& j) { j.erase("portForwards"); }},
        BadNetworkCase{"no dhcpReservations", [](Json& j) { j.erase("dhcpReservations"); }},
        BadNetworkCase{"no id", [](Json& j) { j.erase("id"); }},
        BadNetworkCase{"bad id", [](Json& j) { j["id"] = "not-a-uuid"; }},
        BadNetworkCase{"mode lower case", [](Json& j) { j["mode"] = "hostonly"; }},
        BadNetworkCase{"mode capitalised", [](Json& j) { j["mode"] = "Shared"; }},
        BadNetworkCase{"mode unknown", [](Json& j) { j["mode"] = "bridged"; }},
        BadNetworkCase{"prefix length 300", [](Json& j) { j["ipv6PrefixLength"] = 300; }},
        BadNetworkCase{"prefix length negative", [](Json& j) { j["ipv6PrefixLength"] = -1; }},
        BadNetworkCase{"mtu as text", [](Json& j) { j["mtu"] = "1500"; }},
        BadNetworkCase{"pid beyond 32 bits", [](Json& j) { j["serializedByPID"] = 4294967296LL; }},
        BadNetworkCase{"serialization not base64",
                       [](Json& j) { j["serializedNetwork"] = "not base64!"; }},
        BadNetworkCase{"forward proto upper case",
                       [](Json& j) { j["portForwards"][0]["proto"] = "TCP"; }},
        BadNetworkCase{"forward proto unknown",
                       [](Json& j) { j["portForwards"][0]["proto"] = "sctp"; }},
        BadNetworkCase{"forward port above 65535",
                       [](Json& j) { j["portForwards"][0]["externalPort"] = 65536; }},
        BadNetworkCase{"forward port below 0",
                       [](Json& j) { j["portForwards"][0]["internalPort"] = -1; }},
        BadNetworkCase{"reservation without ipAddress",
                       [](Json& j) { j["dhcpReservations"][0].erase("ipAddress"); }},
        BadNetworkCase{"policy without defaultOutbound",
                       [](Json& j) { j["firewall"].erase("defaultOutbound"); }},
        BadNetworkCase{"policy without rules", [](Json& j) { j["firewall"].erase("rules"); }},
        BadNetworkCase{"rule proto upper case",
                       [](Json& j) { j["firewall"]["rules"][0]["proto"] = "ICMP"; }},
        BadNetworkCase{"rule proto unknown",
                       [](Json& j) { j["firewall"]["rules"][0]["proto"] = "gre"; }},
        BadNetworkCase{"rule direction capitalised",
                       [](Json& j) { j["firewall"]["rules"][0]["direction"] = "Inbound"; }},
        BadNetworkCase{"rule without ports",
                       [](Json& j) { j["firewall"]["rules"][0].erase("ports"); }},
        BadNetworkCase{"rule without enabled",
                       [](Json& j) { j["firewall"]["rules"][0].erase("enabled"); }}),
    [](const auto& info) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores here, so "prefix length 300"
        // becomes "prefix_length_300". Descriptions that differ only in punctuation would collide.
        // The cast matters because isalnum is undefined for negative char values.
        for (const char c : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The first network is intact, so the index in the path must be 1. Two keys are missing from the
// second, and the one earlier in the record's table has to be reported.
TEST(CustomNetworkConfigTest, DecodingErrorNamesTheFirstOffendingKey) {
    Json list = Json::array({minimalNetworkJSON(), minimalNetworkJSON()});
    list[1].erase("dnsProxyEnabled");
    list[1].erase("routerAdvertisementEnabled");
    try {
        fromJSON<std::vector<CustomNetworkConfig>>(list);
        // Without this line the test would pass when decoding throws nothing, since the only check
        // sits in the handler.
        FAIL() << "decoded a network without its switches";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.path().text(), "[1].dnsProxyEnabled");
    }
}

TEST(CustomNetworkConfigTest, UnknownKeysAreIgnoredAndNotWrittenBack) {
    Json json = minimalNetworkJSON();
    json["futureKey"] = 1;
    // A second unknown key goes inside a port forward, to show that nested records skip such keys
    // as well.
    json["portForwards"] = Json::array({{{"id", "11111111-2222-4333-8444-555555555555"},
                                         {"proto", "tcp"}, {"externalPort", 80},
                                         {"internalAddress", "10.0.0.2"}, {"internalPort", 8080},
                                         {"note", "x"}}});
    // The consequence for stored files: CustomNetworkLibrary::mutate decodes and rewrites the
    // whole list, so keys unknown to these records are lost on the first edit.
    const Json written = fromJSON<CustomNetworkConfig>(json).toJSON();
    EXPECT_FALSE(written.contains("futureKey"));
    EXPECT_FALSE(written["portForwards"][0].contains("note"));
}

TEST(CustomNetworkConfigTest, EqualityAndHashCoverTheHandOverData) {
    const auto a = fromJSON<CustomNetworkConfig>(fullNetworkJSON());
    auto b = a;
    EXPECT_EQ(a, b);
    // Only the equal pair has its hashes compared; unequal values may legitimately share a hash.
    EXPECT_EQ(std::hash<CustomNetworkConfig>{}(a), std::hash<CustomNetworkConfig>{}(b));
    b.serializedByPID = 4243;
    EXPECT_NE(a, b);
    // Restoring b before each change leaves one difference at a time, so no inequality can be owed
    // to an earlier edit.
    b = a;
    b.serializedNetwork.reset();
    EXPECT_NE(a, b);
    b = a;
    // The full network has this rule disabled, so true is a real change. It shows that equality
    // reaches through the optional policy into its list of rules.
    b.firewall->rules[0].enabled = true;
    EXPECT_NE(a, b);
}

TEST(CustomNetworkConfigTest, DefaultNetworkIsAPlainSharedNetwork) {
    const auto network = CustomNetworkConfig::defaultNetwork();
    // Spelled out instead of using kDefaultNetworkIDText, so that changing the constant fails
    // here. The application knows this identifier too, and stored entries carry it.
    EXPECT_EQ(network.id.string(), "D3E7A11C-0DE5-4A7E-9C1D-000000000D01");
    EXPECT_EQ(CustomNetworkConfig::defaultNetworkID(), network.id);
    EXPECT_EQ(network.name, "Default Corvane Network");
    EXPECT_EQ(network.mode, CustomNetworkConfig::NetworkMode::shared);
    EXPECT_TRUE(network.nat44Enabled && network.nat66Enabled && network.dhcpEnabled &&
                network.dnsProxyEnabled && network.routerAdvertisementEnabled);
    EXPECT_FALSE(network.ipv4Subnet || network.ipv4Mask || network.ipv6Prefix ||
                 network.ipv6PrefixLength || network.mtu || network.externalInterface ||
                 network.firewall || network.serializedNetwork || network.serializedByPID);
    EXPECT_TRUE(network.portForwards.empty() && network.dhcpReservations.empty());
}

TEST(CustomNetworkConfigTest, RawValuesAreExact) {
    using Mode = CustomNetworkConfig::NetworkMode;
    EXPECT_EQ(enumFromName<Mode>("hostOnly"), Mode::hostOnly);
    // Matching is case-sensitive, and a near miss gives no value rather than the closest case.
    EXPECT_EQ(enumFromName<Mode>("HostOnly"), std::nullopt);
    EXPECT_EQ(enumName(Mode::shared), "shared");
    EXPECT_EQ(enumFromName<NetworkPortForwardRule::Proto>("Udp"), std::nullopt);
    EXPECT_EQ(EnumTraits<Mode>::names[0].first, Mode::shared);
}

TEST(FirewallRuleTest, ProtocolLabelsAndPorts) {
    std::vector<std::string> labels;
    std::vector<bool> ports;
    // Walks the table in its own order, so the expected lists below also fix the order of the
    // protocols, and a new one must be added to both.
    for (const auto& [proto, raw] : EnumTraits<FirewallRule::Proto>::names) {
        labels.push_back(FirewallRule::label(proto));
        ports.push_back(FirewallRule::takesPorts(proto));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Any", "TCP", "UDP", "ICMP"}));
    EXPECT_EQ(ports, (std::vector<bool>{true, true, true, false}));
}

TEST(FirewallRuleTest, PolicyWritesEveryFieldAndEmptyRules) {
    NetworkFirewallPolicy policy;
    policy.enabled = false;
    policy.defaultInbound = FirewallRule::Action::deny;
    const Json written = policy.toJSON();
    // The outbound action was never set, so "allow" is the member's default. False and the empty
    // list are written out because reading requires those keys.
    EXPECT_EQ(written, Json::parse(R"({"enabled": false, "defaultInbound": "deny",
                                       "defaultOutbound": "allow", "rules": []})"));
    EXPECT_EQ(fromJSON<NetworkFirewallPolicy>(written), policy);
}

TEST(FirewallRuleTest, DisabledRuleRoundTripsAndComparesByEveryField) {
    // Values are given by member position. The last two are both texts, so swapping them would
    // still compile.
    FirewallRule rule{UUID::random(), false, FirewallRule::Direction::inbound,
                      FirewallRule::Action::allow, FirewallRule::Proto::tcp, "any", "8000-8080"};
    const auto back = fromJSON<FirewallRule>(rule.toJSON());
    EXPECT_EQ(back, rule);
    EXPECT_EQ(std::hash<FirewallRule>{}(back), std::hash<FirewallRule>{}(rule));
    EXPECT_EQ(rule.toJSON()["enabled"], false);
    auto other = rule;
    // One character in the port text is enough to make two rules differ; the text is compared as
    // it stands.
    other.ports = "8000-8081";
    EXPECT_NE(other, rule);
}

}  // namespace
}  // namespace corvane
