// Private to platform/dispatch: when a pool's sleeping monitor wakes. The
// monitor probes a pool whose threads are all taken; while it sleeps, an
// alarm wakes it, and this is the rule that sets and withdraws that alarm
// as work comes and goes.
#pragma once

#include <chrono>
#include <optional>

namespace corvane::dispatch::detail {

// What rings the alarm: a timer descriptor in the pools, a dispatch clock's
// timer in the tests.
class MonitorTimer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~MonitorTimer() = default;
    virtual TimePoint now() const = 0;
    // Rings once at `deadline`, replacing the setting before; none withdraws it.
    virtual void set(std::optional<TimePoint> deadline) = 0;
};

// The alarm's rule. A thread held by an item while nothing waits for it is
// no reason to wake: the socket pool's one thread that sends a request is
// held for milliseconds while the peer, woken on the same core, answers.
// The alarm rings soon (kQueuedWait) only when work queued through the
// pool's executor waits to start behind threads that are all taken; with
// nothing queued it rings once every thread has been taken for kHeldLook,
// for what no counter sees: socket events that wait in the reactor, or
// completions the reactor already queued, while its only thread is held.
// Called under the pool's lock, only while the monitor sleeps; nothing here
// wakes a thread, only the alarm's ring does.
class MonitorAlarm {
public:
    using TimePoint = MonitorTimer::TimePoint;
    static constexpr std::chrono::milliseconds kQueuedWait{2};
    static constexpr std::chrono::milliseconds kHeldLook{20};

    explicit MonitorAlarm(MonitorTimer& timer) : timer_(timer) {}

    // Work took the last free thread; `queued`: work already waits to start.
    void everyThreadTaken(bool queued);
    // Work was queued while every thread is taken.
    void queuedBehindTakenThreads();
    // A thread is free again, or the monitor woke: nothing to ring for.
    void withdraw();

    std::optional<TimePoint> deadline() const { return deadline_; }

private:
    void ringAt(std::optional<TimePoint> deadline);

    MonitorTimer& timer_;
    std::optional<TimePoint> deadline_;
};

}  // namespace corvane::dispatch::detail
