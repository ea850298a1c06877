/*
 * Cleans an imported VM configuration, held as raw JSON, in a fixed series of steps.
 * sanitizeImportedConfig first checks the file names of the additional disks and boot disk layers,
 * and starts to edit only once they have all passed. Each later step looks up one key, edits it
 * when its type and value call for it, and then adds a single warning, so the warnings follow the
 * order of the steps. Those later steps pass over a key that is missing or of an unexpected type
 * instead of failing.
 */
#include "service/core/import_sanitizer.h"

#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"
#include "models/disks/disk_attachment.h"
#include "service/core/dev_ssh_config.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// The match is exact, so only these three spellings count as loopback. "LOCALHOST", for example,
// is handled as a network address and gets replaced by 127.0.0.1.
bool isLoopback(const std::string& address) {
    return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

// A text member, or the empty text when it is absent or of another type.
std::string textOrEmpty(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// textOrEmpty gives the empty text for a missing name, and that goes through this same check, so a
// disk entry without a fileName refuses the bundle.
void requirePlainFileName(const std::string& name) {
    if (!isPlainFileName(name))
        throw ServiceError::usage("This bundle's config names a file outside the bundle (" + name +
                                  "), so Corvane won't import it.");
}

// The pointer leads into the document and is no copy. Assigning to the key changes what it shows
// and erasing the key leaves it dangling, so callers take what they need first.
const Json* member(const Json& document, const char* key) {
    const auto found = document.find(key);
    return found == document.end() ? nullptr : &*found;
}

// One entry that isn't an object rules out the whole list, so ["/p"] is left alone by the callers.
// An empty array passes, and callers test for that themselves.
bool isListOfObjects(const Json* value) {
    if (!value || !value->is_array()) return false;
    for (const auto& entry : *value)
        if (!entry.is_object()) return false;
    return true;
}

// Empties a non-empty list of objects and gives the texts of `key` its entries held.
std::optional<std::pair<std::size_t, std::string>> emptyList(Json& document, const char* list, const char* key) {
    const auto* value = member(document, list);
    if (!isListOfObjects(value) || value->empty()) return std::nullopt;
    std::string paths;
    for (const auto& entry : *value) {
        const auto found = entry.find(key);
        // An entry without the text still counts in the total but adds no path:
        // [{"hostPath":"/p"},{"name":"x"}] gives 2 and "/p".
        if (found == entry.end() || !found->is_string()) continue;
        if (!paths.empty()) paths += ", ";
        paths += found->get<std::string>();
    }
    // Must be read before the assignment below, which overwrites the very array that value points
    // to; afterwards the size would be 0.
    const auto count = value->size();
    document[list] = Json::array();
    return std::pair(count, paths);
}

}  // namespace

std::vector<std::string> sanitizeImportedConfig(Json& document) {
    std::vector<std::string> warnings;
    if (!document.is_object()) return warnings;

    // These checks have to stay ahead of every edit, since a throw after one would hand back a
    // half-changed document. Entries that aren't objects are skipped.
    if (const auto* disks = member(document, "additionalDisks"); disks && disks->is_array())
        for (const auto& disk : *disks)
            if (disk.is_object()) requirePlainFileName(textOrEmpty(disk, "fileName"));
    // Once bootDiskLayers is an object it must have an overlayFileName, even when bases is empty
    // or absent.
    if (const auto* layers = member(document, "bootDiskLayers"); layers && layers->is_object()) {
        requirePlainFileName(textOrEmpty(*layers, "overlayFileName"));
        if (const auto bases = layers->find("bases"); bases != layers->end() && bases->is_array())
            for (const auto& base : *bases)
                if (base.is_object()) requirePlainFileName(textOrEmpty(base, "fileName"));
    }

    if (const auto removed = emptyList(document, "sharedFolders", "hostPath"))
        warnings.push_back((removed->first == 1 ? std::string("Removed a shared folder")
                                                : "Removed " + std::to_string(removed->first) + " shared folders") +
                           " from the Mac that made the bundle (" + removed->second +
                           "); add your own in Settings → Sharing.");
    if (const auto detached = emptyList(document, "storageImages", "path"))
        warnings.push_back((detached->first == 1
                                ? std::string("Detached an external disk image")
                                : "Detached " + std::to_string(detached->first) + " external disk images") +
                           " outside the bundle (" + detached->second + ").");
    // No text is taken from these entries, so unlike the two lists above any non-empty array is
    // cleared, whatever its entries are.
    if (const auto* usb = member(document, "usbPassthroughDevices"); usb && usb->is_array() && !usb->empty()) {
        document["usbPassthroughDevices"] = Json::array();
        warnings.emplace_back("Cleared the USB devices it captured automatically.");
    }
    // The type test comes before get<bool>, which throws on a value that isn't a boolean.
    if (const auto* autoStart = member(document, "autoStart");
        autoStart && autoStart->is_boolean() && autoStart->get<bool>()) {
        document["autoStart"] = false;
        warnings.emplace_back("Turned off start at login.");
    }
    if (const auto* forwards = member(document, "portForwards"); isListOfObjects(forwards) && !forwards->empty()) {
        // The edits go to a copy because member gives a read-only view. It is written back only if
        // an address changed, and one warning covers however many did.
        Json list = *forwards;
        bool changed = false;
        for (auto& forward : list) {
            const auto address = forward.find("hostAddress");
            // A forward without a text hostAddress stays as it is; no address is added to it.
            if (address == forward.end() || !address->is_string() || isLoopback(address->get<std::string>()))
                continue;
            *address = kLoopback;
            changed = true;
        }
        if (changed) {
            document["portForwards"] = std::move(list);
            warnings.emplace_back("Port forwards that listened on the network now listen on this Mac only (127.0.0.1).");
        }
    }
    // Unlike the port forwards, this edits through an iterator into the document, so the object's
    // other keys, such as a port, stay in place.
    if (auto remote = document.find("remoteAccess"); remote != document.end() && remote->is_object()) {
        const auto bind = remote->find("bindAddress");
        if (bind != remote->end() && bind->is_string() && !isLoopback(bind->get<std::string>())) {
            *bind = kLoopback;
            warnings.emplace_back("Remote access now listens on this Mac only.");
        }
    }
    if (auto cloudInit = document.find("cloudInit"); cloudInit != document.end() && cloudInit->is_object()) {
        const auto user = cloudInit->find("username");
        if (user != cloudInit->end() && user->is_string()) {
            // Copied before the member is overwritten, because the warning quotes both names.
            const auto old = user->get<std::string>();
            const auto fixed = CloudInitConfig::sanitizedUsername(old);
            // Comparing output with input is the validity test: a name that sanitizedUsername
            // returns unchanged is kept without a warning.
            if (fixed != old) {
                *user = fixed;
                warnings.push_back("The guest account name \"" + old + "\" wasn't a valid account name; it's \"" +
                                   fixed + "\" now.");
            }
        }
    }
    if (const auto* mac = member(document, "macProvisioning"); mac && mac->is_object()) {
        const auto name = textOrEmpty(*mac, "username");
        // A missing or empty username leaves the object alone. Any other name that fails the check
        // removes the whole macProvisioning object, as no replacement name is worked out here. The
        // name is a copy, so the erase doesn't affect it.
        if (!name.empty() && !DevSSHConfig::isValidAccountName(name)) {
            document.erase("macProvisioning");
            warnings.emplace_back("Dropped the macOS setup account, whose name wasn't a valid account name.");
        }
    }
    return warnings;
}

}  // namespace corvane::service
