/*
 * Turns a VM's free-text name into a bundle folder name, tells whether its boot disk reads another
 * VM's layers, and repairs network interfaces that this host cannot serve. Naming runs from the
 * trimmed name through its code points to pieces joined by "-", with a fixed fallback when no
 * piece is left. The repair settles the primary interface first and then the additional ones in
 * list order, because each later choice depends on who already sits on the default network. It
 * edits the passed configuration in place and writes nothing to disk.
 */
#include "models/config/vm_bundle_naming.h"

#include <algorithm>

#include "models/config/vm_config.h"
#include "platform/foundation/unicode.h"

namespace corvane {

namespace {

// Marks count so that a decomposed accent stays with its letter: without them "Cafe" plus U+0301
// would break at the accent.
bool isNameCharacter(char32_t codePoint) {
    return platform::isLetter(codePoint) || platform::isMark(codePoint) ||
           platform::isNumber(codePoint);
}

}  // namespace

std::string attachmentDescription(NICConfig::Mode mode, const std::optional<UUID>& networkID,
                                  const std::optional<std::string>& interfaceID) {
    switch (mode) {
    case NICConfig::Mode::nat: return "NAT";
    case NICConfig::Mode::bridged:
        return "bridged interface " + (interfaceID ? *interfaceID : std::string("(none)"));
    case NICConfig::Mode::vmnet:
        return "Custom Network " + (networkID ? networkID->string().substr(0, 8) : std::string("(none)"));
    }
    // Reached just for a mode value outside the enumerators; a new enumerator needs its own case
    // above, or it would be described as NAT.
    return "NAT";
}

std::string VMConfig::fileSafeName() const {
    const std::string trimmed = platform::trimmedWhitespace(name);
    std::string result;
    std::string piece;
    // Ends the current piece. The "-" goes in front of every piece but the first, and an empty
    // piece adds nothing, so a run of separators gives one dash and none leads or trails: in
    // "c..d" the second dot finds the piece already empty.
    const auto flush = [&] {
        if (piece.empty()) return;
        if (!result.empty()) result += '-';
        result += piece;
        piece.clear();
    };
    for (const char32_t codePoint : platform::codePoints(trimmed)) {
        if (isNameCharacter(codePoint)) {
            piece += platform::utf8FromCodePoint(codePoint);
        } else {
            flush();
        }
    }
    // The last piece has no separator behind it to end it; without this call "My VM" would give
    // "My".
    flush();
    return result;
}

std::string VMConfig::bundleName() const {
    std::string safe = fileSafeName();
    // Different names can share a result: "!!!" and "" both give "VM.corvane". Nothing here makes
    // it unique.
    if (safe.empty()) safe = "VM";
    return safe + std::string(kVMBundleExtension);
}

bool VMConfig::hasLayeredBootDisk() const { return bootDiskLayers.has_value(); }

bool VMConfig::isLinkedClone() const
{
    if (!bootDiskLayers) return false;
    // A base without a vmID counts as the VM's own, as does one that carries this VM's id.
    for (const auto& base : bootDiskLayers->bases)
        if (base.vmID && *base.vmID != id) return true;
    return false;
}

std::vector<std::string> VMConfig::repairUnavailableNetworks(
    const std::set<UUID>& availableNetworkIDs, const std::set<std::string>& availableInterfaces,
    VMConfig& config, const std::function<std::optional<UUID>()>& defaultNetworkID) {
    // The provider may read networks.json: ask it once, and only when needed.
    bool asked = false;
    // Kept apart from the asked flag, so that an answer of "no default network" is remembered too
    // and not asked for again.
    std::optional<UUID> defaultID;
    const auto defaultNetwork = [&]() -> const std::optional<UUID>& {
        if (!asked) {
            asked = true;
            // An empty std::function would throw when called, so it counts as having no default
            // network.
            if (defaultNetworkID) defaultID = defaultNetworkID();
        }
        return defaultID;
    };
    const auto bridgeable = [&](const std::optional<std::string>& interfaceID) {
        return interfaceID && availableInterfaces.contains(*interfaceID);
    };
    const auto networkExists = [&](const std::optional<UUID>& networkID) {
        return networkID && availableNetworkIDs.contains(*networkID);
    };
    const std::string quotedName = "\"" + config.name + "\"";

    std::vector<std::string> warnings;

    // The primary interface, and the custom network it ends up on.
    std::optional<UUID> primaryNetwork;
    bool primaryValid = false;
    switch (config.primaryNetworkMode) {
    case NICConfig::Mode::nat: primaryValid = true; break;
    case NICConfig::Mode::bridged: primaryValid = bridgeable(config.bridgedInterface); break;
    case NICConfig::Mode::vmnet:
        primaryValid = networkExists(config.primaryNetworkID);
        // Recorded just for a working custom network: an ID left over under NAT or bridged mode
        // must not make the default network look taken.
        if (primaryValid) primaryNetwork = config.primaryNetworkID;
        break;
    }
    if (!primaryValid) {
        // Built before the fields below are overwritten, since the warning has to name the
        // attachment that was lost.
        const std::string description = attachmentDescription(
            config.primaryNetworkMode, config.primaryNetworkID, config.bridgedInterface);
        std::string destination;
        if (const auto& d = defaultNetwork()) {
            config.primaryNetworkMode = NICConfig::Mode::vmnet;
            config.primaryNetworkID = *d;
            primaryNetwork = *d;
            destination = "the default Corvane network";
        } else {
            config.primaryNetworkMode = NICConfig::Mode::nat;
            config.primaryNetworkID.reset();
            destination = "NAT";
        }
        config.bridgedInterface.reset();
        // Keeps the flag in step with the mode, which is no longer bridged on either path.
        config.bridgedNetworking = false;
        warnings.push_back(description + " isn't available on this Mac; " + quotedName + " uses " +
                           destination + ".");
    }

    // Additional interfaces: at most one of them moves to the default
    // network, and none when the primary interface is already there.
    std::vector<NICConfig> kept;
    kept.reserve(config.additionalNICs.size());
    for (const NICConfig& nic : config.additionalNICs) {
        bool valid = false;
        switch (nic.mode) {
        case NICConfig::Mode::nat: valid = true; break;
        case NICConfig::Mode::bridged: valid = bridgeable(nic.bridgedInterface); break;
        case NICConfig::Mode::vmnet: valid = networkExists(nic.networkID); break;
        }
        if (valid) {
            kept.push_back(nic);
            continue;
        }
        const std::string description =
            attachmentDescription(nic.mode, nic.networkID, nic.bridgedInterface);
        const std::optional<UUID>& d = defaultNetwork();
        // The kept list holds just the interfaces before this one, so one further down that is
        // already on the default network does not stop the move.
        const bool defaultTaken =
            d && (primaryNetwork == d || std::any_of(kept.begin(), kept.end(), [&](const NICConfig& k) {
                      return k.mode == NICConfig::Mode::vmnet && k.networkID == d;
                  }));
        if (!d || defaultTaken) {
            warnings.push_back(description + " isn't available on this Mac; that NIC of " +
                               quotedName + " was removed.");
            continue;
        }
        // Starting from a copy keeps the interface's id and MAC address; just the attachment
        // changes.
        NICConfig moved = nic;
        moved.mode = NICConfig::Mode::vmnet;
        moved.networkID = *d;
        moved.bridgedInterface.reset();
        kept.push_back(std::move(moved));
        warnings.push_back(description + " isn't available on this Mac; a NIC of " + quotedName +
                           " moved to the default Corvane network.");
    }
    // When the primary interface alone was repaired, the kept list equals the old one and the
    // assignment changes nothing.
    if (!warnings.empty()) config.additionalNICs = std::move(kept);
    return warnings;
}

}  // namespace corvane
