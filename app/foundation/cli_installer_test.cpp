#include "app/foundation/cli_installer.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class CLIInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = home_.systemRoot() / "Applications/Corvane.app";
        tool_ = bundle_ / "Contents/Helpers/corvane";
        fs::create_directories(tool_.parent_path());
        std::ofstream(tool_) << "#!/bin/sh\n";
        fs::permissions(tool_, fs::perms::owner_all);
        bin_ = home_.systemRoot() / "usr/local/bin";
        fs::create_directories(bin_);
        app_bundle_testing::setMainBundlePath(bundle_);
    }
    void TearDown() override {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::setToolOverride("/usr/bin/osascript", {});
    }

    // A fake osascript that records its script and answers as told.
    void fakeOsascript(const std::string& stderrText, int status) {
        const fs::path fake = home_.home() / "osascript";
        std::ofstream(fake) << "#!/bin/sh\nprintf '%s' \"$2\" > \"$HOME/script\"\nprintf '%s' '" << stderrText
                            << "' >&2\nexit " << status << "\n";
        fs::permissions(fake, fs::perms::owner_all);
        platform::setToolOverride("/usr/bin/osascript", fake);
    }

    corvane::testing::TempHome home_;
    fs::path bundle_, tool_, bin_;
};

TEST_F(CLIInstallerTest, BothLinksToThisCopysToolCountAsInstalledThroughFurtherLinks) {
    EXPECT_EQ(CLIInstaller::toolURL(), tool_);
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    fs::create_symlink(tool_, home_.home() / "hop");
    fs::create_symlink(home_.home() / "hop", bin_ / "corvane");
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    fs::create_symlink("/usr/bin/env", bin_ / "tarn");
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    fs::remove(bin_ / "tarn");
    fs::create_symlink(tool_, bin_ / "tarn");
    EXPECT_TRUE(CLIInstaller::linksInstalled());
    fs::remove(tool_);
    EXPECT_FALSE(CLIInstaller::linksInstalled());
}

TEST_F(CLIInstallerTest, LinksIntoAnyCopyNamedCorvaneAreOwnedAndFilesNever) {
    fs::create_symlink("/Users/x/Downloads/Corvane.app/Contents/Helpers/corvane", bin_ / "corvane");
    fs::create_symlink("/Applications/Corvane 2.app/Contents/Helpers/corvane", bin_ / "tarn");
    fs::create_symlink(tool_, bin_ / "corvanectl");
    EXPECT_EQ(CLIInstaller::ownedLinks(), (std::vector<fs::path>{bin_ / "corvane", bin_ / "corvanectl"}));
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    fs::remove(bin_ / "tarn");
    std::ofstream(bin_ / "tarn") << "a program of someone else";
    CLIInstaller::removeLinks();
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin_ / "corvane")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin_ / "corvanectl")));
    EXPECT_TRUE(fs::is_regular_file(bin_ / "tarn"));
    CLIInstaller::removeLinks();  // nothing owned: no error
}

TEST(CLIInstallerText, QuotingAndEscapingReachTheShellUnchanged) {
    EXPECT_EQ(CLIInstaller::shellQuoted("/usr/local/bin/it's"), "'/usr/local/bin/it'\\''s'");
    EXPECT_EQ(CLIInstaller::administratorScript("rm -f 'a\\b' \"c\""),
              "do shell script \"rm -f 'a\\\\b' \\\"c\\\"\" with administrator privileges");
}

TEST_F(CLIInstallerTest, TheAdministratorsAnswerBecomesTheError) {
    struct Case {
        const char* stderrText;
        int status;
        std::optional<CLIInstaller::InstallError::Kind> kind;
        const char* message;
    };
    const Case cases[] = {
        {"", 0, std::nullopt, ""},
        {"User canceled. (-128)", 1, CLIInstaller::InstallError::Kind::userCancelled, "Authorization was cancelled."},
        {"The operation was Cancelled by you", 1, CLIInstaller::InstallError::Kind::userCancelled,
         "Authorization was cancelled."},
        {"rm: /usr/local/bin/corvane: Permission denied", 1, CLIInstaller::InstallError::Kind::failed,
         "rm: /usr/local/bin/corvane: Permission denied"},
        {"", 3, CLIInstaller::InstallError::Kind::failed, "osascript exited with status 3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fakeOsascript(c.stderrText, c.status);
        try {
            CLIInstaller::runWithAdministratorPrivileges("rm -f 'x'");
            EXPECT_FALSE(c.kind);
        } catch (const CLIInstaller::InstallError& error) {
            ASSERT_TRUE(c.kind);
            EXPECT_EQ(error.kind(), *c.kind);
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(platform::tryReadFile(home_.home() / "script"),
                  "do shell script \"rm -f 'x'\" with administrator privileges");
    }
}

}  // namespace
}  // namespace corvane::app
