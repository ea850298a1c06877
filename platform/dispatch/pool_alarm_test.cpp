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

// What a probe of the socket pool's monitor makes of what it found, one
// probe at a time, from the count of probes behind a stream before it.
struct ProbeCase {
    const char* what;
    ProbeFindings found;
    int behindBefore;
    bool growsForStreams;
    bool held;
    bool grownForStream;
    int behindAfter;
};

ProbeFindings findings(bool late, bool inWork, bool watching, bool kept, bool oneItem, bool behindStream,
                       bool coresUsed = false)
{
    ProbeFindings found;
    found.late = late;
    found.everyThreadInWork = inWork;
    found.coresMostlyUsed = coresUsed;
    found.watchingStream = watching;
    found.everyThreadKept = kept;
    found.everyThreadOnOneItem = oneItem;
    found.waitedBehindStream = behindStream;
    return found;
}

TEST(ProbeVerdicts, HeldThreadsAndStreamsEachGrowThePoolByTheirOwnRule)
{
    //                                                   late   inWork watch  kept   one    behind
    const ProbeCase cases[] = {
        {"a thread held by one item, the probe late", findings(true, true, false, false, true, false), 0, true, true,
         false, 0},
        {"the older rule without a look at streams", findings(true, true, false, false, false, false), 0, false, true,
         false, 0},
        {"a late probe while the process kept its threads on cores",
         findings(true, false, false, false, false, false, true), 0, true, true, false, 0},
        {"a probe that waited for a core, no thread in work", findings(true, false, false, false, false, false), 0,
         true, false, false, 0},
        {"a prompt probe", findings(false, true, false, false, true, false), 0, true, false, false, 0},
        // A stream's threads are in work at most moments, and on a loaded
        // machine every probe is late: that is no thread held by one item.
        {"a stream, the first late probe behind it", findings(true, true, false, true, false, true), 0, true, false,
         false, 1},
        {"a stream, the second late probe behind it", findings(true, true, false, true, false, true), 1, true, false,
         true, 0},
        {"a stream, the second probe prompt", findings(false, true, false, true, false, true), 1, true, false, true,
         0},
        {"a stream, a probe that waited only for the item under way", findings(true, true, false, true, false, false),
         1, true, false, false, 0},
        {"a pool that doesn't grow for streams", findings(false, true, false, true, false, true), 1, false, false,
         false, 2},
        // One client's requests keep the thread in work after a wake for a
        // stream: a late probe may have waited for a core.
        {"watching a stream, the thread not in one item", findings(true, true, true, false, false, false), 0, true,
         false, false, 0},
        {"watching a stream, the thread in one item all along", findings(true, true, true, false, true, false), 0, true,
         true, false, 0},
        {"a stream's look, every thread in one item all along", findings(true, true, false, true, true, true), 1, true,
         true, false, 0},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ProbeVerdict verdict = judgeProbe(c.found, c.behindBefore, c.growsForStreams);
        EXPECT_EQ(verdict.heldByAnItem, c.held);
        EXPECT_EQ(verdict.grownForStream, c.grownForStream);
        EXPECT_EQ(verdict.probesBehindStream, c.behindAfter);
    }
}

}  // namespace
}  // namespace corvane::dispatch::detail
