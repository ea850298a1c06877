/*
 * Turns a request or a configuration into networks that exist on this Mac. The default network has
 * one route: the repair of a configuration calls resolveNetworkForNewVM with no request, so a
 * repaired VM falls back to the default network or to NAT just as a new one does. A copied
 * document is decoded, repaired as a typed configuration and encoded again, after which its
 * network keys travel back into the raw JSON. Additions to the network list go through
 * CustomNetworkLibrary::mutate, while lookups read the list afresh with loadNetworks.
 */
#include "service/library/network_choice.h"

#include <algorithm>
#include <array>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/error.h"
#include <cctype>
#include "service/core/service_error.h"
#include "service/core/start_preflight.h"
#include "service/library/library_context.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

std::string lowercased(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, and a UTF-8 byte such as 0xC3 is negative where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

fs::path helpersFolder() {
    if (const auto own = platform::currentExecutablePath()) return own->parent_path();
    return {};
}

std::set<UUID> knownNetworkIDs() {
    std::set<UUID> ids;
    for (const auto& network : CustomNetworkLibrary::loadNetworks()) ids.insert(network.id);
    return ids;
}

constexpr std::array<const char*, 5> kNetworkKeys{"primaryNetworkMode", "primaryNetworkID", "bridgedInterface",
                                                  "bridgedNetworking", "additionalNICs"};

// The unsigned case is asked first: 18446744073709551615 read as int64_t would come out as -1, the
// text of a missing key. A float such as 5.0 is no integer here and gives "-1" too.
std::string integerText(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_integer()) return "-1";
    if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
    return std::to_string(found->get<std::int64_t>());
}

}  // namespace

// `created` isn't touched when the network is there already, so the caller must start it at false.
void createDefaultNetwork(std::vector<CustomNetworkConfig>& networks, bool& created) {
    const UUID id = CustomNetworkConfig::defaultNetworkID();
    if (std::any_of(networks.begin(), networks.end(), [&](const CustomNetworkConfig& n) { return n.id == id; }))
        return;
    networks.push_back(CustomNetworkConfig::defaultNetwork());
    created = true;
}

std::optional<UUID> resolveNetworkForNewVM(const LibraryContext& context, const std::optional<std::string>& requested) {
    if (requested) {
        if (lowercased(*requested) == "nat") return std::nullopt;
        if (const auto id = UUID::parse(*requested)) {
            // A known network is answered at once: nothing is written and the network host isn't
            // asked for.
            if (knownNetworkIDs().contains(*id)) return *id;
            context.writeLog("Custom Network " + id->string().substr(0, 8) +
                             " doesn't exist on this Mac; the new VM uses the default Corvane network.");
        }
    }
    try {
        // The record is written before the host is ensured, so it stays in the list even when the
        // host fails and the VM gets NAT.
        CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>& networks) {
            bool created = false;
            createDefaultNetwork(networks, created);
        });
        if (context.ensureNetworkHost) context.ensureNetworkHost(helpersFolder());
        return CustomNetworkConfig::defaultNetworkID();
    } catch (const std::exception& error) {
        context.writeLog("Dev network unavailable (" + describe(error) + "); the new VM uses NAT.");
        return std::nullopt;
    }
}

void requireChosenNetworks(const VMConfig& config, const VMConfig* before) {
    const std::vector<std::string> had = before ? unchosenNetworkIssues(*before) : std::vector<std::string>{};
    // Issues are compared by their text. With A before and A and B now, B is thrown; the first new
    // issue ends the check.
    for (const auto& issue : unchosenNetworkIssues(config))
        if (std::find(had.begin(), had.end(), issue) == had.end()) throw ServiceError::usage(issue);
}

bool repairNetworksForThisMac(const LibraryContext& context, VMConfig& config, const std::string& label) {
    const std::set<std::string> interfaces =
        context.bridgeableInterfaces ? context.bridgeableInterfaces() : std::set<std::string>{};
    // The default network is passed as a callback, so its record and the host are touched only if
    // the repair calls it.
    const auto warnings = VMConfig::repairUnavailableNetworks(
        knownNetworkIDs(), interfaces, config, [&] { return resolveNetworkForNewVM(context, std::nullopt); });
    for (const auto& warning : warnings) context.writeLog(label + ": " + warning);
    return !warnings.empty();
}

void repairCopiedDocumentNetworks(const LibraryContext& context, Json& document, const std::string& label) {
    // Filled inside the try, while `document` is edited only below it: an error in decoding or
    // encoding can't leave a half-changed document.
    Json repaired;
    try {
        VMConfig config = readVMConfigJSON(writeJSON(document));
        if (!repairNetworksForThisMac(context, config, label)) return;
        repaired = parseJSON(writeVMConfigJSON(config));
        if (!repaired.is_object()) return;
    } catch (const std::exception&) {
        return;
    }
    // If the repair gives mode "nat" and no primaryNetworkID, the mode is overwritten and the
    // stale id erased.
    for (const char* key : kNetworkKeys) {
        if (const auto found = repaired.find(key); found != repaired.end())
            document[key] = *found;
        else
            document.erase(key);
    }
}

std::string usbDeviceIdentity(const Json& entry) {
    std::string serial;
    if (entry.is_object()) {
        if (const auto found = entry.find("serialNumber"); found != entry.end() && found->is_string())
            serial = found->get<std::string>();
        return integerText(entry, "vendorID") + ":" + integerText(entry, "productID") + ":" + serial;
    }
    return "-1:-1:";
}

// Two devices of the same vendor and product without serial numbers share one identity, so both
// are kept or both dropped.
bool keepsUSBDevice(const Json& entry, const std::set<std::string>& identities) {
    return !identities.contains(usbDeviceIdentity(entry));
}

}  // namespace corvane::service
