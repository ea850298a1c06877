// Storage locations end to end: the built CorvaneService runs from a copy of
// the installed tree under this test's HOME, and this test program, placed
// as Contents/MacOS/Corvane of an application tree beside it (so the service
// takes it for the application), adds a location through the library model.
// The service then lists the VM lying in that folder, the app's folder-change
// reaction reloads it with a new bundle, and the service's task history holds
// the addition. The service is ended by its pid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QListView>
#include <QMenu>

#include "app/controlplane/control_plane.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/mainwindow/widgets/storage_list_view.h"
#include "app/mainwindow/widgets/template_list_view.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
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

const char* const kTemplateID = "7E7E7E7E-0000-4000-8000-000000000001";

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
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return library.isWatchingStorageFolder(folder); }, 20s));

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

// The service lists a template of its default location; the application,
// assembled as its main does, shows it in the templates list, whose
// "Create VM Using This Template…" raises the create sheet preset to it; the
// storage list shows the registry's locations and its "Make Default"
// reaches the registry.
TEST(SidebarListsEndToEnd, TheListsShowTheServicesTemplateAndTheRegistrysLocations)
{
    const corvane::testing::TempHome ownHome;
    const fs::path home = std::getenv("HOME");
    const InstalledCopy serviceTree = InstalledCopy(home / "service-tree/Corvane.app").withService();
    const InstalledCopy applicationTree = InstalledCopy(home / "app-tree/Corvane.app").withApplication();
    writeVMBundle(StorageLocationStore::defaultLocationURL() / "Templates" / "Ubuntu Template.corvane",
                  "Ubuntu Template", Json{{"isTemplate", true}}, *UUID::parse(kTemplateID));
    fs::create_directories(home / "Archive VMs");

    SpawnedProcess service(serviceTree.serviceProgram());
    ASSERT_TRUE(service.started());
    const bool serving = waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s);
    InsideRun inside;
    if (serving) inside = runInsideCopy(applicationTree.applicationProgram(), "SidebarListsEndToEndInside.*");
    service.terminate(20s);
    ASSERT_TRUE(serving);
    ASSERT_TRUE(inside.started);
    EXPECT_TRUE(WIFEXITED(inside.status) && WEXITSTATUS(inside.status) == 0)
        << "the application side failed (status " << inside.status << ")";
    // The new default is the registry's.
    const auto registry = StorageLocationStore::loadRegistry();
    const auto archive = std::find_if(registry.locations.begin(), registry.locations.end(),
                                      [](const StorageLocation& location) { return location.name == "Archive VMs"; });
    ASSERT_NE(archive, registry.locations.end());
    EXPECT_EQ(registry.defaultLocationID, archive->id);
}

TEST(SidebarListsEndToEndInside, TheTemplateOpensTheCreateSheetAndTheLocationBecomesDefault)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "runs as the child of SidebarListsEndToEnd only";
    adoptOuterHome();
    const std::string home = std::getenv("HOME");
    widget_testing::prepareOffscreenApplication();
    {
        auto cell = std::make_shared<LibraryCell>();
        auto plane = makeControlPlane(cell);
        auto library = makeLibrary(plane, cell);
        library->setServiceStatus(dispatch::runUntilReady(library->client().status(30), 60s));
        ASSERT_TRUE(library->serviceStatus().isReachable) << library->serviceStatus().lastError.value_or("");
        dispatch::runUntilReady(library->reloadLibrary(true), 60s);
        ASSERT_EQ(library->orderedTemplates().size(), 1u);

        // The templates list, as the sidebar makes it.
        std::unique_ptr<QWidget> templates(makeTemplateListView(*library, makeWindowHooks(*library), nullptr));
        templates->resize(260, 600);
        templates->show();
        ASSERT_TRUE(dispatch::runMainLoopUntil(
            [&] {
                ui::processEvents();
                return templateListWidget(templates.get())->model()->rowCount() >= 1 &&
                       templateListWidget(templates.get())->model()->index(0, 0).data().toString() == "Ubuntu Template";
            },
            30s));
        std::unique_ptr<QMenu> menu(templateRowMenu(templates.get(), 0));
        ASSERT_NE(menu, nullptr);
        QAction* create = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QString::fromUtf8("Create VM Using This Template…")) create = action;
        ASSERT_NE(create, nullptr);
        EXPECT_FALSE(library->presentCreateSheet());
        create->trigger();
        EXPECT_TRUE(library->presentCreateSheet());
        EXPECT_EQ(library->createSheetImage(), std::optional<std::string>(kTemplateID));

        // The storage list over the registry; a location added, then made the default.
        library->addStorageLocation(fs::path(home) / "Archive VMs");
        ASSERT_EQ(library->currentError(), std::nullopt);
        std::unique_ptr<QWidget> storage(makeStorageListView(*library, makeWindowHooks(*library), nullptr));
        storage->resize(260, 600);
        storage->show();
        QAbstractItemModel* rows = storageListWidget(storage.get())->model();
        ASSERT_TRUE(dispatch::runMainLoopUntil(
            [&] {
                ui::processEvents();
                return rows->rowCount() == 4;  // the header, two locations, the add button
            },
            30s));
        EXPECT_EQ(rows->index(2, 0).data().toString().toStdString(), "Archive VMs");
        std::unique_ptr<QMenu> locationMenu(storageRowMenu(storage.get(), 2));
        ASSERT_NE(locationMenu, nullptr);
        ASSERT_EQ(locationMenu->actions().front()->text().toStdString(), "Make Default");
        locationMenu->actions().front()->trigger();
        EXPECT_EQ(library->currentError(), std::nullopt);
        EXPECT_EQ(library->defaultStorageLocationID(), library->storageLocations()[1].id);
        menu.reset();
        locationMenu.reset();
        templates.reset();
        storage.reset();
        cell->library = nullptr;
        plane->detach();
    }
    ui::destroyApplication();
}

}  // namespace
}  // namespace corvane::app
