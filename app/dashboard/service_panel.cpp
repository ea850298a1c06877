/*
 * Turns one reading of the service status into the texts and flags of the service panel, and words
 * its removal prompt. The functions keep no state, so the caller runs servicePanelContent again
 * after a change and applies the result.
 */
#include "app/dashboard/service_panel.h"

namespace corvane::app {

std::string serviceStateText(const CorvaneServiceStatus& status, bool isStarting)
{
    // Reachable wins over starting: a service that answers while isStarting is still set reads as
    // Running.
    if (status.isReachable) return "Running";
    if (isStarting) return "Starting\u2026";
    return "Unavailable";
}

ServicePanelContent servicePanelContent(const CorvaneServiceStatus& status, bool isStarting,
                                        const std::string& storageRootPath)
{
    ServicePanelContent content;
    const std::string absent(kAbsentField);
    content.grid = {
        {{"State", serviceStateText(status, isStarting)}, {"PID", status.pid ? std::to_string(*status.pid) : absent}},
        {{"Default storage", storageRootPath}, {"Runners", std::to_string(status.runnerCount)}},
        {{"XPC", status.xpcServiceName}, {"Started", status.startedAt.value_or(absent)}},
        {{"Service log", status.logPath}, {"GUI log", status.guiLogPath}},
    };
    // A stale lastError is held back while the service answers or is starting.
    if (status.lastError && !status.isReachable && !isStarting) content.errorLine = *status.lastError;
    content.showsApprovalNotice = status.launchAgentStatus == "requiresApproval";
    content.showsEnable = !status.launchAgentInstalled;
    content.showsRemove = status.launchAgentInstalled && status.isReachable;
    return content;
}

std::string removalMessage(std::size_t runningTasks)
{
    std::string clause;
    // 0 adds no clause, 1 adds ", interrupting 1 running task", 2 switches to "tasks".
    if (runningTasks > 0)
        clause = ", interrupting " + std::to_string(runningTasks) + " running task" + (runningTasks == 1 ? "" : "s");
    return "CorvaneService stops immediately" + clause +
           ". Running VMs keep running. Corvane needs the service, so setup will offer to add it again.";
}

ui::Alert removalConfirmation(std::size_t runningTasks)
{
    ui::Alert alert;
    alert.style = ui::AlertStyle::warning;
    alert.messageText = "Remove the background service?";
    alert.informativeText = removalMessage(runningTasks);
    alert.buttonTitles = {std::string(kRemoveAgentTitle), "Cancel"};
    // Both numbers index buttonTitles, so reordering the titles means changing them too.
    alert.destructiveButton = 0;
    alert.cancelButton = 1;
    return alert;
}

}  // namespace corvane::app
