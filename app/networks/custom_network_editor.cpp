/*
 * Holds an editable draft of one custom network, saves it after a pause in editing, and answers
 * the network views' questions about tabs, addresses, port forwards, reservations and firewall
 * status. The editor keeps three copies: the draft, the base it started from, and the library
 * content it last observed. An edit replaces the draft and restarts the delay; the save then
 * compares draft, base and the freshly loaded network, so that changes made elsewhere can be
 * merged. Library notifications take the opposite path and bring outside changes into the draft.
 * The free functions keep no state and work on the configuration, records or status passed to
 * them.
 */
#include "app/networks/custom_network_editor.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "app/library/vm_library.h"
#include "app/networks/network_views_model.h"
#include "models/networks/custom_network_library.h"
#include "models/networks/network_change_timing.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "service/networking/firewall_policy_review.h"
#include "service/networking/network_firewall.h"

namespace corvane::app {

namespace {

constexpr std::string_view kDot = " · ";

std::string lowered(std::string_view text)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// A name made only of blanks counts as empty, which holds back the auto-save and shows as its own
// save status.
bool nameIsEmpty(const CustomNetworkConfig& network) { return trimmedOfBlanks(network.name).empty(); }

}  // namespace

// Drops the serialized network and the PID stored with it, so a change in those two fields alone
// counts neither as an edit nor as an outside change. Use the result for comparing only:
// networkIsLive needs the PID that is removed here.
CustomNetworkConfig comparableCopy(CustomNetworkConfig network)
{
    network.serializedNetwork.reset();
    network.serializedByPID.reset();
    return network;
}

bool sameComparable(const CustomNetworkConfig& a, const CustomNetworkConfig& b)
{
    return comparableCopy(a) == comparableCopy(b);
}

std::string_view tabTitle(NetworkTab tab)
{
    switch (tab) {
    case NetworkTab::general: return "General";
    case NetworkTab::services: return "Services";
    case NetworkTab::firewall: return "Firewall";
    case NetworkTab::portForwarding: return "Port Forwarding";
    case NetworkTab::reservations: return "Reservations";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new tab is left out.
    return "General";
}

std::string_view tabSymbol(NetworkTab tab)
{
    switch (tab) {
    case NetworkTab::general: return "info.circle";
    case NetworkTab::services: return "gearshape.2";
    case NetworkTab::firewall: return "shield.lefthalf.filled";
    case NetworkTab::portForwarding: return "arrow.left.arrow.right";
    case NetworkTab::reservations: return "list.bullet.rectangle";
    }
    return "info.circle";
}

// The inverse of tabTitle, found by comparing against the titles themselves, so a renamed tab
// needs no change here. The match is exact, including case.
std::optional<NetworkTab> networkTab(std::string_view title)
{
    for (auto tab : {NetworkTab::general, NetworkTab::services, NetworkTab::firewall, NetworkTab::portForwarding,
                     NetworkTab::reservations})
        if (tabTitle(tab) == title) return tab;
    return std::nullopt;
}

// The order here is the order of the result. Port forwards need shared mode and reservations need
// DHCP: a host-only network without DHCP gets General, Services and Firewall. With no draft,
// Reservations is included but Port Forwarding is not.
std::vector<NetworkTab> visibleTabs(const std::optional<CustomNetworkConfig>& draft)
{
    std::vector<NetworkTab> tabs{NetworkTab::general, NetworkTab::services, NetworkTab::firewall};
    if (draft && draft->mode == CustomNetworkConfig::NetworkMode::shared) tabs.push_back(NetworkTab::portForwarding);
    if (!draft || draft->dhcpEnabled) tabs.push_back(NetworkTab::reservations);
    return tabs;
}

// ---- The editor --------------------------------------------------------------------

CustomNetworkEditor::CustomNetworkEditor(VMLibrary& library) : library_(library)
{
    // The callback captures this, so the destructor has to remove the observer. A notification
    // names only the field, not the network, hence the comparison with observed_: a change to some
    // other network ends there and does not disturb the draft.
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        // The editor's own reload and save are taken in by the save itself.
        if (field != VMLibrary::Field::customNetworks || !networkID_ || saving_) return;
        auto latest = library_.customNetwork(*networkID_);
        if (latest) latest = comparableCopy(*latest);
        if (latest == observed_) return;
        observed_ = latest;
        reconcileWithLibrary();
    });
}

CustomNetworkEditor::~CustomNetworkEditor()
{
    library_.observers().remove(observer_);
    // The delayed block also captures this and must not run once the editor is gone. Cancelling
    // drops an edit still waiting; a caller that wants it kept calls flushAutoSave first.
    pending_.cancel();
}

void CustomNetworkEditor::load(const UUID& networkID)
{
    // An edit made just before the switch is not lost.
    if (networkID_ && *networkID_ != networkID) flushAutoSave();
    // Must follow the flush above, which saves the old draft under the old id. From here draft and
    // base are equal, so the new network starts without unsaved changes, and the auto-save
    // scheduled below finds nothing to write unless an edit comes first.
    networkID_ = networkID;
    draft_ = library_.customNetwork(networkID);
    base_ = draft_;
    lastSaveTakesEffect_.reset();
    observed_ = draft_ ? std::optional(comparableCopy(*draft_)) : std::nullopt;
    tab_ = NetworkTab::general;
    scheduleAutoSave();
    notify();
}

// The way in for edits: replaces the whole draft, corrects the tab and restarts the save delay.
// Ignored while no network is loaded. The old tab list has to be taken before the move, since the
// draft it depends on is overwritten.
void CustomNetworkEditor::setDraft(CustomNetworkConfig draft)
{
    if (!draft_) return;
    const auto before = visibleTabs(draft_);
    draft_ = std::move(draft);
    // A tab the draft no longer has gives way to General.
    const auto after = visibleTabs(draft_);
    if (after != before && std::find(after.begin(), after.end(), tab_) == after.end()) tab_ = NetworkTab::general;
    scheduleAutoSave();
    notify();
}

void CustomNetworkEditor::edit(const std::function<void(CustomNetworkConfig&)>& change)
{
    if (!draft_) return;
    // Changes a copy, so setDraft still sees the old draft and can tell which tabs disappeared,
    // for example Port Forwarding after a switch to host-only.
    CustomNetworkConfig copy = *draft_;
    change(copy);
    setDraft(std::move(copy));
}

// Unsaved means different from the base, not merely touched: typing a character and deleting it
// again leaves nothing to save.
bool CustomNetworkEditor::hasUnsavedChanges() const
{
    return draft_ && base_ && !sameComparable(*draft_, *base_);
}

void CustomNetworkEditor::setTab(NetworkTab tab)
{
    tab_ = tab;
    notify();
}

void CustomNetworkEditor::scheduleAutoSave()
{
    // Cancelling the earlier block makes this a pause timer: each edit starts the delay afresh,
    // and a burst of edits ends in one save after the last of them.
    pending_.cancel();
    hasPending_ = true;
    pending_ = dispatch::asyncAfter(dispatch::Queue::main(),
                                    std::chrono::duration_cast<dispatch::Duration>(
                                        std::chrono::duration<double>(kAutoSaveDelaySeconds)),
                                    [this] {
                                        hasPending_ = false;
                                        performAutoSave();
                                    });
}

bool CustomNetworkEditor::autoSavePending() const { return hasPending_ && !pending_.isCancelled(); }

// Loads the file again, merges if the stored network has moved away from the base, writes, then
// reads the library's copy back to confirm the write. Only a confirmed write moves the base
// forward, so after a failure hasUnsavedChanges stays true.
void CustomNetworkEditor::performAutoSave()
{
    // A draft with a blank name is not written; it stays unsaved until an edit gives it a name.
    if (!draft_ || !networkID_ || !hasUnsavedChanges() || nameIsEmpty(*draft_)) return;
    saving_ = true;
    // Clears saving_ on every way out, early returns included. A flag left set would make the
    // observer ignore outside changes from then on.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{saving_};
    // networks.json as it is now, then the copy the library holds of it.
    library_.setCustomNetworks(CustomNetworkLibrary::loadNetworks());
    const auto latest = library_.customNetwork(*networkID_);
    // Deleted elsewhere (or unreadable): never written again from here.
    if (!latest) {
        observed_.reset();
        return;
    }
    // If the stored network still equals the base, the draft is written as it is. Otherwise the
    // merge gets draft, base and latest, so it can tell a local edit from an outside one; when it
    // gives no result, the draft is written whole.
    CustomNetworkConfig toSave = *draft_;
    if (base_ && !sameComparable(*latest, *base_))
        if (auto merged = roundTripJSON(*draft_, *base_, *latest)) toSave = std::move(*merged);
    const CustomNetworkConfig saved = library_.saveCustomNetwork(toSave);
    // The library says when the write failed; the edit then stays unsaved
    // (its base kept, no time stamped) so that the next change tries again.
    const auto stored = library_.customNetwork(*networkID_);
    // Remembers what the library now holds, so a later notification about this same content is not
    // taken for an outside change.
    observed_ = stored ? std::optional(comparableCopy(*stored)) : std::nullopt;
    if (!stored || !sameComparable(*stored, saved)) {
        lastSaveFailure_ = "The network couldn't be written to networks.json; your changes are kept and saved with "
                           "the next edit.";
        notify();
        return;
    }
    lastSaveFailure_.reset();
    // A change the running VMs' live network is built from waits for them.
    if (base_) {
        // The entries are one per adapter, so a VM with two adapters on this network would
        // otherwise be named twice.
        std::vector<std::string> running;
        for (const auto& entry : connectedEntries(library_.records(), library_.networkSnapshot(), *networkID_))
            if (entry.live && std::find(running.begin(), running.end(), entry.vmName) == running.end())
                running.push_back(entry.vmName);
        // Compares the old base with what was saved, so it has to run before base_ is replaced
        // below.
        lastSaveTakesEffect_ = changeTakesEffectText(*base_, saved, running);
    }
    // The draft is replaced only when the saved network differs in content, as after a merge.
    if (!sameComparable(saved, *draft_)) draft_ = saved;
    base_ = saved;
    lastSavedAt_ = Date::now();
    notify();
}

// Saves at once instead of waiting. The pending block is cancelled first so that it does not run a
// second save later.
void CustomNetworkEditor::flushAutoSave()
{
    pending_.cancel();
    hasPending_ = false;
    performAutoSave();
}

// Takes an outside change into the editor. An untouched draft simply becomes the latest version;
// an edited one is merged, and if the merge gives no result the latest version replaces it. A
// network gone from the library leaves the draft as it is, and performAutoSave will not write it
// back.
void CustomNetworkEditor::reconcileWithLibrary()
{
    if (!networkID_) return;
    const auto latest = library_.customNetwork(*networkID_);
    if (!latest || !base_ || !draft_) return;
    if (sameComparable(*latest, *base_)) return;
    CustomNetworkConfig next = *latest;
    if (!sameComparable(*draft_, *base_))
        if (auto merged = roundTripJSON(*draft_, *base_, *latest)) next = std::move(*merged);
    // With the latest version as base, only the merged-in local edits still count as unsaved, and
    // the save scheduled below writes just that difference.
    base_ = latest;
    draft_ = std::move(next);
    scheduleAutoSave();
    notify();
}

// The order decides: a blank name comes first because such a draft also has unsaved changes but is
// not being saved. A failed write keeps reporting saving, since its base did not move.
CustomNetworkEditor::SaveStatus CustomNetworkEditor::saveStatus() const
{
    if (draft_ && nameIsEmpty(*draft_)) return SaveStatus::emptyName;
    if (hasUnsavedChanges()) return SaveStatus::saving;
    if (lastSavedAt_) return SaveStatus::saved;
    return SaveStatus::none;
}

void CustomNetworkEditor::notify()
{
    if (changed) changed();
}

// ---- General and connected VMs ----------------------------------------------------

void setMode(CustomNetworkConfig& network, CustomNetworkConfig::NetworkMode mode)
{
    network.mode = mode;
    if (mode == CustomNetworkConfig::NetworkMode::hostOnly) {
        network.portForwards.clear();
        network.externalInterface.reset();
        network.nat44Enabled = false;
        network.nat66Enabled = false;
        network.dnsProxyEnabled = false;
    } else {
        network.ipv4Subnet.reset();
        network.ipv4Mask.reset();
        network.nat44Enabled = true;
        network.nat66Enabled = true;
        network.dnsProxyEnabled = true;
    }
}

std::string inUseByText(int count)
{
    if (count <= 0) return "No VMs";
    return std::to_string(count) + " VM" + (count == 1 ? "" : "s");
}

// Expects the stored configuration, not a comparable copy, which has lost the PID. The process
// check is passed in, so a caller can supply its own answer.
bool networkIsLive(const std::optional<CustomNetworkConfig>& stored,
                   const std::function<bool(std::int32_t pid)>& processExists)
{
    return stored && stored->serializedByPID && processExists(*stored->serializedByPID);
}

// Signal 0 delivers nothing and only checks the target. The test for a positive pid comes first
// because kill gives 0 and negative values a meaning for groups of processes.
bool processExists(std::int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string ConnectedEntry::details() const
{
    std::string line = mac;
    if (ip) line += std::string(kDot) + *ip;
    if (bridge) line += std::string(kDot) + *bridge;
    return line;
}

// Gives one entry per matching adapter, the primary one first, so a VM can appear more than once.
// Adapters in another mode are skipped even if they still carry this network's id.
std::vector<ConnectedEntry> connectedEntries(const RecordList& records,
                                             const HostNetworkSnapshot& snapshot, const UUID& networkID)
{
    std::vector<ConnectedEntry> entries;
    for (const auto& record : records) {
        const auto& config = record.config;
        std::vector<std::string> macs;
        if (config.primaryNetworkMode == NICConfig::Mode::vmnet && config.primaryNetworkID == networkID)
            macs.push_back(config.macAddress);
        for (const auto& nic : config.additionalNICs)
            if (nic.mode == NICConfig::Mode::vmnet && nic.networkID == networkID) macs.push_back(nic.macAddress);
        const bool live = VMLibrary::isLiveRunState(record.state);
        for (const auto& address : macs) {
            ConnectedEntry entry;
            // The snapshot's maps are looked up by this normalized form, and the entry's id is
            // built from it too, which tells apart two adapters of one VM.
            entry.mac = normalizedMACAddress(address);
            entry.id = config.id.string() + "-" + entry.mac;
            entry.vmName = config.name;
            entry.live = live;
            // Address and bridge are filled in only for a live VM, so a stopped one does not show
            // what the snapshot may still hold for its MAC.
            if (live) {
                if (auto it = snapshot.ipByMAC.find(entry.mac); it != snapshot.ipByMAC.end()) entry.ip = it->second;
                if (const auto found = snapshot.bridgeForMAC(entry.mac)) {
                    // Second choice when no bridge lists the MAC: the interface its ARP entry was
                    // seen on, accepted only if that interface is itself a bridge.
                    entry.bridge = found->first.bsdName;
                } else if (auto arp = snapshot.arpInterfaceByMAC.find(entry.mac); arp != snapshot.arpInterfaceByMAC.end()) {
                    if (const auto bridge = snapshot.interfaceNamed(arp->second);
                        bridge && bridge->kind == HostInterfaceKind::bridge)
                        entry.bridge = bridge->bsdName;
                }
            }
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// ---- Addressing and services ------------------------------------------------------

bool firewallBlocksIPv6(const std::optional<CustomNetworkConfig>& draft)
{
    return draft && draft->firewall && draft->firewall->enabled &&
           (draft->mode == CustomNetworkConfig::NetworkMode::hostOnly || draft->nat44Enabled);
}

std::optional<std::string> optionalText(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Zero and negative values become no value, which leaves the MTU to the default.
std::optional<std::int64_t> positiveMTU(std::optional<std::int64_t> value)
{
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

// Gives no note for an automatic subnet. Otherwise the flag is true for a subnet that will be
// rejected and false for the plain advice about static addresses. The message quotes the text as
// typed, although the check uses the trimmed one.
std::optional<AddressingNote> addressingNote(const CustomNetworkConfig& draft)
{
    if (!draft.ipv4Subnet || draft.ipv4Subnet->empty()) return std::nullopt;
    // The check sees what the firewall will be given: the trimmed texts.
    const std::string subnet(trimmedOfBlanks(*draft.ipv4Subnet));
    const std::optional<std::string> mask =
        draft.ipv4Mask ? std::optional<std::string>(std::string(trimmedOfBlanks(*draft.ipv4Mask))) : std::nullopt;
    if (NetworkFirewall::hostOnlySubnetProblem(subnet, mask)) {
        std::string text = "macOS only allows /24 subnets within 192.168.0.0/16, like 192.168.20.0 with mask "
                           "255.255.255.0; " + *draft.ipv4Subnet;
        if (draft.ipv4Mask) text += " / " + *draft.ipv4Mask;
        text += " will be rejected, and the firewall can't be enforced on it. Fix it, or leave both empty.";
        return AddressingNote{true, text};
    }
    return AddressingNote{false, "With a fixed subnet, macOS hands out no addresses on this network; give the guests "
                                 "static addresses. For fixed addresses by DHCP, leave the subnet automatic and add "
                                 "reservations."};
}

std::string addressingExplanation(const std::optional<CustomNetworkConfig>& draft)
{
    if (draft && draft->mode == CustomNetworkConfig::NetworkMode::hostOnly)
        return "Leave fields empty for vmnet defaults: a reserved /24 under 192.168/16, a random IPv6 ULA prefix, MTU "
               "1500. Custom subnets must be /24s under 192.168.0.0/16. The first, second, and last addresses are "
               "reserved (the second is the host's).";
    return "Shared networks always use an automatically reserved /24 under 192.168/16 — macOS does not support "
           "custom subnets on NAT networks. Use a DHCP reservation below to pin a VM's address within it.";
}

// ---- Forwards and reservations ------------------------------------------------------

std::optional<std::uint16_t> parsedPort(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range is checked before the narrowing cast, which would otherwise turn 65616 into port
    // 80. A number too long for unsigned already fails in from_chars.
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Makes the same test as addForwardRule, so a true result means that adding these texts will
// succeed.
bool forwardEntryComplete(std::string_view external, std::string_view address, std::string_view internal)
{
    return parsedPort(external) && parsedPort(internal) && !address.empty();
}

// Everything is checked before the network is touched: on false it is unchanged.
bool addForwardRule(CustomNetworkConfig& network, NetworkPortForwardRule::Proto proto, std::string_view external,
                    std::string_view address, std::string_view internal)
{
    const auto hostPort = parsedPort(external);
    const auto guestPort = parsedPort(internal);
    if (!hostPort || !guestPort || address.empty()) return false;
    NetworkPortForwardRule rule;
    rule.id = UUID::random();
    rule.proto = proto;
    rule.externalPort = *hostPort;
    rule.internalAddress = std::string(trimmedOfBlanks(address));
    rule.internalPort = *guestPort;
    network.portForwards.push_back(std::move(rule));
    return true;
}

std::string forwardHostText(const NetworkPortForwardRule& rule) { return "host :" + std::to_string(rule.externalPort); }

std::string forwardGuestText(const NetworkPortForwardRule& rule)
{
    return rule.internalAddress + ":" + std::to_string(rule.internalPort);
}

void addReservation(CustomNetworkConfig& network, std::string_view mac, std::string_view ip)
{
    DHCPReservation reservation;
    reservation.id = UUID::random();
    // Lower case matches the form vmMACs produces, so the reservation can be traced back to a VM's
    // name.
    reservation.macAddress = lowered(trimmedOfBlanks(mac));
    reservation.ipAddress = std::string(trimmedOfBlanks(ip));
    network.dhcpReservations.push_back(std::move(reservation));
}

// Lists the adapters of all VMs, whatever their mode or network, with the primary one first for
// each VM.
std::vector<VMMAC> vmMACs(const RecordList& records)
{
    std::vector<VMMAC> macs;
    for (const auto& record : records) {
        macs.push_back({record.config.name, lowered(record.config.macAddress)});
        for (const auto& nic : record.config.additionalNICs) macs.push_back({record.config.name, lowered(nic.macAddress)});
    }
    return macs;
}

// Ignores case but does not trim. If several adapters share a MAC, the first in the list gives the
// name.
std::optional<std::string> vmNameForMAC(const std::vector<VMMAC>& macs, std::string_view mac)
{
    const std::string wanted = lowered(mac);
    for (const auto& entry : macs)
        if (entry.mac == wanted) return entry.vm;
    return std::nullopt;
}

// ---- The firewall ------------------------------------------------------------------

NetworkFirewallPolicy firewallPolicyOf(const std::optional<CustomNetworkConfig>& draft)
{
    if (draft && draft->firewall) return *draft->firewall;
    return NetworkFirewallPolicy{};
}

FirewallRule newFirewallRule()
{
    FirewallRule rule;
    rule.id = UUID::random();
    rule.enabled = true;
    rule.direction = FirewallRule::Direction::outbound;
    rule.action = FirewallRule::Action::deny;
    rule.proto = FirewallRule::Proto::any;
    return rule;
}

bool ruleAddressInvalid(const FirewallRule& rule) { return !NetworkFirewall::parseRemoteCIDR(rule.remoteCIDR); }

// ICMP has no ports, so text left over from another protocol is ignored, and a blank field is
// valid too. Only text that does not parse counts as invalid.
bool rulePortsInvalid(const FirewallRule& rule)
{
    if (rule.proto == FirewallRule::Proto::icmp) return false;
    if (trimmedOfBlanks(rule.ports).empty()) return false;
    return !NetworkFirewall::parsePorts(rule.ports);
}

FirewallStatusLine firewallStatusLine(const std::optional<std::string>& message, bool helperEnabled,
                                      const std::optional<FirewallNetworkStatus>& status)
{
    using Kind = FirewallStatusLine::Kind;
    // The first reason that applies wins: a message hides everything else, and a missing approval
    // is reported before any status, which could otherwise suggest enforcement.
    if (message) return {Kind::message, *message, {}, {}};
    if (!helperEnabled) return {Kind::needsApproval, "Needs approval to enforce", {}, {}};
    if (!status) return {Kind::checking, "Checking enforcement…", {}, {}};
    switch (status->state) {
    case FirewallNetworkStatus::State::enforced: {
        FirewallStatusLine line{Kind::enforced, "Enforcing on " + status->subnet.value_or("its subnet"), {}, {}};
        // Two skipped rules give "· 2 rules skipped", with one line for each in the tooltip; with
        // none, both texts stay empty.
        if (const auto count = status->skippedRules.size()) {
            line.skipped = "· " + std::to_string(count) + " rule" + (count == 1 ? "" : "s") + " skipped";
            for (const auto& rule : status->skippedRules) line.tooltip += (line.tooltip.empty() ? "" : "\n") + rule;
        }
        return line;
    }
    case FirewallNetworkStatus::State::waiting:
        return {Kind::waiting, "Starts when a VM runs on this network", {}, status->detail.value_or("")};
    case FirewallNetworkStatus::State::notEnforced:
        return {Kind::notEnforced, "Not enforced", {}, status->detail.value_or("")};
    }
    return {};
}

std::string firewallFooter(const std::optional<CustomNetworkConfig>& draft)
{
    std::string footer = "First matching rule wins; anything else follows the default. Traffic between VMs on this "
                         "network isn't filtered. ";
    // The one case where IPv6 stays routed beside an enabled firewall: a shared network with NAT44
    // off. No draft gets the general wording.
    if (draft && draft->mode == CustomNetworkConfig::NetworkMode::shared && !draft->nat44Enabled)
        footer += "The firewall filters IPv4 only, and IPv6 NAT is this network's only way out, so its IPv6 is not "
                  "filtered.";
    else
        footer += "The firewall filters IPv4 only, so while it's on this network has no IPv6 routing (NAT66 and "
                  "router advertisements are off); VMs already running keep theirs until every VM on the network has "
                  "stopped.";
    return footer + " Without a fixed subnet, rules load once the first VM's adapter comes up.";
}

}  // namespace corvane::app
