// When a pool's sleeping monitor is woken, on the manual clock: soon for work
// queued behind threads that are all taken, later for threads that are only
// held, never for an item that ends before then.
#include "platform/dispatch/pool_alarm.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"

namespace corvane::dispatch::detail {
namespace {

using namespace std::chrono_literals;

// The alarm as a timer of a manual clock, counting its rings.
class ClockTimer final : public MonitorTimer {
public:
    explicit ClockTimer(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    TimePoint now() const override { return clock_->now(); }
    void set(std::optional<TimePoint> deadline) override
    {
        if (timer_) clock_->cancel(*timer_);
        timer_.reset();
        ++settings;
        if (deadline) timer_ = clock_->schedule(*deadline, [this] { ++rings; });
    }
    int rings = 0;
    int settings = 0;

private:
    std::shared_ptr<ManualClock> clock_;
    std::optional<Clock::TimerID> timer_;
};

class MonitorAlarmTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ClockTimer timer{clock};
    MonitorAlarm alarm{timer};
};

TEST_F(MonitorAlarmTest, AnItemThatHoldsEveryThreadWithNothingWaitingRingsOnlyWhenHeldLong)
{
    // The socket pool's one thread sends a request and is held while the
    // peer answers: over within milliseconds, no ring.
    alarm.everyThreadTaken(false);
    clock->advance(15ms);
    alarm.withdraw();
    clock->advance(1s);
    EXPECT_EQ(timer.rings, 0);

    // Held past the look, it rings once, at the look.
    alarm.everyThreadTaken(false);
    clock->advance(MonitorAlarm::kHeldLook - 1ms);
    EXPECT_EQ(timer.rings, 0);
    clock->advance(1ms);
    EXPECT_EQ(timer.rings, 1);
}

TEST_F(MonitorAlarmTest, WorkQueuedBehindTakenThreadsRingsSoon)
{
    struct Case {
        const char* name;
        Duration heldBefore;  // how long every thread was taken before the work was queued
    };
    for (const Case c : {Case{"at once", 0ms}, Case{"after a while", 10ms}}) {
        ClockTimer caseTimer{clock};
        MonitorAlarm caseAlarm{caseTimer};
        caseAlarm.everyThreadTaken(false);
        clock->advance(c.heldBefore);
        caseAlarm.queuedBehindTakenThreads();
        clock->advance(MonitorAlarm::kQueuedWait - 100us);
        EXPECT_EQ(caseTimer.rings, 0) << c.name;
        clock->advance(100us);
        EXPECT_EQ(caseTimer.rings, 1) << c.name;
        caseAlarm.withdraw();
    }
}

TEST_F(MonitorAlarmTest, LaterWorkDoesNotPutOffTheRingOfWorkQueuedBefore)
{
    alarm.everyThreadTaken(true);
    const auto due = clock->now() + MonitorAlarm::kQueuedWait;
    clock->advance(1ms);
    alarm.queuedBehindTakenThreads();
    EXPECT_EQ(alarm.deadline(), due);
    clock->advance(MonitorAlarm::kQueuedWait - 1ms);
    EXPECT_EQ(timer.rings, 1);
}

TEST_F(MonitorAlarmTest, AThreadFreedWithdrawsTheAlarmAndTheNextStretchCountsAfresh)
{
    // Queued work behind the taken threads, then a thread frees before the ring.
    alarm.everyThreadTaken(false);
    alarm.queuedBehindTakenThreads();
    clock->advance(1ms);
    alarm.withdraw();
    EXPECT_EQ(alarm.deadline(), std::nullopt);
    // The queued item takes that thread: every thread is taken again, with
    // nothing queued now, so only the look is set, from now.
    alarm.everyThreadTaken(false);
    EXPECT_EQ(alarm.deadline(), clock->now() + MonitorAlarm::kHeldLook);
    clock->advance(MonitorAlarm::kHeldLook - 1ms);
    EXPECT_EQ(timer.rings, 0);

    // A withdrawal with nothing set touches no timer.
    alarm.withdraw();
    const int settings = timer.settings;
    alarm.withdraw();
    EXPECT_EQ(timer.settings, settings);
    clock->advance(1s);
    EXPECT_EQ(timer.rings, 0);
}

// Short items one after another, each taking the only thread and freeing it
// again: `items` of them, `length` each with `gap` between them.
void runStream(MonitorAlarm& alarm, ManualClock& clock, int items, Duration length, Duration gap)
{
    for (int i = 0; i < items; ++i) {
        alarm.everyThreadTaken(false);
        clock.advance(length);
        alarm.threadFreed();
        clock.advance(gap);
    }
}

TEST_F(MonitorAlarmTest, AFewItemsWithdrawWhatTheySetAndNeverRing)
{
    // A request to a program that is otherwise idle: a few items at once.
    runStream(alarm, *clock, 3, 30us, 10us);
    EXPECT_EQ(alarm.deadline(), std::nullopt);
    EXPECT_FALSE(alarm.leftSet());
    clock->advance(1s);
    EXPECT_EQ(timer.rings, 0);

    // Again, long after: still nothing rings.
    runStream(alarm, *clock, 3, 30us, 10us);
    clock->advance(1s);
    EXPECT_EQ(timer.rings, 0);
}

TEST_F(MonitorAlarmTest, AStreamOfShortItemsLeavesTheAlarmSetAndRingsOnceALook)
{
    // 400 items of 30 us, 10 us apart: 16 ms, within one look.
    const auto start = clock->now();
    runStream(alarm, *clock, 400, 30us, 10us);
    // A timer call for a few of them, not two for each.
    EXPECT_LE(timer.settings, 20);
    EXPECT_TRUE(alarm.leftSet());
    EXPECT_EQ(timer.rings, 0);
    // It rings a look after the stream began (the first items withdrew
    // theirs, a fraction of a millisecond), not later: later items don't
    // put it off.
    ASSERT_TRUE(alarm.deadline().has_value());
    EXPECT_LE(*alarm.deadline(), start + MonitorAlarm::kHeldLook + 1ms);
    clock->advance(start + MonitorAlarm::kHeldLook + 1ms - clock->now());
    EXPECT_EQ(timer.rings, 1);
}

TEST_F(MonitorAlarmTest, WorkQueuedDuringAStreamStillRingsSoon)
{
    runStream(alarm, *clock, 100, 30us, 10us);
    ASSERT_TRUE(alarm.leftSet());
    alarm.everyThreadTaken(false);
    alarm.queuedBehindTakenThreads();
    EXPECT_EQ(alarm.deadline(), clock->now() + MonitorAlarm::kQueuedWait);
}

TEST_F(MonitorAlarmTest, ARingLeftSetByAStreamLooksAgainFromAThreadTakenThen)
{
    runStream(alarm, *clock, 100, 30us, 10us);
    clock->advance(MonitorAlarm::kHeldLook);
    ASSERT_EQ(timer.rings, 1);
    ASSERT_TRUE(alarm.leftSet());

    // The ring found the thread taken, but the stream didn't keep it in
    // work: that item counts from now, as any stretch of taken threads.
    alarm.lookAgain(false);
    EXPECT_FALSE(alarm.leftSet());
    EXPECT_EQ(alarm.deadline(), clock->now() + MonitorAlarm::kHeldLook);
    clock->advance(MonitorAlarm::kHeldLook - 1ms);
    EXPECT_EQ(timer.rings, 1);
    clock->advance(1ms);
    EXPECT_EQ(timer.rings, 2);

    // The monitor withdraws it as it wakes: the stretch after starts afresh.
    alarm.withdraw();
    EXPECT_EQ(alarm.deadline(), std::nullopt);
    EXPECT_FALSE(alarm.leftSet());
    clock->advance(1s);
    runStream(alarm, *clock, 2, 30us, 10us);
    EXPECT_EQ(alarm.deadline(), std::nullopt);
}

TEST_F(MonitorAlarmTest, ALookSoonAfterAStaleRingNeverCountsTheThreadsHeld)
{
    runStream(alarm, *clock, 100, 30us, 10us);
    clock->advance(MonitorAlarm::kHeldLook);
    ASSERT_EQ(timer.rings, 1);

    // Too late to tell whether the stream kept the thread in work: a ring
    // soon, and that one is still of an alarm left set.
    alarm.lookSoon();
    EXPECT_EQ(alarm.deadline(), clock->now() + MonitorAlarm::kQueuedWait);
    EXPECT_TRUE(alarm.leftSet());
    clock->advance(MonitorAlarm::kQueuedWait);
    EXPECT_EQ(timer.rings, 2);
    EXPECT_TRUE(alarm.leftSet());
}

}  // namespace
}  // namespace corvane::dispatch::detail
