#include "platform/launchd/daemons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::launchd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlist = "com.halvorn.corvane.adminhelper.plist";
constexpr const char* kLabel = "com.halvorn.corvane.adminhelper";

class Daemons : public ::testing::Test {
protected:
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
    const auto copy = JobDescription::read(daemon.installedPlistPath());
    EXPECT_EQ(copy.programArguments, std::vector<std::string>{(app_ / "Contents/Helpers/CorvaneAdminHelper").string()});
    EXPECT_FALSE(copy.bundleProgram);
    EXPECT_EQ(registeredDaemonForMachService(kLabel)->label, kLabel);
    EXPECT_EQ(daemon.status(), ServiceStatus::requiresApproval);
    EXPECT_FALSE(daemonIsApproved(kLabel));

    fs::create_directories(daemonApprovalPath(kLabel).parent_path());
    std::ofstream(daemonApprovalPath(kLabel)).flush();
    EXPECT_EQ(daemon.status(), ServiceStatus::enabled);

    daemon.unregisterService();
    EXPECT_EQ(daemon.status(), ServiceStatus::notRegistered);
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
    try {
        startDaemon("com.example.other");
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
    }
}

TEST_F(Daemons, AnUnapprovedDaemonIsNotStarted) {
    DaemonService(kPlist, app_).registerService();
    try {
        startDaemon(kLabel);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::launchDeniedByUser));
    }
}

}  // namespace
}  // namespace corvane::launchd
