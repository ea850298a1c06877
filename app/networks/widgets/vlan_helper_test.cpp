// VLANs made and deleted as the Networks category does it, with the
// program's own helper client, manager and library: through the stand-in
// helper when its daemon is enabled (the helper writes the VLAN into the
// network preferences, as the built one does), in the application when it
// isn't; each appears in the sidebar's list from the inventory the built
// interface listing gives, and goes again.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/networks/network_views_model.h"
#include "app/networks/widgets/networks_services.h"
#include "app/testsupport/fake_admin_helper.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One constant serves as the job's label, its Mach service name and the key of the approval path,
// so the three can't drift apart.
constexpr const char* kLabel = "com.halvorn.corvane.adminhelper";
constexpr const char* kNotOurs = "Corvane's helper only removes VLANs it created.";

// The tools that replace launchctl and ifconfig lie in the bundle next to the test binary, so that
// bundle has to be built before these tests run.
fs::path platformTools() { return corvane::testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools"; }

// Members are built from the top down and destroyed from the bottom up: the temporary home exists
// before anything that reads paths, and outlives the defaults and the library.
struct VLANHelperTest : ::testing::Test {
    corvane::testing::TempHome home;
    platform::UserDefaults defaults{"com.halvorn.corvane.vlan-helper-test"};
    std::unique_ptr<VMLibrary> library;
    fs::path bundle;

    VLANHelperTest()
    {
        // Both overrides are in place before the library is made, so what it starts goes to the
        // replacements and not to the host's tools.
        platform::setToolOverride("/bin/launchctl", platformTools() / "launchctl");
        platform::setToolOverride(kIfconfigTool, platformTools() / "ifconfig");
        bundle = home.systemRoot() / "Applications/Corvane.app";
        fs::create_directories(bundle / "Contents/Helpers");
        std::ofstream(bundle / "Contents/Helpers/CorvaneAdminHelper") << "#!/bin/sh\n";
        // Spelled out, this is mode 0755: the owner may do everything, everybody else may read and
        // execute.
        fs::permissions(bundle / "Contents/Helpers/CorvaneAdminHelper", fs::perms::owner_all | fs::perms::group_read |
                                                                            fs::perms::group_exec | fs::perms::others_read |
                                                                            fs::perms::others_exec);
        // The job is written under the plist name that enableHelper later registers. Writing it
        // alone enables nothing, as the second test shows.
        launchd::JobDescription job;
        job.label = kLabel;
        job.bundleProgram = "Contents/Helpers/CorvaneAdminHelper";
        job.machServices = {kLabel};
        fs::create_directories(bundle / "Contents/Library/LaunchDaemons");
        job.write(bundle / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist");
        app_bundle_testing::setMainBundlePath(bundle);
        fs::create_directories(netconfig::stateDirectory());
        // Only en0 is listed as able to carry VLANs, which is why the second test's request on en9
        // is refused.
        std::ofstream(netconfig::stateDirectory() / "interfaces.json") << R"({"vlanCapable": ["en0"]})";
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        // A coroutine that finishes at once stands here, so no test waits for guest information.
        environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    ~VLANHelperTest() override
    {
        // The library goes first, since its environment was given a pointer to `defaults` and it
        // was made under these overrides.
        library.reset();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::setToolOverride(kIfconfigTool, {});
        platform::setToolOverride("/bin/launchctl", {});
        defaults.removeDomain();
    }

    void enableHelper()
    {
        // Two steps are made here: the daemon is registered from the bundle, then an empty file is
        // put at its approval path. The parent directory is made first because an output stream
        // doesn't create one.
        launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", bundle).registerService();
        const fs::path approval = launchd::daemonApprovalPath(kLabel);
        fs::create_directories(approval.parent_path());
        std::ofstream(approval) << "";
    }
    std::vector<std::string> listedVLANs() const
    {
        std::vector<std::string> names;
        // Reads what the sidebar would show, with empty arguments for the rest. VLAN vlan0 with
        // tag 7 becomes "vlan0 7"; one without a tag would end in -1 and fail the comparison.
        for (const auto& vlan : networksSidebarContent(library->networkSnapshot(), {}, {}, "").vlans)
            names.push_back(vlan.bsdName + " " + std::to_string(vlan.vlanTag.value_or(-1)));
        return names;
    }
    // Drives the coroutine to its result on the calling thread's behalf, with a limit of 30
    // seconds.
    bool run(asio::awaitable<bool> change) { return dispatch::runUntilReady(std::move(change), 30s); }
};

TEST_F(VLANHelperTest, AVLANMadeThroughTheHelperIsListedAndDeletedInTheApplicationWhenTheHelperDidntMakeIt)
{
    enableHelper();
    testing::FakeAdminHelper helper;
    // The helper makes the interface in the network preferences and names it.
    auto preferences = netconfig::Preferences::open("helper");
    ASSERT_TRUE(preferences);
    // The fake helper only replies, so the test itself puts the VLAN into the preferences and
    // hands the resulting name to the prepared answer.
    const auto made = preferences->createVLAN({"en0"}, 42);
    ASSERT_TRUE(made && preferences->setDisplayName(*made, "Lab") && preferences->commit());
    helper.answer("createVLANWithName:tag:parentBSD:withReply:", Json::array({*made, nullptr}));
    helper.answer("deleteVLANWithBsdName:withReply:", Json::array({kNotOurs}));

    const auto environment = libraryVLANEnvironment(*library);
    ASSERT_TRUE(environment.helperEnabled());
    // Set by the callback given to the creation, which shows that it ran by the time the change
    // finished.
    bool closed = false;
    EXPECT_TRUE(run(createVLANInterface(environment, "Lab", 42, "en0", [&] { closed = true; })));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(helper.waitFor("createVLANWithName:tag:parentBSD:withReply:", 1s));
    // The arguments arrive in the selector's order: name, tag, parent interface.
    EXPECT_EQ(helper.received().front().arguments, Json::array({"Lab", 42, "en0"}));
    EXPECT_EQ(listedVLANs(), std::vector<std::string>{*made + " 42"});

    // Not one the helper made: removed by the application instead.
    library->setSelectedNetworkID(*made);
    // The callback clears the selection only if it is still the deleted VLAN, so a selection made
    // meanwhile would survive.
    EXPECT_TRUE(run(deleteVLANInterface(environment, *made, "Lab", [&] {
        if (library->selectedNetworkID() == *made) library->setSelectedNetworkID(std::nullopt);
    })));
    // The helper was asked but answered with a refusal, so the empty list below shows that the
    // application did the removal.
    EXPECT_TRUE(helper.waitFor("deleteVLANWithBsdName:withReply:", 1s));
    EXPECT_TRUE(listedVLANs().empty());
    EXPECT_EQ(library->selectedNetworkID(), std::nullopt);
}

TEST_F(VLANHelperTest, WithoutTheHelperTheApplicationMakesAndDeletesIt)
{
    const auto environment = libraryVLANEnvironment(*library);
    ASSERT_FALSE(environment.helperEnabled());
    EXPECT_TRUE(run(createVLANInterface(environment, "Office", 7, "en0", {})));
    // An assertion and not an expectation, since the deletion that follows names vlan0.
    ASSERT_EQ(listedVLANs(), std::vector<std::string>{"vlan0 7"});
    EXPECT_TRUE(run(deleteVLANInterface(environment, "vlan0", "Office", {})));
    EXPECT_TRUE(listedVLANs().empty());
    // A tag the system refuses leaves nothing behind and says why.
    EXPECT_FALSE(run(createVLANInterface(environment, "Office", 7, "en9", {})));
    // Stops here if there is no error, as the next line dereferences it.
    ASSERT_TRUE(library->currentError());
    EXPECT_EQ(*library->currentError(), "Physical interface en9 is not available for VLANs.");
    EXPECT_TRUE(listedVLANs().empty());
}

}  // namespace
}  // namespace corvane::app
