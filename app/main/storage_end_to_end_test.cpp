// Storage locations end to end: the built CorvaneService runs from a copy of
// the installed tree under this test's HOME, and this test program, placed
// as Contents/MacOS/Corvane of an application tree beside it (so the service
// takes it for the application), adds a location through the library model.
// The service then lists the VM lying in that folder, the app's folder-change
// reaction reloads it with a new bundle, and the service's task history holds
// the addition. The service is ended by its pid.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <QAction>
#include <QAbstractItemModel>
#include <QListView>
#include <QMenu>

#include "app/controlplane/control_plane.h"
#include "app/library/vm_library.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/mainwindow/widgets/storage_list_view.h"
#include "app/mainwindow/widgets/template_list_view.h"
#include "app/mainwindow/widgets/widget_test_support.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/control_interface.h"

extern char** environ;

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInsideHome = "CORVANE_STORAGE_END_TO_END_HOME";
constexpr const char* kInsideRoot = "CORVANE_STORAGE_END_TO_END_ROOT";
constexpr const char* kListsHome = "CORVANE_SIDEBAR_LISTS_END_TO_END_HOME";
constexpr const char* kListsRoot = "CORVANE_SIDEBAR_LISTS_END_TO_END_ROOT";
const char* const kTemplateID = "7E7E7E7E-0000-4000-8000-000000000001";

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

void writeBundle(const fs::path& bundle, const std::string& name, std::optional<UUID> templateID = std::nullopt)
{
    VMConfig config;
    config.id = templateID ? *templateID : UUID::random();
    config.name = name;
    config.isTemplate = templateID.has_value();
    fs::create_directories(bundle);
    std::ofstream(bundle / "config.json", std::ios::binary) << writeVMConfigJSON(config);
}

pid_t spawnProgram(const fs::path& program, std::vector<std::string> arguments, std::vector<std::string> extraEnvironment)
{
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = std::move(extraEnvironment);
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    platform::initChildSpawnAttributes(&attributes);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// The built service and the property lists it is identified by, in a tree
// of its own without the network host or the tool stand-ins, so it starts
// no other program.
fs::path copyServiceTree(const fs::path& folder)
{
    const fs::path built = corvane::testing::builtAppBundle() / "Contents";
    const fs::path contents = folder / "Corvane.app" / "Contents";
    fs::create_directories(contents / "Helpers");
    fs::copy_file(built / "Info.plist", contents / "Info.plist");
    fs::copy_file(built / "Helpers/CorvaneService-Info.plist", contents / "Helpers/CorvaneService-Info.plist");
    fs::create_hard_link(built / "Helpers/CorvaneService", contents / "Helpers/CorvaneService");
    return contents / "Helpers/CorvaneService";
}

// This test program as the application's executable.
fs::path placeAsApplication(const fs::path& folder)
{
    const fs::path built = corvane::testing::builtAppBundle() / "Contents";
    const fs::path contents = folder / "Corvane.app" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file(built / "Info.plist", contents / "Info.plist");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::error_code error;
    fs::create_hard_link(self, contents / "MacOS/Corvane", error);
    if (error) fs::copy_file(self, contents / "MacOS/Corvane");
    return contents / "MacOS/Corvane";
}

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
    const fs::path root = std::getenv("CORVANE_SYSTEM_ROOT");
    const fs::path service = copyServiceTree(home / "service-tree");
    const fs::path application = placeAsApplication(home / "app-tree");
    writeBundle(home / "Lab VMs" / "debian.corvane", "Debian");

    const pid_t servicePID = spawnProgram(service, {}, {});
    ASSERT_GT(servicePID, 0);
    const bool serving = waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s);

    pid_t inside = -1;
    int status = -1;
    if (serving) {
        inside = spawnProgram(application, {"--gtest_filter=StorageEndToEndInside.*"},
                              {std::string(kInsideHome) + "=" + home.string(),
                               std::string(kInsideRoot) + "=" + root.string()});
        if (inside > 0) ::waitpid(inside, &status, 0);
    }
    ::kill(servicePID, SIGTERM);
    int serviceStatus = 0;
    const bool ended = waitUntil([&] { return ::waitpid(servicePID, &serviceStatus, WNOHANG) == servicePID; }, 20s);
    if (!ended) {
        ::kill(servicePID, SIGKILL);
        ::waitpid(servicePID, nullptr, 0);
    }
    ASSERT_TRUE(serving);
    ASSERT_GT(inside, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application side failed (status " << status << ")";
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
    const char* home = std::getenv(kInsideHome);
    const char* root = std::getenv(kInsideRoot);
    if (!home || !root) GTEST_SKIP() << "runs as the child of StorageEndToEnd only";
    ::setenv("HOME", home, 1);
    ::setenv("CORVANE_SYSTEM_ROOT", root, 1);
    const fs::path folder = fs::path(home) / "Lab VMs";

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
    writeBundle(folder / "arch.corvane", "Arch");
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

// ---- The sidebar's templates and storage lists over the real service ------------

// The service lists a template of its default location; the application,
// assembled as its main does, shows it in the templates list, whose
// "Create VM Using This Template…" raises the create sheet preset to it; the
// storage list shows the registry's locations and its "Make Default"
// reaches the registry.
TEST(SidebarListsEndToEnd, TheListsShowTheServicesTemplateAndTheRegistrysLocations)
{
    const corvane::testing::TempHome ownHome;
    const fs::path home = std::getenv("HOME");
    const fs::path root = std::getenv("CORVANE_SYSTEM_ROOT");
    const fs::path service = copyServiceTree(home / "service-tree");
    const fs::path application = placeAsApplication(home / "app-tree");
    writeBundle(StorageLocationStore::defaultLocationURL() / "Templates" / "Ubuntu Template.corvane",
                "Ubuntu Template", *UUID::parse(kTemplateID));
    fs::create_directories(home / "Archive VMs");

    const pid_t servicePID = spawnProgram(service, {}, {});
    ASSERT_GT(servicePID, 0);
    const bool serving = waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s);
    pid_t inside = -1;
    int status = -1;
    if (serving) {
        inside = spawnProgram(application, {"--gtest_filter=SidebarListsEndToEndInside.*"},
                              {std::string(kListsHome) + "=" + home.string(),
                               std::string(kListsRoot) + "=" + root.string()});
        if (inside > 0) ::waitpid(inside, &status, 0);
    }
    ::kill(servicePID, SIGTERM);
    const bool ended = waitUntil([&] { return ::waitpid(servicePID, nullptr, WNOHANG) == servicePID; }, 20s);
    if (!ended) {
        ::kill(servicePID, SIGKILL);
        ::waitpid(servicePID, nullptr, 0);
    }
    ASSERT_TRUE(serving);
    ASSERT_GT(inside, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application side failed (status " << status << ")";
    // The new default is the registry's.
    const auto registry = StorageLocationStore::loadRegistry();
    const auto archive = std::find_if(registry.locations.begin(), registry.locations.end(),
                                      [](const StorageLocation& location) { return location.name == "Archive VMs"; });
    ASSERT_NE(archive, registry.locations.end());
    EXPECT_EQ(registry.defaultLocationID, archive->id);
}

TEST(SidebarListsEndToEndInside, TheTemplateOpensTheCreateSheetAndTheLocationBecomesDefault)
{
    const char* home = std::getenv(kListsHome);
    const char* root = std::getenv(kListsRoot);
    if (!home || !root) GTEST_SKIP() << "runs as the child of SidebarListsEndToEnd only";
    ::setenv("HOME", home, 1);
    ::setenv("CORVANE_SYSTEM_ROOT", root, 1);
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
