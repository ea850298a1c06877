#include "models/storage/storage_location.h"

#include <system_error>
#include <tuple>

#include "base/field_table.h"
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

// A location's folder travels as its path text and reads back as a folder
// (directoryURL), so the table's field for it is a plain one. Locations are
// the only records that store a path. The functions are defined out of line
// so that a second coding of paths elsewhere in a program collides at link
// time instead of one silently standing in for the other.
template <>
struct JSONCoding<fs::path> {
    static Json encode(const fs::path& folder);
    static fs::path decode(const Json& json, const CodingPath& path);
};

Json JSONCoding<fs::path>::encode(const fs::path& folder) {
    return StorageLocation::pathText(folder);
}

fs::path JSONCoding<fs::path>::decode(const Json& json, const CodingPath& path) {
    return StorageLocation::directoryURL(JSONCoding<std::string>::decode(json, path));
}

CORVANE_DEFINE_RECORD(StorageLocation,
    field("id", &StorageLocation::id),
    field("name", &StorageLocation::name),
    field("path", &StorageLocation::url))

CORVANE_DEFINE_RECORD(StorageLocationRegistry,
    field("locations", &StorageLocationRegistry::locations),
    field("defaultLocationID", &StorageLocationRegistry::defaultLocationID))

namespace {

// The key under which the table stores the field of `Record` whose member
// is of type `Member`, so the salvage below looks where the table writes.
// (No member type appears twice in these tables.)
template <class Record, class Member>
std::string_view keyOf() {
    return std::get<fields::Field<Record, Member>>(fieldsOf(std::type_identity<Record>{})).key;
}

}  // namespace

std::optional<StorageLocation> StorageLocation::salvage(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const ObjectReader reader(object, CodingPath{});
    const Json* path = reader.find(keyOf<StorageLocation, fs::path>());
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty())
        return std::nullopt;

    StorageLocation location;
    location.url = directoryURL(path->get_ref<const std::string&>());

    std::optional<UUID> id;
    if (const Json* text = reader.find(keyOf<StorageLocation, UUID>());
        text != nullptr && text->is_string())
        id = UUID::parse(text->get_ref<const std::string&>());
    location.id = id ? *id : UUID::random();

    if (const Json* name = reader.find(keyOf<StorageLocation, std::string>());
        name != nullptr && name->is_string())
        location.name = name->get<std::string>();
    else
        location.name = location.url.filename().empty() ? location.url.string()
                                                        : location.url.filename().string();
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

std::optional<StorageLocationRegistry> StorageLocationRegistry::salvage(const Json& document) {
    if (!document.is_object() || document.empty()) return std::nullopt;
    const ObjectReader reader(document, CodingPath{});
    const Json* entries = reader.find(keyOf<StorageLocationRegistry, std::vector<StorageLocation>>());
    if (entries == nullptr || !entries->is_array()) return std::nullopt;
    for (const auto& entry : *entries)
        if (!entry.is_object()) return std::nullopt;

    StorageLocationRegistry registry;
    for (const auto& entry : *entries)
        if (auto location = StorageLocation::salvage(entry))
            registry.locations.push_back(std::move(*location));
    if (registry.locations.empty()) return std::nullopt;

    registry.defaultLocationID = registry.locations.front().id;
    if (const Json* stored = reader.find(keyOf<StorageLocationRegistry, UUID>());
        stored != nullptr && stored->is_string()) {
        if (const auto id = UUID::parse(stored->get_ref<const std::string&>())) {
            for (const auto& location : registry.locations)
                if (location.id == *id) registry.defaultLocationID = *id;
        }
    }
    return registry;
}

}  // namespace corvane
