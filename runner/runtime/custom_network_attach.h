// How a NIC on a custom network gets its vmnet network inside this runner:
// from the network host when it answers, so that the VMs of every runner on
// the network share one subnet and one DHCP server; else by joining a live
// network another runner published in networks.json; else by making one in
// this process and publishing it for the others.
//
// Main queue only. The calls block: an acquire waits up to 20 s for the
// host, and the retries and the local creation sleep on the dispatch clock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "models/networks/custom_network_config.h"

namespace corvane::vmnet {
class Network;
class XPCObject;
}

namespace corvane::runtime {

class NetworkHostSession;

// The network of `network`: the one this process already holds for its id,
// else hosted, persisted or made here (in that order). Throws the local
// creation's VMError invalidConfig when every way failed.
std::shared_ptr<vmnet::Network> attachCustomNetwork(const CustomNetworkConfig& network);

// The live network named by the stored serialization, unless the process
// that published it is gone or is this one; none when it can't be joined.
std::shared_ptr<vmnet::Network> joinPersistedNetwork(const CustomNetworkConfig& network);

// Frees a reservation whose publishing process died: joins it and lets it
// go at once, so that its subnet can be taken again.
void releaseOrphanedReservation(const CustomNetworkConfig& network);

// At a VM's start: frees the user's network records that nothing can join
// again, such as the process-local network of a runner killed with -9 whose
// serialization networks.json no longer keeps (records a live process holds,
// and those a live publisher's serialization names, stay). Each is logged;
// nothing is freed while networks.json is there but can't be read.
void releaseUnjoinableReservations();

// The network's serialization in its stored form (a property list of data
// values, or the raw bytes of a data object); none when it can't be shared.
std::optional<std::string> serializeNetwork(const vmnet::Network& network);

// The networks this process holds by custom network id. The rejoin of a
// disconnected NIC forgets an entry before it asks for the network again.
std::shared_ptr<vmnet::Network> joinedNetwork(const UUID& networkID);
void forgetJoinedNetwork(const UUID& networkID);

// The process's one connection to the network host, on the socket the
// host's own client finds (Corvane/run under Application Support, or its
// short folder).
NetworkHostSession& networkHostSession();
std::filesystem::path networkHostSocketPath();

// The XPC description of an object, as the diagnostics print it.
std::string describeXPCObject(const vmnet::XPCObject& object);

namespace testing {
// Forgets every joined network and closes the host session.
void resetCustomNetworks();
}  // namespace testing

}  // namespace corvane::runtime
