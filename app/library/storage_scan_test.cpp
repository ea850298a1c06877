/*
 * Runs the scan on real folders in a temporary directory and compares the entries it returns. Each
 * test gets a fresh directory, fills it with bundles, files and folders, and then checks kinds,
 * names, order and the values that must be absent. One test calls the sort comparison directly on
 * entries made by hand. Another runs the scan and the measurement inside a task that is already
 * cancelled, with a helper that drives the main loop.
 */
#include "app/library/storage_scan.h"

#include <chrono>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "app/library/storage_test_bundles.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing::bundleConfig;
using testing::writeBundle;
using testing::writeText;
using Kind = StorageEntry::Kind;

std::vector<std::string> names(const std::vector<StorageEntry>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.displayName);
    return result;
}

// The reference points into the scan, so it is valid only while that scan lives and its entries
// are unchanged.
const StorageEntry& entryNamed(const StorageScan& scan, const std::string& fileName)
{
    for (const auto& entry : scan.entries)
        if (entry.fileName == fileName) return entry;
    ADD_FAILURE() << "no entry " << fileName;
    // Static, so the returned reference stays valid after the reported failure and the test can go
    // on.
    static const StorageEntry none;
    return none;
}

// The scanned folder is a subfolder of the temporary directory, which leaves room beside it for
// paths that must not be valid locations.
struct StorageScanTest : ::testing::Test {
    corvane::testing::TempDir dir;
    fs::path location() const { return dir.path() / "VMs"; }
    StorageScanTest() { fs::create_directories(location()); }
};

TEST_F(StorageScanTest, AMissingLocationOrAFileIsUnreadable)
{
    // One path doesn't exist and the other is a plain file. Both fail the scan's directory test,
    // so they must give the same result, with the requested path kept in it.
    for (const fs::path& path : {dir.path() / "missing", dir.path() / "file"}) {
        SCOPED_TRACE(path.string());
        writeText(dir.path() / "file", "x");
        const StorageScan scan = StorageScan::scan(path);
        EXPECT_TRUE(scan.unreadable);
        EXPECT_TRUE(scan.entries.empty());
        EXPECT_EQ(scan.locationURL, path);
        EXPECT_EQ(scan.volumeTotalBytes, std::nullopt);
        EXPECT_EQ(scan.volumeFreeBytes, std::nullopt);
    }
}

TEST_F(StorageScanTest, TheTopLevelComesInScanOrder)
{
    writeBundle(location() / "alpha.corvane", bundleConfig("alpha", true));
    writeBundle(location() / "zeta.corvane", bundleConfig("zeta"));
    fs::create_directories(location() / "Templates");
    // An empty folder with the bundle extension has no config.json, which is enough to make it
    // damaged.
    fs::create_directories(location() / "bad.corvane");
    writeText(location() / "notes", "n");
    const StorageScan scan = StorageScan::scan(location());
    EXPECT_FALSE(scan.unreadable);
    // The template "alpha" comes before the VM "zeta" by name, since both kinds share the first
    // group. "bad.corvane" and "notes" share the last group and are also ordered by name.
    EXPECT_EQ(names(scan.entries), (std::vector<std::string>{"alpha", "zeta", "Templates", "bad.corvane", "notes"}));
    std::vector<Kind> kinds;
    for (const auto& entry : scan.entries) kinds.push_back(entry.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::templateBundle, Kind::vm, Kind::templatesFolder, Kind::damaged,
                                        Kind::other}));
    EXPECT_TRUE(scan.volumeTotalBytes.has_value());
    EXPECT_TRUE(scan.volumeFreeBytes.has_value());
    // The scan measures nothing, so sizes must be absent rather than zero.
    for (const auto& entry : scan.entries) EXPECT_EQ(entry.sizes, std::nullopt);
}

TEST_F(StorageScanTest, ScanOrderGroupsThenComparesNamesWithoutCase)
{
    // Sets just the two fields that the comparison reads.
    const auto entry = [](std::string name, Kind kind) {
        StorageEntry made;
        made.displayName = std::move(name);
        made.kind = kind;
        return made;
    };
    struct Case {
        StorageEntry a, b;
        bool aFirst;
    };
    // The first two rows pit a late name in an earlier group against "alpha" in a later one, so
    // the group must win. In the third, both kinds share a group, and "alpha" precedes "Beta"
    // although a byte comparison would put the capital first. The last two swap the same pair and
    // expect false both times, which makes the names equivalent.
    const Case cases[] = {
        {entry("zeta", Kind::vm), entry("alpha", Kind::templatesFolder), true},
        {entry("Zulu", Kind::templatesFolder), entry("alpha", Kind::damaged), true},
        {entry("alpha", Kind::other), entry("Beta", Kind::damaged), true},
        {entry("Beta", Kind::vm), entry("alpha", Kind::templateBundle), false},
        {entry("alpha", Kind::vm), entry("ALPHA", Kind::vm), false},
        {entry("ALPHA", Kind::vm), entry("alpha", Kind::vm), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.displayName + " / " + c.b.displayName);
        EXPECT_EQ(StorageEntry::scanOrder(c.a, c.b), c.aFirst);
    }
}

TEST_F(StorageScanTest, NamesThatDifferOnlyInCaseKeepTheListingsOrder)
{
    writeBundle(location() / "one.corvane", bundleConfig("Same"));
    writeBundle(location() / "two.corvane", bundleConfig("same"));
    writeBundle(location() / "three.corvane", bundleConfig("SAME"));
    std::vector<std::string> listed;
    // The order in which a directory is listed is unspecified, so the expected order is read from
    // the folder itself instead of being written down. The three names are equal without case, and
    // the sort must leave them as listed.
    for (const auto& item : fs::directory_iterator(location())) listed.push_back(item.path().filename().string());
    const StorageScan scan = StorageScan::scan(location());
    std::vector<std::string> scanned;
    for (const auto& entry : scan.entries) scanned.push_back(entry.fileName);
    EXPECT_EQ(scanned, listed);
}

TEST_F(StorageScanTest, ADamagedBundleIsNamedAfterItsFolder)
{
    // The snapshot folder is there on purpose: without a configuration the bundle is damaged, and
    // its snapshot count must stay absent instead of becoming 1.
    fs::create_directories(location() / "missing.corvane" / "snapshots" / "one");
    writeText(location() / "broken.corvane" / "config.json", "{ not json");
    const StorageScan scan = StorageScan::scan(location());
    ASSERT_EQ(scan.entries.size(), 2u);
    for (const auto& entry : scan.entries) {
        SCOPED_TRACE(entry.fileName);
        EXPECT_EQ(entry.kind, Kind::damaged);
        EXPECT_EQ(entry.displayName, entry.fileName);
        EXPECT_EQ(entry.snapshotCount, std::nullopt);
        EXPECT_EQ(entry.sizes, std::nullopt);
        EXPECT_EQ(entry.children, std::nullopt);
        EXPECT_EQ(entry.kindLabel(), "Damaged");
    }
    EXPECT_EQ(entryNamed(scan, "broken.corvane").displayName, "broken.corvane");
}

TEST_F(StorageScanTest, WhatCountsAsABundleOrTheTemplatesFolder)
{
    writeText(location() / "file.corvane", "not a folder");
    // The two spellings are separate folders only on a file system that tells case apart, which
    // the lookups below need. Neither equals "Templates" exactly, so both are ordinary folders.
    fs::create_directories(location() / "templates");
    fs::create_directories(location() / "TEMPLATES");
    // The extension decides before the name does, so this is a VM bundle and not the Templates
    // folder.
    writeBundle(location() / "Templates.corvane", bundleConfig("Odd"));
    writeText(location() / "Other" / "x", "x");
    const StorageScan scan = StorageScan::scan(location());
    const StorageEntry& file = entryNamed(scan, "file.corvane");
    EXPECT_EQ(file.kind, Kind::other);
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(file.kindLabel(), "File");
    for (const char* name : {"templates", "TEMPLATES", "Other"}) {
        const StorageEntry& folder = entryNamed(scan, name);
        EXPECT_EQ(folder.kind, Kind::other) << name;
        EXPECT_TRUE(folder.isDirectory) << name;
        EXPECT_EQ(folder.kindLabel(), "Folder");
    }
    EXPECT_EQ(entryNamed(scan, "Templates.corvane").kind, Kind::vm);

    corvane::testing::TempDir other;
    // The right name on a plain file is not enough, because the kind requires a folder.
    writeText(other.path() / "Templates", "a file");
    const StorageScan second = StorageScan::scan(other.path());
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].kind, Kind::other);
    EXPECT_FALSE(second.entries[0].isDirectory);
}

TEST_F(StorageScanTest, TheTemplatesFolderHoldsItsItemsAsChildren)
{
    fs::create_directories(location() / "Templates");
    StorageScan scan = StorageScan::scan(location());
    ASSERT_EQ(scan.entries.size(), 1u);
    EXPECT_EQ(scan.entries[0].kind, Kind::templatesFolder);
    EXPECT_EQ(scan.entries[0].children, std::nullopt);  // empty: absent, not an empty list
    EXPECT_EQ(scan.entries[0].kindLabel(), "Templates");

    writeBundle(location() / "Templates" / "ubuntu.corvane", bundleConfig("Ubuntu", true));
    // "Installers" is listed but not entered, so the bundle inside it must not turn up anywhere.
    fs::create_directories(location() / "Templates" / "Installers" / "deep.corvane");
    writeText(location() / "Templates" / ".hidden", "x");
    writeBundle(location() / "Templates" / "arch.corvane", bundleConfig("Arch", true));
    scan = StorageScan::scan(location());
    // Taken after the second scan was assigned; a reference into the first scan's entries would no
    // longer be valid.
    const StorageEntry& templates = scan.entries.at(0);
    ASSERT_TRUE(templates.children.has_value());
    // "Installers" would come before "Ubuntu" by name, but bundles form an earlier group. The
    // hidden file is left out, so three children remain.
    EXPECT_EQ(names(*templates.children), (std::vector<std::string>{"Arch", "Ubuntu", "Installers"}));
    EXPECT_EQ(templates.children->at(2).kind, Kind::other);
    EXPECT_TRUE(templates.children->at(2).isDirectory);
    EXPECT_EQ(templates.children->at(2).children, std::nullopt);
    const auto all = templates.allEntries();
    // The folder itself plus its three children.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, Kind::templatesFolder);
    EXPECT_EQ(all[1].displayName, "Arch");
}

TEST_F(StorageScanTest, SnapshotsCountOnlyPlainVisibleFolders)
{
    const fs::path bundle = writeBundle(location() / "debian.corvane", bundleConfig("Debian 13"));
    fs::create_directories(bundle / "snapshots" / "first");
    fs::create_directories(bundle / "snapshots" / "second");
    // Three of the five items must not count: this one for its extension, ".hidden" for its
    // leading dot, and "stray" because it is a file. That leaves 2.
    fs::create_directories(bundle / "snapshots" / "capturing.tmp");
    fs::create_directories(bundle / "snapshots" / ".hidden");
    writeText(bundle / "snapshots" / "stray", "x");
    writeBundle(location() / "bare.corvane", bundleConfig("Bare"));
    writeText(location() / ".DS_Store", "x");
    const StorageScan scan = StorageScan::scan(location());
    ASSERT_EQ(scan.entries.size(), 2u);
    const StorageEntry& debian = entryNamed(scan, "debian.corvane");
    EXPECT_EQ(debian.displayName, "Debian 13");
    EXPECT_EQ(debian.snapshotCount, 2);
    EXPECT_EQ(debian.kindLabel(), "VM");
    // A readable bundle without snapshots has a count of 0, unlike a damaged one, whose count is
    // absent.
    EXPECT_EQ(entryNamed(scan, "bare.corvane").snapshotCount, 0);
}

// Runs `work` inside a task that is cancelled before the work starts.
void inCancelledTask(std::function<void()> work)
{
    // Made before the task so that the body can hold it and cancel its own task. The body must not
    // start before the spawned handle is assigned; it is queued on the main queue, which this
    // function pumps only after the assignment.
    auto handle = std::make_shared<dispatch::TaskHandle>();
    bool done = false;
    // The lambda takes what it needs as parameters because a coroutine copies those into its
    // frame, whereas captures would live in the lambda object.
    auto body = [](std::shared_ptr<dispatch::TaskHandle> self, std::function<void()> work,
                   bool* done) -> asio::awaitable<void> {
        // Cancelling comes before the work, so the first cancellation check inside it already sees
        // the request.
        self->cancel();
        work();
        *done = true;
        // The body awaits nothing, so this statement is what makes the lambda a coroutine.
        co_return;
    };
    *handle = dispatch::spawn(dispatch::Queue::main(), body(handle, std::move(work), &done));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&done] { return done; }, std::chrono::seconds(20)));
}

TEST_F(StorageScanTest, ACancelledTaskEndsTheScanAndTheMeasurementEarly)
{
    writeBundle(location() / "one.corvane", bundleConfig("One"));
    writeBundle(location() / "two.corvane", bundleConfig("Two"));
    // Gives the bundle 5000 bytes to measure, so a size of 0 can't come from an empty folder.
    testing::writeText(location() / "one.corvane" / "disk.img", std::string(5000, 'd'));
    StorageScan scan;
    // Starts at ones, so the zeros below must come from the measurement and not from the initial
    // value.
    StorageEntry::Sizes sizes{1, 1, 1, 1, 1, 1};
    inCancelledTask([&] {
        scan = StorageScan::scan(location());
        // Made by hand because the cancelled scan returns no entry to measure.
        StorageEntry entry;
        entry.url = location() / "one.corvane";
        entry.kind = Kind::vm;
        sizes = StorageScan::measureBundle(entry);
    });
    // A scan cut short looks just like one of an empty location. Nothing in the result tells them
    // apart.
    EXPECT_FALSE(scan.unreadable);
    EXPECT_TRUE(scan.entries.empty());
    EXPECT_EQ(sizes.allocatedBytes, 0);
    EXPECT_EQ(sizes.snapshotApparentBytes, 0);
    // Outside a cancelled task the same calls see everything.
    EXPECT_EQ(StorageScan::scan(location()).entries.size(), 2u);
}

TEST_F(StorageScanTest, SortValuesOfAnUnmeasuredEntryAreTheSmallest)
{
    StorageEntry entry;
    EXPECT_EQ(entry.apparentSortValue(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(entry.snapshotCountSortValue(), std::numeric_limits<std::int64_t>::min());
    // The values follow the order of the fields: 1, 2 and 3 are the apparent, allocated and
    // private bytes. The last three belong to the snapshots and must not appear in the sort
    // values.
    entry.sizes = StorageEntry::Sizes{1, 2, 3, 4, 5, 6};
    // A count of 0 is a real value and must sort above an absent one.
    entry.snapshotCount = 0;
    EXPECT_EQ(entry.apparentSortValue(), 1);
    EXPECT_EQ(entry.allocatedSortValue(), 2);
    EXPECT_EQ(entry.privateSortValue(), 3);
    EXPECT_EQ(entry.snapshotCountSortValue(), 0);
}

}  // namespace
}  // namespace corvane::app
