// The custom networks the library offers the network views: looked up,
// saved, created with a default name and deleted. The application edits
// networks.json itself, under the lock every other writer takes, then reads
// it back; the network host, the task history and the firewall hear of it.
#include <exception>
#include <random>
#include <set>
#include <string>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/task.h"
#include "runner/runtime/custom_network_attach.h"

namespace corvane::app {

namespace {

constexpr std::string_view kSaveFailure = "Could not save networks: ";

// Each mode keeps only the settings it can use.
CustomNetworkConfig normalized(CustomNetworkConfig network)
{
    using Mode = CustomNetworkConfig::NetworkMode;
    // A shared network drops its fixed IPv4 subnet and mask. NAT is forced on only when both kinds
    // are off, so NAT44 off with NAT66 on stays that way, while off and off becomes on and on.
    if (network.mode == Mode::shared) {
        network.ipv4Subnet.reset();
        network.ipv4Mask.reset();
        if (!network.nat44Enabled && !network.nat66Enabled) {
            network.nat44Enabled = true;
            network.nat66Enabled = true;
        }
    } else {
        // Taken by any mode other than shared; the subnet and mask survive here.
        network.portForwards.clear();
        network.externalInterface.reset();
        network.nat44Enabled = false;
        network.nat66Enabled = false;
        network.dnsProxyEnabled = false;
    }
    return network;
}

}  // namespace

// routeDetail parses this text back into an id and deleteCustomNetwork compares against it, so the
// prefix must stay equal to kCustomNetworkSelectionPrefix.
std::string VMLibrary::customNetworkSelection(const UUID& id) { return "custom:" + id.string(); }

// Searches the list in memory, not networks.json, and returns a copy that later reloads don't
// touch.
std::optional<CustomNetworkConfig> VMLibrary::customNetwork(const UUID& id) const
{
    for (const auto& network : customNetworks_)
        if (network.id == id) return network;
    return std::nullopt;
}

CustomNetworkConfig VMLibrary::saveCustomNetwork(CustomNetworkConfig network)
{
    const CustomNetworkConfig stored = normalized(std::move(network));
    // The comparison copy lacks the two serialization fields, so a network that differs from the
    // file only in those counts as unchanged.
    CustomNetworkConfig compared = stored;
    compared.serializedNetwork.reset();
    compared.serializedByPID.reset();
    // Placeholder until the lambda assigns the real outcome under the lock.
    NetworkUpsert upsert{false, false, stored};
    std::vector<CustomNetworkConfig> written;
    try {
        written = CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            upsert = upsertCustomNetwork(networks, stored.id, compared, stored);
        });
    } catch (const std::exception& error) {
        // Returning here leaves the list in memory, the cached network, the host and the firewall
        // as they were. The caller gets its normalized input back.
        presentError(std::string(kSaveFailure) + error.what());
        return stored;
    }
    if (upsert.changed) {
        forgetCachedNetwork(stored.id);
        std::string title = upsert.appended ? "Created custom network" : "Updated custom network";
        title += " \"" + stored.name + "\"";
        std::string detail =
            stored.mode == CustomNetworkConfig::NetworkMode::hostOnly ? "Host Only mode" : "Shared (NAT) mode";
        dispatch::spawn(dispatch::Queue::main(),
                        recordActivity(DurableOperationKind::networkChange, std::move(title), std::move(detail),
                                       std::nullopt));
    }
    // The list as it was written, under the lock: no second read.
    setCustomNetworks(std::move(written));
    // Runs for an unchanged save too, unlike the activity and the firewall refresh.
    reconcileNetworkHost();
    if (upsert.changed) enforceFirewall();
    // Can differ from the normalized input: it carries the serialization already in the file.
    return upsert.stored;
}

void VMLibrary::createCustomNetwork()
{
    std::set<std::string> names;
    for (const auto& network : customNetworks_) names.insert(network.name);
    std::string name;
    // Names are compared exactly, so "network 1" doesn't occupy "Network 1". With 1 and 3 taken
    // the loop stops at 2.
    for (int n = 1;; ++n) {
        name = "Network " + std::to_string(n);
        if (!names.contains(name)) break;
    }
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = name;
    network.mode = CustomNetworkConfig::NetworkMode::shared;
    network.nat44Enabled = true;
    network.nat66Enabled = true;
    network.dhcpEnabled = true;
    network.dnsProxyEnabled = true;
    network.routerAdvertisementEnabled = true;
    (void)saveCustomNetwork(network);
    // Also after a failed save (shown by the save): the id then names no
    // network.
    setSelectedNetworkID(customNetworkSelection(network.id));
}

void VMLibrary::deleteCustomNetwork(const UUID& id)
{
    // Name and firewall state are read first, because the entry is gone once the list is reloaded.
    // An unknown id is still processed, under the name "Network".
    const auto existing = customNetwork(id);
    const std::string name = existing ? existing->name : "Network";
    const bool firewallEnabled = existing && existing->firewall && existing->firewall->enabled;
    // Comes before the file edit, so it happens even when that edit throws.
    forgetCachedNetwork(id);
    try {
        CustomNetworkLibrary::mutate(
            [&](std::vector<CustomNetworkConfig>& networks) { removeCustomNetwork(networks, id); });
        reloadCustomNetworks();
        dispatch::spawn(dispatch::Queue::main(),
                        recordActivity(DurableOperationKind::networkChange, "Deleted custom network \"" + name + "\"",
                                       std::nullopt, std::nullopt));
        reconcileNetworkHost();
        if (firewallEnabled) enforceFirewall();
    } catch (const std::exception& error) {
        presentError(std::string(kSaveFailure) + error.what());
    }
    // Outside the try, so the selection is cleared after a failed delete as well; a selection of
    // something else is kept.
    if (selectedNetworkID_ == customNetworkSelection(id)) setSelectedNetworkID(std::nullopt);
}

std::string VMLibrary::randomMACAddress()
{
    std::random_device random;
    std::uniform_int_distribution<int> byte(0, 255);
    int bytes[6];
    for (int& value : bytes) value = byte(random);
    // Clears the multicast bit and sets the locally administered bit of the first byte: 0xff
    // becomes 0xfe and 0x01 becomes 0x02.
    bytes[0] = (bytes[0] & 0xFC) | 0x02;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 6; ++i) {
        if (i) text += ':';
        // High digit first, so a byte below 16 keeps its leading zero: 10 gives "0a".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

void VMLibrary::forgetCachedNetwork(const UUID& id)
{
    // A hook set in the environment replaces the runtime's own call, which is how the tests
    // observe it.
    if (environment_->forgetCachedNetwork) environment_->forgetCachedNetwork(id);
    else runtime::forgetJoinedNetwork(id);
}

void VMLibrary::reconcileNetworkHost()
{
    // The closure owns its copy of the hook and doesn't capture this, so the posted work doesn't
    // depend on the library still existing when the pool runs it.
    auto reconcile = environment_->reconcileNetworkHost;
    if (!reconcile) return;
    dispatch::Queue::global().post([reconcile = std::move(reconcile)] {
        try {
            reconcile();
        } catch (const std::exception&) {
            // Nothing hosts the networks yet, or it didn't answer: the next
            // start of a network reads the file anyway.
        }
    });
}

void VMLibrary::enforceFirewall()
{
    // An unset hook means there is no firewall to refresh. Otherwise the refresh runs as a task on
    // the main queue, after the caller has moved on.
    if (!environment_->refreshFirewallStatus) return;
    dispatch::spawn(dispatch::Queue::main(), environment_->refreshFirewallStatus(true));
}

}  // namespace corvane::app
