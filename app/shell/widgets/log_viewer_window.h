// A log-viewer window ("log-viewer", one per LogSource): the file's last
// 512 KiB line by line, re-read every 1.2 s on the global queue while the
// window shows, with the filter, Follow, the line count, copy and reveal.
#pragma once

#include <memory>

#include "app/shell/log_viewer.h"
#include "app/viewkit/widgets/scene_window_support.h"
#include "platform/dispatch/task.h"

class QCheckBox;
class QLineEdit;
class QListView;
class QStackedWidget;

namespace corvane::app {

class LogLinesModel;

class LogViewerWindow : public SceneWidget {
public:
    explicit LogViewerWindow(LogSource source, QWidget* parent = nullptr);
    ~LogViewerWindow() override;

    const LogSource& source() const { return source_; }
    const LogViewerState& state() const { return state_; }
    std::vector<std::string> visibleLines() const;
    // One read on the global queue, applied here.
    asio::awaitable<void> reload();
    void copyVisibleLines();
    void revealLogFile();

    QLineEdit* filterField() const { return filter_; }
    QCheckBox* followSwitch() const { return follow_; }
    QListView* list() const { return list_; }
    QString countText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void applySnapshot(LogSnapshot snapshot);
    void refreshList(bool linesChanged);
    LogSource source_;
    LogViewerState state_;
    // Lives as long as the reads in flight need to know whether the window
    // still wants them.
    std::shared_ptr<LogViewerWindow*> alive_;
    dispatch::Task<void> loop_;
    QStackedWidget* content_ = nullptr;
    QWidget* missing_ = nullptr;
    QListView* list_ = nullptr;
    LogLinesModel* model_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* follow_ = nullptr;
    QLabel* count_ = nullptr;
};

std::unique_ptr<SceneWindow> makeLogViewerWindow(const LogSource& source);

}  // namespace corvane::app
