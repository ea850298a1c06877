/*
 * Drives a TaskCenter through its public calls with the clock fixed at one instant, so task times
 * are written as seconds before or after it. The fixture records each notification and keeps the
 * user defaults apart from the center, which lets a test make a second center on the same defaults
 * and so play a relaunch. The tests cover the restored pane state, the choice between two versions
 * of a task, order and limit of the list, clearing with replayed events, and the mark for unseen
 * failures.
 */
#include "app/library/task_center.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using State = DurableOperationState;
using Field = TaskCenter::Field;

// In milliseconds; at(0) is second 1,800,000,000.
constexpr std::int64_t kNow = 1'800'000'000'000;

Date at(double secondsFromNow) { return Date::fromMillisecondsSince1970(kNow).addingSeconds(secondsFromNow); }

// The update time equals the creation time and no completion time is set; tests that need others
// assign them afterwards.
TaskRecord task(int n, State state, double createdSecondsFromNow, std::optional<std::uint64_t> sequence = {})
{
    TaskRecord record;
    std::array<std::uint8_t, 16> bytes{};
    // The number fills the last two bytes, high byte first, so 300 becomes 1 and 44 and stays
    // apart from 44. The same `n` gives the same id, which is how a test makes two versions of one
    // task.
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n & 0xff);
    record.id = UUID(bytes);
    record.state = state;
    record.title = "Task " + std::to_string(n);
    record.createdAt = at(createdSecondsFromNow);
    record.updatedAt = record.createdAt;
    record.sequence = sequence;
    return record;
}

struct TaskCenterFixture : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.tasks-test"};
    std::unique_ptr<TaskCenter> center;
    std::vector<Field> changes;

    // Replaces the center but keeps the defaults, and the reference returned by an earlier call
    // ends with it. The observer comes after the constructor, so restoring leaves nothing in
    // `changes`.
    TaskCenter& make()
    {
        center = std::make_unique<TaskCenter>(defaults, [] { return at(0); });
        center->observers().add([this](Field f) { changes.push_back(f); });
        return *center;
    }
    // Without this, the stored pane state of one test would reach the next.
    void TearDown() override { defaults.removeDomain(); }
};

TEST_F(TaskCenterFixture, RestoresThePaneHeightWithinItsBounds)
{
    struct Case {
        std::optional<double> stored;
        double height;
    };
    // 50 and 1000 are brought to the bounds, 600 is the upper bound itself, and 0 and -4 count as
    // absent.
    const Case cases[] = {{50, 105}, {1000, 600}, {300, 300}, {0, 220}, {-4, 220}, {std::nullopt, 220}, {600, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
        if (c.stored) defaults.setDouble("Corvane.taskPaneHeight", *c.stored);
        else defaults.remove("Corvane.taskPaneHeight");
        EXPECT_EQ(make().paneHeight(), c.height);
    }
}

TEST_F(TaskCenterFixture, RestoresExpandedAndClearedBefore)
{
    EXPECT_TRUE(make().isExpanded());
    EXPECT_FALSE(center->clearedBefore());
    // Text is no stored boolean, so the default, expanded, stands.
    defaults.setString("Corvane.taskPaneExpanded", "no");
    EXPECT_TRUE(make().isExpanded());
    defaults.setBool("Corvane.taskPaneExpanded", false);
    EXPECT_FALSE(make().isExpanded());
    defaults.setInteger("Corvane.taskPaneClearedBefore", 0);
    EXPECT_FALSE(make().clearedBefore());
    // The half second has to survive: .5 comes back as 500 ms.
    defaults.setDouble("Corvane.taskPaneClearedBefore", 1'700'000'000.5);
    EXPECT_EQ(make().clearedBefore(), Date::fromMillisecondsSince1970(1'700'000'000'500));
}

TEST_F(TaskCenterFixture, AssigningTheSameHeightWritesItAgainAndNotifiesNobody)
{
    auto& c = make();
    // Removed so that the write below shows; 220 is already the current height, so nobody is
    // notified.
    defaults.remove("Corvane.taskPaneHeight");
    c.setPaneHeight(220);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(defaults.doubleForKey("Corvane.taskPaneHeight"), 220.0);
    c.setPaneHeight(400);
    EXPECT_EQ(changes, std::vector<Field>{Field::paneHeight});
    c.setClearedBefore(std::nullopt);
    EXPECT_EQ(defaults.integerForKey("Corvane.taskPaneClearedBefore"), 0);
}

TEST_F(TaskCenterFixture, AFailureWhileCollapsedIsMarkedUnseen)
{
    auto& c = make();
    // The pane starts expanded, where a failure counts as seen.
    c.apply(task(1, State::failed, 0));
    EXPECT_FALSE(c.hasUnseenFailure());
    c.setIsExpanded(false);
    c.apply(task(2, State::failed, 1));
    EXPECT_TRUE(c.hasUnseenFailure());
    c.setHasUnseenFailure(false);
    // A later version of a failure already in the list replaces it but must not set the mark
    // again.
    auto again = task(2, State::failed, 1);
    again.updatedAt = at(5);
    c.apply(again);
    EXPECT_FALSE(c.hasUnseenFailure());
    EXPECT_EQ(c.tasks().front().updatedAt, at(5));
    auto running = task(3, State::running, 2);
    c.apply(running);
    // Here the stored version was running, so the change to failed sets the mark.
    running.state = State::failed;
    c.apply(running);
    EXPECT_TRUE(c.hasUnseenFailure());
}

TEST_F(TaskCenterFixture, TheVersionRule)
{
    struct Case {
        const char* name;
        State stored;
        std::optional<std::uint64_t> storedSequence;
        State incoming;
        std::optional<std::uint64_t> incomingSequence;
        double incomingUpdated;
        bool replaces;
    };
    // The stored version is updated at second 0, so an update of -10 is older and 10 newer. The
    // first two cases set sequence against state, and state wins.
    const Case cases[] = {
        {"finished never becomes active", State::completed, 5, State::running, 9, 10, false},
        {"active gives way to finished", State::running, 9, State::completed, 2, -10, true},
        {"equal sequence passes", State::running, 4, State::running, 4, -10, true},
        {"smaller sequence is dropped", State::running, 4, State::running, 3, 10, false},
        {"no sequence, equal update passes", State::running, std::nullopt, State::running, 4, 0, true},
        {"no sequence, older update dropped", State::running, 4, State::running, std::nullopt, -1, false},
        {"both finished, later sequence", State::failed, 1, State::completed, 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = task(1, c.stored, 0, c.storedSequence);
        auto incoming = task(1, c.incoming, 0, c.incomingSequence);
        incoming.updatedAt = at(c.incomingUpdated);
        EXPECT_EQ(replacesStoredVersion(stored, incoming), c.replaces);
    }
}

TEST_F(TaskCenterFixture, AReplacementKeepsItsPlaceAndANewTaskIsSortedIn)
{
    auto& c = make();
    c.apply(task(1, State::running, -30));
    c.apply(task(2, State::running, -10));
    c.apply(task(3, State::running, -20));
    ASSERT_EQ(c.tasks().size(), 3u);
    EXPECT_EQ(c.tasks()[0].title, "Task 2");
    EXPECT_EQ(c.tasks()[1].title, "Task 3");
    EXPECT_EQ(c.tasks()[2].title, "Task 1");
    // Created at 5 instead of -30, it would sort first, yet it stays last: a replacement isn't
    // moved.
    auto later = task(1, State::completed, 5);
    c.apply(later);
    EXPECT_EQ(c.tasks()[2].state, State::completed);
    EXPECT_EQ(c.tasks()[2].createdAt, at(5));
}

TEST_F(TaskCenterFixture, TheListKeepsThreeHundredTasks)
{
    auto& c = make();
    // Created from -1000 to -701, so Task 0 is the oldest and the one the 301st task pushes out.
    for (int n = 0; n < 300; ++n) c.apply(task(n, State::completed, -1000 + n));
    EXPECT_EQ(c.tasks().size(), 300u);
    c.apply(task(300, State::completed, 0));
    ASSERT_EQ(c.tasks().size(), 300u);
    EXPECT_EQ(c.tasks().front().title, "Task 300");
    EXPECT_EQ(c.tasks().back().title, "Task 1");
}

TEST_F(TaskCenterFixture, ClearedTasksStayOut)
{
    auto& c = make();
    c.setClearedBefore(at(0));
    auto old = task(1, State::completed, -60);
    c.apply(old);
    c.seedActiveOperations({old});
    EXPECT_TRUE(c.tasks().empty());
    auto future = task(2, State::completed, -60);
    // Finished 10 s after the clearing time, so it is shown although it was created before it.
    future.completedAt = at(10);
    c.apply(future);
    EXPECT_EQ(c.tasks().size(), 1u);
}

TEST_F(TaskCenterFixture, AClearedTaskDoesNotComeBackAsRunningFromReplayedEventsOrASeed)
{
    // The service replays its recent events to each new subscription: a
    // cleared task's running version, then its finished one, which the
    // clearing hides.
    auto running = task(1, State::running, -60, 1);
    // The later sequence and a finish at -30, before the clearing at 0.
    auto done = task(1, State::completed, -60, 2);
    done.updatedAt = at(-30);
    done.completedAt = at(-30);
    auto& c = make();
    c.apply(running);
    c.apply(done);
    ASSERT_EQ(c.tasks().size(), 1u);
    c.clearFinished();
    ASSERT_TRUE(c.tasks().empty());

    // The id is remembered from clearFinished, so the running version is refused before the
    // finished one arrives.
    c.apply(running);
    c.apply(done);
    EXPECT_TRUE(c.tasks().empty());
    // The other order, then both orders again as seeds: none may depend on which version comes
    // first.
    c.apply(done);
    c.apply(running);
    EXPECT_TRUE(c.tasks().empty());
    // The seed: the history's finished version and an active one listed.
    c.seedActiveOperations({done, running});
    EXPECT_TRUE(c.tasks().empty());
    c.seedActiveOperations({running, done});
    EXPECT_TRUE(c.tasks().empty());

    // A relaunch (the clearing's time restored): the replay again, in order.
    auto& relaunched = make();
    // The new center restored only the clearing time, not the ids, so this version is listed for a
    // moment; the finished one that follows is hidden by that time and takes it out.
    relaunched.apply(running);
    relaunched.apply(done);
    EXPECT_TRUE(relaunched.tasks().empty());
    EXPECT_TRUE(relaunched.activeTasks().empty());
    // A task that runs now is listed as ever.
    relaunched.apply(task(2, State::running, 0, 3));
    EXPECT_EQ(relaunched.tasks().size(), 1u);
}

TEST_F(TaskCenterFixture, AnEmptySeedKeepsFinishedAndRecentActiveTasks)
{
    auto& c = make();
    c.apply(task(1, State::completed, -600));
    c.apply(task(2, State::running, -5));
    c.apply(task(3, State::running, -60));
    // The cutoff is at -15: Task 2, created at -5, stays without being listed, Task 3 at -60 goes,
    // and the finished Task 1 stays at any age.
    c.seedActiveOperations({});
    ASSERT_EQ(c.tasks().size(), 2u);
    EXPECT_EQ(c.tasks()[0].title, "Task 2");
    EXPECT_EQ(c.tasks()[1].title, "Task 1");
}

TEST_F(TaskCenterFixture, ASeedNeverMarksAFailureAndNotifiesOnlyOnChange)
{
    auto& c = make();
    c.setIsExpanded(false);
    // Task 2 is older than the 15 s cutoff but stays because the seed lists it.
    c.seedActiveOperations({task(1, State::failed, -5), task(2, State::running, -60)});
    EXPECT_FALSE(c.hasUnseenFailure());
    EXPECT_EQ(c.tasks().size(), 2u);
    changes.clear();
    c.seedActiveOperations({task(1, State::failed, -5), task(2, State::running, -60)});
    EXPECT_TRUE(changes.empty());
}

TEST_F(TaskCenterFixture, ClearFinishedKeepsActiveAndFutureFinishedTasks)
{
    auto& c = make();
    c.setIsExpanded(false);
    c.apply(task(1, State::failed, -60));
    auto future = task(2, State::completed, -30);
    // Finishes 30 s after the clock's now, so clearing must leave it in the list.
    future.completedAt = at(30);
    c.apply(future);
    c.apply(task(3, State::running, -10));
    ASSERT_TRUE(c.hasUnseenFailure());
    c.clearFinished();
    EXPECT_FALSE(c.hasUnseenFailure());
    EXPECT_EQ(c.clearedBefore(), at(0));
    ASSERT_EQ(c.tasks().size(), 2u);
    EXPECT_EQ(c.tasks()[0].title, "Task 3");
    EXPECT_EQ(c.tasks()[1].title, "Task 2");
    EXPECT_EQ(defaults.doubleForKey("Corvane.taskPaneClearedBefore"), at(0).secondsSince1970());
}

TEST_F(TaskCenterFixture, ExpandingClearsTheMarkCollapsingKeepsIt)
{
    auto& c = make();
    c.setIsExpanded(false);
    c.apply(task(1, State::failed, 0));
    c.toggleExpanded();
    EXPECT_TRUE(c.isExpanded());
    EXPECT_FALSE(c.hasUnseenFailure());
    EXPECT_EQ(defaults.boolForKey("Corvane.taskPaneExpanded"), true);
    // Set by hand while the pane is expanded, to show that collapsing leaves it alone.
    c.setHasUnseenFailure(true);
    c.toggleExpanded();
    EXPECT_TRUE(c.hasUnseenFailure());
}

TEST_F(TaskCenterFixture, TheHeadlineTask)
{
    auto& c = make();
    EXPECT_FALSE(c.headlineTask());
    c.apply(task(1, State::completed, -20));
    c.apply(task(2, State::completed, -10));
    EXPECT_EQ(c.headlineTask()->title, "Task 2");
    // The oldest of the three, yet it leads because it is the only active one.
    c.apply(task(3, State::running, -30));
    EXPECT_EQ(c.headlineTask()->title, "Task 3");
    EXPECT_EQ(c.activeTasks().size(), 1u);
}

}  // namespace
}  // namespace corvane::app
