/*
 * Runs a library against bundles written to real folders and pumps the queues until its state
 * settles. The first fixture records which entries of folder A had sizes at each change of the
 * scans, so the tests can read the order of publishing from that record. The second replaces the
 * library with one that counts status refreshes and has its watchers started, then reports folder
 * changes by direct call. The last goes through a real watcher, with timers moved by hand. Scans
 * run in the background, so a test must wait for the in-flight set to empty before it reads final
 * results.
 */
#include <algorithm>

#include "app/library/storage_test_fixture.h"
#include "platform/dispatch/clock.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Field = VMLibrary::Field;
using Kind = StorageEntry::Kind;

// What one observed write of the folder's scan showed: the URLs of the
// entries that carried sizes by then.
using Snapshot = std::vector<fs::path>;

struct StorageScanningTest : testing::StorageLibraryFixture {
    std::vector<Snapshot> writes;
    int listingWrites = 0;

    StorageScanningTest()
    {
        makeLibrary();
        // A notification names the field but not the folder. Once A has a listing, a step
        // published for folder B adds a snapshot of A too, so tests that count writes scan A
        // alone.
        library->observers().add([this](Field field) {
            if (field != Field::storageScans) return;
            const auto found = library->storageScans().find(folderA);
            if (found == library->storageScans().end()) return;
            Snapshot sized;
            for (const auto& top : found->second.entries)
                for (const auto& entry : top.allEntries())
                    if (entry.sizes) sized.push_back(entry.url);
            writes.push_back(sized);
        });
    }

    // Makes five top entries, Templates being one, and two templates inside it, which gives seven
    // sizes per full scan. The empty bad.corvane and the plain notes.txt are measured as well.
    // Files are created out of listing order, so the order has to come from the scan.
    void fillFolderA()
    {
        writeBundle(folderA / "zeta.corvane", "zeta");
        writeBundle(folderA / "alpha.corvane", "alpha", true);
        writeBundle(folderA / "Templates" / "base.corvane", "Base", true);
        writeBundle(folderA / "Templates" / "arch.corvane", "Arch", true);
        fs::create_directories(folderA / "bad.corvane");
        std::ofstream(folderA / "notes.txt") << "notes";
    }

    // A failed ASSERT returns from this helper but not from the test that called it, which goes on
    // with its next line.
    void scanAndWait(const UUID& id)
    {
        library->scanStorageLocation(id);
        ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    }

    const StorageScan& scanOf(const fs::path& folder) const { return library->storageScans().at(folder); }
};

TEST_F(StorageScanningTest, AFirstScanPublishesTheListingThenSizesChildrenFirstThenTheStamp)
{
    fillFolderA();
    library->scanStorageLocation(idA);
    // Both marks are set within the call itself, before the queue has been pumped.
    EXPECT_TRUE(library->storageScansInFlight().count(folderA));
    EXPECT_TRUE(library->hasStorageScanTask(folderA));
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    EXPECT_FALSE(library->hasStorageScanTask(folderA));

    const StorageScan& scan = scanOf(folderA);
    std::vector<std::string> order;
    for (const auto& entry : scan.entries) order.push_back(entry.fileName);
    // Other tests address entries by these positions: alpha is 0, zeta 1, Templates 2, bad 3 and
    // notes 4, with arch and base as children 0 and 1 of Templates.
    EXPECT_EQ(order, (std::vector<std::string>{"alpha.corvane", "zeta.corvane", "Templates", "bad.corvane",
                                               "notes.txt"}));
    EXPECT_EQ(scan.scannedAt, clock);
    for (const auto& top : scan.entries)
        for (const auto& entry : top.allEntries()) EXPECT_TRUE(entry.sizes.has_value()) << entry.url;
    // The Templates folder adds up its children.
    const StorageEntry& templates = scan.entries[2];
    EXPECT_EQ(templates.sizes->apparentBytes,
              templates.children->at(0).sizes->apparentBytes + templates.children->at(1).sizes->apparentBytes);

    // One write for the listing (nothing measured), one per measured entry
    // (the two templates first), one for the stamp.
    ASSERT_EQ(writes.size(), 1u + 7u + 1u);
    // The nine writes are the listing, arch, base, alpha, zeta, Templates, bad, notes and the
    // stamp. Each size adds one URL, so write 7 holds all seven and the stamp adds none.
    EXPECT_TRUE(writes[0].empty());
    EXPECT_EQ(writes[1], Snapshot{folderA / "Templates" / "arch.corvane"});
    EXPECT_EQ(writes[2].size(), 2u);
    EXPECT_EQ(writes[3].size(), 3u);
    // A snapshot follows the listing order, not the order of measuring: alpha was measured third
    // but stands before the templates.
    EXPECT_EQ(writes[3].front(), folderA / "alpha.corvane");
    EXPECT_EQ(writes[7].size(), 7u);
    // One notification is for the folder entering the set and one for it leaving.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::storageScansInFlight), 2);
}

TEST_F(StorageScanningTest, ARescanShowsTheOldSizesUntilTheNewOnesArrive)
{
    fillFolderA();
    scanAndWait(idA);
    // This has to be a copy, since scanOf returns a reference into the library's map and the
    // rescan replaces the value there.
    const StorageScan first = scanOf(folderA);
    writeBundle(folderA / "new.corvane", "new");
    // Clearing the record makes write 0 the listing of the second scan.
    writes.clear();
    scanAndWait(idA);
    ASSERT_FALSE(writes.empty());
    // The listing: every entry of the first scan keeps its sizes, the new one has none.
    EXPECT_EQ(writes[0].size(), 7u);
    EXPECT_EQ(std::find(writes[0].begin(), writes[0].end(), folderA / "new.corvane"), writes[0].end());
    EXPECT_EQ(scanOf(folderA).entries.size(), first.entries.size() + 1);
}

TEST_F(StorageScanningTest, ASecondScanOfAFolderCancelsTheFirst)
{
    fillFolderA();
    library->scanStorageLocation(idA);
    library->scanStorageLocation(idA);
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    // Gives a late step of the first scan the chance to arrive before the writes are counted.
    drainMainQueue();
    // Only the second scan published: one listing, seven sizes, one stamp;
    // the folder stayed in flight until it finished.
    EXPECT_EQ(writes.size(), 9u);
    // No sizes were there to carry over, so the cancelled scan had published none.
    EXPECT_TRUE(writes[0].empty());
    EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::storageScansInFlight), 2);
    EXPECT_FALSE(library->hasStorageScanTask(folderA));
}

TEST_F(StorageScanningTest, ScansOfDifferentFoldersRunSideBySide)
{
    fillFolderA();
    writeBundle(folderB / "lab.corvane", "Lab");
    library->scanStorageLocation(idA);
    library->scanStorageLocation(idB);
    // Scans are kept by folder, so starting one for B leaves the one for A running.
    EXPECT_EQ(library->storageScansInFlight().size(), 2u);
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    EXPECT_EQ(scanOf(folderA).entries.size(), 5u);
    EXPECT_EQ(scanOf(folderB).entries.size(), 1u);
}

TEST_F(StorageScanningTest, AnUnreadableFolderIsPublishedAndStampedUnmeasured)
{
    // With the folder gone the listing fails, and the scan still has to pass through its listing
    // and finish steps for the wait to end.
    fs::remove_all(folderB);
    scanAndWait(idB);
    const StorageScan& scan = scanOf(folderB);
    EXPECT_TRUE(scan.unreadable);
    EXPECT_TRUE(scan.entries.empty());
    EXPECT_EQ(scan.scannedAt, clock);
    library->scanStorageLocation(UUID::random());  // no such location: nothing
    EXPECT_TRUE(library->storageScansInFlight().empty());
}

TEST_F(StorageScanningTest, SizesForAnEntryNoLongerAtItsPathAreDropped)
{
    fillFolderA();
    scanAndWait(idA);
    const StorageScan before = scanOf(folderA);
    const StorageEntry::Sizes sizes{1, 2, 3, 4, 5, 6};
    // The index is in range, so the URL comparison alone rejects this one.
    library->applyStorageSizes(folderA, {0}, folderA / "zeta.corvane", sizes);  // entry 0 is alpha
    // Templates has two children, so index 5 is out of range and must be refused before it is
    // used.
    library->applyStorageSizes(folderA, {2, 5}, folderA / "Templates" / "base.corvane", sizes);
    library->applyStorageSizes(folderA, {3, 0}, folderA / "bad.corvane", sizes);  // no children
    // A path of three indexes fits neither accepted length.
    library->applyStorageSizes(folderA, {0, 0, 0}, folderA / "alpha.corvane", sizes);
    library->applyStorageSizes(folderB, {0}, folderA / "alpha.corvane", sizes);  // no scan there
    EXPECT_EQ(scanOf(folderA), before);
    // The same URL as in the refused call above, now with its true position, shows that the path
    // was what failed there.
    library->applyStorageSizes(folderA, {2, 1}, folderA / "Templates" / "base.corvane", sizes);
    EXPECT_EQ(scanOf(folderA).entries[2].children->at(1).sizes, sizes);
}

TEST_F(StorageScanningTest, TheBundleNameSetNamesTheFolderOfEachBundle)
{
    writeBundle(folderB / "lab.corvane", "Lab");
    writeBundle(folderB / "Templates" / "base.corvane", "Base", true);
    fs::create_directories(folderB / "upper.CORVANE");
    fs::create_directories(folderB / ".hidden.corvane");
    std::ofstream(folderB / "file.corvane") << "x";
    fs::create_directories(folderB / "deeper" / "inner.corvane");
    // The last part of folder B's path is "Lab VMs", hence the prefix. A plain file with the
    // extension counts like a folder, the upper-case one doesn't, and inner.corvane lies one level
    // too deep.
    EXPECT_EQ(VMLibrary::bundleNames(folderB),
              (std::set<std::string>{"Lab VMs/lab.corvane", "Lab VMs/.hidden.corvane", "Lab VMs/file.corvane",
                                     "Templates/base.corvane"}));
    EXPECT_EQ(VMLibrary::bundleNames(home.home() / "missing"), std::set<std::string>{});
}

struct FolderChangeTest : StorageScanningTest {
    int statusRefreshes = 0;

    FolderChangeTest()
    {
        auto made = environment();
        made.refreshServiceStatus = [this](double timeout) -> asio::awaitable<void> {
            // This is the timeout reloadAfterFolderChange passes. EXPECT is used because a fatal
            // ASSERT contains a plain return, which a coroutine can't have.
            EXPECT_EQ(timeout, 30.0);
            ++statusRefreshes;
            co_return;
        };
        // The base constructor attached its observer to the library destroyed here, so the new one
        // adds nothing to writes.
        library.reset();
        makeLibrary(std::move(made));
        library->refreshStorageWatchers();
        // The start of the watchers records the bundle names present by then. Without that
        // baseline the first reported change would cause a reload whatever it was.
        EXPECT_TRUE(runUntil([&] { return !library->storageWatchersStarting(); }));
    }

    std::size_t libraryRequests() const { return service.received("library").size(); }
};

TEST_F(FolderChangeTest, ANewBundleReloadsTheLibraryAndAFailedReloadIsShownAndNoted)
{
    writeBundle(folderA / "copied.corvane", "Copied");
    library->storageFolderDidChange(folderA);
    // Noting the failure is the last step of the reload, so the refresh count, the request and the
    // shown error are settled once it appears.
    ASSERT_TRUE(runUntil([&] { return !loadFailures.empty(); }));
    EXPECT_EQ(statusRefreshes, 1);
    const auto requests = service.received("library");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].arguments["includeSnapshots"], true);
    // The scripted service answers without a library: the reload fails.
    ASSERT_TRUE(library->currentError().has_value());
    EXPECT_EQ(loadFailures, std::vector<std::string>{*library->currentError()});
    // The new names are stored before the reload runs, so its failure doesn't undo them.
    EXPECT_TRUE(library->knownBundleNames().at(folderA).count("VMs/copied.corvane"));
    // Not in the storage section: no scan.
    EXPECT_TRUE(library->storageScansInFlight().empty());
    EXPECT_TRUE(library->storageScans().empty());
}

TEST_F(FolderChangeTest, AChangeInsideBundlesDoesntReload)
{
    writeBundle(folderA / "debian.corvane", "Debian");
    // The library is built again after the bundle was written, so that debian.corvane belongs to
    // the recorded names and isn't taken for new.
    library.reset();
    auto made = environment();
    makeLibrary(std::move(made));
    library->refreshStorageWatchers();
    ASSERT_TRUE(runUntil([&] { return !library->storageWatchersStarting(); }));
    std::ofstream(folderA / "debian.corvane" / "disk.img") << "written";
    library->storageFolderDidChange(folderA);
    // A reload that must not happen can't be waited for, so the main queue is drained to let a
    // wrongly started one send its request.
    drainMainQueue();
    drainMainQueue();
    EXPECT_EQ(libraryRequests(), 0u);
}

TEST_F(FolderChangeTest, WhileStorageShowsAChangeRescansAtMostOnceIn30Seconds)
{
    library->setSidebarCategory(SidebarCategory::storage);
    // No automatic scan has been recorded yet, so this change scans at once and sets the time the
    // next ones are measured from.
    library->storageFolderDidChange(folderA);
    EXPECT_TRUE(library->storageScansInFlight().count(folderA));
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));

    // 29 s later: no scan; 30 s after the first: a scan.
    clock = clock.addingSeconds(29);
    library->storageFolderDidChange(folderA);
    EXPECT_TRUE(library->storageScansInFlight().empty());
    // The total is now 29 + 1 = 30 seconds since the first scan. This would fail if the refused
    // change at 29 had moved the stored time.
    clock = clock.addingSeconds(1);
    library->storageFolderDidChange(folderA);
    EXPECT_TRUE(library->storageScansInFlight().count(folderA));
    // A scan in flight: no second one.
    clock = clock.addingSeconds(60);
    // At 60 seconds after the last scan began the interval would allow another, so the in-flight
    // test is what holds this one back.
    library->storageFolderDidChange(folderA);
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    drainMainQueue();
    EXPECT_EQ(libraryRequests(), 0u);  // the bundle names never changed
    // A folder that is no location's: nothing.
    library->storageFolderDidChange(home.home() / "Other");
    EXPECT_TRUE(library->storageScansInFlight().empty());
}

TEST_F(FolderChangeTest, EnteringTheStorageSectionScansEveryLocation)
{
    library->startStorageMonitoring();
    library->setSidebarCategory(SidebarCategory::storage);
    EXPECT_EQ(library->storageScansInFlight(), (std::set<fs::path>{folderA, folderB}));
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    // Choosing the section already shown isn't an entry and starts nothing.
    library->setSidebarCategory(SidebarCategory::storage);
    EXPECT_TRUE(library->storageScansInFlight().empty());
    library->setSidebarCategory(SidebarCategory::vms);
    library->setSidebarCategory(SidebarCategory::storage);
    // The fixture's clock hasn't moved since the first entry, so the 30-second limit on folder
    // changes doesn't apply to entering the section.
    EXPECT_EQ(library->storageScansInFlight().size(), 2u);
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
}

// The clock is installed after the base fixture is built, so the library has to be made in the
// test body to start under it. The order of the two members matters: installed is initialised from
// manual and is destroyed before it.
struct StorageWatcherWiringTest : testing::StorageLibraryFixture {
    std::shared_ptr<dispatch::ManualClock> manual = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock installed{manual};
};

TEST_F(StorageWatcherWiringTest, ABundleCopiedInReachesTheLibraryThroughItsWatcher)
{
    makeLibrary();
    library->startStorageMonitoring();
    ASSERT_TRUE(runUntil([&] {
        return !library->storageReachabilityRunning() && library->isWatchingStorageFolder(folderB);
    }));
    // With no timer pending beforehand, the one awaited below must come from the bundle written
    // next.
    ASSERT_EQ(manual->pendingTimers(), 0u);

    writeBundle(folderB / "Templates" / "copied.corvane", "Copied", true);
    // The file event arrives in real time and sets the timer. Advancing the clock before that
    // would leave the timer still waiting.
    ASSERT_TRUE(runUntil([&] { return manual->pendingTimers() == 1; }));
    manual->advance(5s);
    // The scripted service answers without a library: the reload fails.
    ASSERT_TRUE(runUntil([&] { return !loadFailures.empty(); }));
    // The change happened inside Templates but is recorded under folder B, the location that holds
    // it.
    EXPECT_TRUE(library->knownBundleNames().at(folderB).count("Templates/copied.corvane"));
    const auto requests = service.received("library");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].arguments["includeSnapshots"], true);
}

}  // namespace
}  // namespace corvane::app
