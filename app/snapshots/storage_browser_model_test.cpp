/*
 * Checks the storage browser's pure functions on small scans built in memory, with no view
 * involved. The helpers entry, folder and sample build the scan's values, and names flattens a
 * result to indented strings, so an expectation reads like the rows on screen. Filter and sort
 * rules are checked through visibleStorageEntries, which trims, filters and sorts in one call; the
 * other tests call one function and compare its text or value. Several expectations depend on the
 * sizes, names and positions in sample, so a change there has to be followed through the filter,
 * sort and totals tests.
 */
#include "app/snapshots/storage_browser_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <unicode/locid.h>

namespace corvane::app {
namespace {

using Kind = StorageEntry::Kind;
using C = StorageColumn;

// The expected texts, such as "2.5 MB" and "5 min. ago", are US English forms, so ICU's default
// locale is set before each test instead of being taken from the machine. The setting is
// process-wide and stays in force after the test.
class StorageBrowserModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
};

// Builds an entry with just enough set for these tests. Without a file name the display name
// serves as both, which also means no subtitle. Without `allocated` the entry counts as not
// measured. With it, 300 gives 600 apparent, 300 allocated and 300 private bytes, so private and
// allocated totals always agree for these entries.
StorageEntry entry(std::string name, Kind kind, std::optional<std::int64_t> allocated = std::nullopt,
                   std::string fileName = "")
{
    StorageEntry e;
    e.displayName = name;
    e.fileName = fileName.empty() ? name : fileName;
    e.url = "/loc/" + e.fileName;
    e.kind = kind;
    // Only VMs and templates get a count; the other kinds keep it absent, which is what separates
    // an empty snapshots cell from a dash.
    if (kind == Kind::vm || kind == Kind::templateBundle) e.snapshotCount = 0;
    if (allocated) {
        StorageEntry::Sizes sizes;
        sizes.apparentBytes = *allocated * 2;
        sizes.allocatedBytes = *allocated;
        sizes.privateBytes = *allocated;
        e.sizes = sizes;
    }
    return e;
}

// The children are moved under /loc/Templates/ so that their URLs match their place. An empty list
// leaves `children` absent, giving a folder row with nothing to expand.
StorageEntry folder(std::vector<StorageEntry> children)
{
    StorageEntry e = entry("Templates", Kind::templatesFolder);
    e.isDirectory = true;
    for (auto& child : children) child.url = "/loc/Templates/" + child.fileName;
    if (!children.empty()) e.children = std::move(children);
    return e;
}

// Goes one level deep: children are indented by two spaces, and anything below them would not be
// listed.
std::vector<std::string> names(const std::vector<StorageEntry>& list)
{
    std::vector<std::string> out;
    for (const auto& e : list) {
        out.push_back(e.displayName);
        if (e.children)
            for (const auto& child : *e.children) out.push_back("  " + child.displayName);
    }
    return out;
}

// The entries are listed out of name order, so a result in order must come from the sort. Zulu has
// no size, and the measured ones add up to 613 bytes, which the totals test relies on.
StorageScan sample()
{
    StorageScan scan;
    scan.locationURL = "/loc";
    scan.entries = {
        entry("dev", Kind::vm, 300, "dev.corvane"),
        entry("Zulu", Kind::vm, std::nullopt, "Zulu.corvane"),
        folder({entry("ubuntu-base", Kind::templateBundle, 100, "ubuntu-base.corvane"),
                entry("debian-base", Kind::templateBundle, 200, "debian-base.corvane")}),
        entry("broken.corvane", Kind::damaged, 5),
        entry("notes.txt", Kind::other, 1),
        entry("vm-disks", Kind::other, 7),
    };
    // Index 5 is vm-disks. As a directory it gets another type than notes.txt, which the sort by
    // type below depends on.
    scan.entries[5].isDirectory = true;
    return scan;
}

TEST_F(StorageBrowserModelTest, KindAndTextFiltersRecurseAndTheTemplatesFolderLeadsUnderAll)
{
    const StorageScan scan = sample();
    struct Case {
        const char* name;
        const char* search;
        StorageKindFilter filter;
        std::vector<std::string> expected;
    };
    // Names compare by code point, so "Zulu" precedes "broken.corvane" because Z (0x5A) is below b
    // (0x62). In the ' vm ' case Zulu and dev match by their type alone, since neither their names
    // nor their file names contain "vm", while vm-disks matches by name. The 'templates' case
    // shows the folder without children because neither template matches the query.
    const Case cases[] = {
        {"all, by name, capitals first", "", StorageKindFilter::all,
         {"Templates", "  debian-base", "  ubuntu-base", "Zulu", "broken.corvane", "dev", "notes.txt", "vm-disks"}},
        {"vms", "", StorageKindFilter::vms, {"Zulu", "dev"}},
        {"templates: the folder gives way to its templates", "", StorageKindFilter::templates,
         {"debian-base", "ubuntu-base"}},
        {"' vm ' matches the VM type text and names", "  vm ", StorageKindFilter::all, {"Zulu", "dev", "vm-disks"}},
        {"'templates' keeps the folder for its type, unpinned", "templates", StorageKindFilter::all, {"Templates"}},
        {"a template's name keeps it inside the pinned folder", "UBUNTU", StorageKindFilter::all,
         {"Templates", "  ubuntu-base"}},
        {"the file name counts", "debian-base.corvane", StorageKindFilter::templates, {"debian-base"}},
        {"damaged only under all", "broken", StorageKindFilter::vms, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(visibleStorageEntries(scan, c.search, c.filter, kDefaultStorageSortOrder)), c.expected)
            << c.name;

    // Under vms a folder with children stays only for a VM among them.
    StorageScan nested;
    // box is not a VM itself, so it passes only through inner, and loose.txt is dropped from under
    // it. hollow has nothing to pass through and goes.
    auto box = entry("box", Kind::other);
    box.children = std::vector<StorageEntry>{entry("inner", Kind::vm), entry("loose.txt", Kind::other)};
    auto empty = entry("hollow", Kind::other);
    empty.children = std::vector<StorageEntry>{};
    nested.entries = {box, empty};
    EXPECT_EQ(names(visibleStorageEntries(nested, "", StorageKindFilter::vms, kDefaultStorageSortOrder)),
              (std::vector<std::string>{"box", "  inner"}));
    // An empty children list is a plain row, kept by its own test.
    const auto rows = visibleStorageEntries(nested, "hollow", StorageKindFilter::all, kDefaultStorageSortOrder);
    // An ASSERT, because the next line indexes the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].children.has_value());
}

TEST_F(StorageBrowserModelTest, SortsBySeveralKeysWithAbsentSizesLowest)
{
    const StorageScan scan = sample();
    // Zulu is the unmeasured one. Its absent size follows the direction of the key: first when
    // ascending, last when descending.
    const StorageSortOrder bySizeUp{{C::size, true}, {C::name, true}};
    EXPECT_EQ(names(visibleStorageEntries(scan, "", StorageKindFilter::vms, bySizeUp)),
              (std::vector<std::string>{"Zulu", "dev"}));
    const StorageSortOrder bySizeDown{{C::size, false}};
    EXPECT_EQ(names(visibleStorageEntries(scan, "", StorageKindFilter::vms, bySizeDown)),
              (std::vector<std::string>{"dev", "Zulu"}));
    // The type first, the name breaking ties in its own direction.
    const StorageSortOrder byKind{{C::kind, true}, {C::name, false}};
    EXPECT_EQ(names(visibleStorageEntries(scan, "", StorageKindFilter::all, byKind)),
              (std::vector<std::string>{"Templates", "  ubuntu-base", "  debian-base", "broken.corvane", "notes.txt",
                                        "vm-disks", "dev", "Zulu"}));

    // Header clicks: the first key, then its direction turns.
    StorageSortOrder order = kDefaultStorageSortOrder;
    order = storageSortOrderAfterClick(order, C::size);
    EXPECT_EQ(order, (StorageSortOrder{{C::size, true}, {C::name, true}}));
    order = storageSortOrderAfterClick(order, C::size);
    EXPECT_EQ(order, (StorageSortOrder{{C::size, false}, {C::name, true}}));
    // The name key is taken from second place and put in front, not added twice, and size keeps
    // the descending direction it had.
    order = storageSortOrderAfterClick(order, C::name);
    EXPECT_EQ(order, (StorageSortOrder{{C::name, true}, {C::size, false}}));

    // Canonically equivalent names compare equal, whatever their bytes.
    auto composed = entry("\u00e9t\u00e9", Kind::other);
    auto decomposed = entry("e\u0301te\u0301", Kind::other);
    // False both ways round is how a strict ordering says "equal"; a sort then leaves the two in
    // their listed order.
    EXPECT_FALSE(storageEntryComesBefore(composed, decomposed, kDefaultStorageSortOrder));
    EXPECT_FALSE(storageEntryComesBefore(decomposed, composed, kDefaultStorageSortOrder));
    // An absent size sorts as the smallest 64-bit value, hence below a measured size of 0.
    EXPECT_EQ(entry("x", Kind::vm).allocatedSortValue(), std::numeric_limits<std::int64_t>::min());
}

// A large location takes the sort's fast path; it must order exactly as the
// entries compare one pair at a time, equal entries in their listed order:
// names sharing long prefixes, names past eight bytes, names that are not
// ASCII, equal and absent sizes, negative-looking values, in both directions.
TEST_F(StorageBrowserModelTest, ALargeLocationSortsAsItsEntriesCompare)
{
    StorageScan scan;
    std::uint32_t seed = 7;
    // A small generator with a fixed seed, so a failure repeats on the next run. The unsigned
    // arithmetic wraps at 32 bits by definition.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const std::vector<std::string> stems{"vm-", "Build ", "build-server-", "\u00e9t\u00e9 ", "e\u0301te\u0301 ", "",
                                         "Zz", "vm-0"};
    for (int i = 0; i < 700; ++i) {
        const std::string name = stems[next() % stems.size()] + std::to_string(next() % 90);
        const Kind kind = next() % 5 == 0 ? Kind::other : Kind::vm;
        std::optional<std::int64_t> size;
        // About one entry in six stays unmeasured. The others reach at most 39 << 39, about
        // 2.1e13, so the doubled apparent size still fits 64 bits. Zero is possible too and must
        // not be mixed up with absent.
        if (next() % 6) size = static_cast<std::int64_t>(next() % 40) << (next() % 40);
        // Names repeat often, but the index in the file name makes every URL unique, so the URL
        // can show whether equal entries kept their listed order.
        auto item = entry(name, kind, size, name + "-" + std::to_string(i));
        if (kind == Kind::vm) item.snapshotCount = next() % 3;
        scan.entries.push_back(std::move(item));
    }
    // Orders with few distinct values, such as size alone or snapshots first, leave many ties and
    // so test the stability as much as the comparison.
    const StorageSortOrder orders[] = {
        {{C::name, true}},
        {{C::name, false}, {C::size, true}},
        {{C::size, false}, {C::name, true}},
        {{C::size, true}},
        {{C::kind, true}, {C::privateSize, false}, {C::name, true}},
        {{C::snapshots, false}, {C::logicalSize, true}},
    };
    for (const auto& order : orders) {
        std::vector<StorageEntry> expected = scan.entries;
        // The reference result: a stable sort with the public pairwise comparison. It can be
        // compared row by row because the scan holds no templates folder that would be pinned, and
        // the empty query under `all` keeps all 700 entries.
        std::stable_sort(expected.begin(), expected.end(), [&](const StorageEntry& a, const StorageEntry& b) {
            return storageEntryComesBefore(a, b, order);
        });
        const auto rows = visibleStorageEntries(scan, "", StorageKindFilter::all, order);
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(rows[i].url, expected[i].url) << "row " << i << " of the order starting with column "
                                                    << static_cast<int>(order.front().column);
    }
}

TEST_F(StorageBrowserModelTest, TheContentChoiceAndItsTexts)
{
    StorageScan scan;
    scan.locationURL = "/Volumes/VMs";
    EXPECT_EQ(storageContent(nullptr, false), StorageContent::nothing);
    EXPECT_EQ(storageContent(nullptr, true), StorageContent::scanning);
    // A scan at hand outranks a running one: the old result stays on screen while the next is
    // made. Only without a scan does `scanning` show.
    EXPECT_EQ(storageContent(&scan, true), StorageContent::emptyLocation);
    EXPECT_FALSE(storageFooterShown(&scan));
    scan.entries.push_back(entry("dev", Kind::vm));
    EXPECT_EQ(storageContent(&scan, false), StorageContent::table);
    EXPECT_TRUE(storageFooterShown(&scan));
    scan.unreadable = true;
    // `unreadable` outranks the entries for the content.
    EXPECT_EQ(storageContent(&scan, false), StorageContent::unreadable);
    EXPECT_TRUE(storageFooterShown(&scan)) << "the footer follows the entries";
    EXPECT_EQ(emptyLocationDescription("/Volumes/VMs"), "No VMs, templates, or other files at /Volumes/VMs.");
    EXPECT_EQ(unreadableLocationDescription("/Volumes/VMs"),
              "Corvane couldn't read /Volumes/VMs. The folder may be missing, or permission was denied.");
    EXPECT_EQ(storageWindowTitle(std::nullopt), "Storage");
    EXPECT_EQ(storageWindowTitle(std::string("Fast SSD")), "Fast SSD");
    EXPECT_EQ(storageWindowSubtitle(std::nullopt), "");
    EXPECT_EQ(storageWindowSubtitle(std::filesystem::path("/Volumes/VMs")), "/Volumes/VMs");

    // On a manual clock: the text is worked out from the time it is given.
    const Date now = Date::fromSecondsSince1970(1797595200);
    // 300 seconds back reads as 5 minutes; 3300 seconds later the distance is 3600, which turns
    // the unit to one hour.
    scan.scannedAt = now.addingSeconds(-300);
    EXPECT_EQ(storageScanTimeText(&scan, false, now), "Scanned 5 min. ago");
    EXPECT_EQ(storageScanTimeText(&scan, false, now.addingSeconds(3300)), "Scanned 1 hr. ago");
    EXPECT_EQ(storageScanTimeText(&scan, true, now), std::nullopt);
    EXPECT_EQ(storageScanTimeText(nullptr, false, now), std::nullopt);
}

TEST_F(StorageBrowserModelTest, CellsWordSizesSnapshotsNamesAndKinds)
{
    auto vm = entry("dev", Kind::vm, std::nullopt, "dev.corvane");
    EXPECT_EQ(storageSizeCellText(vm, C::size), "…");
    // A count of 0 gives the dash even though the sizes are missing, so nothing is announced as
    // still being measured.
    EXPECT_EQ(storageSnapshotsCell(vm).kind, StorageSnapshotsCell::Kind::dash);
    EXPECT_EQ(storageSnapshotsCell(vm).firstLine, "—");
    vm.snapshotCount = 3;
    EXPECT_EQ(storageSnapshotsCell(vm).kind, StorageSnapshotsCell::Kind::unmeasured);
    EXPECT_EQ(storageSnapshotsCell(vm).firstLine, "3 · …");
    // Six different values, so a cell that reads the wrong one shows a wrong text. The fourth,
    // 4,000,000, is the cell's "4 MB" and the sixth its "1.5 MB on disk"; the fifth appears in
    // none of the texts checked. Units are decimal: 12,000,000,000 bytes is "12 GB".
    StorageEntry::Sizes sizes{12'000'000'000, 2'500'000, 1'200'000, 4'000'000, 3'000'000, 1'500'000};
    vm.sizes = sizes;
    const auto cell = storageSnapshotsCell(vm);
    EXPECT_EQ(cell.kind, StorageSnapshotsCell::Kind::measured);
    EXPECT_EQ(cell.firstLine, "3 · 4 MB");
    EXPECT_EQ(cell.secondLine, "1.5 MB on disk");
    EXPECT_EQ(storageSizeCellText(vm, C::logicalSize), "12 GB");
    EXPECT_EQ(storageSizeCellText(vm, C::size), "2.5 MB");
    EXPECT_EQ(storageSizeCellText(vm, C::privateSize), "1.2 MB");
    EXPECT_EQ(storageNameCellSubtitle(vm), "dev.corvane");

    const auto file = entry("notes.txt", Kind::other, 1);
    EXPECT_EQ(storageSnapshotsCell(file).kind, StorageSnapshotsCell::Kind::empty);
    EXPECT_EQ(storageNameCellSubtitle(file), std::nullopt);
    EXPECT_EQ(storageSizeCellText(file, C::size), "1 bytes");

    EXPECT_EQ(storageKindColour(entry("a", Kind::vm)), ui::NamedColour::label);
    EXPECT_EQ(storageKindColour(entry("a", Kind::templateBundle)), ui::NamedColour::label);
    EXPECT_EQ(storageKindColour(entry("a", Kind::damaged)), ui::NamedColour::systemOrange);
    EXPECT_EQ(storageKindColour(folder({})), ui::NamedColour::secondaryLabel);
    EXPECT_EQ(storageKindColour(file), ui::NamedColour::secondaryLabel);
}

TEST_F(StorageBrowserModelTest, TheRevealMenuTakesTheClickedRowsElseTheSelection)
{
    const std::set<std::filesystem::path> selection{"/loc/a", "/loc/b"};
    EXPECT_EQ(storageRevealTargets({}, selection).size(), 2u);
    EXPECT_EQ(storageRevealTitle(2), "Reveal 2 Items in Finder");
    // A clicked row outside the selection replaces it; the two are not merged.
    EXPECT_EQ(storageRevealTargets({"/loc/c"}, selection), (std::vector<std::filesystem::path>{"/loc/c"}));
    EXPECT_EQ(storageRevealTitle(1), "Reveal in Finder");
    EXPECT_EQ(storageRevealTitle(storageRevealTargets({}, {}).size()), std::nullopt);
}

TEST_F(StorageBrowserModelTest, TotalsSkipTheTemplatesFolderAndTheFooterWordsWhatApplies)
{
    StorageScan scan = sample();
    // Zulu counts as a VM but adds no bytes. The folder itself is not counted, yet its two
    // templates are.
    const StorageTotals totals = storageTotals(scan);
    // Measured: dev 300, two templates 300, damaged 5, file 1, folder 7.
    EXPECT_EQ(totals, (StorageTotals{2, 2, 1, 2, 613, 613}));
    auto groups = storageFooterGroups(totals);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].count + " " + groups[0].label, "2 VMs");
    EXPECT_EQ(groups[1].count + " " + groups[1].label, "2 Templates");
    EXPECT_EQ(groups[2].count + " " + groups[2].label, "1 damaged");
    EXPECT_TRUE(groups[2].orange);
    EXPECT_EQ(groups[3].count + " " + groups[3].label, "2 other");

    StorageScan templatesOnly;
    // The VM and template groups stay even at zero, while the damaged and other groups disappear,
    // so two groups remain.
    templatesOnly.entries = {folder({entry("a", Kind::templateBundle), entry("b", Kind::templateBundle)})};
    groups = storageFooterGroups(storageTotals(templatesOnly));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].count + " " + groups[0].label, "0 VMs");
    EXPECT_EQ(groups[1].count + " " + groups[1].label, "2 Templates");
    StorageScan one;
    one.entries = {entry("dev", Kind::vm)};
    groups = storageFooterGroups(storageTotals(one));
    EXPECT_EQ(groups[0].count + " " + groups[0].label, "1 VM");
    EXPECT_EQ(groups[1].count + " " + groups[1].label, "0 Templates");

    // The saving is physical minus private: 6.5 GB less 4 GB gives 2.5 GB. It is left out below
    // when the two are equal.
    StorageTotals sized;
    sized.privateBytes = 4'000'000'000;
    sized.physicalBytes = 6'500'000'000;
    StorageScan volume;
    EXPECT_EQ(storageFooterSizeText(volume, sized), "4 GB on disk · saved 2.5 GB via APFS cloning");
    volume.volumeFreeBytes = 120'000'000'000;
    volume.volumeTotalBytes = 500'000'000'000;
    EXPECT_EQ(storageFooterSizeText(volume, sized),
              "4 GB on disk · saved 2.5 GB via APFS cloning · 120 GB free of 500 GB");
    sized.physicalBytes = sized.privateBytes;
    EXPECT_EQ(storageFooterSizeText(volume, sized), "4 GB on disk · 120 GB free of 500 GB");
    // The volume part needs both numbers; free space without a total drops the whole part.
    volume.volumeTotalBytes.reset();
    EXPECT_EQ(storageFooterSizeText(volume, sized), "4 GB on disk");

    EXPECT_EQ(kStorageExplainerItems[2].title, "Private Size");
    // The minus in the searched text is U+2212, not a hyphen, so the explanation has to keep that
    // character.
    EXPECT_NE(std::string(kStorageExplainerItems[2].explanation).find("Physical − Private"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
