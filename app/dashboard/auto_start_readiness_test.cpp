/*
 * Checks the readers on literal tool output, then the whole probe, then the panel built from its
 * result. The probe tests put small shell scripts in a temporary folder and point the three tool
 * paths at them, so no real system setting is read. Those overrides are kept per tool outside the
 * test object, so each probe test has to undo them when it ends.
 */
#include "app/dashboard/auto_start_readiness.h"

#include <gtest/gtest.h>

#include "app/dashboard/dashboard_test_fixture.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace dashboard_testing;

TEST(Readiness, LoginUser)
{
    EXPECT_EQ(autoLoginUserFrom(std::string("halvorn\n")), "halvorn");
    // Output that is blank once trimmed means no user, the same as no output.
    EXPECT_EQ(autoLoginUserFrom(std::string(" \t\n\r\n")), std::nullopt);
    EXPECT_EQ(autoLoginUserFrom(std::nullopt), std::nullopt);
}

TEST(Readiness, PowerSettingsTheFirstAutorestartLineDecides)
{
    EXPECT_EQ(powerFailureRestartFrom(std::string("System-wide power settings:\n autorestart          1  \n")), true);
    // The later 1 is ignored, so the answer is false.
    EXPECT_EQ(powerFailureRestartFrom(std::string(" autorestart 0\n autorestart 1\n")), false);
    // A missing setting is absent rather than false; the panel shows the two differently, as
    // "Unsupported" and "Off".
    EXPECT_EQ(powerFailureRestartFrom(std::string(" sleep 1\n womp 1\n")), std::nullopt);
    EXPECT_EQ(powerFailureRestartFrom(std::string(" AutoRestart 1\n")), std::nullopt);  // case counts
    EXPECT_EQ(powerFailureRestartFrom(std::nullopt), std::nullopt);
}

TEST(Readiness, FileVault)
{
    EXPECT_EQ(fileVaultEnabledFrom(std::string("FileVault is On.\n")), true);
    EXPECT_EQ(fileVaultEnabledFrom(std::string("FileVault is Off.\n")), false);
    EXPECT_EQ(fileVaultEnabledFrom(std::nullopt), std::nullopt);
}

// Replaces the system tools with scripts for the length of one test.
class ReadinessTools : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs before the folder is deleted, so no override is left pointing at a script that is
        // gone.
        for (const auto tool : {kDefaultsTool, kPowerSettingsTool, kFileVaultTool}) platform::setToolOverride(tool, {});
    }
    // Writes the body under the tool's own file name, executable by mode 0755, and redirects the
    // tool to it. A second call for the same tool replaces the first script.
    void script(std::string_view tool, const std::string& body)
    {
        const auto path = folder.path() / std::filesystem::path(tool).filename();
        platform::writeFileAtomically(path, "#!/bin/sh\n" + body + "\n", 0755);
        platform::setToolOverride(tool, path);
    }
    corvane::testing::TempDir folder;
};

TEST_F(ReadinessTools, TheProbeReadsTheThreeTools)
{
    // Each script exits 3 unless its arguments are the expected ones, which would make its figure
    // absent, so this test fixes the command lines too.
    script(kDefaultsTool, "[ \"$1 $2 $3\" = 'read /Library/Preferences/com.apple.loginwindow autoLoginUser' ] || exit 3\n"
                          "echo build");
    script(kPowerSettingsTool, "[ \"$1\" = -g ] || exit 3\nprintf ' standby 1\\n autorestart 1\\n'");
    // The noise on standard error must not reach the reader.
    script(kFileVaultTool, "[ \"$1\" = status ] || exit 3\necho 'FileVault is On.'; echo noise >&2");
    EXPECT_EQ(AutoStartReadiness::probe(), (AutoStartReadiness{"build", true, true}));
}

TEST_F(ReadinessTools, AbsentFailingOrNonUTF8ToolsLeaveTheirFiguresAbsent)
{
    for (const auto tool : {kDefaultsTool, kPowerSettingsTool, kFileVaultTool})
        platform::setToolOverride(tool, folder.path() / "missing");
    EXPECT_EQ(AutoStartReadiness::probe(), AutoStartReadiness{});
    // The text is good here, but the exit status alone discards it.
    script(kDefaultsTool, "echo build; exit 1");
    // printf turns \377 into the byte 0xFF, which can't occur in UTF-8.
    script(kPowerSettingsTool, "printf ' autorestart \\377\\n'");
    script(kFileVaultTool, "echo 'FileVault is On.'; exit 2");
    EXPECT_EQ(AutoStartReadiness::probe(), AutoStartReadiness{});
}

TEST_F(ReadinessTools, AToolThatNeverEndsIsGivenUpAfterItsTime)
{
    // exec makes the shell become sleep, so ending the started process ends the sleeper too.
    script(kDefaultsTool, "exec sleep 60");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(commandOutput(platform::toolPath(kDefaultsTool), {}), std::nullopt);
    // The bound lies between the 10 s limit and the 60 s sleep, leaving room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ReadinessPanel, PendingThenTheFiguresAndHints)
{
    auto first = vm(1, runtime::VMRuntimeState::stopped, "Alpha");
    auto second = vm(2, runtime::VMRuntimeState::running, "Beta");
    // No readiness at all means the probe is still running, unlike the empty AutoStartReadiness
    // below, whose probe ended without figures.
    auto pending = readinessPanelContent({first, second}, false, std::nullopt);
    ASSERT_EQ(pending.grid.size(), 3u);
    EXPECT_EQ(pending.grid[0][0], (MetricLineContent{"Auto-start VMs", "Alpha, Beta"}));
    EXPECT_EQ(pending.grid[0][1], (MetricLineContent{"Background service", "Not enabled"}));
    EXPECT_EQ(pending.grid[1][0], (MetricLineContent{"Automatic login", "\u2026"}));
    EXPECT_EQ(pending.grid[1][1], (MetricLineContent{"Power-failure restart", "\u2026"}));
    ASSERT_EQ(pending.grid[2].size(), 1u);
    EXPECT_EQ(pending.grid[2][0], (MetricLineContent{"FileVault", "\u2026"}));
    EXPECT_FALSE(pending.hints);

    // Tools absent: "Off" with hint 2, "Unsupported", "Unknown".
    auto absent = readinessPanelContent({first}, false, AutoStartReadiness{});
    EXPECT_EQ(absent.grid[1][0].value, "Off");
    EXPECT_EQ(absent.grid[1][1].value, "Unsupported");
    EXPECT_EQ(absent.grid[2][0].value, "Unknown");
    ASSERT_TRUE(absent.hints);
    // The missing service and login user give a hint each; absent power and FileVault figures give
    // none.
    ASSERT_EQ(absent.hints->size(), 2u);
    EXPECT_EQ((*absent.hints)[0],
              (ReadinessHint{"Turn on the background service above; without it nothing starts at login.", true}));
    EXPECT_EQ((*absent.hints)[1].text,
              "Turn on automatic login (System Settings \u2192 Users & Groups) so VMs come up after a reboot.");

    auto set = readinessPanelContent({first}, true, AutoStartReadiness{"build", false, true});
    EXPECT_EQ(set.grid[0][1].value, "Enabled");
    EXPECT_EQ(set.grid[1][0].value, "build");
    EXPECT_EQ(set.grid[1][1].value, "Off");
    EXPECT_EQ(set.grid[2][0].value, "On");
    ASSERT_EQ(set.hints->size(), 2u);
    EXPECT_EQ((*set.hints)[0],
              (ReadinessHint{"Run `sudo pmset autorestart 1` so this Mac powers back on after a power failure.", true}));
    EXPECT_EQ((*set.hints)[1].text,
              "FileVault waits for the disk password after a reboot; auto-start continues once it's entered.");
    auto ready = readinessPanelContent({first}, true, AutoStartReadiness{"build", true, false});
    EXPECT_EQ(ready.grid[1][1].value, "On");
    EXPECT_EQ(ready.grid[2][0].value, "Off");
    // The list is present but empty, which tells a finished probe from a pending one.
    EXPECT_TRUE(ready.hints->empty());
}

}  // namespace
}  // namespace corvane::app
