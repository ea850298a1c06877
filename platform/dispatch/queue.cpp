#include "platform/dispatch/queue.h"
#include "platform/dispatch/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
// After io_context.hpp, which the reactor's inline parts need first.
#include <asio/detail/reactor.hpp>

#include "platform/dispatch/executor.h"
#include "platform/dispatch/external_loop.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/pool_alarm.h"

namespace corvane::dispatch {
namespace detail {
namespace {

std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopStatus{0};
// How many runMainLoopUntil() calls are waiting (at most one: it doesn't nest).
std::atomic<int> gWaiting{0};

// ----- Waking the main thread -------------------------------------------------
//
// The main io_context waits in its reactor (epoll) while the main thread runs
// it. While another loop does the waiting instead (the Qt application's), that
// loop watches the reactor's epoll descriptor: it is readable when a socket or
// timer of the main queue is ready, and posted work makes it readable by
// interrupting the reactor, which is what asio itself does for a thread
// blocked in it. Nothing else is needed: the dispatch clock's timers fire on
// the clock's thread and post their work.

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "The main queue's wake descriptor is the epoll reactor's descriptor; this asio uses another reactor.");

// The reactor keeps its epoll descriptor private; an explicit instantiation
// may name a private member, and the friend it defines hands the member out.
int epollDescriptorOf(const asio::detail::epoll_reactor& reactor);

template <int asio::detail::epoll_reactor::*Descriptor>
struct EpollDescriptorAccess {
    friend int epollDescriptorOf(const asio::detail::epoll_reactor& reactor) { return reactor.*Descriptor; }
};
template struct EpollDescriptorAccess<&asio::detail::epoll_reactor::epoll_fd_>;

asio::detail::epoll_reactor& mainReactor();

// Set while an external loop waits for the main thread; read by every post.
std::atomic<bool> gExternalLoop{false};
// True on the main thread while the external loop runs its own events.
thread_local bool tInExternalWait = false;

bool mainContextRunsHere()
{
    return mainContext().get_executor().running_in_this_thread();
}

// From any thread, after work was queued on the main io_context.
void wakeExternalLoop()
{
    if (gExternalLoop.load() && !mainContextRunsHere()) mainReactor().interrupt();
}

// What an executor that wraps the io_context's forwards to it unchanged:
// its context, and the blocking, work-tracking and relationship properties,
// each answered as a wrapper of the same kind. `Derived` adds execute().
template <class Derived>
class WrappingExecutor {
public:
    asio::execution_context& query(asio::execution::context_t) const noexcept
    {
        return asio::query(inner_, asio::execution::context);
    }

    Derived require(asio::execution::blocking_t::never_t p) const { return Derived(asio::require(inner_, p)); }
    Derived prefer(asio::execution::blocking_t::possibly_t p) const { return Derived(asio::prefer(inner_, p)); }
    Derived prefer(asio::execution::outstanding_work_t::tracked_t p) const
    {
        return Derived(asio::prefer(inner_, p));
    }
    Derived prefer(asio::execution::outstanding_work_t::untracked_t p) const
    {
        return Derived(asio::prefer(inner_, p));
    }
    Derived prefer(asio::execution::relationship_t::fork_t p) const { return Derived(asio::prefer(inner_, p)); }
    Derived prefer(asio::execution::relationship_t::continuation_t p) const
    {
        return Derived(asio::prefer(inner_, p));
    }

    friend bool operator==(const Derived& a, const Derived& b) noexcept
    {
        return static_cast<const WrappingExecutor&>(a).inner_ == static_cast<const WrappingExecutor&>(b).inner_;
    }

protected:
    // Takes exactly a type-erased executor. A constructor from anything
    // convertible to one would make asio's executor check of Derived ask
    // whether Derived converts to any_io_executor, which asks that same
    // check again: GCC rejects the recursion.
    template <class Inner>
        requires std::same_as<Inner, asio::any_io_executor>
    explicit WrappingExecutor(Inner inner) : inner_(std::move(inner)) {}

    asio::any_io_executor inner_;
};

// The executor of the main queue: the main io_context's, plus the wake-up of
// an external loop after work was handed to it. Every way work reaches the
// main queue goes through it: Queue::post, tasks resumed there, completions of
// I/O objects made with executorOf(Queue::main()).
class MainExecutor : public WrappingExecutor<MainExecutor> {
public:
    template <class Inner>
        requires std::same_as<Inner, asio::any_io_executor>
    explicit MainExecutor(Inner inner) : WrappingExecutor(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const
    {
        inner_.execute(std::forward<F>(f));
        wakeExternalLoop();
    }
};

std::shared_ptr<QueueImpl> makeImpl(QueueImpl::Kind kind, std::string label, asio::any_io_executor executor)
{
    auto impl = std::make_shared<QueueImpl>();
    impl->kind = kind;
    impl->label = std::move(label);
    impl->executor = std::move(executor);
    return impl;
}

const std::shared_ptr<QueueImpl>& mainImpl()
{
    static auto* impl = new std::shared_ptr<QueueImpl>(makeImpl(
        QueueImpl::Kind::main, "main", MainExecutor(asio::any_io_executor(mainContext().get_executor()))));
    return *impl;
}

const std::shared_ptr<QueueImpl>& globalImpl()
{
    static auto* impl = new std::shared_ptr<QueueImpl>(makeImpl(QueueImpl::Kind::global, "global", poolExecutor()));
    return *impl;
}

// The main loop functions run the io_context themselves; nested runs would
// let one item of main-queue work interleave with another.
void checkCanRunMainLoop(const char* function)
{
    if (!isMainThread())
        throw std::logic_error(std::string(function) + " was called off the main thread; run the main loop only on the main thread.");
    if (isMainQueue())
        throw std::logic_error(std::string(function) + " was called from work on the main queue; await the result instead of running the loop again.");
}

// The installed external wait, shared so that one that is replaced while it
// runs stays alive until it returns.
std::mutex gExternalMutex;
std::shared_ptr<const ExternalMainLoopWait>& externalWaitSlot()
{
    static auto* slot = new std::shared_ptr<const ExternalMainLoopWait>();
    return *slot;
}

std::shared_ptr<const ExternalMainLoopWait> externalWait()
{
    if (!gExternalLoop.load()) return nullptr;
    std::lock_guard lock(gExternalMutex);
    return externalWaitSlot();
}

// Runs the external loop's wait; its events count as work of the main queue.
void waitInExternalLoop(const ExternalMainLoopWait& wait, std::optional<std::chrono::nanoseconds> timeout)
{
    struct Inside {
        Inside() { tInExternalWait = true; }
        ~Inside() { tInExternalWait = false; }
    } inside;
    wait(timeout);
}

}  // namespace

asio::io_context& mainContext()
{
    struct MainContext {
        asio::io_context io{1};
        // Keeps run_one() waiting for work instead of returning when idle.
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    };
    static auto* context = new MainContext();
    return context->io;
}

namespace {

asio::detail::epoll_reactor& mainReactor()
{
    // Made with the main io_context's first I/O object, or here. Either way
    // the io_context must also run it (its first I/O object would ask for
    // that): a reactor nobody waits on leaves its descriptor readable.
    static auto* reactor = [] {
        auto* made = &asio::use_service<asio::detail::epoll_reactor>(mainContext());
        made->init_task();
        return made;
    }();
    return *reactor;
}

}  // namespace

void withSignalsBlocked(const std::function<void()>& body)
{
    sigset_t all;
    sigfillset(&all);
    // Faults are delivered to the thread that caused them and must stay fatal.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    body();
}

void nameCurrentThread(std::string_view name)
{
    const std::string shown(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), shown.c_str());
}

namespace {
std::atomic<bool> gBatchHelpers{false};
}  // namespace

void adoptHelperThreadPolicy()
{
    if (!gBatchHelpers.load()) return;
    sched_param param{};
    param.sched_priority = 0;
    // Best effort: a system without the policy leaves the thread as it was.
    (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
}

namespace {

// The pool: one io_context, run by as few threads as keep its work moving.
//
// Every completion asio runs on a shared io_context first wakes another of its
// threads to wait for the next event, and the thread woken is the one that
// has slept longest, likely on an idle core: the costliest wake there is, and
// on a virtual machine it costs more than a short request's whole work. So the
// pool runs with two threads while its work starts promptly, and grows (up to
// the cores, at least four) when work posted to it waits: many requests at
// once, or threads held by blocking work. Once work has started promptly for
// a second, threads beyond two leave again, one every quarter of a second.
//
// A monitor thread probes how long work waits for a thread, but only while
// there is something to watch: while every thread runs work, while threads
// beyond two are left, and for a calm second after either. Otherwise it sleeps
// until work waits behind threads that are all taken (counted on the way into
// and out of work and as work is queued, by the pool's executor; see
// MonitorAlarm), so an idle process never wakes for the pool, and an item
// that holds the last thread while nothing waits for it (the socket pool's
// one thread sending a request, while the peer answers) doesn't wake it either.
// Threads that free themselves only between the items of a stream count as
// taken too when work waits behind them (many clients' requests on the
// socket pool's one thread): in work for most of the time, rarely sleeping
// for the next item, and probes wait for several of their items.
// A pool stops only as the process exits (StopAtExit below). The threads it
// frees then wait here for the process's end instead of ending: a thread
// halfway through its own end while the exit's last checks stop every
// thread to read it (the leak check of a sanitized build) made that check
// crash now and then. Their signals are blocked, so nothing wakes them.
[[noreturn]] void waitForTheProcessEnd()
{
    for (;;) ::pause();
}

class Pool {
public:
    // `minimumThreads` run it while it is calm: two for the pool unless the
    // program asks for one (setCalmPoolThreads), one for the socket pool (see
    // Queue::socketSerial).
    // `name` names its threads, and its monitor with ".mon" added.
    // `growsForStreams`: whether work waiting behind threads kept in work by
    // streams of short items adds a thread (the socket pool's many clients'
    // requests); otherwise only threads held by work do, as a relay's stream
    // of short items on one queue gains nothing from a second thread.
    Pool(unsigned minimumThreads, std::string name, bool growsForStreams = false)
        : name_(std::move(name)), growsForStreams_(growsForStreams), minimum_(minimumThreads),
          maximum_(std::clamp(std::thread::hardware_concurrency(), 4u, 8u)),
          io_(static_cast<int>(maximum_)), workClocks_(maximum_), slotTaken_(maximum_, false),
          slotParked_(maximum_), streamMarks_(maximum_)
    {
        withSignalsBlocked([this] {
            std::lock_guard lock(mutex_);
            for (unsigned i = 0; i < minimum_; ++i) startThread();
            // Threads the monitor starts inherit its mask.
            std::thread([this] {
                nameCurrentThread(name_ + ".mon");
                adoptHelperThreadPolicy();
                monitor();
                waitForTheProcessEnd();
            }).detach();
        });
    }

    asio::io_context& io() { return io_; }

    unsigned threadCount() const { return threads_.load(); }
    // Threads added because work waited behind a stream of short items (not
    // for a thread held by one item).
    unsigned streamGrowths() const { return streamGrowths_.load(); }
    unsigned maximumThreads() const { return maximum_; }

    // A new calm size: threads missing are started at once; threads beyond
    // it leave after a calm second, as after a busy spell, so the sleeping
    // monitor is woken to watch them go.
    void setMinimum(unsigned threads)
    {
        std::lock_guard lock(mutex_);
        minimum_.store(std::clamp(threads, 1u, maximum_));
        // Started with every signal blocked, as the first ones were.
        withSignalsBlocked([this] {
            while (threads_.load() < minimum_.load()) startThread();
        });
        if (threads_.load() > minimum_.load() && monitorAsleep_.load())
            alarmTimer_.set(std::chrono::steady_clock::now());
    }
    bool monitorAsleep() const { return monitorAsleep_.load(); }

    // Work handed to the pool that will wait in its queue (not run inline
    // on the calling thread), and its start on a pool thread, just before
    // enterWork().
    // A `continuation` is work the posting pool thread runs itself once its
    // item ends (asio keeps it on that thread): it wakes no parked thread.
    // Work posted by a thread of the pool (`fromPoolThread`) counts that
    // thread as free for it, as it soon will be: a task's next step, handed
    // on as its item ends, wakes nobody; the second of several items does.
    void workQueued(bool continuation, bool fromPoolThread)
    {
        queued_.fetch_add(1);
        if (!continuation) wakeParkedFor(queued_.load(), fromPoolThread ? 1 : 0);
        if (busy_.load() < active_.load()) return;
        std::lock_guard lock(mutex_);
        if (monitorAsleep_.load() && busy_.load() >= active_.load()) alarm_.queuedBehindTakenThreads();
    }
    void queuedWorkStarts() { queued_.fetch_sub(1); }

    // On the way into and out of an item of work, on a pool thread.
    // Work that takes the last free thread sets the sleeping monitor's alarm
    // (MonitorAlarm says for when), and work that frees one again withdraws
    // it, unless items come and go so often that the alarm stays set for
    // the monitor to check: setting a timer wakes no thread, so only work
    // that still waits, or a stream of items, wakes the monitor. Under
    // mutex_, so that a late withdrawal can't undo the alarm of work that
    // came after it.
    // `mayBlock`: an item of the global queue, which is for work that blocks.
    void enterWork(bool mayBlock)
    {
        if (tWorkClock != nullptr && tWorkClockOwner == this) {
            tWorkClock->since.store(nowNanos(), std::memory_order_relaxed);
            // Only this thread writes its clock.
            tWorkClock->items.store(tWorkClock->items.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        const unsigned busy = busy_.fetch_add(1) + 1;
        if (mayBlock) keepAThreadForEvents();
        if (busy < active_.load()) return;
        std::lock_guard lock(mutex_);
        if (monitorAsleep_.load() && busy_.load() >= active_.load()) alarm_.everyThreadTaken(queued_.load() > 0);
    }
    void leaveWork()
    {
        if (tWorkClock != nullptr && tWorkClockOwner == this) {
            // Only this thread writes its clock. Added before the start is
            // cleared, so a reader in between counts the item twice, never not
            // at all: that errs on keeping threads.
            const auto since = tWorkClock->since.load(std::memory_order_relaxed);
            if (since != 0) {
                tWorkClock->total.store(tWorkClock->total.load(std::memory_order_relaxed) + (nowNanos() - since),
                                        std::memory_order_relaxed);
                tWorkClock->since.store(0, std::memory_order_relaxed);
            }
        }
        const unsigned busy = busy_.fetch_sub(1);
        if (busy < active_.load()) return;
        std::lock_guard lock(mutex_);
        if (monitorAsleep_.load() && busy_.load() < active_.load()) alarm_.threadFreed();
    }

private:
    // How long one pool thread has spent inside items of work, running or
    // waiting for a core: on a loaded machine a thread that the scheduler
    // keeps off its core in the middle of a request is still taken, where
    // its CPU time (or the process's) would call it calm. A slot outlives
    // the thread that retires from it; the next thread counts on from there.
    struct WorkClock {
        std::atomic<std::int64_t> since{0};  // steady nanoseconds; 0 outside work
        std::atomic<std::int64_t> total{0};
        std::atomic<std::int64_t> items{0};  // items entered
        std::atomic<pid_t> thread{0};         // the thread counting now (its id)
    };
    static inline thread_local WorkClock* tWorkClock = nullptr;
    static inline thread_local const Pool* tWorkClockOwner = nullptr;

    static std::int64_t nowNanos()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Time the pool's threads have spent in work so far, the items still
    // running counted up to now.
    std::chrono::nanoseconds timeInWork() const
    {
        const auto now = nowNanos();
        std::int64_t sum = 0;
        for (const auto& clock : workClocks_) sum += inWork(clock, now);
        return std::chrono::nanoseconds(sum);
    }

    static std::int64_t inWork(const WorkClock& clock, std::int64_t now)
    {
        const auto since = clock.since.load(std::memory_order_relaxed);
        return clock.total.load(std::memory_order_relaxed) + (since != 0 && since < now ? now - since : 0);
    }

    // How often a thread of this process went to sleep so far (its
    // voluntary context switches), or -1 if it is gone.
    static long threadSleeps(pid_t thread)
    {
        if (thread <= 0) return -1;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(thread));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char text[4096];
        const ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (length <= 0) return -1;
        text[length] = '\0';
        const char* line = std::strstr(text, "\nvoluntary_ctxt_switches:");
        if (line == nullptr) return -1;
        return std::strtol(line + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
    }

    // A thread kept in work by a stream of items: one after another, each
    // short, the next ready as it ends. It frees itself between items, so
    // it is never seen held, yet work waits behind it all along (socket
    // events behind the socket pool's one thread serving many clients).
    // Such a thread is in work for most of the time (kKeptShare) and goes
    // to sleep after at most one item in kItemsPerSleep. One item at a
    // time, each waited for, may keep a thread as busy, but it sleeps after
    // every item: another thread would not start the next any sooner, and
    // one client's requests cost two sleeps each, whatever their length.
    // A stream keeps the pool busy only when work waits behind it: a probe
    // then waits for kItemsAheadOfAProbe of its items (and at least
    // kShortestWaitBehindStream), kProbesBehindStream probes in a row.
    static constexpr double kKeptShare = 0.75;
    static constexpr std::int64_t kItemsPerSleep = 4;
    static constexpr int kItemsAheadOfAProbe = 3;
    static constexpr auto kShortestWaitBehindStream = std::chrono::microseconds(60);

    // What the monitor saw of one thread slot at its last look.
    struct StreamMark {
        std::int64_t inWork = 0;
        std::int64_t items = 0;
        pid_t thread = 0;  // whose sleeps were read
        long sleeps = -1;  // -1: not read
        std::int64_t itemsAtSleeps = 0;
    };

    // Starts the span that the next look covers. The monitor's only.
    void startStreamLook()
    {
        streamLookAt_ = nowNanos();
        for (std::size_t i = 0; i < workClocks_.size(); ++i) {
            streamMarks_[i].inWork = inWork(workClocks_[i], streamLookAt_);
            streamMarks_[i].items = workClocks_[i].items.load(std::memory_order_relaxed);
        }
    }

    // What the monitor's look at the threads since its last look found:
    // whether every thread was kept in work by a stream of items, and how
    // long their items took on average (lookAtStream, which starts the next
    // look; the monitor's only; takes mutex_). A thread's sleeps are read
    // only once it was in work for most of the span, or the span was too
    // long to tell.
    struct StreamLook {
        bool everyThreadKept = false;
        std::chrono::nanoseconds meanItem{0};
        // Too long a span to tell a stream that began lately from calm
        // before it (each thread's sleeps are read then, for the next look).
        bool tooLong = false;
        // Every thread in the one item it was in at the last look.
        bool everyThreadOnOneItem = false;
    };
    static constexpr auto kLongestStreamLook = 2 * MonitorAlarm::kHeldLook;
    StreamLook lookAtStream()
    {
        // Only a pool that grows for streams judges them: the others would
        // read every busy thread's status for nothing.
        if (!growsForStreams_) return {};
        std::uint32_t taken = 0;
        unsigned threads = 0;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < slotTaken_.size() && i < 32; ++i)
                if (slotTaken_[i]) taken |= 1u << i;
            threads = active_.load();
        }
        const auto now = nowNanos();
        const auto span = std::max<std::int64_t>(now - streamLookAt_, 1);
        const std::int64_t tooLong = std::chrono::nanoseconds(kLongestStreamLook).count();
        streamLookAt_ = now;
        unsigned counted = 0;
        unsigned kept = 0;
        unsigned onOneItem = 0;
        std::int64_t workedInSpan = 0;
        std::int64_t itemsInSpan = 0;
        for (std::size_t i = 0; i < workClocks_.size(); ++i) {
            const WorkClock& clock = workClocks_[i];
            StreamMark& mark = streamMarks_[i];
            const auto worked = inWork(clock, now);
            const auto items = clock.items.load(std::memory_order_relaxed);
            const double share = static_cast<double>(worked - mark.inWork) / static_cast<double>(span);
            workedInSpan += worked - mark.inWork;
            itemsInSpan += items - mark.items;
            const bool sameItem = items == mark.items && clock.since.load(std::memory_order_relaxed) != 0;
            mark.inWork = worked;
            mark.items = items;
            if (i >= 32 || (taken & (1u << i)) == 0 || slotParked_[i].load()) continue;
            ++counted;
            if (sameItem) ++onOneItem;
            // After too long a span, only where the next look counts from.
            if (share < kKeptShare && span <= tooLong) continue;
            const pid_t thread = clock.thread.load(std::memory_order_relaxed);
            const long sleeps = threadSleeps(thread);
            // The first read of a thread only marks where the next counts from.
            const bool known = mark.sleeps >= 0 && sleeps >= 0 && mark.thread == thread;
            const auto itemsSince = items - mark.itemsAtSleeps;
            if (known && itemsSince >= kItemsPerSleep && (sleeps - mark.sleeps) * kItemsPerSleep <= itemsSince) ++kept;
            mark.thread = thread;
            mark.sleeps = sleeps;
            mark.itemsAtSleeps = items;
        }
        StreamLook look;
        look.tooLong = span > tooLong;
        look.everyThreadKept = counted > 0 && counted >= threads && kept == counted;
        look.everyThreadOnOneItem = counted > 0 && counted >= threads && onOneItem == counted;
        look.meanItem = std::chrono::nanoseconds(workedInSpan / std::max<std::int64_t>(itemsInSpan, 1));
        return look;
    }

    // How long a probe may wait for a thread before the pool counts as busy,
    // and how long work must have started promptly before a thread leaves.
    static constexpr auto kBusyWait = std::chrono::microseconds(500);
    static constexpr auto kCalmBeforeShrinking = std::chrono::seconds(1);
    static constexpr auto kBetweenShrinks = std::chrono::milliseconds(250);
    static constexpr auto kShortestInterval = std::chrono::milliseconds(2);
    static constexpr auto kLongestInterval = std::chrono::milliseconds(250);

    static std::chrono::nanoseconds processCPUTime()
    {
        timespec time{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    }

    // The one-shot alarm the sleeping monitor waits on: a timer descriptor
    // of the monotonic clock (steady_clock's), set for an absolute time.
    // Without one, setting it wakes the monitor at once. Under mutex_.
    class AlarmTimer final : public MonitorTimer {
    public:
        explicit AlarmTimer(Pool& pool) : pool_(pool) {}
        TimePoint now() const override { return std::chrono::steady_clock::now(); }
        void set(std::optional<TimePoint> deadline) override
        {
            if (pool_.alarmFD_ < 0) {
                if (deadline) pool_.wake_.notify_one();
                return;
            }
            detail::setMonotonicAlarm(pool_.alarmFD_, deadline);
        }

    private:
        Pool& pool_;
    };

    // Sleeps while the pool is idle: until the alarm rings with every thread
    // still held, or kept in work by a stream of items since the monitor
    // fell asleep or last rang (any thread may set or withdraw the alarm
    // meanwhile). True for the stream. Entered and left under `lock`.
    bool sleepUntilHeld(std::unique_lock<std::mutex>& lock)
    {
        if (alarmFD_ < 0) {
            wake_.wait(lock, [this] { return !idle() || io_.stopped(); });
            return false;
        }
        startStreamLook();
        // Looking afresh at a thread taken at a stale ring: not idle, but
        // not held for long yet either.
        bool lookingAgain = false;
        while (idle() || lookingAgain) {
            lookingAgain = false;
            if (io_.stopped()) return false;
            lock.unlock();
            pollfd ring{alarmFD_, POLLIN, 0};
            ::poll(&ring, 1, -1);
            std::uint64_t expirations = 0;
            // Non-blocking: a withdrawal between the ring and this read
            // leaves nothing to read.
            (void)!::read(alarmFD_, &expirations, sizeof expirations);
            const StreamLook look = lookAtStream();
            lock.lock();
            if (look.everyThreadKept && growsForStreams_) return true;
            if (!alarm_.leftSet() || threads_.load() > minimum_.load()) continue;
            // Left set through a stream of items that did not keep the
            // threads in work (or has ended): the threads taken now are
            // taken only since their items began.
            if (busy_.load() >= active_.load()) {
                if (look.tooLong)
                    alarm_.lookSoon();
                else
                    alarm_.lookAgain(queued_.load() > 0);
                lookingAgain = true;
            } else {
                alarm_.withdraw();
            }
        }
        return false;
    }

    // Under mutex_.
    void startThread()
    {
        threads_.fetch_add(1);
        active_.fetch_add(1);
        const auto slot = static_cast<std::size_t>(
            std::find(slotTaken_.begin(), slotTaken_.end(), false) - slotTaken_.begin());
        if (slot < slotTaken_.size()) slotTaken_[slot] = true;
        std::thread([this, slot] { run(slot); }).detach();
        wake_.notify_one();
    }

    void run(std::size_t slot)
    {
        nameCurrentThread(name_);
        adoptHelperThreadPolicy();
        if (slot < workClocks_.size()) {
            tWorkClock = &workClocks_[slot];
            tWorkClockOwner = this;
            tWorkClock->thread.store(::gettid(), std::memory_order_relaxed);
        }
        // run_one() returns nothing ran only once the pool is stopped (its
        // work guard keeps it waiting otherwise): asking stopped() before
        // every item would take the scheduler's lock once more for each.
        for (;;) {
            if (io_.run_one() == 0 && io_.stopped()) waitForTheProcessEnd();
            if (retiring_.load() != 0) {
                std::unique_lock lock(mutex_);
                if (retiring_ > 0 && threads_.load() > minimum_) {
                    --retiring_;
                    // A parked thread leaves in this one's place: this one
                    // may be the only thread waiting for events.
                    {
                        std::lock_guard parking(parkMutex_);
                        if (parked_ > parkedRetiring_) {
                            ++parkedRetiring_;
                            parkWake_.notify_one();
                            continue;
                        }
                        // Parked threads already leaving count as gone.
                        if (threads_.load() - parkedRetiring_ <= minimum_) continue;
                        active_.fetch_sub(1);
                    }
                    threads_.fetch_sub(1);
                    if (slot < slotTaken_.size()) slotTaken_[slot] = false;
                    return;
                }
                retiring_ = 0;
            }
            if (mayPark() && !park(slot)) return;
        }
    }

    // ----- Parking ------------------------------------------------------------
    //
    // asio's scheduler hands the wait for events over on every item: a thread
    // that takes an event (or any item while others are queued) first wakes
    // an idle thread of the io_context to wait in its place. With a second
    // idle thread that is a wake-up and two context switches for every
    // event, which cost a short request about as much as its own work. So a
    // thread whose item has ended, while another thread of the pool is free
    // to wait for events, parks outside asio's scheduler, where asio can't
    // wake it: the thread that takes an event runs it, and everything it
    // leads to, and then waits again itself. A parked thread wakes for work
    // queued behind threads that are all taken (wakeParkedFor), or when the
    // monitor finds work waiting behind them (held, or behind a stream of
    // items), as a new thread would start before.

    // Whether the calling thread, between two items, is spare: nothing queued
    // through the pool's executor, another thread free, and nothing ready in
    // the io_context (asio moves work a thread kept for itself, a
    // continuation, to the shared queue without waking anyone: the thread
    // that kept it must run it).
    bool mayPark()
    {
        if (queued_.load() != 0) return false;
        if (static_cast<int>(active_.load()) - static_cast<int>(busy_.load()) < 2) return false;
        return io_.poll_one() == 0;
    }

    // Parks the calling thread until it is woken for work (true) or leaves
    // the pool (false). Gives up parking when the thread is no longer spare.
    bool park(std::size_t slot)
    {
        std::unique_lock lock(parkMutex_);
        if (queued_.load() != 0 || static_cast<int>(active_.load()) - static_cast<int>(busy_.load()) < 2) return true;
        active_.fetch_sub(1);
        ++parked_;
        parkedCount_.store(parked_);
        if (slot < slotParked_.size()) slotParked_[slot].store(true);
        parkWake_.wait(lock, [this] { return tickets_ > 0 || parkedRetiring_ > 0; });
        if (slot < slotParked_.size()) slotParked_[slot].store(false);
        if (tickets_ > 0) {
            // The waker counted this thread as active and no longer parked.
            --tickets_;
            return true;
        }
        --parkedRetiring_;
        --parked_;
        parkedCount_.store(parked_);
        lock.unlock();
        std::lock_guard pool(mutex_);
        threads_.fetch_sub(1);
        if (slot < slotTaken_.size()) slotTaken_[slot] = false;
        return false;
    }

    // Wakes a parked thread when fewer threads are free (counting those
    // woken and on their way) than items wait in the queue.
    void wakeParkedFor(unsigned queued, int soonFree)
    {
        if (parkedCount_.load() == 0) return;
        const auto free = [&] { return static_cast<int>(active_.load()) - static_cast<int>(busy_.load()) + soonFree; };
        if (free() >= static_cast<int>(queued)) return;
        std::lock_guard lock(parkMutex_);
        if (parked_ == 0 || free() >= static_cast<int>(queued_.load())) return;
        unparkOne();
    }

    // Work of the global queue may block for long (waitpid, flock): when it
    // takes the last free thread, a parked one wakes to wait for events in
    // its place, as a second thread of the pool did before threads parked.
    // Serial queues' short items hand nothing over.
    void keepAThreadForEvents()
    {
        if (parkedCount_.load() == 0) return;
        if (static_cast<int>(active_.load()) - static_cast<int>(busy_.load()) > 0) return;
        std::lock_guard lock(parkMutex_);
        if (parked_ == 0 || static_cast<int>(active_.load()) - static_cast<int>(busy_.load()) > 0) return;
        unparkOne();
    }

    // The monitor's way to add a thread: a parked one if there is one.
    bool wakeParked()
    {
        std::lock_guard lock(parkMutex_);
        if (parked_ == 0) return false;
        unparkOne();
        return true;
    }

    // Under parkMutex_, with a thread parked.
    void unparkOne()
    {
        --parked_;
        ++tickets_;
        active_.fetch_add(1);
        parkedCount_.store(parked_);
        parkWake_.notify_one();
    }


    // Nothing to watch: the pool at its smallest, a thread free, and calm.
    // Under mutex_.
    bool idle() const { return threads_.load() <= minimum_ && busy_.load() < active_.load(); }

    // Posts a probe now and then while there is work to watch, and sizes the
    // pool by how long it waited. The interval grows while the pool is calm.
    void monitor()
    {
        using Clock = std::chrono::steady_clock;
        auto interval = std::chrono::duration_cast<Clock::duration>(kShortestInterval);
        auto calmSince = Clock::now();
        auto lastCheck = Clock::now();
        auto lastInWork = timeInWork();
        // The last time the pool had something to watch.
        auto watchedAt = Clock::now();
        // Whether a probe since the monitor last woke found the pool busy.
        // Two items of work that overlap for a moment take both threads of
        // the smallest pool and wake the monitor; when its first probe starts
        // at once and a thread is free again, that was all, and it sleeps on
        // without a second of probes (an idle program's rare requests would
        // otherwise each cost a few dozen wake-ups).
        bool sawBusy = false;
        // Probes in a row that waited behind threads kept in work by a stream.
        int probesBehindStream = 0;
        // Woken for a stream, not for held threads: until the monitor sleeps
        // again, only work waiting behind the stream, or threads held by one
        // item each for a whole probe, grow the pool. A late probe alone may
        // have waited for a core on a loaded machine, while one client's
        // requests kept the thread in work.
        bool watchingStream = false;
        for (;;) {
            bool woke = false;
            bool wokeForStream = false;
            {
                std::unique_lock lock(mutex_);
                if (!idle()) {
                    watchedAt = Clock::now();
                } else if (!sawBusy || Clock::now() - watchedAt >= kCalmBeforeShrinking) {
                    monitorAsleep_.store(true);
                    wokeForStream = sleepUntilHeld(lock);
                    watchingStream = wokeForStream;
                    alarm_.withdraw();
                    monitorAsleep_.store(false);
                    interval = kShortestInterval;
                    calmSince = lastCheck = watchedAt = Clock::now();
                    lastInWork = timeInWork();
                    sawBusy = false;
                    woke = true;
                }
            }
            // The alarm rang only if work still waited behind threads that
            // are all taken, or they had all been taken for a while, so
            // probe now. Without the alarm, look again after the shortest
            // interval, and probe only while every thread is still taken. A
            // probe at once would wake that thread once more, and on a loaded
            // machine start late and add a thread for nothing.
            if (woke) {
                if (io_.stopped()) return;
                if (alarmFD_ < 0) std::this_thread::sleep_for(kShortestInterval);
                std::lock_guard lock(mutex_);
                // Kept in work by a stream, a thread is free only between
                // two items: probe whether work waits behind them.
                if (idle() && !wokeForStream) continue;
            }
            const auto posted = Clock::now();
            const auto cpuAtPost = processCPUTime();
            bool everyThreadHeld = busy_.load() >= active_.load();
            auto started = std::make_shared<std::atomic<Clock::rep>>(-1);
            asio::post(io_, [started] { started->store(Clock::now().time_since_epoch().count()); });
            std::this_thread::sleep_for(interval);
            if (io_.stopped()) return;
            everyThreadHeld = everyThreadHeld || busy_.load() >= active_.load();
            const double coresUsedMeanwhile =
                std::chrono::duration<double>(processCPUTime() - cpuAtPost).count() /
                std::max(std::chrono::duration<double>(Clock::now() - posted).count(), 1e-6);
            const auto startedAt = started->load();
            // A late probe counts when the wait was for a thread: every
            // thread was running work, or the process kept more than half of
            // them on cores (short items leave a thread free only between
            // them). Otherwise the wait was for a core that other programs on
            // a loaded machine hold, and another thread would wait the same.
            const bool late =
                startedAt < 0 || Clock::time_point(Clock::duration(startedAt)) - posted > kBusyWait;
            // Threads kept in work by a stream of items are taken as surely
            // as held ones when work waits behind them: the probe waited
            // for several of their items (many clients' requests queued at
            // once), not just for the item under way (one client's next
            // request, ready as the last one ends), and twice in a row, so
            // that one probe that a loaded machine kept off a core doesn't
            // count.
            const StreamLook stream = lookAtStream();
            const bool waitedBehindStream =
                stream.everyThreadKept &&
                (startedAt < 0 || Clock::time_point(Clock::duration(startedAt)) - posted >
                                      std::max<Clock::duration>(kItemsAheadOfAProbe * stream.meanItem, kShortestWaitBehindStream));
            ProbeFindings found;
            found.late = late;
            found.everyThreadInWork = everyThreadHeld;
            found.coresMostlyUsed = coresUsedMeanwhile > 0.5 * static_cast<double>(active_.load());
            found.watchingStream = watchingStream;
            found.everyThreadKept = stream.everyThreadKept;
            found.everyThreadOnOneItem = stream.everyThreadOnOneItem;
            found.waitedBehindStream = waitedBehindStream;
            const ProbeVerdict verdict = judgeProbe(found, probesBehindStream, growsForStreams_);
            probesBehindStream = verdict.probesBehindStream;
            const bool grownForStream = verdict.grownForStream;
            const bool busy = verdict.heldByAnItem || grownForStream;
            if (busy) watchingStream = false;
            std::lock_guard lock(mutex_);
            if (busy) {
                sawBusy = true;
                if (wakeParked()) {
                    if (grownForStream) streamGrowths_.fetch_add(1);
                } else if (threads_.load() < maximum_) {
                    if (grownForStream) streamGrowths_.fetch_add(1);
                    startThread();
                }
                interval = kShortestInterval;
                calmSince = Clock::now();
                continue;
            }
            interval = std::min<Clock::duration>(interval * 2, kLongestInterval);
            // Prompt starts alone don't make the extra threads idle: under
            // steady load they are what keeps the starts prompt. One leaves
            // only when the pool's threads were in work for less than half
            // of the threads that would remain, counted by the threads' own
            // time in work (a thread waiting for a core mid-item counts).
            const auto now = Clock::now();
            const auto inWork = timeInWork();
            const double threadsInWork = std::chrono::duration<double>(inWork - lastInWork).count() /
                                         std::max(std::chrono::duration<double>(now - lastCheck).count(), 1e-6);
            lastCheck = now;
            lastInWork = inWork;
            const unsigned threads = threads_.load();
            if (threadsInWork > 0.5 * static_cast<double>(threads - 1)) calmSince = now;
            if (threads > minimum_ && now - calmSince >= kCalmBeforeShrinking) {
                retiring_ = 1;
                // While it stays calm, the next leaves a little later.
                calmSince = Clock::now() - kCalmBeforeShrinking + kBetweenShrinks;
            }
        }
    }

    const std::string name_;
    const bool growsForStreams_;
    std::atomic<unsigned> minimum_;
    const unsigned maximum_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<unsigned> threads_{0};
    // Threads not parked: running an item, waiting for events in asio, or
    // woken from their parking and on their way there (see park()).
    std::atomic<unsigned> active_{0};
    // Parked threads, those woken for work, and those asked to leave, under
    // parkMutex_ (taken after mutex_ where both are held); parkedCount_
    // mirrors parked_ for a look without the lock.
    std::mutex parkMutex_;
    std::condition_variable parkWake_;
    unsigned parked_ = 0;
    unsigned tickets_ = 0;
    unsigned parkedRetiring_ = 0;
    std::atomic<unsigned> parkedCount_{0};
    // Pool threads running an item of work that went through the pool's
    // executor (an I/O completion, a strand's turn, posted work).
    std::atomic<unsigned> busy_{0};
    // Items handed to the pool's executor that wait in its queue.
    std::atomic<unsigned> queued_{0};
    std::atomic<bool> monitorAsleep_{false};
    std::atomic<unsigned> retiring_{0};
    std::atomic<unsigned> streamGrowths_{0};
    // The monitor's alarm (no descriptor when the system gives none: the
    // monitor then wakes as soon as the alarm is set), and its rule.
    const int alarmFD_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    AlarmTimer alarmTimer_{*this};
    MonitorAlarm alarm_{alarmTimer_};
    // One per thread the pool may have (see WorkClock); which are taken, under mutex_.
    std::vector<WorkClock> workClocks_;
    std::vector<bool> slotTaken_;
    std::vector<std::atomic<bool>> slotParked_;
    // The monitor's: what it saw of each slot at its last look, and when.
    std::vector<StreamMark> streamMarks_;
    std::int64_t streamLookAt_ = 0;
};

// The pool's calm size the program asked for before its first use, and the
// pool once it exists.
std::atomic<unsigned> gCalmPoolThreads{2};
std::atomic<Pool*> gPool{nullptr};
std::mutex gPoolCreation;

Pool& thePool()
{
    static auto* created = [] {
        // Under the lock that setCalmPoolThreads takes, so that a size asked
        // for meanwhile isn't lost between the read and the pool's birth.
        std::lock_guard lock(gPoolCreation);
        auto* pool = new Pool(gCalmPoolThreads.load(), "dsp.pool");
        gPool.store(pool);
        return pool;
    }();
    // At exit, work that has not started yet never starts, so it can't run
    // while static objects are being destroyed. The pool itself is never
    // destroyed: joining would hang on work that blocks.
    static struct StopAtExit {
        ~StopAtExit() { created->io().stop(); }
    } stopAtExit;
    return *created;
}

// The pool of the socket queues: one thread while calm. A socket's event and
// all the work it leads to (reading, the request, the reply) then run on the
// thread that the event woke: with a second idle thread, asio would first
// wake that one to wait for the next event in its place, a hand-over that
// costs more than a short request's whole work. It grows like the pool when
// work waits (a long request, many clients), so no client waits long for one.
Pool& theSocketPool()
{
    static auto* created = new Pool(1, "dsp.socket", true);
    static struct StopAtExit {
        ~StopAtExit() { created->io().stop(); }
    } stopAtExit;
    return *created;
}

// How deep the calling pool thread is in work of the pool's executor: an item
// run inline inside another is part of it.
thread_local unsigned tWorkDepth = 0;

// The executor of the global queue and under every serial queue's strand:
// the pool's (`Which`), counting the threads that run its work. It holds the
// io_context's own executor (a pointer), not a type-erased one, so it fits
// inside the type-erased executors that carry it: copying one, or asking it
// for another property, which asio does several times for every item of
// work, allocates nothing and shares no reference count between threads.
// `MayBlock`: the global queue's, whose work may block (see
// Pool::keepAThreadForEvents).
template <Pool& (*Which)(), class Inner = asio::io_context::executor_type, bool MayBlock = false>
class PoolExecutor {
public:
    explicit PoolExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept
    {
        return asio::query(inner_, asio::execution::context);
    }

    // A strand over this executor asks it whether work may run inline: work
    // posted to a serial queue never does.
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept
    {
        return asio::query(inner_, asio::execution::blocking);
    }

    auto require(asio::execution::blocking_t::never_t p) const { return wrap(asio::require(inner_, p)); }
    auto prefer(asio::execution::blocking_t::possibly_t p) const { return wrap(asio::prefer(inner_, p)); }
    auto prefer(asio::execution::outstanding_work_t::tracked_t p) const { return wrap(asio::prefer(inner_, p)); }
    auto prefer(asio::execution::outstanding_work_t::untracked_t p) const { return wrap(asio::prefer(inner_, p)); }
    auto prefer(asio::execution::relationship_t::fork_t p) const { return wrap(asio::prefer(inner_, p)); }
    auto prefer(asio::execution::relationship_t::continuation_t p) const { return wrap(asio::prefer(inner_, p)); }

    template <class F>
    void execute(F&& f) const
    {
        // asio runs the item inline when it may block and the caller is a
        // thread of this pool; otherwise the item waits in the pool's queue.
        const bool queued =
            asio::query(inner_, asio::execution::blocking) == asio::execution::blocking.never ||
            !inner_.running_in_this_thread();
        if (queued)
            Which().workQueued(asio::query(inner_, asio::execution::relationship) ==
                                   asio::execution::relationship.continuation,
                               inner_.running_in_this_thread());
        asio::execution::execute(inner_, [f = std::forward<F>(f), queued]() mutable {
            if (queued) Which().queuedWorkStarts();
            struct Counted {
                Counted()
                {
                    if (tWorkDepth++ == 0) Which().enterWork(MayBlock);
                }
                ~Counted()
                {
                    if (--tWorkDepth == 0) Which().leaveWork();
                }
            } counted;
            std::move(f)();
        });
    }

    friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.inner_ == b.inner_; }

private:
    template <class Other>
    static PoolExecutor<Which, Other, MayBlock> wrap(Other other)
    {
        return PoolExecutor<Which, Other, MayBlock>(std::move(other));
    }

    Inner inner_;
};

// A serial queue: a strand over the pool's own executor, as its concrete
// type. It is as small as a pointer and a reference count, so it fits inside
// the type-erased executors that carry it: copying one, or asking it for
// another property (asio does both several times for every item of work a
// strand runs), allocates nothing. A strand over a type-erased executor
// would not fit, and allocated on each of them.
// `MayBlock`: its items may block, as the global queue's may (see
// Pool::keepAThreadForEvents).
template <Pool& (*Which)(), bool MayBlock = false>
Queue serialQueueOn(std::string label)
{
    using Executor = PoolExecutor<Which, asio::io_context::executor_type, MayBlock>;
    using Strand = asio::strand<Executor>;
    static_assert(sizeof(Strand) <= 3 * sizeof(void*), "A serial queue's strand no longer fits inside asio's type-erased executor.");
    auto impl = makeImpl(QueueImpl::Kind::serial, std::move(label),
                         asio::make_strand(Executor(Which().io().get_executor())));
    impl->runsHere = [](const asio::any_io_executor& executor) {
        const auto* strand = executor.target<Strand>();
        return strand != nullptr && strand->running_in_this_thread();
    };
    return QueueAccess::make(std::move(impl));
}

}  // namespace

asio::io_context& pool()
{
    return thePool().io();
}

asio::any_io_executor poolExecutor()
{
    return PoolExecutor<thePool, asio::io_context::executor_type, true>(pool().get_executor());
}

asio::any_io_executor socketPoolExecutor()
{
    return PoolExecutor<theSocketPool>(theSocketPool().io().get_executor());
}

unsigned socketPoolThreadCount()
{
    return theSocketPool().threadCount();
}

unsigned socketPoolStreamGrowths()
{
    return theSocketPool().streamGrowths();
}

unsigned poolThreadCount()
{
    return thePool().threadCount();
}

unsigned poolMaximumThreads()
{
    return thePool().maximumThreads();
}

bool poolMonitorAsleep()
{
    return thePool().monitorAsleep();
}

asio::any_io_executor sequentialExecutor(const Queue& queue)
{
    const auto& impl = QueueAccess::impl(queue);
    if (impl.kind == QueueImpl::Kind::global) return asio::make_strand(impl.executor);
    return impl.executor;
}

void wakeMainLoopIfWaiting()
{
    if (gWaiting.load() > 0) asio::post(mainImpl()->executor, [] {});
}

}  // namespace detail

void setBatchHelperThreads(bool batch)
{
    detail::gBatchHelpers.store(batch);
}

void setCalmPoolThreads(unsigned threads)
{
    threads = std::max(threads, 1u);
    std::lock_guard lock(detail::gPoolCreation);
    detail::gCalmPoolThreads.store(threads);
    if (detail::Pool* pool = detail::gPool.load()) pool->setMinimum(threads);
}

using detail::QueueAccess;
using detail::QueueImpl;

Queue Queue::main()
{
    return Queue(detail::mainImpl());
}

Queue Queue::global()
{
    return Queue(detail::globalImpl());
}

Queue Queue::serial(std::string label)
{
    return detail::serialQueueOn<detail::thePool>(std::move(label));
}

Queue Queue::serialForBlockingWork(std::string label)
{
    return detail::serialQueueOn<detail::thePool, /*MayBlock=*/true>(std::move(label));
}

Queue Queue::socketSerial(std::string label)
{
    return detail::serialQueueOn<detail::theSocketPool>(std::move(label));
}

void Queue::post(std::function<void()> work) const
{
    asio::post(impl_->executor, std::move(work));
}

bool Queue::isCurrent() const
{
    switch (impl_->kind) {
    case QueueImpl::Kind::main: return isMainQueue();
    case QueueImpl::Kind::serial: return impl_->runsHere(impl_->executor);
    case QueueImpl::Kind::global: return detail::pool().get_executor().running_in_this_thread();
    }
    return false;
}

void Queue::failOffQueue(CallSite where) const
{
    std::fprintf(stderr, "%s:%u: %s ran off the queue \"%s\"; it must run on that queue.\n", where.file,
                 where.line, where.function, impl_->label.c_str());
    std::abort();
}

const std::string& Queue::label() const
{
    return impl_->label;
}

bool Queue::isMain() const
{
    return impl_->kind == QueueImpl::Kind::main;
}

bool Queue::isGlobal() const
{
    return impl_->kind == QueueImpl::Kind::global;
}

asio::any_io_executor executorOf(const Queue& queue)
{
    return QueueAccess::impl(queue).executor;
}

bool isMainQueue()
{
    return detail::tInExternalWait || detail::mainContextRunsHere();
}

bool isMainThread()
{
    return ::gettid() == ::getpid();
}

void setExternalMainLoop(ExternalMainLoopWait wait)
{
    if (!isMainThread())
        throw std::logic_error("setExternalMainLoop was called off the main thread; the main loop belongs to the main thread.");
    std::shared_ptr<const ExternalMainLoopWait> installed;
    if (wait) {
        installed = std::make_shared<const ExternalMainLoopWait>(std::move(wait));
        // The descriptor exists before anyone waits on it.
        detail::mainReactor();
    }
    {
        std::lock_guard lock(detail::gExternalMutex);
        detail::externalWaitSlot().swap(installed);
        detail::gExternalLoop.store(detail::externalWaitSlot() != nullptr);
    }
    // The previous wait, if any, goes here, outside the lock.
}

bool hasExternalMainLoop()
{
    return detail::gExternalLoop.load();
}

int mainQueueWakeDescriptor()
{
    return detail::epollDescriptorOf(detail::mainReactor());
}

int runMainLoop()
{
    detail::checkCanRunMainLoop("runMainLoop");
    auto& io = detail::mainContext();
    for (;;) {
        if (detail::gStopRequested.exchange(false)) return detail::gStopStatus.load();
        if (const auto wait = detail::externalWait()) {
            // Ready work first; the other loop then waits for both.
            if (io.poll_one() > 0) continue;
            if (detail::gStopRequested.load()) continue;
            detail::waitInExternalLoop(*wait, std::nullopt);
            continue;
        }
        io.run_one();
    }
}

void stopMainLoop(int status)
{
    detail::gStopStatus.store(status);
    detail::gStopRequested.store(true);
    asio::post(detail::mainImpl()->executor, [] {});
}

std::size_t pollMainLoop()
{
    detail::checkCanRunMainLoop("pollMainLoop");
    return detail::mainContext().poll();
}

bool runMainLoopUntil(const std::function<bool()>& done, std::optional<std::chrono::nanoseconds> realTimeout)
{
    using std::chrono::steady_clock;
    detail::checkCanRunMainLoop("runMainLoopUntil");
    auto& io = detail::mainContext();
    detail::gWaiting.fetch_add(1);
    struct Leave {
        ~Leave() { detail::gWaiting.fetch_sub(1); }
    } leave;

    // A year stands for "no limit" and keeps the deadline from overflowing.
    const auto limit = std::min<std::chrono::nanoseconds>(realTimeout.value_or(std::chrono::hours(24 * 365)),
                                                          std::chrono::hours(24 * 365));
    const auto deadline = steady_clock::now() + limit;
    while (!done()) {
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        // Work finishing on the pool wakes the loop (wakeMainLoopIfWaiting);
        // the short slice bounds the wait for anything else the predicate reads.
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5));
        if (const auto wait = detail::externalWait()) {
            if (io.poll_one() > 0) continue;
            detail::waitInExternalLoop(*wait, slice);
            continue;
        }
        io.run_one_for(slice);
    }
    return true;
}

}  // namespace corvane::dispatch
