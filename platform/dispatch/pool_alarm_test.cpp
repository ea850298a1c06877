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

}  // namespace
}  // namespace corvane::dispatch::detail
