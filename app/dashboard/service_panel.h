// The "Control Service" panel of the dashboard as plain values: the status
// grid, the error line, the approval notice, which buttons it offers, and
// the removal confirmation. Everything is read from the library's service
// status at each refresh; the panel keeps nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/foundation/service_client.h"
#include "app/viewkit/card_blocks.h"
#include "platform/ui/models/alert.h"

namespace corvane::app {

inline constexpr std::string_view kApprovalNotice = "macOS needs your approval to run the background service.";
inline constexpr std::string_view kRemoveAgentTitle = "Remove Agent";

struct ServicePanelContent {
    // Four rows of a left and a right line.
    std::vector<std::pair<MetricLineContent, MetricLineContent>> grid;
    std::optional<std::string> errorLine;  // red
    bool showsApprovalNotice = false;
    bool showsEnable = false;  // "Enable Background Service"
    bool showsRemove = false;  // "Remove Agent"
};

// "Running", "Starting…" or "Unavailable".
std::string serviceStateText(const CorvaneServiceStatus& status, bool isStarting);
ServicePanelContent servicePanelContent(const CorvaneServiceStatus& status, bool isStarting,
                                        const std::string& storageRootPath);

// The confirmation's message for that many running tasks.
std::string removalMessage(std::size_t runningTasks);
// "Remove the background service?" with "Remove Agent" (destructive) and a
// cancel that Escape presses; only the first button removes.
ui::Alert removalConfirmation(std::size_t runningTasks);

}  // namespace corvane::app
