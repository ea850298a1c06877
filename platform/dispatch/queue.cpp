#include "platform/dispatch/queue.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "platform/dispatch/executor.h"
#include "platform/dispatch/internal.h"

namespace corvane::dispatch {
namespace detail {
namespace {

std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopStatus{0};
// How many runMainLoopUntil() calls are waiting (at most one: it doesn't nest).
std::atomic<int> gWaiting{0};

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
    static auto* impl = new std::shared_ptr<QueueImpl>(
        makeImpl(QueueImpl::Kind::main, "main", mainContext().get_executor()));
    return *impl;
}

const std::shared_ptr<QueueImpl>& globalImpl()
{
    static auto* impl = new std::shared_ptr<QueueImpl>(
        makeImpl(QueueImpl::Kind::global, "global", pool().get_executor()));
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
class Pool {
public:
    static constexpr unsigned kMinimumThreads = 2;

    Pool() : maximum_(std::clamp(std::thread::hardware_concurrency(), 4u, 8u)), io_(static_cast<int>(maximum_))
    {
        withSignalsBlocked([this] {
            std::lock_guard lock(mutex_);
            for (unsigned i = 0; i < kMinimumThreads; ++i) startThread();
            // Threads the monitor starts inherit its mask.
            std::thread([this] { monitor(); }).detach();
        });
    }

    asio::io_context& io() { return io_; }

    unsigned threadCount() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    unsigned maximumThreads() const { return maximum_; }

private:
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

    // Under mutex_.
    void startThread()
    {
        ++threads_;
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        while (!io_.stopped()) {
            io_.run_one();
            if (retiring_.load() == 0) continue;
            std::lock_guard lock(mutex_);
            if (retiring_ > 0 && threads_ > kMinimumThreads) {
                --retiring_;
                --threads_;
                return;
            }
            retiring_ = 0;
        }
    }

    // Posts a probe now and then, and sizes the pool by how long it waited.
    // The interval grows while the pool is calm, so an idle process wakes a
    // few times a second only.
    void monitor()
    {
        using Clock = std::chrono::steady_clock;
        auto interval = std::chrono::duration_cast<Clock::duration>(kShortestInterval);
        auto calmSince = Clock::now();
        auto lastCheck = Clock::now();
        auto lastCPU = processCPUTime();
        for (;;) {
            const auto posted = Clock::now();
            auto started = std::make_shared<std::atomic<Clock::rep>>(-1);
            asio::post(io_, [started] { started->store(Clock::now().time_since_epoch().count()); });
            std::this_thread::sleep_for(interval);
            if (io_.stopped()) return;
            const auto startedAt = started->load();
            const bool busy =
                startedAt < 0 || Clock::time_point(Clock::duration(startedAt)) - posted > kBusyWait;
            std::lock_guard lock(mutex_);
            if (busy) {
                if (threads_ < maximum_) startThread();
                interval = kShortestInterval;
                calmSince = Clock::now();
                continue;
            }
            interval = std::min<Clock::duration>(interval * 2, kLongestInterval);
            // Prompt starts alone don't make the extra threads idle: under
            // steady load they are what keeps the starts prompt. One leaves
            // only when the process uses less than half of the threads that
            // would remain (its other threads counted too, to err on keeping).
            const auto now = Clock::now();
            const auto cpu = processCPUTime();
            const double coresUsed = std::chrono::duration<double>(cpu - lastCPU).count() /
                                     std::max(std::chrono::duration<double>(now - lastCheck).count(), 1e-6);
            lastCheck = now;
            lastCPU = cpu;
            if (coresUsed > 0.5 * static_cast<double>(threads_ - 1)) calmSince = now;
            if (threads_ > kMinimumThreads && now - calmSince >= kCalmBeforeShrinking) {
                retiring_ = 1;
                // While it stays calm, the next leaves a little later.
                calmSince = Clock::now() - kCalmBeforeShrinking + kBetweenShrinks;
            }
        }
    }

    const unsigned maximum_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    mutable std::mutex mutex_;
    unsigned threads_ = 0;
    std::atomic<unsigned> retiring_{0};
};

Pool& thePool()
{
    static auto* created = new Pool();
    // At exit, work that has not started yet never starts, so it can't run
    // while static objects are being destroyed. The pool itself is never
    // destroyed: joining would hang on work that blocks.
    static struct StopAtExit {
        ~StopAtExit() { created->io().stop(); }
    } stopAtExit;
    return *created;
}

}  // namespace

asio::io_context& pool()
{
    return thePool().io();
}

unsigned poolThreadCount()
{
    return thePool().threadCount();
}

unsigned poolMaximumThreads()
{
    return thePool().maximumThreads();
}

asio::any_io_executor sequentialExecutor(const Queue& queue)
{
    const auto& impl = QueueAccess::impl(queue);
    if (impl.kind == QueueImpl::Kind::global) return asio::make_strand(pool().get_executor());
    return impl.executor;
}

void wakeMainLoopIfWaiting()
{
    if (gWaiting.load() > 0) asio::post(mainContext(), [] {});
}

}  // namespace detail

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
    auto strand = asio::make_strand(detail::pool().get_executor());
    auto impl = detail::makeImpl(QueueImpl::Kind::serial, std::move(label), strand);
    impl->strand.emplace(std::move(strand));
    return Queue(std::move(impl));
}

void Queue::post(std::function<void()> work) const
{
    asio::post(impl_->executor, std::move(work));
}

bool Queue::isCurrent() const
{
    switch (impl_->kind) {
    case QueueImpl::Kind::main: return detail::mainContext().get_executor().running_in_this_thread();
    case QueueImpl::Kind::serial: return impl_->strand->running_in_this_thread();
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
    return detail::mainContext().get_executor().running_in_this_thread();
}

bool isMainThread()
{
    return ::gettid() == ::getpid();
}

int runMainLoop()
{
    detail::checkCanRunMainLoop("runMainLoop");
    auto& io = detail::mainContext();
    for (;;) {
        if (detail::gStopRequested.exchange(false)) return detail::gStopStatus.load();
        io.run_one();
    }
}

void stopMainLoop(int status)
{
    detail::gStopStatus.store(status);
    detail::gStopRequested.store(true);
    asio::post(detail::mainContext(), [] {});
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
        io.run_one_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5)));
    }
    return true;
}

}  // namespace corvane::dispatch
