/*
 * Derives the pane header's values from a TaskCenter and computes the table height while the
 * handle is dragged. Nothing is kept between calls, so a header is a snapshot that goes stale once
 * the center changes.
 */
#include "app/tasks/task_pane.h"

#include <algorithm>
#include <cmath>

namespace corvane::app {

std::string runningBadgeText(long long count) { return std::to_string(count) + " running"; }

TaskPaneHeader taskPaneHeader(const TaskCenter& center)
{
    TaskPaneHeader header;
    header.expanded = center.isExpanded();
    header.toggleSymbol = header.expanded ? "chevron.down" : "chevron.up";
    header.toggleHelp = header.expanded ? kHideTasksHelp : kShowTasksHelp;
    const auto& tasks = center.tasks();
    const auto active = std::count_if(tasks.begin(), tasks.end(), [](const TaskRecord& task) { return task.isActive(); });
    if (active > 0) header.runningBadge = runningBadgeText(static_cast<long long>(active));
    header.showsFailureMark = center.hasUnseenFailure();
    header.clearEnabled = std::any_of(tasks.begin(), tasks.end(), [](const TaskRecord& task) { return task.isFinished(); });
    // With no headline task the optional stays empty.
    if (const auto task = center.headlineTask()) {
        TaskPaneHeadline headline;
        headline.style = taskStateStyle(task->state);
        headline.title = task->title;
        if (task->isFinished()) {
            headline.progress = TaskPaneHeadline::Progress::none;
        } else if (!task->isInstantaneous && task->fractionCompleted) {
            headline.progress = TaskPaneHeadline::Progress::bar;
            // The fraction is passed on unclamped: 1.5 gives a bar value of 1.5 and the text
            // "150%".
            headline.fraction = *task->fractionCompleted;
            headline.percent = percentText(*task->fractionCompleted);
        } else {
            headline.progress = TaskPaneHeadline::Progress::spinner;
        }
        header.headline = std::move(headline);
    }
    return header;
}

// The sign is dropped, so -12 begins a drag just as 12 does, and exactly 10 is enough.
bool resizeDragBegins(double distance) { return std::fabs(distance) >= kTaskPaneDragThreshold; }

double draggedPaneHeight(double paneHeight, double verticalTranslation)
{
    const double height = paneHeight - verticalTranslation;
    // The negated comparison also sends a NaN height to the minimum, which a plain less-than test
    // would let through.
    if (!(height > kTaskPaneMinimumHeight)) return kTaskPaneMinimumHeight;
    return std::min(height, kTaskPaneMaximumHeight);
}

}  // namespace corvane::app
