// The networks category as root, end to end, inside a network namespace the
// test makes for itself (with "ip netns" and a veth pair whose one end is the
// VLANs' physical interface): the built root helper and the built service run
// there from the installed application under a temporary system root, and
// the library assembled as the application's main does (the networks driver,
// placed as Contents/MacOS/Corvane) saves a firewalled network, whose rules
// the helper enforces and drops again once the network is deleted, and makes
// and deletes a VLAN through the helper and one in the application, each
// listed from the built interface listing in the namespace. Everything it
// made (the programs, the namespace with its interfaces, the folders) is gone
// at its end. Needs root and the right to make namespaces; skipped otherwise.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/testsupport/installed_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kParent = "cvlan0";

// A named network namespace with loopback up and a veth pair (kParent and its
// peer) in it, deleted with everything in it when this goes.
class NetworkNamespace {
public:
    NetworkNamespace() : name_("corvane-e2e-" + std::to_string(::getpid()))
    {
        if (!fs::exists(kIP)) {
            refusal_ = std::string(kIP) + " is missing";
            return;
        }
        const auto made = platform::runProcess(kIP, {"netns", "add", name_});
        if (made.exitStatus != 0) {
            refusal_ = made.standardError;
            return;
        }
        made_ = true;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"link", "set", "lo", "up"},
              {"link", "add", kParent, "type", "veth", "peer", "name", "cvlan0p"},
              {"link", "set", kParent, "up"},
              {"link", "set", "cvlan0p", "up"},
              {"addr", "add", "10.77.0.1/24", "dev", kParent}}) {
            std::vector<std::string> arguments{"-n", name_};
            arguments.insert(arguments.end(), step.begin(), step.end());
            const auto result = platform::runProcess(kIP, arguments);
            if (result.exitStatus != 0) {
                refusal_ = result.standardError;
                return;
            }
        }
        ready_ = true;
    }
    ~NetworkNamespace()
    {
        if (made_) (void)platform::runProcess(kIP, {"netns", "delete", name_});
    }
    bool ready() const { return ready_; }
    const std::string& refusal() const { return refusal_; }
    // Where "ip netns" keeps it while it exists.
    fs::path path() const { return fs::path("/run/netns") / name_; }
    // The arguments that run `program` inside the namespace.
    std::vector<std::string> inside(const fs::path& program, std::vector<std::string> arguments = {}) const
    {
        std::vector<std::string> all{"netns", "exec", name_, program.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

private:
    std::string name_;
    std::string refusal_;
    bool made_ = false;
    bool ready_ = false;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

TEST(NetworkRootEndToEnd, TheFirewallIsEnforcedAndVLANsComeAndGoThroughTheBuiltHelper)
{
    if (::geteuid() != 0) GTEST_SKIP() << "Needs root: the helper runs as root and the test makes a network namespace.";
    std::optional<NetworkNamespace> space;
    space.emplace();
    if (!space->ready()) GTEST_SKIP() << "ip netns was refused: " << space->refusal();

    corvane::testing::TempHome home;
    // The helper trusts only an application no one but root can change.
    ::chmod(home.systemRoot().c_str(), 0755);
    fs::create_directories(platform::systemPath("/var/log"));
    const fs::path bundle = platform::systemPath("/Applications/Corvane.app");
    const InstalledCopy copy =
        InstalledCopy(bundle).withService().withLaunchdPropertyLists().withApplication(CORVANE_NETWORK_DRIVER);
    // Copies, not links: the helper runs only files whose every folder up to
    // the system root is root's.
    const fs::path built = corvane::testing::builtAppBundle() / "Contents";
    for (const char* file : {"Helpers/CorvaneAdminHelper", "Helpers/CorvaneAdminHelper-Info.plist",
                             "Resources/platform-tools/pfctl", "Resources/platform-tools/ifconfig",
                             "Resources/platform-tools/open", "Resources/platform-tools/pgrep",
                             "Resources/platform-tools/launchctl", "Resources/platform-tools/launchd"}) {
        fs::create_directories((copy.contents() / file).parent_path());
        fs::copy_file(built / file, copy.contents() / file, fs::copy_options::overwrite_existing);
    }
    for (fs::path p = bundle; p != home.systemRoot(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
    // The veth end is the one interface that can carry VLANs.
    fs::create_directories(netconfig::stateDirectory());
    platform::writeFileAtomically(netconfig::stateDirectory() / "interfaces.json",
                                  std::string(R"({"vlanCapable": [")") + kParent + "\"]}", 0644);

    const auto helperLog = [] {
        return platform::tryReadFile(platform::systemPath("/var/log/corvane-adminhelper.log")).value_or("");
    };
    SpawnedProcess helper(kIP, space->inside(copy.contents() / "Helpers/CorvaneAdminHelper"),
                          {.output = home.home() / "helper-output.txt"});
    ASSERT_TRUE(helper.started());
    const bool listening = waitUntil(
        [&] { return helperLog().find("listening on com.halvorn.corvane.adminhelper.") != std::string::npos; }, 60s);
    SpawnedProcess service(kIP, space->inside(copy.serviceProgram()), {.output = home.home() / "service-output.txt"});
    ASSERT_TRUE(service.started());
    const fs::path serviceLog = CorvaneServiceClient::serviceLogPath();
    const bool serving = listening && waitUntil(
                                          [&] {
                                              return fs::exists(xpc::serviceSocketPath(kControlServiceName)) &&
                                                     platform::tryReadFile(serviceLog).value_or("").find(
                                                         "Startup housekeeping finished.") != std::string::npos;
                                          },
                                          60s);
    platform::ProcessResult run;
    if (serving)
        run = platform::runProcess(kIP, space->inside(copy.applicationProgram(),
                                                      {(home.home() / "driver-ready").string(), "--root", kParent}));
    service.kill();
    helper.kill();
    networking::testing::endNetworkHostOfThisHome();
    const fs::path namespacePath = space->path();
    space.reset();
    EXPECT_FALSE(fs::exists(namespacePath)) << "the namespace outlived the test";

    ASSERT_TRUE(listening) << helperLog();
    ASSERT_TRUE(serving) << platform::tryReadFile(serviceLog).value_or("(no service log)");
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
    const auto printed = lines(run.standardOutput);
    // Enforced by the helper on the network's own subnet, its rules in the
    // helper's ruleset.
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "firewall|enforced|192.168.71.0/24|1",
                           "vlans|before|",
                           "vlans|helper|vlan0 42 cvlan0",
                           "vlans|deleted|",
                           "vlans|application|vlan0 7 cvlan0",
                           "vlans|deleted|",
                           "deleted|0",
                       }))
        << run.standardOutput << run.standardError << helperLog();
    // The helper made and removed the first VLAN, not the application's.
    const std::string log = helperLog();
    EXPECT_NE(log.find("Created VLAN vlan0 (tag 42) on cvlan0."), std::string::npos) << log;
    EXPECT_NE(log.find("Deleted VLAN vlan0."), std::string::npos) << log;
    EXPECT_EQ(log.find("(tag 7)"), std::string::npos) << log;
    EXPECT_NE(log.find("Applied firewall. Enforcing 1 network for all users: Firewalled"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::app
