/*
 * Requests firewall statuses from the service, works out the subnet and gateway of custom
 * networks, and keeps the last seen pairs in the user defaults. refreshFirewallStatus replaces the
 * library's status map from the service's answer, while rememberFirewallSubnets passes what
 * currentSubnet finds, with liveGateway's help, to LastKnownSubnetStore. install ties both paths
 * to the library's environment through callbacks that ask for the library when they run. The
 * stored dictionary is read, changed and written back whole without a lock, so its users must
 * share one queue.
 */
#include "app/networks/firewall_coordinator.h"

#include <exception>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/networks/network_views_model.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "protocol/requests/corvane_request.h"
#include "service/networking/network_firewall.h"

namespace corvane::app {

namespace {

constexpr double kEnforceTimeout = 45;
constexpr double kStatusTimeout = 10;

// Splits at dots. With keepEmpty false, "10..0.0.0" gives four pieces; with it true, five, one of
// them empty. An empty text gives no piece or one empty piece.
std::vector<std::string> pieces(std::string_view text, bool keepEmpty)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('.', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !piece.empty()) result.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += '.';
        text += part;
    }
    return text;
}

// The stored dictionary; anything but a dictionary of texts reads as empty.
std::map<std::string, std::string> storedSubnets(const platform::UserDefaults& defaults)
{
    std::map<std::string, std::string> result;
    const auto value = defaults.object(kLastKnownSubnetsKey);
    if (!value || !value->is_object()) return result;
    for (const auto& [key, entry] : value->items()) {
        // One entry that isn't text empties the whole result, including entries already copied, so
        // the next remember starts from nothing.
        if (!entry.is_string()) return {};
        result[key] = entry.get<std::string>();
    }
    return result;
}

// A network without a firewall policy counts as off.
bool anyFirewallEnabled(const VMLibrary& library)
{
    for (const auto& network : library.customNetworks())
        if (network.firewall && network.firewall->enabled) return true;
    return false;
}

// The MAC addresses of the record's adapters on that network: the primary
// first, then the additional ones in order.
std::vector<std::string> adapterMACs(const LibraryRecord& record, const UUID& networkID)
{
    std::vector<std::string> macs;
    const auto& config = record.config;
    // The mode is checked along with the id, so a network id on an adapter in another mode doesn't
    // count.
    if (config.primaryNetworkMode == NICConfig::Mode::vmnet && config.primaryNetworkID == networkID)
        macs.push_back(config.macAddress);
    for (const auto& nic : config.additionalNICs)
        if (nic.mode == NICConfig::Mode::vmnet && nic.networkID == networkID) macs.push_back(nic.macAddress);
    return macs;
}

// Takes the function by value because the coroutine's frame must own it: the lambda that started
// it may be gone by the time it runs. The library is looked up when the coroutine starts running,
// not when it is created.
asio::awaitable<void> refreshThrough(std::function<VMLibrary*()> library, bool enforce)
{
    if (auto* target = library()) co_await FirewallCoordinator::refreshFirewallStatus(*target, enforce);
}

}  // namespace

std::optional<std::string> firstHostAddress(std::string_view subnet)
{
    // Empty pieces are dropped before counting, so a doubled dot is tolerated here, unlike in
    // currentSubnet.
    auto parts = pieces(subnet, false);
    if (parts.size() != 4) return std::nullopt;
    parts[3] = "1";
    return joined(parts);
}

void LastKnownSubnetStore::remember(const std::string& cidr, const std::optional<std::string>& gateway,
                                    const UUID& networkID)
{
    auto subnets = storedSubnets(defaults_);
    const std::string value = cidr + "|" + gateway.value_or("");
    const std::string key = networkID.string();
    if (const auto found = subnets.find(key); found != subnets.end() && found->second == value) return;
    subnets[key] = value;
    defaults_.setObject(kLastKnownSubnetsKey, nlohmann::json(subnets));
}

std::optional<SubnetPair> LastKnownSubnetStore::lookup(const UUID& networkID) const
{
    const auto subnets = storedSubnets(defaults_);
    const auto found = subnets.find(networkID.string());
    if (found == subnets.end()) return std::nullopt;
    const std::string& value = found->second;
    const std::size_t bar = value.find('|');
    SubnetPair pair;
    // Without a bar the position is npos, and substr then takes the whole text as the CIDR part.
    const std::string cidr = value.substr(0, bar);
    if (cidr.empty()) return std::nullopt;
    pair.cidr = cidr;
    // Only the first bar separates; later ones stay in the gateway. A bar at the very end leaves
    // the gateway unset rather than empty.
    if (bar != std::string::npos && bar + 1 < value.size()) pair.gateway = value.substr(bar + 1);
    return pair;
}

namespace FirewallCoordinator {

asio::awaitable<void> refreshFirewallStatus(VMLibrary& library, bool enforce)
{
    double timeout = kEnforceTimeout;
    if (!enforce) {
        // An idle system with no firewall on asks nothing.
        if (!anyFirewallEnabled(library) && library.firewallStatuses().empty()) co_return;
        timeout = kStatusTimeout;
    }
    // Taken before the suspension below, since the reference alone can't tell afterwards whether
    // the library still exists.
    const auto alive = library.lifetime();
    FirewallStatusPayload payload;
    try {
        RequestArguments<RequestKind::firewallStatus> arguments;
        arguments.enforce = enforce;
        const auto response =
            co_await library.client().send(CorvaneRequest::make<RequestKind::firewallStatus>(arguments), timeout);
        payload = response.decodeResult<FirewallStatusPayload>();
    } catch (const std::system_error& error) {
        // Cancellation must reach whoever awaits this task; other system errors end the refresh
        // quietly.
        if (dispatch::isCancellation(error)) throw;
        co_return;
    } catch (const std::exception&) {
        // An answer that can't be decoded ends up here too, before the library's statuses are
        // touched.
        co_return;
    }
    // The answer may come after the library is gone.
    if (alive.expired()) co_return;
    // The map is built afresh, so a network missing from the answer loses its held status, and an
    // empty answer clears them all. Ids that don't parse are skipped, and the later of two entries
    // for one id wins.
    std::map<UUID, FirewallNetworkStatus> statuses;
    for (auto& status : payload.networks) {
        const auto id = UUID::parse(status.networkID);
        if (!id) continue;
        statuses.insert_or_assign(*id, std::move(status));
    }
    library.setFirewallStatuses(std::move(statuses));
}

// Goes through the adapters in record order and returns at the first one whose bridge has an IPv4
// address. An adapter without a bridge, or on a bridge without an address, passes the search on to
// the next.
std::optional<std::string> liveGateway(const VMLibrary& library, const CustomNetworkConfig& network)
{
    const auto& snapshot = library.networkSnapshot();
    for (const auto& record : library.records()) {
        for (const auto& raw : adapterMACs(record, network.id)) {
            // The lookups below compare exact text, so "5E:00:00:00:00:01" has to be brought to
            // the common form first.
            const std::string mac = normalizedMACAddress(raw);
            std::optional<HostInterface> bridge;
            for (const auto& interface : snapshot.interfaces) {
                if (interface.kind != HostInterfaceKind::bridge) continue;
                const auto& cache = interface.addressCache;
                if (std::any_of(cache.begin(), cache.end(), [&](const BridgeCacheEntry& entry) { return entry.mac == mac; })) {
                    bridge = interface;
                    break;
                }
            }
            // The ARP map is a fallback for a MAC that no bridge's address cache holds. It may
            // name an interface of another kind, hence the second check of the kind.
            if (!bridge) {
                if (const auto seen = snapshot.arpInterfaceByMAC.find(mac); seen != snapshot.arpInterfaceByMAC.end()) {
                    auto named = snapshot.interfaceNamed(seen->second);
                    if (named && named->kind == HostInterfaceKind::bridge) bridge = std::move(named);
                }
            }
            if (bridge && !bridge->ipv4.empty()) return bridge->ipv4.front();
        }
    }
    return std::nullopt;
}

SubnetPair currentSubnet(const VMLibrary& library, const CustomNetworkConfig& network)
{
    SubnetPair pair;
    // The texts as typed may carry blanks; the firewall and the remembered
    // subnets get them without.
    const std::string subnet = network.ipv4Subnet ? trimmedOfBlanks(*network.ipv4Subnet) : std::string();
    if (!subnet.empty()) {
        std::optional<int> prefix;
        if (network.ipv4Mask) prefix = NetworkFirewall::prefixLengthOfMask(trimmedOfBlanks(*network.ipv4Mask));
        pair.cidr = subnet + "/" + std::to_string(prefix.value_or(24));
        // A running bridge's real address takes precedence over the computed first host address.
        pair.gateway = liveGateway(library, network);
        if (!pair.gateway) pair.gateway = firstHostAddress(subnet);
        return pair;
    }
    const auto gateway = liveGateway(library, network);
    if (!gateway) return pair;
    // Empty pieces are kept so that a malformed address is refused instead of being closed up into
    // four parts.
    auto parts = pieces(*gateway, true);
    if (parts.size() != 4 || std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); }))
        return pair;
    parts[3] = "0";
    pair.cidr = joined(parts) + "/24";
    pair.gateway = gateway;
    return pair;
}

void rememberFirewallSubnets(VMLibrary& library)
{
    LastKnownSubnetStore store(library.defaults());
    for (const auto& network : library.customNetworks()) {
        const auto subnet = currentSubnet(library, network);
        // A network with no known subnet is passed over, which leaves its earlier entry in place
        // for when its VMs are stopped.
        if (subnet.cidr) store.remember(*subnet.cidr, subnet.gateway, network.id);
    }
}

// Each callback holds its own copy of the function and checks its result for null, so it may be
// called after the library is gone.
void install(VMLibrary::Environment& environment, std::function<VMLibrary*()> library)
{
    environment.refreshFirewallStatus = [library](bool enforce) { return refreshThrough(library, enforce); };
    // The service's events ask without enforcing, on a task of their own.
    environment.refreshFirewallStatuses = [library] {
        // This check only spares a pointless task; refreshThrough asks again once the task runs.
        if (library()) dispatch::spawn(dispatch::Queue::main(), refreshThrough(library, false));
    };
    environment.rememberFirewallSubnets = [library] {
        if (auto* target = library()) rememberFirewallSubnets(*target);
    };
}

}  // namespace FirewallCoordinator

}  // namespace corvane::app
