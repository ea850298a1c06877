/*
 * Runs a daemon service through its states on real files under a temporary system root. The
 * fixture writes one bundled launch list there; the tests then register it, approve it by making a
 * file, and unregister it, reading the status back after each of these steps. Refusals are checked
 * by the code of the error thrown. The last two tests cover the systemd side: which labels have a
 * socket unit, and how a tree of unit files and links maps to a status.
 */
#include "platform/launchd/daemons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::launchd {
namespace {

namespace fs = std::filesystem;

// This is the label below plus ".plist". The service is built from the file name, while approval,
// lookup and starting go by the label, so the two have to be changed together.
constexpr const char* kPlist = "com.halvorn.corvane.adminhelper.plist";
constexpr const char* kLabel = "com.halvorn.corvane.adminhelper";

class Daemons : public ::testing::Test {
protected:
    // Writes the bundled list with a program relative to the bundle and no program arguments, the
    // form registering has to turn into an absolute path. No program file is made, because these
    // tests read lists and states without running the helper.
    void SetUp() override {
        app_ = home_.systemRoot() / "Applications/Corvane.app";
        JobDescription job;
        job.label = kLabel;
        job.bundleProgram = "Contents/Helpers/CorvaneAdminHelper";
        job.machServices = {kLabel};
        fs::create_directories(app_ / "Contents/Library/LaunchDaemons");
        job.write(app_ / "Contents/Library/LaunchDaemons" / kPlist);
    }
    testing::TempHome home_;
    fs::path app_;
};

TEST_F(Daemons, RegisteredThenApprovedThenUnregistered) {
    DaemonService daemon(kPlist, app_);
    EXPECT_EQ(daemon.status(), ServiceStatus::notRegistered);
    daemon.registerService();
    EXPECT_EQ(daemon.installedPlistPath(), platform::systemPath("/Library/LaunchDaemons") / kPlist);
    // Reading the copy back from disk shows what registering wrote: the relative program has
    // become the first argument under the bundle's path, and the relative key is gone.
    const auto copy = JobDescription::read(daemon.installedPlistPath());
    EXPECT_EQ(copy.programArguments, std::vector<std::string>{(app_ / "Contents/Helpers/CorvaneAdminHelper").string()});
    EXPECT_FALSE(copy.bundleProgram);
    EXPECT_EQ(registeredDaemonForMachService(kLabel)->label, kLabel);
    EXPECT_EQ(daemon.status(), ServiceStatus::requiresApproval);
    EXPECT_FALSE(daemonIsApproved(kLabel));

    // An output stream makes a file but not its folders, so the folder comes first. The approval
    // file stays empty: its being there is what turns requiresApproval into enabled.
    fs::create_directories(daemonApprovalPath(kLabel).parent_path());
    std::ofstream(daemonApprovalPath(kLabel)).flush();
    EXPECT_EQ(daemon.status(), ServiceStatus::enabled);

    daemon.unregisterService();
    EXPECT_EQ(daemon.status(), ServiceStatus::notRegistered);
    // FAIL() records the failure and leaves the test, so a second unregistration that passes
    // quietly can't be taken for success.
    try {
        daemon.unregisterService();
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
    }
}

TEST_F(Daemons, WithoutItsListTheDaemonIsNotFound) {
    DaemonService missing("com.example.other.plist", app_);
    EXPECT_EQ(missing.status(), ServiceStatus::notFound);
    try {
        missing.registerService();
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::invalidPlist));
    }
    // Nothing with this label was registered, and the start has to say so with jobNotFound instead
    // of the launchDeniedByUser an unapproved daemon gives.
    try {
        startDaemon("com.example.other");
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
    }
}

TEST_F(Daemons, AnUnapprovedDaemonIsNotStarted) {
    // The temporary service object is gone after this line; the registration lives on as the file
    // it wrote. The start is refused whether the test runs as root or not, since approval is
    // lacking either way.
    DaemonService(kPlist, app_).registerService();
    try {
        startDaemon(kLabel);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::launchDeniedByUser));
    }
}

TEST_F(Daemons, SystemdsUnitsAreTheDaemonsOnlyOnTheMachinesOwnRoot) {
    // A test's system root is never systemd's, whatever PID 1 is.
    EXPECT_FALSE(systemdManagesDaemons());
    EXPECT_EQ(daemonSocketUnit("com.halvorn.corvane.adminhelper"), "corvane-adminhelper.socket");
    EXPECT_EQ(daemonSocketUnit("com.halvorn.corvane.vmnetd"), "corvane-vmnetd.socket");
    // A label without a socket unit gives none, and so does a known label with ".plist" after it:
    // the whole label has to match.
    EXPECT_EQ(daemonSocketUnit("com.halvorn.corvane.service"), std::nullopt);
    EXPECT_EQ(daemonSocketUnit("com.halvorn.corvane.adminhelper.plist"), std::nullopt);
}

TEST_F(Daemons, ASocketUnitsStateIsTheDaemonsApproval) {
    const std::string unit = "corvane-adminhelper.socket";
    // Paths are relative to the case's own root, while link targets are absolute as on a real
    // machine. The targets therefore point outside the test's tree and may not exist, so the
    // expected status must follow from the links themselves.
    struct Case {
        const char* what;
        std::vector<std::string> files;                           // made empty
        std::vector<std::pair<std::string, std::string>> links;  // path, target
        ServiceStatus expected;
    };
    const std::vector<Case> cases = {
        {"nothing installed", {}, {}, ServiceStatus::notRegistered},
        {"another unit enabled", {"usr/lib/systemd/system/other.socket"},
         {{"etc/systemd/system/sockets.target.wants/other.socket", "/usr/lib/systemd/system/other.socket"}},
         ServiceStatus::notRegistered},
        {"installed by the package, not enabled", {"usr/lib/systemd/system/" + unit}, {}, ServiceStatus::requiresApproval},
        {"installed in /lib", {"lib/systemd/system/" + unit}, {}, ServiceStatus::requiresApproval},
        {"enabled for sockets.target", {"usr/lib/systemd/system/" + unit},
         {{"etc/systemd/system/sockets.target.wants/" + unit, "/usr/lib/systemd/system/" + unit}}, ServiceStatus::enabled},
        {"enabled at run time only", {"usr/lib/systemd/system/" + unit},
         {{"run/systemd/system/sockets.target.wants/" + unit, "/usr/lib/systemd/system/" + unit}}, ServiceStatus::enabled},
        {"the administrator's own copy, enabled", {"etc/systemd/system/" + unit},
         {{"etc/systemd/system/multi-user.target.wants/" + unit, "/etc/systemd/system/" + unit}}, ServiceStatus::enabled},
        {"masked", {"usr/lib/systemd/system/" + unit}, {{"etc/systemd/system/" + unit, "/dev/null"}},
         ServiceStatus::requiresApproval},
        {"masked though a target still wants it", {"usr/lib/systemd/system/" + unit},
         {{"etc/systemd/system/" + unit, "/dev/null"},
          {"etc/systemd/system/sockets.target.wants/" + unit, "/usr/lib/systemd/system/" + unit}},
         ServiceStatus::requiresApproval},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root for each case ("root0", "root1" and so on) keeps the links of one case from
        // enabling or masking the unit in the next.
        const fs::path root = home_.systemRoot() / ("root" + std::to_string(index++));
        fs::create_directories(root);
        for (const auto& file : c.files) {
            fs::create_directories((root / file).parent_path());
            std::ofstream(root / file) << "[Socket]\n";
        }
        for (const auto& [path, target] : c.links) {
            fs::create_directories((root / path).parent_path());
            fs::create_symlink(target, root / path);
        }
        EXPECT_EQ(systemdUnitStatus(root, unit), c.expected);
    }
}

}  // namespace
}  // namespace corvane::launchd
