// The service's side of the custom networks' packet-filter firewalls: it
// turns every firewalled network whose subnet is known into a policy, has the
// set checked, sends it to the privileged helper when it differs from the set
// the helper last accepted, and keeps one status per firewalled network,
// announcing each change of them.
//
// Every apply runs under one lock (the firewall's serial queue), so applies
// never overlap; the statuses have a lock of their own, which a reader takes
// without waiting for an apply.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "models/networks/custom_network_config.h"
#include "platform/dispatch/clock.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "service/networking/firewall_policy_review.h"
#include "service/networking/network_firewall.h"

namespace corvane::service {

inline constexpr std::string_view kAdminHelperServiceName = "com.halvorn.corvane.adminhelper";
inline constexpr std::string_view kApplyFirewallSelector = "applyFirewallWithPolicyData:withReply:";
inline constexpr std::string_view kFirewallSubnetsFileName = "firewall-subnets.json";
inline constexpr std::string_view kApplicationDefaultsSuite = "com.halvorn.corvane";
inline constexpr std::string_view kLastKnownSubnetsKey = "networkFirewall.lastKnownSubnets";

inline constexpr std::string_view kFirewallWaitingText =
    "macOS hasn't given this network a subnet yet: no VM has run on it, or the one it last had now belongs "
    "to another network. The rules load when a VM starts on it.";
inline constexpr std::string_view kHelperUnavailableText =
    "Corvane's admin helper isn't installed or approved, so nothing enforces these rules. Approve it in Corvane "
    "(Networks \u2192 Firewall), or turn Corvane on in System Settings \u2192 General \u2192 Login Items & "
    "Extensions.";
inline constexpr std::string_view kHelperNoAnswerText =
    "Corvane's admin helper didn't answer. Turn Corvane on in System Settings \u2192 General \u2192 Login Items & "
    "Extensions (under \u201cAllow in the Background\u201d).";
inline constexpr std::string_view kFirewallEncodeFailureText = "Couldn't encode the firewall policy.";

// Why a helper call failed.
struct HelperFailure {
    enum class Kind { refused, unavailable, noAnswer };
    Kind kind = Kind::unavailable;
    std::string text;  // refused: the helper's text

    static HelperFailure refused(std::string text) { return {Kind::refused, std::move(text)}; }
    static HelperFailure unavailable() { return {Kind::unavailable, {}}; }
    static HelperFailure noAnswer() { return {Kind::noAnswer, {}}; }
    // What the statuses show as their detail.
    std::string description() const;
};

// A helper call's outcome: the report text, or the failure.
struct HelperResult {
    std::optional<std::string> report;
    std::optional<HelperFailure> failure;
};

// Whether an interface is one of the platform's virtual-network bridges
// (bridge100 and up), which carry the VMs' shared networks.
bool isVirtualNetworkBridge(std::string_view interfaceName);

// What an apply reaches outside the firewall; standard() is the real world.
struct ServiceFirewallSeams {
    // The live subnets the network host reports (throws when it can't).
    std::function<std::map<UUID, std::string>(double timeoutSeconds)> liveSubnets;
    // The Mac's interface addresses.
    std::function<std::vector<NetworkFirewall::HostAddress>()> hostAddresses;
    // The helper call, blocking up to 20 s.
    std::function<HelperResult(const std::vector<FirewallNetworkPolicy>& policies)> sendToHelper;
    // networks.json.
    std::function<std::filesystem::path()> networksFile;
    // Sleeps of the refresh's wait for a subnet.
    std::function<void(dispatch::Duration)> sleep;
    // One "[Service]" line.
    std::function<void(std::string_view)> log;

    static ServiceFirewallSeams standard();
};

class ServiceFirewall : public std::enable_shared_from_this<ServiceFirewall> {
public:
    explicit ServiceFirewall(ServiceFirewallSeams seams = ServiceFirewallSeams::standard());
    ~ServiceFirewall();
    ServiceFirewall(const ServiceFirewall&) = delete;
    ServiceFirewall& operator=(const ServiceFirewall&) = delete;

    // Set before start(); called after the statuses changed.
    void setOnChange(std::function<void()> onChange);
    // The re-apply timer: first 3 s from now, then every 30 s.
    void start();
    // Re-applies once the network host reports the subnets of these networks
    // (at most 15 attempts); returns at once.
    void scheduleRefresh(const std::vector<UUID>& networkIDs);
    // One pass, run under the apply lock; `enforce` sends the set even when
    // nothing is firewalled or everything waits for a subnet.
    std::vector<FirewallNetworkStatus> apply(bool enforce);
    // The statuses last published, without waiting for an apply.
    std::vector<FirewallNetworkStatus> currentStatuses() const;

    // The set's fingerprint: the policies sorted by id, as JSON with sorted keys.
    static std::string fingerprint(const std::vector<FirewallNetworkPolicy>& policies);

    // The remembered subnets beside networks.json (the application's
    // preference until that file exists).
    std::map<UUID, std::string> loadLastKnownSubnets() const;
    void saveLastKnownSubnets(const std::map<UUID, std::string>& subnets) const;

    // The real helper call over the privileged connection.
    static HelperResult sendToHelperOverXPC(const std::vector<FirewallNetworkPolicy>& policies);
    // The helper's reply to the apply call, as the call reads it: a JSON array
    // of the report text and the refusal text; a refusal when the second is
    // a text, else the report (empty unless the first is a text); unavailable
    // for bytes that aren't an array.
    static HelperResult readHelperReply(std::string_view bytes);

    // The refresh itself, on the calling thread: waits for the subnets of
    // the firewalled networks among these, then applies.
    void refreshFromNetworks(const std::vector<UUID>& networkIDs);

private:
    std::vector<FirewallNetworkStatus> applyLocked(bool enforce);
    void logStatuses(std::vector<FirewallNetworkStatus> statuses);
    void scheduleTick(dispatch::Duration delay);
    std::optional<std::vector<CustomNetworkConfig>> readNetworks() const;

    ServiceFirewallSeams seams_;
    // The serial queue: every apply holds it.
    std::mutex queue_;
    std::optional<std::string> appliedFingerprint_;
    // Whether the last send failed, so that an empty set is sent again.
    bool lastSendFailed_ = false;
    dispatch::ScheduledWork timer_;
    bool started_ = false;
    mutable std::mutex statusLock_;
    std::vector<FirewallNetworkStatus> statuses_;
    std::function<void()> onChange_;
};

// The preference file of the application's defaults suite.
std::filesystem::path applicationPreferencesFile();

}  // namespace corvane::service
