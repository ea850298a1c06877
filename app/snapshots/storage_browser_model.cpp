/*
 * Turns the result of a storage scan into what a browser window shows: filtered and sorted rows,
 * cell and footer texts, and the state of the content area. The search text is trimmed and
 * case-folded once, then one recursive pass drops entries, sorts each level and builds rows. Rows
 * point into the scan's entries, so the scan must outlive them and stay unmodified; the functions
 * that return entries copy them out of those rows. Sorting works on a table of numbers and goes
 * back to the strings on ties. The functions keep no state between calls.
 */
#include "app/snapshots/storage_browser_model.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/foundation/date_format.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

namespace {

using Kind = StorageEntry::Kind;

bool isASCII(std::string_view text)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as below 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The type text of an entry without making a string (kindLabel's words).
std::string_view kindText(const StorageEntry& entry)
{
    // `other` leaves the switch, so its text comes from whether the entry is a directory.
    switch (entry.kind) {
    case Kind::vm: return "VM";
    case Kind::templateBundle: return "Template";
    case Kind::damaged: return "Damaged";
    case Kind::templatesFolder: return "Templates";
    case Kind::other: break;
    }
    return entry.isDirectory ? "Folder" : "File";
}

// Whether `text` holds `foldedQuery` (already folded), without regard to
// case; ASCII text is compared in place.
bool holdsFolded(std::string_view text, const std::string& foldedQuery)
{
    // An empty query matches any text, so callers need no special case for a blank search.
    if (foldedQuery.empty()) return true;
    if (!isASCII(text)) return platform::caseFolded(text).find(foldedQuery) != std::string::npos;
    // Lowers A to Z alone, which is enough because the text is known to be ASCII here. It is
    // applied to the text side only; the query must arrive folded, or its capitals would match
    // nothing.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), foldedQuery.begin(), foldedQuery.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// A kept entry, by reference, with the texts its sort keys compare (a
// composed copy only for text that isn't ASCII) and what replaces its
// children; the rows are copied once, after the sort.
struct SortItem {
    const StorageEntry* entry;
    std::string_view name;
    // -1: the entry's own children; else the slot of what replaces them.
    int children = -1;
};

// The composed names of text that isn't ASCII (kept where they are while
// the views point at them) and the filtered children that replace an
// entry's.
struct SortSpace {
    // A deque, because adding at its end leaves earlier strings where they are. A growing vector
    // would move them, and views into short strings, which keep their characters inside the
    // object, would dangle.
    std::deque<std::string> composed;
    // An empty optional in a slot means the entry had children but is shown without any.
    std::vector<std::optional<std::vector<StorageRow>>> children;
};

// Sets the name that is compared. Composing makes two spellings of the same accented letter, one
// code point or letter plus combining mark, compare equal. The view points into the entry or into
// `space`, so both must outlive the item.
void prepare(SortItem& item, SortSpace& space)
{
    if (isASCII(item.entry->displayName)) {
        item.name = item.entry->displayName;
    } else {
        item.name = space.composed.emplace_back(platform::nfcNormalized(item.entry->displayName));
    }
}

std::int64_t numericValue(const StorageEntry& entry, StorageColumn column)
{
    switch (column) {
    case StorageColumn::logicalSize: return entry.apparentSortValue();
    case StorageColumn::size: return entry.allocatedSortValue();
    case StorageColumn::privateSize: return entry.privateSortValue();
    case StorageColumn::snapshots: return entry.snapshotCountSortValue();
    // The text columns have no number; 0 makes them tie if they ever get here.
    default: return 0;
    }
}

// Negative, zero or positive as `a` sorts before, with or after `b` on one key.
int compareOn(const SortItem& a, const SortItem& b, StorageColumn column)
{
    switch (column) {
    // Compares bytes as unsigned values, so case counts: "Zeta" sorts before "alpha". `textPrefix`
    // relies on this same order.
    case StorageColumn::name: return a.name.compare(b.name);
    case StorageColumn::kind: return kindText(*a.entry).compare(kindText(*b.entry));
    default: {
        const auto x = numericValue(*a.entry, column);
        const auto y = numericValue(*b.entry, column);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    }
}

// Compares one pair directly, key by key. It must rank entries as `sortKept` does with its table;
// a change to the order in one belongs in the other too.
bool comesBefore(const SortItem& a, const SortItem& b, const StorageSortOrder& order)
{
    for (const auto& key : order) {
        const int result = compareOn(a, b, key.column);
        if (result != 0) return key.ascending ? result < 0 : result > 0;
    }
    // Equal on every key, or no keys at all: neither comes before the other, as a strict ordering
    // requires.
    return false;
}

// Judges the entry alone, without its children. The kind filter and the query must both let it
// through; the query may match the shown name, the file name or the kind's text, so "templ" finds
// every template bundle.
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
    return holdsFolded(entry.displayName, foldedQuery) || holdsFolded(entry.fileName, foldedQuery) ||
           holdsFolded(kindText(entry), foldedQuery);
}

// A key's value as an unsigned number that orders as the key does: a
// text's first eight bytes, big-endian (so numbers order as the bytes do,
// with ties settled on the whole text), or a signed number moved into the
// unsigned range. Descending keys are complemented.
std::uint64_t textPrefix(std::string_view text)
{
    // Short text is padded with zero bytes: "VM" gives 0x564D000000000000. "Template" and
    // "Templates" share one prefix, so equal prefixes don't prove equal texts and the caller has
    // to compare further.
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return prefix;
}

std::uint64_t orderedNumber(std::int64_t value)
{
    // Flipping the top bit puts negative values below the others: -1 becomes 0x7FFFFFFFFFFFFFFF
    // and 0 becomes 0x8000000000000000. Without it, -1 would sort above every positive size.
    return static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
}

// The first sort key of a kept entry, with the entry's place among them.
struct Pair {
    std::uint64_t first;
    std::uint32_t index;
};

// From this many entries on, the first key is sorted by radix.
constexpr std::size_t kRadixSortFrom = 256;

// Sorts by `first`, stably: one counting pass per byte (least significant
// first), skipping a byte that is the same in every key.
void radixSortByFirst(std::vector<Pair>& pairs)
{
    const std::size_t count = pairs.size();
    // All eight tallies come from one read of the data. They stay right through the later passes,
    // since moving pairs about doesn't change how often a byte value occurs.
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (const auto& pair : pairs)
        for (std::size_t digit = 0; digit < 8; ++digit) ++counts[digit][(pair.first >> (8 * digit)) & 0xff];
    std::vector<Pair> buffer(count);
    Pair* from = pairs.data();
    Pair* to = buffer.data();
    for (std::size_t digit = 0; digit < 8; ++digit) {
        auto& starts = counts[digit];
        // If the first pair's byte value accounts for every pair, this pass would move nothing.
        // Small sizes share their high bytes, so several passes usually fall away.
        if (starts[(from[0].first >> (8 * digit)) & 0xff] == count) continue;
        // Turns counts into the first free position of each byte value: counts 2, 0, 3 become
        // starts 0, 2, 2.
        std::uint32_t sum = 0;
        for (auto& slot : starts) {
            const std::uint32_t here = slot;
            slot = sum;
            sum += here;
        }
        // Reading front to back and advancing the start after each write keeps pairs with the same
        // byte in their order. Later passes depend on that to preserve what earlier ones sorted.
        for (std::size_t i = 0; i < count; ++i) to[starts[(from[i].first >> (8 * digit)) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    // Each pass that ran swapped the two buffers, so after an odd number of them the result lies
    // in `buffer` and must be copied back.
    if (from != pairs.data()) std::copy(from, from + count, pairs.data());
}

// Sorts by the order's keys, each worked out once per entry into one
// contiguous table of numbers: the sort moves 16-byte pairs of the first
// key and an index, and looks further (the later keys, a text past its
// first eight bytes) only on a tie. A large location's sort then stays in
// the processor's cache instead of chasing every entry's strings, so its
// cost grows with the entries nearly as a copy of them does. The index
// settles the last tie, which keeps equal entries in their listed order.
void sortKept(std::vector<SortItem>& kept, const StorageSortOrder& order, SortSpace& space)
{
    // Needs at least one key, because the first column of the table is read for every entry;
    // `filterFolded` checks this before the call.
    const std::size_t count = kept.size();
    const std::size_t keys = order.size();
    // Names are composed only when a key compares them; sorting by size alone skips that work.
    bool needsNames = false;
    for (const auto& key : order) needsNames = needsNames || key.column == StorageColumn::name;
    if (needsNames)
        for (auto& item : kept) prepare(item, space);
    const auto textOf = [&](std::size_t i, StorageColumn column) -> std::string_view {
        return column == StorageColumn::name ? kept[i].name : kindText(*kept[i].entry);
    };
    const auto isText = [&](std::size_t k) {
        return order[k].column == StorageColumn::name || order[k].column == StorageColumn::kind;
    };
    // One row per entry, one number per key: key k of entry i is at i * keys + k.
    std::vector<std::uint64_t> table(count * keys);
    for (std::size_t k = 0; k < keys; ++k) {
        const auto column = order[k].column;
        // Complementing reverses unsigned order, so a descending key can still be compared with a
        // plain `<`. Of 3 and 5, the complement of 5 is the smaller, which puts 5 first.
        const std::uint64_t flip = order[k].ascending ? 0 : ~std::uint64_t{0};
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t value =
                isText(k) ? textPrefix(textOf(i, column)) : orderedNumber(numericValue(*kept[i].entry, column));
            table[i * keys + k] = value ^ flip;
        }
    }
    std::vector<Pair> pairs(count);
    for (std::size_t i = 0; i < count; ++i) pairs[i] = {table[i * keys], static_cast<std::uint32_t>(i)};
    // Starts again at the first key although its numbers are equal, because equal prefixes may
    // hide a difference after the eighth byte.
    const auto tieBroken = [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < keys; ++k) {
            const auto x = table[a * keys + k];
            const auto y = table[b * keys + k];
            if (x != y) return x < y;
            if (isText(k)) {
                const int result = textOf(a, order[k].column).compare(textOf(b, order[k].column));
                // The strings aren't complemented as the table is, so the direction has to be
                // applied here by hand.
                if (result != 0) return order[k].ascending ? result < 0 : result > 0;
            }
        }
        // Distinct indexes make the order total, which is why the unstable `std::sort` still gives
        // a stable result.
        return a < b;
    };
    const auto before = [&](const Pair& a, const Pair& b) {
        if (a.first != b.first) return a.first < b.first;
        return tieBroken(a.index, b.index);
    };
    if (count < kRadixSortFrom) {
        std::sort(pairs.begin(), pairs.end(), before);
    } else {
        // By the first key in linear time, equal keys left in their listed
        // order; then each run of equal first keys by the whole order.
        radixSortByFirst(pairs);
        // Finds each run of equal first keys as [start, end). A run of one is already in place;
        // longer ones are sorted by the remaining criteria.
        for (std::size_t start = 0; start < count;) {
            std::size_t end = start + 1;
            while (end < count && pairs[end].first == pairs[start].first) ++end;
            if (end - start > 1) std::sort(pairs.begin() + start, pairs.begin() + end, before);
            start = end;
        }
    }
    std::vector<SortItem> sorted;
    sorted.reserve(count);
    // `kept` is read by original index, so the reordered items go into a second vector rather than
    // over the one being read.
    for (const auto& pair : pairs) sorted.push_back(kept[pair.index]);
    kept = std::move(sorted);
}

// A template so that it takes both a vector of entries and a vector of references to them. The
// loop below binds either to a `const StorageEntry&`, so the stored pointers lead to the entries
// themselves, not to the temporary list of references.
template <class Entries>
std::vector<StorageRow> filterFolded(const Entries& entries, const std::string& foldedQuery,
                                     StorageKindFilter filter, const StorageSortOrder& order)
{
    std::vector<SortItem> kept;
    kept.reserve(std::size(entries));
    SortSpace space;
    for (const StorageEntry& entry : entries) {
        if (entry.children) {
            // Children go first, filtered and sorted by the same rules, because a parent stays if
            // any child does, even when it doesn't match itself. For the query "web", a folder
            // "Projects" holding "web1" and "db" is kept with "web1" alone.
            auto children = filterFolded(*entry.children, foldedQuery, filter, order);
            if (!children.empty()) {
                kept.push_back({&entry, {}, static_cast<int>(space.children.size())});
                space.children.emplace_back(std::move(children));
            } else if (passesFolded(entry, foldedQuery, filter)) {
                // Kept for itself: a plain row without its children.
                kept.push_back({&entry, {}, static_cast<int>(space.children.size())});
                // Stored as no children rather than an empty list, so the row doesn't pass for one
                // that has a list of them.
                space.children.emplace_back(std::nullopt);
            }
        } else if (passesFolded(entry, foldedQuery, filter)) {
            kept.push_back({&entry, {}, -1});
        }
    }
    // An empty order keeps the entries as listed.
    if (!order.empty() && kept.size() > 1) sortKept(kept, order, space);
    // Lifts a Templates folder to the top, whatever the sort order, if at least one template
    // bundle among its children was kept. The partition is stable, so the sorted order holds
    // within both groups. It has to run before the rows are built, as that step moves the child
    // lists out of `space`.
    if (filter == StorageKindFilter::all)
        std::stable_partition(kept.begin(), kept.end(), [&](const SortItem& item) {
            if (item.entry->kind != Kind::templatesFolder || item.children < 0) return false;
            const auto& children = space.children[static_cast<std::size_t>(item.children)];
            return children && std::any_of(children->begin(), children->end(), [](const StorageRow& child) {
                       return child.entry->kind == Kind::templateBundle;
                   });
        });
    std::vector<StorageRow> rows;
    rows.reserve(kept.size());
    for (const auto& item : kept) {
        // -1 is given only to entries that have no children, so there is nothing to carry over.
        if (item.children < 0) rows.push_back({item.entry, std::nullopt});
        else rows.push_back({item.entry, std::move(space.children[static_cast<std::size_t>(item.children)])});
    }
    return rows;
}

// The rows' entries as values: each without the children the scan gave it,
// then with those the filter kept.
std::vector<StorageEntry> entriesOf(const std::vector<StorageRow>& rows)
{
    std::vector<StorageEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        // Without children the whole entry can be copied. Otherwise the fields are copied one by
        // one, so that a large subtree isn't duplicated just to be replaced; a field added to
        // `StorageEntry` must be added here as well.
        if (!row.entry->children) {
            entries.push_back(*row.entry);
            continue;
        }
        StorageEntry entry;
        entry.url = row.entry->url;
        entry.displayName = row.entry->displayName;
        entry.fileName = row.entry->fileName;
        entry.kind = row.entry->kind;
        entry.isDirectory = row.entry->isDirectory;
        entry.snapshotCount = row.entry->snapshotCount;
        entry.sizes = row.entry->sizes;
        // Left unset when the filter kept the entry without its children.
        if (row.children) entry.children = entriesOf(*row.children);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Must fold as `holdsFolded` folds the text: A to Z for ASCII, the platform's folding for the
// rest.
std::string foldedQueryOf(const std::string& query)
{
    if (!isASCII(query)) return platform::caseFolded(query);
    std::string folded = query;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

}  // namespace

// A click on the leading column flips its direction; a click on another moves it to the front,
// ascending, and keeps the rest as tie-breakers. From name ascending, size descending, a click on
// size gives size ascending, name ascending; a second click gives size descending, name ascending.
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
    // Holds any composed names, so it has to live until the comparison is done.
    SortSpace space;
    SortItem first{&a, {}, -1};
    SortItem second{&b, {}, -1};
    prepare(first, space);
    prepare(second, space);
    return comesBefore(first, second, order);
}

bool storageEntryPasses(const StorageEntry& entry, const std::string& query, StorageKindFilter filter)
{
    // The query isn't trimmed here, and an entry with matching children but no match of its own
    // fails, unlike in `filterFolded`.
    return passesFolded(entry, foldedQueryOf(query), filter);
}

std::vector<StorageEntry> filterStorageEntries(const std::vector<StorageEntry>& entries, const std::string& query,
                                               StorageKindFilter filter, const StorageSortOrder& order)
{
    return entriesOf(filterFolded(entries, foldedQueryOf(query), filter, order));
}

// The rows point into `scan`, so it must stay alive and unchanged while they are in use.
// `visibleStorageEntries` gives copies without that tie.
std::vector<StorageRow> visibleStorageRows(const StorageScan& scan, const std::string& searchText,
                                           StorageKindFilter filter, const StorageSortOrder& order)
{
    // A search of nothing but spaces becomes empty and so filters by kind alone.
    const std::string query = platform::trimmedWhitespace(searchText);
    if (filter != StorageKindFilter::templates) return filterFolded(scan.entries, foldedQueryOf(query), filter, order);
    // The Templates folder gives way to what it holds, in place.
    std::vector<std::reference_wrapper<const StorageEntry>> flattened;
    for (const auto& entry : scan.entries) {
        if (entry.kind != Kind::templatesFolder) {
            flattened.emplace_back(entry);
        } else if (entry.children) {
            for (const auto& child : *entry.children) flattened.emplace_back(child);
        }
    }
    return filterFolded(flattened, foldedQueryOf(query), filter, order);
}

std::vector<StorageEntry> visibleStorageEntries(const StorageScan& scan, const std::string& searchText,
                                                StorageKindFilter filter, const StorageSortOrder& order)
{
    return entriesOf(visibleStorageRows(scan, searchText, filter, order));
}

StorageContent storageContent(const StorageScan* scan, bool isScanning)
{
    // An existing result wins over `isScanning`, so the table stays up during a rescan; the
    // scanning state appears when there is no result yet.
    if (scan && !scan->unreadable) return scan->entries.empty() ? StorageContent::emptyLocation : StorageContent::table;
    if (scan) return StorageContent::unreadable;
    return isScanning ? StorageContent::scanning : StorageContent::nothing;
}

// A null scan gives false.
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
    // While a scan runs the time of the previous one is withheld, even if its result is still
    // there.
    if (!scan || isScanning) return std::nullopt;
    return "Scanned " + platform::formatRelativeDateAbbreviated(scan->scannedAt, now);
}

std::string storageByteText(std::int64_t bytes) { return platform::formatByteCount(bytes); }

std::string storageSizeCellText(const StorageEntry& entry, StorageColumn column)
{
    // Sizes not measured yet show as an ellipsis, whichever column is asked for.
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
    // A second line that repeats the name would say nothing, so it is left out.
    if (entry.fileName == entry.displayName) return std::nullopt;
    return entry.fileName;
}

StorageSnapshotsCell storageSnapshotsCell(const StorageEntry& entry)
{
    StorageSnapshotsCell cell;
    // A missing count and a count of zero are treated alike. VMs and templates then get a dash,
    // while other kinds keep the cell as constructed.
    if (entry.snapshotCount && *entry.snapshotCount >= 1) {
        const std::string count = std::to_string(*entry.snapshotCount);
        if (entry.sizes) {
            cell.kind = StorageSnapshotsCell::Kind::measured;
            cell.firstLine = count + " · " + storageByteText(entry.sizes->snapshotApparentBytes);
            cell.secondLine = storageByteText(entry.sizes->snapshotPrivateBytes) + " on disk";
        } else {
            cell.kind = StorageSnapshotsCell::Kind::unmeasured;
            // The count is known before the sizes are: three snapshots read "3 · …" until they are
            // measured.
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
    // Explicit items take precedence, and the selection serves only when there are none. Coming
    // from a set, the paths are sorted and free of duplicates.
    const auto& chosen = items.empty() ? selection : items;
    return {chosen.begin(), chosen.end()};
}

std::optional<std::string> storageRevealTitle(std::size_t targets)
{
    // No title for zero targets, leaving the caller nothing to offer.
    if (targets == 0) return std::nullopt;
    if (targets == 1) return "Reveal in Finder";
    return "Reveal " + std::to_string(targets) + " Items in Finder";
}

// Sums over the scan itself, not the visible rows, so a search or kind filter doesn't change the
// footer.
StorageTotals storageTotals(const StorageScan& scan)
{
    StorageTotals totals;
    for (const auto& top : scan.entries) {
        for (const auto& entry : top.allEntries()) {
            switch (entry.kind) {
            // Goes on to the next entry of the loop, not just out of the switch, so the folder
            // adds neither to a count nor to the bytes.
            case Kind::templatesFolder: continue;
            case Kind::damaged: ++totals.damagedCount; break;
            case Kind::templateBundle: ++totals.templateCount; break;
            case Kind::vm: ++totals.vmCount; break;
            case Kind::other: ++totals.otherCount; break;
            }
            // An unmeasured entry is counted but adds no bytes, so the sums can grow as sizes come
            // in.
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
    // VMs and templates are listed even at zero, as "0 VMs"; the damaged and other groups appear
    // from one entry on.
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
    // With 100 GB physical and 60 GB private, 40 GB is reported as saved. A difference of zero or
    // less leaves the phrase out.
    const std::int64_t saved = totals.physicalBytes - totals.privateBytes;
    if (saved >= 1) text += " · saved " + storageByteText(saved) + " via APFS cloning";
    // The volume part needs both figures; with either missing it is omitted.
    if (scan.volumeFreeBytes && scan.volumeTotalBytes)
        text += " · " + storageByteText(*scan.volumeFreeBytes) + " free of " + storageByteText(*scan.volumeTotalBytes);
    return text;
}

// The outer braces are for `std::array`, the inner ones for the plain array it wraps. Adjacent
// string literals join into one text, so each piece must carry its own space at the break.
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
