// The application assembled as its main does: the host network inventory it
// captures through the interface-listing stand-in is this machine's, and a
// custom network it saves lands in networks.json under the file's lock
// while another process holds it, with its task-history entry and the
// firewall's re-enforcement asked of the (scripted) service.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/foundation/app_bundle.h"
#include "app/main/app_assembly.h"
#include "app/networks/testing/kernel_interfaces.h"
#include "app/shell/eula_agreement.h"
#include "app/testsupport/scripted_service.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedService;

class AssembledNetworks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const auto runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
    }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    // A home of their own: the program's other tests may leave a service
    // serving the shared one.
    corvane::testing::TempHome home_;
    void SetUp() override
    {
        const fs::path bundle(CORVANE_APP_BUNDLE);
        app_bundle_testing::setMainBundlePath(bundle);
        // The test program isn't inside the bundle, so it names the tool the
        // built program finds in its own Contents/Resources/platform-tools.
        platform::setToolOverride("/sbin/ifconfig", bundle / "Contents/Resources/platform-tools/ifconfig");
        const auto agreement = EULAView::loadAgreement(bundle / "Contents/Resources/EULA.txt");
        ASSERT_TRUE(agreement);
        auto& defaults = platform::UserDefaults::standard();
        defaults.setString("eula.acceptedVersion", "2026-10-04");
        defaults.setString("eula.acceptedHash", agreement->hash);
        defaults.setDate("eula.acceptedAt", Date::now());
    }
    void TearDown() override
    {
        platform::setToolOverride("/sbin/ifconfig", {});
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::UserDefaults::standard().removeDomain();
    }

    static void answerStatus(ScriptedService& service)
    {
        ServiceInfoPayload info;
        info.service = "CorvaneService";
        info.pid = 777;
        info.launchAgentStatus = "enabled";
        info.launchAgentInstalled = true;
        info.protocolVersion = 3;
        info.buildVersion = CorvaneProtocolCoder::currentBuild();
        service.answer("status", ScriptedService::Answer::payload(info));
        service.answer("library", ScriptedService::Answer::payload(LibraryPayload{}));
    }
};

TEST_F(AssembledNetworks, TheStartUpCapturesThisMachinesInterfaces)
{
    ScriptedService service;
    answerStatus(service);
    CorvaneApplication application;
    application.start();
    auto& library = application.library();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.lastNetworkSnapshotAt.has_value(); }, 60s));
    std::vector<std::string> names;
    for (const auto& interface : library.networkSnapshot().interfaces) names.push_back(interface.bsdName);
    EXPECT_EQ(names, app::testing::kernelInterfaceNames());
    // No custom network has its firewall on and no status is held: the
    // refresh after the capture asks the service nothing.
    dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
    EXPECT_TRUE(service.received("firewallStatus").empty());
}

TEST_F(AssembledNetworks, ASavedNetworkWaitsForAnotherWriterOfTheFile)
{
    // Another process takes the lock, tells us, adds its own network a
    // moment later and lets go.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    CustomNetworkConfig theirs;
    theirs.id = UUID::random();
    theirs.name = "Theirs";
    corvane::testing::ChildProcess child([&] {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            (void)!::write(ready[1], "x", 1);
            std::this_thread::sleep_for(400ms);
            networks.push_back(theirs);
        });
    });

    ScriptedService service;
    answerStatus(service);
    CorvaneApplication application;
    auto& library = application.library();
    child.start();
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    library.createCustomNetwork();
    ASSERT_EQ(child.wait(), 0);
    ::close(ready[0]);
    ::close(ready[1]);

    const auto stored = CustomNetworkLibrary::loadNetworks();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, "Theirs");
    EXPECT_EQ(stored[1].name, "Network 1");
    EXPECT_EQ(library.customNetworks(), stored);
    EXPECT_EQ(library.selectedNetworkID(), "custom:" + stored[1].id.string());
    EXPECT_FALSE(library.currentError());

    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return !service.received("recordActivity").empty() && !service.received("firewallStatus").empty(); },
        30s));
    dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
    const auto activity = service.received("recordActivity").at(0);
    EXPECT_EQ(activity.arguments["kind"], "networkChange");
    EXPECT_EQ(activity.arguments["title"], "Created custom network \"Network 1\"");
    EXPECT_EQ(activity.arguments["detail"], "Shared (NAT) mode");
    const auto firewall = service.received("firewallStatus").at(0);
    EXPECT_EQ(firewall.arguments, nlohmann::json({{"enforce", true}}));
    EXPECT_EQ(firewall.timeout, 45);
}

}  // namespace
}  // namespace corvane::app
