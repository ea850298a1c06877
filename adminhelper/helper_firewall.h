// The helper's packet-filter firewall: every user's stored policies merged
// into one ruleset and loaded into one anchor with pfctl. A subnet carries
// the rules of one network only; when networks of different users claim it,
// the policies applied most recently win.
//
// apply, remove and reapplyAtBoot are serialised on one lock of the
// process; statusReport takes none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adminhelper/policy_store.h"
#include "platform/foundation/error.h"
#include "service/networking/firewall_policy_review.h"

namespace corvane::HelperFirewall {

inline constexpr std::string_view kHelperFirewallErrorDomain = "com.halvorn.corvane.adminhelper.HelperFirewall";
enum class HelperErrorCode : long { decodeFailed = 1, pfctlFailed = 2, networksRefused = 3 };
constexpr std::string_view errorDomain(HelperErrorCode) { return kHelperFirewallErrorDomain; }

// The firewall's failures; the description is what the caller receives.
class HelperError : public platform::Error {
public:
    // "Could not read the firewall policy: <detail>"
    static HelperError decodeFailed(std::string detail);
    // "pfctl rejected the ruleset: <filtered output>"
    static HelperError pfctlFailed(std::string output);
    // The summary, "Not enforced:" and one "• <network>: <problem>" line each.
    static HelperError networksRefused(std::string applied, const std::vector<std::string>& refused);

private:
    HelperError(HelperErrorCode code, std::string description);
};

// "/Library/Application Support/Corvane" and the files of the firewall in it.
std::filesystem::path supportDirectory();
std::filesystem::path policyStorePath();
std::filesystem::path rulesetPath();

// The policies of an apply call's `policyData` (a JSON array of
// FirewallNetworkPolicy); throws HelperError::decodeFailed.
std::vector<FirewallNetworkPolicy> decodePolicies(std::string_view policyData);

// Replaces the caller's policies with the enforceable ones of `policyData`
// (a JSON array of FirewallNetworkPolicy) and reloads the anchor from every
// user's. Answers the caller's summary; throws HelperError or a file error.
std::string apply(std::string_view policyData, uid_t callerUID, bool claimLegacy);
// Removes the caller's policies; the last owner's removal empties the anchor
// and deletes the firewall's files.
void remove(uid_t callerUID, bool claimLegacy);
// Loads the stored policies again, at every start of the daemon; every
// outcome is logged, the store is never written.
void reapplyAtBoot();
// The packet filter's status and the anchor's rules.
std::string statusReport();

// Inner steps, open for tests.
std::string filterPfctlOutput(std::string_view text);
std::string enforcementSummary(const std::vector<FirewallNetworkPolicy>& enforceable,
                               const std::vector<NetworkFirewall::Review::Note>& skipped, std::size_t others);
bool samePolicies(const std::vector<FirewallNetworkPolicy>& a, const std::vector<FirewallNetworkPolicy>& b);
void removeLegacyAnchorReferences();

namespace helper_firewall_testing {
// The wait between loads while pf is busy (0.4 s).
void setBusyRetryDelay(std::chrono::milliseconds delay);
}  // namespace helper_firewall_testing

}  // namespace corvane::HelperFirewall
