#include "platform/dispatch/queue.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

unsigned poolThreadCount()
{
    // Half the cores, from 2 to 8: the machine's cores are mostly the VMs',
    // and a queue's work is short. Each completion on the pool wakes another
    // of its threads to wait for the next event, and with more threads that
    // is more often one that slept long on an idle core, the costliest wake.
    return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
}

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

asio::thread_pool& pool()
{
    static auto* threads = [] {
        asio::thread_pool* created = nullptr;
        withSignalsBlocked([&] { created = new asio::thread_pool(poolThreadCount()); });
        return created;
    }();
    // At exit, work that has not started yet never starts, so it can't run
    // while static objects are being destroyed. The pool itself is never
    // destroyed: joining would hang on work that blocks.
    static struct StopAtExit {
        ~StopAtExit() { threads->stop(); }
    } stopAtExit;
    return *threads;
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
