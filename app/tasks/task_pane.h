// What the task pane under the main window's detail shows, as plain values:
// the header's items (toggle, running count, failure mark, headline with its
// progress, Clear) and the table height a drag of the resize handle gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/library/task_center.h"
#include "app/library/task_table.h"

namespace corvane::app {

inline constexpr double kTaskPaneHeaderHeight = 28;
inline constexpr double kTaskPaneHandleHeight = 6;
// The handle's drag begins once the pointer has moved this far.
inline constexpr double kTaskPaneDragThreshold = 10;
inline constexpr double kTaskPaneProgressBarWidth = 110;
// The scene of the task history window.
inline constexpr std::string_view kTaskHistoryWindowID = "activity-history";

inline constexpr std::string_view kTaskPaneTitle = "Tasks";
inline constexpr std::string_view kHideTasksHelp = "Hide tasks";
inline constexpr std::string_view kShowTasksHelp = "Show tasks";
inline constexpr std::string_view kUnseenFailureHelp = "A task failed. Expand to see it.";
inline constexpr std::string_view kClearTitle = "Clear";
inline constexpr std::string_view kClearHelp =
    "Remove finished tasks from this list. The task history is not affected.";
inline constexpr std::string_view kHistoryTitle = "History";
inline constexpr std::string_view kHistoryHelp = "Browse the full task history";

struct TaskPaneHeadline {
    enum class Progress { none, bar, spinner };
    TaskStateStyle style;
    std::string title;
    Progress progress = Progress::none;
    double fraction = 0;       // the bar's value
    std::string percent;       // after the bar
};

struct TaskPaneHeader {
    bool expanded = true;
    std::string_view toggleSymbol;             // "chevron.down" expanded, "chevron.up" collapsed
    std::string_view toggleHelp;
    std::optional<std::string> runningBadge;   // "%lld running" while any task is active
    bool showsFailureMark = false;
    std::optional<TaskPaneHeadline> headline;
    bool clearEnabled = false;                 // some listed task is finished
};

std::string runningBadgeText(long long count);
TaskPaneHeader taskPaneHeader(const TaskCenter& center);

// Whether a pointer that moved this far has begun a drag of the handle.
bool resizeDragBegins(double distance);
// The table height while dragging: the height minus the vertical
// translation (up makes it taller), held to 105 ... 600.
double draggedPaneHeight(double paneHeight, double verticalTranslation);

}  // namespace corvane::app
