// Tasks: C++20 coroutines (asio::awaitable) on a queue, with cooperative
// cancellation, sleeps on the dispatch clock, hops between queues and
// task-local values. Include this where code is written as coroutines; code
// that only posts work includes queue.h.
//
// A task is started with spawn(). While it runs, every resumption of its
// coroutine carries the task (through its executor): isCancelled(),
// checkCancellation() and TaskLocal values read it on whatever thread the
// pool lends it. Coroutines started with a bare asio::co_spawn are no task:
// for them isCancelled() is false and no task-local value is bound.
//
// Cancellation is cooperative. Task::cancel() marks the task at once, from any
// thread, and interrupts the operation it awaits: a sleep (and a wait for
// another task, an asio operation, a runOn hop) ends at once with a
// cancellation error: std::system_error with asio::error::operation_aborted
// (ECANCELED), which isCancellation() recognises.
// Awaiting anything else after that throws the same error. Clean-up that
// must itself await runs as a task of its own (spawn), which doesn't inherit
// the cancellation.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

class TaskHandle;

namespace detail {

class TaskCore;

template <class T>
struct ResultSlot {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct ResultSlot<void> {
    bool finished = false;
    std::exception_ptr error;
};

void checkCancellationOfRunningTask();

template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> body, std::shared_ptr<ResultSlot<T>> slot)
{
    try {
        // A task cancelled before it started ends without running its body.
        checkCancellationOfRunningTask();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            slot->finished = true;
        } else {
            slot->value.emplace(co_await std::move(body));
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
}

template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> body, std::optional<T>& result)
{
    result.emplace(co_await std::move(body));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> invoke(F fn)
{
    co_return fn();
}

std::shared_ptr<TaskCore> spawnTask(const Queue& queue, asio::awaitable<void> body);
asio::awaitable<void> runOnQueue(Queue queue, asio::awaitable<void> body);
asio::awaitable<void> taskFinished(const std::shared_ptr<TaskCore>& core);
void cancelTask(TaskCore& core);
bool taskCancelled(const TaskCore& core);
bool taskDone(const TaskCore& core);
// The failure of a task that ended before its body started (cancelled at once).
std::exception_ptr taskError(const TaskCore& core);
bool runUntilTaskDone(const TaskHandle& task, std::optional<Duration> realTimeout);
[[noreturn]] void throwTaskTimedOut(Duration realTimeout);
[[noreturn]] void throwResultTaken();
[[noreturn]] void throwNotDone();

// Task-local bindings of the running task, newest first.
const void* findTaskLocal(const void* key);
class TaskLocalScope {
public:
    TaskLocalScope(const void* key, std::shared_ptr<const void> value);
    // Binds nothing.
    TaskLocalScope() = default;
    ~TaskLocalScope();
    TaskLocalScope(const TaskLocalScope&) = delete;
    TaskLocalScope& operator=(const TaskLocalScope&) = delete;

private:
    std::shared_ptr<void> context_;
    std::shared_ptr<const void> previous_;
};

}  // namespace detail

// A started task, without its result: what cancelling and waiting need.
// Copies refer to the same task; dropping every handle does not stop it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit operator bool() const { return core_ != nullptr; }

    // From any thread: marks the task cancelled and interrupts what it awaits.
    // Does nothing to a task that has ended.
    void cancel() const;
    // True once cancel() was called, even when the task ended anyway.
    bool isCancelled() const;
    // True once the task's coroutine has ended (returned or thrown).
    bool isDone() const;

    // Waits until the task has ended, whatever its outcome. Throws the
    // cancellation error when the waiting task is cancelled.
    asio::awaitable<void> finished() const;

protected:
    explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::TaskCore> core_;
};

// A task with a result of type T. The result is taken once, by value() or
// takeValue(), which rethrow the task's exception.
template <class T = void>
class Task : public TaskHandle {
public:
    Task() = default;

    // Waits for the task and takes its result.
    asio::awaitable<T> value() const { return valueOf(*this); }

    // The result of a task that isDone(); throws std::logic_error before.
    T takeValue() const
    {
        if (!isDone()) detail::throwNotDone();
        if (auto error = std::exchange(slot_->error, nullptr)) std::rethrow_exception(error);
        if (auto error = detail::taskError(*core_)) std::rethrow_exception(error);
        if constexpr (std::is_void_v<T>) {
            if (!std::exchange(slot_->finished, false)) detail::throwResultTaken();
        } else {
            if (!slot_->value) detail::throwResultTaken();
            // The result is made straight from the slot's value, which is
            // emptied once it is: no local copy in between, whose parts GCC
            // takes for uninitialized when T is itself an optional.
            struct Emptied {
                std::optional<T>& value;
                ~Emptied() { value.reset(); }
            } emptied{slot_->value};
            return std::move(*slot_->value);
        }
    }

private:
    // Holds a copy of the handle, so the caller's may go away meanwhile.
    static asio::awaitable<T> valueOf(Task task)
    {
        co_await task.finished();
        co_return task.takeValue();
    }

    Task(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<detail::ResultSlot<T>> slot)
        : TaskHandle(std::move(core)), slot_(std::move(slot))
    {
    }
    std::shared_ptr<detail::ResultSlot<T>> slot_;

    template <class U>
    friend Task<U> spawn(const Queue& queue, asio::awaitable<U> body);
};

// Starts `body` as a task on `queue` (on the global queue: on a strand of its
// own, since a coroutine runs one step at a time). It starts later, never
// inline. It inherits the task-local values of the task that spawns it, but
// not its cancellation.
template <class T>
Task<T> spawn(const Queue& queue, asio::awaitable<T> body)
{
    auto slot = std::make_shared<detail::ResultSlot<T>>();
    auto core = detail::spawnTask(queue, detail::storeResult(std::move(body), slot));
    return Task<T>(std::move(core), std::move(slot));
}

// Starts `body` as spawn() does, as a task that nobody waits for or
// cancels (a request's, whose outcome is the reply it sends): no result is
// kept for it and nothing is made to cancel it by. What it throws is dropped.
void spawnDetached(const Queue& queue, asio::awaitable<void> body);

// Runs `body` on `queue` as part of the calling task (same cancellation, same
// task-local values) and resumes the caller on its own queue afterwards. The
// way an actor's method runs on the actor's queue.
template <class T>
asio::awaitable<T> runOn(Queue queue, asio::awaitable<T> body)
{
    if constexpr (std::is_void_v<T>) {
        co_await detail::runOnQueue(std::move(queue), std::move(body));
    } else {
        std::optional<T> result;
        co_await detail::runOnQueue(std::move(queue), detail::storeInto(std::move(body), result));
        co_return std::move(*result);
    }
}

// Calls `fn` (which may block: waitpid, flock, a large fsync) on the global
// queue and resumes the caller on its own queue with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runBlocking(F fn)
{
    co_return co_await runOn(Queue::global(), detail::invoke(std::move(fn)));
}

// Sleeps on the current clock. A cancelled sleep ends at once with the
// cancellation error; a manual clock ends it when advanced past the deadline.
asio::awaitable<void> sleepFor(Duration delay);
asio::awaitable<void> sleepUntil(TimePoint deadline);

// Whether the running task was cancelled (false outside a task).
bool isCancelled();
// Throws the cancellation error when the running task was cancelled.
void checkCancellation();

// The error a cancelled operation ends with.
std::system_error cancellationError();
bool isCancellation(const std::system_error& error);
bool isCancellation(const std::exception_ptr& error);

// Runs the main loop until `task` has ended and takes its result. Throws
// std::runtime_error when `realTimeout` of real time passes first (tests give
// one, so that a fault fails the test instead of hanging it). Main thread
// only, outside main-queue work.
template <class T>
T runUntilReady(const Task<T>& task, std::optional<Duration> realTimeout = std::nullopt)
{
    if (!detail::runUntilTaskDone(task, realTimeout))
        detail::throwTaskTimedOut(*realTimeout);
    return task.takeValue();
}

// Spawns `body` on the main queue and runs the main loop until it has ended.
template <class T>
T runUntilReady(asio::awaitable<T> body, std::optional<Duration> realTimeout = std::nullopt)
{
    return runUntilReady(spawn(Queue::main(), std::move(body)), realTimeout);
}

// A value carried by the task that binds it, across suspensions and queue
// hops, whichever thread runs it: the origin of the request being served, the
// connection a method was called on. Define one object per value, at
// namespace scope (its address is the key):
//
//     inline const dispatch::TaskLocal<RequestOrigin> kRequestOrigin;
//     co_await kRequestOrigin.withValue(origin, serve(request));
//     ... anywhere in serve(), on any queue it hops to:
//     std::optional<RequestOrigin> origin = kRequestOrigin.get();
template <class T>
class TaskLocal {
public:
    TaskLocal() = default;
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The value bound in the running task, or none (none outside a task).
    std::optional<T> get() const
    {
        const void* value = detail::findTaskLocal(this);
        if (!value) return std::nullopt;
        return *static_cast<const T*>(value);
    }

    // Runs `body` with `value` bound; the previous binding comes back after.
    // Throws std::logic_error outside a task.
    template <class R>
    asio::awaitable<R> withValue(T value, asio::awaitable<R> body) const
    {
        detail::TaskLocalScope scope(this, std::make_shared<const T>(std::move(value)));
        co_return co_await std::move(body);
    }

    // Binds `value` (nothing when it has none) in the running task until the
    // returned scope ends. A coroutine of the task keeps the scope in its own
    // frame and so binds for the rest of its body without a coroutine of its
    // own, as withValue needs. Throws std::logic_error outside a task.
    //     const auto bound = kRequestOrigin.bind(origin);
    [[nodiscard]] detail::TaskLocalScope bind(std::optional<T> value) const
    {
        if (!value) return detail::TaskLocalScope();
        return detail::TaskLocalScope(this, std::make_shared<const T>(std::move(*value)));
    }
};

}  // namespace corvane::dispatch
