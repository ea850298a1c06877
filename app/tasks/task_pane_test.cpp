/*
 * Checks the header values against a real TaskCenter and the drag arithmetic against fixed
 * numbers. The fixture gives the center its own defaults domain and a clock that stands still, and
 * the task helper builds records whose age is set in seconds relative to that clock. The tests
 * feed records through apply and then ask for a new header, since one taken earlier does not
 * follow the center.
 */
#include "app/tasks/task_pane.h"

#include <gtest/gtest.h>

#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using State = DurableOperationState;
using Progress = TaskPaneHeadline::Progress;

// A fixed instant in milliseconds, so ages and ordering do not depend on when the tests run.
constexpr std::int64_t kNow = 1'800'000'000'000;

Date at(double secondsFromNow) { return Date::fromMillisecondsSince1970(kNow).addingSeconds(secondsFromNow); }

// Builds a record whose id and title both come from n. The number fills just the last byte of the
// UUID, so ids stay distinct for n from 0 to 255; 256 would wrap to the same id as 0.
TaskRecord task(int n, State state, double createdSecondsFromNow)
{
    TaskRecord record;
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    record.id = UUID(bytes);
    record.state = state;
    record.title = "Task " + std::to_string(n);
    record.createdAt = at(createdSecondsFromNow);
    record.updatedAt = record.createdAt;
    // A completion time is set for finished states alone, so active records keep it empty.
    if (isFinished(state)) record.completedAt = record.createdAt;
    return record;
}

// The defaults are declared before the center because members are constructed in that order and
// the center's constructor takes them. Removing the domain after a test keeps stored state, such
// as the expanded flag, from reaching the next one.
struct TaskPaneFixture : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.task-pane-test"};
    std::unique_ptr<TaskCenter> center = std::make_unique<TaskCenter>(defaults, [] { return at(0); });
    void TearDown() override { defaults.removeDomain(); }
};

TEST_F(TaskPaneFixture, AnEmptyCenterShowsOnlyTheFixedItems)
{
    const auto header = taskPaneHeader(*center);
    EXPECT_TRUE(header.expanded);
    EXPECT_EQ(header.toggleSymbol, "chevron.down");
    EXPECT_EQ(header.toggleHelp, "Hide tasks");
    EXPECT_EQ(header.runningBadge, std::nullopt);
    EXPECT_FALSE(header.showsFailureMark);
    EXPECT_EQ(header.headline, std::nullopt);
    EXPECT_FALSE(header.clearEnabled);
    center->toggleExpanded();
    EXPECT_EQ(taskPaneHeader(*center).toggleSymbol, "chevron.up");
    EXPECT_EQ(taskPaneHeader(*center).toggleHelp, "Show tasks");
    EXPECT_EQ(kTaskPaneHeaderHeight, 28);
}

// Task 3 is the newest at -5 but finished, so the headline goes to Task 2, queued at -20, ahead of
// Task 1, running at -30. Queued and running both count towards the badge.
TEST_F(TaskPaneFixture, TheBadgeCountsActiveTasksAndTheHeadlineIsTheFirstActive)
{
    center->apply(task(1, State::running, -30));
    center->apply(task(2, State::queued, -20));
    center->apply(task(3, State::completed, -5));  // newer, but finished
    const auto header = taskPaneHeader(*center);
    EXPECT_EQ(header.runningBadge, "2 running");
    ASSERT_TRUE(header.headline);
    EXPECT_EQ(header.headline->title, "Task 2");
    EXPECT_EQ(header.headline->style.symbol, "clock");
    EXPECT_EQ(header.headline->progress, Progress::spinner);
    EXPECT_TRUE(header.clearEnabled);
    EXPECT_EQ(runningBadgeText(1), "1 running");
    EXPECT_EQ(runningBadgeText(12), "12 running");
}

// With nothing active the headline falls back to the newest finished task: -20 beats -30.
TEST_F(TaskPaneFixture, OnlyFinishedTasksHeadlineTheNewestWithoutProgress)
{
    center->apply(task(1, State::completed, -30));
    center->apply(task(2, State::failed, -20));
    const auto header = taskPaneHeader(*center);
    EXPECT_EQ(header.runningBadge, std::nullopt);
    ASSERT_TRUE(header.headline);
    EXPECT_EQ(header.headline->title, "Task 2");
    EXPECT_EQ(header.headline->style.symbol, "xmark.octagon.fill");
    EXPECT_EQ(header.headline->style.colour, ui::NamedColour::systemRed);
    EXPECT_EQ(header.headline->progress, Progress::none);
    EXPECT_TRUE(header.clearEnabled);
}

TEST_F(TaskPaneFixture, ClearIsDisabledWhileOnlyActiveTasksAreListed)
{
    center->apply(task(1, State::running, -30));
    EXPECT_FALSE(taskPaneHeader(*center).clearEnabled);
    center->apply(task(2, State::failed, -10));
    EXPECT_TRUE(taskPaneHeader(*center).clearEnabled);
    center->setHasUnseenFailure(true);
    EXPECT_TRUE(taskPaneHeader(*center).showsFailureMark);
    // Clearing drops the failed task together with the failure mark and leaves the running one,
    // hence the size of 1.
    center->clearFinished();
    const auto header = taskPaneHeader(*center);
    EXPECT_FALSE(header.clearEnabled);
    EXPECT_FALSE(header.showsFailureMark);
    EXPECT_EQ(center->tasks().size(), 1u);
}

// 0.999 must read "99%", which rounding would turn into "100%". A missing fraction gives the
// spinner, and so does an instantaneous task even though it carries 0.4.
TEST_F(TaskPaneFixture, TheHeadlineBarShowsTheTruncatedPercentage)
{
    const struct {
        std::optional<double> fraction;
        bool instantaneous;
        Progress progress;
        const char* percent;
    } cases[] = {
        {0.999, false, Progress::bar, "99%"},  {1.0, false, Progress::bar, "100%"},
        {1.5, false, Progress::bar, "150%"},   {0.0, false, Progress::bar, "0%"},
        {std::nullopt, false, Progress::spinner, ""}, {0.4, true, Progress::spinner, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        // The cases share the id of task 1, so a new center keeps one case's record from meeting
        // the next.
        center = std::make_unique<TaskCenter>(defaults, [] { return at(0); });
        TaskRecord record = task(1, State::running, -1);
        record.fractionCompleted = c.fraction;
        record.isInstantaneous = c.instantaneous;
        center->apply(record);
        const auto headline = taskPaneHeader(*center).headline;
        ASSERT_TRUE(headline);
        EXPECT_EQ(headline->progress, c.progress);
        EXPECT_EQ(headline->percent, c.percent);
        EXPECT_EQ(headline->style.symbol, "arrow.triangle.2.circlepath");
    }
}

// Upward movement is negative: 220 - (-100) = 320, while 220 - 115 lands exactly on the minimum of
// 105. In the last case 105 - 0.5 = 104.5 is raised back to 105.
TEST(TaskPaneDrag, TheHeightIsHeldBetween105And600)
{
    const struct {
        double height, translation, result;
    } cases[] = {
        {220, -100, 320}, {220, 100, 120}, {220, 115, 105}, {220, 500, 105},
        {220, -380, 600}, {220, -1000, 600}, {300, 0, 300}, {105, 0.5, 105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.translation);
        EXPECT_EQ(draggedPaneHeight(c.height, c.translation), c.result);
    }
    // The threshold is inclusive, so 10 begins a drag and 9.9 does not.
    EXPECT_FALSE(resizeDragBegins(9.9));
    EXPECT_TRUE(resizeDragBegins(10));
    EXPECT_TRUE(resizeDragBegins(-12));
}

}  // namespace
}  // namespace corvane::app
