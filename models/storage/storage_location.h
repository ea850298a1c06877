// The folders the user registered to hold VM bundles ("<name>.corvane"),
// with their templates in the subfolder "Templates". Exactly one is the
// default, where a new VM goes when no location is named. The registry is
// the content of locations.json (storage_location_store.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

struct StorageLocation {
    UUID id;
    std::string name;
    // The folder that holds the bundles. Stored under the key "path" as the
    // folder's file-system path; no URL scheme is ever written.
    std::filesystem::path url;

    // The folder of a stored path, as the platform makes a directory file
    // URL of it: absolute (a relative path is taken from the current
    // folder), without a trailing separator.
    static std::filesystem::path directoryURL(std::string_view path);
    // The path text that is stored for a folder.
    static std::string pathText(const std::filesystem::path& url);

    // What can be recovered of one entry of a file that doesn't decode: a
    // non-empty "path" text is required; a missing or bad "id" gets a new
    // random id (so a different one at every read); a missing "name" is the
    // folder's last component.
    static std::optional<StorageLocation> salvage(const Json& object);

    CORVANE_RECORD(StorageLocation)
};

struct StorageLocationRegistry {
    // In the user's order, which matters: the first is the fallback default
    // and the list of root folders follows it.
    std::vector<StorageLocation> locations;
    // After every edit it names one of `locations` (when there are any); a
    // file read from disk may not, so resolve with defaultLocation().
    UUID defaultLocationID;

    // The location named by defaultLocationID, else the first one; none only
    // for an empty registry.
    std::optional<StorageLocation> defaultLocation() const;

    // The registry used when none is stored: "Default Location" at "VMs" in
    // the home folder, with a new random id at every call.
    static StorageLocationRegistry makeDefault();

    // True when `folder` is a registered location, lies inside one, or holds
    // one, compared as standardized paths. A sibling whose name merely
    // starts with a location's name ("VMs2" next to "VMs") doesn't overlap.
    static bool overlappingLocation(const std::filesystem::path& folder,
                                    const std::vector<StorageLocation>& locations);

    // What can be recovered of a document that doesn't decode: the
    // locations that have a path, in order, and the stored default when it
    // names one of them (else the first); none when nothing is left or the
    // layout is not an object with an array of objects under "locations".
    static std::optional<StorageLocationRegistry> salvage(const Json& document);

    CORVANE_RECORD(StorageLocationRegistry)
};

}  // namespace corvane
