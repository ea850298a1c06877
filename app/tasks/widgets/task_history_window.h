// The "Task History" window ("activity-history"): the filter bar, the
// loading, error and empty views or the task table, and the footer with
// Load More, Export… and Purge History…, over the library's history.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tasks/task_history.h"
#include "app/viewkit/widgets/scene_window_support.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QWidget;

namespace corvane::app {

class VMLibrary;
class TaskTableView;

struct TaskHistoryWindowHooks {
    // The save panel: the proposed name and the message; the chosen path or
    // none when abandoned.
    std::function<void(QWidget* window, const std::string& proposedName, const std::string& message,
                       std::function<void(std::optional<std::filesystem::path>)> done)>
        savePanel;
    std::function<Date()> now = &Date::now;
    // The history request (none: the library's).
    TaskHistoryModel::Fetch fetch;
};

class TaskHistoryWindow : public SceneWidget {
public:
    TaskHistoryWindow(VMLibrary& library, TaskHistoryWindowHooks hooks = {}, QWidget* parent = nullptr);
    ~TaskHistoryWindow() override;

    TaskHistoryModel& model() { return *model_; }
    // The reload of a trigger, on a main-queue task of its own.
    void startReload();
    void exportCSV();
    void confirmPurge();
    void revealVM(const UUID& vmID);

    // For tests.
    QLineEdit* searchField() const { return search_; }
    TaskTableView* table() const { return table_; }
    QWidget* customRow() const { return customRow_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void refresh();
    void takeFocusRequest(bool startReloading);
    VMLibrary& library_;
    TaskHistoryWindowHooks hooks_;
    // Shared with the reloads in flight, which may end after the window.
    std::shared_ptr<TaskHistoryModel> model_;
    std::size_t libraryObserver_ = 0;
    std::size_t modelObserver_ = 0;
    bool appeared_ = false;
    bool refreshing_ = false;
    QButtonGroup* ranges_ = nullptr;
    QComboBox* states_ = nullptr;
    QCheckBox* includeEvents_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QWidget* customRow_ = nullptr;
    QDateEdit* since_ = nullptr;
    QDateEdit* until_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* loadingPanel_ = nullptr;
    QWidget* errorPanel_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* emptyPanel_ = nullptr;
    TaskTableView* table_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* loadMore_ = nullptr;
    QWidget* footerSpinner_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* purge_ = nullptr;
};

std::unique_ptr<SceneWindow> makeTaskHistoryWindow(VMLibrary& library, TaskHistoryWindowHooks hooks = {});

}  // namespace corvane::app
