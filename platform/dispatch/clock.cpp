#include "platform/dispatch/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/dispatch/internal.h"
#include "platform/dispatch/thread_signals.h"

namespace corvane::dispatch {
namespace {

using TimerID = Clock::TimerID;

// Pending timers ordered by (deadline, scheduling order). Callers hold their
// clock's mutex; callbacks taken out are called and destroyed outside it,
// since destroying one may release a coroutine and run arbitrary code.
class TimerTable {
public:
    TimerID add(TimePoint deadline, std::function<void()> fire)
    {
        const TimerID id = nextID_++;
        timers_.emplace(std::pair(deadline, id), std::move(fire));
        deadlines_.emplace(id, deadline);
        return id;
    }

    // A fresh ID that names no pending timer (for a timer fired at once).
    TimerID reserveID() { return nextID_++; }

    std::optional<std::function<void()>> remove(TimerID id)
    {
        auto removed = removeWithDeadline(id);
        if (!removed) return std::nullopt;
        return std::move(removed->second);
    }

    // The same with the deadline the timer had.
    std::optional<std::pair<TimePoint, std::function<void()>>> removeWithDeadline(TimerID id)
    {
        const auto found = deadlines_.find(id);
        if (found == deadlines_.end()) return std::nullopt;
        auto node = timers_.extract(std::pair(found->second, id));
        deadlines_.erase(found);
        return std::pair(node.key().first, std::move(node.mapped()));
    }

    // The earliest timer when it is due at `limit`, taken out of the table.
    std::optional<std::pair<TimePoint, std::function<void()>>> takeFirstDue(TimePoint limit)
    {
        if (timers_.empty() || timers_.begin()->first.first > limit) return std::nullopt;
        auto node = timers_.extract(timers_.begin());
        deadlines_.erase(node.key().second);
        return std::pair(node.key().first, std::move(node.mapped()));
    }

    std::optional<TimePoint> earliest() const
    {
        if (timers_.empty()) return std::nullopt;
        return timers_.begin()->first.first;
    }

    std::size_t size() const { return timers_.size(); }

private:
    TimerID nextID_ = 1;
    std::map<std::pair<TimePoint, TimerID>, std::function<void()>> timers_;
    std::unordered_map<TimerID, TimePoint> deadlines_;
};

// steady_clock, with a thread that sleeps until the earliest deadline. The
// thread starts with the first timer and lives as long as the process. It
// waits on a timer descriptor that the threads scheduling and withdrawing
// timers set themselves: an earlier deadline moves the alarm without waking
// the thread, and a withdrawn earliest deadline (a request's time-out once
// its reply came, which an idle program schedules and withdraws for each
// request) moves it on to the next live one or withdraws it, so the thread
// wakes only when a timer is due. Without a descriptor (none left to open)
// it waits on a condition variable as long as its earliest deadline, dead
// or not.
class SteadyClock final : public Clock {
public:
    ~SteadyClock() override
    {
        if (alarmFD_ >= 0) ::close(alarmFD_);
    }

    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    TimerID schedule(TimePoint deadline, std::function<void()> fire) override
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            // Started with signals blocked, like the pool, so that it never
            // takes the default action of a signal a signal source reads.
            detail::withSignalsBlocked([this] { thread_ = std::thread([this] { run(); }); });
        }
        const TimerID id = timers_.add(deadline, std::move(fire));
        if (alarmFD_ >= 0) {
            // The thread reads the table once the alarm rings, and sets it
            // for the earliest deadline before it waits again: only an
            // earlier one moves it now.
            if (!alarm_ || deadline < *alarm_) setAlarm(deadline);
            return id;
        }
        // The thread wakes at the deadline it sleeps toward and then reads
        // the table: only a deadline before that one needs to wake it now.
        if (sleeping_ && (!sleepingUntil_ || deadline < *sleepingUntil_)) changed_.notify_one();
        return id;
    }

    TimerID scheduleOnMainThread(TimePoint deadline, std::function<void()> fire) override
    {
        return detail::scheduleMainTimer(deadline, std::move(fire)) | kMainThreadTimer;
    }

    bool cancel(TimerID timer) override
    {
        if (timer & kMainThreadTimer) return detail::cancelMainTimer(timer & ~kMainThreadTimer);
        std::optional<std::pair<TimePoint, std::function<void()>>> withdrawn;
        {
            std::lock_guard lock(mutex_);
            withdrawn = timers_.removeWithDeadline(timer);
            // The alarm set for this deadline moves on to the next live one
            // (none: withdrawn), unless another timer is due then too. On a
            // condition variable the thread isn't woken: sleeping toward a
            // withdrawn deadline, it finds nothing due then and sleeps on,
            // which costs no more than a wake now.
            if (withdrawn && alarmFD_ >= 0 && alarm_ == withdrawn->first) {
                const auto next = timers_.earliest();
                if (next != alarm_) setAlarm(next);
            }
        }
        // Destroyed outside the lock (it may release a coroutine).
        return withdrawn.has_value();
    }

private:
    // Marks the ids of the main thread's timers, a numbering of their own.
    static constexpr TimerID kMainThreadTimer = TimerID{1} << 63;

    [[noreturn]] void run()
    {
        detail::nameCurrentThread("dsp.clock");
        detail::adoptHelperThreadPolicy();
        std::unique_lock lock(mutex_);
        if (alarmFD_ >= 0) runOnAlarm(lock);
        for (;;) {
            const auto next = timers_.earliest();
            if (!next) {
                sleep(lock, std::nullopt);
                continue;
            }
            if (std::chrono::steady_clock::now() < *next) {
                sleep(lock, *next);
                continue;
            }
            auto due = timers_.takeFirstDue(*next);
            lock.unlock();
            due->second();
            due.reset();
            lock.lock();
        }
    }

    // Fires the due timers, sets the alarm for the earliest deadline left
    // and waits for it to ring, for good.
    [[noreturn]] void runOnAlarm(std::unique_lock<std::mutex>& lock)
    {
        for (;;) {
            while (auto due = timers_.takeFirstDue(std::chrono::steady_clock::now())) {
                lock.unlock();
                due->second();
                due.reset();
                lock.lock();
            }
            const auto next = timers_.earliest();
            if (next != alarm_) setAlarm(next);
            lock.unlock();
            std::uint64_t rings = 0;
            // Blocking: a thread that moves the alarm meanwhile leaves it
            // waiting for the new deadline; an interrupted read just reads
            // the table again.
            (void)!::read(alarmFD_, &rings, sizeof rings);
            lock.lock();
            // It rang, so it is set for nothing now, unless it was set
            // again since; then it is set again below anyway.
            alarm_.reset();
        }
    }

    // Under mutex_.
    void setAlarm(std::optional<TimePoint> deadline)
    {
        alarm_ = deadline;
        detail::setMonotonicAlarm(alarmFD_, deadline);
    }

    // Waits, the lock held, until `until` (none: until woken), noting what
    // it sleeps toward for schedule().
    void sleep(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> until)
    {
        sleeping_ = true;
        sleepingUntil_ = until;
        if (until)
            changed_.wait_until(lock, *until);
        else
            changed_.wait(lock);
        sleeping_ = false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    TimerTable timers_;
    std::thread thread_;
    // The alarm the thread waits on, and the deadline it is set for (none:
    // withdrawn); under mutex_.
    const int alarmFD_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    std::optional<TimePoint> alarm_;
    // Without an alarm: whether the thread waits, and for which deadline; under mutex_.
    bool sleeping_ = false;
    std::optional<TimePoint> sleepingUntil_;
};

std::mutex gClockMutex;
std::shared_ptr<Clock>& installedClock()
{
    static auto* clock = new std::shared_ptr<Clock>();
    return *clock;
}
// Whether a clock is installed (tests' manual clocks), written under
// gClockMutex: without one, the time is read without the lock and without
// sharing the clock's count, which every thread of a busy service would
// otherwise contend for on each request.
std::atomic<bool> gClockInstalled{false};

const std::shared_ptr<Clock>& theSteadyClock()
{
    // Never destroyed: its thread may still fire timers while the process exits.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
    return *clock;
}

}  // namespace

namespace detail {

void setMonotonicAlarm(int descriptor, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    itimerspec when{};
    if (deadline) {
        const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        if (at <= 0) {
            // All zero would withdraw it: the earliest moment rings at once.
            when.it_value.tv_nsec = 1;
        } else {
            when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
        }
    }
    ::timerfd_settime(descriptor, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace detail

std::shared_ptr<Clock> steadyClock()
{
    return theSteadyClock();
}

std::shared_ptr<Clock> currentClock()
{
    if (gClockInstalled.load(std::memory_order_acquire)) {
        std::lock_guard lock(gClockMutex);
        if (installedClock()) return installedClock();
    }
    return theSteadyClock();
}

TimePoint now()
{
    if (!gClockInstalled.load(std::memory_order_acquire)) return theSteadyClock()->now();
    return currentClock()->now();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock)
{
    std::lock_guard lock(gClockMutex);
    previous_ = std::exchange(installedClock(), std::move(clock));
    gClockInstalled.store(installedClock() != nullptr, std::memory_order_release);
}

ScopedClock::~ScopedClock()
{
    std::lock_guard lock(gClockMutex);
    installedClock() = std::move(previous_);
    gClockInstalled.store(installedClock() != nullptr, std::memory_order_release);
}

struct ManualClock::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::mutex advancing;  // one advance at a time, so time never goes back
    bool isAdvancing = false;
    TimePoint now;
    TimerTable timers;
};

ManualClock::ManualClock() : ManualClock(std::chrono::steady_clock::now()) {}

ManualClock::ManualClock(TimePoint start) : state_(std::make_unique<State>())
{
    state_->now = start;
}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

Clock::TimerID ManualClock::schedule(TimePoint deadline, std::function<void()> fire)
{
    TimerID id;
    {
        std::lock_guard lock(state_->mutex);
        // While an advance is going on, it fires this timer in its turn.
        if (deadline > state_->now || state_->isAdvancing) {
            id = state_->timers.add(deadline, std::move(fire));
            state_->changed.notify_all();
            return id;
        }
        // Outside an advance no timer is pending at or before now(), so
        // firing at once keeps the order.
        id = state_->timers.reserveID();
    }
    fire();
    return id;
}

bool ManualClock::cancel(TimerID timer)
{
    std::optional<std::function<void()>> withdrawn;
    {
        std::lock_guard lock(state_->mutex);
        withdrawn = state_->timers.remove(timer);
        state_->changed.notify_all();
    }
    return withdrawn.has_value();
}

void ManualClock::advance(Duration delta)
{
    if (delta < Duration::zero())
        throw std::invalid_argument("The manual clock can't go back; advance it by zero or more.");
    advanceTo(now() + delta);
}

void ManualClock::advanceTo(TimePoint target)
{
    std::lock_guard advancing(state_->advancing);
    {
        std::lock_guard lock(state_->mutex);
        state_->isAdvancing = true;
    }
    for (;;) {
        std::optional<std::pair<TimePoint, std::function<void()>>> due;
        {
            std::lock_guard lock(state_->mutex);
            due = state_->timers.takeFirstDue(target);
            if (!due) {
                state_->now = std::max(state_->now, target);
                state_->isAdvancing = false;
                state_->changed.notify_all();
                return;
            }
            state_->now = std::max(state_->now, due->first);
            state_->changed.notify_all();
        }
        due->second();
    }
}

std::size_t ManualClock::pendingTimers() const
{
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

std::optional<TimePoint> ManualClock::nextDeadline() const
{
    std::lock_guard lock(state_->mutex);
    return state_->timers.earliest();
}

bool ManualClock::waitForPendingTimers(std::size_t count, Duration realTimeout) const
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, realTimeout, [&] { return state_->timers.size() >= count; });
}

struct ScheduledWork::State {
    std::atomic<bool> cancelled{false};
    // Weak: a pending timer must not keep its manual clock alive after a test.
    std::weak_ptr<Clock> clock;
    Clock::TimerID timer = 0;
};

void ScheduledWork::cancel() const
{
    if (!state_) return;
    state_->cancelled.store(true);
    if (auto clock = state_->clock.lock()) clock->cancel(state_->timer);
}

bool ScheduledWork::isCancelled() const
{
    return state_ && state_->cancelled.load();
}

ScheduledWork asyncAt(const Queue& queue, TimePoint deadline, std::function<void()> work)
{
    return scheduleWork(currentClock(), queue, deadline, std::move(work));
}

ScheduledWork asyncAfter(const Queue& queue, Duration delay, std::function<void()> work)
{
    auto clock = currentClock();
    const TimePoint deadline = clock->now() + delay;
    return scheduleWork(std::move(clock), queue, deadline, std::move(work));
}

ScheduledWork scheduleWork(std::shared_ptr<Clock> clock, const Queue& queue, TimePoint deadline,
                           std::function<void()> work)
{
    auto state = std::make_shared<ScheduledWork::State>();
    state->clock = clock;
    auto fire = [queue, state, work = std::move(work)] {
        queue.post([state, work] {
            if (!state->cancelled.load()) work();
        });
    };
    state->timer = queue.isMain() ? clock->scheduleOnMainThread(deadline, std::move(fire))
                                  : clock->schedule(deadline, std::move(fire));
    return ScheduledWork(std::move(state));
}

}  // namespace corvane::dispatch
