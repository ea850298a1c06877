/*
 * Checks how the library model edits its list of storage locations, and how it scans, probes and
 * watches their folders. An edit shows up in up to four places: the list in memory, the registry
 * file on disk, the error on show and the recordActivity requests that reach a scripted service.
 * Tests start from two locations, idA on folderA and idB on folderB. Background work reports back
 * through the main loop, so tests pump it with runUntil before reading results, and drain the main
 * queue before asserting that no further request came.
 */
#include <algorithm>

#include "app/library/storage_test_fixture.h"
#include "platform/foundation/files.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Field = VMLibrary::Field;

// The library is made before a test body runs, so a test that needs other locations has to hand
// the new list to the existing library.
struct StorageLocationsTest : testing::StorageLibraryFixture {
    StorageLocationsTest() { makeLibrary(); }

    // The names come in list order, so comparing them also checks the position of each location.
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& location : library->storageLocations()) result.push_back(location.name);
        return result;
    }
    // The activities' requests go out on connections of their own, so they
    // may arrive in any order: the one with that title.
    static testing::ScriptedService::Received titled(const std::vector<testing::ScriptedService::Received>& all,
                                                     const std::string& title)
    {
        for (const auto& received : all)
            if (received.arguments.value("title", std::string()) == title) return received;
        // A missing title is a non-fatal failure, because the fatal macros need a function that
        // returns void. The caller goes on with an empty record.
        ADD_FAILURE() << "no activity " << title;
        return {};
    }
    static void expectActivity(const testing::ScriptedService::Received& received, const std::string& title,
                               const Json& detail)
    {
        EXPECT_EQ(received.arguments["kind"], "storageChange");
        EXPECT_EQ(received.arguments["title"], title);
        // An absent key and a null one both read as null here. Passing Json() as the detail
        // therefore means that the activity carries none, and the same comparison on "failed"
        // demands that no failure was recorded.
        EXPECT_EQ(received.arguments.value("detail", Json()), detail);
        EXPECT_EQ(received.arguments.value("failed", Json()), Json());
        EXPECT_EQ(received.timeout, 30.0);
    }
};

TEST_F(StorageLocationsTest, TheLastLocationCantBeRemoved)
{
    library->removeStorageLocation(idB);
    ASSERT_EQ(library->storageLocations().size(), 1u);
    // Taken after the first removal, which does change the file, so the comparison below covers
    // the refused removal alone.
    const std::string before = registryText();
    library->removeStorageLocation(idA);
    EXPECT_EQ(library->currentError(), "At least one storage location is required.");
    EXPECT_EQ(registryText(), before);
    EXPECT_EQ(library->storageLocations().size(), 1u);
    EXPECT_EQ(activities(1).size(), 1u);  // only the first removal's
    // A request for the refused removal could still be waiting in the queue. Without draining it
    // first, the count of 1 would prove little.
    drainMainQueue();
    EXPECT_EQ(service.received("recordActivity").size(), 1u);
}

TEST_F(StorageLocationsTest, RemovingTheSelectedOrTheDefaultLocation)
{
    const UUID idC = UUID::random();
    // This edit goes straight to the store, so the third location has to be loaded again and
    // handed to the library before it can be removed there.
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
        registry.locations.push_back(location(idC, "Spare", home.home() / "Spare"));
    });
    library->setStorageLocations(StorageLocationStore::loadRegistry().locations);

    library->setSelectedStorageLocationID(idB);
    // idC is not the selected location, so the selection stays on idB. Removing idB afterwards
    // clears the selection instead of moving it to a neighbour.
    library->removeStorageLocation(idC);
    EXPECT_EQ(library->selectedStorageLocationID(), idB);
    library->removeStorageLocation(idB);
    EXPECT_EQ(library->selectedStorageLocationID(), std::nullopt);
    EXPECT_EQ(names(), std::vector<std::string>{"Default Location"});
    EXPECT_TRUE(fs::exists(folderB));  // the folder and its VMs stay
    EXPECT_TRUE(fs::exists(StorageLocationStore::fileURL().string() + ".bak"));

    const auto received = activities(2);
    for (const char* title : {"Removed storage location \"Spare\"", "Removed storage location \"Lab\""})
        expectActivity(titled(received, title), title, "The folder and its VMs were left in place");
}

TEST_F(StorageLocationsTest, RemovingTheDefaultMakesTheFirstRemainingOneTheDefault)
{
    library->setDefaultStorageLocation(idB);
    EXPECT_EQ(library->defaultStorageLocationID(), idB);
    library->removeStorageLocation(idB);
    // With idB gone, idA is first in the list and takes over, in memory and in the saved registry
    // alike. A default left on idB would name a location that no longer exists.
    EXPECT_EQ(library->defaultStorageLocationID(), idA);
    EXPECT_EQ(StorageLocationStore::loadRegistry().defaultLocationID, idA);
    // The change of default and the removal each record an activity, so two are expected and the
    // one of interest is picked by its title.
    const auto received = activities(2);
    expectActivity(titled(received, "Default storage location set to \"Lab\""),
                   "Default storage location set to \"Lab\"", Json());
}

TEST_F(StorageLocationsTest, SettingAnUnknownDefaultWritesTheRegistryUnchanged)
{
    const auto before = StorageLocationStore::loadRegistry();
    // A random id matches no location, so the stored default stays as it was. The call still
    // counts as carried out: it raises no error and records an activity, whose title says
    // "Location" because there is no entry to take a name from.
    library->setDefaultStorageLocation(UUID::random());
    EXPECT_EQ(StorageLocationStore::loadRegistry(), before);
    // The contents are equal whether or not the file was written, so the backup beside it serves
    // as the sign of a write.
    EXPECT_TRUE(fs::exists(StorageLocationStore::fileURL().string() + ".bak"));
    EXPECT_EQ(library->currentError(), std::nullopt);
    expectActivity(activities(1)[0], "Default storage location set to \"Location\"", Json());
}

TEST_F(StorageLocationsTest, ANameIsTrimmedAndABlankOneIgnored)
{
    // Spaces, tabs and newlines go from both ends while the space inside the name stays, which
    // leaves "Lab Disks".
    library->renameStorageLocation(idB, "  \n Lab Disks\t\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"Default Location", "Lab Disks"}));
    EXPECT_EQ(StorageLocationStore::loadRegistry().locations[1].name, "Lab Disks");
    expectActivity(activities(1)[0], "Renamed storage location to \"Lab Disks\"", Json());

    const std::string before = registryText();
    // Cleared so that a notification from the first rename can't be mistaken for one from the
    // blank rename.
    changes.clear();
    library->renameStorageLocation(idB, "   \n ");
    EXPECT_EQ(registryText(), before);
    EXPECT_EQ(library->currentError(), std::nullopt);
    EXPECT_TRUE(changes.empty());
    drainMainQueue();
    EXPECT_EQ(service.received("recordActivity").size(), 1u);
}

TEST_F(StorageLocationsTest, AnAddedFolderIsNamedAfterItselfAndScannedAtOnce)
{
    // Joining paths keeps the "." component, so the path handed in differs from the one expected
    // back. The location, its scan and its watcher must use the normalized path, or the lookups
    // below would miss.
    const fs::path folder = home.home() / "More" / "." / "Fast Disk";
    fs::create_directories(folder);
    writeBundle(folder / "arch.corvane", "Arch");
    library->addStorageLocation(folder, std::nullopt);
    const fs::path standardized = home.home() / "More" / "Fast Disk";
    ASSERT_EQ(library->storageLocations().size(), 3u);
    EXPECT_EQ(library->storageLocations()[2].name, "Fast Disk");
    EXPECT_EQ(library->storageLocations()[2].url, standardized);
    // Checked before this test pumps the main loop, so the call itself has to register the scan.
    EXPECT_TRUE(library->storageScansInFlight().count(standardized));
    // Its watcher is made on the pool and comes in on the main queue.
    EXPECT_TRUE(runUntil([&] { return library->isWatchingStorageFolder(standardized); }));
    expectActivity(activities(1)[0], "Added storage location \"Fast Disk\"", standardized.string());
    ASSERT_TRUE(runUntil([&] { return library->storageScansInFlight().empty(); }));
    ASSERT_EQ(library->storageScans().at(standardized).entries.size(), 1u);
    EXPECT_EQ(library->storageScans().at(standardized).entries[0].displayName, "Arch");

    // A given name is kept as given.
    library->addStorageLocation(home.home() / "Named", std::string(" Spaced "));
    // The outer spaces survive here, whereas a rename would trim them.
    EXPECT_EQ(library->storageLocations().back().name, " Spaced ");
}

TEST_F(StorageLocationsTest, AFolderOverlappingALocationIsRefusedBeforeTheFileIsTouched)
{
    const std::string before = registryText();
    // The cases include the location itself, a folder inside it, and the location with a trailing
    // slash, which std::filesystem compares as a different path. The overlap check must not be
    // misled by that spelling.
    for (const fs::path& folder : {folderA, folderA / "inner", home.home() / "External", fs::path(folderA.string() + "/")}) {
        SCOPED_TRACE(folder.string());
        // An error stays current until it is cleared. Without this reset, the message of the
        // previous round would satisfy the check even if this round raised none.
        library->presentError(std::nullopt);
        library->addStorageLocation(folder, std::string("Other"));
        EXPECT_EQ(library->currentError(), "That folder overlaps an existing storage location.");
        EXPECT_EQ(registryText(), before);
    }
    library->presentError(std::nullopt);
    // A sibling whose name only begins like a location's is no overlap.
    library->addStorageLocation(home.home() / "VMs2", std::nullopt);
    EXPECT_EQ(library->currentError(), std::nullopt);
    EXPECT_EQ(library->storageLocations().size(), 3u);
}

TEST_F(StorageLocationsTest, AnUnreadableRegistryFailsEveryEditWithTheStoresText)
{
    platform::writeFileAtomically(StorageLocationStore::fileURL(), "{ this is not a registry");
    const auto before = library->storageLocations();
    std::string storeText;
    // The expected text comes from the store itself. Even an edit that changes nothing fails here,
    // because the registry can't be parsed.
    try {
        StorageLocationStore::mutate([](StorageLocationRegistry&) {});
    } catch (const StorageLocationStoreError& error) {
        storeText = error.what();
    }
    // An empty text would mean that the store accepted the file, and the comparisons below would
    // be against bare prefixes.
    ASSERT_FALSE(storeText.empty());

    library->addStorageLocation(home.home() / "New", std::nullopt);
    library->renameStorageLocation(idB, "Renamed");
    library->setDefaultStorageLocation(idB);
    library->removeStorageLocation(idB);
    // The first error stays on show and the three later ones queue up behind it in the order of
    // the calls.
    EXPECT_EQ(library->currentError(), "Could not add storage location: " + storeText);
    EXPECT_EQ(library->pendingErrors(), (std::vector<std::string>{"Could not rename storage location: " + storeText,
                                                                  "Could not set default storage location: " + storeText,
                                                                  "Could not remove storage location: " + storeText}));
    // A failed edit must leave both sides alone: the list in memory keeps its old value, and the
    // unreadable file is not replaced by a fresh one.
    EXPECT_EQ(library->storageLocations(), before);
    EXPECT_EQ(registryText(), "{ this is not a registry");
    drainMainQueue();
    EXPECT_TRUE(service.received("recordActivity").empty());
}

TEST_F(StorageLocationsTest, ABundleBelongsToTheLongestLocationHoldingItByWholeComponents)
{
    // The two names share the beginning "VMs", so a plain string prefix test would also find
    // Vols/VMs2/a.corvane inside Vols/VMs. This test creates neither folder, so the answer has to
    // come from the paths alone.
    const fs::path p = home.home() / "Vols" / "VMs";
    const fs::path p2 = home.home() / "Vols" / "VMs2";
    const UUID idP = UUID::random();
    const UUID idP2 = UUID::random();
    const auto record = [](std::optional<fs::path> bundle) {
        LibraryRecord made;
        if (bundle) made.bundlePath = bundle->string();
        return made;
    };
    struct Case {
        const char* label;
        std::vector<StorageLocation> locations;
        std::optional<fs::path> bundle;
        UUID expected;
    };
    // idA marks the fallback. It is the default location but is in none of these lists, so getting
    // it back means that no listed location holds the bundle.
    const Case cases[] = {
        {"the longer path wins", {location(idP, "P", p), location(idP2, "P2", p2)}, p2 / "a.corvane", idP2},
        {"a name that only begins like the location's is not inside it", {location(idP, "P", p)}, p2 / "a.corvane",
         idA},
        {"directly inside", {location(idP, "P", p)}, p / "a.corvane", idP},
        {"deeper inside, dots resolved", {location(idP, "P", p)}, p / "Templates" / ".." / "Templates" / "t.corvane",
         idP},
        {"nested locations: the inner one", {location(idP, "P", p), location(idP2, "inner", p / "inner")},
         p / "inner" / "a.corvane", idP2},
        {"no bundle path", {location(idP, "P", p)}, std::nullopt, idA},
        {"outside every location", {location(idP, "P", p)}, home.home() / "Elsewhere" / "a.corvane", idA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        library->setStorageLocations(c.locations);
        library->setDefaultStorageLocationID(idA);
        EXPECT_EQ(library->storageLocationOf(record(c.bundle)), c.expected);
    }
}

TEST_F(StorageLocationsTest, OfflineLocationsAreTheFoldersThatAreGone)
{
    const UUID idGone = UUID::random();
    library->setStorageLocations(
        {location(idA, "A", folderA), location(idB, "B", folderB), location(idGone, "Gone", home.home() / "Unmounted")});
    library->refreshStorageReachability();
    // The flag is up as soon as the call returns, while the result arrives later, when the main
    // loop is pumped.
    EXPECT_TRUE(library->storageReachabilityRunning());
    ASSERT_TRUE(runUntil([&] { return !library->storageReachabilityRunning(); }));
    EXPECT_EQ(library->offlineStorageLocationIDs(), std::set<UUID>{idGone});
    EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::offlineStorageLocationIDs), 1);

    // Asked for twice while a check runs: one more check, with the list as
    // it is when that check starts.
    library->refreshStorageReachability();
    // folderB goes away after a check was already started with the old list. A result from that
    // list would still name idGone, so the wait below ends on the later check, which reports idB
    // alone.
    fs::remove_all(folderB);
    library->setStorageLocations({location(idA, "A", folderA), location(idB, "B", folderB)});
    library->refreshStorageReachability();
    library->refreshStorageReachability();
    ASSERT_TRUE(runUntil([&] {
        return !library->storageReachabilityRunning() && library->offlineStorageLocationIDs() == std::set<UUID>{idB};
    }));
    // Gives a surplus check the chance to start, which the flag would then show.
    drainMainQueue();
    EXPECT_FALSE(library->storageReachabilityRunning());
    // The registry entry of a folder that is gone stays.
    EXPECT_EQ(library->storageLocations().size(), 2u);
}

TEST_F(StorageLocationsTest, EachFolderGetsOneWatcherKeptForTheLibrarysLife)
{
    writeBundle(folderA / "debian.corvane", "Debian");
    writeBundle(folderA / "Templates" / "base.corvane", "Base", true);
    const UUID idGone = UUID::random();
    const fs::path gone = home.home() / "Unmounted";
    library->setStorageLocations(
        {location(idA, "A", folderA), location(idB, "B", folderB), location(idGone, "Gone", gone)});
    library->refreshStorageWatchers();
    EXPECT_TRUE(library->storageWatchersStarting());
    ASSERT_TRUE(runUntil([&] { return !library->storageWatchersStarting(); }));
    EXPECT_TRUE(library->isWatchingStorageFolder(folderA));
    EXPECT_TRUE(library->isWatchingStorageFolder(folderB));
    EXPECT_FALSE(library->isWatchingStorageFolder(gone));
    // The prefix in a recorded name keeps a bundle in the Templates folder apart from one of the
    // same name at the top level.
    EXPECT_EQ(library->knownBundleNames().at(folderA),
              (std::set<std::string>{"VMs/debian.corvane", "Templates/base.corvane"}));
    // A folder that is gone gets an empty set rather than no entry, so at() finds it even though
    // it has no watcher.
    EXPECT_EQ(library->knownBundleNames().at(gone), std::set<std::string>{});

    // Removed from the registry, the folder keeps its watcher; a new pass
    // doesn't reseed the names of a watched folder.
    library->removeStorageLocation(idB);
    writeBundle(folderA / "second.corvane", "Second");
    library->refreshStorageWatchers();
    ASSERT_TRUE(runUntil([&] { return !library->storageWatchersStarting(); }));
    EXPECT_TRUE(library->isWatchingStorageFolder(folderB));
    // second.corvane was on disk before this pass, so reading the names again would have given 3.
    EXPECT_EQ(library->knownBundleNames().at(folderA).size(), 2u);
}

}  // namespace
}  // namespace corvane::app
