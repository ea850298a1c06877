/*
 * Hosts the custom vmnet networks and lends them to peers, with one live entry per network id.
 * acquire() looks up the record, gets an entry from ensureEntry() and returns its serialization.
 * If no entry will do, runCreation() and hostNetwork() put a fresh network in place of the old
 * one, with rejoin() as the fallback. When releasePeer() brings the count to zero, a timer starts
 * that ends in reapIdleNetwork(). Entries and running creations are shared without locks, which
 * works because the work runs on the main queue, but they can change across any co_await.
 */
#include "networkhost/network_manager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <bit>
#include <set>
#include <system_error>
#include <vector>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "networkhost/host_errors.h"
#include "networkhost/network_host_log.h"
#include "networkhost/vmnet_network_factory.h"
#include "platform/foundation/error.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::networkhost {
namespace {

using namespace std::chrono_literals;

// An edit of networks.json that found nothing to change: nothing is written.
struct NothingToChange {};

std::optional<CustomNetworkConfig> findRecord(const UUID& networkID) {
    for (auto& record : CustomNetworkLibrary::loadNetworks())
        if (record.id == networkID) return record;
    return std::nullopt;
}

std::string quotedName(const CustomNetworkConfig& record) { return "'" + record.name + "'"; }

std::int32_t ownPID() { return static_cast<std::int32_t>(::getpid()); }

// Waits out the idle delay, then runs the reaping. The weak pointer keeps a pending timer from
// holding the manager alive.
asio::awaitable<void> reap(std::weak_ptr<NetworkHostNetworkManager> manager, UUID networkID,
                           void (*run)(NetworkHostNetworkManager&, const UUID&)) {
    try {
        co_await dispatch::sleepFor(NetworkHostNetworkManager::kIdleReapDelay);
    } catch (const std::system_error&) {
        co_return;
    }
    // A cancel can arrive after the sleep has ended but before this task continues, so it is
    // checked once more.
    if (dispatch::isCancelled()) co_return;
    if (auto self = manager.lock()) run(*self, networkID);
}

}  // namespace

std::shared_ptr<NetworkHostNetworkManager> NetworkHostNetworkManager::create() {
    return std::shared_ptr<NetworkHostNetworkManager>(new NetworkHostNetworkManager());
}

NetworkHostNetworkManager::~NetworkHostNetworkManager() {
    for (auto& [id, entry] : entries_) {
        if (entry->reaper) entry->reaper.cancel();
        entry->network.reset();
    }
}

std::string NetworkHostNetworkManager::makeFingerprint(const CustomNetworkConfig& record) {
    CustomNetworkConfig copy = record;
    // The host writes these two fields itself. Left in, a call of persistSerialization() would
    // change the fingerprint and make the network look edited.
    copy.serializedNetwork.reset();
    copy.serializedByPID.reset();
    // Must run before the firewall is dropped below. The firewall counts only through its effect
    // on IPv6: a record with nat66Enabled on and a restricting firewall gives the same text as one
    // with both flags off, and other rule edits cause no rebuild.
    if (firewallRestrictsIPv6(copy)) {
        copy.nat66Enabled = false;
        copy.routerAdvertisementEnabled = false;
    }
    copy.firewall.reset();
    try {
        return writeJSON(copy.toJSON());
    } catch (const std::exception& error) {
        throw HostNetworkError(error.what());
    }
}

std::shared_ptr<const NetworkHostNetworkManager::Entry> NetworkHostNetworkManager::entry(const UUID& networkID) const {
    const auto it = entries_.find(networkID);
    return it == entries_.end() ? nullptr : it->second;
}

asio::awaitable<NetworkLease> NetworkHostNetworkManager::acquire(UUID networkID, bool countPeer) {
    dispatch::assertMainQueue();
    // Once the record is gone no lease is given, even while the network is still live for its
    // present peers.
    const auto record = findRecord(networkID);
    if (!record) throw HostNetworkError("Custom network " + networkID.string() + " no longer exists.");
    const auto live = co_await ensureEntry(*record);
    const auto bytes = live->network ? serializationData(*live->network) : std::nullopt;
    // Thrown before the count goes up, so a failed acquire leaves the peers as they were.
    if (!bytes) throw HostNetworkError("Could not serialize custom network " + quotedName(*record) + ".");
    if (countPeer) {
        // A network in use needs no reaper; release() starts a new one with the full delay when
        // the last peer leaves.
        if (live->reaper) {
            live->reaper.cancel();
            live->reaper = {};
        }
        ++live->peers;
        networkHostLog("Custom network " + quotedName(*record) + " acquired (peers " + std::to_string(live->peers) +
                       ").");
    }
    co_return NetworkLease{*bytes, live->generation};
}

asio::awaitable<std::shared_ptr<NetworkHostNetworkManager::Entry>> NetworkHostNetworkManager::ensureEntry(
    CustomNetworkConfig record) {
    for (;;) {
        const std::string fingerprint = makeFingerprint(record);
        // If A is hosted and the record has been edited to B, callers get A's entry while it has
        // peers. With none, the code goes on and builds B.
        if (const auto it = entries_.find(record.id); it != entries_.end()) {
            // A live generation keeps its settings while anyone holds it.
            if (it->second->fingerprint == fingerprint || it->second->peers > 0) co_return it->second;
        }
        // hostNetwork() takes the entry out of the map and then suspends, so a second caller would
        // find none and build the network twice. It waits for the running creation instead and
        // shares its result or error.
        if (const auto it = inFlight_.find(record.id); it != inFlight_.end()) {
            const auto creation = it->second;
            co_await creation->task.finished();
            if (creation->error) std::rethrow_exception(creation->error);
            // The creation was for other settings and nobody holds its network, so another round
            // can build this caller's. If a peer got in first, those settings stand.
            if (creation->entry->fingerprint != fingerprint && creation->entry->peers == 0) continue;
            co_return creation->entry;
        }
        auto creation = std::make_shared<Creation>();
        inFlight_[record.id] = creation;
        creation->task = dispatch::spawn(dispatch::Queue::main(),
                                         runCreation(shared_from_this(), creation, record, fingerprint));
        co_await creation->task.finished();
        if (creation->error) std::rethrow_exception(creation->error);
        co_return creation->entry;
    }
}

asio::awaitable<void> NetworkHostNetworkManager::runCreation(std::shared_ptr<NetworkHostNetworkManager> self,
                                                             std::shared_ptr<Creation> creation,
                                                             CustomNetworkConfig record, std::string fingerprint) {
    // The error is kept in the creation, so that every waiting caller can rethrow it.
    try {
        creation->entry = co_await self->hostNetwork(record, fingerprint);
    } catch (...) {
        creation->error = std::current_exception();
    }
    // Happens before the task ends, so a waiter that goes round again doesn't find this finished
    // creation. The comparison spares a newer one under the same id.
    if (const auto it = self->inFlight_.find(record.id); it != self->inFlight_.end() && it->second == creation)
        self->inFlight_.erase(it);
}

asio::awaitable<std::shared_ptr<NetworkHostNetworkManager::Entry>> NetworkHostNetworkManager::hostNetwork(
    CustomNetworkConfig record, std::string fingerprint) {
    std::shared_ptr<Entry> old;
    // The old entry leaves the map, but the shared pointer keeps its peers, fingerprint and
    // generation for the new entry or for rejoin().
    if (const auto it = entries_.find(record.id); it != entries_.end()) {
        old = it->second;
        entries_.erase(it);
    }
    std::optional<std::string> previous;
    if (old) {
        if (old->reaper) old->reaper.cancel();
        // Taken before the reset because it needs the live network; rejoin() tries these bytes if
        // no fresh network can be had.
        previous = old->network ? serializationData(*old->network) : std::nullopt;
        old->network.reset();
        try {
            co_await dispatch::sleepFor(200ms);
        } catch (const std::system_error&) {
        }
    }
    std::string failure;
    try {
        auto network = co_await reserveNetwork(record, old != nullptr);
        // The peer count carries over, so releases still due from earlier holders balance. A
        // HostNetworkError from installEntry() is caught here too and leads to rejoin().
        co_return installEntry(std::move(network), record, fingerprint, old ? old->peers : 0);
    } catch (const HostNetworkError& error) {
        failure = error.message();
    }
    if (auto joined = rejoin(record, fingerprint, old, previous, failure)) co_return joined;
    networkHostLog("Custom network " + quotedName(record) + ": couldn't apply its settings: " + failure);
    throw HostNetworkError(failure);
}

std::shared_ptr<NetworkHostNetworkManager::Entry> NetworkHostNetworkManager::installEntry(
    std::shared_ptr<vmnet::Network> network, const CustomNetworkConfig& record, const std::string& fingerprint,
    std::int64_t peers) {
    // Comes before the entry is made, so a network that can't be handed out never gets into the
    // map.
    const auto bytes = serializationData(*network);
    if (!bytes) {
        network.reset();
        throw HostNetworkError("Could not serialize custom network " + quotedName(record) + ".");
    }
    auto created = std::make_shared<Entry>();
    created->network = std::move(network);
    created->fingerprint = fingerprint;
    created->generation = UUID::random();
    created->peers = peers;
    entries_[record.id] = created;
    persistSerialization(*bytes, record.id);
    networkHostLog("Hosting custom network " + quotedName(record) + " generation=" + created->generation.string() +
                   ".");
    return created;
}

std::shared_ptr<NetworkHostNetworkManager::Entry> NetworkHostNetworkManager::rejoin(
    const CustomNetworkConfig& record, const std::string& fingerprint, const std::shared_ptr<Entry>& old,
    const std::optional<std::string>& previous, const std::string& failure) {
    std::optional<std::string> stored;
    // Only bytes another process wrote count as stored. An unset process id compares unequal to
    // ownPID(), so bytes without one count as well.
    if (record.serializedNetwork && record.serializedByPID != ownPID()) stored = record.serializedNetwork->data;
    // Without peers there is nobody to keep the old network for, so the caller gets the failure
    // rather than outdated settings.
    if (old && old->peers == 0) {
        clearSerialization(record.id);
        return nullptr;
    }
    if (!old && !stored) return nullptr;
    // An old entry that gets this far has peers, so the bytes of its own network come before those
    // in the record.
    const std::optional<std::string> candidate = previous ? previous : stored;
    if (!candidate) {
        if (old) clearSerialization(record.id);
        return nullptr;
    }
    vmnet::Status status = 0;
    auto network = vmnet::networkCreateWithSerialization(xpcSerialization(*candidate), &status);
    if (!network) {
        if (old) clearSerialization(record.id);
        return nullptr;
    }
    auto joined = std::make_shared<Entry>();
    joined->network = network;
    // The old fingerprint stays because the network still has the old settings. Once its peers are
    // gone, ensureEntry() sees the difference and builds the edited version.
    joined->fingerprint = old ? old->fingerprint : fingerprint;
    joined->generation = old ? old->generation : UUID::random();
    joined->peers = old ? old->peers : 0;
    entries_[record.id] = joined;
    // If the joined network can't be serialized again, the bytes it was joined with are stored.
    persistSerialization(serializationData(*network).value_or(*candidate), record.id);
    networkHostLog("Rejoined live generation " + joined->generation.string() + " for " + quotedName(record) +
                   " after fresh reservation failed: " + failure +
                   ". Its latest settings apply once the last VM leaves.");
    return joined;
}

std::optional<std::int64_t> NetworkHostNetworkManager::releasePeer(const UUID& networkID) {
    dispatch::assertMainQueue();
    const auto it = entries_.find(networkID);
    if (it == entries_.end()) return std::nullopt;
    auto& live = *it->second;
    // Two peers go from 2 to 1 to 0, and reaching 0 starts the reaper. A surplus release stays at
    // 0; at -1, the next acquire would bring the count to 0 and the network would pass for idle.
    live.peers = std::max<std::int64_t>(live.peers - 1, 0);
    networkHostLog("Custom network " + networkID.string() + " released (peers " + std::to_string(live.peers) + ").");
    if (live.peers == 0) release(networkID);
    return live.peers;
}

void NetworkHostNetworkManager::release(const UUID& networkID) {
    const auto it = entries_.find(networkID);
    if (it == entries_.end()) return;
    auto& live = *it->second;
    if (live.reaper) live.reaper.cancel();
    live.reaper = dispatch::spawn(dispatch::Queue::main(),
                                  reap(weak_from_this(), networkID, [](NetworkHostNetworkManager& self, const UUID& id) {
                                      self.reapIdleNetwork(id);
                                  }));
}

// Leaves the stored serialization alone, unlike reapIdleNetwork(), because
// releaseDeletedNetworks() calls this for networks whose record is already gone.
void NetworkHostNetworkManager::drop(const UUID& networkID) {
    const auto it = entries_.find(networkID);
    if (it == entries_.end()) return;
    const auto live = it->second;
    if (live->reaper) live->reaper.cancel();
    live->network.reset();
    entries_.erase(it);
}

void NetworkHostNetworkManager::reapIdleNetwork(const UUID& networkID) {
    const auto it = entries_.find(networkID);
    // Checked again after the delay, since the network may have been dropped or acquired
    // meanwhile.
    if (it == entries_.end() || it->second->peers != 0) return;
    it->second->network.reset();
    entries_.erase(it);
    clearSerialization(networkID);
    networkHostLog("Reaped idle custom network " + networkID.string() + " after 120s with no peers.");
}

void NetworkHostNetworkManager::releaseDeletedNetworks() {
    dispatch::assertMainQueue();
    std::set<UUID> configured;
    for (const auto& record : CustomNetworkLibrary::loadNetworks()) configured.insert(record.id);
    std::vector<UUID> deleted;
    // The ids are collected first, as drop() erases from the map being walked. A deleted network
    // with peers stays until the reaper takes it after the last one leaves.
    for (const auto& [id, live] : entries_)
        if (!configured.contains(id) && live->peers == 0) deleted.push_back(id);
    for (const auto& id : deleted) {
        drop(id);
        networkHostLog("Released deleted custom network " + id.string() + ".");
    }
}

std::map<std::string, std::string> NetworkHostNetworkManager::subnets() const {
    std::map<std::string, std::string> result;
    for (const auto& [id, live] : entries_) {
        if (!live->network) continue;
        in_addr subnet{};
        in_addr mask{};
        vmnet::networkGetIPv4Subnet(*live->network, &subnet, &mask);
        if (subnet.s_addr == 0 || mask.s_addr == 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &subnet, text, sizeof text);
        result[id.string()] = std::string(text) + "/" + std::to_string(std::popcount(mask.s_addr));
    }
    return result;
}

// A failure is only logged, because acquire() serializes the live network itself and doesn't need
// the stored copy.
void NetworkHostNetworkManager::persistSerialization(const std::string& bytes, const UUID& networkID) {
    try {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& records) {
            for (auto& record : records)
                if (record.id == networkID) {
                    record.serializedNetwork = Bytes(bytes);
                    // The process id marks whose bytes these are: clearSerialization() removes
                    // only its own, and rejoin() takes stored bytes only from others.
                    record.serializedByPID = ownPID();
                    return;
                }
            // The record may have been deleted while its network was being created, and then there
            // is nothing to update.
            throw NothingToChange{};
        });
    } catch (const NothingToChange&) {
    } catch (const std::exception& error) {
        networkHostLog("Could not persist network serialization: " + platform::describeError(error));
    }
}

void NetworkHostNetworkManager::clearSerialization(const UUID& networkID) {
    try {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& records) {
            for (auto& record : records)
                if (record.id == networkID && record.serializedByPID == ownPID()) {
                    record.serializedNetwork.reset();
                    record.serializedByPID.reset();
                    return;
                }
            // Fields another process wrote stay as they are.
            throw NothingToChange{};
        });
    } catch (const NothingToChange&) {
    } catch (const std::exception& error) {
        networkHostLog("Could not clear the network serialization: " + platform::describeError(error));
    }
}

}  // namespace corvane::networkhost
