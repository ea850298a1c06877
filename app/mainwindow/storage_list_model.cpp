/*
 * Turns the library's storage locations into rows, badges and menu items for the sidebar, and
 * writes back a first selection or a rename. Rows and menus are values built afresh by each call,
 * so a later change in the library shows only after the next one.
 */
#include "app/mainwindow/storage_list_model.h"
#include "app/library/vm_library.h"

namespace corvane::app {

std::vector<StorageLocationRow> storageLocationRows(const VMLibrary& library)
{
    std::vector<StorageLocationRow> rows;
    // A default or offline id that belongs to no registered location makes no row and marks none.
    for (const auto& location : library.storageLocations())
        rows.push_back({location, location.id == library.defaultStorageLocationID(),
                        library.offlineStorageLocationIDs().count(location.id) > 0, false});
    return rows;
}

std::vector<std::string_view> storageLocationBadges(const StorageLocationRow& row)
{
    std::vector<std::string_view> badges;
    if (row.isDefault) badges.push_back(kDefaultBadge);
    if (row.isOffline) badges.push_back(kOfflineBadge);
    return badges;
}

std::vector<StorageMenuItem> storageMenuItems(const VMLibrary& library, const StorageLocation& location)
{
    using Kind = StorageMenuItem::Kind;
    std::vector<StorageMenuItem> items;
    // Five is the longest menu: a location that isn't the default, with two or more registered.
    items.reserve(5);
    // Filled in place: GCC 12 warns of a copy out of bounds on the braced
    // items pushed back, wrongly, in an optimized build.
    const auto add = [&items](Kind kind, const char* title) {
        StorageMenuItem& item = items.emplace_back();
        item.kind = kind;
        item.title = title;
    };
    if (location.id != library.defaultStorageLocationID()) add(Kind::makeDefault, "Make Default");
    add(Kind::rename, "Rename…");
    add(Kind::revealInFinder, "Reveal in Finder");
    if (library.storageLocations().size() >= 2) {
        add(Kind::divider, "");
        add(Kind::removeFromList, "Remove from List");
    }
    return items;
}

void selectFirstStorageLocationIfNone(VMLibrary& library)
{
    // front() needs a non-empty list, hence the second test.
    if (library.selectedStorageLocationID() || library.storageLocations().empty()) return;
    library.setSelectedStorageLocationID(library.storageLocations().front().id);
}

void StorageRenameState::begin(const StorageLocation& location)
{
    locationID = location.id;
    text = location.name;
}

void StorageRenameState::commit(VMLibrary& library)
{
    // Without an id, as after a dismiss or an earlier commit, nothing is renamed.
    if (locationID) library.renameStorageLocation(*locationID, text);
    locationID.reset();
}

}  // namespace corvane::app
