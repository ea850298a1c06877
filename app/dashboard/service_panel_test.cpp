/*
 * Checks the panel's values and the removal wording by filling in statuses by hand and comparing
 * what comes back; no widget or running service takes part. A case starts from reachable() or from
 * a default-constructed status and changes only the fields it is about.
 */
#include "app/dashboard/service_panel.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// Fills each field that servicePanelContent reads except lastError. It returns by value, so a case
// can alter its copy freely.
CorvaneServiceStatus reachable()
{
    CorvaneServiceStatus status;
    status.isReachable = true;
    status.pid = 4242;
    status.runnerCount = 2;
    status.xpcServiceName = "com.halvorn.corvane.service";
    status.startedAt = "2026-12-19T10:00:00Z";
    status.logPath = "/home/u/Library/Application Support/Corvane/logs/CorvaneService.log";
    status.guiLogPath = "/home/u/Library/Application Support/Corvane/logs/CorvaneGUI.log";
    status.launchAgentInstalled = true;
    status.launchAgentStatus = "enabled";
    return status;
}

TEST(ServicePanel, AReachableServiceWithAStaleError)
{
    auto status = reachable();
    // Set on a reachable service, so that the empty errorLine expected below shows the error being
    // held back, not missing.
    status.lastError = "Old trouble.";
    const auto content = servicePanelContent(status, false, "/VMs");
    // ASSERT rather than EXPECT: with fewer rows the indexing below would run past the vector.
    ASSERT_EQ(content.grid.size(), 4u);
    EXPECT_EQ(content.grid[0].first, (MetricLineContent{"State", "Running"}));
    EXPECT_EQ(content.grid[0].second, (MetricLineContent{"PID", "4242"}));
    EXPECT_EQ(content.grid[1].first, (MetricLineContent{"Default storage", "/VMs"}));
    EXPECT_EQ(content.grid[1].second, (MetricLineContent{"Runners", "2"}));
    EXPECT_EQ(content.grid[2].first, (MetricLineContent{"XPC", "com.halvorn.corvane.service"}));
    EXPECT_EQ(content.grid[2].second, (MetricLineContent{"Started", "2026-12-19T10:00:00Z"}));
    EXPECT_EQ(content.grid[3].first.title, "Service log");
    EXPECT_EQ(content.grid[3].second.title, "GUI log");
    EXPECT_FALSE(content.errorLine);
    EXPECT_FALSE(content.showsApprovalNotice);
    EXPECT_FALSE(content.showsEnable);
    EXPECT_TRUE(content.showsRemove);
}

TEST(ServicePanel, StatesAndTheErrorLine)
{
    // pid, startedAt and runnerCount keep their defaults; the "-" and "0" expected below rest on
    // that.
    CorvaneServiceStatus down;
    down.lastError = "CorvaneService isn't running.";
    down.launchAgentInstalled = true;
    // The same status goes in twice with only isStarting changed, which ties both the state text
    // and the error line to that flag.
    auto starting = servicePanelContent(down, true, "-");
    EXPECT_EQ(starting.grid[0].first.value, "Starting\u2026");
    EXPECT_FALSE(starting.errorLine);
    auto unavailable = servicePanelContent(down, false, "-");
    EXPECT_EQ(unavailable.grid[0].first.value, "Unavailable");
    EXPECT_EQ(unavailable.errorLine, "CorvaneService isn't running.");
    EXPECT_EQ(unavailable.grid[0].second.value, "-");
    EXPECT_EQ(unavailable.grid[1].second.value, "0");
    EXPECT_EQ(unavailable.grid[2].second.value, "-");
    // Installed but unreachable: neither enable nor remove.
    EXPECT_FALSE(unavailable.showsEnable);
    EXPECT_FALSE(unavailable.showsRemove);
    // Without an error, an unavailable service gives no error line at all rather than an empty
    // one.
    down.lastError.reset();
    EXPECT_FALSE(servicePanelContent(down, false, "-").errorLine);
}

TEST(ServicePanel, ApprovalAndTheButtons)
{
    // Approval pending and agent not installed: the notice and the Enable button are decided
    // separately, so both show.
    CorvaneServiceStatus pending;
    pending.launchAgentStatus = "requiresApproval";
    const auto content = servicePanelContent(pending, false, "-");
    EXPECT_TRUE(content.showsApprovalNotice);
    EXPECT_TRUE(content.showsEnable);
    EXPECT_FALSE(content.showsRemove);
    auto notInstalled = reachable();
    // Reachable without an installed agent: Enable depends on installation alone, while Remove
    // needs both and stays away.
    notInstalled.launchAgentInstalled = false;
    const auto reachableOnly = servicePanelContent(notInstalled, false, "-");
    EXPECT_TRUE(reachableOnly.showsEnable);
    EXPECT_FALSE(reachableOnly.showsRemove);
    EXPECT_FALSE(reachableOnly.showsApprovalNotice);
}

TEST(ServicePanel, TheRemovalMessageCountsRunningTasks)
{
    // Whole messages are compared for 0, 1 and 2 tasks: no clause, the singular and the plural,
    // with the punctuation around the clause.
    EXPECT_EQ(removalMessage(0), "CorvaneService stops immediately. Running VMs keep running. Corvane needs the "
                                 "service, so setup will offer to add it again.");
    EXPECT_EQ(removalMessage(1), "CorvaneService stops immediately, interrupting 1 running task. Running VMs keep "
                                 "running. Corvane needs the service, so setup will offer to add it again.");
    EXPECT_EQ(removalMessage(2), "CorvaneService stops immediately, interrupting 2 running tasks. Running VMs keep "
                                 "running. Corvane needs the service, so setup will offer to add it again.");
    const auto alert = removalConfirmation(0);
    EXPECT_EQ(alert.messageText, "Remove the background service?");
    EXPECT_EQ(alert.buttonTitles.front(), "Remove Agent");
    // Position 0 is the Remove Agent title and position 1 is Cancel.
    EXPECT_EQ(alert.destructiveButton, 0u);
    EXPECT_EQ(alert.cancelButton, 1u);
}

}  // namespace
}  // namespace corvane::app
