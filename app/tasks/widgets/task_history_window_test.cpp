// The task history window on the offscreen platform: what it shows and does,
// with screenshots in the light and the dark appearance under
// screenshots/tasks/.
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/tasks/widgets/task_history_window.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/testsupport/window_test_fixture.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::Appearance;
using namespace window_testing;
using K = DurableOperationKind;
using S = DurableOperationState;

// Four finished records whose creation times hang on a fixed base, so they are the same on each
// run. They run newest first, and odd numbers come from the GUI, even ones from the CLI.
std::vector<TaskRecord> sampleTasks()
{
    const Date base = Date::fromMillisecondsSince1970(1766150000000);
    // Record n is created 600 * n seconds before the base, so number 3 lies 30 minutes back. The
    // seconds count only for a finished state, where they become the distance from creation to
    // completion: number 1 completes 12.3 seconds after its creation.
    auto make = [&](int n, K kind, S state, std::string title, std::string vm, double seconds,
                    std::optional<std::string> error = {}) {
        TaskRecord task;
        task.id = idNumber(n);
        task.kind = kind;
        task.state = state;
        task.title = std::move(title);
        task.vmName = std::move(vm);
        task.origin = n % 2 ? TaskOrigin::gui : TaskOrigin::cli;
        task.createdAt = base.addingSeconds(-600.0 * n);
        task.updatedAt = task.createdAt;
        if (isFinished(state)) task.completedAt = task.createdAt.addingSeconds(seconds);
        task.errorMessage = std::move(error);
        return task;
    };
    return {make(1, K::snapshot, S::completed, "Take snapshot \"nightly\"", "dev", 12.3),
            make(2, K::clone, S::failed, "Clone web", "web", 40, "The disk is full. Free some space, then try again."),
            make(3, K::lifecycle, S::completed, "Start", "dev", 2),
            make(4, K::exportVM, S::cancelled, "Export db", "db", 90)};
}

// Holds the scripted answers and the recorded calls that stand in for the library's history and
// the save panel. The hooks point back into the fixture, so a window must not outlive it; here
// each window is a local of its test.
class SceneWindows : public window_testing::OffscreenWindowTest {
protected:
    SceneWindows() : OffscreenWindowTest("com.halvorn.corvane.scene-windows-test") {}

    TaskHistoryWindowHooks historyHooks()
    {
        TaskHistoryWindowHooks hooks;
        // This lambda is a coroutine that reaches the fixture through its closure, so the stored
        // function has to stay alive while a fetch is suspended.
        hooks.fetch = [this](HistoryQuery query) -> asio::awaitable<HistoryPage> {
            // Recorded before the hold, so a test can see that the request went out while the
            // window is still loading.
            queries_.push_back(query);
            while (holdFetches_) co_await dispatch::sleepFor(5ms);
            // The page is read when the fetch ends, not when it starts, and it is copied. The same
            // answer therefore serves later fetches until a test replaces it.
            co_return page_;
        };
        hooks.savePanel = [this](QWidget*, const std::string& name, const std::string& message,
                                 std::function<void(std::optional<fs::path>)> done) {
            panels_.push_back(name + "|" + message);
            // The answer comes before the hook returns, so a test can check the outcome straight
            // after exportCSV().
            done(savePath_);
        };
        return hooks;
    }

    std::vector<HistoryQuery> queries_;
    bool holdFetches_ = false;
    HistoryPage page_;
    std::vector<std::string> panels_;
    // Empty means that the panel was abandoned, which is the default answer.
    std::optional<fs::path> savePath_;
};

// Takes one window through loading, empty, tasks, custom range and error, once per appearance. The
// number of recorded queries marks the progress: one after showing, two after startReload() and
// three after the click on the custom range.
TEST_F(SceneWindows, TaskHistoryLoadingEmptyTasksAndCustomRange)
{
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // The fixture is shared by the passes of the loop, so the counts, the hold and the page
        // have to start over in each.
        queries_.clear();
        holdFetches_ = true;
        page_ = {};
        TaskHistoryWindow window(*library_, historyHooks());
        window.show();
        ASSERT_TRUE(spinUntil([&] { return queries_.size() == 1; }));
        EXPECT_EQ(queries_[0].limit, 200);
        auto* loading = window.findChild<QLabel*>();
        (void)loading;
        saveScreenshot(&window, "tasks", "history-loading", appearance);
        holdFetches_ = false;
        ASSERT_TRUE(spinUntil([&] { return !window.model().isLoading(); }));
        settle();
        EXPECT_EQ(window.model().content(), TaskHistoryModel::Content::empty);
        saveScreenshot(&window, "tasks", "history-empty", appearance);

        // With true as the second value the window is expected to offer Load More.
        page_ = {sampleTasks(), true, std::nullopt};
        window.startReload();
        // Both conditions are needed, because the task list alone doesn't say that the load has
        // ended.
        ASSERT_TRUE(spinUntil([&] { return window.model().tasks().size() == 4 && !window.model().isLoading(); }));
        settle();
        EXPECT_EQ(window.table()->tasks().size(), 4u);
        // The window has no accessor for this button, so it is found by its text. The search may
        // return null, hence the assertion before it is used.
        auto* loadMore = [&]() -> QPushButton* {
            for (auto* button : window.findChildren<QPushButton*>())
                if (button->text() == "Load More") return button;
            return nullptr;
        }();
        ASSERT_TRUE(loadMore);
        EXPECT_TRUE(loadMore->isVisible());
        saveScreenshot(&window, "tasks", "history-tasks", appearance);

        EXPECT_FALSE(window.customRow()->isVisible());
        window.findChild<QPushButton*>("custom")->click();
        ASSERT_TRUE(spinUntil([&] { return queries_.size() == 3 && !window.model().isLoading(); }));
        settle();
        EXPECT_TRUE(window.customRow()->isVisible());
        EXPECT_TRUE(queries_.back().until.has_value());
        saveScreenshot(&window, "tasks", "history-custom-range", appearance);

        // A page with a message is expected to turn the content to the error view, although tasks
        // were shown before.
        page_ = {{}, false, "The control plane isn't running."};
        window.startReload();
        ASSERT_TRUE(spinUntil([&] { return window.model().content() == TaskHistoryModel::Content::error; }));
        settle();
        saveScreenshot(&window, "tasks", "history-error", appearance);
        window.close();
        settle();
    }
}

TEST_F(SceneWindows, TypingAloneDoesNotReloadReturnDoes)
{
    TaskHistoryWindow window(*library_, historyHooks());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return queries_.size() == 1 && !window.model().isLoading(); }));
    QTest::keyClicks(window.searchField(), "web");
    // Gives an unwanted reload the time to show up; without it the count below would pass too
    // early.
    settle();
    EXPECT_EQ(queries_.size(), 1u);
    QTest::keyClick(window.searchField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return queries_.size() == 2; }));
    EXPECT_EQ(queries_.back().query, "web");
}

TEST_F(SceneWindows, AFocusRequestResetsTheFiltersAndIsConsumed)
{
    // The request is placed before the window exists, as it is when another view opens the
    // history.
    library_->setPendingTaskHistorySelection(idNumber(9));
    page_ = {sampleTasks(), true, std::nullopt};
    TaskHistoryWindow window(*library_, historyHooks());
    window.show();
    // The sample holds ids 1 to 4, so the first page can't contain task 9 and a second query with
    // the larger limit of 2000 is expected.
    ASSERT_TRUE(spinUntil([&] { return queries_.size() == 2 && !window.model().isLoading(); }));
    EXPECT_FALSE(queries_[0].since);  // "All"
    EXPECT_EQ(queries_[1].limit, 2000);
    // The request is gone even though no page contained the task.
    EXPECT_FALSE(library_->pendingTaskHistorySelection());
}

TEST_F(SceneWindows, ExportWritesTheCSVAndPurgeAsksFirst)
{
    page_ = {sampleTasks(), false, std::nullopt};
    TaskHistoryWindow window(*library_, historyHooks());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.model().tasks().size() == 4 && !window.model().isLoading(); }));
    savePath_ = fs::path(std::getenv("HOME")) / "export.csv";
    window.exportCSV();
    ASSERT_EQ(panels_.size(), 1u);
    // Compares from the separator on, which leaves the proposed name out of the check.
    EXPECT_EQ(panels_[0].substr(panels_[0].find('|')), "|Export the tasks currently shown.");
    // Binary mode keeps line ends as written, so the comparison covers the exact bytes.
    std::ifstream file(*savePath_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text, window.model().csv());
    // Finding the header with rfind at position 0 is a test for "starts with".
    EXPECT_EQ(text.rfind("Started,Duration (s),Type,Activity,Detail,Target,Origin,State,Error\n", 0), 0u);
    EXPECT_NE(text.back(), '\n');

    // The answer is queued first, so that it is ready when the alert asks.
    responder_.push("Cancel");
    window.confirmPurge();
    settle();
    ASSERT_EQ(responder_.alerts().size(), 1u);
    EXPECT_EQ(responder_.alerts()[0].messageText, "Delete all task history?");
    EXPECT_EQ(responder_.alerts()[0].buttonTitles, (std::vector<std::string>{"Delete All", "Cancel"}));
    EXPECT_EQ(queries_.size(), 1u);  // no reload after Cancel
}

TEST_F(SceneWindows, RevealingATemplateSelectsItAndOrdersTheWindowOut)
{
    LibraryRecord base;
    base.config.id = idNumber(30);
    base.config.name = "Base";
    base.config.isTemplate = true;
    library_->setRecords({base});
    TaskHistoryWindow window(*library_, historyHooks());
    window.show();
    settle();
    // An unknown id must leave the window open; only a record that the library finds sends it
    // away.
    window.revealVM(idNumber(31));  // a VM the library no longer knows
    EXPECT_TRUE(window.isVisible());
    window.revealVM(base.config.id);
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library_->selectedTemplateID(), base.config.id);
    EXPECT_FALSE(window.isVisible());
    settle();
}

}  // namespace
}  // namespace corvane::app
