/*
 * Keeps the registry in one JSON file and answers questions from a fresh read of it.
 * readStoredRegistry sorts the file into decoded, unreadable or absent, and the callers branch on
 * that kind. loadRegistry reads without the lock and goes on to loadOrCreateRegistry when it finds
 * nothing usable, while mutate holds the lock over its read, edit, backup and write. writeRegistry
 * takes no lock itself, so it has to run inside underLock. The state kept in memory between calls
 * is the last logged reason.
 */
#include "models/storage/storage_location_store.h"

#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json_coding.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/shared_file_lock.h"
#include "platform/foundation/system_log.h"

namespace corvane {

namespace fs = std::filesystem;

using StoredRegistry = StorageLocationStore::StoredRegistry;

// A file with an empty list of locations gets this kind too; hasLocations tells it apart from a
// usable one.
StoredRegistry StoredRegistry::decoded(StorageLocationRegistry registry) {
    StoredRegistry stored;
    stored.kind = Case::registry;
    stored.registry = std::move(registry);
    return stored;
}

StoredRegistry StoredRegistry::unreadable(std::string reason,
                                          std::optional<StorageLocationRegistry> salvaged) {
    StoredRegistry stored;
    stored.kind = Case::unreadable;
    stored.reason = std::move(reason);
    stored.salvaged = std::move(salvaged);
    return stored;
}

// Works because `kind` starts as absent and the other members start empty, so two absent results
// compare equal.
StoredRegistry StoredRegistry::absent() { return StoredRegistry{}; }

namespace {

// Replaces the decoder's own message, so logUnreadableOnce, which compares reasons, takes two
// differently damaged files for the same case.
constexpr std::string_view kDamagedReason = "it's damaged, or from a newer version of Corvane";

fs::path backupURL(const fs::path& file) { return fs::path(file.string() + ".bak"); }

bool hasLocations(const StoredRegistry& stored) {
    return stored.kind == StoredRegistry::Case::registry && !stored.registry.locations.empty();
}

// Runs `body` holding the exclusive flock on locations.json.lock.
template <class Body>
auto underLock(Body&& body) {
    using platform::SharedFileLock;
    // Held by this local until `body` has returned or thrown, so an edit that throws releases the
    // lock as well.
    const SharedFileLock lock(StorageLocationStore::fileURL(),
                              [](SharedFileLock::Stage stage, int code) {
                                  const char* what = stage == SharedFileLock::Stage::open
                                                         ? "Could not open locations.json lock: "
                                                         : "Could not acquire locations.json lock: ";
                                  throw StorageLocationStoreError(
                                      code, what + std::string(std::strerror(code)));
                              });
    return body();
}

}  // namespace

fs::path StorageLocationStore::fileURL() {
    return platform::applicationSupportFileURL("locations.json");
}

StoredRegistry StorageLocationStore::readStoredRegistry(const fs::path& file) {
    std::string bytes;
    try {
        bytes = platform::readFile(file);
    } catch (const platform::FileError& error) {
        // No file is the normal state before the first write. Counted as unreadable, it would make
        // mutate refuse and keep loadRegistry from creating the file.
        if (error.isNotFound()) return StoredRegistry::absent();
        return StoredRegistry::unreadable(error.what(), std::nullopt);
    } catch (const std::exception& error) {
        return StoredRegistry::unreadable(error.what(), std::nullopt);
    }
    // Must come before decoding: zero bytes aren't valid JSON and would end up as unreadable.
    if (bytes.empty()) return StoredRegistry::absent();
    try {
        return StoredRegistry::decoded(decodeJSON<StorageLocationRegistry>(bytes));
    } catch (const std::exception&) {
        // One bad entry fails the strict decoding of the whole file, so the same bytes go through
        // the lenient reading, which may still give some locations.
        return StoredRegistry::unreadable(std::string(kDamagedReason), salvageRegistry(bytes));
    }
}

std::optional<StorageLocationRegistry> StorageLocationStore::salvageRegistry(std::string_view data) {
    Json root;
    try {
        root = parseJSON(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return StorageLocationRegistry::salvage(root);
}

std::optional<StorageLocation> StorageLocationStore::salvageLocation(const Json& object) {
    return StorageLocation::salvage(object);
}

StorageLocationRegistry StorageLocationStore::loadRegistry() {
    StoredRegistry stored = readStoredRegistry(fileURL());
    if (hasLocations(stored)) return std::move(stored.registry);
    if (stored.kind == StoredRegistry::Case::unreadable) {
        logUnreadableOnce(stored.reason);
        if (stored.salvaged) return std::move(*stored.salvaged);
        return StorageLocationRegistry::makeDefault();
    }
    // Reached for an absent file and for one that decoded with no locations.
    try {
        return loadOrCreateRegistry();
    } catch (const std::exception&) {
        // Try again at the next call; this one works from a default.
        return StorageLocationRegistry::makeDefault();
    }
}

StorageLocationRegistry StorageLocationStore::loadOrCreateRegistry() {
    return underLock([]() -> StorageLocationRegistry {
        // Another process may have created the file between loadRegistry's read and this lock.
        // Without the second read, a default with a new random id would overwrite that file.
        StoredRegistry stored = readStoredRegistry(fileURL());
        if (hasLocations(stored)) return std::move(stored.registry);
        if (stored.kind == StoredRegistry::Case::unreadable) {
            if (stored.salvaged) return std::move(*stored.salvaged);
            return StorageLocationRegistry::makeDefault();
        }
        StorageLocationRegistry registry = StorageLocationRegistry::makeDefault();
        writeRegistry(registry);
        return registry;
    });
}

void StorageLocationStore::writeRegistry(const StorageLocationRegistry& registry) {
    const std::string bytes = writeJSON(toJSON(registry), JSONStyle::pretty);
    const fs::path file = fileURL();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw platform::FileError::fromErrno(ec.value(), file.parent_path(), "create the folder");
    platform::writeFileAtomically(file, bytes);
}

StorageLocationRegistry StorageLocationStore::mutate(const Edit& edit) {
    return underLock([&]() -> StorageLocationRegistry {
        const fs::path file = fileURL();
        StoredRegistry stored = readStoredRegistry(file);
        if (stored.kind == StoredRegistry::Case::unreadable) {
            std::error_code ec;
            const std::string backupNote =
                fs::exists(backupURL(file), ec)
                    ? " The previous version is in " + backupURL(file).filename().string() + "."
                    : std::string();
            throw StorageLocationStoreError(
                1, "Corvane can't read its list of storage locations (" + file.string() + ": " +
                       stored.reason +
                       "), so it left the file as it is rather than lose the locations in it." +
                       backupNote + " Fix or remove the file, then try again.");
        }
        // A stored but empty registry is replaced here, so `edit` starts with at least one
        // location.
        StorageLocationRegistry registry = hasLocations(stored)
                                               ? std::move(stored.registry)
                                               : StorageLocationRegistry::makeDefault();

        // Nothing has been written yet, so an exception from here leaves the file and its backup
        // as they were.
        edit(registry);

        bool named = false;
        for (const auto& location : registry.locations)
            if (location.id == registry.defaultLocationID) named = true;
        // With A, B and C stored and B the default, an edit that removes B leaves `named` false
        // and A becomes the default. If the edit removed every location, the id stays as it is.
        if (!named && !registry.locations.empty())
            registry.defaultLocationID = registry.locations.front().id;

        // The backup is a courtesy: failing to make it doesn't stop the edit.
        std::error_code ec;
        if (fs::exists(file, ec)) {
            // Has to happen before writeRegistry replaces the file. The old backup goes first, so
            // that a failed copy doesn't leave an older one to pass for the previous version.
            fs::remove(backupURL(file), ec);
            try {
                platform::copyFile(file, backupURL(file));
            } catch (const platform::Error&) {
            }
        }
        writeRegistry(registry);
        return registry;
    });
}

fs::path StorageLocationStore::defaultLocationURL() {
    if (const auto location = loadRegistry().defaultLocation()) return location->url;
    return StorageLocation::directoryURL((platform::homeDirectory() / "VMs").string());
}

std::vector<fs::path> StorageLocationStore::rootURLs() {
    const StorageLocationRegistry registry = loadRegistry();
    std::vector<fs::path> roots;
    // Compares standardized folders, so "/Volumes/X/../A" is dropped when "/Volumes/A" is already
    // listed.
    const auto add = [&](const fs::path& folder) {
        const fs::path standardized = platform::standardizedPath(folder);
        for (const auto& root : roots)
            if (root == standardized) return;
        roots.push_back(standardized);
    };
    // The loop below meets the default again, and `add` drops it there, which keeps it in front.
    if (const auto location = registry.defaultLocation()) add(location->url);
    for (const auto& location : registry.locations) add(location.url);
    return roots;
}

std::optional<fs::path> StorageLocationStore::findLocation(const UUID& id) {
    // The loop binds to a member of the returned registry, which keeps that whole temporary alive
    // until the loop ends.
    for (const auto& location : loadRegistry().locations)
        if (location.id == id) return location.url;
    return std::nullopt;
}

std::optional<StorageLocation> StorageLocationStore::locationOfBundle(const fs::path& bundle) {
    return locationOfBundle(bundle, loadRegistry());
}

std::optional<StorageLocation> StorageLocationStore::locationOfBundle(const fs::path& bundle,
                                                                      const StorageLocationRegistry& registry) {
    // pathText strips a trailing separator first, because parent_path of "/a/b/" is "/a/b" and not
    // "/a".
    const fs::path parent =
        platform::standardizedPath(fs::path(StorageLocation::pathText(bundle)).parent_path());
    // Direct parents are tried first: with "/x" and "/x/Templates" both registered, a bundle in
    // "/x/Templates" belongs to the second.
    for (const auto& location : registry.locations)
        if (platform::standardizedPath(location.url) == parent) return location;
    if (parent.filename() == "Templates") {
        // For "/a/Templates/Base.corvane" the parent is "/a/Templates", so the location looked for
        // is "/a". The name is matched with its exact case.
        const fs::path locationFolder = platform::standardizedPath(parent.parent_path());
        for (const auto& location : registry.locations)
            if (platform::standardizedPath(location.url) == locationFolder) return location;
    }
    return std::nullopt;
}

void StorageLocationStore::logUnreadableOnce(const std::string& reason) {
    // Shared by all threads of the process. Just the last reason is kept, so reasons arriving as
    // A, B, A are logged three times.
    static std::mutex mutex;
    static std::optional<std::string> lastReason;
    const std::lock_guard lock(mutex);
    if (lastReason == reason) return;
    lastReason = reason;
    platform::systemLog("com.halvorn.Corvane", "Store", platform::LogLevel::error,
                        fmt::format("Can't read {} ({}); using what can be read from it, "
                                    "read-only, and leaving the file as it is.",
                                    fileURL().string(), reason));
}

}  // namespace corvane
