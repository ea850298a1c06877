// The task pane under the main window's detail: a 28-point header that sums
// up the task center (toggle, "Tasks", the running count, the unseen-failure
// mark, the headline task with its progress, Clear and History) and, while
// expanded, the task table at the height the user drags its top edge to.
// Everything it shows is the library's task center; every action ends in the
// library or in opening a window.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <QWidget>

#include "app/tasks/task_pane.h"
#include "app/viewkit/widgets/appearance_follower.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace corvane::app {

class VMLibrary;
class TaskTableView;

class TaskPaneView : public QWidget {
public:
    // `openWindow` opens a window scene by its id ("activity-history").
    TaskPaneView(VMLibrary& library, std::function<void(std::string_view sceneID)> openWindow,
                 QWidget* parent = nullptr);
    ~TaskPaneView() override;

    void refresh();

    // The pane's actions, as the header's buttons and the table run them.
    void cancelTask(const UUID& taskID);
    void revealVM(const UUID& vmID);
    void openInHistory(const TaskRecord& task);

    // What is shown (tests and screenshots).
    QWidget* header() const { return header_; }
    QToolButton* toggleButton() const { return toggle_; }
    QLabel* runningBadge() const { return badge_; }
    QLabel* failureMark() const { return failureMark_; }
    QLabel* headlineTitle() const { return headlineTitle_; }
    QProgressBar* headlineBar() const { return headlineBar_; }
    QLabel* headlinePercent() const { return headlinePercent_; }
    QWidget* headlineSpinner() const { return headlineSpinner_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* historyButton() const { return history_; }
    TaskTableView* table() const { return table_; }
    QWidget* resizeHandle() const { return handle_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildHeader();
    void scheduleRefresh();
    // The colours the pane sets itself, in the application's appearance.
    void applyColours();

    VMLibrary& library_;
    std::function<void(std::string_view)> openWindow_;
    std::size_t observer_ = 0;
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
    QWidget* header_ = nullptr;
    QToolButton* toggle_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* failureMark_ = nullptr;
    QWidget* headline_ = nullptr;
    QLabel* headlineSymbol_ = nullptr;
    QLabel* headlineTitle_ = nullptr;
    QProgressBar* headlineBar_ = nullptr;
    QLabel* headlinePercent_ = nullptr;
    QWidget* headlineSpinner_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* history_ = nullptr;
    QWidget* lowerSeparator_ = nullptr;
    std::vector<QFrame*> separators_;
    // The pane's own colours follow the application's appearance; its
    // header's symbols and badge are drawn again with them.
    AppearanceFollower appearance_{this, [this] {
        applyColours();
        refresh();
    }};
    TaskTableView* table_ = nullptr;
    QWidget* handle_ = nullptr;
    // The handle's drag: where the press was and the height then.
    std::optional<double> pressY_;
    double pressHeight_ = 0;
    bool dragging_ = false;
};

}  // namespace corvane::app
