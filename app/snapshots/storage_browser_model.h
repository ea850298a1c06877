// What the storage browser shows of a location's latest scan: the content
// it chooses, the rows its kind and text filters keep in its sort order, the
// cells of a row, the reveal menu, the totals of the footer and the texts of
// the toolbar. Plain values and pure functions; the view feeds them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/storage_scan.h"
#include "platform/ui/named_colour.h"

namespace corvane::app {

enum class StorageKindFilter { all, vms, templates };

struct StorageKindSegment {
    StorageKindFilter filter;
    std::string_view rawValue;
    std::string_view label;
};
inline constexpr std::array<StorageKindSegment, 3> kStorageKindSegments{{
    {StorageKindFilter::all, "all", "All"},
    {StorageKindFilter::vms, "vms", "VMs"},
    {StorageKindFilter::templates, "templates", "Templates"},
}};

// The table's columns, left to right.
enum class StorageColumn { name, kind, logicalSize, size, privateSize, snapshots };

struct StorageColumnSpec {
    StorageColumn column;
    std::string_view heading;
    int minWidth;    // 0: not set
    int idealWidth;
    int maxWidth;
};
inline constexpr std::array<StorageColumnSpec, 6> kStorageColumns{{
    {StorageColumn::name, "Name", 0, 0, 0},
    {StorageColumn::kind, "Type", 80, 90, 110},
    {StorageColumn::logicalSize, "Logical Size", 110, 130, 160},
    {StorageColumn::size, "Size", 110, 130, 160},
    {StorageColumn::privateSize, "Private Size", 110, 130, 160},
    {StorageColumn::snapshots, "Snapshots", 140, 170, 220},
}};

struct StorageSortKey {
    StorageColumn column = StorageColumn::name;
    bool ascending = true;
    friend bool operator==(const StorageSortKey&, const StorageSortKey&) = default;
};
using StorageSortOrder = std::vector<StorageSortKey>;
inline const StorageSortOrder kDefaultStorageSortOrder{{StorageColumn::name, true}};

// A heading click: that column becomes the first key, ascending, or its
// direction turns when it is the first key already; the other keys follow.
StorageSortOrder storageSortOrderAfterClick(const StorageSortOrder& order, StorageColumn column);
// Whether `a` comes before `b` under the order (texts in code-point order
// after canonical composition, absent values lowest).
bool storageEntryComesBefore(const StorageEntry& a, const StorageEntry& b, const StorageSortOrder& order);

// The entry test and the recursive filter of the rows: kept in the sort
// order, and under `all` a Templates folder that kept templates first.
// `query` is already trimmed.
bool storageEntryPasses(const StorageEntry& entry, const std::string& query, StorageKindFilter filter);
std::vector<StorageEntry> filterStorageEntries(const std::vector<StorageEntry>& entries, const std::string& query,
                                               StorageKindFilter filter, const StorageSortOrder& order);
// One row of the table: an entry of the scan, by reference, and the rows of
// its children the filter kept (absent for a row shown without children).
struct StorageRow {
    const StorageEntry* entry = nullptr;
    std::optional<std::vector<StorageRow>> children;
};
// The rows of the table for a scan. They point into `scan`, so they serve
// only while it lives unchanged; a draw makes them without copying an entry.
std::vector<StorageRow> visibleStorageRows(const StorageScan& scan, const std::string& searchText,
                                           StorageKindFilter filter, const StorageSortOrder& order);
// The same rows as values.
std::vector<StorageEntry> visibleStorageEntries(const StorageScan& scan, const std::string& searchText,
                                                StorageKindFilter filter, const StorageSortOrder& order);

enum class StorageContent { table, emptyLocation, unreadable, scanning, nothing };
StorageContent storageContent(const StorageScan* scan, bool isScanning);
bool storageFooterShown(const StorageScan* scan);
std::string emptyLocationDescription(const std::filesystem::path& location);
std::string unreadableLocationDescription(const std::filesystem::path& location);

// "Storage" and an empty subtitle without a location.
std::string storageWindowTitle(const std::optional<std::string>& locationName);
std::string storageWindowSubtitle(const std::optional<std::filesystem::path>& locationURL);
// "Scanned " and how long ago; none while scanning or without a scan.
std::optional<std::string> storageScanTimeText(const StorageScan* scan, bool isScanning, Date now);

// ---- Cells ---------------------------------------------------------------

// The file-style byte count ("1.5 MB").
std::string storageByteText(std::int64_t bytes);
// A size cell: the byte count, or "…" while not measured.
std::string storageSizeCellText(const StorageEntry& entry, StorageColumn column);
ui::NamedColour storageKindColour(const StorageEntry& entry);
// The name cell's second line: the file name when it differs.
std::optional<std::string> storageNameCellSubtitle(const StorageEntry& entry);

struct StorageSnapshotsCell {
    enum class Kind { measured, unmeasured, dash, empty };
    Kind kind = Kind::empty;
    std::string firstLine;
    std::string secondLine;  // measured only: "<private> on disk"
};
StorageSnapshotsCell storageSnapshotsCell(const StorageEntry& entry);

// ---- The reveal menu ------------------------------------------------------

// The clicked rows, else the selection.
std::vector<std::filesystem::path> storageRevealTargets(const std::set<std::filesystem::path>& items,
                                                        const std::set<std::filesystem::path>& selection);
// "Reveal in Finder", "Reveal 3 Items in Finder"; none for no target.
std::optional<std::string> storageRevealTitle(std::size_t targets);

// ---- The footer ------------------------------------------------------------

struct StorageTotals {
    std::int64_t vmCount = 0;
    std::int64_t templateCount = 0;
    std::int64_t damagedCount = 0;
    std::int64_t otherCount = 0;
    std::int64_t physicalBytes = 0;
    std::int64_t privateBytes = 0;
    friend bool operator==(const StorageTotals&, const StorageTotals&) = default;
};
StorageTotals storageTotals(const StorageScan& scan);

struct StorageFooterGroup {
    std::string count;
    std::string label;
    bool orange = false;  // the damaged group, as a whole
};
std::vector<StorageFooterGroup> storageFooterGroups(const StorageTotals& totals);
std::string storageFooterSizeText(const StorageScan& scan, const StorageTotals& totals);

struct StorageExplainerItem {
    std::string_view title;
    std::string_view explanation;
};
inline constexpr std::string_view kStorageExplainerTitle = "Disk-usage columns";
extern const std::array<StorageExplainerItem, 3> kStorageExplainerItems;

}  // namespace corvane::app
