#include "models/storage/storage_location.h"

#include <system_error>

#include "base/record_hash.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane {

namespace fs = std::filesystem;

fs::path StorageLocation::directoryURL(std::string_view path) {
    fs::path folder{std::string(path)};
    if (folder.is_relative()) {
        std::error_code ec;
        const fs::path current = fs::current_path(ec);
        if (!ec) folder = current / folder;
    }
    return fs::path(pathText(folder));
}

std::string StorageLocation::pathText(const fs::path& url) {
    std::string text = url.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

Json StorageLocation::toJSON() const {
    return ObjectWriter().set("id", id).set("name", name).set("path", pathText(url)).take();
}

StorageLocation StorageLocation::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    StorageLocation location;
    location.id = reader.required<UUID>("id");
    location.name = reader.required<std::string>("name");
    location.url = directoryURL(reader.required<std::string>("path"));
    return location;
}

std::optional<StorageLocation> StorageLocationRegistry::defaultLocation() const {
    for (const auto& location : locations)
        if (location.id == defaultLocationID) return location;
    if (!locations.empty()) return locations.front();
    return std::nullopt;
}

StorageLocationRegistry StorageLocationRegistry::makeDefault() {
    StorageLocation location;
    location.id = UUID::random();
    location.name = "Default Location";
    location.url = StorageLocation::directoryURL((platform::homeDirectory() / "VMs").string());
    StorageLocationRegistry registry;
    registry.defaultLocationID = location.id;
    registry.locations.push_back(std::move(location));
    return registry;
}

namespace {

// True when `inner` lies below `outer`. A folder that already ends in the
// separator (the root folder) is its own prefix: everything lies inside "/".
bool liesInside(const std::string& inner, const std::string& outer) {
    const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
    return inner.starts_with(prefix);
}

}  // namespace

bool StorageLocationRegistry::overlappingLocation(const fs::path& folder,
                                                  const std::vector<StorageLocation>& locations) {
    const std::string candidate = platform::standardizedPath(folder).string();
    for (const auto& location : locations) {
        const std::string existing = platform::standardizedPath(location.url).string();
        if (candidate == existing || liesInside(candidate, existing) ||
            liesInside(existing, candidate))
            return true;
    }
    return false;
}

Json StorageLocationRegistry::toJSON() const {
    return ObjectWriter().set("locations", locations).set("defaultLocationID", defaultLocationID).take();
}

StorageLocationRegistry StorageLocationRegistry::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    StorageLocationRegistry registry;
    registry.locations = reader.required<std::vector<StorageLocation>>("locations");
    registry.defaultLocationID = reader.required<UUID>("defaultLocationID");
    return registry;
}

}  // namespace corvane

std::size_t std::hash<corvane::StorageLocation>::operator()(
    const corvane::StorageLocation& location) const noexcept {
    std::size_t seed = corvane::hashFields(location.id, location.name);
    corvane::hashCombine(seed, std::filesystem::hash_value(location.url));
    return seed;
}

std::size_t std::hash<corvane::StorageLocationRegistry>::operator()(
    const corvane::StorageLocationRegistry& registry) const noexcept {
    return corvane::hashFields(registry.locations, registry.defaultLocationID);
}
