// The live vmnet networks of the user's custom networks: at most one per
// network, made from its record in networks.json or reused, lent to every
// connection that acquires it, counted by the connections that hold it,
// dropped 120 s after the last one let go or once its record is deleted, and
// written back into its record so that a later host can rejoin a network
// VMs still use.
//
// Main queue only: every member runs there, and the ones that wait suspend
// the calling task so that other requests run meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "models/networks/custom_network_config.h"
#include "platform/dispatch/task.h"

namespace corvane::vmnet {
class Network;
}

namespace corvane::networkhost {

struct NetworkLease {
    std::string serialization;  // transfer-format bytes, taken afresh for each acquire
    UUID generation;
};

// What a connection needs of the manager; the server's tests and its fuzz
// target lend networks without vmnet.
class NetworkLender {
public:
    virtual ~NetworkLender() = default;
    // Throws HostNetworkError; leaves every count as it was when it fails.
    virtual asio::awaitable<NetworkLease> acquire(UUID networkID, bool countPeer) = 0;
    // Lowers the peers of a live network by one (a holding connection
    // ended): the new count, or none when the network isn't live. At 0 the
    // network waits for its reaper.
    virtual std::optional<std::int64_t> releasePeer(const UUID& networkID) = 0;
    virtual void releaseDeletedNetworks() = 0;
    // Network id (upper-case text) to CIDR text, for live networks whose
    // subnet is known.
    virtual std::map<std::string, std::string> subnets() const = 0;
    virtual std::size_t networkCount() const = 0;
};

class NetworkHostNetworkManager final : public NetworkLender,
                                        public std::enable_shared_from_this<NetworkHostNetworkManager> {
public:
    // One live generation of a network.
    struct Entry {
        std::shared_ptr<vmnet::Network> network;
        std::string fingerprint;
        UUID generation;
        std::int64_t peers = 0;
        dispatch::TaskHandle reaper;
    };

    static inline constexpr std::chrono::seconds kIdleReapDelay{120};

    static std::shared_ptr<NetworkHostNetworkManager> create();
    ~NetworkHostNetworkManager() override;

    asio::awaitable<NetworkLease> acquire(UUID networkID, bool countPeer) override;
    std::optional<std::int64_t> releasePeer(const UUID& networkID) override;
    // Starts the idle reaping of a network without peers.
    void release(const UUID& networkID);
    void releaseDeletedNetworks() override;
    std::map<std::string, std::string> subnets() const override;
    std::size_t networkCount() const override { return entries_.size(); }

    // The live generation of a network, or null.
    std::shared_ptr<const Entry> entry(const UUID& networkID) const;

    // The record as far as it decides the vmnet network: without the
    // hand-over fields, and with the IPv6 switches an enabled firewall turns
    // off folded in, so a change of firewall rules alone keeps the network.
    static std::string makeFingerprint(const CustomNetworkConfig& record);

private:
    NetworkHostNetworkManager() = default;

    struct Creation {
        dispatch::TaskHandle task;
        std::shared_ptr<Entry> entry;
        std::exception_ptr error;
    };

    asio::awaitable<std::shared_ptr<Entry>> ensureEntry(CustomNetworkConfig record);
    static asio::awaitable<void> runCreation(std::shared_ptr<NetworkHostNetworkManager> self,
                                             std::shared_ptr<Creation> creation, CustomNetworkConfig record,
                                             std::string fingerprint);
    asio::awaitable<std::shared_ptr<Entry>> hostNetwork(CustomNetworkConfig record, std::string fingerprint);
    std::shared_ptr<Entry> installEntry(std::shared_ptr<vmnet::Network> network, const CustomNetworkConfig& record,
                                        const std::string& fingerprint, std::int64_t peers);
    std::shared_ptr<Entry> rejoin(const CustomNetworkConfig& record, const std::string& fingerprint,
                                  const std::shared_ptr<Entry>& old, const std::optional<std::string>& previous,
                                  const std::string& failure);
    void reapIdleNetwork(const UUID& networkID);
    void persistSerialization(const std::string& bytes, const UUID& networkID);
    void clearSerialization(const UUID& networkID);
    // Takes the entry out of `entries_` and lets go of its network.
    void drop(const UUID& networkID);

    std::map<UUID, std::shared_ptr<Entry>> entries_;
    std::map<UUID, std::shared_ptr<Creation>> inFlight_;
};

}  // namespace corvane::networkhost
