#include "app/snapshots/storage_browser_model.h"

#include <algorithm>

#include "platform/foundation/date_format.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

namespace {

using Kind = StorageEntry::Kind;

bool isASCII(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text is composed already and folds by itself; only other text goes
// through ICU, which keeps a draw of a large location quick.
std::string sortText(const std::string& text) { return isASCII(text) ? text : platform::nfcNormalized(text); }

std::string foldedText(std::string_view text)
{
    if (!isASCII(text)) return platform::caseFolded(text);
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// An entry with the texts its sort keys compare, worked out once per sort.
struct SortItem {
    const StorageEntry* entry;
    std::string name;
    std::string kind;
    std::size_t index = 0;
};

SortItem sortItem(const StorageEntry& entry, std::size_t index = 0)
{
    return {&entry, sortText(entry.displayName), entry.kindLabel(), index};
}

std::int64_t numericValue(const StorageEntry& entry, StorageColumn column)
{
    switch (column) {
    case StorageColumn::logicalSize: return entry.apparentSortValue();
    case StorageColumn::size: return entry.allocatedSortValue();
    case StorageColumn::privateSize: return entry.privateSortValue();
    case StorageColumn::snapshots: return entry.snapshotCountSortValue();
    default: return 0;
    }
}

// Negative, zero or positive as `a` sorts before, with or after `b` on one key.
int compareOn(const SortItem& a, const SortItem& b, StorageColumn column)
{
    switch (column) {
    case StorageColumn::name: return a.name.compare(b.name);
    case StorageColumn::kind: return a.kind.compare(b.kind);
    default: {
        const auto x = numericValue(*a.entry, column);
        const auto y = numericValue(*b.entry, column);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    }
}

bool comesBefore(const SortItem& a, const SortItem& b, const StorageSortOrder& order)
{
    for (const auto& key : order) {
        const int result = compareOn(a, b, key.column);
        if (result != 0) return key.ascending ? result < 0 : result > 0;
    }
    return false;
}

void sortEntries(std::vector<StorageEntry>& entries, const StorageSortOrder& order)
{
    if (order.empty() || entries.size() < 2) return;
    std::vector<SortItem> items;
    items.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) items.push_back(sortItem(entries[index], index));
    std::stable_sort(items.begin(), items.end(),
                     [&](const SortItem& a, const SortItem& b) { return comesBefore(a, b, order); });
    std::vector<StorageEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& item : items) sorted.push_back(std::move(entries[item.index]));
    entries = std::move(sorted);
}

bool holdsTemplate(const StorageEntry& entry)
{
    if (entry.kind != Kind::templatesFolder || !entry.children) return false;
    return std::any_of(entry.children->begin(), entry.children->end(),
                       [](const StorageEntry& child) { return child.kind == Kind::templateBundle; });
}

std::vector<StorageEntry> filterFolded(const std::vector<StorageEntry>& entries, const std::string& foldedQuery,
                                       StorageKindFilter filter, const StorageSortOrder& order);

bool passesFolded(const StorageEntry& entry, const std::string& foldedQuery, StorageKindFilter filter)
{
    switch (filter) {
    case StorageKindFilter::vms:
        if (entry.kind != Kind::vm) return false;
        break;
    case StorageKindFilter::templates:
        if (entry.kind != Kind::templateBundle && entry.kind != Kind::templatesFolder) return false;
        break;
    case StorageKindFilter::all: break;
    }
    if (foldedQuery.empty()) return true;
    const auto holds = [&](std::string_view text) { return foldedText(text).find(foldedQuery) != std::string::npos; };
    return holds(entry.displayName) || holds(entry.fileName) || holds(entry.kindLabel());
}

std::vector<StorageEntry> filterFolded(const std::vector<StorageEntry>& entries, const std::string& foldedQuery,
                                       StorageKindFilter filter, const StorageSortOrder& order)
{
    std::vector<StorageEntry> kept;
    for (const auto& entry : entries) {
        if (entry.children) {
            auto children = filterFolded(*entry.children, foldedQuery, filter, order);
            if (!children.empty()) {
                StorageEntry copy = entry;
                copy.children = std::move(children);
                kept.push_back(std::move(copy));
            } else if (passesFolded(entry, foldedQuery, filter)) {
                StorageEntry copy = entry;
                copy.children.reset();
                kept.push_back(std::move(copy));
            }
        } else if (passesFolded(entry, foldedQuery, filter)) {
            kept.push_back(entry);
        }
    }
    sortEntries(kept, order);
    if (filter == StorageKindFilter::all) std::stable_partition(kept.begin(), kept.end(), holdsTemplate);
    return kept;
}

}  // namespace

StorageSortOrder storageSortOrderAfterClick(const StorageSortOrder& order, StorageColumn column)
{
    if (!order.empty() && order.front().column == column) {
        StorageSortOrder turned = order;
        turned.front().ascending = !turned.front().ascending;
        return turned;
    }
    StorageSortOrder next{{column, true}};
    for (const auto& key : order)
        if (key.column != column) next.push_back(key);
    return next;
}

bool storageEntryComesBefore(const StorageEntry& a, const StorageEntry& b, const StorageSortOrder& order)
{
    return comesBefore(sortItem(a), sortItem(b), order);
}

bool storageEntryPasses(const StorageEntry& entry, const std::string& query, StorageKindFilter filter)
{
    return passesFolded(entry, foldedText(query), filter);
}

std::vector<StorageEntry> filterStorageEntries(const std::vector<StorageEntry>& entries, const std::string& query,
                                               StorageKindFilter filter, const StorageSortOrder& order)
{
    return filterFolded(entries, foldedText(query), filter, order);
}

std::vector<StorageEntry> visibleStorageEntries(const StorageScan& scan, const std::string& searchText,
                                                StorageKindFilter filter, const StorageSortOrder& order)
{
    const std::string query = platform::trimmedWhitespace(searchText);
    if (filter != StorageKindFilter::templates) return filterStorageEntries(scan.entries, query, filter, order);
    std::vector<StorageEntry> flattened;
    for (const auto& entry : scan.entries) {
        if (entry.kind != Kind::templatesFolder) {
            flattened.push_back(entry);
        } else if (entry.children) {
            flattened.insert(flattened.end(), entry.children->begin(), entry.children->end());
        }
    }
    return filterStorageEntries(flattened, query, filter, order);
}

StorageContent storageContent(const StorageScan* scan, bool isScanning)
{
    if (scan && !scan->unreadable) return scan->entries.empty() ? StorageContent::emptyLocation : StorageContent::table;
    if (scan) return StorageContent::unreadable;
    return isScanning ? StorageContent::scanning : StorageContent::nothing;
}

bool storageFooterShown(const StorageScan* scan) { return scan && !scan->entries.empty(); }

std::string emptyLocationDescription(const std::filesystem::path& location)
{
    return "No VMs, templates, or other files at " + location.string() + ".";
}

std::string unreadableLocationDescription(const std::filesystem::path& location)
{
    return "Corvane couldn't read " + location.string() + ". The folder may be missing, or permission was denied.";
}

std::string storageWindowTitle(const std::optional<std::string>& locationName)
{
    return locationName ? *locationName : "Storage";
}

std::string storageWindowSubtitle(const std::optional<std::filesystem::path>& locationURL)
{
    return locationURL ? locationURL->string() : std::string();
}

std::optional<std::string> storageScanTimeText(const StorageScan* scan, bool isScanning, Date now)
{
    if (!scan || isScanning) return std::nullopt;
    return "Scanned " + platform::formatRelativeDateAbbreviated(scan->scannedAt, now);
}

std::string storageByteText(std::int64_t bytes) { return platform::formatByteCount(bytes); }

std::string storageSizeCellText(const StorageEntry& entry, StorageColumn column)
{
    if (!entry.sizes) return "…";
    switch (column) {
    case StorageColumn::logicalSize: return storageByteText(entry.sizes->apparentBytes);
    case StorageColumn::size: return storageByteText(entry.sizes->allocatedBytes);
    case StorageColumn::privateSize: return storageByteText(entry.sizes->privateBytes);
    default: return {};
    }
}

ui::NamedColour storageKindColour(const StorageEntry& entry)
{
    switch (entry.kind) {
    case Kind::vm:
    case Kind::templateBundle: return ui::NamedColour::label;
    case Kind::damaged: return ui::NamedColour::systemOrange;
    default: return ui::NamedColour::secondaryLabel;
    }
}

std::optional<std::string> storageNameCellSubtitle(const StorageEntry& entry)
{
    if (entry.fileName == entry.displayName) return std::nullopt;
    return entry.fileName;
}

StorageSnapshotsCell storageSnapshotsCell(const StorageEntry& entry)
{
    StorageSnapshotsCell cell;
    if (entry.snapshotCount && *entry.snapshotCount >= 1) {
        const std::string count = std::to_string(*entry.snapshotCount);
        if (entry.sizes) {
            cell.kind = StorageSnapshotsCell::Kind::measured;
            cell.firstLine = count + " · " + storageByteText(entry.sizes->snapshotApparentBytes);
            cell.secondLine = storageByteText(entry.sizes->snapshotPrivateBytes) + " on disk";
        } else {
            cell.kind = StorageSnapshotsCell::Kind::unmeasured;
            cell.firstLine = count + " · …";
        }
    } else if (entry.kind == Kind::vm || entry.kind == Kind::templateBundle) {
        cell.kind = StorageSnapshotsCell::Kind::dash;
        cell.firstLine = "—";
    }
    return cell;
}

std::vector<std::filesystem::path> storageRevealTargets(const std::set<std::filesystem::path>& items,
                                                        const std::set<std::filesystem::path>& selection)
{
    const auto& chosen = items.empty() ? selection : items;
    return {chosen.begin(), chosen.end()};
}

std::optional<std::string> storageRevealTitle(std::size_t targets)
{
    if (targets == 0) return std::nullopt;
    if (targets == 1) return "Reveal in Finder";
    return "Reveal " + std::to_string(targets) + " Items in Finder";
}

StorageTotals storageTotals(const StorageScan& scan)
{
    StorageTotals totals;
    for (const auto& top : scan.entries) {
        for (const auto& entry : top.allEntries()) {
            switch (entry.kind) {
            case Kind::templatesFolder: continue;
            case Kind::damaged: ++totals.damagedCount; break;
            case Kind::templateBundle: ++totals.templateCount; break;
            case Kind::vm: ++totals.vmCount; break;
            case Kind::other: ++totals.otherCount; break;
            }
            if (entry.sizes) {
                totals.physicalBytes += entry.sizes->allocatedBytes + entry.sizes->snapshotAllocatedBytes;
                totals.privateBytes += entry.sizes->privateBytes + entry.sizes->snapshotPrivateBytes;
            }
        }
    }
    return totals;
}

std::vector<StorageFooterGroup> storageFooterGroups(const StorageTotals& totals)
{
    std::vector<StorageFooterGroup> groups{
        {std::to_string(totals.vmCount), totals.vmCount == 1 ? "VM" : "VMs"},
        {std::to_string(totals.templateCount), totals.templateCount == 1 ? "Template" : "Templates"},
    };
    if (totals.damagedCount >= 1) groups.push_back({std::to_string(totals.damagedCount), "damaged", true});
    if (totals.otherCount >= 1) groups.push_back({std::to_string(totals.otherCount), "other"});
    return groups;
}

std::string storageFooterSizeText(const StorageScan& scan, const StorageTotals& totals)
{
    std::string text = storageByteText(totals.privateBytes) + " on disk";
    const std::int64_t saved = totals.physicalBytes - totals.privateBytes;
    if (saved >= 1) text += " · saved " + storageByteText(saved) + " via APFS cloning";
    if (scan.volumeFreeBytes && scan.volumeTotalBytes)
        text += " · " + storageByteText(*scan.volumeFreeBytes) + " free of " + storageByteText(*scan.volumeTotalBytes);
    return text;
}

const std::array<StorageExplainerItem, 3> kStorageExplainerItems{{
    {"Logical Size",
     "The disk's full declared capacity — what the guest sees. A 100 GB disk counts as 100 GB here even when it's only "
     "partially written. For ASIF disks this is the configured max capacity (read from the VM's config); for raw sparse "
     "images it's the file's declared length."},
    {"Size",
     "Physical bytes actually on disk (what `du` reports) — sparse/ASIF disks only consume what's been written, so this "
     "is usually far smaller than the Logical Size. Over-counts blocks shared between APFS clones (e.g. snapshots)."},
    {"Private Size",
     "What you'd actually reclaim by deleting this bundle. Blocks shared with another file (via APFS cloning) don't "
     "count here — only this bundle's exclusive on-disk footprint. Physical − Private per row is the disk you got back "
     "via APFS sharing."},
}};

}  // namespace corvane::app
