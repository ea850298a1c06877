// Storage locations end to end: the built CorvaneService runs from a copy of
// the installed tree under this test's HOME, and this test program, placed
// as Contents/MacOS/Corvane of an application tree beside it (so the service
// takes it for the application), adds a location through the library model.
// The service then lists the VM lying in that folder, the app's folder-change
// reaction reloads it with a new bundle, and the service's task history holds
// the addition. The service is ended by its pid.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "app/library/vm_library.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/control_interface.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

std::vector<DurableOperationRecord> history()
{
    std::vector<DurableOperationRecord> records;
    const auto text = platform::tryReadFile(platform::applicationSupportFileURL("operations") / "history.jsonl");
    if (!text) return records;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        try {
            records.push_back(decodeJSON<DurableOperationRecord>(line));
        } catch (const std::exception&) {
        }
    }
    return records;
}

TEST(StorageEndToEnd, ALocationAddedByTheApplicationReachesTheRealService)
{
    // A home of its own: other tests of this program leave locations behind.
    const corvane::testing::TempHome ownHome;
    const fs::path home = std::getenv("HOME");
    // The built service and the property lists it is identified by, in a
    // tree of its own without the network host or the tool stand-ins, so it
    // starts no other program; this test program as the application.
    const InstalledCopy serviceTree = InstalledCopy(home / "service-tree/Corvane.app").withService();
    const InstalledCopy applicationTree = InstalledCopy(home / "app-tree/Corvane.app").withApplication();
    writeVMBundle(home / "Lab VMs" / "debian.corvane", "Debian");

    SpawnedProcess service(serviceTree.serviceProgram());
    ASSERT_TRUE(service.started());
    const bool serving = waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s);

    InsideRun inside;
    if (serving) inside = runInsideCopy(applicationTree.applicationProgram(), "StorageEndToEndInside.*");
    const bool ended = service.terminate(20s);
    ASSERT_TRUE(serving);
    ASSERT_TRUE(inside.started);
    EXPECT_TRUE(WIFEXITED(inside.status) && WEXITSTATUS(inside.status) == 0)
        << "the application side failed (status " << inside.status << ")";
    EXPECT_TRUE(ended);

    // The service kept the application's entry in its task history.
    const auto records = history();
    const auto added = std::find_if(records.begin(), records.end(), [](const DurableOperationRecord& record) {
        return record.kind == DurableOperationKind::storageChange && record.title == "Added storage location \"Lab\"";
    });
    ASSERT_NE(added, records.end());
    EXPECT_EQ(added->detail, (home / "Lab VMs").string());
    EXPECT_EQ(added->origin, TaskOrigin::gui);
}

// The application's side, run only as the child of the test above.
TEST(StorageEndToEndInside, AddsTheLocationAndLoadsItsVMs)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "runs as the child of StorageEndToEnd only";
    adoptOuterHome();
    const fs::path folder = fs::path(std::getenv("HOME")) / "Lab VMs";

    platform::UserDefaults defaults{"com.halvorn.corvane.storage-end-to-end"};
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    environment.loadStorageRegistry = [] { return StorageLocationStore::loadRegistry(); };
    environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
        [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
    std::vector<std::string> failures;
    environment.noteLibraryLoadFailure = [&failures](const std::string& description) {
        failures.push_back(description);
    };
    VMLibrary library(std::move(environment));
    library.startStorageMonitoring();

    library.addStorageLocation(folder, std::string("Lab"));
    ASSERT_EQ(library.currentError(), std::nullopt);
    const auto& locations = library.storageLocations();
    const auto found = std::find_if(locations.begin(), locations.end(),
                                    [&folder](const StorageLocation& location) { return location.url == folder; });
    ASSERT_NE(found, locations.end());
    EXPECT_EQ(found->name, "Lab");
    const UUID lab = found->id;
    EXPECT_TRUE(library.isWatchingStorageFolder(folder));

    dispatch::runUntilReady(library.reloadLibrary(true), 60s);
    ASSERT_EQ(library.records().size(), 1u);
    EXPECT_EQ(library.records()[0].config.name, "Debian");
    EXPECT_EQ(library.storageLocationOf(library.records()[0]), lab);

    // A bundle copied in: the folder-change reaction reloads the library.
    writeVMBundle(folder / "arch.corvane", "Arch");
    library.storageFolderDidChange(folder);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.records().size() == 2 || !failures.empty(); }, 60s));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(library.records().size(), 2u);

    // The activity went out on its own; it is in the history before this
    // side ends.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [] {
            for (const auto& record : history())
                if (record.kind == DurableOperationKind::storageChange) return true;
            return false;
        },
        60s));
    defaults.removeDomain();
}

}  // namespace
}  // namespace corvane::app
