/*
 * Finds the vmnet network for a custom network by trying sources in a fixed order: the map of
 * networks this process holds, the network host, the serialization stored in the library, and last
 * a network created here. Whatever succeeds goes into the map, and later calls for that id return
 * the same pointer until the entry is forgotten. A network created here is also written to the
 * library with this process's pid, by which other runners judge whether to join it or free it as
 * an orphan. The map and the host session are plain statics without a lock, so calls must not
 * overlap.
 */
#include "runner/runtime/custom_network_attach.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include "models/networks/custom_network_library.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/network_host_lease.h"
#include "runner/runtime/runtime_log.h"
#include "service/networking/network_host_client.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kCategory = "ConfigBuilder";
// Bounds each attempt, not the whole attach: three attempts that all run out take about 60 s, plus
// 0.3 + 0.6 s of pauses between them.
constexpr std::chrono::seconds kAcquireTimeout{20};
constexpr int kHostAttempts = 3;

// The shared pointers keep a network held for as long as its entry stays, even when no NIC uses it
// any more.
std::map<UUID, std::shared_ptr<vmnet::Network>>& joinedNetworks() {
    static std::map<UUID, std::shared_ptr<vmnet::Network>> networks;
    return networks;
}

// Empty until networkHostSession() first needs a session, and empty again after a reset.
std::unique_ptr<NetworkHostSession>& sessionSlot() {
    static std::unique_ptr<NetworkHostSession> session;
    return session;
}

std::string prefix(const CustomNetworkConfig& network) { return "Custom network '" + network.name + "': "; }

// Whether the process that published a serialization still runs.
bool publisherAlive(std::int32_t pid) { return pid > 0 && platform::processIsRunning(pid); }

// Replaces an entry already there for the id; whoever still has the old pointer keeps the old
// network alive.
std::shared_ptr<vmnet::Network> remember(const CustomNetworkConfig& network,
                                         std::shared_ptr<vmnet::Network> joined) {
    joinedNetworks()[network.id] = joined;
    return joined;
}

// Tells other runners where this process's network lives. Nothing is
// written when the network isn't stored (the edit is abandoned), and no
// failure here keeps the network from being used.
void publish(const CustomNetworkConfig& network, const std::string& serialization) {
    // Thrown to leave the mutate callback without an edit. The catch-all below takes it together
    // with real read and write errors, so the caller learns of neither.
    struct NotStored {};
    try {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            for (CustomNetworkConfig& stored : networks)
                if (stored.id == network.id) {
                    // Bytes and pid change in one edit because readers judge the bytes by the pid:
                    // new bytes beside an old pid would be taken for an orphan once that older
                    // process ends.
                    stored.serializedNetwork = Bytes(serialization);
                    stored.serializedByPID = static_cast<std::int32_t>(::getpid());
                    return;
                }
            throw NotStored{};
        });
    } catch (...) {
    }
}

}  // namespace

std::filesystem::path networkHostSocketPath() {
    return networking::NetworkHostSession::socketURL();
}

// The reference stays valid until resetCustomNetworks() empties the slot, so it shouldn't be kept
// across a reset.
NetworkHostSession& networkHostSession() {
    auto& slot = sessionSlot();
    if (!slot) slot = std::make_unique<NetworkHostSession>(networkHostSocketPath());
    return *slot;
}

// Looks up with find rather than operator[], so that asking for an unknown id leaves no null entry
// behind.
std::shared_ptr<vmnet::Network> joinedNetwork(const UUID& networkID) {
    auto it = joinedNetworks().find(networkID);
    return it == joinedNetworks().end() ? nullptr : it->second;
}

// Drops this map's reference alone: the network lives on while a NIC or another caller holds it.
// An unknown id does nothing.
void forgetJoinedNetwork(const UUID& networkID) { joinedNetworks().erase(networkID); }

std::optional<std::string> serializeNetwork(const vmnet::Network& network) {
    vmnet::Status status = 0;
    const auto serialization = vmnet::networkCopySerialization(network, &status);
    if (!serialization) return std::nullopt;
    auto encoded = vmnet::encodeNetworkSerialization(*serialization);
    using Outcome = vmnet::EncodedSerialization::Outcome;
    switch (encoded.outcome) {
    case Outcome::encoded: return std::move(encoded.bytes);
    case Outcome::unsupportedValues:
        runtimeLog(LogLevel::warn, kCategory,
                   "vmnet network serialization dictionary has unsupported values; cross-process sharing "
                   "unavailable.");
        return std::nullopt;
    case Outcome::unexpectedType:
        runtimeLog(LogLevel::warn, kCategory,
                   "vmnet network serialization has unexpected xpc type; cross-process sharing unavailable.");
        return std::nullopt;
    // These two give the same empty result as the cases above, but without a log line.
    case Outcome::empty:
    case Outcome::encodingFailed: return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<vmnet::Network> joinPersistedNetwork(const CustomNetworkConfig& network) {
    if (!network.serializedNetwork || !network.serializedByPID) return nullptr;
    const std::int32_t pid = *network.serializedByPID;
    // The stored bytes are of use only while their publisher runs. This process's own pid is
    // refused as well, so a rejoin after forgetJoinedNetwork() doesn't come back to the network it
    // has just given up.
    if (!publisherAlive(pid) || pid == ::getpid()) return nullptr;
    vmnet::Status status = 0;
    // A running pid doesn't prove that the bytes are still good, so vmnet can refuse them here;
    // the null result then sends attachCustomNetwork() on to a local creation.
    auto joined = vmnet::networkCreateWithSerialization(
        vmnet::decodeNetworkSerialization(network.serializedNetwork->data), &status);
    if (!joined) {
        runtimeLog(LogLevel::warn, kCategory,
                   prefix(network) + "persisted serialization rejected (" + vmnetStatusDescription(status) +
                       "); creating a process-local network from settings.");
        return nullptr;
    }
    runtimeLog(LogLevel::info, kCategory,
               prefix(network) + "joined live network created by pid " + std::to_string(pid) + ".");
    return joined;
}

void releaseOrphanedReservation(const CustomNetworkConfig& network) {
    if (!network.serializedNetwork) return;
    // A missing pid counts as a dead publisher, and the log then shows -1. This process's own pid
    // counts as alive, so its own published network isn't released here.
    if (network.serializedByPID && publisherAlive(*network.serializedByPID)) return;
    vmnet::Status status = 0;
    auto orphan = vmnet::networkCreateWithSerialization(
        vmnet::decodeNetworkSerialization(network.serializedNetwork->data), &status);
    // Nothing could be joined, so there is nothing to let go and no reason to pause.
    if (!orphan) return;
    runtimeLog(LogLevel::info, kCategory,
               prefix(network) + "releasing orphaned reservation from dead pid " +
                   std::to_string(network.serializedByPID.value_or(-1)) + " before recreating it.");
    // The reference must go before the pause: the half second is there for the subnet to come
    // free, which it can't do while this process still holds the network.
    orphan.reset();
    sleepOnDispatchClock(0.5);
}

void releaseUnjoinableReservations() {
    // An unreadable list may name serializations still joined: nothing is
    // freed on its word.
    const auto networks = CustomNetworkLibrary::readNetworks();
    if (!networks) {
        runtimeLog(LogLevel::warn, kCategory,
                   "networks.json can't be read, so no orphaned network reservation is freed; it is looked at "
                   "again at the next VM's start.");
        return;
    }
    std::vector<vmnet::SavedSerialization> saved;
    // The pid travels with the bytes, since a serialization counts as joinable only while its
    // publisher lives. Networks that were never published are skipped.
    for (const CustomNetworkConfig& network : *networks)
        if (network.serializedNetwork) saved.push_back({network.serializedNetwork->data, network.serializedByPID});
    // A failure while freeing is logged and goes no further, so it doesn't stop the VM's start.
    try {
        for (const auto& id : vmnet::releaseUnjoinableNetworks(saved))
            runtimeLog(LogLevel::info, kCategory,
                       "Freed network reservation " + id +
                           ": every process that held it has ended and none can join it again.");
    } catch (const std::exception& failure) {
        runtimeLog(LogLevel::warn, kCategory,
                   std::string("Orphaned network reservations weren't looked at: ") + failure.what());
    }
}

std::shared_ptr<vmnet::Network> attachCustomNetwork(const CustomNetworkConfig& network) {
    // A held network is returned without asking the host, so a caller that wants a new one must
    // call forgetJoinedNetwork() first.
    if (auto joined = joinedNetwork(network.id)) return joined;

    // An unavailable host and a serialization that vmnet rejects both use up an attempt.
    // Exceptions that aren't platform::Error leave the function at once.
    for (int attempt = 1; attempt <= kHostAttempts; ++attempt) {
        const std::string of = std::to_string(attempt) + "/" + std::to_string(kHostAttempts);
        try {
            const NetworkHostLease lease =
                acquireHostedNetwork(network.id, networkHostSession(), kAcquireTimeout);
            vmnet::Status status = 0;
            auto joined =
                vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(lease.serialization),
                                                      &status);
            if (joined) {
                runtimeLog(LogLevel::info, kCategory,
                           prefix(network) + "joined hosted generation " + lease.generation.string() +
                               " from pid " + std::to_string(lease.hostPID) + ".");
                return remember(network, std::move(joined));
            }
            runtimeLog(LogLevel::warn, kCategory,
                       prefix(network) + "host serialization was rejected (" + vmnetStatusDescription(status) +
                           ") on attempt " + of + ".");
        } catch (const platform::Error& error) {
            runtimeLog(LogLevel::warn, kCategory,
                       prefix(network) + "network host unavailable (" + error.localizedDescription() +
                           ") on attempt " + of + ".");
        }
        // Waits 0.3 s after the first attempt and 0.6 s after the second; after the third the
        // fallback starts right away.
        if (attempt < kHostAttempts) sleepOnDispatchClock(0.3 * attempt);
    }
    runtimeLog(LogLevel::warn, kCategory,
               prefix(network) + "network host did not provide the network; falling back to direct recovery.");

    // Comes before the release and the creation, so that a network a live runner has published is
    // shared rather than doubled.
    if (auto joined = joinPersistedNetwork(network)) return remember(network, std::move(joined));

    // Must precede the creation: an orphan that still holds the configured subnet would make vmnet
    // refuse the new network.
    releaseOrphanedReservation(network);
    runtimeLog(LogLevel::warn, kCategory,
               prefix(network) +
                   "creating a process-local reservation; VMs started by other runners won't share this "
                   "generation.");
    std::shared_ptr<vmnet::Network> created;
    try {
        created = makeLocalNetwork(network);
    } catch (const platform::Error&) {
        // Another runner may have published its network meanwhile (it took
        // the subnet this creation wanted): join that one instead.
        for (const CustomNetworkConfig& stored : CustomNetworkLibrary::loadNetworks())
            if (stored.id == network.id) {
                // Uses the entry just read, not the caller's copy, whose serialization and pid may
                // date from before the other runner published.
                if (auto joined = joinPersistedNetwork(stored)) return remember(network, std::move(joined));
                break;
            }
        // Nothing to join either, so the caller gets the creation's own error, which names the
        // setting or status at fault.
        throw;
    }
    // Remembered before it is published, because publishing may fail or be skipped for a form that
    // can't be shared, and the network is used here all the same.
    remember(network, created);
    if (auto bytes = serializeNetwork(*created)) publish(network, *bytes);
    return created;
}

// Calls itself for dictionary values, so nested dictionaries print in full. The two bytes 0a ff
// give "<data: { length = 2 bytes, contents = 0x0aff }>".
std::string describeXPCObject(const vmnet::XPCObject& object) {
    using Type = vmnet::XPCObject::Type;
    auto describeData = [](const std::string& bytes) {
        std::string hex;
        char digits[3];
        // The loop variable is unsigned because a signed char of 0x80 would widen to ffffff80,
        // which the three-byte buffer would cut to "ff".
        for (unsigned char c : bytes) {
            std::snprintf(digits, sizeof digits, "%02x", c);
            hex += digits;
        }
        return "<data: { length = " + std::to_string(bytes.size()) + " bytes, contents = 0x" + hex + " }>";
    };
    switch (object.type()) {
    case Type::data: return describeData(object.bytes());
    case Type::other: return "<value>";
    case Type::dictionary: {
        std::string text = "<dictionary: { count = " + std::to_string(object.count()) + ", contents =";
        object.apply([&](const std::string& key, const vmnet::XPCObject& value) {
            text += " \"" + key + "\" => " + describeXPCObject(value);
            // Returning true asks apply for the next entry.
            return true;
        });
        return text + " }>";
    }
    }
    return "<value>";
}

namespace testing {
void resetCustomNetworks() {
    joinedNetworks().clear();
    sessionSlot().reset();
}
}  // namespace testing

}  // namespace corvane::runtime
