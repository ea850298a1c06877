// The configuration documents a snapshot keeps, and what happens to them
// when a snapshot leaves its VM (an exported package) or joins another one
// (an imported bundle). Documents are handled as plain JSON objects, so keys
// this build doesn't know pass through untouched.
#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "models/disks/disk_attachment.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"
#include "service/core/clone_identity.h"
#include "service/core/import_sanitizer.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Used to compare ids without regard to case. The lambda takes unsigned char because toupper() is
// undefined for negative values, which a plain char can hold.
std::string uppercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Looks up a key without throwing: null when the value is no object or lacks the key. A key
// holding JSON null still gives a pointer, so callers check the type themselves. The pointer
// refers into the given object and must not outlive it.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

void writeDocument(const fs::path& file, const Json& document) {
    platform::writeFileAtomically(file, writeJSON(document, JSONStyle::pretty));
}

// "i-" and 32 lower-case hexadecimal digits.
std::string newInstanceID() {
    // The 36 characters of a UUID less its four hyphens leave the 32 digits.
    std::string hex = UUID::random().lowercaseString();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return "i-" + hex;
}

}  // namespace

// ----- Documents -----------------------------------------------------------------

std::string bootDiskFileName(const Json& document) {
    // A non-empty overlay name wins over diskFormat, since the top layer is the file that is
    // written. With "asif" and the overlay "overlay-1.asif" the result is "overlay-1.asif"; with
    // an empty overlay name it is "disk.asif". Values of the wrong type count as missing, so this
    // never throws for them.
    if (const Json* layers = member(document, "bootDiskLayers"))
        if (const Json* overlay = member(*layers, "overlayFileName");
            overlay && overlay->is_string() && !overlay->get_ref<const std::string&>().empty())
            return overlay->get<std::string>();
    const Json* format = member(document, "diskFormat");
    if (format && format->is_string() && format->get_ref<const std::string&>() == "asif") return "disk.asif";
    return "disk.img";
}

// True only when a non-empty password was blanked, which tells the caller whether the document has
// to be written back. The key stays, with an empty string, so the shape of the document doesn't
// change.
bool stripProvisioningPassword(Json& document) {
    if (!document.is_object()) return false;
    const auto provisioning = document.find("macProvisioning");
    if (provisioning == document.end() || !provisioning->is_object()) return false;
    const auto password = provisioning->find("password");
    if (password == provisioning->end() || !password->is_string() ||
        password->get_ref<const std::string&>().empty())
        return false;
    *password = "";
    return true;
}

// Blanks the password in both places a snapshot folder keeps a configuration: inside meta.json and
// in state.config.json. A file that is missing or holds no password isn't written. Invalid JSON
// throws, and exportPackage relies on that to give up rather than ship a document it couldn't
// check.
void ServiceSnapshotStore::scrubProvisioningPassword(const fs::path& folder) {
    if (const auto bytes = platform::tryReadFile(folder / "meta.json")) {
        Json meta = parseJSON(*bytes);
        if (meta.is_object()) {
            const auto captured = meta.find("capturedConfig");
            if (captured != meta.end() && captured->is_object() && stripProvisioningPassword(*captured))
                writeDocument(folder / "meta.json", meta);
        }
    }
    if (const auto bytes = platform::tryReadFile(folder / "state.config.json")) {
        Json document = parseJSON(*bytes);
        if (stripProvisioningPassword(document)) writeDocument(folder / "state.config.json", document);
    }
}

// Starts from the captured settings and replaces only what identifies a VM with the values of the
// current document. Neither argument is changed. Where the current document has no id or MAC
// address, the captured one is removed, so the old identity never remains.
Json ServiceSnapshotStore::reidentifyCapturedConfig(const Json& current, const Json& captured) {
    Json result = captured.is_object() ? captured : Json::object();
    std::optional<std::string> oldID;
    // The captured id is needed further down to tell the VM's own disk layers from those of
    // others.
    if (const Json* id = member(captured, "id"); id && id->is_string()) oldID = uppercased(id->get<std::string>());

    if (const Json* id = member(current, "id")) result["id"] = *id;
    else result.erase("id");
    if (const Json* mac = member(current, "macAddress")) result["macAddress"] = *mac;
    else result.erase("macAddress");

    // The list is rewritten only if each entry is an object, because setting a key on another JSON
    // type would throw. Otherwise it stays as captured.
    if (auto nics = result.find("additionalNICs");
        nics != result.end() && nics->is_array() &&
        std::all_of(nics->begin(), nics->end(), [](const Json& nic) { return nic.is_object(); })) {
        // Current addresses by NIC id. For a repeated id, emplace keeps the first address.
        std::map<std::string, Json> addresses;
        if (const Json* currentNICs = member(current, "additionalNICs"); currentNICs && currentNICs->is_array())
            for (const auto& nic : *currentNICs) {
                const Json* id = member(nic, "id");
                const Json* mac = member(nic, "macAddress");
                if (id && id->is_string() && mac) addresses.emplace(id->get<std::string>(), *mac);
            }
        for (auto& nic : *nics) {
            const Json* id = member(nic, "id");
            // A NIC the current document also has takes its address from there. One that was
            // removed since, or has no id, gets a random address, so the captured one can't come
            // up twice on a network.
            const auto known = id && id->is_string() ? addresses.find(id->get<std::string>()) : addresses.end();
            nic["macAddress"] = known != addresses.end() ? known->second : Json(randomMACAddress());
        }
    }

    // Done only when the captured settings use cloud-init; the section isn't added otherwise. The
    // current instance ID is preferred because cloud-init takes a changed one for a new machine
    // and runs its first-boot steps again.
    if (auto cloudInit = result.find("cloudInit"); cloudInit != result.end() && cloudInit->is_object()) {
        const Json* currentCloudInit = member(current, "cloudInit");
        const Json* instance =
            currentCloudInit && currentCloudInit->is_object() ? member(*currentCloudInit, "instanceID") : nullptr;
        (*cloudInit)["instanceID"] = instance ? *instance : Json(newInstanceID());
    }

    // Without a captured id no layer can be recognised as the VM's own, so the owners stay as they
    // are.
    if (auto layers = result.find("bootDiskLayers"); layers != result.end() && layers->is_object()) {
        auto bases = layers->find("bases");
        if (bases != layers->end() && bases->is_array() &&
            std::all_of(bases->begin(), bases->end(), [](const Json& base) { return base.is_object(); }) && oldID) {
            for (auto& base : *bases) {
                const Json* owner = member(base, "vmID");
                // A base without an owner is the VM's own layer.
                if (owner && owner->is_string() && uppercased(owner->get<std::string>()) == *oldID) base.erase("vmID");
            }
        }
    }

    // Comes from the current document alone. A captured true never turns automatic start on, and a
    // missing or non-boolean value gives false.
    const Json* autoStart = member(current, "autoStart");
    result["autoStart"] = autoStart && autoStart->is_boolean() ? autoStart->get<bool>() : false;
    return result;
}

// ----- Export ---------------------------------------------------------------------

void ServiceSnapshotStore::exportPackage(const std::string& snapshotID, const fs::path& bundle,
                                         const fs::path& package) const {
    const fs::path source = bundle / "snapshots" / snapshotID;
    // Only a folder directly in "snapshots" is a snapshot of this VM.
    std::error_code error;
    // symlink_status doesn't follow links, so a link to a folder elsewhere is refused. The name
    // check is needed as well: an empty id would resolve to the "snapshots" folder itself, which
    // does exist.
    if (!isPlainFileName(snapshotID) || !fs::is_directory(fs::symlink_status(source, error)))
        throw ServiceError::notFound("Snapshot files are missing: " + snapshotID);
    // Checked before anything is created, so a refused export leaves the disk as it was.
    if (platform::itemExists(package))
        throw ServiceError::usage("Something already exists at " + package.string() + ".");
    if (package.has_parent_path()) {
        fs::create_directories(package.parent_path(), error);
        if (error) throw platform::FileError::fromErrno(error.value(), package.parent_path(), "create the folder");
    }
    // The copy is built beside the package, so the final rename stays within one folder and the
    // package appears complete or not at all. Whatever an interrupted export left under this name
    // is removed first.
    fs::path staging = package;
    staging += ".tmp";
    fs::remove_all(staging, error);
    try {
        fm.copy(source, staging);
        // Works on the copy and before the rename: the VM's own snapshot keeps its password, and
        // the package never has one under its final name.
        scrubProvisioningPassword(staging);
        // Never onto something that appeared at the package's place meanwhile.
        if (const int failed = platform::renameExclusive(staging, package); failed != 0)
            throw platform::FileError::fromErrno(failed, staging, "move");
        platform::syncDirectory(package.parent_path());
    } catch (...) {
        // A partial copy may still hold the password, so it goes before the error is passed on.
        fs::remove_all(staging, error);
        throw;
    }
}

// ----- Import ---------------------------------------------------------------------

std::vector<std::string> ServiceSnapshotStore::adoptForImport(const fs::path& bundle, const Json& newDocument) {
    // Names of the snapshots whose saved memory is dropped, in the order the folders are listed.
    std::vector<std::string> discarded;
    std::error_code error;
    fs::directory_iterator entries(bundle / "snapshots", error);
    // A bundle without a "snapshots" folder ends here with an empty list.
    if (error) return discarded;
    std::vector<fs::path> folders;
    for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error))
        folders.push_back(it->path());

    for (const auto& folder : folders) {
        Json meta;
        try {
            const auto bytes = platform::tryReadFile(folder / "meta.json");
            // A folder whose meta.json is missing, unparsable or no object is skipped whole; its
            // files stay untouched.
            if (!bytes) continue;
            meta = parseJSON(*bytes);
        } catch (const std::exception&) {
            continue;
        }
        if (!meta.is_object()) continue;

        if (const Json* id = member(newDocument, "id")) meta["vmID"] = *id;
        else meta.erase("vmID");

        if (auto captured = meta.find("capturedConfig"); captured != meta.end() && captured->is_object()) {
            // Worked on as a separate value, so the captured settings are replaced only once the
            // sanitizer has accepted them.
            Json adopted = reidentifyCapturedConfig(newDocument, *captured);
            try {
                sanitizeImportedConfig(adopted);
                *captured = std::move(adopted);
            } catch (const std::exception&) {
                // Settings the importer refuses for the VM are no settings to revert to.
                meta.erase("capturedConfig");
            }
        }

        // These go from each adopted snapshot, with or without saved memory. Removing a file that
        // isn't there is no error.
        for (const char* file : {"machineId.bin", "state.config.json", "state.manifest.json"}) {
            std::error_code ignored;
            fs::remove(folder / file, ignored);
        }
        const Json* memory = member(meta, "includesMemoryState");
        // Either sign is enough: the flag without a file or a file without the flag. The flag is
        // then set to false, so meta.json agrees with the folder.
        if ((memory && memory->is_boolean() && memory->get<bool>()) || platform::itemExists(folder / "state.vzsave")) {
            std::error_code ignored;
            fs::remove_all(folder / "state.vzsave", ignored);
            meta["includesMemoryState"] = false;
            const Json* name = member(meta, "name");
            // A snapshot without a usable name is reported by its folder name.
            discarded.push_back(name && name->is_string() ? name->get<std::string>() : folder.filename().string());
        }
        try {
            writeDocument(folder / "meta.json", meta);
        } catch (const std::exception&) {
        }
    }
    return discarded;
}

}  // namespace corvane::service
