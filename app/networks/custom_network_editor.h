// The custom network editor's model: one network edited as a draft against
// the base it was last in step with, saved automatically 700 ms after the
// last change (reloading networks.json and merging a copy changed elsewhere
// key by key), followed when the library's copy changes, and flushed when
// the editor goes away. Plus the pure parts of its sections: the mode
// change, connected VMs, addressing and services, forwards, reservations
// and the firewall rules and status texts. Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/host_network_snapshot.h"
#include "app/library/library_record.h"
#include "app/library/round_trip_json.h"
#include "app/viewkit/network_mode_label.h"
#include "platform/dispatch/clock.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app {

// A copy without the two runtime fields (the live network's serialization
// and its creator's pid), which never count as an edit.
CustomNetworkConfig comparableCopy(CustomNetworkConfig network);
bool sameComparable(const CustomNetworkConfig& a, const CustomNetworkConfig& b);

enum class NetworkTab { general, services, firewall, portForwarding, reservations };
std::string_view tabTitle(NetworkTab tab);
std::string_view tabSymbol(NetworkTab tab);
std::optional<NetworkTab> networkTab(std::string_view title);
// General, Services, Firewall; Port Forwarding for a shared draft;
// Reservations unless the draft has DHCP off.
std::vector<NetworkTab> visibleTabs(const std::optional<CustomNetworkConfig>& draft);

inline constexpr std::string_view kEmptyNameWarning = "Name can't be empty — changes aren't being saved.";
inline constexpr std::string_view kSavingText = "Saving…";
inline constexpr double kAutoSaveDelaySeconds = 0.7;

class CustomNetworkEditor {
public:
    explicit CustomNetworkEditor(VMLibrary& library);
    ~CustomNetworkEditor();
    CustomNetworkEditor(const CustomNetworkEditor&) = delete;
    CustomNetworkEditor& operator=(const CustomNetworkEditor&) = delete;

    // Takes the library's copy as draft and base, on the General tab. An
    // edit still waiting for the previous network is written first.
    void load(const UUID& networkID);
    const std::optional<UUID>& networkID() const { return networkID_; }
    const std::optional<CustomNetworkConfig>& draft() const { return draft_; }
    const std::optional<CustomNetworkConfig>& base() const { return base_; }
    // The edit of a section: the whole draft assigned back, which restarts
    // the 700 ms wait.
    void setDraft(CustomNetworkConfig draft);
    void edit(const std::function<void(CustomNetworkConfig&)>& change);
    bool hasUnsavedChanges() const;

    NetworkTab tab() const { return tab_; }
    void setTab(NetworkTab tab);

    // The save machinery.
    void scheduleAutoSave();
    void performAutoSave();
    void flushAutoSave();
    void reconcileWithLibrary();
    bool autoSavePending() const;

    // The footer's status: the warning, "Saving…", "Saved <time>", nothing.
    enum class SaveStatus { none, emptyName, saving, saved };
    SaveStatus saveStatus() const;
    const std::optional<Date>& lastSavedAt() const { return lastSavedAt_; }
    // Why the last save didn't reach the file (the library showed it too).
    const std::optional<std::string>& lastSaveFailure() const { return lastSaveFailure_; }
    // When the last saved change takes effect (one sentence: now, or once
    // the VMs running on the network have stopped); none before a save.
    const std::optional<std::string>& lastSaveTakesEffect() const { return lastSaveTakesEffect_; }

    // The approval message of the Firewall tab.
    std::optional<std::string> firewallStatus;
    bool firewallStatusIsError = false;

    // Called after every change of what the editor shows.
    std::function<void()> changed;

private:
    void notify();

    VMLibrary& library_;
    std::optional<UUID> networkID_;
    std::optional<CustomNetworkConfig> draft_;
    std::optional<CustomNetworkConfig> base_;
    std::optional<CustomNetworkConfig> observed_;
    NetworkTab tab_ = NetworkTab::general;
    dispatch::ScheduledWork pending_;
    bool hasPending_ = false;
    bool saving_ = false;
    std::optional<Date> lastSavedAt_;
    std::optional<std::string> lastSaveFailure_;
    std::optional<std::string> lastSaveTakesEffect_;
    std::size_t observer_ = 0;
};

// ---- General and connected VMs ----------------------------------------------------

// The mode picker: the mode, then the settings the other mode can't use
// reset (host only: no forwards, uplink, NAT or DNS proxy; shared: no fixed
// subnet, NAT and DNS proxy on).
void setMode(CustomNetworkConfig& network, CustomNetworkConfig::NetworkMode mode);
// "No VMs", "1 VM", "2 VMs".
std::string inUseByText(int count);
inline constexpr std::string_view kLiveStateLive = "Live — created by a running VM; new VMs join it";
inline constexpr std::string_view kLiveStateIdle = "Created when the first VM starts on it";
// Whether the library's copy names a creator process that still exists
// (`processExists` is the signal-0 probe).
bool networkIsLive(const std::optional<CustomNetworkConfig>& stored,
                   const std::function<bool(std::int32_t pid)>& processExists);
bool processExists(std::int32_t pid);

struct ConnectedEntry {
    std::string id;
    std::string vmName;
    std::string mac;
    bool live = false;
    std::optional<std::string> ip;
    std::optional<std::string> bridge;
    // The details line: MAC, address, bridge, present ones joined by " · ".
    std::string details() const;
};
std::vector<ConnectedEntry> connectedEntries(const RecordList& records,
                                             const HostNetworkSnapshot& snapshot, const UUID& networkID);

// ---- Addressing and services ------------------------------------------------------

// The firewall on, and host only or IPv4 NAT on: NAT66 and router
// advertisements are held off.
bool firewallBlocksIPv6(const std::optional<CustomNetworkConfig>& draft);
// An emptied text field stores none; a value of 0 or less stores no MTU.
std::optional<std::string> optionalText(std::string_view text);
std::optional<std::int64_t> positiveMTU(std::optional<std::int64_t> value);
// The warning or the note under the Addressing rows (none without a subnet).
struct AddressingNote {
    bool warning = false;
    std::string text;
};
std::optional<AddressingNote> addressingNote(const CustomNetworkConfig& draft);
std::string addressingExplanation(const std::optional<CustomNetworkConfig>& draft);

// ---- Forwards and reservations ------------------------------------------------------

// An optional sign, digits only, 0 to 65535; "-" only with the value 0.
std::optional<std::uint16_t> parsedPort(std::string_view text);
bool forwardEntryComplete(std::string_view external, std::string_view address, std::string_view internal);
// Appends the rule when the entry is complete; false when it isn't.
bool addForwardRule(CustomNetworkConfig& network, NetworkPortForwardRule::Proto proto, std::string_view external,
                    std::string_view address, std::string_view internal);
std::string forwardHostText(const NetworkPortForwardRule& rule);   // "host :2222"
std::string forwardGuestText(const NetworkPortForwardRule& rule);  // "10.0.5.9:22"
void addReservation(CustomNetworkConfig& network, std::string_view mac, std::string_view ip);
struct VMMAC {
    std::string vm;
    std::string mac;
    std::string menuTitle() const { return vm + " — " + mac; }
};
std::vector<VMMAC> vmMACs(const RecordList& records);
std::optional<std::string> vmNameForMAC(const std::vector<VMMAC>& macs, std::string_view mac);

// ---- The firewall ------------------------------------------------------------------

NetworkFirewallPolicy firewallPolicyOf(const std::optional<CustomNetworkConfig>& draft);
// Enabled, outbound, deny, any, no address, no ports.
FirewallRule newFirewallRule();
bool ruleAddressInvalid(const FirewallRule& rule);
bool rulePortsInvalid(const FirewallRule& rule);
inline constexpr std::string_view kInvalidCIDRTooltip =
    "Not an IPv4 address or CIDR (e.g. 10.0.0.0/8). This rule is skipped until it's fixed; the other rules still apply.";
inline constexpr std::string_view kInvalidPortsTooltip =
    "Port or range like 80 or 8000-8080. This rule is skipped until it's fixed; the other rules still apply.";
inline constexpr std::string_view kApprovalNeedsSettings = "Turn Corvane on in System Settings → Login Items.";
inline constexpr std::string_view kApprovalFailed = "Couldn't register the helper.";

// The status beside "Add Rule".
struct FirewallStatusLine {
    enum class Kind { message, needsApproval, checking, enforced, waiting, notEnforced };
    Kind kind = Kind::checking;
    std::string text;
    std::string skipped;  // " · 1 rule skipped" beside an enforced status
    std::string tooltip;
};
FirewallStatusLine firewallStatusLine(const std::optional<std::string>& message, bool helperEnabled,
                                      const std::optional<FirewallNetworkStatus>& status);
std::string firewallFooter(const std::optional<CustomNetworkConfig>& draft);

}  // namespace corvane::app
