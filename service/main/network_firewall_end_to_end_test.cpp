// The built service and the built root helper together: a firewalled
// network made through the request driver is enforced by the helper, its
// rules in the helper's ruleset, and gone once the network is deleted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/corvane_request.h"
#include "service/main/test_support.h"
#include "platform/testsupport/child_process.h"

namespace corvane::service::main_testing {
namespace {

namespace fs = std::filesystem;
using K = RequestKind;

// An existing target is overwritten. The mode is set by chmod after the copy, so the result is
// 0755 whatever the source's bits or the umask.
void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// The fixture lays out an installed tree under a temporary system root. SetUp only places files;
// the test starts the helper itself, and TearDown ends it while home_ and driver_ still exist.
class NetworkFirewallEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper runs as root (as its launch daemon does).
        if (::geteuid() != 0) GTEST_SKIP() << "The helper runs as root.";
        ::chmod(home_.systemRoot().c_str(), 0755);
        // The helper's log is read from this folder, so it has to exist before startHelper waits
        // on that log.
        fs::create_directories(platform::systemPath("/var/log"));
        // The installed application, where the helper's caller checks look.
        app_ = platform::systemPath("/Applications/Corvane.app");
        const fs::path built = testing::builtAppBundle();
        fs::create_directories(app_ / "Contents");
        fs::copy_file(built / "Contents/Info.plist", app_ / "Contents/Info.plist");
        for (const char* helper : {"CorvaneAdminHelper", "CorvaneService"}) {
            copyExecutable(built / "Contents/Helpers" / helper, app_ / "Contents/Helpers" / helper);
            fs::copy_file(built / "Contents/Helpers" / (std::string(helper) + "-Info.plist"),
                          app_ / "Contents/Helpers" / (std::string(helper) + "-Info.plist"));
        }
        for (const char* tool : {"pfctl", "open", "pgrep", "launchctl", "launchd"})
            copyExecutable(built / "Contents/Resources/platform-tools" / tool,
                           app_ / "Contents/Resources/platform-tools" / tool);
        // Climbs from the bundle to the system root, without touching the root itself:
        // Corvane.app, then Applications. The loop ends only on meeting the root, so app_ must lie
        // beneath it.
        for (fs::path p = app_; p != home_.systemRoot(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        // The iterator doesn't yield app_ itself, which the climb above has already covered.
        for (const auto& entry : fs::recursive_directory_iterator(app_))
            if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
    }

    // Runs after a skipped SetUp too. The check matters then: helperPid_ is still -1, and kill
    // with -1 would signal every process this one may signal. The wait reaps the helper before the
    // fixture's members are destroyed.
    void TearDown() override {
        if (helperPid_ > 0) {
            ::kill(helperPid_, SIGTERM);
            ::waitpid(helperPid_, nullptr, 0);
        }
    }

    // A log that isn't there yet reads as empty, so startHelper can poll from the moment of the
    // fork.
    std::string helperLog() const {
        return platform::tryReadFile(platform::systemPath("/var/log/corvane-adminhelper.log")).value_or("");
    }

    // Returns once the log shows the helper listening. A failed exec ends the child with 127,
    // which nothing here looks at: it shows as the wait running out.
    void startHelper() {
        std::string program = (app_ / "Contents/Helpers/CorvaneAdminHelper").string();
        helperPid_ = ::fork();
        if (helperPid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            // execv takes pointers to mutable characters, which is why program is a non-const
            // string.
            char* argv[] = {program.data(), nullptr};
            ::corvane::testing::resetSignalsForExec();
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ASSERT_TRUE(waitUntil([&] {
            return helperLog().find("listening on com.halvorn.corvane.adminhelper.") != std::string::npos;
        }));
    }

    // A missing file reads as empty, so the check after the deletion holds whether the file was
    // rewritten without the subnet or removed.
    std::string ruleset() const {
        return platform::tryReadFile(platform::systemPath("/Library/Application Support/Corvane/firewall.pf.conf"))
            .value_or("");
    }

    testing::TempHome home_;
    DriverTree driver_;
    fs::path app_;
    pid_t helperPid_ = -1;
};

TEST_F(NetworkFirewallEndToEnd, ANewFirewalledNetworkIsEnforcedAndItsRulesGoWithIt) {
    startHelper();
    // Started once the helper listens, and destroyed at the end of the body, so the service goes
    // before TearDown stops the helper.
    ServingProcess service(app_ / "Contents/Helpers/CorvaneService");
    ASSERT_TRUE(waitForControlSocket());

    const std::string patch = R"({"name": "Lab", "mode": "hostOnly", "ipv4Subnet": "192.168.70.0",
        "firewall": {"enabled": true, "defaultInbound": "deny", "defaultOutbound": "allow",
                     "rules": [{"id": "6B1C6B1C-0000-4000-8000-000000000001", "enabled": true,
                                "direction": "inbound", "action": "allow", "proto": "tcp",
                                "remoteCIDR": "any", "ports": "22"}]}})";
    // No network ID is sent, and the reply's state is "created"; the new ID is taken from that
    // reply further down.
    const platform::ProcessResult created =
        driver_.send(CorvaneRequest::make<K::updateNetwork>({std::nullopt, patch}));
    ASSERT_EQ(created.exitStatus, 0) << created.standardOutput << created.standardError;
    const Json reply = parseJSON(created.standardOutput)["result"];
    EXPECT_EQ(reply["state"], "created");
    EXPECT_EQ(reply["firewall"]["state"], "enforced") << created.standardOutput;
    EXPECT_EQ(reply["firewall"]["subnet"], "192.168.70.0/24");
    EXPECT_NE(ruleset().find("192.168.70.0/24"), std::string::npos) << ruleset();

    const platform::ProcessResult status = driver_.send(CorvaneRequest::make<K::firewallStatus>({false}));
    ASSERT_EQ(status.exitStatus, 0) << status.standardError;
    EXPECT_EQ(parseJSON(status.standardOutput)["result"]["networks"][0]["state"], "enforced");

    const std::string id = reply["networkID"].get<std::string>();
    const platform::ProcessResult deleted = driver_.send(CorvaneRequest::make<K::deleteNetwork>({id}));
    ASSERT_EQ(deleted.exitStatus, 0) << deleted.standardOutput << deleted.standardError;
    // Read once, without polling: the rules have to be gone by the time the deletion is answered.
    EXPECT_EQ(ruleset().find("192.168.70.0/24"), std::string::npos) << ruleset();
    const platform::ProcessResult after = driver_.send(CorvaneRequest::make<K::firewallStatus>({false}));
    EXPECT_TRUE(parseJSON(after.standardOutput)["result"]["networks"].empty()) << after.standardOutput;
}

}  // namespace
}  // namespace corvane::service::main_testing
