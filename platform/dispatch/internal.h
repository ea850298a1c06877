// Private to platform/dispatch: what the queue handles hold, and the
// process-wide runtime (main io_context, pool). Not for use outside this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_signals.h"

namespace corvane::dispatch::detail {

struct QueueImpl {
    enum class Kind { main, serial, global };
    Kind kind;
    std::string label;
    // The plain executor: the main io_context's, a strand's or the pool's,
    // each wrapped by this folder (waking an external loop, counting the
    // pool's busy threads).
    asio::any_io_executor executor;
    // A serial queue's check that the calling thread runs its strand, which
    // `executor` holds as its concrete type (see Queue::serial).
    bool (*runsHere)(const asio::any_io_executor& executor) = nullptr;
};

struct QueueAccess {
    static const QueueImpl& impl(const Queue& queue) { return *queue.impl_; }
    static Queue make(std::shared_ptr<QueueImpl> impl) { return Queue(std::move(impl)); }
};

// The main queue's io_context. It is never destroyed, so work or handles that
// outlive a test (or main()) can't touch freed memory.
asio::io_context& mainContext();

// The pool behind serial queues and the global queue: an io_context run by
// two to poolMaximumThreads() threads, as many as keep its work starting
// promptly. Created on first use with every asynchronous signal blocked, so
// its threads inherit that mask and a signal meant for a signal source never
// takes its default action there.
asio::io_context& pool();
// The pool's executor as queues use it: work through it counts as work of the
// pool (the monitor watches the pool only while its threads are taken).
asio::any_io_executor poolExecutor();
// The executor under the socket queues' strands (Queue::socketSerial): a pool
// of its own, one thread while calm; and how many threads run it now.
asio::any_io_executor socketPoolExecutor();
unsigned socketPoolThreadCount();
// How many threads the socket pool has added because work waited behind a
// stream of short items, rather than behind a thread one item held.
unsigned socketPoolStreamGrowths();
// How many threads run the pool now, and at most.
unsigned poolThreadCount();
unsigned poolMaximumThreads();
// Whether the pool's monitor sleeps (the pool idle at its smallest).
bool poolMonitorAsleep();

// An executor that runs work one item at a time: the queue's own, or a new
// strand on the pool for the global queue (a coroutine is sequential even
// there, and its cancellation must not race with it).
asio::any_io_executor sequentialExecutor(const Queue& queue);

// Called when something a runMainLoopUntil() predicate may read has changed
// on another thread (a task ended): wakes the main loop if it is waiting.
void wakeMainLoopIfWaiting();

// One-shot timers that the main thread's own loop waits for, so that a timer
// of the main queue wakes the main thread alone instead of the clock's thread
// and then the main thread. `fire` runs on the main thread at `deadline`
// (once the main loop runs). cancelMainTimer() withdraws it from any thread:
// true when it had not fired, and then `fire` is never called.
std::uint64_t scheduleMainTimer(std::chrono::steady_clock::time_point deadline, std::function<void()> fire);
bool cancelMainTimer(std::uint64_t id);

// Sets a timer descriptor of the monotonic clock (steady_clock's) to ring
// once at `deadline`, or withdraws it (none). Any thread may set it while
// another waits on it: the waiting thread then wakes at the new deadline
// only, and not at all once it is withdrawn.
void setMonotonicAlarm(int descriptor, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace corvane::dispatch::detail
