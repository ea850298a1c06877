// Coroutine tasks on real threads: sleeps on the manual clock, cancellation,
// hops between queues and task-local values.
#include "platform/dispatch/task.h"

#include <atomic>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace {

using namespace std::chrono_literals;

// The most real time any wait here may take: a fault fails the test instead
// of hanging it.
constexpr auto kRealTimeout = 10s;

enum class QueueKind { main, serial, global };

Queue makeQueue(QueueKind kind)
{
    switch (kind) {
    case QueueKind::main: return Queue::main();
    case QueueKind::serial: return Queue::serial("test");
    case QueueKind::global: return Queue::global();
    }
    // Reached by any value without a case above. The switch has no default, so a new enumerator
    // throws here at run time until makeQueue gets a case for it.
    throw std::logic_error("unknown queue kind");
}

std::string queueKindName(QueueKind kind)
{
    switch (kind) {
    case QueueKind::main: return "Main";
    case QueueKind::serial: return "Serial";
    case QueueKind::global: return "Global";
    }
    return "";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QueueKind. Without it a failure message would show a parameter only in a generic form.
void PrintTo(QueueKind kind, std::ostream* os)
{
    *os << queueKindName(kind);
}

// The clock is read after the task resumes, so the result is the instant at which the sleep let it
// go on, not the deadline it asked for. When sleepFor throws, the read is skipped and the error
// goes to whoever awaits this.
asio::awaitable<TimePoint> sleepThenReadTheClock(Duration delay)
{
    co_await sleepFor(delay);
    co_return now();
}

class Tasks : public ::testing::Test {
protected:
    // Runs the main loop until `count` timers are pending, wherever the tasks run.
    void waitForTimers(std::size_t count)
    {
        // A failed ASSERT returns from this helper only: the calling test goes on, with the
        // failure recorded. The clock is polled through the main loop, so tasks on the main queue
        // get to run and set their timers meanwhile.
        ASSERT_TRUE(runMainLoopUntil([&] { return clock_->pendingTimers() >= count; }, kRealTimeout));
    }

    // The declaration order matters: installed_ and start_ are initialized from clock_, and the
    // reverse order of destruction ends installed_ while this pointer still holds the clock.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    ScopedClock installed_{clock_};
    const TimePoint start_ = clock_->now();
    // Real time, read apart from the manual clock, so that a test can show that an hour of clock
    // time cost it only moments.
    const std::chrono::steady_clock::time_point realStart_ = std::chrono::steady_clock::now();
};

class OnEveryQueue : public Tasks, public ::testing::WithParamInterface<QueueKind> {};

TEST_P(OnEveryQueue, ASleepOfHalfAnHourEndsWhenTheClockGetsThereInMillisecondsOfRealTime)
{
    auto task = spawn(makeQueue(GetParam()), sleepThenReadTheClock(30min));
    waitForTimers(1);
    // One second short of the deadline, at 29 min 59 s. The task must still be asleep after the
    // main loop has had 50 ms of real time to finish it wrongly.
    clock_->advance(30min - 1s);
    EXPECT_FALSE(runMainLoopUntil([&] { return task.isDone(); }, 50ms));

    // This brings the clock to exactly start_ + 30min, the value the sleeper then reads and
    // returns.
    clock_->advance(1s);
    EXPECT_EQ(runUntilReady(task, kRealTimeout), start_ + 30min);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart_, 5s);
}

TEST_P(OnEveryQueue, ACancelledSleepEndsAtOnceWithTheCancellationError)
{
    auto task = spawn(makeQueue(GetParam()), sleepThenReadTheClock(1h));
    // Waiting for the timer makes sure that the cancellation hits a sleep in progress and not a
    // task that has yet to start, which is a case of its own below.
    waitForTimers(1);
    task.cancel();
    try {
        runUntilReady(task, kRealTimeout);
        FAIL() << "the cancelled sleep ended normally";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(isCancellation(e)) << e.what();
    }
    EXPECT_TRUE(task.isCancelled());
    EXPECT_EQ(clock_->pendingTimers(), 0u) << "the cancelled sleep left its timer behind";
    // The clock never moved, so the sleep can't have ended by reaching its deadline.
    EXPECT_EQ(clock_->now(), start_);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart_, 5s);
}

// The last argument names the instances, as in Queues/OnEveryQueue.<test>/Serial. GoogleTest wants
// these names unique and made of letters, digits and underscores, so queueKindName must keep to
// that.
INSTANTIATE_TEST_SUITE_P(Queues, OnEveryQueue,
                         ::testing::Values(QueueKind::main, QueueKind::serial, QueueKind::global),
                         [](const auto& info) { return queueKindName(info.param); });

TEST_F(Tasks, ATaskCancelledBeforeItStartsNeverRunsItsBody)
{
    std::atomic<bool> ran{false};
    // The flag is passed as a parameter and not captured: a coroutine's frame keeps its
    // parameters, while the closure is a temporary that is gone once this statement ends. The main
    // queue's work waits for the main loop, which this thread doesn't run before the cancel()
    // below.
    auto task = spawn(Queue::main(), [](std::atomic<bool>& ran) -> asio::awaitable<int> {
        ran = true;
        co_return 1;
    }(ran));
    task.cancel();
    EXPECT_THROW(runUntilReady(task, kRealTimeout), std::system_error);
    EXPECT_FALSE(ran.load());
}

TEST_F(Tasks, ATaskSeesItsCancellationFromAnotherThreadWithoutAwaiting)
{
    std::atomic<bool> started{false};
    auto task = spawn(Queue::serial("busy"), [](std::atomic<bool>& started) -> asio::awaitable<void> {
        // Tells the test that the body is running. Cancelled any earlier, the task might end
        // without entering the loop, and the test would show nothing about polling.
        started = true;
        while (!isCancelled()) std::this_thread::yield();
        // The loop ends only once isCancelled() is true, so this call has to throw, and the throw
        // is what ends the task with the cancellation error.
        checkCancellation();
        // Never reached when the check throws, but the keyword is what makes this lambda a
        // coroutine.
        co_return;
    }(started));
    ASSERT_TRUE(runMainLoopUntil([&] { return started.load(); }, kRealTimeout));
    task.cancel();
    try {
        runUntilReady(task, kRealTimeout);
        FAIL() << "checkCancellation did not throw";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(isCancellation(e));
        EXPECT_STREQ(e.what(), "The task was cancelled: Operation aborted.");
    }
    // Outside any task nothing is cancelled.
    EXPECT_FALSE(isCancelled());
    EXPECT_NO_THROW(checkCancellation());
}

// What hopTo saw. After a failed hop, value is still 0 and error holds the message; after a good
// one, error is empty.
struct Hop {
    bool onMainBefore, onMainAfter;
    int value;
    std::string error;
};

// -1 when the body does not run on the target queue.
asio::awaitable<int> answerOn(Queue target, bool fail)
{
    if (!target.isCurrent()) co_return -1;
    if (fail) throw std::runtime_error("The disk is full.");
    co_return 7;
}

asio::awaitable<Hop> hopTo(Queue target, bool fail)
{
    Hop hop{};
    hop.onMainBefore = isMainQueue();
    try {
        // An asio awaitable doesn't start until it is awaited, so answerOn's isCurrent() check
        // runs where runOn puts it and not here. A result of 7 therefore proves the hop, and -1
        // would show a body run on the wrong queue.
        hop.value = co_await runOn(target, answerOn(target, fail));
    } catch (const std::runtime_error& e) {
        // std::system_error derives from std::runtime_error, so a cancellation would land here as
        // well, as text in error.
        hop.error = e.what();
    }
    // Read after the try block, so that the return to the main queue is checked for the failed hop
    // as well as for the good one.
    hop.onMainAfter = isMainQueue();
    co_return hop;
}

TEST_F(Tasks, RunOnHopsToTheQueueAndBackWithTheResultOrTheError)
{
    // The main queue is left out because the caller already runs there, and the two flags couldn't
    // tell a hop from none.
    for (QueueKind kind : {QueueKind::serial, QueueKind::global}) {
        SCOPED_TRACE(queueKindName(kind));
        const Hop answered = runUntilReady(hopTo(makeQueue(kind), false), kRealTimeout);
        EXPECT_TRUE(answered.onMainBefore);
        EXPECT_EQ(answered.value, 7);
        EXPECT_TRUE(answered.onMainAfter);

        const Hop failed = runUntilReady(hopTo(makeQueue(kind), true), kRealTimeout);
        EXPECT_EQ(failed.error, "The disk is full.");
        EXPECT_TRUE(failed.onMainAfter);
    }
}

TEST_F(Tasks, CancellingTheCallerEndsTheSleepItAwaitsOnAnotherQueue)
{
    // The spawned task is the runOn call itself, on the main queue, while the one pending timer
    // belongs to the sleep on "actor". Cancelling the outer task has to reach that inner sleep, or
    // its timer would stay pending.
    auto task = spawn(Queue::main(), runOn(Queue::serial("actor"), sleepThenReadTheClock(1h)));
    waitForTimers(1);
    task.cancel();
    EXPECT_THROW(runUntilReady(task, kRealTimeout), std::system_error);
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart_, 5s);
}

TEST_F(Tasks, AwaitingAnotherTasksValue)
{
    auto producer = spawn(Queue::serial("producer"), sleepThenReadTheClock(5min));
    // The handle is taken by value, so each waiter's frame holds its own. The copies stand for one
    // task and share its single result.
    auto waitFor = [](Task<TimePoint> producer) -> asio::awaitable<TimePoint> { co_return co_await producer.value(); };

    // A waiter that is cancelled stops waiting at once; the producer goes on.
    auto impatient = spawn(Queue::main(), waitFor(producer));
    // The one timer is the producer's; waiting for a value sets none.
    waitForTimers(1);
    EXPECT_FALSE(runMainLoopUntil([&] { return impatient.isDone(); }, 20ms));
    impatient.cancel();
    EXPECT_THROW(runUntilReady(impatient, kRealTimeout), std::system_error);
    EXPECT_FALSE(producer.isDone());

    // The patient waiter can't start before runUntilReady turns the main loop, so the clock has
    // already moved by then. Its await must work whether or not the producer has finished.
    auto patient = spawn(Queue::main(), waitFor(producer));
    clock_->advance(5min);
    EXPECT_EQ(runUntilReady(patient, kRealTimeout), start_ + 5min);
    try {
        // The patient waiter's value() used up the only result, so asking through another handle
        // is a misuse and throws std::logic_error.
        producer.takeValue();
        FAIL() << "the result was taken twice";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "The task's result was taken already; take it once, with value() or takeValue().");
    }
}

TEST_F(Tasks, RunUntilReadyGivesUpAfterItsRealTimeout)
{
    auto task = spawn(Queue::main(), sleepThenReadTheClock(1h));
    try {
        runUntilReady(task, 20ms);
        FAIL() << "runUntilReady returned without the clock reaching the deadline";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The task did not end within 20 ms of real time; check that the test advances the "
                               "manual clock past every deadline the task waits for.");
    }
    // Giving up ends only the waiting: the task is still asleep and its handle still works. It is
    // cancelled and run to its end here, before the fixture removes the clock.
    task.cancel();
    EXPECT_THROW(runUntilReady(task, kRealTimeout), std::system_error);
}

// The origin of a request, as the service carries it while serving one.
const TaskLocal<std::string> kOrigin;

// Returns five readings: at the start, after a sleep, on the other queue after a second sleep, in
// a spawned task, and back at the end. The sleeps follow one another, so a test has to advance the
// clock by a minute twice.
asio::awaitable<std::vector<std::string>> readOriginAcrossSuspensions(Queue elsewhere)
{
    auto read = [] { return kOrigin.get().value_or("none"); };
    std::vector<std::string> seen{read()};
    co_await sleepFor(1min);
    seen.push_back(read());
    seen.push_back(co_await runOn(elsewhere, [](auto read) -> asio::awaitable<std::string> {
        co_await sleepFor(1min);
        co_return read();
    }(read)));
    // A task spawned while serving inherits the value.
    seen.push_back(co_await spawn(Queue::global(), [](auto read) -> asio::awaitable<std::string> {
        co_return read();
    }(read)).value());
    seen.push_back(read());
    co_return seen;
}

// Returns seven readings: one before the binding, the five from inside it, and one after. The
// outer two must be "none", since withValue binds only for the coroutine it is given.
asio::awaitable<std::vector<std::string>> serve(std::string origin, Queue elsewhere)
{
    std::vector<std::string> seen{kOrigin.get().value_or("none")};
    for (auto& s : co_await kOrigin.withValue(origin, readOriginAcrossSuspensions(elsewhere))) seen.push_back(s);
    seen.push_back(kOrigin.get().value_or("none"));
    co_return seen;
}

TEST_F(Tasks, ATaskLocalValueFollowsTheTaskNotTheThread)
{
    // Two requests served by one serial queue, suspended and resumed in turn
    // on the pool's threads, each reading its own origin.
    const Queue service = Queue::serial("service");
    const Queue elsewhere = Queue::serial("elsewhere");
    auto cli = spawn(service, serve("cli", elsewhere));
    auto app = spawn(service, serve("app", elsewhere));
    waitForTimers(2);
    clock_->advance(1min);
    // The second sleeps start only after the first ones end. If the clock advanced again before
    // both new timers were set, a sleep begun at minute 2 would wait for minute 3, which this test
    // never reaches.
    waitForTimers(2);
    clock_->advance(1min);

    using Seen = std::vector<std::string>;
    EXPECT_EQ(runUntilReady(cli, kRealTimeout), (Seen{"none", "cli", "cli", "cli", "cli", "cli", "none"}));
    EXPECT_EQ(runUntilReady(app, kRealTimeout), (Seen{"none", "app", "app", "app", "app", "app", "none"}));
    EXPECT_EQ(kOrigin.get(), std::nullopt);
}

// The same, bound in the serving coroutine's own frame; a binding of no value
// binds nothing and leaves the outer one visible.
asio::awaitable<std::vector<std::string>> serveBoundInPlace(std::optional<std::string> origin, Queue elsewhere)
{
    std::vector<std::string> seen{kOrigin.get().value_or("none")};
    {
        // A binding lasts as long as its object, and the nested scopes undo them in turn. With
        // "cli" the readings are none, five times cli, outer, none; with no value, the five inside
        // read outer instead.
        const auto outer = kOrigin.bind(std::string("outer"));
        {
            const auto bound = kOrigin.bind(origin);
            auto reading = readOriginAcrossSuspensions(elsewhere);
            // An awaitable is move-only and can be awaited once, so a named one has to be moved
            // into the co_await.
            std::vector<std::string> inside = co_await std::move(reading);
            seen.insert(seen.end(), inside.begin(), inside.end());
        }
        seen.push_back(kOrigin.get().value_or("none"));
    }
    seen.push_back(kOrigin.get().value_or("none"));
    co_return seen;
}

TEST_F(Tasks, ATaskLocalValueBoundInPlaceFollowsTheTask)
{
    const Queue service = Queue::serial("service");
    const Queue elsewhere = Queue::serial("elsewhere");
    auto cli = spawn(service, serveBoundInPlace(std::string("cli"), elsewhere));
    auto none = spawn(service, serveBoundInPlace(std::nullopt, elsewhere));
    waitForTimers(2);
    clock_->advance(1min);
    waitForTimers(2);
    clock_->advance(1min);

    using Seen = std::vector<std::string>;
    EXPECT_EQ(runUntilReady(cli, kRealTimeout),
              (Seen{"none", "cli", "cli", "cli", "cli", "cli", "outer", "none"}));
    EXPECT_EQ(runUntilReady(none, kRealTimeout),
              (Seen{"none", "outer", "outer", "outer", "outer", "outer", "outer", "none"}));
    EXPECT_EQ(kOrigin.get(), std::nullopt);
    EXPECT_THROW((void)kOrigin.bind(std::string("outside")), std::logic_error);
}

// What a detached task saw, for the test that waits for it.
struct DetachedRun {
    // Guards seen, which the task writes on its queue's thread and the test reads on its own.
    std::mutex lock;
    std::vector<std::string> seen;
    std::atomic<int> ended = 0;
};

asio::awaitable<void> runDetached(DetachedRun* run, Queue own, Queue elsewhere)
{
    auto reading = readOriginAcrossSuspensions(elsewhere);
    std::vector<std::string> mine = co_await std::move(reading);
    {
        const std::lock_guard guard(run->lock);
        run->seen = std::move(mine);
        run->seen.push_back(own.isCurrent() ? "on its queue" : "elsewhere");
    }
    // Counted after the lock is released, as the last use of run. The test owns run on its stack
    // and may destroy it soon after it sees the count, so nothing below may touch it.
    ++run->ended;
    throw std::runtime_error("nobody hears this");
}

asio::awaitable<void> spawnDetachedAs(std::string origin, DetachedRun* run, Queue own, Queue elsewhere)
{
    const auto bound = kOrigin.bind(std::move(origin));
    // The spawner ends right after this and its binding with it, while the detached task still has
    // two sleeps ahead. The task can read the origin only if it took the value along when it was
    // spawned.
    spawnDetached(own, runDetached(run, own, elsewhere));
    co_return;
}

// A task nobody waits for runs later on its queue as any task does: with the
// spawner's task-local values, across suspensions, and a failure of its own
// reaches nobody.
TEST_F(Tasks, ADetachedTaskRunsOnItsQueueWithTheSpawnersValues)
{
    const Queue service = Queue::serial("service");
    const Queue elsewhere = Queue::serial("elsewhere");
    DetachedRun run;
    runUntilReady(spawn(Queue::main(), spawnDetachedAs("cli", &run, service, elsewhere)), kRealTimeout);
    waitForTimers(1);
    clock_->advance(1min);
    waitForTimers(1);
    clock_->advance(1min);
    ASSERT_TRUE(runMainLoopUntil([&] { return run.ended.load() == 1; }, kRealTimeout));
    const std::lock_guard guard(run.lock);
    // The sixth entry shows that the task came back to its own queue after its work on the other
    // one.
    EXPECT_EQ(run.seen, (std::vector<std::string>{"cli", "cli", "cli", "cli", "cli", "on its queue"}));
}

// Uses no Tasks fixture, so no manual clock is installed. Only the lower bound is checked, because
// a busy machine may wake a sleeper late.
TEST(SteadyClock, ASleepTakesItsTimeInRealTime)
{
    const auto start = std::chrono::steady_clock::now();
    auto task = spawn(Queue::serial("sleeper"), sleepThenReadTheClock(30ms));
    const TimePoint woke = runUntilReady(task, kRealTimeout);
    EXPECT_GE(woke - start, 30ms);
}

}  // namespace
}  // namespace corvane::dispatch
