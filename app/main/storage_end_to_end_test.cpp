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

#include "app/library/vm_library.h"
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

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

void writeBundle(const fs::path& bundle, const std::string& name)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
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

}  // namespace
}  // namespace corvane::app
