// Queues: the main queue (the main thread's run loop) and serial queues on a
// small pool of threads. This header is light (no asio): include it wherever
// code only posts work or checks which queue it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::dispatch {

namespace detail {
struct QueueImpl;
struct QueueAccess;
}  // namespace detail

// The caller of a check, filled in at the call site as a default argument
// (std::source_location is missing from clang 14 with libstdc++ 12).
struct CallSite {
    const char* file = __builtin_FILE();
    unsigned line = __builtin_LINE();
    const char* function = __builtin_FUNCTION();
};

// A handle to a queue; copies refer to the same queue, which lives as long as
// a handle or pending work refers to it. Every member may be called from any
// thread.
//
// Work posted to one serial queue (and to the main queue) runs one item at a
// time, in the order it was posted, on one thread at a time; the main queue
// always on the main thread. The global queue runs work in parallel on the
// pool's threads.
class Queue {
public:
    // The main queue: the process's one run loop, run on the main thread by
    // runMainLoop() (or pollMainLoop() from another event loop).
    static Queue main();
    // The pool's concurrent queue, for work that may block (waitpid, large
    // fsyncs, flock waits): never block the main queue or an actor's queue.
    static Queue global();
    // A new serial queue on the pool. The label names it in diagnostics.
    static Queue serial(std::string label);
    // A new serial queue on the pool for work that blocks, one item at a
    // time and in order (a call to another process that waits for its
    // answer). Like the global queue's, an item that takes the last free
    // thread first wakes a parked one to wait for the pool's events in its
    // place: otherwise a socket of this process that becomes ready meanwhile
    // (the answer the item waits for, when this process serves it) waits
    // until the item gives up. A plain serial queue's items must not block.
    static Queue serialForBlockingWork(std::string label);
    // A new serial queue for work that serves sockets and answers at once
    // (a service's listener and connections): on a pool of its own that one
    // thread runs while calm, so a socket's event, the work it leads to and
    // the answer all run on the thread the event woke, with no hand-over.
    // Work that blocks or computes for long still belongs on another queue:
    // while it runs there, the pool adds a thread within a few milliseconds.
    static Queue socketSerial(std::string label);

    // Runs `work` later on this queue, never inline in the caller.
    void post(std::function<void()> work) const;

    // True while the calling thread runs work of this queue (for the global
    // queue: any pool thread).
    bool isCurrent() const;

    // In debug builds, aborts with the queue's label and the caller's
    // location unless the caller runs on this queue. An actor calls it where
    // it touches its state. Does nothing in release builds.
    void assertCurrent(CallSite where = {}) const
    {
#ifndef NDEBUG
        if (!isCurrent()) failOffQueue(where);
#else
        (void)where;
#endif
    }

    const std::string& label() const;
    bool isMain() const;
    bool isGlobal() const;

    friend bool operator==(const Queue&, const Queue&) = default;

private:
    explicit Queue(std::shared_ptr<detail::QueueImpl> impl) : impl_(std::move(impl)) {}
    [[noreturn]] void failOffQueue(CallSite where) const;

    std::shared_ptr<detail::QueueImpl> impl_;
    friend struct detail::QueueAccess;
};

// True while the calling thread runs work of the main queue.
bool isMainQueue();
// True on the process's main thread (whether or not it is running the loop).
bool isMainThread();

// Debug-build check that the caller runs on the main queue, like
// Queue::main().assertCurrent().
inline void assertMainQueue(CallSite where = {})
{
    Queue::main().assertCurrent(where);
}

// The main loop. The process has one, run on the main thread only; these
// functions throw std::logic_error when called on another thread or from
// inside work of the main queue (the loop does not nest).

// Runs the main queue until stopMainLoop(); returns the status it was given.
// Returns at once when stopMainLoop() was called before (a SIGTERM handled
// during start-up), and may be called again afterwards.
int runMainLoop();

// Makes runMainLoop() return `status` once the work running now has finished.
// Callable from any thread.
void stopMainLoop(int status = 0);

// Runs the main queue's work that is ready (timers that fell due, finished
// I/O, posted work) without waiting; returns how many items ran. For an event
// loop that drives the main queue from its own timer (the Qt application).
std::size_t pollMainLoop();

// Runs the main queue until `done()` is true, checking it after every item of
// work and at least every few milliseconds of real time. Returns false when
// `realTimeout` (real time, not the dispatch clock) passed first. For tests
// and one-shot programs: they run until the result they wait for is ready,
// never "until idle", since work on the pool may still be on its way.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::optional<std::chrono::nanoseconds> realTimeout = std::nullopt);

}  // namespace corvane::dispatch
