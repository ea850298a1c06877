// The storage locations of the application as its main assembles it: the
// folders are watched and checked for reachability as soon as the library is
// made, the storage section scans them, and an added location is written to
// locations.json and recorded with the service.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/main/app_assembly.h"
#include "app/shell/app_bundle.h"
#include "app/testsupport/scripted_service.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/qt_application.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Qt application is made once for the suite, while the main bundle path is set and cleared
// around each test. TearDown also drops the standard user defaults, but leaves the folders and the
// location registry under HOME in place.
class AssembledStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const auto runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        // Replaces the mode outright, so the directory ends up 0700 whatever the umask; the XDG
        // rules want a runtime directory only its owner can enter.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ui::setApplicationArguments({"Corvane"});
        // Has to follow the setenv calls: Qt picks its platform plugin while the application
        // object is constructed.
        ui::ensureApplication();
    }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override { app_bundle_testing::setMainBundlePath(fs::path(CORVANE_APP_BUNDLE)); }
    void TearDown() override
    {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::UserDefaults::standard().removeDomain();
    }
};

TEST_F(AssembledStorage, LocationsAreWatchedCheckedScannedAndAddedAsTheProgramDoesIt)
{
    const fs::path home = std::getenv("HOME");
    const fs::path folder = home / "Storage Test" / "VMs";
    // Never created on disk, which is what makes the second location count as offline below.
    const fs::path unmounted = home / "Storage Test" / "Unmounted";
    fs::create_directories(folder / "debian.corvane");
    VMConfig config;
    config.id = UUID::random();
    config.name = "Debian";
    std::ofstream(folder / "debian.corvane" / "config.json") << writeVMConfigJSON(config);
    const UUID here = UUID::random();
    const UUID gone = UUID::random();
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
        StorageLocation first;
        first.id = here;
        first.name = "Here";
        first.url = folder;
        StorageLocation second;
        second.id = gone;
        second.name = "Gone";
        second.url = unmounted;
        registry.locations = {first, second};
        registry.defaultLocationID = here;
    });
    // Declared ahead of the application, so it is there when the application is made and is
    // destroyed after it.
    testing::ScriptedService service;

    CorvaneApplication application;
    auto& library = application.library();
    // An idle check alone could also mean that none has begun, so the wait asks for its result
    // too: exactly the missing location offline.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return !library.storageReachabilityRunning() && library.offlineStorageLocationIDs() == std::set<UUID>{gone}; },
        20s));
    EXPECT_TRUE(library.isWatchingStorageFolder(folder));
    EXPECT_FALSE(library.isWatchingStorageFolder(unmounted));
    // Bundle names carry the last component of their folder, so debian.corvane in ".../Storage
    // Test/VMs" is known as "VMs/debian.corvane".
    EXPECT_EQ(library.knownBundleNames().at(folder), std::set<std::string>{"VMs/debian.corvane"});

    library.setSidebarCategory(SidebarCategory::storage);
    // Read before the main loop runs again, while both scans still count as in flight; the offline
    // folder is scanned as well.
    EXPECT_EQ(library.storageScansInFlight(), (std::set<fs::path>{folder, unmounted}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.storageScansInFlight().empty(); }, 20s));
    const StorageScan& scan = library.storageScans().at(folder);
    ASSERT_EQ(scan.entries.size(), 1u);
    // The name comes from config.json; the bundle on disk is "debian.corvane".
    EXPECT_EQ(scan.entries[0].displayName, "Debian");
    EXPECT_EQ(scan.entries[0].kind, StorageEntry::Kind::vm);
    EXPECT_TRUE(scan.entries[0].sizes.has_value());
    // A folder that can't be read still gets a scan result, marked unreadable.
    EXPECT_TRUE(library.storageScans().at(unmounted).unreadable);

    const fs::path added = home / "Storage Test" / "Fast";
    fs::create_directories(added);
    library.addStorageLocation(added);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !service.received("recordActivity").empty(); }, 20s));
    const auto activity = service.received("recordActivity")[0];
    EXPECT_EQ(activity.arguments["kind"], "storageChange");
    // No name was passed, so the title shows the folder's last component, "Fast".
    EXPECT_EQ(activity.arguments["title"], "Added storage location \"Fast\"");
    EXPECT_EQ(activity.arguments["detail"], added.string());
    const auto registry = StorageLocationStore::loadRegistry();
    // Loaded afresh from the store: two seeded locations plus the new one, appended at index 2.
    ASSERT_EQ(registry.locations.size(), 3u);
    EXPECT_EQ(registry.locations[2].url, added);
    EXPECT_TRUE(library.isWatchingStorageFolder(added));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.storageScansInFlight().empty(); }, 20s));
    // The sidebar category isn't set again, so this result stems from the addition itself.
    EXPECT_TRUE(library.storageScans().count(added));
}

}  // namespace
}  // namespace corvane::app
