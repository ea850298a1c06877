/*
 * Turns task records into the plain values a table draws: column widths, cell texts, state styles,
 * menu items and the task to open. The functions keep no state besides one constant column table,
 * and the current time comes in as `now` rather than being read here. A status cell takes its
 * style from the state, then tries byte progress, then the fraction, falling back to an
 * indeterminate bar. Row durations and the time left share one duration formatter, and the menu,
 * the double click and the initial selection all look rows up through the same first-match search.
 */
#include "app/library/task_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/foundation/date_format.h"
#include "platform/foundation/format_bytes.h"

namespace corvane::app {

namespace {

using ui::NamedColour;
using State = DurableOperationState;

constexpr std::string_view kInProgress = "In Progress";
constexpr std::string_view kSeparator = " \u00B7 ";

}  // namespace

const std::array<TaskColumn, 8>& taskTableColumns()
{
    // Each row gives minimum, ideal and maximum width. The order is a contract: kTaskColumnIndex
    // must point at the Task row, and the content and user width arrays are read by the same
    // positions.
    static const std::array<TaskColumn, 8> columns{{
        {"Started", 62, 74, 150},
        {"Ended", 62, 74, 150},
        {"Status", 110, 145, 260},
        {"Task", 170, 300, std::nullopt},
        {"Type", 60, 82, 130},
        {"Target", 70, 100, 180},
        {"Caller", 50, 62, 90},
        {"Duration", 50, 62, 90},
    }};
    return columns;
}

std::array<double, 8> taskColumnWidths(double available, const std::array<std::optional<double>, 8>& content,
                                       const std::array<std::optional<double>, 8>& userWidths)
{
    const auto& columns = taskTableColumns();
    // Applies the minimum first, then the maximum if there is one: for Caller 40 becomes 50, for
    // Target 500 becomes 180.
    const auto held = [](const TaskColumn& column, double width) {
        width = std::max(width, column.minimumWidth);
        return column.maximumWidth ? std::min(width, *column.maximumWidth) : width;
    };
    std::array<double, 8> widths{};
    // Extra points per column beyond its ideal width. Entries stay 0 for Task and for columns the
    // user sized, so the sharing loop below leaves those alone.
    std::array<double, 8> wants{};
    double others = 0;
    double wanted = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i == kTaskColumnIndex) continue;
        const TaskColumn& column = columns[i];
        widths[i] = userWidths[i] ? held(column, *userWidths[i]) : column.idealWidth;
        // The need is capped at the maximum before the ideal is subtracted: a Target cell of 200
        // wants 180 - 100 = 80. A need below the ideal would come out negative, so it counts as 0
        // and the column doesn't shrink.
        if (!userWidths[i] && content[i]) wants[i] = std::max(0.0, held(column, *content[i]) - widths[i]);
        others += widths[i];
        wanted += wants[i];
    }
    // Short cells cut by a few points read worse than a long task title that
    // ends a little earlier, so Task gives up room down to its minimum before
    // another column's cells are cut.
    const TaskColumn& task = columns[kTaskColumnIndex];
    const double room = available - others - task.minimumWidth;
    if (room > 0 && wanted > 0) {
        // With 813 points available, room is 813 - 599 - 170 = 44 against 88 wanted, so each
        // column gets half of its want. The cap at 1 keeps columns from growing past their need,
        // and the test for `wanted` above keeps the division away from zero.
        const double share = std::min(1.0, room / wanted);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            widths[i] += wants[i] * share;
            // `others` has to follow the widths, because Task's width is computed from it next.
            if (i != kTaskColumnIndex) others += wants[i] * share;
        }
    }
    // At 700 points only 101 would be left, so Task takes its 170 and the sum exceeds `available`.
    widths[kTaskColumnIndex] = std::max(task.minimumWidth, available - others);
    return widths;
}

TaskStateStyle taskStateStyle(DurableOperationState state)
{
    // No default label, so a compiler that checks enum switches can point out a new state. The
    // return after the switch covers a value outside the enumerators.
    switch (state) {
    case State::queued: return {"clock", NamedColour::secondaryLabel};
    case State::running: return {"arrow.triangle.2.circlepath", NamedColour::accent};
    case State::cancelling: return {"stop.circle", NamedColour::systemOrange};
    case State::completed: return {"checkmark.circle.fill", NamedColour::systemGreen};
    case State::failed: return {"xmark.octagon.fill", NamedColour::systemRed};
    case State::cancelled: return {"minus.circle.fill", NamedColour::secondaryLabel};
    }
    return {"clock", NamedColour::secondaryLabel};
}

std::string_view operationKindLabel(DurableOperationKind kind)
{
    return displayTitle(kind);
}

std::string_view callerLabel(TaskOrigin origin)
{
    switch (origin) {
    case TaskOrigin::gui: return "Corvane";
    case TaskOrigin::cli: return "tarn";
    case TaskOrigin::runner: return "VM Runner";
    case TaskOrigin::automatic: return "Automatic";
    case TaskOrigin::service: return "Service";
    case TaskOrigin::unknown: return kTaskPlaceholder;
    }
    return kTaskPlaceholder;
}

std::string taskDurationText(double seconds)
{
    // The finite test is needed for NaN, which compares false with everything and would otherwise
    // pass both limits and reach the integer cast.
    if (!std::isfinite(seconds) || seconds < 0) return std::string(kTaskPlaceholder);
    if (seconds < 1) return "<1s";
    // Far beyond any task's length the count stops growing rather than overflow.
    const auto whole = static_cast<std::int64_t>(std::min(seconds, 9.0e15));
    if (whole < 60) return std::to_string(whole) + "s";
    if (whole < 3600) return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
    // Hours are the largest unit, so days are not split off: 90061 s is 1501 minutes, shown as
    // "25h 1m".
    const std::int64_t minutes = whole / 60;
    return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string percentText(double fraction)
{
    // The feed never sends a fraction that is not a number; should one come,
    // the text says nothing rather than show a made-up figure.
    if (!std::isfinite(fraction)) return std::string(kTaskPlaceholder);
    const double percent = std::trunc(fraction * 100);
    // A finite fraction can still be too large for the integer cast, or overflow to infinity when
    // multiplied by 100; both end here.
    if (std::fabs(percent) > 9.0e15) return std::string(kTaskPlaceholder);
    return std::to_string(static_cast<std::int64_t>(percent)) + "%";
}

std::optional<std::string> progressText(const TaskRecord& task, Date now)
{
    if (!task.completedBytes || !task.totalBytes || *task.totalBytes < 1) return std::nullopt;
    const std::int64_t completed = *task.completedBytes;
    const std::int64_t total = *task.totalBytes;
    std::string text = platform::formatByteCount(completed) + " of " + platform::formatByteCount(total);
    // The floor of 0.001 s keeps the division valid for a task created at `now` or, if the clocks
    // disagree, after it.
    const double elapsed = std::max(now.secondsSince1970() - task.createdAt.secondsSince1970(), 0.001);
    const double rate = static_cast<double>(completed) / elapsed;
    // Written as a negation so that only a positive rate goes on to divide the remaining bytes.
    if (!(rate > 0)) return text;
    // The rate is the average since creation, not a recent speed: 2 MB in 10 s is 200 KB/s, so 10
    // MB more take 50 s. Clamping at 0 makes a count past the total read "<1s left" instead of the
    // placeholder.
    const double remaining = static_cast<double>(std::max<std::int64_t>(total - completed, 0)) / rate;
    text += std::string(kSeparator) + platform::formatByteCount(static_cast<std::int64_t>(rate)) + "/s";
    text += std::string(kSeparator) + taskDurationText(remaining) + " left";
    return text;
}

std::string dateText(Date date, bool absolute, Date now)
{
    if (!absolute && platform::isSameLocalDay(date, now)) return platform::formatStandardTime(date);
    return platform::formatDate(date, platform::DateStyle::abbreviated) + " " + platform::formatStandardTime(date);
}

std::string dateHelpText(Date date)
{
    return platform::formatDate(date, platform::DateStyle::complete) + " " + platform::formatStandardTime(date);
}

std::string rowDurationText(const TaskRecord& task, Date now)
{
    // The end time decides here, not the state. An end before the creation gives a negative length
    // and so the placeholder.
    const Date end = task.completedAt ? *task.completedAt : now;
    return taskDurationText(end.secondsSince1970() - task.createdAt.secondsSince1970());
}

TaskStatusCell taskStatusCell(const TaskRecord& task, Date now)
{
    TaskStatusCell cell;
    cell.style = taskStateStyle(task.state);
    // Finished states return at once, so byte counts or a fraction still present in the record no
    // longer show.
    switch (task.state) {
    case State::completed: cell.text = "Completed"; return cell;
    case State::failed: cell.text = "Failed"; return cell;
    case State::cancelled: cell.text = "Cancelled"; return cell;
    case State::queued:
    case State::running:
    case State::cancelling: break;
    }
    if (task.isInstantaneous) {
        cell.text = task.state == State::queued ? "Queued" : task.state == State::running ? "In Progress" : "Cancelling";
        return cell;
    }
    // Byte counts win over the fraction. The fraction is passed on as it is, possibly none.
    if (const auto text = progressText(task, now)) {
        cell.form = TaskStatusCell::Form::progressWithText;
        cell.text = *text;
        cell.fraction = task.fractionCompleted;
        return cell;
    }
    // Queued and cancelling tasks without progress also read "In Progress" here; only the style
    // tells them apart. The return also guarantees a fraction for the percentage below.
    if (!task.fractionCompleted) {
        cell.form = TaskStatusCell::Form::indeterminate;
        cell.text = std::string(kInProgress);
        return cell;
    }
    cell.form = TaskStatusCell::Form::percentage;
    cell.fraction = task.fractionCompleted;
    cell.text = percentText(*task.fractionCompleted);
    return cell;
}

TaskTitleCell taskTitleCell(const TaskRecord& task)
{
    TaskTitleCell cell;
    cell.title = task.title;
    cell.titleHelp = task.subject ? *task.subject : task.title;
    // An error hides the detail, even when the message is empty. An empty detail is left out so
    // that no separator stands alone.
    if (task.errorMessage) {
        cell.trailing = *task.errorMessage;
        cell.trailingHelp = *task.errorMessage;
        cell.trailingIsError = true;
    } else if (task.detail && !task.detail->empty()) {
        cell.trailing = "\u00B7 " + *task.detail;
        cell.trailingHelp = *task.detail;
    }
    return cell;
}

const TaskRecord* findTask(const std::vector<TaskRecord>& tasks, const UUID& id)
{
    const auto found = std::find_if(tasks.begin(), tasks.end(), [&](const TaskRecord& task) { return task.id == id; });
    // The pointer refers into `tasks` and is valid only until that vector is changed or destroyed.
    return found == tasks.end() ? nullptr : &*found;
}

std::vector<TaskMenuItem> taskContextMenu(const std::vector<TaskRecord>& tasks, const std::vector<UUID>& ids)
{
    if (ids.empty()) return {};
    const TaskRecord* task = findTask(tasks, ids.front());
    // An unknown first id gives an empty menu even when later ids match rows.
    if (!task) return {};
    std::vector<TaskMenuItem> items;
    if (task->isActive()) items.push_back({TaskMenuCommand::cancelTask, "Cancel Task"});
    if (task->errorMessage) items.push_back({TaskMenuCommand::copyError, "Copy Error"});
    if (task->vmID) items.push_back({TaskMenuCommand::revealVM, "Reveal VM"});
    return items;
}

std::optional<TaskRecord> primaryActionTask(const std::vector<TaskRecord>& tasks, const std::vector<UUID>& ids)
{
    if (ids.size() != 1) return std::nullopt;
    const TaskRecord* task = findTask(tasks, ids.front());
    if (!task) return std::nullopt;
    // Returns a copy, so the result stays usable after the rows are replaced.
    return *task;
}

std::optional<UUID> resolvedInitialSelection(const std::vector<TaskRecord>& tasks,
                                             const std::optional<UUID>& initialSelection)
{
    if (!initialSelection || !findTask(tasks, *initialSelection)) return std::nullopt;
    return initialSelection;
}

}  // namespace corvane::app
