/*
 * Answers the requests that create, change or delete a network or ask for the firewall's state. An
 * update merges the patch into a stored or new record and checks the result before the list
 * changes; a delete first makes sure that no VM uses the network. After the list is stored, both
 * ask the host to reconcile, let the firewall apply its rules and record an activity, each only
 * when the context supplies it. The functions that take the list itself do no storing, so the
 * handlers run them inside CustomNetworkLibrary::mutate.
 */
#include "service/networking/control/network_requests.h"

#include <algorithm>

#include "base/json_coding.h"
#include "base/field_table.h"
#include "models/networks/custom_network_library.h"
#include "models/networks/network_change_timing.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/core/service_error.h"
#include "service/networking/control/service_firewall.h"
#include "service/networking/firewall_policy_review.h"
#include "service/networking/network_firewall.h"

namespace corvane::service {

CORVANE_DEFINE_RECORD(NetworkMutationPayload,
    field("state", &NetworkMutationPayload::state),
    field("networkID", &NetworkMutationPayload::networkID),
    field("name", &NetworkMutationPayload::name),
    field("firewall", &NetworkMutationPayload::firewall),
    field("takesEffect", &NetworkMutationPayload::takesEffect))

namespace fs = std::filesystem;

namespace {

// The platform's JSON reader refuses a top-level value that is neither an
// object nor an array.
constexpr std::string_view kJSONReaderFragmentText =
    "The data couldn't be read because it isn't in the correct format.";
constexpr std::string_view kScanFailedText =
    "Corvane couldn't read your VM library to see which VMs use this network, so the network stays. Try again "
    "once the library can be read.";

// The length of a space separator (or tab) at `at`, 0 for anything else.
std::size_t blankLength(const std::string& text, std::size_t at) {
    // Goes through unsigned char because plain char may be signed, and then 0xC2 would compare as
    // a negative number.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (at >= text.size()) return 0;
    if (text[at] == ' ' || text[at] == '\t') return 1;
    if (byte(at) == 0xC2 && at + 1 < text.size() && byte(at + 1) == 0xA0) return 2;  // U+00A0
    // From here on three bytes are needed, so a sequence cut off by the end of the text counts as
    // no blank.
    if (at + 2 >= text.size()) return 0;
    const unsigned a = byte(at), b = byte(at + 1), c = byte(at + 2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                           // U+1680
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xAF)) return 3;  // U+2000-200A, U+202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                           // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                           // U+3000
    return 0;
}

// Works byte by byte on the copy it was given. The lambda takes unsigned char because std::tolower
// is undefined for negative values.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string inDoubleQuotes(const std::string& text) { return "\"" + text + "\""; }

CustomNetworkConfig newNetwork(const Json& patch) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    const auto name = patch.find("name");
    // The fallback covers a patch with no name or one that isn't a string. In the second case the
    // merge in applyNetworkChange still puts the sent value over it, and decoding judges that.
    network.name = name != patch.end() && name->is_string() ? name->get<std::string>() : "Network";
    network.mode = CustomNetworkConfig::NetworkMode::shared;
    network.nat44Enabled = network.nat66Enabled = network.dhcpEnabled = network.dnsProxyEnabled =
        network.routerAdvertisementEnabled = true;
    return network;
}

DurableOperationRecord activityRecord(std::string title, std::optional<std::string> detail) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = DurableOperationKind::networkChange;
    record.state = DurableOperationState::completed;
    record.title = std::move(title);
    record.detail = std::move(detail);
    // Work that runs without a task origin is recorded as coming from the app's interface.
    record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    record.createdAt = record.updatedAt = Date::now();
    // The record describes something already done, so its creation, update and completion share
    // one time.
    record.completedAt = record.createdAt;
    record.isInstantaneous = true;
    return record;
}

// Compares ids only, for the primary adapter and then the additional ones; an adapter without a
// network id never matches.
bool usesNetwork(const VMConfig& config, const UUID& network) {
    if (config.primaryNetworkID && *config.primaryNetworkID == network) return true;
    return std::any_of(config.additionalNICs.begin(), config.additionalNICs.end(),
                       [&](const NICConfig& nic) { return nic.networkID && *nic.networkID == network; });
}

// Whether the VM's adapters hold the network: by its id, or (the Default
// Corvane Network, where NAT is a port of it) through a NAT adapter.
bool holdsNetwork(const VMConfig& config, const UUID& network, bool natOnDefault) {
    if (usesNetwork(config, network)) return true;
    // NAT adapters count only for the default network and only while NAT is a port of it. For any
    // other network the id match above has already decided.
    if (!natOnDefault || network != CustomNetworkConfig::defaultNetworkID()) return false;
    if (config.primaryNetworkMode == NICConfig::Mode::nat) return true;
    return std::any_of(config.additionalNICs.begin(), config.additionalNICs.end(),
                       [](const NICConfig& nic) { return nic.mode == NICConfig::Mode::nat; });
}

}  // namespace

// Strips the blanks that blankLength knows from both ends and leaves those inside. For a space, a
// U+00A0, "Lab" and two spaces, start moves to 3 and end from 8 to 6, which leaves "Lab". A name
// of blanks alone moves start to the end and gives an empty string.
std::string trimmedName(const std::string& name) {
    std::size_t start = 0;
    while (std::size_t length = blankLength(name, start)) start += length;
    std::size_t end = name.size();
    // Walk back over blanks: try each blank's length ending at `end`.
    for (bool moved = true; moved && end > start;) {
        moved = false;
        for (std::size_t length : {1u, 2u, 3u}) {
            // The length has to match exactly, so that the blank ends right at `end`. The first
            // test keeps the walk from passing start and the subtraction from wrapping below zero.
            if (end >= start + length && blankLength(name, end - length) == length) {
                end -= length;
                moved = true;
                break;
            }
        }
    }
    return name.substr(start, end - start);
}

// Merges the patch into a copy and checks that, and touches the list only in its last step.
// Whatever is thrown before then leaves the networks as they were. Without an id a new network is
// added, otherwise the one with that id is replaced in place.
CustomNetworkConfig applyNetworkChange(std::vector<CustomNetworkConfig>& networks, const std::optional<std::string>& id,
                                       const Json& patch) {
    std::optional<std::size_t> position;
    CustomNetworkConfig base;
    if (!id) {
        base = newNetwork(patch);
    } else {
        // Ids are compared in lower case, so a client may send either case.
        const std::string wanted = lowercased(*id);
        for (std::size_t i = 0; i < networks.size(); ++i)
            if (lowercased(networks[i].id.string()) == wanted) {
                position = i;
                break;
            }
        if (!position) throw ServiceError::notFound("No network " + *id + ".");
        base = networks[*position];
    }

    CustomNetworkConfig network;
    try {
        Json merged = toJSON(base);
        for (const auto& [key, value] : patch.items()) {
            // The id and the host's serialized fields can't be set by a client; such keys are
            // skipped without an error. Other keys replace the whole stored value, so a patch with
            // "firewall" must carry the complete firewall and not just the changed part.
            if (key == "id" || key.starts_with("serialized")) continue;
            merged[key] = value;
        }
        network = fromJSON<CustomNetworkConfig>(parseJSON(writeJSON(merged)));
    } catch (const std::exception& error) {
        // Covers the merge as well as the decoding, so a value of the wrong type reaches the user
        // as a usage error and not as a decoder's exception.
        throw ServiceError::usage("That isn't a valid network setting: " + std::string(error.what()));
    }
    // What is stored is what the network host builds: the subnet without
    // blanks around it, and a blank mask as none.
    if (network.ipv4Subnet) {
        network.ipv4Subnet = NetworkFirewall::trimmed(*network.ipv4Subnet);
        if (network.ipv4Subnet->empty()) network.ipv4Subnet.reset();
    }
    if (network.ipv4Mask && NetworkFirewall::trimmed(*network.ipv4Mask).empty()) network.ipv4Mask.reset();

    // Used for the checks and messages only. The record keeps the name as it was sent, which is
    // why the comparison with the other networks trims their names too.
    const std::string name = trimmedName(network.name);
    if (name.empty()) throw ServiceError::usage("A network needs a name.");
    const bool hasSubnet = network.ipv4Subnet && !network.ipv4Subnet->empty();
    // Tested on the merged record, so it also catches a patch that only switches a network with a
    // stored subnet to shared.
    if (network.mode == CustomNetworkConfig::NetworkMode::shared && hasSubnet)
        throw ServiceError::usage(
            "A shared network gets its subnet from macOS. For a fixed subnet, make it host-only (--host-only).");
    // The subnet is checked only when the patch touches the subnet, the mask or the mode, so a
    // stored one that has a problem doesn't block a rename.
    if ((patch.contains("ipv4Subnet") || patch.contains("ipv4Mask") || patch.contains("mode")) && hasSubnet)
        if (auto problem = NetworkFirewall::hostOnlySubnetProblem(*network.ipv4Subnet, network.ipv4Mask))
            throw ServiceError::usage(*problem);
    if (patch.contains("firewall") && network.firewall) {
        std::optional<std::vector<FirewallRule>> stored;
        // The rules stored so far go along for comparison. They stay none for a new network or one
        // that had no firewall.
        if (position && base.firewall) stored = base.firewall->rules;
        const auto problems = NetworkFirewall::changedRuleProblems(network.firewall->rules, name, stored);
        if (!problems.empty()) {
            std::string text = "These firewall rules can't be enforced as written:";
            for (const auto& problem : problems) text += "\n\u2022 " + problem;
            throw ServiceError::usage(text);
        }
    }
    const std::string folded = lowercased(name);
    // Skips the network itself, so changing "Lab" to "LAB" passes, while a second network called "
    // lab " is refused.
    for (const auto& other : networks)
        if (other.id != network.id && lowercased(trimmedName(other.name)) == folded)
            throw ServiceError::usage("A network called " + inDoubleQuotes(name) + " already exists.");

    // The host's own fields survive every change.
    if (position) {
        // Decoding the merged record is not relied on for these two fields; they are copied over
        // from the stored network.
        network.serializedNetwork = base.serializedNetwork;
        network.serializedByPID = base.serializedByPID;
        networks[*position] = network;
    } else {
        networks.push_back(network);
    }
    return network;
}

// Erases by the parsed id; the text is used only for the error, so the user reads the id as it was
// typed.
CustomNetworkConfig deleteNetworkConfig(std::vector<CustomNetworkConfig>& networks, const UUID& network,
                                        const std::string& idText) {
    const auto found =
        std::find_if(networks.begin(), networks.end(), [&](const auto& candidate) { return candidate.id == network; });
    if (found == networks.end()) throw ServiceError::notFound("No network " + idText + ".");
    // Copied before the erase, which invalidates the iterator. Callers need the name afterwards.
    CustomNetworkConfig removed = *found;
    networks.erase(found);
    return removed;
}

// Stores the change first and only then tells the others about it. An error in the patch or the
// checks therefore ends the request before the host, the activity list or the firewall hears of
// it.
NetworkMutationPayload handleUpdateNetwork(const NetworkRequestContext& context, const std::optional<std::string>& id,
                                           const std::string& patchJSON) {
    const Json patch = parseJSON(patchJSON);
    // A lone string, number, boolean or null gets the reader's format error, while an array passes
    // this test and gets the usage error below.
    if (!patch.is_object() && !patch.is_array())
        throw platform::Error("NSCocoaErrorDomain", 3840, std::string(kJSONReaderFragmentText));
    if (!patch.is_object()) throw ServiceError::usage("The network change must be a JSON object.");

    CustomNetworkConfig stored;
    std::optional<CustomNetworkConfig> before;
    // The old record is captured in the same mutation that changes it, so before and stored
    // describe one step. An unknown id leaves before empty and makes applyNetworkChange throw.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
        if (id)
            for (const CustomNetworkConfig& network : networks)
                if (lowercased(network.id.string()) == lowercased(*id)) before = network;
        stored = applyNetworkChange(networks, id, patch);
    });
    // Who holds the network now, before the host is asked to rebuild it.
    std::vector<std::string> runningUsers;
    // A new network has no users yet, so the VMs are looked up only for a change. A library that
    // can't be read gives an empty list here and doesn't stop the change, unlike in
    // handleDeleteNetwork.
    if (before && context.vms && context.vmRunning) {
        const bool natOnDefault = context.natOnDefaultNetwork && context.natOnDefaultNetwork();
        for (const auto& vm : context.vms().value_or(std::vector<NetworkUserCandidate>{}))
            if (!vm.configurations.empty() && context.vmRunning(vm.configurations.front().id) &&
                std::any_of(vm.configurations.begin(), vm.configurations.end(),
                            [&](const VMConfig& config) { return holdsNetwork(config, stored.id, natOnDefault); }))
                runningUsers.push_back(vm.name);
    }
    // The change is already stored, so a host that can't reconcile now doesn't turn the request
    // into a failure.
    try {
        if (context.reconcile) context.reconcile();
    } catch (const std::exception&) {
    }
    if (context.record) {
        const bool hostOnly = stored.mode == CustomNetworkConfig::NetworkMode::hostOnly;
        const std::string verb = id ? "Updated" : "Created";
        context.record(activityRecord(verb + " network " + inDoubleQuotes(stored.name),
                                      hostOnly ? "Host Only" : "Shared (NAT)"));
    }
    NetworkMutationPayload payload;
    if (context.firewall) {
        const std::string networkID = stored.id.string();
        // The firewall is applied for all networks, but the answer carries only the status of this
        // one and none when it isn't listed.
        for (const auto& status : context.firewall->apply(true))
            if (status.networkID == networkID) {
                payload.firewall = status;
                break;
            }
    }
    payload.state = id ? "updated" : "created";
    // Needs the record from before the change and the running VMs found earlier, so a new network
    // gets no such text.
    if (before) payload.takesEffect = changeTakesEffectText(*before, stored, runningUsers);
    payload.networkID = stored.id.string();
    payload.name = stored.name;
    return payload;
}

NetworkMutationPayload handleDeleteNetwork(const NetworkRequestContext& context, const std::string& id) {
    const auto network = UUID::parse(id);
    if (!network) throw ServiceError::notFound("No network " + id + ".");

    // A library that can't be read may hide VMs on the network: then the
    // network stays rather than leave them unable to start.
    const auto vms = context.vms ? context.vms() : std::optional<std::vector<NetworkUserCandidate>>{};
    // Two cases are kept apart: without a vms function the check for users is skipped, while a
    // function that returns none means a failed scan and stops the deletion.
    if (context.vms && !vms) throw ServiceError::usage(std::string(kScanFailedText));
    std::vector<std::string> users;
    // One matching configuration is enough, so a suspended VM counts through its saved
    // configuration even when its current one no longer names the network.
    for (const auto& vm : vms.value_or(std::vector<NetworkUserCandidate>{}))
        if (std::any_of(vm.configurations.begin(), vm.configurations.end(),
                        [&](const VMConfig& config) { return usesNetwork(config, *network); }))
            users.push_back(vm.name);
    if (!users.empty()) {
        std::string message;
        // Names at most three VMs. With five called A to E the message begins "A", "B", "C" and 2
        // more, the names in quotes.
        for (std::size_t i = 0; i < users.size() && i < 3; ++i) message += (i ? ", " : "") + inDoubleQuotes(users[i]);
        if (users.size() > 3) message += " and " + std::to_string(users.size() - 3) + " more";
        throw ServiceError::usage(message + " still use this network. Move them to another network first.");
    }

    CustomNetworkConfig removed;
    // Looks the network up again inside the mutation, so one that vanished since the request came
    // in ends as not found.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
        removed = deleteNetworkConfig(networks, *network, id);
    });
    try {
        if (context.reconcile) context.reconcile();
    } catch (const std::exception&) {
    }
    // Applied again after the removal, so that the firewall works from the list without this
    // network. The statuses aren't needed for the answer.
    if (context.firewall) context.firewall->apply(true);
    if (context.record) context.record(activityRecord("Deleted network " + inDoubleQuotes(removed.name), std::nullopt));
    NetworkMutationPayload payload;
    payload.state = "deleted";
    payload.networkID = id;
    payload.name = removed.name;
    return payload;
}

// With enforce set the rules are applied and the resulting statuses returned; otherwise the
// current ones are only read. Without a firewall the list is empty.
std::vector<FirewallNetworkStatus> handleFirewallStatus(const NetworkRequestContext& context, bool enforce) {
    if (!context.firewall) return {};
    return enforce ? context.firewall->apply(true) : context.firewall->currentStatuses();
}

// Returns a function rather than a list, so each request scans the library as it is at that
// moment. None stands for a failed scan, an empty list for a library without VMs.
std::function<std::optional<std::vector<NetworkUserCandidate>>()> NetworkRequestContext::libraryVMs() {
    return []() -> std::optional<std::vector<NetworkUserCandidate>> {
        const LibraryScanResult scan = scanLibrary(StorageLocationStore::rootURLs());
        // A storage location that is there but couldn't be listed (or
        // waits for its access) is a failed scan; one that isn't there at
        // all holds no VMs.
        for (const auto& issue : scan.issues)
            if (!issue.configPath && issue.reason != kLocationUnavailableReason) return std::nullopt;
        std::vector<NetworkUserCandidate> result;
        for (const VMItem& item : scan.items) {
            NetworkUserCandidate candidate;
            candidate.name = item.config.name;
            // The current configuration must come first, because handleUpdateNetwork takes the id
            // of the front one to ask whether the VM runs.
            candidate.configurations.push_back(item.config);
            if (savedSessionState(item.bundleURL) == "suspended") {
                // Starts as a copy of the current configuration and stays that when
                // state.config.json is missing or can't be decoded. The VM then has two equal
                // entries, which changes nothing in the checks for users.
                VMConfig saved = item.config;
                try {
                    if (auto bytes = platform::tryReadFile(item.bundleURL / "state.config.json"))
                        saved = readVMConfigJSON(*bytes);
                } catch (const std::exception&) {
                }
                candidate.configurations.push_back(std::move(saved));
            }
            result.push_back(std::move(candidate));
        }
        return result;
    };
}

}  // namespace corvane::service
