/*
 * Turns a copied VM bundle into a VM of its own, partly on disk and partly in its JSON
 * configuration. copyBundleContents and removeIdentityFiles decide which files the copy has.
 * reidentifyClonedConfig and resolveCloneConflicts edit the document in place and write nothing to
 * disk, so saving it is up to the caller. Warnings come back as finished sentences; from
 * resolveCloneConflicts an empty list means that the document wasn't changed.
 */
#include "service/core/clone_identity.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/file_copy.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// Changes ASCII letters only, whatever the locale, which is enough to compare UUID texts written
// in either case.
std::string uppercased(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A missing key, or one that holds something other than a boolean, such as "yes" or 1, counts as
// false.
bool isTrue(const Json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// Nothing here takes out the copy's source: when the scan lists it, the copy clashes with it as
// with any other VM. Templates go, so the ports and devices they name block nobody. A failed scan
// stays nullopt.
std::optional<std::vector<LibraryItem>> otherVMs(const LibraryScan& scan) {
    auto items = scan ? scan() : std::nullopt;
    if (!items) return std::nullopt;
    std::erase_if(*items, [](const LibraryItem& item) { return item.config.isTemplate; });
    return items;
}

// Whole names of top-level entries, compared exactly: state.config.json is skipped,
// state.manifest.json is copied. machineId.bin isn't listed, so a copy holds its source's until
// removeIdentityFiles deletes it.
constexpr std::array<const char*, 6> kNotCopied{"config.json",          "snapshots",         "state.vzsave",
                                                "state.screenshot.png", "state.config.json", ".secrets"};

}  // namespace

std::string randomMACAddress() {
    std::array<unsigned char, 6> bytes{};
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
    // from `filled` until all six are there.
    while (filled < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    // Clears the two lowest bits of the first byte, then sets bit 1 (locally administered) and
    // leaves bit 0 clear (unicast): 0xFF becomes 0xFC, then 0xFE; 0x01 becomes 0x00, then 0x02.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0xFC) | 0x02);
    // Twelve digits, five colons and the closing zero: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

void blankProvisioningPasswordAfterFirstBoot(Json& document) {
    // A document without hasBootedOnce counts as not booted yet and keeps its password.
    if (!document.is_object() || !isTrue(document, "hasBootedOnce")) return;
    const auto mac = document.find("macProvisioning");
    if (mac == document.end() || !mac->is_object()) return;
    const auto password = mac->find("password");
    if (password != mac->end() && password->is_string() && !password->get<std::string>().empty()) *password = "";
}

std::string reidentifyClonedConfig(Json& document, const std::optional<std::string>& newName) {
    // Any other kind of value is replaced by an empty object, since document["id"] on an array or
    // a string would throw.
    if (!document.is_object()) document = Json::object();
    // The old id has to be read before the new one overwrites it; the layer bases below are
    // matched against it.
    std::optional<std::string> oldID;
    if (const auto id = document.find("id"); id != document.end() && id->is_string()) oldID = id->get<std::string>();
    const auto newID = UUID::random().string();
    document["id"] = newID;

    // A base that names the source loses its vmID, and one that names a third VM keeps it. Case is
    // ignored, as the two ids may be written differently. Without an old id there is nothing to
    // match and the bases stay as they are.
    if (auto layers = document.find("bootDiskLayers"); oldID && layers != document.end() && layers->is_object()) {
        if (auto bases = layers->find("bases"); bases != layers->end() && bases->is_array()) {
            for (auto& base : *bases) {
                if (!base.is_object()) continue;
                const auto owner = base.find("vmID");
                if (owner != base.end() && owner->is_string() &&
                    uppercased(owner->get<std::string>()) == uppercased(*oldID))
                    base.erase("vmID");
            }
        }
    }
    blankProvisioningPasswordAfterFirstBoot(document);
    if (auto cloudInit = document.find("cloudInit"); cloudInit != document.end() && cloudInit->is_object()) {
        // Without its hyphens the UUID leaves "i-" and 32 hexadecimal digits. cloud-init runs its
        // per-instance steps again when the instance id changes, so the guest is set up as a new
        // machine.
        auto instance = UUID::random().lowercaseString();
        std::erase(instance, '-');
        (*cloudInit)["instanceID"] = "i-" + instance;
        if (newName) (*cloudInit)["hostname"] = CloudInitConfig::sanitizedHostname(*newName);
    }
    if (newName) document["name"] = *newName;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    document["createdAt"] = formatISO8601Fractional(Date::fromMillisecondsSince1970(now));
    document["macAddress"] = randomMACAddress();
    // An extra card gets an address even when it had none.
    if (auto nics = document.find("additionalNICs"); nics != document.end() && nics->is_array()) {
        for (auto& nic : *nics)
            if (nic.is_object()) nic["macAddress"] = randomMACAddress();
    }
    document.erase("installerPath");
    return newID;
}

std::vector<std::string> resolveCloneConflicts(Json& document, bool sourceIsTemplate, const LibraryScan& scan) {
    std::vector<std::string> warnings;
    if (!document.is_object() || isTrue(document, "isTemplate")) return warnings;
    // A VM made from a template keeps the template's choice; only a copy of a VM is switched off.
    if (!sourceIsTemplate && isTrue(document, "autoStart")) {
        document["autoStart"] = false;
        warnings.emplace_back("Start at login is off for the copy.");
    }
    const auto others = otherVMs(scan).value_or(std::vector<LibraryItem>{});

    // The sets hold text keys that the document's entries are turned into as well, such as
    // "udp/53" for a port and "1452:4102:ABC123" for a device. Both sides must be built alike, or
    // a clash is missed. After a failed scan the sets stay empty.
    std::set<std::string> takenPorts;
    std::set<std::string> writtenImages;
    std::set<std::string> capturedDevices;
    for (const auto& vm : others) {
        for (const auto& forward : vm.config.portForwards)
            if (forward.enabled)
                takenPorts.insert(
                    std::string(forward.effectiveProtocol() == PortForwardConfig::PortProtocol::udp ? "udp" : "tcp") +
                    "/" + std::to_string(forward.hostPort));
        // lexically_normal works on the text alone, so "/data/./shared.img" and "/data/shared.img"
        // meet as one path without a look at the disk.
        for (const auto& image : vm.config.storageImages)
            if (!image.readOnly) writtenImages.insert(fs::path(image.path).lexically_normal().string());
        for (const auto& device : vm.config.usbPassthroughDevices)
            capturedDevices.insert(std::to_string(device.vendorID) + ":" + std::to_string(device.productID) + ":" +
                                   device.serialNumber.value_or(""));
    }

    if (auto forwards = document.find("portForwards"); forwards != document.end() && forwards->is_array()) {
        std::vector<std::string> ports;
        for (auto& forward : *forwards) {
            if (!forward.is_object()) continue;
            const auto enabled = forward.find("enabled");
            // Only a stored false counts as off. A missing key or "yes" counts as on, so such a
            // forward is checked too.
            if (enabled != forward.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
            const auto proto = forward.find("proto");
            const auto port = forward.find("hostPort");
            // A missing protocol means tcp, and a missing port becomes "0" below, which gives the
            // key "tcp/0".
            const std::string protocol =
                proto != forward.end() && proto->is_string() ? proto->get<std::string>() : "tcp";
            const std::string number =
                port != forward.end() && port->is_number_integer() ? std::to_string(port->get<std::int64_t>()) : "0";
            if (!takenPorts.contains(protocol + "/" + number)) continue;
            // Adds the key where it was missing. The forward stays in the list with its port, so
            // it can be changed and turned on again.
            forward["enabled"] = false;
            ports.push_back(number);
        }
        if (!ports.empty())
            warnings.push_back(std::string("Turned off the port forward") + (ports.size() > 1 ? "s" : "") +
                               " on host port " + joined(ports) +
                               ", which another VM uses; pick a free port in Settings → Network.");
    }

    if (auto images = document.find("storageImages"); images != document.end() && images->is_array()) {
        std::vector<std::string> names;
        for (auto& image : *images) {
            if (!image.is_object()) continue;
            const auto readOnly = image.find("readOnly");
            if (readOnly == image.end() || !readOnly->is_boolean() || readOnly->get<bool>()) continue;
            const auto path = image.find("path");
            const std::string text = path != image.end() && path->is_string() ? path->get<std::string>() : "";
            if (!writtenImages.contains(fs::path(text).lexically_normal().string())) continue;
            image["readOnly"] = true;
            names.push_back(fs::path(text).filename().string());
        }
        if (!names.empty())
            warnings.push_back("Attached " + joined(names) + " read-only: another VM writes to " +
                               (names.size() == 1 ? "it" : "them") + ", and two writers corrupt a disk image.");
    }

    if (auto devices = document.find("usbPassthroughDevices"); devices != document.end() && devices->is_array()) {
        Json kept = Json::array();
        for (const auto& device : *devices) {
            // -1 stands for a missing or non-integer number, so an entry that isn't an object gets
            // the identity "-1:-1:" and is handled without a throw.
            const auto integer = [&](const char* key) -> std::int64_t {
                if (!device.is_object()) return -1;
                const auto found = device.find(key);
                return found != device.end() && found->is_number_integer() ? found->get<std::int64_t>() : -1;
            };
            std::string serial;
            if (device.is_object())
                if (const auto found = device.find("serialNumber"); found != device.end() && found->is_string())
                    serial = found->get<std::string>();
            // The serial takes part: with "1452:4102:ABC123" captured, the same numbers without a
            // serial give "1452:4102:" and the device is kept.
            const auto identity =
                std::to_string(integer("vendorID")) + ":" + std::to_string(integer("productID")) + ":" + serial;
            if (!capturedDevices.contains(identity)) kept.push_back(device);
        }
        // Counted before the move below takes the content out of `kept`.
        const auto dropped = devices->size() - kept.size();
        if (dropped > 0) {
            *devices = std::move(kept);
            warnings.push_back(std::string("Dropped the USB device") + (dropped > 1 ? "s" : "") +
                               " another VM captures at start.");
        }
    }
    return warnings;
}

void copyBundleContents(const fs::path& source, const fs::path& destination) {
    std::error_code ignored;
    // symlink_status doesn't follow links, so a dangling link at the destination counts as
    // existing too.
    if (fs::exists(fs::symlink_status(destination, ignored)))
        throw ServiceError::usage("Destination VM already exists: " + destination.filename().string());
    // Makes missing parent folders as well. When a later entry fails, the folder and the entries
    // copied before it stay.
    fs::create_directories(destination);
    for (const auto& entry : fs::directory_iterator(source)) {
        const auto name = entry.path().filename().string();
        if (std::find(kNotCopied.begin(), kNotCopied.end(), name) != kNotCopied.end()) continue;
        // The foundation's copy keeps holes, modes and modification times, so
        // a copied disk stays sparse and still matches the seal a clone holds.
        platform::copyItem(entry.path(), destination / name);
    }
}

void removeIdentityFiles(const fs::path& bundle) {
    for (const char* entry : {"machineId.bin", ".secrets", "seed.iso", "ssh_host_ed25519_key",
                              "ssh_host_ed25519_key.pub", "provisioning.json"}) {
        // remove_all takes files and whole folders alike, and a missing entry is no error to it.
        // The error code keeps a failure from throwing, so the names after it are still tried.
        std::error_code ignored;
        fs::remove_all(bundle / entry, ignored);
    }
}

std::vector<std::string> discardSnapshotMemoryOnImport(
    const fs::path& bundle, const Json& document,
    const std::function<std::vector<std::string>(const fs::path&, const Json&)>& adoptForImport) {
    // Runs even when no name comes back: rewriting the snapshots is its work, and the names only
    // feed the warning.
    const auto names = adoptForImport(bundle, document);
    if (names.empty()) return {};
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back("\"" + name + "\"");
    return {std::string("Discarded the saved memory of snapshot") + (names.size() > 1 ? "s" : "") + " " +
            joined(quoted) + ": it resumes only as the original VM. Reverting restores the disk."};
}

}  // namespace corvane::service
