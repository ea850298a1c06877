// The dispatch clock: the time every timer, asyncAfter and sleep reads, and the
// manual clock that tests install so that half an hour passes in an instant.
// Light header (no asio).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A monotonic clock with one-shot timers. Timers fall due in the order of
// their deadlines, and timers with the same deadline in the order they were
// scheduled; their `fire` callbacks are called in that order, one at a time.
// A callback only hands work to a queue (it runs on the clock's thread, or on
// the thread that advances a manual clock), so two timers of one queue with
// the same deadline run their work in the order they were scheduled.
class Clock {
public:
    using TimerID = std::uint64_t;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // Calls `fire` once `deadline` is reached, never inline in this call
    // unless the deadline has passed already. Callable from any thread.
    virtual TimerID schedule(TimePoint deadline, std::function<void()> fire) = 0;

    // The same for a timer whose work is for the main queue: a clock may
    // call `fire` on the main thread itself, so that the main thread alone
    // wakes for it. cancel() withdraws it like any other.
    virtual TimerID scheduleOnMainThread(TimePoint deadline, std::function<void()> fire)
    {
        return schedule(deadline, std::move(fire));
    }

    // Withdraws a timer. True when it had not fired: then `fire` is never
    // called. False for a timer that fired or was withdrawn before.
    virtual bool cancel(TimerID timer) = 0;
};

// The clock every timer reads: the real monotonic clock, or the one a test
// installed. A timer keeps the clock it was scheduled on.
std::shared_ptr<Clock> currentClock();
TimePoint now();

// The real monotonic clock (steady_clock), with one thread of its own that
// fires due timers; the main queue's timers are the main loop's own.
std::shared_ptr<Clock> steadyClock();

// Installs `clock` for the scope's lifetime and puts the previous one back at
// its end. For tests.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

// A clock that stands still until a test advances it. Advancing fires every
// timer that falls due, in deadline order, with now() at each timer's deadline
// while its callback runs. The work the timers hand to queues runs when those
// queues get to it: on the pool at once, on the main queue once the test runs
// the main loop (runMainLoopUntil). Thread-safe.
class ManualClock final : public Clock {
public:
    // Starts at the real monotonic time of its creation.
    ManualClock();
    explicit ManualClock(TimePoint start);
    ~ManualClock() override;

    TimePoint now() const override;
    TimerID schedule(TimePoint deadline, std::function<void()> fire) override;
    bool cancel(TimerID timer) override;

    // Moves the time forward by `delta` (not negative), firing due timers,
    // including those that their own work schedules within the interval on
    // another thread while the advance is still going on.
    void advance(Duration delta);
    void advanceTo(TimePoint target);

    // Timers scheduled and not yet fired or withdrawn.
    std::size_t pendingTimers() const;
    std::optional<TimePoint> nextDeadline() const;

    // Blocks until at least `count` timers are pending, or `realTimeout` of
    // real time has passed (then false). For timers that work on the pool
    // schedules; wait for those of main-queue work with
    // runMainLoopUntil([&] { return clock.pendingTimers() >= n; }).
    bool waitForPendingTimers(std::size_t count, Duration realTimeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Work scheduled for later with asyncAfter. Copies refer to the same work.
class ScheduledWork {
public:
    ScheduledWork() = default;
    // From any thread: the work won't start after this returns (it may be
    // running already on another thread). Withdraws the clock's timer.
    void cancel() const;
    bool isCancelled() const;

private:
    struct State;
    explicit ScheduledWork(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    friend ScheduledWork scheduleWork(std::shared_ptr<Clock>, const Queue&, TimePoint, std::function<void()>);
};

// Runs `work` on `queue` once the current clock reaches now() + delay
// (deadline). Like the platform's asyncAfter: the queue gets the work when the
// timer fires, and runs it when its turn comes.
ScheduledWork asyncAfter(const Queue& queue, Duration delay, std::function<void()> work);
ScheduledWork asyncAt(const Queue& queue, TimePoint deadline, std::function<void()> work);
// The same on a given clock.
ScheduledWork scheduleWork(std::shared_ptr<Clock> clock, const Queue& queue, TimePoint deadline,
                           std::function<void()> work);

}  // namespace corvane::dispatch
