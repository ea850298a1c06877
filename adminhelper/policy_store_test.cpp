/*
 * Checks the policy store in memory, from JSON text or from owners set by hand, without touching a
 * file. The cases cover which inputs load, when the legacy entry is kept or adopted, and which
 * policy wins a subnet that several claim.
 */
#include "adminhelper/policy_store.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane::NetworkFirewall {
namespace {

// The default id is made anew for each call, so two policies share a network only when a test
// passes the same id to both.
FirewallNetworkPolicy policy(const char* name, const char* subnet, UUID id = UUID::random()) {
    FirewallNetworkPolicy p;
    p.networkID = id;
    p.name = name;
    p.subnetCIDR = subnet;
    p.policy.enabled = true;
    return p;
}

TEST(PolicyStore, AnEmptyArrayLoadsAndAnEmptyObjectDoesNot) {
    const auto empty = PolicyStore::load("[]");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->owners.empty());
    EXPECT_FALSE(PolicyStore::load("{}").has_value());
    EXPECT_FALSE(PolicyStore::load("not json").has_value());
    // An owner needs both its time and its policies; lacking either one, the whole store is
    // refused.
    EXPECT_FALSE(PolicyStore::load(R"({"owners": {"501": {"policies": []}}})").has_value());
    EXPECT_FALSE(PolicyStore::load(R"({"owners": {"501": {"appliedAt": 5}}})").has_value());
    // Unknown keys beside "owners" are ignored, and an empty owners object is a valid store.
    const auto none = PolicyStore::load(R"({"owners": {}, "other": 1})");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->owners.empty());
}

TEST(PolicyStore, ALegacyArrayStaysBesideAnApplyThatSharesNoNetwork) {
    const auto a = policy("Old A", "192.168.70.0/24"), b = policy("Old B", "192.168.71.0/24");
    auto store = PolicyStore::load(encodeJSON(std::vector<FirewallNetworkPolicy>{a, b}));
    ASSERT_TRUE(store.has_value());
    // The new policy has a fresh network id and no claim is made, so the legacy entry stays. The
    // answer is empty because 501 had nothing before.
    const auto previous = store->replacePolicies("501", {policy("Lab", "192.168.64.0/24")}, 800000000.5, false);
    EXPECT_TRUE(previous.empty());

    const Json saved = parseJSON(store->encode());
    ASSERT_EQ(saved.at("owners").size(), 2u);
    EXPECT_EQ(saved.at("owners").at("legacy").at("appliedAt"), Json(-63114076800));
    EXPECT_EQ(saved.at("owners").at("legacy").at("policies").size(), 2u);
    EXPECT_EQ(saved.at("owners").at("501").at("appliedAt"), Json(800000000.5));
    // Written pretty-printed, and read back equal.
    EXPECT_NE(store->encode().find("\n"), std::string::npos);
    // Both sides are optionals, so a failed load would also show up here as a difference.
    EXPECT_EQ(PolicyStore::load(store->encode()), store);
}

TEST(PolicyStore, ASharedNetworkIdOrAClaimAdoptsTheLegacyEntry) {
    const auto a = policy("Old A", "192.168.70.0/24"), b = policy("Old B", "192.168.71.0/24");
    const std::string legacy = encodeJSON(std::vector<FirewallNetworkPolicy>{a, b});

    auto shared = *PolicyStore::load(legacy);
    auto again = policy("New A", "192.168.70.0/24", a.networkID);
    // Sharing the id of Old A alone adopts the whole legacy entry: both old policies are answered,
    // and just New A is stored.
    EXPECT_EQ(shared.replacePolicies("501", {again}, 1, false), (std::vector<FirewallNetworkPolicy>{a, b}));
    EXPECT_FALSE(shared.owners.contains("legacy"));
    EXPECT_EQ(shared.owners.at("501").policies, std::vector<FirewallNetworkPolicy>{again});

    auto claimed = *PolicyStore::load(legacy);
    // With an empty list the claim removes the legacy entry and stores nothing for 501, so no
    // owner is left.
    claimed.replacePolicies("501", {}, 1, true);
    EXPECT_TRUE(claimed.owners.empty());

    auto kept = *PolicyStore::load(legacy);
    // An empty list has no network id to share, so without the claim the legacy entry stays.
    kept.replacePolicies("502", {}, 1, false);
    EXPECT_TRUE(kept.owners.contains("legacy"));
}

TEST(PolicyStore, TheLatestApplyHoldsASubnetAndEqualTimesGoToTheGreaterKey) {
    PolicyStore store;
    store.owners["1000"] = {{policy("Ten", "192.168.64.0/24")}, 100};
    // At equal times the keys compare as text: "600" is greater than "1000" because '6' follows
    // '1', though the number is smaller.
    store.owners["600"] = {{policy("Six", "192.168.64.0/24")}, 100};
    auto effective = store.effectivePolicies();
    ASSERT_EQ(effective.kept.size(), 1u);
    EXPECT_EQ(effective.kept[0].name, "Six");
    ASSERT_EQ(effective.dropped.size(), 1u);
    EXPECT_EQ(effective.dropped[0].first, "1000");

    store.owners["1000"].appliedAt = 200;
    effective = store.effectivePolicies();
    EXPECT_EQ(effective.kept[0].name, "Ten");
}

TEST(PolicyStore, TwoSpellingsOfOneSubnetShareOneKey) {
    PolicyStore store;
    store.owners["501"] = {{policy("Early", "192.168.64.0/24")}, 1};
    store.owners["502"] = {{policy("Late", "192.168.64.5/24"), policy("Odd", "10.0.0.0/8"),
                            policy("Odd again", "10.0.0.0/8"), policy("Odd other", "10.0.0.0/08")},
                           2};
    const auto effective = store.effectivePolicies();
    std::vector<std::string> kept;
    for (const auto& p : effective.kept) kept.push_back(p.name);
    // "10.0.0.0/08" isn't canonical and differs as text from "10.0.0.0/8".
    EXPECT_EQ(kept, (std::vector<std::string>{"Late", "Odd", "Odd other"}));
    ASSERT_EQ(effective.dropped.size(), 2u);
    EXPECT_EQ(effective.dropped[0].second.name, "Odd again");
    EXPECT_EQ(effective.dropped[1].first, "501");
}

}  // namespace
}  // namespace corvane::NetworkFirewall
