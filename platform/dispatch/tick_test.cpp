// The shared ticks of periodic work, on the manual clock: the grid's
// instants, and loops of different periods that keep their places on it and
// meet on their common ticks.
#include "platform/dispatch/tick.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"

namespace corvane::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kTickWaitLimit = 10s;
// A start on the grid, so that the expected instants read as offsets.
const TimePoint kTickStart{std::chrono::hours(1)};

TEST(Ticks, TheNearestAndTheNextTickOfAnInstant)
{
    struct Case {
        Duration offset;
        Duration tick;
        Duration nearest;
        Duration next;
    };
    const Case cases[] = {
        {0ms, 1s, 0ms, 1s},        {499ms, 1s, 0ms, 1s},          {500ms, 1s, 1s, 1s},
        {1700ms, 1s, 2s, 2s},      {2s, 1s, 2s, 3s},              {250ms, 500ms, 500ms, 500ms},
        {1200ms, 500ms, 1s, 1500ms}, {1499ms, 500ms, 1500ms, 1500ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nearestTick(kTickStart + c.offset, c.tick), kTickStart + c.nearest) << c.offset.count();
        EXPECT_EQ(nextTick(kTickStart + c.offset, c.tick), kTickStart + c.next) << c.offset.count();
    }
    EXPECT_EQ(nearestTick(kTickStart + 1400ms), kTickStart + 1s) << "the periodic grid is whole seconds";
}

// A refresh on the main queue: waits `period` on the tick, notes the
// instant it runs at, then works for `work` of the clock's time.
asio::awaitable<void> refreshEvery(Duration period, Duration work, int runs, std::vector<Duration>& at)
{
    for (int i = 0; i < runs; ++i) {
        co_await sleepOnTick(period);
        at.push_back(now() - kTickStart);
        if (work > Duration::zero()) co_await sleepFor(work);
    }
}

TEST(Ticks, RefreshesOfTwoAndFiveSecondsKeepTheirPlacesAndMeetOnTheirCommonTick)
{
    auto clock = std::make_shared<ManualClock>(kTickStart);
    ScopedClock installed(clock);
    // Started off the grid, each settles on whole seconds at once, and a
    // run's own time doesn't push the next one later.
    clock->advance(300ms);
    std::vector<Duration> everyTwo, everyFive;
    auto two = spawn(Queue::main(), refreshEvery(2s, 300ms, 5, everyTwo));
    auto five = spawn(Queue::main(), refreshEvery(5s, 400ms, 2, everyFive));
    const auto pending = [&] { return std::size_t(two.isDone() ? 0 : 1) + (five.isDone() ? 0 : 1); };
    ASSERT_TRUE(runMainLoopUntil([&] { return clock->pendingTimers() == 2; }, kTickWaitLimit));
    while (!two.isDone() || !five.isDone()) {
        ASSERT_LT(clock->now() - kTickStart, 12s);
        if (clock->now() == kTickStart + 9900ms) {
            // Both wait for the same instant: one wake of the main loop.
            EXPECT_EQ(clock->pendingTimers(), 2u);
            EXPECT_EQ(clock->nextDeadline(), kTickStart + 10s);
        }
        clock->advance(100ms);
        ASSERT_TRUE(runMainLoopUntil([&] { return clock->pendingTimers() == pending(); }, kTickWaitLimit));
    }
    EXPECT_EQ(everyTwo, (std::vector<Duration>{2s, 4s, 6s, 8s, 10s}));
    EXPECT_EQ(everyFive, (std::vector<Duration>{5s, 10s}));
}

TEST(Ticks, ASleepOnTheTickEndsAtTheNextTickAtLeastAndWhenCancelled)
{
    auto clock = std::make_shared<ManualClock>(kTickStart + 900ms);
    ScopedClock installed(clock);
    std::vector<Duration> at;
    // Nearest to 0.9 s + 0 is 1 s; nearest to 0.9 s + 0.2 s would be now.
    auto shortOne = spawn(Queue::main(), refreshEvery(200ms, 0ms, 1, at));
    ASSERT_TRUE(runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, kTickWaitLimit));
    EXPECT_EQ(clock->nextDeadline(), kTickStart + 1s);
    clock->advance(100ms);
    ASSERT_TRUE(runMainLoopUntil([&] { return shortOne.isDone(); }, kTickWaitLimit));
    EXPECT_EQ(at, std::vector<Duration>{1s});

    auto cancelled = spawn(Queue::main(), refreshEvery(1h, 0ms, 1, at));
    ASSERT_TRUE(runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, kTickWaitLimit));
    cancelled.cancel();
    EXPECT_THROW(runUntilReady(cancelled, kTickWaitLimit), std::system_error);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace corvane::dispatch
