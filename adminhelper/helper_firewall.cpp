/*
 * Turns each user's stored network policies into one pf ruleset and loads it into a single anchor
 * by running pfctl. An apply reviews the caller's policies, puts them into the store under the
 * caller's uid, settles subnets claimed twice, writes and loads the ruleset, and saves the store
 * last, so a failed load leaves the stored policies as they were. A removal takes the same path
 * until no owner is left, then empties the anchor and deletes both files. The boot path loads from
 * the store without changing it. The inner steps take no lock themselves and count on apply,
 * remove and reapplyAtBoot to hold it.
 */
#include "adminhelper/helper_firewall.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "adminhelper/helper_log.h"
#include "adminhelper/pf_ruleset.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

namespace corvane::HelperFirewall {

namespace fs = std::filesystem;
using adminhelper::combinedOutput;
using adminhelper::helperLog;
using NetworkFirewall::PolicyStore;
using NetworkFirewall::Review;

// Private, so errors come from the named factories below, which keep each code paired with its
// message prefix.
HelperError::HelperError(HelperErrorCode code, std::string description)
    : platform::Error(std::string(kHelperFirewallErrorDomain), static_cast<long>(code), std::move(description)) {}

HelperError HelperError::decodeFailed(std::string detail) {
    return HelperError(HelperErrorCode::decodeFailed, "Could not read the firewall policy: " + detail);
}

HelperError HelperError::pfctlFailed(std::string output) {
    return HelperError(HelperErrorCode::pfctlFailed, "pfctl rejected the ruleset: " + output);
}

// The text begins with the summary of what is in force, because this error reports a partial
// success: by the time apply throws it, the accepted policies are loaded and saved.
HelperError HelperError::networksRefused(std::string applied, const std::vector<std::string>& refused) {
    std::string text = applied + "\nNot enforced:";
    for (const auto& line : refused) text += "\n\u2022 " + line;
    return HelperError(HelperErrorCode::networksRefused, std::move(text));
}

fs::path supportDirectory() { return platform::systemPath("/Library/Application Support/Corvane"); }
fs::path policyStorePath() { return supportDirectory() / "firewall-policies.json"; }
fs::path rulesetPath() { return supportDirectory() / "firewall.pf.conf"; }

namespace {

constexpr std::string_view kLegacyAnchor = "com.corvane.firewall";
constexpr std::string_view kLegacyAnchorReference = "com.corvane.firewall";

// Held across the whole read, load and save of the store, so two users' applies can't overwrite
// each other's entries. It is not recursive: a function called with it held must not lock it
// again.
std::mutex gFirewallLock;
// Atomic because the test hook sets it without taking the firewall lock.
std::atomic<long long> gBusyRetryMilliseconds{400};

adminhelper::ProcessResult pfctl(std::vector<std::string> arguments) {
    return adminhelper::runProcess(platform::toolPath("/sbin/pfctl"), arguments);
}

// Seconds counted from the reference date instead of 1970. The store compares these times to
// decide which claim on a subnet is the latest, so every writer must use the same epoch.
double nowSinceReferenceDate() {
    using namespace std::chrono;
    const double since1970 = duration<double>(system_clock::now().time_since_epoch()).count();
    return since1970 - static_cast<double>(kReferenceDateSecondsSince1970);
}

// Adds a plain "s" for any count but one: 0 gives "0 rules", 1 gives "1 rule". Words with an
// irregular plural don't fit.
std::string plural(std::size_t count, std::string_view word) {
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string joinedNames(const std::vector<FirewallNetworkPolicy>& policies) {
    std::string names;
    for (const auto& policy : policies) {
        if (!names.empty()) names += ", ";
        names += policy.name;
    }
    return names;
}

// The store as apply and remove read it: missing or unreadable is empty,
// undecodable is logged and empty (the next save replaces it).
PolicyStore readStore() {
    auto bytes = platform::tryReadFile(policyStorePath());
    if (!bytes) return {};
    if (auto store = PolicyStore::load(*bytes)) return *store;
    helperLog("Persisted firewall policy could not be decoded; starting from none.");
    return {};
}

// Called only after pf has accepted the ruleset. chmod is not subject to the umask, so the file
// ends at exactly 0600.
void savePolicyStore(const PolicyStore& store) {
    fs::create_directories(supportDirectory());
    platform::writeFileAtomically(policyStorePath(), store.encode(), 0600);
    ::chmod(policyStorePath().c_str(), 0600);
}

// `droppedOf`, when given, collects the policies of that owner that lost
// their subnet.
Review resolveSubnetClaims(const PolicyStore& store, const std::vector<NetworkFirewall::HostAddress>& addresses,
                           const std::string& owner = {}, std::vector<FirewallNetworkPolicy>* droppedOf = nullptr) {
    // Works on the store's merged view and leaves the store itself alone: a policy that loses its
    // subnet here stays stored and can return once the winning claim is gone.
    const auto effective = store.effectivePolicies();
    if (droppedOf != nullptr)
        for (const auto& [key, policy] : effective.dropped)
            if (key == owner) droppedOf->push_back(policy);
    // In this loop owner is the key of the dropped policy and hides the parameter of the same name
    // used just above.
    for (const auto& [owner, policy] : effective.dropped) {
        const std::string who = owner == NetworkFirewall::kLegacyOwner ? "an unowned" : "uid " + owner + "'s";
        helperLog(policy.subnetCIDR + " is claimed by networks of more than one user; " + who + " \"" + policy.name +
                  "\" is left out for the most recently applied one.");
    }
    return NetworkFirewall::checkSubnets(effective.kept, addresses);
}

// Expects gFirewallLock to be held and policies to be already reviewed and free of subnet clashes.
// Throws when pfctl refuses the file; by then the file on disk is the new one, while the policy
// store still holds the old state. The returned summary covers all users and goes to the log,
// whereas apply builds a separate one for its caller.
std::string loadRuleset(const std::vector<FirewallNetworkPolicy>& policies, const std::vector<Review::Note>& skipped,
                        const std::vector<std::string>& subnetsToReset) {
    const std::string text = NetworkFirewall::pfRuleset(policies);
    fs::create_directories(supportDirectory());
    platform::writeFileAtomically(rulesetPath(), text, 0644);
    ::chmod(rulesetPath().c_str(), 0644);
    // Runs before the load, so rules of the old anchor are flushed before the new ones take
    // effect.
    removeLegacyAnchorReferences();

    const std::vector<std::string> load{"-a", std::string(NetworkFirewall::kFirewallAnchor), "-f",
                                        rulesetPath().string()};
    auto result = pfctl(load);
    int attempt = 1;
    while (result.status != 0) {
        const std::string output = combinedOutput(result);
        // Only "Resource busy" is worth another try; other failures would repeat. attempt counts
        // loads already made, so the sixth busy answer throws: at most six loads with five waits
        // between them, 2 seconds in all at the default 400 ms.
        if (output.find("Resource busy") == std::string::npos || attempt > 5)
            throw HelperError::pfctlFailed(filterPfctlOutput(output));
        std::this_thread::sleep_for(std::chrono::milliseconds(gBusyRetryMilliseconds.load()));
        ++attempt;
        result = pfctl(load);
    }
    if (attempt > 1) helperLog("pf was busy; the ruleset loaded on attempt " + std::to_string(attempt) + ".");
    // Rules in an anchor have no effect while pf is off, so pf is enabled after each successful
    // load.
    pfctl({"-E"});
    for (const std::string& subnet : subnetsToReset) {
        // Skips a subnet that has no rules in the loaded set; its connections are left alone. The
        // comparison is textual and relies on both sides holding the subnet as the review wrote
        // it.
        const bool ours = std::any_of(policies.begin(), policies.end(),
                                      [&](const auto& policy) { return policy.subnetCIDR == subnet; });
        if (!ours) continue;
        // pf lets packets of an existing state through without consulting the rules, so
        // connections opened under the old policy would outlive it. The first call drops states
        // coming from the subnet, the second those from anywhere to it.
        pfctl({"-k", subnet});
        pfctl({"-k", "0.0.0.0/0", "-k", subnet});
    }
    std::string summary;
    if (policies.empty()) {
        summary = "No networks have an enabled firewall \u2014 the anchor is empty.";
    } else {
        summary = "Enforcing " + plural(policies.size(), "network") + " for all users: " + joinedNames(policies);
        if (!skipped.empty()) summary += " \u00B7 " + plural(skipped.size(), "rule") + " skipped";
    }
    helperLog("Applied firewall. " + summary);
    return summary;
}

std::vector<std::string> noteLines(const std::vector<Review::Note>& notes) {
    std::vector<std::string> lines;
    for (const auto& note : notes) lines.push_back(note.label + ": " + note.problem);
    return lines;
}

}  // namespace

// Drops blank lines and pfctl's routine notices so that the real complaint stands out, for example
// "No ALTQ support in kernel" followed by "x:4: syntax error" gives only the second line. A notice
// is recognised by a fragment anywhere in the line.
std::string filterPfctlOutput(std::string_view text) {
    constexpr std::string_view kNoise[] = {"Use of -f option", "present in the main ruleset", "See /etc/pf.conf",
                                           "No ALTQ support", "ALTQ related functions"};
    std::vector<std::string> kept;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const bool noise = std::any_of(std::begin(kNoise), std::end(kNoise),
                                       [&](std::string_view n) { return line.find(n) != std::string::npos; });
        if (!noise) kept.push_back(line);
    }
    // When nothing but notices was printed, they are returned after all, since an error with no
    // text would tell the caller nothing.
    if (kept.empty()) return adminhelper::trimmedLines(text);
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '\n';
        out += kept[i];
    }
    return out;
}

// The caller's own view: networks by name, then the number of skipped rules, then how many
// policies other users have stored. The last two parts are left out at zero.
std::string enforcementSummary(const std::vector<FirewallNetworkPolicy>& enforceable,
                               const std::vector<Review::Note>& skipped, std::size_t others) {
    std::string summary = enforceable.empty()
                              ? std::string("None of your networks has an enabled firewall.")
                              : "Enforcing " + plural(enforceable.size(), "network") + ": " + joinedNames(enforceable);
    if (!skipped.empty()) summary += " \u00B7 " + plural(skipped.size(), "rule") + " skipped";
    if (others > 0) summary += " \u00B7 " + std::to_string(others) + " more for other users of this Mac";
    return summary;
}

// Compares regardless of list order: both copies are sorted by networkID and their JSON compared,
// so [A, B] equals [B, A], while a changed name or rule makes them differ.
bool samePolicies(const std::vector<FirewallNetworkPolicy>& a, const std::vector<FirewallNetworkPolicy>& b) {
    auto encoded = [](std::vector<FirewallNetworkPolicy> list) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& x, const auto& y) { return x.networkID.string() < y.networkID.string(); });
        return encodeJSON(list);
    };
    try {
        return encoded(a) == encoded(b);
    } catch (const std::exception&) {
        // A list that can't be encoded counts as changed, which makes apply drop the states rather
        // than keep connections under outdated rules.
        return false;
    }
}

// Runs on every ruleset load and on the last removal, so it must do no harm when nothing is left
// to clean. pf.conf is rewritten only if it mentions the old anchor; the anchor file's removal and
// the flush are attempted regardless, and their failures are ignored.
void removeLegacyAnchorReferences() {
    const fs::path conf = platform::systemPath("/etc/pf.conf");
    if (auto text = platform::tryReadFile(conf); text && text->find(kLegacyAnchorReference) != std::string::npos) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            const auto end = text->find('\n', start);
            // Keeps the empty piece after a final newline, so joining the lines again restores
            // that newline: "a\nb\n" splits into "a", "b" and "".
            lines.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        std::string cleaned;
        bool first = true;
        for (const auto& line : lines) {
            if (line.find(kLegacyAnchorReference) != std::string::npos) continue;
            // A flag rather than a test for empty text, because a kept first line may itself be
            // empty and still needs its newline.
            if (!first) cleaned += '\n';
            cleaned += line;
            first = false;
        }
        const fs::path backup = supportDirectory() / "pf.conf.before-corvane-cleanup";
        std::error_code ignored;
        // Only the first clean-up writes the backup. A later one would otherwise replace the
        // untouched file with one that has already been edited.
        if (!platform::itemExists(backup)) {
            fs::create_directories(supportDirectory(), ignored);
            try {
                platform::writeFileAtomically(backup, *text, 0644);
            } catch (const std::exception&) {
            }
        }
        try {
            struct stat status {};
            // Keeps the permission bits pf.conf already has, with 0644 as the fallback when they
            // can't be read.
            const unsigned mode = ::stat(conf.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0644;
            platform::writeFileAtomically(conf, cleaned, mode);
            helperLog("Removed legacy anchor references from /etc/pf.conf.");
        } catch (const std::exception&) {
        }
    }
    std::error_code ignored;
    fs::remove(platform::systemPath("/etc/pf.anchors/com.corvane.firewall"), ignored);
    // Deleting files doesn't touch rules already loaded in the kernel, so the old anchor is
    // flushed separately.
    pfctl({"-a", std::string(kLegacyAnchor), "-F", "rules"});
}

std::vector<FirewallNetworkPolicy> decodePolicies(std::string_view policyData) {
    try {
        return fromJSON<std::vector<FirewallNetworkPolicy>>(parseJSON(policyData));
    } catch (const DecodingError& error) {
        throw HelperError::decodeFailed(error.what());
    }
}

std::string apply(std::string_view policyData, uid_t callerUID, bool claimLegacy) {
    // Decoded before the lock and before any file is touched, so malformed input changes nothing.
    const std::vector<FirewallNetworkPolicy> decoded = decodePolicies(policyData);
    std::lock_guard guard(gFirewallLock);
    // Read once and used for both reviews, so the caller's policies and the merged set are judged
    // against the same host addresses.
    const auto addresses = NetworkFirewall::hostAddresses();
    const Review caller = NetworkFirewall::checkSubnets(decoded, addresses);
    PolicyStore store = readStore();
    const std::string owner = std::to_string(callerUID);
    // Only the policies that passed the review are stored; refused ones are reported and
    // forgotten. The change is in memory until the save below. The previous list is needed to tell
    // whether anything changed.
    const auto previous = store.replacePolicies(owner, caller.enforceable, nowSinceReferenceDate(), claimLegacy);
    const bool changed = !samePolicies(previous, caller.enforceable);
    // The caller applied last, so only its own second network on a subnet can
    // lose; its rules are then not loaded, and the answer says so rather
    // than count it as enforced.
    std::vector<FirewallNetworkPolicy> lost;
    const Review merged = resolveSubnetClaims(store, addresses, owner, &lost);
    std::vector<std::string> reset;
    // An identical apply resets nothing, so repeating it doesn't cut the users' open connections.
    if (changed)
        for (const auto& policy : caller.enforceable) reset.push_back(policy.subnetCIDR);
    loadRuleset(merged.enforceable, merged.skippedRules, reset);
    // Must stay after the load: if pfctl refuses the ruleset, the exception skips this line and
    // the next boot loads the earlier policies.
    savePolicyStore(store);
    std::size_t others = 0;
    for (const auto& [key, entry] : store.owners)
        if (key != owner) others += entry.policies.size();
    // A policy can pass the caller's own review and still lose its subnet in the merge, so those
    // in lost are taken out before the answer names what is enforced.
    std::vector<FirewallNetworkPolicy> enforced;
    for (const auto& policy : caller.enforceable)
        if (std::find(lost.begin(), lost.end(), policy) == lost.end()) enforced.push_back(policy);
    std::vector<Review::Note> skipped;
    // Skipped rules count only for networks that are enforced; those of a lost network are covered
    // by its own refusal line.
    for (const auto& note : caller.skippedRules)
        if (std::any_of(enforced.begin(), enforced.end(), [&](const auto& p) { return p.networkID == note.networkID; }))
            skipped.push_back(note);
    const std::string summary = enforcementSummary(enforced, skipped, others);
    std::vector<std::string> refused = noteLines(caller.refused);
    for (const auto& policy : lost)
        refused.push_back(policy.name + ": " + policy.subnetCIDR +
                          " is also the subnet of another of your networks with a firewall; give each network its "
                          "own subnet.");
    if (refused.empty()) return summary;
    // Nothing is rolled back here. The enforced part stays loaded and saved, and the error carries
    // its summary together with the refusals.
    throw HelperError::networksRefused(summary, refused);
}

void remove(uid_t callerUID, bool claimLegacy) {
    std::lock_guard guard(gFirewallLock);
    PolicyStore store = readStore();
    store.replacePolicies(std::to_string(callerUID), {}, nowSinceReferenceDate(), claimLegacy);
    // With no owner left the anchor is flushed and the files deleted, so the next boot finds no
    // store and returns early.
    if (store.owners.empty()) {
        removeLegacyAnchorReferences();
        pfctl({"-a", std::string(NetworkFirewall::kFirewallAnchor), "-F", "rules"});
        std::error_code ignored;
        fs::remove(policyStorePath(), ignored);
        fs::remove(rulesetPath(), ignored);
        helperLog("Removed firewall enforcement.");
        return;
    }
    const Review merged = resolveSubnetClaims(store, NetworkFirewall::hostAddresses());
    // No subnets are passed for reset, so open connections of the remaining users survive the
    // reload.
    loadRuleset(merged.enforceable, merged.skippedRules, {});
    savePolicyStore(store);
    helperLog("Removed uid " + std::to_string(callerUID) + "'s firewall policies; other users' stay in force.");
}

// Unlike readStore, an undecodable store here stops the work instead of counting as empty, since
// loading an empty ruleset would wipe whatever the anchor holds. Errors are logged and not passed
// on, so a failed load doesn't stop the daemon's start.
void reapplyAtBoot() {
    auto bytes = platform::tryReadFile(policyStorePath());
    if (!bytes) return;
    auto store = PolicyStore::load(*bytes);
    if (!store) {
        helperLog("Persisted firewall policy could not be decoded; leaving pf alone.");
        return;
    }
    std::lock_guard guard(gFirewallLock);
    try {
        const Review merged = resolveSubnetClaims(*store, NetworkFirewall::hostAddresses());
        const std::string summary = loadRuleset(merged.enforceable, merged.skippedRules, {});
        helperLog("Boot re-apply: " + summary);
        if (!merged.refused.empty()) {
            std::string left;
            for (const auto& line : noteLines(merged.refused)) {
                if (!left.empty()) left += " | ";
                left += line;
            }
            helperLog("Boot re-apply left out: " + left);
        }
    } catch (const platform::Error& error) {
        helperLog("Boot re-apply failed: " + error.localizedDescription());
    } catch (const std::exception& error) {
        helperLog("Boot re-apply failed: " + std::string(error.what()));
    }
}

// Joins the first two non-empty lines of pf's general status with the anchor's rules and their
// counters. An anchor without output gets an explicit line, so that an empty listing isn't
// mistaken for a failed report.
std::string statusReport() {
    const auto status = pfctl({"-si"});
    const auto rules = pfctl({"-a", std::string(NetworkFirewall::kFirewallAnchor), "-v", "-sr"});
    std::vector<std::string> lines{"== pf status =="};
    std::vector<std::string> statusLines;
    std::istringstream in(status.standardOutput);
    for (std::string line; std::getline(in, line) && statusLines.size() < 2;)
        if (!line.empty()) statusLines.push_back(line);
    std::string joined = statusLines.empty() ? std::string() : statusLines[0];
    if (statusLines.size() > 1) joined += "\n" + statusLines[1];
    lines.push_back(joined);
    lines.emplace_back();
    lines.push_back("== " + std::string(NetworkFirewall::kFirewallAnchor) + " ==");
    const std::string listing = combinedOutput(rules);
    lines.push_back(listing.empty() ? "(anchor is empty \u2014 nothing enforced)" : listing);
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) report += '\n';
        report += lines[i];
    }
    return report;
}

namespace helper_firewall_testing {
// Affects the whole process until set again, so a test that changes it has to restore it.
void setBusyRetryDelay(std::chrono::milliseconds delay) { gBusyRetryMilliseconds.store(delay.count()); }
}  // namespace helper_firewall_testing

}  // namespace corvane::HelperFirewall
