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
//
// Items that come and go in a stream (one client's requests, or many
// clients' on the socket pool's one thread) would set and withdraw the
// alarm around each item, a timer call each time. Once kWithdrawalsPerLook
// threads were freed within one look, the alarm is left set instead: it
// rings at most once a look, and the woken monitor checks whether the
// threads were kept in work meanwhile. A ring of an alarm left set doesn't
// say that every thread was held since it was set: if they were not kept
// in work, the monitor sleeps on, and looks afresh from then at a thread
// taken at the ring (lookAgain). An isolated item still withdraws what it
// set, so a program that is idle but for rare short work never wakes for
// its pool.
class MonitorAlarm {
public:
    using TimePoint = MonitorTimer::TimePoint;
    static constexpr std::chrono::milliseconds kQueuedWait{2};
    static constexpr std::chrono::milliseconds kHeldLook{20};
    static constexpr int kWithdrawalsPerLook = 4;

    explicit MonitorAlarm(MonitorTimer& timer) : timer_(timer) {}

    // Work took the last free thread; `queued`: work already waits to start.
    // An alarm set sooner stays as it is.
    void everyThreadTaken(bool queued);
    // Work was queued while every thread is taken.
    void queuedBehindTakenThreads();
    // Work freed a thread: withdraws the alarm, unless threads were freed
    // kWithdrawalsPerLook times within the look already.
    void threadFreed();
    // The monitor woke, or its ring found no thread taken: nothing to ring for.
    void withdraw();
    // Whether threadFreed() left the alarm set since it was set.
    bool leftSet() const { return leftSet_; }
    // The alarm left set rang with every thread taken: a new stretch of
    // taken threads, counted from now.
    void lookAgain(bool queued);
    // The alarm left set rang too late to tell whether a stream kept the
    // threads in work since the monitor last looked (it slept long before
    // the stream began): rings again soon (kQueuedWait), still as an alarm
    // left set, which never counts the threads held.
    void lookSoon();

    std::optional<TimePoint> deadline() const { return deadline_; }

private:
    void ringNoLaterThan(TimePoint due);
    void ringAt(std::optional<TimePoint> deadline);

    MonitorTimer& timer_;
    std::optional<TimePoint> deadline_;
    // The look in which threads were last freed, and how often since it began.
    std::optional<TimePoint> freedSince_;
    int freedInLook_ = 0;
    bool leftSet_ = false;
};

// What a monitor's probe found, and what it makes of it: whether the pool
// is busy because its threads are held by their items (the older rule), or
// because work waits behind threads kept in work by a stream of short items.
struct ProbeFindings {
    // The probe started later than a thread would have taken it (or not at all).
    bool late = false;
    // Every thread was in work when the probe was posted, or when the
    // monitor looked again.
    bool everyThreadInWork = false;
    // The process kept more than half of its threads on cores meanwhile.
    bool coresMostlyUsed = false;
    // The monitor was woken for a stream and hasn't slept since.
    bool watchingStream = false;
    // The look since the last probe: every thread kept in work by a stream
    // (many items each, seldom asleep), or every thread in one item all along.
    bool everyThreadKept = false;
    bool everyThreadOnOneItem = false;
    // The probe waited for several of the stream's items.
    bool waitedBehindStream = false;
};

struct ProbeVerdict {
    bool heldByAnItem = false;
    bool grownForStream = false;
    // Probes in a row that waited behind a stream, this one counted.
    int probesBehindStream = 0;
};

inline constexpr int kProbesBehindStream = 2;

// `probesBehindStream`: the count before this probe. `growsForStreams`:
// whether the pool judges streams at all (the socket pool).
ProbeVerdict judgeProbe(const ProbeFindings& found, int probesBehindStream, bool growsForStreams);

}  // namespace corvane::dispatch::detail
