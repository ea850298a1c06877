// The task pane under the main window's detail, on the offscreen platform:
// its header, the table, the drag of its top edge and its actions, with
// screenshots of the window in the light and the dark appearance.
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/sidebar_model.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/tasks/widgets/task_pane_view.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {
namespace {

using widget_testing::settle;
using State = DurableOperationState;
using ui::Appearance;
using widget_testing::saveScreenshot;

// Runs the task pane inside a real main window and checks what it shows and does. The fixture
// builds a library with test settings, tests put task records into its task center, and
// makeWindow() then shows the window and hands back its pane. After each change settle() comes
// before the checks on the widgets. Tests that loop over appearances repeat the fixture's set-up
// and tear-down themselves, so that each round starts with a fresh library.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// Equal numbers give equal ids, so a test can name a task or VM again by its number. Only the low
// byte of n is kept, which leaves 0 to 255 distinct.
UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x40;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// A record that started secondsAgo before now. A finished one ends halfway between its start and
// now, so its duration is known: 300 seconds ago gives a run of 150 seconds, shown as "2m 30s".
TaskRecord task(int n, State state, double secondsAgo)
{
    TaskRecord record;
    record.id = idNumber(n);
    record.state = state;
    record.title = "Task " + std::to_string(n);
    record.createdAt = Date::now().addingSeconds(-secondsAgo);
    record.updatedAt = record.createdAt;
    if (isFinished(state)) record.completedAt = record.createdAt.addingSeconds(secondsAgo / 2);
    return record;
}

// Owns the library, the window and the defaults they use. The members are declared so that
// destruction runs window, library, defaults, each going before what it depends on.
class TaskPaneWidgets : public ::testing::Test {
protected:
    // The application object is made once for the whole suite; the tests only make and drop
    // windows in it.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    void SetUp() override
    {
        // The sidebar's application icon comes from the bundle, as in the
        // application; without one the window would show an empty corner.
        const auto bundle = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        std::filesystem::create_directories(bundle / "Contents" / "Resources");
        // Overwriting is needed because set-up runs many times against the same folder, and
        // copy_file would otherwise fail on the second copy.
        for (const char* file : {"AppIcon.svg", "halvorn.svg"})
            std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / file,
                                       bundle / "Contents" / "Resources" / file,
                                       std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle);
        forgetMakerLogoForTesting();
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        // Delayed work is dropped, not run later, so no callback can fire in the middle of a test
        // or after its library is gone.
        environment.after = [](double, std::function<void()>) {};
        library_ = std::make_unique<VMLibrary>(std::move(environment));
        // Connected: the connecting overlay would otherwise fade in over the
        // pane while a test runs, and cover its screenshot or not by timing.
        library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    }
    void TearDown() override
    {
        // The window goes first: it refers to the library and draws with the icons and bundle that
        // are taken back below.
        window_.reset();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        forgetMakerLogoForTesting();
        ui::IconLibrary::resetShared();
        // The pane stores its height and whether it is expanded; left behind, they would change
        // how the next test's pane starts.
        defaults_.removeDomain();
        widget_testing::setAppearance(Appearance::light);
    }

    // Call it after the records a test wants from the start are in place. The returned pane
    // belongs to window_ and is valid until window_ is reset or replaced.
    TaskPaneView& makeWindow()
    {
        MainWindowHooks hooks;
        hooks.openWindow = [this](std::string_view scene, std::string_view) {
            opened_.emplace_back(scene);
            // Read at the moment of the call, not afterwards, so a test can tell whether the
            // selection was already set when the history window was asked to open.
            pendingWhenOpened_ = library_->pendingTaskHistorySelection();
        };
        window_ = std::make_unique<MainWindow>(*library_, std::move(hooks));
        window_->resize(1280, 750);
        window_->show();
        settle();
        return *window_->taskPane();
    }

    TaskCenter& center() { return library_->taskCenter(); }

    // The failed task starts 300 seconds ago and the running one 95, and the tests find the newer,
    // running task in row 0 and the failed one in row 1.
    void addRunningAndFailedTasks()
    {
        TaskRecord failed = task(1, State::failed, 300);
        failed.title = "Export \u201CBuild Server\u201D";
        failed.kind = DurableOperationKind::exportVM;
        failed.errorMessage = "The destination volume is full. Free some space and export again.";
        failed.vmID = idNumber(60);
        failed.vmName = "Build Server";
        failed.origin = TaskOrigin::gui;
        center().apply(failed);
        TaskRecord running = task(2, State::running, 95);
        running.title = "Clone \u201CUbuntu Dev\u201D";
        running.kind = DurableOperationKind::clone;
        running.detail = "Copying disk";
        // The fraction and the bytes agree: 4.26 of 10 billion bytes is 0.426. The header is
        // expected to show "42%", so a change to rounding up would be noticed with a value only
        // slightly higher, not with this one.
        running.fractionCompleted = 0.426;
        running.completedBytes = 4'260'000'000;
        running.totalBytes = 10'000'000'000;
        running.vmID = idNumber(61);
        running.vmName = "Ubuntu Dev";
        running.origin = TaskOrigin::cli;
        center().apply(running);
    }

    platform::UserDefaults defaults_{"com.halvorn.corvane.task-pane-widgets-test"};
    std::unique_ptr<VMLibrary> library_;
    std::unique_ptr<MainWindow> window_;
    std::vector<std::string> opened_;
    // The history selection seen by the last openWindow call; empty if there was none or if no
    // window was opened yet.
    std::optional<UUID> pendingWhenOpened_;
};

TEST_F(TaskPaneWidgets, TheHeaderSumsUpARunningAndAFailedTask)
{
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // Replaces the library so that this round's tasks don't meet those of the round before.
        // The appearance is set first because the window is made under it and TearDown() puts it
        // back to light.
        SetUp();
        addRunningAndFailedTasks();
        center().setHasUnseenFailure(true);
        auto& pane = makeWindow();
        EXPECT_EQ(pane.header()->height(), 28);
        EXPECT_TRUE(pane.runningBadge()->isVisible());
        EXPECT_EQ(pane.runningBadge()->text(), "1 running");
        EXPECT_TRUE(pane.failureMark()->isVisible());
        EXPECT_EQ(pane.failureMark()->toolTip(), "A task failed. Expand to see it.");
        EXPECT_EQ(pane.headlineTitle()->text(), QString::fromUtf8("Clone \u201CUbuntu Dev\u201D"));
        EXPECT_TRUE(pane.headlineBar()->isVisible());
        EXPECT_EQ(pane.headlineBar()->width(), 110);
        // 0.426 is shown as 42 percent.
        EXPECT_EQ(pane.headlinePercent()->text(), "42%");
        EXPECT_FALSE(pane.headlineSpinner()->isVisible());
        EXPECT_TRUE(pane.clearButton()->isEnabled());
        EXPECT_EQ(pane.toggleButton()->toolTip(), "Hide tasks");
        EXPECT_TRUE(pane.table()->isVisible());
        EXPECT_EQ(pane.table()->height(), 220);
        auto* table = pane.table()->table();
        ASSERT_EQ(table->model()->rowCount(), 2);
        // The checks below fix the column order: 2 is the progress or state, 4 the kind, 5 the
        // target, 6 the origin and 7 the duration.
        EXPECT_EQ(table->model()->columnCount(), 8);
        EXPECT_EQ(table->model()->index(0, 4).data().toString(), "Clone");
        EXPECT_EQ(table->model()->index(0, 6).data().toString(), "tarn");
        // The byte progress with its average rate and the time left.
        const std::string progress = table->model()->index(0, 2).data().toString().toStdString();
        // The rate and the time left depend on the clock, so only the fixed parts are compared:
        // the start, the unit and the ending. Over 95 seconds, 4.26 GB comes to about 45 MB/s.
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(progress.rfind("4.26 GB of 10 GB \u00B7 ", 0), 0u) << progress;
        EXPECT_NE(progress.find("MB/s \u00B7 "), std::string::npos) << progress;
        EXPECT_EQ(progress.substr(progress.size() - 5), " left") << progress;
        EXPECT_EQ(table->model()->index(1, 2).data().toString(), "Failed");
        EXPECT_EQ(table->model()->index(1, 1).data().toString().isEmpty(), false);
        // Half of the 300 seconds since the start, as task() sets it.
        EXPECT_EQ(table->model()->index(1, 7).data().toString(), "2m 30s");
        EXPECT_EQ(table->model()->index(0, 5).data(Qt::ToolTipRole).toString(), "Select this VM");
        saveScreenshot(window_.get(), "tasks", "task-pane-running-and-failed", appearance);
        // The window must be gone before the next round's SetUp() replaces the library it refers
        // to.
        window_.reset();
        TearDown();
    }
}

TEST_F(TaskPaneWidgets, TheHeaderFollowsASwitchToTheDarkAppearance)
{
    // Made in the light appearance, the window is then switched to the dark
    // one: the header's background and its title go dark and light with it.
    addRunningAndFailedTasks();
    auto& pane = makeWindow();
    QLabel* title = nullptr;
    // The title label is found by its text, so renaming it in the pane also needs a change here.
    for (auto* label : pane.header()->findChildren<QLabel*>())
        if (label->text() == "Tasks") title = label;
    // Fatal, because the label is used in each step below.
    ASSERT_NE(title, nullptr);
    const auto light = widget_testing::shownColours(window_.get(), title);
    // Lightness runs from 0 to 255, so 128 splits light backgrounds from dark ones without fixing
    // an exact colour.
    EXPECT_GT(light.background.lightness(), 128);
    EXPECT_GE(light.contrast(), 4.5);

    widget_testing::setAppearance(Appearance::dark);
    settle();
    // The cast gives both entries the same type, which the braced list needs to have its element
    // type deduced.
    for (const QWidget* part : {static_cast<QWidget*>(title), pane.header()}) {
        const auto dark = widget_testing::shownColours(window_.get(), part);
        EXPECT_LT(dark.background.lightness(), 128) << part->objectName().toStdString();
        EXPECT_GE(dark.contrast(), 4.5) << part->objectName().toStdString();
    }
    // The headline's secondary text stays readable on the dark header.
    const auto headline = widget_testing::shownColours(window_.get(), pane.headlineTitle());
    EXPECT_LT(headline.background.lightness(), 128);
    // Secondary text is fainter by design, so it is held to a lower contrast than the title's 4.5.
    EXPECT_GE(headline.contrast(), 3.0);
    saveScreenshot(window_.get(), "tasks", "task-pane-switched", Appearance::dark);

    // And back.
    widget_testing::setAppearance(Appearance::light);
    settle();
    const auto again = widget_testing::shownColours(window_.get(), title);
    EXPECT_GT(again.background.lightness(), 128);
    EXPECT_GE(again.contrast(), 4.5);
}

TEST_F(TaskPaneWidgets, AnEmptyCenterAndAnInstantaneousTask)
{
    auto& pane = makeWindow();
    EXPECT_FALSE(pane.runningBadge()->isVisible());
    EXPECT_FALSE(pane.failureMark()->isVisible());
    EXPECT_FALSE(pane.headlineTitle()->isVisible());
    EXPECT_FALSE(pane.clearButton()->isEnabled());
    EXPECT_TRUE(pane.historyButton()->isEnabled());
    EXPECT_EQ(pane.clearButton()->toolTip(),
              "Remove finished tasks from this list. The task history is not affected.");
    EXPECT_EQ(pane.historyButton()->toolTip(), "Browse the full task history");
    TaskRecord quick = task(3, State::running, 1);
    quick.isInstantaneous = true;
    // A fraction is given on purpose: an instantaneous task must still show the spinner and "In
    // Progress", not a bar at 50 percent.
    quick.fractionCompleted = 0.5;
    center().apply(quick);
    settle();
    EXPECT_TRUE(pane.headlineSpinner()->isVisible());
    EXPECT_FALSE(pane.headlineBar()->isVisible());
    EXPECT_EQ(pane.table()->table()->model()->index(0, 2).data().toString(), "In Progress");
    EXPECT_FALSE(pane.clearButton()->isEnabled()) << "only an active task is listed";
}

TEST_F(TaskPaneWidgets, TheHeadlineSpinnerTurnsOnlyWhileShown)
{
    // Connected: the connecting overlay and its spinner are not up.
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    auto& pane = makeWindow();
    // The clock is shared by the spinners of the process, so it has to stand still before the test
    // starts; otherwise a later "running" would prove nothing about the headline.
    EXPECT_FALSE(ui::SpinnerClock::shared().running());
    TaskRecord quick = task(3, State::running, 1);
    quick.isInstantaneous = true;
    center().apply(quick);
    settle();
    ASSERT_TRUE(pane.headlineSpinner()->isVisible());
    EXPECT_TRUE(ui::SpinnerClock::shared().running());
    // Finished: the headline shows its state, and nothing turns.
    quick.state = State::completed;
    quick.completedAt = Date::now();
    // The same id as before, so this updates the listed task and doesn't add a second one.
    center().apply(quick);
    settle();
    EXPECT_FALSE(pane.headlineSpinner()->isVisible());
    EXPECT_FALSE(ui::SpinnerClock::shared().running());
    // Another one active, then the window goes away: its spinner stops with it.
    TaskRecord next = task(4, State::running, 1);
    next.isInstantaneous = true;
    center().apply(next);
    settle();
    EXPECT_TRUE(ui::SpinnerClock::shared().running());
    // The task is still active here, so only the hiding can stop the clock.
    window_->hide();
    settle();
    EXPECT_FALSE(ui::SpinnerClock::shared().running());
}

TEST_F(TaskPaneWidgets, ABusyBarStopsWithItsTaskAndItsTable)
{
    // A task without a fraction draws the style's busy bar, which the style
    // moves on a frame timer; once the task ends (or the table is hidden)
    // nothing may keep that timer running.
    TaskRecord busy = task(5, State::running, 10);
    busy.title = "Convert \u201CAlpha\u201D";
    // The table is tested alone, without the main window, so that timer events from other widgets
    // don't enter the counts.
    TaskTableView view({busy}, false, {}, std::nullopt);
    view.resize(900, 200);
    view.show();
    settle();
    // The busy bar is drawn by the paint pass, so painting at once makes sure the style has seen
    // it before the count starts.
    view.table()->viewport()->repaint();
    {
        // While it is shown and busy, the bar moves.
        widget_testing::EventCounter counter(QEvent::Timer);
        EXPECT_TRUE(widget_testing::spinUntil([&] { return counter.count > 0; }));
    }
    // Lets pending work finish, then counts the timer events of the next 300 milliseconds. The
    // tests expect exactly 0, so one frame of a bar still moving is enough to fail.
    const auto idleOver = [] {
        settle();
        widget_testing::EventCounter counter(QEvent::Timer);
        QTest::qWait(300);
        return counter.count;
    };
    TaskRecord done = busy;
    done.state = State::completed;
    done.completedAt = Date::now();
    // The list now holds the finished task only; the repaint after it draws the cell without a
    // bar, which is when the animation has to end.
    view.setTasks({done});
    view.table()->viewport()->repaint();
    EXPECT_EQ(idleOver(), 0);
    // Busy again, then the table goes away while the bar moves.
    view.setTasks({busy});
    view.table()->viewport()->repaint();
    // Hidden while its task is still busy: no further paint can report the end, so the hiding
    // itself has to stop the timer.
    view.hide();
    EXPECT_EQ(idleOver(), 0);
    // Shown again it moves, and a table deleted while it moves leaves nothing.
    view.show();
    settle();
    view.table()->viewport()->repaint();
    {
        widget_testing::EventCounter counter(QEvent::Timer);
        EXPECT_TRUE(widget_testing::spinUntil([&] { return counter.count > 0; }));
    }
    auto* other = new TaskTableView({busy}, false, {}, std::nullopt);
    other->resize(900, 200);
    other->show();
    settle();
    other->table()->viewport()->repaint();
    // Deleted while its bar is moving, with no hide() or finished task before it.
    delete other;
    // The first table is still shown and busy. Its own bar must stop first, or its timer events
    // would be counted against the deleted one.
    view.setTasks({done});
    view.table()->viewport()->repaint();
    EXPECT_EQ(idleOver(), 0);
}

// Seconds since this day's local midnight.
double secondsIntoToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
}

TEST_F(TaskPaneWidgets, TheTaskColumnTakesTheFreeWidth)
{
    // A task of today shows its time alone, one of yesterday its date before
    // it, which takes room the widths below don't count on: every task here
    // starts today, and a run in the last seconds of a day waits for the next.
    if (const double left = 86400 - secondsIntoToday(); left < 15)
        std::this_thread::sleep_for(std::chrono::duration<double>(left + 1));
    // The greatest age a task may have and still start today, with a second to spare. Just after
    // midnight this is 0 and the tasks start now.
    const double today = std::max(0.0, secondsIntoToday() - 1);
    // One kind for each of the ten tasks, so the Kind column is tried with labels of different
    // lengths; origins and names repeat after five.
    const DurableOperationKind kinds[] = {DurableOperationKind::clone,        DurableOperationKind::snapshot,
                                          DurableOperationKind::exportVM,     DurableOperationKind::lifecycle,
                                          DurableOperationKind::configChange, DurableOperationKind::imagePull,
                                          DurableOperationKind::migrate,      DurableOperationKind::diskResize,
                                          DurableOperationKind::createVM,     DurableOperationKind::storageChange};
    const TaskOrigin origins[] = {TaskOrigin::automatic, TaskOrigin::gui, TaskOrigin::cli, TaskOrigin::runner,
                                  TaskOrigin::service};
    const char* names[] = {"Copy of Alpha", "Build Server", "Ubuntu Dev", "Alpha", "Windows on Arm Preview"};
    for (const int width : {1280, 1920}) {
        for (const auto appearance : kAppearances) {
            SCOPED_TRACE(width);
            widget_testing::setAppearance(appearance);
            SetUp();
            for (int n = 0; n < 10; ++n) {
                TaskRecord record =
                    task(n + 1, n == 0 ? State::running : State::completed, std::min(30.0 * (10 - n), today));
                record.kind = kinds[n];
                record.origin = origins[n % 5];
                record.vmID = idNumber(70 + n);
                record.vmName = names[n % 5];
                record.title = std::string(operationKindLabel(record.kind)) + " \u201C" + names[n % 5] + "\u201D";
                if (n == 0) record.fractionCompleted = 0.3;
                center().apply(record);
            }
            auto& pane = makeWindow();
            // Resized after it is shown, so the columns have to adapt to a new width and not just
            // start with the right one.
            window_->resize(width, 750);
            settle();
            auto* table = pane.table()->table();
            auto* header = table->horizontalHeader();
            ASSERT_EQ(table->model()->rowCount(), 10);
            // Everything except column 3, the task's title, which is to take exactly what the
            // others leave.
            int others = 0;
            for (int section = 0; section < 8; ++section)
                if (section != 3) others += header->sectionSize(section);
            EXPECT_EQ(header->sectionSize(3), table->viewport()->width() - others);
            // Task yields toward its minimum only while the others' short
            // cells need the room; a wide window leaves it its ideal width.
            EXPECT_GE(header->sectionSize(3), width == 1920 ? 300 : 170);
            // Nothing is left empty at the right edge, nothing scrolls sideways.
            EXPECT_EQ(header->length(), table->viewport()->width());
            // The short cells of the other columns are whole.
            for (int row = 0; row < 10; ++row) {
                for (const int column : {4, 5, 6}) {
                    const QString text = table->model()->index(row, column).data().toString();
                    // Measured in the font each column uses, at the application's text scale: body
                    // for column 5, caption for 4 and 6. The 12 added is the room beside the text.
                    const QFontMetrics metrics(qtFont(column == 5 ? TextStyle::body : TextStyle::caption,
                                                      textScaleOf(QApplication::font())));
                    EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(text) + 12)
                        << text.toStdString();
                }
            }
            if (width == 1280) saveScreenshot(window_.get(), "tasks", "task-table-ten-tasks", appearance);
            window_.reset();
            TearDown();
        }
    }
}

TEST_F(TaskPaneWidgets, CollapsingKeepsTheHeaderAndDoubleClickToggles)
{
    addRunningAndFailedTasks();
    auto& pane = makeWindow();
    QTest::mouseClick(pane.toggleButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(center().isExpanded());
    EXPECT_FALSE(pane.table()->isVisible());
    EXPECT_EQ(pane.header()->height(), 28);
    EXPECT_EQ(pane.toggleButton()->toolTip(), "Show tasks");
    // The choice is stored, not just shown, and defaults_ is the store the library was given.
    EXPECT_EQ(defaults_.boolForKey("Corvane.taskPaneExpanded"), false);
    saveScreenshot(window_.get(), "tasks", "task-pane-collapsed", Appearance::light);
    // A failure while collapsed is marked; expanding clears it.
    center().setHasUnseenFailure(true);
    settle();
    EXPECT_TRUE(pane.failureMark()->isVisible());
    // 14 is half of the header's height of 28. The double click has to do the same as the button
    // did above.
    QTest::mouseDClick(pane.header(), Qt::LeftButton, {}, QPoint(400, 14));
    settle();
    EXPECT_TRUE(center().isExpanded());
    EXPECT_TRUE(pane.table()->isVisible());
    // Nothing resets the flag here by hand: expanding the pane is what clears the mark.
    EXPECT_FALSE(pane.failureMark()->isVisible());
}

TEST_F(TaskPaneWidgets, DraggingTheTopEdgeResizesTheTableWithinItsBounds)
{
    auto& pane = makeWindow();
    QWidget* handle = pane.resizeHandle();
    EXPECT_EQ(handle->height(), 6);
    EXPECT_EQ(handle->width(), pane.table()->width());
    EXPECT_EQ(handle->cursor().shape(), Qt::SizeVerCursor);
    const QPoint start(200, 3);
    // Moves to an offset from the starting point, given in the handle's own coordinates. The event
    // is built by hand so that it carries the held left button, which marks it as part of a drag.
    auto move = [&](int dy) {
        QMouseEvent event(QEvent::MouseMove, QPointF(start.x(), start.y() + dy),
                          handle->mapToGlobal(QPointF(start.x(), start.y() + dy)), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
        settle();
    };
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    // Stays under the 10-point threshold, so the height has to remain 220.
    move(-9);
    EXPECT_EQ(center().paneHeight(), 220) << "below the 10-point threshold";
    move(-60);
    // The whole distance from the press counts once the threshold is passed: 220 + 60 = 280, with
    // neither the 10 points nor the earlier 9 taken off or added.
    EXPECT_EQ(center().paneHeight(), 280);
    EXPECT_EQ(pane.table()->height(), 280);
    move(-1000);
    // The handle moves with the edge, so later offsets start from its new place. 1000 is far
    // enough to meet either bound all the same: 600 at the top and 105 at the bottom.
    EXPECT_EQ(center().paneHeight(), 600);
    move(1000);
    EXPECT_EQ(center().paneHeight(), 105);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start);
    // Checked after the release: the stored height is the last, limited one and not the distance
    // dragged.
    EXPECT_EQ(defaults_.doubleForKey("Corvane.taskPaneHeight"), 105);
}

TEST_F(TaskPaneWidgets, ClearRemovesFinishedTasksAndTheMark)
{
    addRunningAndFailedTasks();
    center().setHasUnseenFailure(true);
    auto& pane = makeWindow();
    QTest::mouseClick(pane.clearButton(), Qt::LeftButton);
    settle();
    // The running task stays, as Clear takes only finished ones. With nothing finished left, the
    // button is disabled too.
    EXPECT_EQ(pane.table()->table()->model()->rowCount(), 1);
    EXPECT_FALSE(pane.clearButton()->isEnabled());
    EXPECT_FALSE(pane.failureMark()->isVisible());
}

TEST_F(TaskPaneWidgets, RevealSelectsTheVMOrTemplateAndHistoryOpensOnTheTask)
{
    LibraryRecord vm;
    vm.config.id = idNumber(61);
    vm.config.name = "Ubuntu Dev";
    LibraryRecord base;
    base.config.id = idNumber(62);
    base.config.name = "Ubuntu Template";
    base.config.isTemplate = true;
    library_->setRecords({vm, base});
    // Starts in a category that no step below selects, so each change seen comes from the reveal.
    library_->setSidebarCategory(SidebarCategory::storage);
    addRunningAndFailedTasks();
    auto& pane = makeWindow();
    // The id is a template's, so the same call has to pick the templates category and
    // selectedTemplateID, not the VMs.
    pane.revealVM(idNumber(62));
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library_->selectedTemplateID(), idNumber(62));
    pane.revealVM(idNumber(99));
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::templates) << "an unknown VM changes nothing";
    // The Target cell of the running clone selects its VM.
    pane.table()->pressTarget(0);
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library_->selectedVMID(), idNumber(61));

    QTest::mouseClick(pane.historyButton(), Qt::LeftButton);
    ASSERT_EQ(opened_, (std::vector<std::string>{"activity-history"}));
    // The button opens the history as a whole, so no task may be waiting to be selected.
    EXPECT_EQ(pendingWhenOpened_, std::nullopt);
    // A double click opens the history on the task, the selection set first.
    auto* table = pane.table()->table();
    const QRect cell = table->visualRect(table->model()->index(1, 3));
    // Makes sure the middle of the cell really is row 1 before clicking, and stops with the
    // position if the layout has moved it.
    ASSERT_EQ(table->indexAt(cell.center()).row(), 1) << cell.center().x() << "," << cell.center().y();
    // A real double click is preceded by a single one. The total of 2 below, one of them from the
    // history button, shows that the single click opens nothing.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_.back(), "activity-history");
    // The value seen inside the hook, so the selection was in place before the window was asked to
    // open. Row 1 is the failed task, number 1.
    EXPECT_EQ(pendingWhenOpened_, idNumber(1));
}

TEST_F(TaskPaneWidgets, TheRowMenuOffersWhatTheTaskAllows)
{
    addRunningAndFailedTasks();
    auto& pane = makeWindow();
    auto titles = [&](const UUID& id) {
        // No parent is passed, so the test owns the menu and has to delete it; the titles are
        // copied out before it goes.
        std::unique_ptr<QMenu> menu(pane.table()->makeContextMenu({id}, nullptr));
        std::vector<std::string> out;
        for (auto* action : menu->actions()) out.push_back(action->text().toStdString());
        return out;
    };
    // Cancelling is offered for the running task and copying the error for the failed one. Both
    // have a vmID and so both can reveal it.
    EXPECT_EQ(titles(idNumber(2)), (std::vector<std::string>{"Cancel Task", "Reveal VM"}));
    EXPECT_EQ(titles(idNumber(1)), (std::vector<std::string>{"Copy Error", "Reveal VM"}));
    std::unique_ptr<QMenu> menu(pane.table()->makeContextMenu({idNumber(1)}, nullptr));
    // The first action is "Copy Error", as the list checked above shows.
    menu->actions().front()->trigger();
    EXPECT_EQ(pasteboard::Pasteboard::general().string(),
              "The destination volume is full. Free some space and export again.");
    // No selected tasks still gives a menu object, just without actions, so callers needn't expect
    // nullptr.
    std::unique_ptr<QMenu> empty(pane.table()->makeContextMenu({}, nullptr));
    EXPECT_TRUE(empty->isEmpty());
}

TEST_F(TaskPaneWidgets, EverySymbolThePaneUsesResolves)
{
    std::vector<std::string_view> names{"chevron.down", "chevron.up", "exclamationmark.circle.fill", "eraser",
                                        "clock.arrow.circlepath"};
    // The states are listed by hand, so a new one has to be added here to have its symbol checked.
    for (const State state : {State::queued, State::running, State::cancelling, State::completed, State::failed,
                              State::cancelled})
        names.push_back(taskStateStyle(state).symbol);
    const ui::IconLibrary icons({CORVANE_UI_ICONS_DIR});
    for (const auto name : names) EXPECT_TRUE(icons.file(name)) << name;
}

TEST_F(TaskPaneWidgets, FilledCircleSymbolsKeepTheirMarkWhenTinted)
{
    // Tinting paints every drawn pixel: a mark drawn in white would vanish,
    // so the marks are holes in the circle.
    const QColor red = ui::namedColour(ui::NamedColour::systemRed, Appearance::light);
    // A tint gives every drawn pixel the same colour, so only transparency can show the mark. The
    // test therefore reads alpha: 0 in the mark, above 200 in the circle around it.
    const QImage failure = ui::symbolImage("exclamationmark.circle.fill", QSize(48, 48), red);
    EXPECT_EQ(failure.pixelColor(24, 20).alpha(), 0) << "the bar of the mark";
    EXPECT_EQ(failure.pixelColor(24, 12).alpha(), 0);
    // A point near the left edge at mid height, well clear of the mark. Without it, an image that
    // drew nothing at all would pass the two checks above.
    EXPECT_GT(failure.pixelColor(10, 24).alpha(), 200) << "the circle";
    const QImage done = ui::symbolImage("checkmark.circle.fill", QSize(48, 48), red);
    EXPECT_EQ(done.pixelColor(20, 28).alpha(), 0) << "the check";
    EXPECT_GT(done.pixelColor(24, 6).alpha(), 200);
}

}  // namespace
}  // namespace corvane::app
