#include "platform/dispatch/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/dispatch/internal.h"

namespace corvane::dispatch {
namespace detail {
namespace {

struct Binding {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Binding> next;
};

// What a task carries from one resumption to the next. Shared by the queues a
// task hops to with runOn; touched only by the task itself, one step at a
// time, except `cancelled`.
struct TaskContext : std::enable_shared_from_this<TaskContext> {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<const Binding> locals;
};

// The task whose coroutine the calling thread is running, set by TaskExecutor
// around every piece of work it runs.
thread_local TaskContext* tCurrentTask = nullptr;

class CurrentTaskScope {
public:
    explicit CurrentTaskScope(TaskContext* task) : previous_(std::exchange(tCurrentTask, task)) {}
    ~CurrentTaskScope() { tCurrentTask = previous_; }
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

private:
    TaskContext* previous_;
};

// What a task's executor carries: the task, and the queue's executor it runs
// on. Shared by every copy of the executor, so that a copy is a reference.
struct TaskCarrier {
    std::shared_ptr<TaskContext> task;
    asio::any_io_executor inner;
};

// The executor of a task's coroutine: the queue's executor, plus the task.
// Every resumption of the coroutine goes through execute(), so the task is
// current while its code runs, on whichever thread.
//
// It is a reference to its carrier and the properties asked of it since, so
// it fits inside the type-erased executors that carry it: asio copies a
// coroutine's executor and asks it for other properties many times for every
// step of a task, and a larger one allocated on each. The properties are
// applied to the queue's executor when work is handed to it. Outstanding
// work needs no tracking: every context a queue runs on holds work for as
// long as the process runs.
class TaskExecutor {
public:
    TaskExecutor(asio::any_io_executor inner, std::shared_ptr<TaskContext> task)
        : carrier_(std::make_shared<const TaskCarrier>(TaskCarrier{std::move(task), std::move(inner)}))
    {
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept
    {
        return asio::query(carrier_->inner, asio::execution::context);
    }

    TaskExecutor require(asio::execution::blocking_t::never_t) const { return with(Blocking::never, relationship_); }
    TaskExecutor prefer(asio::execution::blocking_t::possibly_t) const
    {
        return with(Blocking::possibly, relationship_);
    }
    TaskExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const { return *this; }
    TaskExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const { return *this; }
    TaskExecutor prefer(asio::execution::relationship_t::fork_t) const { return with(blocking_, Relationship::fork); }
    TaskExecutor prefer(asio::execution::relationship_t::continuation_t) const
    {
        return with(blocking_, Relationship::continuation);
    }

    template <class F>
    void execute(F&& f) const
    {
        const asio::any_io_executor& inner = carrier_->inner;
        auto run = [carrier = carrier_, f = std::forward<F>(f)]() mutable {
            CurrentTaskScope scope(carrier->task.get());
            std::move(f)();
        };
        switch (relationship_) {
        case Relationship::asIs: return executeBlocking(inner, std::move(run));
        case Relationship::fork:
            return executeBlocking(asio::prefer(inner, asio::execution::relationship.fork), std::move(run));
        case Relationship::continuation:
            return executeBlocking(asio::prefer(inner, asio::execution::relationship.continuation), std::move(run));
        }
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept
    {
        return a.carrier_ == b.carrier_ && a.blocking_ == b.blocking_ && a.relationship_ == b.relationship_;
    }

private:
    // Each as the queue's executor has it unless asked otherwise.
    enum class Blocking : std::uint8_t { asIs, never, possibly };
    enum class Relationship : std::uint8_t { asIs, fork, continuation };

    TaskExecutor with(Blocking blocking, Relationship relationship) const
    {
        TaskExecutor copy = *this;
        copy.blocking_ = blocking;
        copy.relationship_ = relationship;
        return copy;
    }

    template <class F>
    void executeBlocking(const asio::any_io_executor& inner, F&& f) const
    {
        switch (blocking_) {
        case Blocking::asIs: return inner.execute(std::forward<F>(f));
        case Blocking::never: return asio::require(inner, asio::execution::blocking.never).execute(std::forward<F>(f));
        case Blocking::possibly:
            return asio::prefer(inner, asio::execution::blocking.possibly).execute(std::forward<F>(f));
        }
    }

    std::shared_ptr<const TaskCarrier> carrier_;
    Blocking blocking_ = Blocking::asIs;
    Relationship relationship_ = Relationship::asIs;
};

static_assert(sizeof(TaskExecutor) <= 3 * sizeof(void*), "A task's executor no longer fits inside asio's type-erased executor.");

// Delivers a cancellation request from any thread to a coroutine's
// cancellation signal, on the coroutine's own executor: asio's signals and
// slots are not thread-safe.
class CancelForwarder : public std::enable_shared_from_this<CancelForwarder> {
public:
    explicit CancelForwarder(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    asio::cancellation_slot slot() { return signal_.slot(); }

    void request(asio::cancellation_type type)
    {
        asio::post(executor_, [self = shared_from_this(), type] {
            if (!self->ended_) self->signal_.emit(type);
        });
    }

    // On the executor, when the coroutine has ended.
    void end() { ended_ = true; }

private:
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    bool ended_ = false;
};

// One suspended coroutine waiting for an event (a timer, a task's end), woken
// exactly once: by the event or by cancellation, whichever comes first.
class WakeupBase : public std::enable_shared_from_this<WakeupBase> {
public:
    virtual ~WakeupBase() = default;

    // From any thread. Resumes the coroutine on its executor, never inline.
    void complete(std::error_code error)
    {
        if (!done_.exchange(true)) resume(error);
    }

private:
    virtual void resume(std::error_code error) = 0;
    std::atomic<bool> done_{false};
};

template <class Handler>
class Wakeup final : public WakeupBase {
public:
    explicit Wakeup(Handler handler)
        : handler_(std::move(handler)),
          executor_(asio::get_associated_executor(handler_)),
          slot_(asio::get_associated_cancellation_slot(handler_))
    {
    }

    // Installs `onCancel` in the coroutine's cancellation slot. It holds the
    // wakeup weakly: whoever delivers the event owns it, so a timer dropped
    // with its clock releases the coroutine instead of keeping it for ever.
    template <class OnCancel>
    void onCancel(OnCancel onCancel)
    {
        if (!slot_.is_connected()) return;
        slot_.assign([weak = std::weak_ptr<WakeupBase>(this->shared_from_this()),
                      onCancel = std::move(onCancel)](asio::cancellation_type) mutable {
            if (auto wakeup = weak.lock()) {
                onCancel(*wakeup);
                wakeup->complete(asio::error::operation_aborted);
            }
        });
    }

private:
    void resume(std::error_code error) override
    {
        auto self = std::static_pointer_cast<Wakeup>(this->shared_from_this());
        asio::post(executor_, [self, error]() mutable { std::move(self->handler_)(error); });
    }

    Handler handler_;
    asio::associated_executor_t<Handler> executor_;
    asio::cancellation_slot slot_;
};

bool runningTaskCancelled()
{
    return tCurrentTask && tCurrentTask->cancelled.load();
}

}  // namespace

class TaskCore {
public:
    std::shared_ptr<TaskContext> context = std::make_shared<TaskContext>();
    std::shared_ptr<CancelForwarder> forwarder;
    std::atomic<bool> done{false};

    // On the task's executor, when its coroutine has ended.
    void finish(std::exception_ptr error)
    {
        forwarder->end();
        std::vector<std::shared_ptr<WakeupBase>> waiters;
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            waiters.swap(waiters_);
            done.store(true);
        }
        for (auto& waiter : waiters) waiter->complete({});
        wakeMainLoopIfWaiting();
    }

    // False when the task has ended already.
    bool addWaiter(std::shared_ptr<WakeupBase> waiter)
    {
        std::lock_guard lock(mutex_);
        if (done.load()) return false;
        waiters_.push_back(std::move(waiter));
        return true;
    }

    void removeWaiter(const WakeupBase& waiter)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [&](const auto& w) { return w.get() == &waiter; });
    }

    std::exception_ptr error() const
    {
        std::lock_guard lock(mutex_);
        return error_;
    }

    void cancel()
    {
        context->cancelled.store(true);
        if (!done.load()) forwarder->request(asio::cancellation_type::terminal);
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr error_;
    std::vector<std::shared_ptr<WakeupBase>> waiters_;
};

std::shared_ptr<TaskCore> spawnTask(const Queue& queue, asio::awaitable<void> body)
{
    auto core = std::make_shared<TaskCore>();
    if (tCurrentTask) core->context->locals = tCurrentTask->locals;
    asio::any_io_executor executor = TaskExecutor(sequentialExecutor(queue), core->context);
    core->forwarder = std::make_shared<CancelForwarder>(executor);
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(core->forwarder->slot(),
                                                [core](std::exception_ptr error) { core->finish(std::move(error)); }));
    return core;
}

asio::awaitable<void> runOnQueue(Queue queue, asio::awaitable<void> body)
{
    checkCancellation();
    auto task = tCurrentTask ? tCurrentTask->shared_from_this() : std::make_shared<TaskContext>();
    asio::any_io_executor inner = TaskExecutor(sequentialExecutor(queue), std::move(task));
    // Named, not a temporary of the co_await expression: GCC 12 destroys the
    // captures of such a temporary twice.
    auto initiation = [inner](auto handler, asio::awaitable<void> body) {
        // The caller's cancellation reaches the body on the body's queue.
        auto forwarder = std::make_shared<CancelForwarder>(inner);
        auto callerSlot = asio::get_associated_cancellation_slot(handler);
        if (callerSlot.is_connected()) {
            callerSlot.assign([weak = std::weak_ptr<CancelForwarder>(forwarder)](asio::cancellation_type type) {
                if (auto forward = weak.lock()) forward->request(type);
            });
        }
        auto callerExecutor = asio::get_associated_executor(handler);
        asio::co_spawn(inner, std::move(body),
                       asio::bind_cancellation_slot(
                           forwarder->slot(), [forwarder, callerExecutor, handler = std::move(handler)](
                                                  std::exception_ptr error) mutable {
                               forwarder->end();
                               asio::post(callerExecutor, [handler = std::move(handler), error]() mutable {
                                   std::move(handler)(error);
                               });
                           }));
    };
    auto hop = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable, std::move(body));
    co_await std::move(hop);
}

asio::awaitable<void> taskFinished(const std::shared_ptr<TaskCore>& core)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [weakCore = std::weak_ptr<TaskCore>(core)](auto handler) {
            auto wakeup = std::make_shared<Wakeup<decltype(handler)>>(std::move(handler));
            if (runningTaskCancelled()) return wakeup->complete(asio::error::operation_aborted);
            auto core = weakCore.lock();
            // A core nobody holds any more belongs to a task that has ended.
            if (!core || !core->addWaiter(wakeup)) return wakeup->complete({});
            wakeup->onCancel([weakCore](WakeupBase& self) {
                if (auto core = weakCore.lock()) core->removeWaiter(self);
            });
        },
        asio::use_awaitable);
}

void cancelTask(TaskCore& core)
{
    core.cancel();
}

bool taskCancelled(const TaskCore& core)
{
    return core.context->cancelled.load();
}

bool taskDone(const TaskCore& core)
{
    return core.done.load();
}

std::exception_ptr taskError(const TaskCore& core)
{
    return core.error();
}

bool runUntilTaskDone(const TaskHandle& task, std::optional<Duration> realTimeout)
{
    return runMainLoopUntil([&] { return task.isDone(); }, realTimeout);
}

void throwTaskTimedOut(Duration realTimeout)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(realTimeout).count();
    throw std::runtime_error("The task did not end within " + std::to_string(ms) +
                             " ms of real time; check that the test advances the manual clock past every deadline "
                             "the task waits for.");
}

void throwResultTaken()
{
    throw std::logic_error("The task's result was taken already; take it once, with value() or takeValue().");
}

void throwNotDone()
{
    throw std::logic_error(
        "The task has not ended yet; wait for it with finished() or runUntilReady() before taking its result.");
}

void checkCancellationOfRunningTask()
{
    checkCancellation();
}

const void* findTaskLocal(const void* key)
{
    if (!tCurrentTask) return nullptr;
    for (const Binding* binding = tCurrentTask->locals.get(); binding; binding = binding->next.get())
        if (binding->key == key) return binding->value.get();
    return nullptr;
}

TaskLocalScope::TaskLocalScope(const void* key, std::shared_ptr<const void> value)
{
    if (!tCurrentTask)
        throw std::logic_error("A task-local value can only be bound inside a task; start the work with dispatch::spawn.");
    auto task = tCurrentTask->shared_from_this();
    previous_ = task->locals;
    task->locals = std::make_shared<const Binding>(Binding{key, std::move(value), task->locals});
    context_ = std::move(task);
}

TaskLocalScope::~TaskLocalScope()
{
    if (!context_) return;
    static_cast<TaskContext*>(context_.get())->locals = std::static_pointer_cast<const Binding>(previous_);
}

}  // namespace detail

namespace {

// Where a detached task's end is noted: at once, on the thread where the
// task ended. A task that ends without ever waiting (most requests) would
// otherwise have its end posted to its queue, and a queue's strand that gets
// work while it runs hands itself to the pool again afterwards, which on a
// pool of several threads wakes another one just for the note. The note
// (wakeMainLoopIfWaiting) may run on any thread and calls nothing of the
// task's, so running it inside the task's last step is safe.
class TaskEndExecutor {
public:
    explicit TaskEndExecutor(asio::execution_context& context) noexcept : context_(&context) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    TaskEndExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const
    {
        std::forward<F>(f)();
    }

    // bind_executor asks for an executor that can be compared, though
    // nothing here ever compares two: clang would call it unneeded.
    [[maybe_unused]] friend bool operator==(const TaskEndExecutor& a, const TaskEndExecutor& b) noexcept
    {
        return a.context_ == b.context_;
    }

private:
    asio::execution_context* context_;
};

}  // namespace

void spawnDetached(const Queue& queue, asio::awaitable<void> body)
{
    auto context = std::make_shared<detail::TaskContext>();
    if (detail::tCurrentTask) context->locals = detail::tCurrentTask->locals;
    asio::any_io_executor executor = detail::TaskExecutor(detail::sequentialExecutor(queue), std::move(context));
    TaskEndExecutor noteEnd(asio::query(executor, asio::execution::context));
    // As a task's end, which a main loop waiting for a condition may be waiting for.
    asio::co_spawn(executor, std::move(body), asio::bind_executor(noteEnd, [](const std::exception_ptr&) {
                       detail::wakeMainLoopIfWaiting();
                   }));
}

void TaskHandle::cancel() const
{
    if (core_) detail::cancelTask(*core_);
}

bool TaskHandle::isCancelled() const
{
    return core_ && detail::taskCancelled(*core_);
}

bool TaskHandle::isDone() const
{
    return core_ && detail::taskDone(*core_);
}

asio::awaitable<void> TaskHandle::finished() const
{
    if (!core_) throw std::logic_error("This task handle is empty; wait only for a task that spawn() returned.");
    return detail::taskFinished(core_);
}

namespace {

// Arms a timer on the current clock when the sleep starts (not when the
// awaitable is created): at `deadline`, or `delay` after the clock's now().
struct SleepInitiation {
    std::optional<TimePoint> deadline;
    Duration delay{};

    template <class Handler>
    void operator()(Handler handler) const
    {
        auto wakeup = std::make_shared<detail::Wakeup<Handler>>(std::move(handler));
        if (detail::runningTaskCancelled()) return wakeup->complete(asio::error::operation_aborted);
        auto clock = currentClock();
        const TimePoint due = deadline.value_or(clock->now() + delay);
        // A task of the main queue sleeps on the main loop's own timer.
        const auto timer = isMainQueue() ? clock->scheduleOnMainThread(due, [wakeup] { wakeup->complete({}); })
                                         : clock->schedule(due, [wakeup] { wakeup->complete({}); });
        wakeup->onCancel([weakClock = std::weak_ptr<Clock>(clock), timer](detail::WakeupBase&) {
            if (auto clock = weakClock.lock()) clock->cancel(timer);
        });
    }
};

}  // namespace

asio::awaitable<void> sleepUntil(TimePoint deadline)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        SleepInitiation{deadline, {}}, asio::use_awaitable);
}

asio::awaitable<void> sleepFor(Duration delay)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        SleepInitiation{std::nullopt, delay}, asio::use_awaitable);
}

bool isCancelled()
{
    return detail::runningTaskCancelled();
}

void checkCancellation()
{
    if (isCancelled()) throw cancellationError();
}

std::system_error cancellationError()
{
    return std::system_error(asio::error::operation_aborted, "The task was cancelled");
}

bool isCancellation(const std::system_error& error)
{
    // asio's own category does not map its code to the generic one.
    return error.code() == asio::error::operation_aborted || error.code() == std::errc::operation_canceled;
}

bool isCancellation(const std::exception_ptr& error)
{
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

}  // namespace corvane::dispatch
