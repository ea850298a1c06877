// What the task table shows of each task, as plain values: the eight columns
// and their widths, the texts of every cell, the context menu and the row a
// double click opens. The Qt table in widgets/ draws these; the task pane and
// the task history window each hand it their own rows and actions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/task_record.h"
#include "platform/ui/named_colour.h"

namespace corvane::app {

inline constexpr std::string_view kTaskPlaceholder = "\u2014";
inline constexpr std::string_view kSelectThisVMHelp = "Select this VM";

struct TaskColumn {
    std::string_view header;
    double minimumWidth = 0;
    double idealWidth = 0;
    std::optional<double> maximumWidth;  // none: as wide as the table lets it
};
// Started, Ended, Status, Task, Type, Target, Caller, Duration, in that order.
const std::array<TaskColumn, 8>& taskTableColumns();
inline constexpr std::size_t kTaskColumnIndex = 3;

// The widths of the columns in a table `available` points wide. A column the
// user sized keeps that width (within its bounds); the others start at their
// ideal width and grow toward what their widest cell needs (`content`,
// none: no need), up to their maximum, taking room from the Task column down
// to its minimum. The Task column takes what is left, never less than its
// minimum (the table then scrolls sideways).
std::array<double, 8> taskColumnWidths(double available, const std::array<std::optional<double>, 8>& content,
                                       const std::array<std::optional<double>, 8>& userWidths);

// The symbol and colour of a task state, the same in the pane and the table.
struct TaskStateStyle {
    std::string_view symbol;
    ui::NamedColour colour = ui::NamedColour::secondaryLabel;
};
TaskStateStyle taskStateStyle(DurableOperationState state);

// The display label of an operation kind ("Task" for one this build does not know).
std::string_view operationKindLabel(DurableOperationKind kind);
// Who started the task: "Corvane", "tarn", "VM Runner", ...; "—" when unknown.
std::string_view callerLabel(TaskOrigin origin);

// "—" for a negative or non-finite value, "<1s" below one second, then
// "59s", "1m 1s", and from an hour on "1h 1m" (seconds dropped).
std::string taskDurationText(double seconds);
// The whole-number percentage of a fraction, truncated toward zero and not
// clamped: 0.999 is "99%", 1.5 "150%".
std::string percentText(double fraction);
// Byte progress of a task: "1.2 GB of 4 GB · 30 MB/s · 1m 4s left", or only
// "done of total" while nothing has moved; none without both counts or with
// a total below 1.
std::optional<std::string> progressText(const TaskRecord& task, Date now);

// Started and Ended: with `absolute` the abbreviated date and the time;
// otherwise the time alone for a date of the current day.
std::string dateText(Date date, bool absolute, Date now);
// Their help text: the complete date and the time.
std::string dateHelpText(Date date);
// The Duration column: from createdAt to completedAt, or to now while active.
std::string rowDurationText(const TaskRecord& task, Date now);

// The Status column of one task.
struct TaskStatusCell {
    enum class Form { label, progressWithText, indeterminate, percentage };
    Form form = Form::label;
    TaskStateStyle style;                    // label
    std::string text;                        // label's text, the progress text, "In Progress" or the percentage
    std::optional<double> fraction;          // the bar's value; none draws it indeterminate
};
TaskStatusCell taskStatusCell(const TaskRecord& task, Date now);

// The Task column: the title, then the error in red or "· detail".
struct TaskTitleCell {
    std::string title;
    std::string titleHelp;                   // the subject, else the title
    std::optional<std::string> trailing;     // the error message, or "· " + detail
    std::string trailingHelp;
    bool trailingIsError = false;
};
TaskTitleCell taskTitleCell(const TaskRecord& task);

// The context menu of the rows it was opened on; the first id decides.
enum class TaskMenuCommand { cancelTask, copyError, revealVM };
struct TaskMenuItem {
    TaskMenuCommand command;
    std::string_view title;
};
std::vector<TaskMenuItem> taskContextMenu(const std::vector<TaskRecord>& tasks, const std::vector<UUID>& ids);
// The first row with that id.
const TaskRecord* findTask(const std::vector<TaskRecord>& tasks, const UUID& id);
// The task a double click or Return opens: only for exactly one id.
std::optional<TaskRecord> primaryActionTask(const std::vector<TaskRecord>& tasks, const std::vector<UUID>& ids);
// The initial selection when some row carries it, else none.
std::optional<UUID> resolvedInitialSelection(const std::vector<TaskRecord>& tasks,
                                             const std::optional<UUID>& initialSelection);

}  // namespace corvane::app
