/*
 * Turns one folder into a sorted list of classified entries. The scan lists the top level, hands
 * each item to the builder for its kind, sorts the result and adds the volume's capacity. The
 * Templates folder is the one folder whose items become entries of their own, one level down and
 * through the same bundle builder and sort. Failures become values instead of errors: an
 * unreadable folder gives a flagged scan, an unreadable configuration a damaged entry.
 * Cancellation is checked between items, so a cancelled scan returns a partial list that looks
 * complete.
 */
#include "app/library/storage_scan.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/volume_capacity.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

// Lies below every real size or count, so an entry without a value stays distinct from one
// measured at 0.
constexpr std::int64_t kAbsentSortValue = std::numeric_limits<std::int64_t>::min();

// One listed item: its URL and whether it is a folder (a link is not).
struct ListedItem {
    fs::path url;
    bool isDirectory = false;
};

// The folder's direct contents, hidden items left out, in the order the
// folder lists them; none when it can't be listed.
std::optional<std::vector<ListedItem>> listFolder(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator items(folder, error);
    if (error) return std::nullopt;
    std::vector<ListedItem> listed;
    for (auto it = items; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        const std::string name = it->path().filename().string();
        // The empty test comes first because front() needs at least one character. A leading dot
        // marks a hidden item such as ".DS_Store".
        if (name.empty() || name.front() == '.') continue;
        std::error_code typeError;
        // symlink_status looks at the link itself, so a link to a folder is no directory here, and
        // one named like a bundle ends up as an `other` entry. An item whose type can't be read is
        // treated the same way.
        const fs::file_status status = it->symlink_status(typeError);
        listed.push_back({it->path(), !typeError && fs::is_directory(status)});
    }
    return listed;
}

bool hasExtension(const fs::path& item, std::string_view extension)
{
    const std::string text = item.extension().string();
    // The path's extension includes its dot: "a.corvane" gives ".corvane", 8 characters against 7
    // + 1. The length test must come first, since compare from position 1 throws on the empty text
    // of an item without an extension. Case counts, so "a.Corvane" doesn't match.
    return text.size() == extension.size() + 1 && text.compare(1, std::string::npos, extension) == 0;
}

StorageEntry otherEntry(const ListedItem& item)
{
    StorageEntry entry;
    entry.url = item.url;
    entry.fileName = item.url.filename().string();
    entry.displayName = entry.fileName;
    entry.kind = StorageEntry::Kind::other;
    entry.isDirectory = item.isDirectory;
    return entry;
}

int scanGroup(StorageEntry::Kind kind)
{
    switch (kind) {
    case StorageEntry::Kind::vm:
    case StorageEntry::Kind::templateBundle: return 0;
    case StorageEntry::Kind::templatesFolder: return 1;
    case StorageEntry::Kind::damaged:
    case StorageEntry::Kind::other: return 2;
    }
    // Reached only by a value outside the enumerators; every named kind returns above.
    return 2;
}

void sortInScanOrder(std::vector<StorageEntry>& entries)
{
    // Names that differ only in case compare as equal, and the stable sort keeps them in the order
    // of the listing. std::sort would leave their order open.
    std::stable_sort(entries.begin(), entries.end(), &StorageEntry::scanOrder);
}

StorageScan unreadableScan(const fs::path& locationURL)
{
    StorageScan result;
    result.locationURL = locationURL;
    result.scannedAt = Date::now();
    result.unreadable = true;
    return result;
}

}  // namespace

std::vector<StorageEntry> StorageEntry::allEntries() const
{
    // The first element is a full copy, so it still carries its children, which then appear a
    // second time as elements of their own. A Templates folder with three items gives 4 elements.
    std::vector<StorageEntry> all{*this};
    if (children)
        for (const auto& child : *children) {
            auto below = child.allEntries();
            all.insert(all.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
        }
    return all;
}

std::string StorageEntry::kindLabel() const
{
    switch (kind) {
    case Kind::vm: return "VM";
    case Kind::templateBundle: return "Template";
    case Kind::damaged: return "Damaged";
    case Kind::templatesFolder: return "Templates";
    // isDirectory is set for `other` entries alone. Bundles and the Templates folder leave it
    // false although they are folders, so kind has to be looked at first.
    case Kind::other: return isDirectory ? "Folder" : "File";
    }
    return "File";
}

std::int64_t StorageEntry::apparentSortValue() const { return sizes ? sizes->apparentBytes : kAbsentSortValue; }
std::int64_t StorageEntry::allocatedSortValue() const { return sizes ? sizes->allocatedBytes : kAbsentSortValue; }
std::int64_t StorageEntry::privateSortValue() const { return sizes ? sizes->privateBytes : kAbsentSortValue; }
std::int64_t StorageEntry::snapshotCountSortValue() const { return snapshotCount.value_or(kAbsentSortValue); }

bool StorageEntry::scanOrder(const StorageEntry& a, const StorageEntry& b)
{
    const int groupA = scanGroup(a.kind);
    const int groupB = scanGroup(b.kind);
    if (groupA != groupB) return groupA < groupB;
    // Equal names give false in both directions, as the sort requires; "<=" would break its
    // ordering rule.
    return platform::localizedCaseInsensitiveCompare(a.displayName, b.displayName) < 0;
}

StorageScan::Usage& StorageScan::Usage::operator+=(const Usage& other)
{
    apparent += other.apparent;
    allocated += other.allocated;
    privateBytes += other.privateBytes;
    return *this;
}

StorageScan StorageScan::scan(const fs::path& locationURL)
{
    std::error_code error;
    // Unlike the check on listed items, this one follows links, so a location may itself be a link
    // to a folder. A missing path gives false through the error code instead of throwing.
    if (!fs::is_directory(locationURL, error)) return unreadableScan(locationURL);
    const auto listed = listFolder(locationURL);
    if (!listed) return unreadableScan(locationURL);

    StorageScan result;
    result.locationURL = locationURL;
    for (const auto& item : *listed) {
        // Leaves the loop but not the function: the items so far are still sorted and returned
        // with unreadable false. The caller has to know that it cancelled the task.
        if (dispatch::isCancelled()) break;
        // Plain files are sorted out first, so a file named "x.corvane" or "Templates" never
        // reaches the folder builders. A folder named "Templates.corvane" is taken by its
        // extension and becomes a bundle.
        if (!item.isDirectory) result.entries.push_back(otherEntry(item));
        else if (hasExtension(item.url, kBundleExtension)) result.entries.push_back(bundleEntry(item.url));
        else if (item.url.filename() == kTemplatesFolderName) result.entries.push_back(templatesFolderEntry(item.url));
        else result.entries.push_back(otherEntry(item));
    }
    sortInScanOrder(result.entries);
    // statvfs answers both or neither.
    result.volumeTotalBytes = platform::totalCapacity(locationURL);
    if (result.volumeTotalBytes) result.volumeFreeBytes = platform::availableCapacityForImportantUsage(locationURL);
    result.scannedAt = Date::now();
    result.unreadable = false;
    return result;
}

StorageEntry StorageScan::bundleEntry(const fs::path& bundle)
{
    StorageEntry entry;
    entry.url = bundle;
    entry.fileName = bundle.filename().string();
    std::optional<VMConfig> config;
    if (const auto bytes = platform::tryReadFile(bundle / "config.json")) {
        try {
            // When parsing throws, the assignment doesn't happen and config stays empty, just as
            // when the file can't be read. Both cases end in the damaged branch.
            config = readVMConfigJSON(*bytes);
        } catch (const std::exception&) {
        }
    }
    if (!config) {
        entry.kind = StorageEntry::Kind::damaged;
        entry.displayName = entry.fileName;
        // Returns before the snapshots are counted, so a damaged bundle has no count even if its
        // snapshots folder holds some.
        return entry;
    }
    std::int64_t snapshots = 0;
    // A snapshots folder that is missing or can't be listed leaves the count at 0. Folders ending
    // in ".tmp" are skipped: "first", "second" and "capturing.tmp" give 2.
    if (const auto listed = listFolder(bundle / "snapshots"))
        for (const auto& item : *listed)
            if (item.isDirectory && !hasExtension(item.url, "tmp")) ++snapshots;
    entry.displayName = config->name;
    entry.kind = config->isTemplate ? StorageEntry::Kind::templateBundle : StorageEntry::Kind::vm;
    entry.snapshotCount = snapshots;
    return entry;
}

StorageEntry StorageScan::templatesFolderEntry(const fs::path& folder)
{
    std::vector<StorageEntry> children;
    // A Templates folder that can't be listed is treated as an empty one. value_or returns the
    // vector by value, and the loop keeps that temporary alive while it runs.
    for (const auto& item : listFolder(folder).value_or(std::vector<ListedItem>{})) {
        if (dispatch::isCancelled()) break;
        // Other folders are not entered, not even one that is again named "Templates", so the tree
        // ends one level below this entry.
        if (item.isDirectory && hasExtension(item.url, kBundleExtension)) children.push_back(bundleEntry(item.url));
        else children.push_back(otherEntry(item));
    }
    sortInScanOrder(children);
    StorageEntry entry;
    entry.url = folder;
    entry.fileName = folder.filename().string();
    entry.displayName = entry.fileName;
    entry.kind = StorageEntry::Kind::templatesFolder;
    if (!children.empty()) entry.children = std::move(children);
    return entry;
}

}  // namespace corvane::app
