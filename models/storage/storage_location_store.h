// locations.json: the storage-location registry, read afresh by every call
// (no cache), so an edit made by one process is seen by every other at its
// next call. The service and runners only read it, apart from creating it
// with the default location when none exists; the application makes every
// edit through StorageLocationStore::mutate.
//
// A file that exists but can't be decoded is never overwritten: readers use
// what can be salvaged from it, and edits are refused until the user fixes
// or removes it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "models/storage/storage_location.h"

namespace corvane {

// Lock failures (code: the system error number) and the refusal to edit an
// unreadable file (code 1).
class StorageLocationStoreError : public std::runtime_error {
public:
    StorageLocationStoreError(int code, const std::string& description)
        : std::runtime_error(description), code_(code) {}
    static constexpr std::string_view domain() { return "StorageLocationStore"; }
    int code() const { return code_; }

private:
    int code_;
};

class StorageLocationStore {
public:
    // What reading the file found.
    struct StoredRegistry {
        enum class Case {
            registry,    // the file decoded: `registry`
            unreadable,  // exists but can't be read or decoded: `reason`, `salvaged`
            absent,      // no file, or a zero-byte file
        };
        Case kind = Case::absent;
        StorageLocationRegistry registry;
        std::string reason;
        std::optional<StorageLocationRegistry> salvaged;

        static StoredRegistry decoded(StorageLocationRegistry registry);
        static StoredRegistry unreadable(std::string reason,
                                         std::optional<StorageLocationRegistry> salvaged);
        static StoredRegistry absent();
        friend bool operator==(const StoredRegistry&, const StoredRegistry&) = default;
    };

    // Changes the registry in place; throws to abandon the edit.
    using Edit = std::function<void(StorageLocationRegistry&)>;

    // "<support folder>/locations.json".
    static std::filesystem::path fileURL();

    // Never fails. A missing file (or a missing folder on its way) and a
    // zero-byte file are `absent`; any other read error, or bytes that don't
    // decode, are `unreadable`.
    static StoredRegistry readStoredRegistry(const std::filesystem::path& file);

    // The read of the service and runners. Never fails, never answers an
    // empty registry. An unreadable file gives its salvaged registry (or a
    // default one in memory), logged once per reason, and is left alone; a
    // missing or empty one is created through loadOrCreateRegistry, or, when
    // that fails, replaced by a default in memory for this call.
    static StorageLocationRegistry loadRegistry();

    // Under the lock, reads again and writes the default registry when there
    // is no usable file (missing, zero bytes, or no locations). An unreadable
    // file gives its salvaged registry or a default, without writing or
    // logging. Throws lock and write errors.
    static StorageLocationRegistry loadOrCreateRegistry();

    // Encodes pretty-printed with sorted keys and writes atomically, creating
    // the folder. The caller holds the lock.
    static void writeRegistry(const StorageLocationRegistry& registry);

    // Every edit: under the lock, starts from the stored registry (a new
    // default one when there is none or it is empty), runs `edit`, points
    // defaultLocationID at the first location when it names none, copies the
    // old file to locations.json.bak and writes. Answers what was written.
    //
    // An unreadable file is refused without touching any file
    // (StorageLocationStoreError, code 1). An exception from `edit` passes
    // through with nothing written.
    //
    // `edit` runs with the lock held and must not edit the registry itself:
    // a nested mutate or loadOrCreateRegistry on the same thread is refused
    // with StorageLocationStoreError (EDEADLK, "Could not acquire
    // locations.json lock: ..."), so the readers fall back to a default in
    // memory; one on another thread that `edit` waits for would wait for ever.
    static StorageLocationRegistry mutate(const Edit& edit);

    // The default location's folder as stored; "VMs" in the home folder when
    // there is none.
    static std::filesystem::path defaultLocationURL();

    // The standardized folders of all locations, the default first, each
    // folder once.
    static std::vector<std::filesystem::path> rootURLs();

    // The folder, as stored, of the location with this id.
    static std::optional<std::filesystem::path> findLocation(const UUID& id);

    // The location whose folder directly holds the bundle, or whose
    // "Templates" subfolder does. Bundles deeper than that belong to none.
    static std::optional<StorageLocation> locationOfBundle(const std::filesystem::path& bundle);
    // The same among the locations of `registry`.
    static std::optional<StorageLocation> locationOfBundle(const std::filesystem::path& bundle,
                                                           const StorageLocationRegistry& registry);

    // What can be recovered from a file that doesn't decode
    // (StorageLocationRegistry::salvage); none as well for bytes that are
    // not JSON at all.
    static std::optional<StorageLocationRegistry> salvageRegistry(std::string_view data);
    // One entry of such a file (StorageLocation::salvage).
    static std::optional<StorageLocation> salvageLocation(const Json& object);

    // Writes the warning about an unreadable locations.json to the system
    // log, unless this process logged the same reason last.
    static void logUnreadableOnce(const std::string& reason);
};

}  // namespace corvane
