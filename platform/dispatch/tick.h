// The shared ticks of periodic work. Work that repeats every few seconds (a
// refresh, a sample, a reconnection attempt) waits for the whole second of the
// clock nearest to its own instant, and a spinner steps on the half seconds,
// so that work due at about the same time fires at the very same instant:
// the main loop's timers with one deadline wake the program once.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/dispatch/clock.h"

namespace corvane::dispatch {

// The grid of periodic work, and the finer one of animation steps (every
// second step is also a tick of the periodic grid).
inline constexpr Duration kPeriodicTick = std::chrono::seconds(1);
inline constexpr Duration kStepTick = std::chrono::milliseconds(500);

// The instant of the `tick` grid (multiples of `tick` on the clock's time
// line) nearest to `instant`; halfway goes to the later one.
TimePoint nearestTick(TimePoint instant, Duration tick = kPeriodicTick);
// The first instant of the `tick` grid strictly after `instant`.
TimePoint nextTick(TimePoint instant, Duration tick = kPeriodicTick);

// Sleeps, on the current clock, until the periodic tick nearest to now() +
// delay, and at least until the next tick. A loop that sleeps `delay` (whole
// seconds) after each run keeps its place on the grid however long a run
// takes, up to half a second, and loops of 2, 3 and 5 seconds meet on their
// common seconds. Cancelled like sleepFor.
asio::awaitable<void> sleepOnTick(Duration delay);

}  // namespace corvane::dispatch
