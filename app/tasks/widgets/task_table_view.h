// The task table: one row per task in the given order, eight columns that the
// user can resize within their bounds, a context menu, a double click (or
// Return) that opens a task, and a Target cell that selects the task's VM.
// It changes nothing itself: every action is one the host hands in.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

#include "app/library/task_table.h"

class QTableView;
class QMenu;

namespace corvane::app {

class TaskTableModel;

struct TaskTableActions {
    std::function<void(const UUID& taskID)> onCancel;
    std::function<void(const UUID& vmID)> onSelectVM;
    // None: the primary action does nothing.
    std::function<void(const TaskRecord& task)> onOpen;
};

class TaskTableView : public QWidget {
public:
    TaskTableView(std::vector<TaskRecord> tasks, bool showsAbsoluteDates, TaskTableActions actions,
                  std::optional<UUID> initialSelection, QWidget* parent = nullptr);
    ~TaskTableView() override;

    // New rows (the cells' times are read again); keeps the selection of a
    // task that is still listed.
    void setTasks(std::vector<TaskRecord> tasks);
    void setInitialSelection(std::optional<UUID> initialSelection);

    const std::vector<TaskRecord>& tasks() const;
    std::optional<UUID> selection() const;
    QTableView* table() const { return table_; }

    // The menu of the rows at `ids` (tests and the right click).
    QMenu* makeContextMenu(const std::vector<UUID>& ids, QWidget* parent);
    void runPrimaryAction(const std::vector<UUID>& ids);
    // The Target cell of that row was pressed.
    void pressTarget(int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyInitialSelection();
    // Widths of the columns for the table's width and rows: the Task column
    // takes the free width.
    void fitColumns();
    std::array<std::optional<double>, 8> contentWidths() const;
    void select(const UUID& id);

    TaskTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    TaskTableActions actions_;
    std::optional<UUID> initialSelection_;
    std::optional<UUID> appliedInitialSelection_;
    // Columns the user resized, by index.
    std::array<std::optional<double>, 8> userWidths_{};
    // What the rows' cells need, worked out when the rows change.
    std::array<std::optional<double>, 8> contentWidths_{};
    bool fittingColumns_ = false;
};

}  // namespace corvane::app
