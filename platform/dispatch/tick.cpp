/*
 * Rounds instants to multiples of a tick counted from the clock's epoch; sleepOnTick takes the
 * later of the nearest and the next tick, so its deadline always lies after the present.
 */
#include "platform/dispatch/tick.h"

#include <algorithm>

#include "platform/dispatch/task.h"

namespace corvane::dispatch {

TimePoint nearestTick(TimePoint instant, Duration tick)
{
    const auto since = instant.time_since_epoch();
    // Half a tick is added before the truncating division: 1700 ms becomes 2200 ms, so 2 ticks of
    // 1 s.
    auto ticks = (since + tick / 2) / tick;
    // Before the clock's epoch the division rounds toward zero.
    if (since + tick / 2 < Duration::zero() && (since + tick / 2) % tick != Duration::zero()) --ticks;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ticks * tick));
}

TimePoint nextTick(TimePoint instant, Duration tick)
{
    const auto since = instant.time_since_epoch();
    auto ticks = since / tick;
    // Rounds down before the epoch: -1500 ms gives -2, so the next tick is -1 s.
    if (since < Duration::zero() && since % tick != Duration::zero()) --ticks;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>((ticks + 1) * tick));
}

asio::awaitable<void> sleepOnTick(Duration delay)
{
    const TimePoint at = now();
    co_await sleepUntil(std::max(nearestTick(at + delay), nextTick(at)));
}

}  // namespace corvane::dispatch
