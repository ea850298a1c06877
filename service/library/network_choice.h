// Which network a new VM's first card joins, and the repair of network
// settings that name networks or bridge interfaces this Mac lacks, for new
// VMs and for copies. Also the identity text of a USB passthrough entry
// that the copy fix-ups compare devices by.
//
// None of these fail but requireChosenNetworks: a network that this Mac
// lacks is repaired, never refused, and a repair that can't be made leaves
// the configuration as it was; the service log tells what happened.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "base/uuid.h"

namespace corvane {
struct CustomNetworkConfig;
struct VMConfig;
}  // namespace corvane

namespace corvane::service {

struct LibraryContext;

// Appends the default network record to the list unless a network with its
// id is there already (whatever its name and settings now); sets `created`
// when it appended.
void createDefaultNetwork(std::vector<CustomNetworkConfig>& networks, bool& created);

// The custom network for a new VM's primary card; none means NAT. "nat" in
// any letter case gives NAT; the id of a network of networks.json gives
// that network; anything else (nothing, no UUID, a UUID no network has,
// logged) gives the default network, which is recreated when missing and
// needs the network host: when either fails, NAT with the log line
// "Dev network unavailable (<description>); the new VM uses NAT.".
std::optional<UUID> resolveNetworkForNewVM(const LibraryContext& context,
                                           const std::optional<std::string>& requested);

// The one rule of a creation and of a settings change for an adapter that
// has no attachment chosen (a bridged adapter without an interface, a Custom
// Network adapter without a network): refused with the sentence a start
// gives for it (ServiceError usage), unless `before`, the configuration the
// change starts from, had the same one already; a creation has none.
void requireChosenNetworks(const VMConfig& config, const VMConfig* before);

// Repairs the configuration's network settings for this Mac (networks.json
// read without its lock; an unreadable file counts as no networks), logging
// each warning as "<label>: <warning>". Answers whether anything changed.
bool repairNetworksForThisMac(const LibraryContext& context, VMConfig& config, const std::string& label);

// The same for a copied config.json document: only the five network keys
// ("primaryNetworkMode", "primaryNetworkID", "bridgedInterface",
// "bridgedNetworking", "additionalNICs") are written back, a key the
// repaired configuration leaves out is removed; a document that doesn't
// decode, or needs no repair, stays exactly as it was.
void repairCopiedDocumentNetworks(const LibraryContext& context, Json& document, const std::string& label);

// "<vendorID>:<productID>:<serialNumber>", each id in decimal or -1 when it
// is missing or no integer, the serial number empty when missing or no text.
std::string usbDeviceIdentity(const Json& entry);
// Whether an entry's identity is not among `identities` (true: keep it).
bool keepsUSBDevice(const Json& entry, const std::set<std::string>& identities);

}  // namespace corvane::service
