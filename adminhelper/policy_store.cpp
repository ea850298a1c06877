/*
 * Reads saved JSON into a store of policies per owner, replaces one owner's entry at a time and
 * merges the owners into one list. Loading tries the object form first and the bare array second,
 * while encode writes only the object form, so an array changes form once it is loaded and saved.
 * The owners map is the shared state: replacePolicies edits it, and effectivePolicies works out
 * afresh from it which policy holds each subnet. Nothing here takes a lock or touches a file.
 */
#include "adminhelper/policy_store.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json_coding.h"
#include "service/networking/firewall_policy_review.h"

namespace corvane::NetworkFirewall {

namespace {

constexpr std::string_view kOwnersKey = "owners";
constexpr std::string_view kAppliedAtKey = "appliedAt";
constexpr std::string_view kPoliciesKey = "policies";

std::vector<FirewallNetworkPolicy> decodePolicies(const Json& json, const CodingPath& path) {
    return fromJSON<std::vector<FirewallNetworkPolicy>>(json, path);
}

// A wrong shape answers none, while a policy that can't be decoded throws DecodingError for load
// to catch. Either way one bad owner rejects the whole record.
std::optional<PolicyStore> decodeCurrent(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto owners = json.find(kOwnersKey);
    if (owners == json.end() || !owners->is_object()) return std::nullopt;
    PolicyStore store;
    for (const auto& [key, value] : owners->items()) {
        if (!value.is_object()) return std::nullopt;
        const auto appliedAt = value.find(kAppliedAtKey);
        const auto policies = value.find(kPoliciesKey);
        if (appliedAt == value.end() || !appliedAt->is_number() || policies == value.end()) return std::nullopt;
        PolicyStore::Entry entry;
        entry.appliedAt = appliedAt->get<double>();
        // effectivePolicies sorts by this time, and a NaN would break its comparison.
        if (!std::isfinite(entry.appliedAt)) return std::nullopt;
        entry.policies = decodePolicies(*policies, CodingPath{}.key(kOwnersKey).key(key).key(kPoliciesKey));
        store.owners.emplace(key, std::move(entry));
    }
    return store;
}

}  // namespace

std::optional<PolicyStore> PolicyStore::load(std::string_view bytes) {
    Json json;
    try {
        json = parseJSON(bytes);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    // A DecodingError falls through to the array check, which an object fails, so a damaged object
    // ends as none.
    try {
        if (auto store = decodeCurrent(json)) return store;
    } catch (const DecodingError&) {
    }
    if (!json.is_array()) return std::nullopt;
    try {
        auto policies = decodePolicies(json, CodingPath{});
        PolicyStore store;
        if (!policies.empty()) store.owners.emplace(std::string(kLegacyOwner), Entry{std::move(policies), kDistantPastSeconds});
        return store;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::string PolicyStore::encode() const {
    Json ownersJSON = Json::object();
    for (const auto& [key, entry] : owners) {
        Json value = Json::object();
        // Whole seconds are written as integers, as the platform's writer does.
        double whole = 0;
        // Below 9.0e15 a double holds whole numbers exactly and the cast fits 64 bits: 800000000.0
        // is written as 800000000, while 800000000.5 keeps its fraction.
        if (std::modf(entry.appliedAt, &whole) == 0.0 && std::fabs(whole) < 9.0e15)
            value[std::string(kAppliedAtKey)] = static_cast<std::int64_t>(whole);
        else
            value[std::string(kAppliedAtKey)] = entry.appliedAt;
        value[std::string(kPoliciesKey)] = toJSON(entry.policies);
        ownersJSON[key] = std::move(value);
    }
    Json json = Json::object();
    json[std::string(kOwnersKey)] = std::move(ownersJSON);
    return writeJSON(json, JSONStyle::pretty);
}

std::vector<FirewallNetworkPolicy> PolicyStore::replacePolicies(const std::string& owner,
                                                                std::vector<FirewallNetworkPolicy> policies,
                                                                double appliedAt, bool claimLegacy) {
    std::vector<FirewallNetworkPolicy> previous;
    if (auto it = owners.find(owner); it != owners.end()) previous = it->second.policies;
    // Adoption doesn't merge: the legacy policies leave the store, and the caller gets them back
    // only when the owner had no entry.
    if (auto legacy = owners.find(kLegacyOwner); legacy != owners.end() && owner != kLegacyOwner) {
        bool adopt = claimLegacy;
        for (const auto& old : legacy->second.policies)
            for (const auto& policy : policies)
                if (old.networkID == policy.networkID) adopt = true;
        if (adopt) {
            // Moved out before the erase, which destroys the entry that the iterator points to.
            auto legacyPolicies = std::move(legacy->second.policies);
            owners.erase(legacy);
            if (!owners.contains(owner)) previous = std::move(legacyPolicies);
        }
    }
    if (policies.empty()) owners.erase(owner);
    else owners[owner] = Entry{std::move(policies), appliedAt};
    return previous;
}

PolicyStore::Effective PolicyStore::effectivePolicies() const {
    std::vector<const std::pair<const std::string, Entry>*> ordered;
    for (const auto& entry : owners) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        // Newest first; owner keys are unique, so the tie-break on them leaves no two entries
        // equal.
        if (a->second.appliedAt != b->second.appliedAt) return a->second.appliedAt > b->second.appliedAt;
        return a->first > b->first;
    });
    Effective result;
    std::set<std::string> claimed;
    for (const auto* entry : ordered) {
        for (const auto& policy : entry->second.policies) {
            // The canonical form makes two spellings of one subnet collide; a subnet without one
            // is compared as its raw text.
            const std::string key = canonicalVMNetSubnet(policy.subnetCIDR).value_or(policy.subnetCIDR);
            // The insert also fails when one owner lists a subnet twice, and then the earlier
            // policy in its list stays.
            if (claimed.insert(key).second) result.kept.push_back(policy);
            else result.dropped.emplace_back(entry->first, policy);
        }
    }
    return result;
}

}  // namespace corvane::NetworkFirewall
