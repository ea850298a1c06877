// What the sidebar's storage category shows: one row per registered storage
// location with its "Default" and "Offline" badges, each row's menu, and the
// selection the list makes when it comes on screen. Plain C++; the Qt list is
// in widgets/storage_list_view.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_types.h"
#include "models/storage/storage_location.h"

namespace corvane::app {

// One row, made from the library's values when the list is rebuilt.
struct StorageLocationRow {
    StorageLocation location;
    bool isDefault = false;
    bool isOffline = false;
    bool isHovering = false;
    friend bool operator==(const StorageLocationRow&, const StorageLocationRow&) = default;
};
std::vector<StorageLocationRow> storageLocationRows(const VMLibrary& library);

inline constexpr std::string_view kStorageListHeader = "Locations";
inline constexpr std::string_view kAddLocationTitle = "Add Location…";
inline constexpr std::string_view kDefaultBadge = "Default";
inline constexpr std::string_view kOfflineBadge = "Offline";
inline constexpr std::string_view kOfflineBadgeHelp =
    "This folder isn't available. Connect its drive, or make another location the default.";
inline constexpr std::string_view kRevealInFinderHelp = "Reveal in Finder";
// The folder panel of "Add Location…".
inline constexpr std::string_view kAddLocationPrompt = "Add Location";
inline constexpr std::string_view kAddLocationMessage = "Choose a folder for Corvane to store and scan VM bundles.";
// The rename dialog.
inline constexpr std::string_view kRenameLocationTitle = "Rename Location";
inline constexpr std::string_view kRenameLocationPlaceholder = "Name";

// The badges a row shows, in order.
std::vector<std::string_view> storageLocationBadges(const StorageLocationRow& row);

struct StorageMenuItem {
    enum class Kind { makeDefault, rename, revealInFinder, divider, removeFromList };
    Kind kind;
    std::string title;
};
// A row's menu: "Make Default" unless it is the default, "Rename…",
// "Reveal in Finder", and with two or more locations a divider and
// "Remove from List".
std::vector<StorageMenuItem> storageMenuItems(const VMLibrary& library, const StorageLocation& location);

// When the list comes on screen without a selection, the first location is
// selected; a selection that is present is left alone, even a stale one.
void selectFirstStorageLocationIfNone(VMLibrary& library);

// The rename dialog's state: a location id while it is up, and the text.
struct StorageRenameState {
    std::optional<UUID> locationID;
    std::string text;
    // "Rename…": the id, then the location's name.
    void begin(const StorageLocation& location);
    // "Rename": the library renames (it trims and ignores a blank name), then
    // the dialog closes either way.
    void commit(VMLibrary& library);
    // "Cancel" or any other dismissal.
    void dismiss() { locationID.reset(); }
};

}  // namespace corvane::app
