// The library model assembled as the application's main does, placed as the
// application in a copy of the installed tree, against the built service:
// the custom network it creates, and the one it edits in the custom network
// editor, are written to networks.json under the file's lock while this
// process holds the lock a moment, read back whole, and the service's task
// history lists them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/testsupport/installed_copy.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

// The built service in its serve mode, ended by its pid.
class ServiceProcess {
public:
    ServiceProcess() { EXPECT_EQ(process_.spawnError(), 0); }
    ~ServiceProcess()
    {
        if (!process_.started()) return;
        process_.kill();
        // The network host it launched outlives it.
        networking::testing::endNetworkHostOfThisHome();
    }

private:
    SpawnedProcess process_{corvane::testing::builtAppBundle() / "Contents/Helpers/CorvaneService"};
};

std::vector<std::string> names(const std::vector<CustomNetworkConfig>& networks)
{
    std::vector<std::string> result;
    for (const auto& network : networks) result.push_back(network.name);
    return result;
}

TEST(NetworksEndToEnd, ANetworkTheApplicationSavesWaitsForTheLockAndReachesTheTaskHistory)
{
    // A home of its own: the program's other tests may leave a service
    // serving the shared one.
    corvane::testing::TempHome home;
    // The driver as Contents/MacOS/Corvane of a copy of the tree, so the
    // service takes it for the application.
    corvane::testing::TempDir tree;
    const InstalledCopy copy = InstalledCopy(tree.path() / "Corvane.app").withApplication(CORVANE_NETWORK_DRIVER);
    const fs::path marker = tree.path() / "driver-ready";

    ServiceProcess service;
    // Its first start-up adds the default network under the lock.
    ASSERT_TRUE(waitUntil([] { return !CustomNetworkLibrary::loadNetworks().empty(); }));

    CustomNetworkConfig theirs;
    theirs.id = UUID::random();
    theirs.name = "Theirs";
    std::atomic<bool> held{false};
    std::atomic<bool> sawDriver{false};
    std::thread holder([&] {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            held = true;
            // The driver is about to save while the lock is ours; a moment
            // later our own edit goes in and the lock goes.
            sawDriver = waitUntil([&] { return fs::exists(marker); }, 90s);
            std::this_thread::sleep_for(300ms);
            networks.push_back(theirs);
        });
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    const auto run = platform::runProcess(copy.applicationProgram(), {marker.string()});
    holder.join();

    EXPECT_TRUE(sawDriver);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const auto stored = CustomNetworkLibrary::loadNetworks();
    EXPECT_EQ(names(stored), (std::vector<std::string>{"Default Corvane Network", "Theirs", "Network 1"}));
    std::vector<std::string> lines;
    std::istringstream output(run.standardOutput);
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "networkChange|Created custom network \"Network 1\"|Shared (NAT) mode"),
              lines.end())
        << run.standardOutput;
}

TEST(NetworksEndToEnd, ANetworkEditedInTheEditorIsWrittenUnderTheLockAndReadBack)
{
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy = InstalledCopy(tree.path() / "Corvane.app").withApplication(CORVANE_NETWORK_DRIVER);
    const fs::path marker = tree.path() / "driver-ready";
    const fs::path editing = marker.string() + ".editing";
    const fs::path go = marker.string() + ".go";

    ServiceProcess service;
    ASSERT_TRUE(waitUntil([] { return !CustomNetworkLibrary::loadNetworks().empty(); }));

    CustomNetworkConfig theirs;
    theirs.id = UUID::random();
    theirs.name = "Theirs";
    std::atomic<bool> sawEditor{false};
    // Once the editor has its edit, the lock is ours while it saves: its
    // write waits, and ours is not lost by it.
    std::thread holder([&] {
        sawEditor = waitUntil([&] { return fs::exists(editing); }, 90s);
        if (!sawEditor) return;
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            platform::writeFileAtomically(go, "go", 0644);
            std::this_thread::sleep_for(300ms);
            networks.push_back(theirs);
        });
    });
    const auto run = platform::runProcess(copy.applicationProgram(), {marker.string(), "--editor"});
    holder.join();

    EXPECT_TRUE(sawEditor);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const auto stored = CustomNetworkLibrary::loadNetworks();
    EXPECT_EQ(names(stored), (std::vector<std::string>{"Default Corvane Network", "Edited in the editor", "Theirs"}));
    const auto edited = std::find_if(stored.begin(), stored.end(),
                                     [](const CustomNetworkConfig& n) { return n.name == "Edited in the editor"; });
    ASSERT_NE(edited, stored.end());
    EXPECT_EQ(edited->mode, CustomNetworkConfig::NetworkMode::hostOnly);
    ASSERT_TRUE(edited->firewall);
    EXPECT_TRUE(edited->firewall->enabled);
    ASSERT_EQ(edited->firewall->rules.size(), 1u);
    EXPECT_EQ(edited->firewall->rules[0].direction, FirewallRule::Direction::outbound);
    EXPECT_NE(run.standardOutput.find("networkChange|Updated custom network \"Edited in the editor\"|Host Only mode"),
              std::string::npos)
        << run.standardOutput;
}

}  // namespace
}  // namespace corvane::app
