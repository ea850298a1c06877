/*
 * Runs the installer against a temporary home and system root, with a made-up bundle set as the
 * application's own. The link tests create symlinks in the temporary bin folder and check which
 * count as installed or owned. The administrator tests replace osascript by a shell script that
 * records its argument and answers with a chosen text and status. The menu-entry tests run the
 * built tool for real and read back the files it wrote and the lines added to the log. The bundle
 * and tool overrides outlive a test object, so TearDown clears them.
 */
#include "app/foundation/cli_installer.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/desktop_entry.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class CLIInstallerTest : public ::testing::Test {
protected:
    // The tool must be a regular file with its execute bit set, or toolURL() finds nothing and the
    // link checks all answer false.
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
        // An override left in place would send later tests in this process to a bundle that no
        // longer exists.
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::setToolOverride("/usr/bin/osascript", {});
    }

    // A fake osascript that records its script and answers as told.
    void fakeOsascript(const std::string& stderrText, int status) {
        const fs::path fake = home_.home() / "osascript";
        // The installer passes "-e" and then the script, so $2 is the script's text; printf '%s'
        // stores it without a newline or any change. stderrText stands inside single quotes here
        // and so must not contain one.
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
    // The chain is corvane to hop to the tool, so this passes only if links are resolved to their
    // end.
    fs::create_symlink(tool_, home_.home() / "hop");
    fs::create_symlink(home_.home() / "hop", bin_ / "corvane");
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    // The link exists but leads to another program, which must not count.
    fs::create_symlink("/usr/bin/env", bin_ / "tarn");
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    fs::remove(bin_ / "tarn");
    fs::create_symlink(tool_, bin_ / "tarn");
    EXPECT_TRUE(CLIInstaller::linksInstalled());
    // Both links are still there but now dangle; without a tool there is nothing for them to lead
    // to.
    fs::remove(tool_);
    EXPECT_FALSE(CLIInstaller::linksInstalled());
}

TEST_F(CLIInstallerTest, LinksIntoAnyCopyNamedCorvaneAreOwnedAndFilesNever) {
    // This destination doesn't exist, which shows that ownership is judged from the link's text
    // and not from the file behind it.
    fs::create_symlink("/Users/x/Downloads/Corvane.app/Contents/Helpers/corvane", bin_ / "corvane");
    // A bundle folder called "Corvane 2.app" is not recognised, so this link stays out of the
    // result below.
    fs::create_symlink("/Applications/Corvane 2.app/Contents/Helpers/corvane", bin_ / "tarn");
    // The legacy link comes last in linkPaths, hence last in the expected list too.
    fs::create_symlink(tool_, bin_ / "corvanectl");
    EXPECT_EQ(CLIInstaller::ownedLinks(), (std::vector<fs::path>{bin_ / "corvane", bin_ / "corvanectl"}));
    EXPECT_FALSE(CLIInstaller::linksInstalled());
    // A regular file takes the link's place, to show that removal leaves another program under the
    // same name alone.
    fs::remove(bin_ / "tarn");
    std::ofstream(bin_ / "tarn") << "a program of someone else";
    CLIInstaller::removeLinks();
    // symlink_status is needed here: plain exists would follow the dangling link and answer false
    // even if it had never been removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin_ / "corvane")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin_ / "corvanectl")));
    EXPECT_TRUE(fs::is_regular_file(bin_ / "tarn"));
    CLIInstaller::removeLinks();  // nothing owned: no error
}

TEST(CLIInstallerText, QuotingAndEscapingReachTheShellUnchanged) {
    // Without the C++ escapes the result reads '/usr/local/bin/it'\''s', which a shell reads back
    // as the original path.
    EXPECT_EQ(CLIInstaller::shellQuoted("/usr/local/bin/it's"), "'/usr/local/bin/it'\\''s'");
    // The backslash is doubled and each double quote gains one, while the single quotes pass
    // through unchanged.
    EXPECT_EQ(CLIInstaller::administratorScript("rm -f 'a\\b' \"c\""),
              "do shell script \"rm -f 'a\\\\b' \\\"c\\\"\" with administrator privileges");
}

TEST_F(CLIInstallerTest, TheAdministratorsAnswerBecomesTheError) {
    struct Case {
        const char* stderrText;
        int status;
        // No kind means that the call is expected to return without throwing.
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
            // Reached only when nothing was thrown, so a case that expects an error fails here.
            EXPECT_FALSE(c.kind);
        } catch (const CLIInstaller::InstallError& error) {
            // An assertion rather than an expectation, since the next line reads the optional's
            // value.
            ASSERT_TRUE(c.kind);
            EXPECT_EQ(error.kind(), *c.kind);
            EXPECT_STREQ(error.what(), c.message);
        }
        // Checked for failing cases too: the fake records the script before it exits with its
        // status.
        EXPECT_EQ(platform::tryReadFile(home_.home() / "script"),
                  "do shell script \"rm -f 'x'\" with administrator privileges");
    }
}

// A copy with its program, its icon and the built menu-entry tool.
void makeMenuEntryCopy(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources/platform-tools");
    platform::writeFileAtomically(bundle / "Contents/MacOS/Corvane", "#!/bin/sh\n", 0755);
    platform::writeFileAtomically(bundle / "Contents/Resources/AppIcon.svg",
                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                                  "<circle cx=\"32\" cy=\"32\" r=\"28\" fill=\"#2060d0\"/></svg>");
    // A link is enough, because the installer's check follows it to the built tool.
    fs::create_symlink(CORVANE_DESKTOP_ENTRY_TOOL, bundle / "Contents/Resources/platform-tools/corvane-desktop-entry");
}

// Returns what the log gained since the last call and moves the mark to its end: with the mark at
// 100 and 130 bytes in the log, the last 30 come back. The min keeps substr from throwing when the
// log is now shorter than the mark. A missing log reads as empty.
std::string logSince(std::size_t& seen) {
    const std::string log = platform::tryReadFile(guiLogPath()).value_or("");
    const std::string added = log.substr(std::min(seen, log.size()));
    seen = log.size();
    return added;
}

TEST_F(CLIInstallerTest, TheMenuEntryIsWrittenForThisCopyAndAgainOnlyWhenItIsNotThisCopysWhole) {
    makeMenuEntryCopy(bundle_);
    const fs::path data = home_.home() / ".local/share";
    std::size_t seen = 0;
    (void)logSince(seen);
    EXPECT_FALSE(CLIInstaller::menuEntryInstalled());
    CLIInstaller::installMenuEntryIfNeeded();
    // The mark was set just before, so this line can only come from the call above.
    EXPECT_NE(logSince(seen).find("Added Corvane to the desktop's application menu."), std::string::npos);
    ASSERT_TRUE(CLIInstaller::menuEntryInstalled());
    for (const fs::path& file : ui::desktopEntryFiles(data)) EXPECT_TRUE(fs::is_regular_file(file)) << file;
    const std::string entry = platform::tryReadFile(ui::desktopEntryPath(data)).value_or("");
    // The path stands in double quotes in the entry, which ties it to this very copy.
    EXPECT_NE(entry.find("Exec=\"" + (bundle_ / "Contents/MacOS/Corvane").string() + "\""), std::string::npos) << entry;

    // In place: nothing is written again, nothing logged.
    const auto written = fs::last_write_time(ui::desktopEntryPath(data));
    CLIInstaller::installMenuEntryIfNeeded();
    EXPECT_EQ(logSince(seen), "");
    // An unchanged time shows that the entry wasn't rewritten, even with the same text.
    EXPECT_EQ(fs::last_write_time(ui::desktopEntryPath(data)), written);

    // An icon gone: written whole again.
    fs::remove(ui::desktopIconPath(data, 48));
    // The entry's text is still right; the one missing icon alone makes the answer false.
    EXPECT_FALSE(CLIInstaller::menuEntryInstalled());
    CLIInstaller::installMenuEntryIfNeeded();
    EXPECT_TRUE(fs::is_regular_file(ui::desktopIconPath(data, 48)));
    EXPECT_TRUE(CLIInstaller::menuEntryInstalled());

    // Another copy started: the entry is this one's until that copy writes its own.
    const fs::path other = home_.systemRoot() / "Applications/Corvane 2.app";
    makeMenuEntryCopy(other);
    app_bundle_testing::setMainBundlePath(other);
    // The entry on disk still names the first copy's program, so its text differs from the one
    // expected for this copy.
    EXPECT_FALSE(CLIInstaller::menuEntryInstalled());
    CLIInstaller::installMenuEntryIfNeeded();
    EXPECT_TRUE(CLIInstaller::menuEntryInstalled());
    EXPECT_NE(platform::tryReadFile(ui::desktopEntryPath(data)).value_or("").find("Corvane 2.app"), std::string::npos);
}

TEST_F(CLIInstallerTest, TheMenuEntryGoesToTheDataFolderTheSessionNames) {
    makeMenuEntryCopy(bundle_);
    // The variable is set only around the installation, and the checks name both folders outright,
    // so they don't depend on it.
    const fs::path data = home_.home() / "elsewhere";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    CLIInstaller::installMenuEntry();
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(fs::is_regular_file(ui::desktopEntryPath(data)));
    EXPECT_FALSE(fs::exists(home_.home() / ".local/share/applications"));
}

TEST_F(CLIInstallerTest, WithoutItsToolACopyWritesNoMenuEntryAndTheLogSaysWhatToDo) {
    makeMenuEntryCopy(bundle_);
    // This removes the link and leaves the built tool for the other tests.
    fs::remove(bundle_ / "Contents/Resources/platform-tools/corvane-desktop-entry");
    std::size_t seen = 0;
    (void)logSince(seen);
    try {
        CLIInstaller::installMenuEntry();
        // Reached only if the call returned; it marks the test as failed and lets it go on.
        ADD_FAILURE() << "installed without the tool";
    } catch (const CLIInstaller::InstallError& error) {
        EXPECT_EQ(error.kind(), CLIInstaller::InstallError::Kind::failed);
        EXPECT_STREQ(error.what(), "Corvane's menu-entry tool is missing from its folder; reinstall Corvane.");
    }
    // The same failure must now end in the log, with no exception reaching the test.
    CLIInstaller::installMenuEntryIfNeeded();
    EXPECT_NE(logSince(seen).find("Could not add Corvane to the desktop's application menu: Corvane's menu-entry tool "
                                  "is missing from its folder; reinstall Corvane."),
              std::string::npos);
    // The tool's absence is noticed before anything is written, so not even the folder appears.
    EXPECT_FALSE(fs::exists(home_.home() / ".local/share/applications"));
    // No copy known: nothing to write for, nothing said.
    app_bundle_testing::setMainBundlePath(std::nullopt);
    CLIInstaller::installMenuEntryIfNeeded();
    EXPECT_FALSE(CLIInstaller::menuEntryInstalled());
}

}  // namespace
}  // namespace corvane::app
