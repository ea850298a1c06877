// A custom network's record turned into a live vmnet network: the
// configuration with one message per refusal, creation with its retries
// while vmnet is busy (and slower ones right after a teardown), the clean-up
// of a generation a dead host left behind, the serialization's transfer
// format and the texts of vmnet's statuses.
//
// Main queue only; the creation functions suspend the calling task while
// they wait, and never block the thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "models/networks/custom_network_config.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vmnet/xpc_object.h"

namespace corvane::networkhost {

std::string vmnetStatusText(vmnet::Status status);
// "Could not reserve custom network '<name>': <status text>." with the hint
// of a retained subnet or of the missing entitlement.
std::string reservationFailureMessage(const CustomNetworkConfig& record, vmnet::Status status);

// Whether the network's firewall also governs IPv6, so that NAT66 and router
// advertisement stay off: an enabled firewall on a host-only network or on
// one with IPv4 NAT.
bool firewallRestrictsIPv6(const CustomNetworkConfig& record);

// The transfer-format bytes of a live network, or none when it has no
// shareable serialization.
std::optional<std::string> serializationData(const vmnet::Network& network);
// The object vmnet rebuilds a network from, for transfer-format bytes.
vmnet::XPCObject xpcSerialization(std::string_view bytes);

// The configuration of a record; throws HostNetworkError at the first
// setting vmnet or the rules refuse.
std::shared_ptr<vmnet::NetworkConfiguration> makeConfiguration(const CustomNetworkConfig& record);

// One creation: clears a stale generation first, then up to five attempts
// while vmnet answers a transient status. Throws HostNetworkError.
asio::awaitable<std::shared_ptr<vmnet::Network>> createNetwork(CustomNetworkConfig record);
// A creation; `fresh` (the previous generation was just torn down) adds
// four more after 1, 2, 3 and 4 s.
asio::awaitable<std::shared_ptr<vmnet::Network>> reserveNetwork(CustomNetworkConfig record, bool fresh);

// Frees the user's network records that no process can join again (their
// holders all died, a crashed host or runner among them, and no network of
// networks.json keeps a serialization of theirs whose publisher still
// runs), each logged; left alone when networks.json is there but can't be
// read. Without this they would hold their subnets, and count among the
// user's networks at the fabric, for good.
void releaseUnjoinableReservations();

}  // namespace corvane::networkhost
