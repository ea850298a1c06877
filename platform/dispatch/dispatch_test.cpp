// Queues, the dispatch clock and signal sources, on real threads. Coroutine
// tasks are tested in task_test.cpp.
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/external_loop.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/pool.h"
#include "platform/dispatch/task.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace {

using namespace std::chrono_literals;

// The most real time any wait here may take: a fault fails the test instead
// of hanging it.
constexpr auto kRealTimeout = 10s;

// Posts to `queue` until its pool is back at `threads` (an earlier test may
// have made it grow; it shrinks only as work keeps coming).
bool calmsTo(const Queue& queue, unsigned threads, unsigned (*count)())
{
    return runMainLoopUntil(
        [&] {
            queue.post([] {});
            return count() == threads;
        },
        4 * kRealTimeout);
}

enum class QueueKind { main, serial, socketSerial };

Queue makeQueue(QueueKind kind)
{
    switch (kind) {
    case QueueKind::main: return Queue::main();
    case QueueKind::serial: return Queue::serial("test");
    case QueueKind::socketSerial: return Queue::socketSerial("test");
    }
    return Queue::main();
}

std::string queueKindName(QueueKind kind)
{
    switch (kind) {
    case QueueKind::main: return "Main";
    case QueueKind::serial: return "Serial";
    case QueueKind::socketSerial: return "SocketSerial";
    }
    return "";
}

void PrintTo(QueueKind kind, std::ostream* os)
{
    *os << queueKindName(kind);
}

// Many threads post to one queue at once; every item checks that no other
// item of the queue runs beside it and records its place per poster.
class OneQueueUnderContention : public ::testing::TestWithParam<QueueKind> {};

TEST_P(OneQueueUnderContention, RunsWorkInPostingOrderAndNeverConcurrently)
{
    const Queue queue = makeQueue(GetParam());
    constexpr int kPosters = 8;
    constexpr int kItemsEach = 300;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> offQueue{0};
    std::atomic<int> ran{0};
    std::vector<std::vector<int>> order(kPosters);  // touched only by the queue's work

    std::latch start(kPosters);
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([&, poster] {
            start.arrive_and_wait();
            for (int item = 0; item < kItemsEach; ++item) {
                queue.post([&, poster, item] {
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    if (!queue.isCurrent()) offQueue.fetch_add(1);
                    order[poster].push_back(item);
                    // Widen the window another item could slip into. A spin,
                    // not a yield: on a loaded machine each yield may hand the
                    // core to another program for a whole time slice.
                    const auto until = std::chrono::steady_clock::now() + 2us;
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    inside.fetch_sub(1);
                    ran.fetch_add(1);
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();

    ASSERT_TRUE(runMainLoopUntil([&] { return ran.load() == kPosters * kItemsEach; }, kRealTimeout));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(offQueue.load(), 0);
    std::vector<int> expected(kItemsEach);
    for (int item = 0; item < kItemsEach; ++item) expected[item] = item;
    for (int poster = 0; poster < kPosters; ++poster) {
        SCOPED_TRACE("poster " + std::to_string(poster));
        EXPECT_EQ(order[poster], expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, OneQueueUnderContention,
                         ::testing::Values(QueueKind::main, QueueKind::serial, QueueKind::socketSerial),
                         [](const auto& info) { return queueKindName(info.param); });

TEST(SerialQueues, TwoQueuesRunSideBySideOnThePool)
{
    // The first queue's item waits for the second queue's item: on one thread
    // it would wait in vain.
    const Queue first = Queue::serial("first");
    const Queue second = Queue::serial("second");
    std::promise<void> secondRan;
    auto secondRanFuture = secondRan.get_future();
    std::atomic<int> outcome{0};  // 1: saw the other queue run, 2: waited in vain
    first.post([&] { outcome = secondRanFuture.wait_for(kRealTimeout) == std::future_status::ready ? 1 : 2; });
    second.post([&] { secondRan.set_value(); });
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome.load() != 0; }, 2 * kRealTimeout));
    EXPECT_EQ(outcome.load(), 1);
}

// The name the system's tools show for the thread that runs work of `queue`.
std::string threadNameOn(const Queue& queue)
{
    std::promise<std::string> named;
    auto name = named.get_future();
    queue.post([&named] {
        char buffer[16] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        named.set_value(buffer);
    });
    if (name.wait_for(kRealTimeout) != std::future_status::ready) return "(never ran)";
    return name.get();
}

TEST(Pool, ThreadsCarryTheirPoolsName)
{
    // So that a wake-up counted per thread can be told apart.
    EXPECT_EQ(threadNameOn(Queue::global()), "dsp.pool");
    EXPECT_EQ(threadNameOn(Queue::serial("named")), "dsp.pool");
    EXPECT_EQ(threadNameOn(Queue::socketSerial("named")), "dsp.socket");
}

// Work that blocks holds its thread: the pool adds threads while work waits
// for one, up to its maximum, and lets the extra ones go once work starts
// promptly again.
TEST(Pool, GrowsWhileWorkWaitsAndShrinksWhenCalm)
{
    ASSERT_GE(detail::poolMaximumThreads(), 4u);
    // Four items that each wait until all four run: more than the two
    // threads the pool starts with.
    constexpr int kBlockers = 4;
    std::latch allRunning(kBlockers);
    std::atomic<int> finished{0};
    for (int i = 0; i < kBlockers; ++i)
        Queue::global().post([&] {
            allRunning.arrive_and_wait();
            ++finished;
        });
    ASSERT_TRUE(runMainLoopUntil([&] { return finished.load() == kBlockers; }, 2 * kRealTimeout));
    EXPECT_GE(detail::poolThreadCount(), static_cast<unsigned>(kBlockers));
    EXPECT_LE(detail::poolThreadCount(), detail::poolMaximumThreads());

    // Calm again: back to two, one thread at a time, as work keeps coming.
    ASSERT_TRUE(calmsTo(Queue::serial("calm"), 2, detail::poolThreadCount));
}

// The ids of this process's threads named `name`.
std::vector<pid_t> threadsNamed(const std::string& name)
{
    std::vector<pid_t> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return threads;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        std::FILE* comm = std::fopen((folder + "/comm").c_str(), "re");
        if (comm == nullptr) continue;
        char shown[64] = {};
        const bool named = std::fgets(shown, sizeof shown, comm) != nullptr;
        std::fclose(comm);
        if (named && std::string(shown) == name + "\n") threads.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(tasks);
    return threads;
}

// The times the threads named `name` went to sleep so far: each is a
// wake-up once they run again.
long threadSleeps(const std::string& name)
{
    long sum = 0;
    for (const pid_t thread : threadsNamed(name)) {
        std::FILE* status = std::fopen(("/proc/self/task/" + std::to_string(thread) + "/status").c_str(), "re");
        if (status == nullptr) continue;
        char line[256];
        long slept = 0;
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &slept) == 1) break;
        std::fclose(status);
        sum += slept;
    }
    return sum;
}

// The times the pool's threads (not its monitor) went to sleep so far.
long poolThreadSleeps()
{
    return threadSleeps("dsp.pool");
}

// A program that asks for one calm thread gets it, and a hop from the main
// queue to the pool and back then wakes that thread once: with a second one
// asleep in the pool's event wait, each item the first hands on (the task's
// next step, its end) woke that one too.
TEST(Pool, OneCalmThreadTakesAHopWithOneWakeUp)
{
    setCalmPoolThreads(1);
    constexpr int kHops = 20;
    std::set<std::thread::id> ranOn;
    long slept = 0;
    // A loaded machine may keep the thread off its core in the middle of a
    // hop, long enough to look held, and the pool then rightly adds a
    // thread: that measurement is taken again once the pool is calm, up to
    // three times. Without the fault every calm try passes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(calmsTo(Queue::serial("one"), 1, detail::poolThreadCount));
        ASSERT_TRUE(runMainLoopUntil([] { return detail::poolMonitorAsleep(); }, 2 * kRealTimeout));
        // A thread that left is gone from the process a moment after the count.
        ASSERT_TRUE(runMainLoopUntil([] { return threadsNamed("dsp.pool").size() == 1; }, kRealTimeout));
        ranOn.clear();
        const long before = poolThreadSleeps();
        runUntilReady(
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kHops; ++i) {
                    const auto id = co_await runBlocking([] { return std::this_thread::get_id(); });
                    ranOn.insert(id);
                }
            }(),
            kRealTimeout);
        slept = poolThreadSleeps() - before;
        if (ranOn.size() == 1 && detail::poolThreadCount() == 1) break;
        std::fprintf(stderr, "note: the pool grew to %u threads during the hops; measuring again\n",
                     detail::poolThreadCount());
    }
    EXPECT_EQ(ranOn.size(), 1u);
    EXPECT_EQ(detail::poolThreadCount(), 1u);
    // One sleep a hop; a few more where the loaded machine took the thread
    // off its core while it waited for a lock.
    EXPECT_LE(slept, kHops + kHops / 2);

    // Back at two for the tests after this one: the second thread starts at
    // once.
    setCalmPoolThreads(2);
    EXPECT_EQ(detail::poolThreadCount(), 2u);
}

// The pool back to its two calm threads, the monitor asleep, and no third
// thread still on its way out of the process.
bool calmsToTwoThreads(const Queue& queue)
{
    return calmsTo(queue, 2, detail::poolThreadCount) &&
           runMainLoopUntil([] { return detail::poolMonitorAsleep(); }, 2 * kRealTimeout) &&
           runMainLoopUntil([] { return threadsNamed("dsp.pool").size() == 2; }, kRealTimeout);
}

// The thread a step of a task runs on.
asio::awaitable<std::thread::id> threadOfThisStep()
{
    co_return std::this_thread::get_id();
}

// With the pool's two calm threads, a hop from the main queue to a serial
// queue and back wakes one of them once: the thread that takes the hop runs
// it and waits for the next itself, while the other stays parked, where
// asio woke the second thread to wait in its place for every item the first
// took (about two sleeps a hop). Both threads stay, for work that waits.
TEST(Pool, TwoCalmThreadsTakeASerialQueueHopWithOneWakeUp)
{
    constexpr int kHops = 20;
    const Queue queue = Queue::serial("hops");
    long slept = 0;
    // A loaded machine may keep the thread off its core in the middle of a
    // hop, long enough to look held, and the pool then rightly wakes the
    // other: measured again once calm, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(calmsToTwoThreads(queue));
        const long before = poolThreadSleeps();
        runUntilReady(
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kHops; ++i) (void)co_await runOn(queue, threadOfThisStep());
            }(),
            kRealTimeout);
        slept = poolThreadSleeps() - before;
        if (slept <= kHops + kHops / 2) break;
        std::fprintf(stderr, "note: the pool's threads slept %ld times over %d hops; measuring again\n", slept, kHops);
    }
    EXPECT_LE(slept, kHops + kHops / 2);
    EXPECT_EQ(detail::poolThreadCount(), 2u);
}

// The scheduling policies of this process's threads named `name`.
std::vector<int> policiesOfThreadsNamed(const std::string& name)
{
    std::vector<int> policies;
    for (const pid_t thread : threadsNamed(name)) policies.push_back(::sched_getscheduler(thread));
    return policies;
}

// A thread the pool starts once the program asked for batch helper threads
// runs as one; the threads it started before keep their policy.
TEST(Pool, ThreadsStartedAfterBatchWasAskedForRunAsBatchThreads)
{
    ASSERT_TRUE(calmsTo(Queue::serial("before"), 2, detail::poolThreadCount));
    ASSERT_TRUE(runMainLoopUntil([] { return threadsNamed("dsp.pool").size() == 2; }, kRealTimeout));
    const auto before = policiesOfThreadsNamed("dsp.pool");
    ASSERT_EQ(before.size(), 2u);
    for (const int policy : before) EXPECT_EQ(policy, SCHED_OTHER);

    setBatchHelperThreads(true);
    setCalmPoolThreads(3);
    // The new thread takes its policy as it starts.
    std::vector<int> after;
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            after = policiesOfThreadsNamed("dsp.pool");
            return std::count(after.begin(), after.end(), SCHED_BATCH) == 1;
        },
        kRealTimeout));
    setBatchHelperThreads(false);
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(std::count(after.begin(), after.end(), SCHED_OTHER), 2);

    setCalmPoolThreads(2);
    ASSERT_TRUE(calmsTo(Queue::serial("after"), 2, detail::poolThreadCount));
}

// Threads held by work count as taken however little processor time they
// get (here none: they wait), so the pool keeps them while work starts
// promptly on the others; a loaded machine, whose threads wait for a core
// in the middle of their work, keeps its threads the same way.
TEST(Pool, ThreadsHeldByWorkKeepThePoolFromShrinking)
{
    ASSERT_GE(detail::poolMaximumThreads(), 4u);
    constexpr unsigned kHeld = 3;
    std::latch started(kHeld);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (unsigned i = 0; i < kHeld; ++i)
        Queue::global().post([&started, released] {
            started.count_down();
            released.wait();
        });
    started.wait();
    // A thread free beside the held ones: work posted now starts promptly.
    ASSERT_TRUE(runMainLoopUntil([] { return detail::poolThreadCount() > kHeld; }, 2 * kRealTimeout));
    // Longer than the calm second after which idle threads leave.
    unsigned fewest = detail::poolThreadCount();
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        Queue::global().post([] {});
        std::this_thread::sleep_for(20ms);
        fewest = std::min(fewest, detail::poolThreadCount());
    }
    EXPECT_GT(fewest, kHeld);
    release.set_value();
    const Queue queue = Queue::serial("calm");
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            queue.post([] {});
            return detail::poolThreadCount() == 2;
        },
        4 * kRealTimeout));
}

// The socket queues' pool runs one thread while calm. Work that blocks there
// holds up no other socket queue for long: the pool adds a thread while work
// waits, and lets it go again once calm.
TEST(SocketQueues, ShareOneCalmThreadAndAQueueThatBlocksHoldsUpNoOther)
{
    const Queue first = Queue::socketSerial("first");
    const Queue second = Queue::socketSerial("second");
    // Once calm (an earlier test may have made it grow), one thread.
    const auto calm = [&] {
        return runMainLoopUntil(
            [&] {
                first.post([] {});
                return detail::socketPoolThreadCount() == 1;
            },
            4 * kRealTimeout);
    };
    ASSERT_TRUE(calm());
    // Each queue's items run in order, on the queue, off the main thread.
    std::vector<int> order[2];
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i)
        for (int q = 0; q < 2; ++q) {
            const Queue& queue = q == 0 ? first : second;
            queue.post([&, queue, q, i] {
                EXPECT_TRUE(queue.isCurrent());
                EXPECT_FALSE(isMainThread());
                order[q].push_back(i);
                ++ran;
            });
        }
    ASSERT_TRUE(runMainLoopUntil([&] { return ran.load() == 40; }, kRealTimeout));
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order[0], expected);
    EXPECT_EQ(order[1], expected);

    // The first queue's item waits for the second queue's: on one thread it
    // would wait in vain.
    std::promise<void> secondRan;
    auto secondRanFuture = secondRan.get_future();
    std::atomic<int> outcome{0};  // 1: saw the other queue run, 2: waited in vain
    first.post([&] { outcome = secondRanFuture.wait_for(kRealTimeout) == std::future_status::ready ? 1 : 2; });
    second.post([&] { secondRan.set_value(); });
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome.load() != 0; }, 2 * kRealTimeout));
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_GE(detail::socketPoolThreadCount(), 2u);

    // Calm again: back to one thread, as work keeps coming.
    EXPECT_TRUE(calm());
}

// Nothing queued behind the socket pool's one thread, but a socket event
// waiting in its reactor while an item holds that thread: the pool still
// gets a thread that reads it, once the thread has been held for a while.
TEST(SocketQueues, ASocketEventBehindTheHeldThreadGetsAThreadOfItsOwn)
{
    const Queue queue = Queue::socketSerial("held");
    ASSERT_TRUE(calmsTo(queue, 1, detail::socketPoolThreadCount));
    asio::local::stream_protocol::socket reader(executorOf(Queue::socketSerial("reader")));
    asio::local::stream_protocol::socket writer(executorOf(Queue::socketSerial("writer")));
    asio::local::connect_pair(reader, writer);
    std::promise<void> read;
    auto readFuture = read.get_future();
    char byte = 0;
    reader.async_read_some(asio::buffer(&byte, 1), [&](const asio::error_code& error, std::size_t) {
        if (!error) read.set_value();
    });
    std::atomic<int> outcome{0};  // 1: the read ran meanwhile, 2: it waited in vain
    queue.post([&] {
        const char one = 1;
        (void)!::write(writer.native_handle(), &one, 1);
        outcome = readFuture.wait_for(kRealTimeout) == std::future_status::ready ? 1 : 2;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome.load() != 0; }, 2 * kRealTimeout));
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_GE(detail::socketPoolThreadCount(), 2u);
}

// An echo of single bytes served on a socket queue, read as they come.
class ByteEcho {
public:
    explicit ByteEcho(const Queue& queue) : queue_(queue), served_(executorOf(queue)), peer_(executorOf(queue))
    {
        asio::local::connect_pair(served_, peer_);
        peer_.non_blocking(false);
        queue_.post([this] { readNext(); });
    }
    // One byte there and back, from the calling thread.
    bool roundTrip()
    {
        char byte = 'x';
        return ::write(peer_.native_handle(), &byte, 1) == 1 && ::read(peer_.native_handle(), &byte, 1) == 1;
    }
    // The same, giving up when the answer takes longer than `limit`.
    bool roundTripWithin(std::chrono::milliseconds limit)
    {
        char byte = 'x';
        if (::write(peer_.native_handle(), &byte, 1) != 1) return false;
        pollfd answer{peer_.native_handle(), POLLIN, 0};
        return ::poll(&answer, 1, static_cast<int>(limit.count())) == 1 && ::read(peer_.native_handle(), &byte, 1) == 1;
    }
    // Ends the reads; true once the last one has seen it.
    bool stop()
    {
        queue_.post([this] { served_.close(); });
        return runMainLoopUntil([this] { return stopped_.load(); }, kRealTimeout);
    }

private:
    void readNext()
    {
        served_.async_read_some(asio::buffer(&byte_, 1), [this](const asio::error_code& error, std::size_t) {
            if (error) {
                stopped_ = true;
                return;
            }
            (void)!::write(served_.native_handle(), &byte_, 1);
            readNext();
        });
    }

    Queue queue_;
    asio::local::stream_protocol::socket served_;
    asio::local::stream_protocol::socket peer_;
    char byte_ = 0;
    std::atomic<bool> stopped_{false};
};

// An item of a serial queue for blocking work that waits for an answer this
// process serves on the pool: the calm pool's other thread is parked, and the
// item wakes it to wait for events before it blocks. An item of a plain
// serial queue doesn't, and the server's event is seen only once the sleeping
// monitor has found every thread taken and woken one, or the item has given
// up. A loaded machine may hold the echo's thread off its core long enough to
// wake the monitor all the same: measured again once calm, up to three times.
TEST(Pool, ASerialQueueForBlockingWorkLeavesAThreadWaitingForEvents)
{
    ByteEcho echo(Queue::serial("echo"));
    ASSERT_TRUE(echo.roundTrip());
    const Queue calls = Queue::serialForBlockingWork("calls");
    long monitorWoke = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(calmsToTwoThreads(calls));
        const long before = threadSleeps("dsp.pool.mon");
        std::atomic<int> answered{-1};
        calls.post([&] { answered = echo.roundTripWithin(5s) ? 1 : 0; });
        ASSERT_TRUE(runMainLoopUntil([&] { return answered.load() >= 0; }, kRealTimeout));
        ASSERT_EQ(answered.load(), 1);
        monitorWoke = threadSleeps("dsp.pool.mon") - before;
        if (monitorWoke == 0) break;
        std::fprintf(stderr, "note: the pool's monitor woke %ld times during the call; measuring again\n", monitorWoke);
    }
    EXPECT_EQ(monitorWoke, 0);
    EXPECT_TRUE(echo.stop());
}

// The socket pool grown to more than one thread (work that waited behind a
// held one): the thread that a socket event wakes runs its work and waits
// for the next event itself, and no other thread is woken to wait in its
// place, which asio did for every event (two sleeps a round trip, one
// without).
TEST(SocketQueues, AGrownPoolsThreadThatTakesAnEventWaitsForTheNextItself)
{
    constexpr int kTrips = 20;
    const Queue first = Queue::socketSerial("first");
    const Queue second = Queue::socketSerial("second");
    ByteEcho echo(Queue::socketSerial("echo"));
    ASSERT_TRUE(echo.roundTrip());
    long slept = 0;
    unsigned threadsAfter = 0;
    // A pool that went back to one thread in the middle measured nothing
    // grown: measured again, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The first queue's item waits for the second queue's: the pool adds
        // a thread for it.
        std::promise<void> secondRan;
        auto secondRanFuture = secondRan.get_future();
        std::atomic<bool> grown{false};
        first.post([&] {
            (void)secondRanFuture.wait_for(kRealTimeout);
            grown = true;
        });
        second.post([&] { secondRan.set_value(); });
        ASSERT_TRUE(runMainLoopUntil([&] { return grown.load(); }, 2 * kRealTimeout));
        ASSERT_GE(detail::socketPoolThreadCount(), 2u);
        // Settled: the first queue's thread back from its item.
        ASSERT_TRUE(echo.roundTrip());
        const long before = threadSleeps("dsp.socket");
        for (int trip = 0; trip < kTrips; ++trip) ASSERT_TRUE(echo.roundTrip());
        slept = threadSleeps("dsp.socket") - before;
        threadsAfter = detail::socketPoolThreadCount();
        if (threadsAfter >= 2) break;
        std::fprintf(stderr, "note: the socket pool went back to one thread during the round trips; measuring again\n");
    }
    EXPECT_GE(threadsAfter, 2u);
    // One sleep a round trip; a few more for the monitor's probes and a
    // loaded machine.
    EXPECT_LE(slept, kTrips + kTrips / 2);
    EXPECT_TRUE(echo.stop());
}

// Keeps the calling thread busy for `length`, as a short request's work does.
void workFor(std::chrono::microseconds length)
{
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Short items fed from another thread to many socket queues at once, more
// than one thread can run: the thread frees itself between items, never
// held by one, yet work waits behind it all along. The pool grows, and once
// the stream ends it goes back to its one calm thread.
TEST(SocketQueues, AStreamOfShortItemsFromAnotherThreadGrowsThePoolAndItCalmsAfter)
{
    std::vector<Queue> queues;
    for (int i = 0; i < 16; ++i) queues.push_back(Queue::socketSerial("stream " + std::to_string(i)));
    ASSERT_TRUE(calmsTo(queues[0], 1, detail::socketPoolThreadCount));

    // Each queue kept at two items of 20 us in flight, topped up every
    // 100 us or so: more work than one thread runs meanwhile, each item
    // short enough to free the thread long before anything counts it held.
    constexpr int kInFlight = 2;
    std::vector<std::unique_ptr<std::atomic<int>>> inFlight;
    for (std::size_t i = 0; i < queues.size(); ++i) inFlight.push_back(std::make_unique<std::atomic<int>>(0));
    const unsigned streamGrowthsBefore = detail::socketPoolStreamGrowths();
    unsigned most = 1;
    const auto allEnded = [&] {
        return std::all_of(inFlight.begin(), inFlight.end(), [](const auto& count) { return count->load() == 0; });
    };
    // Fed until the stream rule has added a thread. On a loaded machine a
    // thread kept off its core in the middle of an item looks held, and the
    // older rule may add threads first, which is right too but not what this
    // test is about: with threads enough, no work waits behind the stream.
    // Then the feeding pauses until the pool is back to one thread, and
    // starts again.
    const auto deadline = std::chrono::steady_clock::now() + 4 * kRealTimeout;
    while (detail::socketPoolStreamGrowths() == streamGrowthsBefore && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < queues.size(); ++i) {
            std::atomic<int>& count = *inFlight[i];
            while (count.load() < kInFlight) {
                ++count;
                queues[i].post([&count] {
                    workFor(20us);
                    --count;
                });
            }
        }
        std::this_thread::sleep_for(100us);
        const unsigned threads = detail::socketPoolThreadCount();
        most = std::max(most, threads);
        if (threads > 1 && detail::socketPoolStreamGrowths() == streamGrowthsBefore) {
            ASSERT_TRUE(runMainLoopUntil(allEnded, 2 * kRealTimeout));
            ASSERT_TRUE(runMainLoopUntil([] { return detail::socketPoolThreadCount() == 1; }, 4 * kRealTimeout));
        }
    }
    EXPECT_GE(most, 2u);
    // Grown because work waited behind the stream, not because a thread
    // looked held by one of its items.
    EXPECT_GT(detail::socketPoolStreamGrowths(), streamGrowthsBefore);
    // The last items end before their counters go.
    ASSERT_TRUE(runMainLoopUntil(allEnded, 2 * kRealTimeout));

    // Nothing posted any more: back to one thread by itself.
    EXPECT_TRUE(runMainLoopUntil([] { return detail::socketPoolThreadCount() == 1; }, 4 * kRealTimeout));
}

// One item at a time, each waited for before the next is posted: however
// busy the items keep the thread, there is never a second item for a second
// thread to start sooner, so the stream rule never adds a thread (as for one
// client's requests, one after another). A thread that a loaded machine
// keeps off its core in the middle of an item looks held by that item, as a
// blocking one would, and may still be helped: that is the older rule's, so
// on a quiet machine the pool also stays at its one thread.
TEST(SocketQueues, OneItemAtATimeNeverGrowsThePool)
{
    const Queue queue = Queue::socketSerial("one at a time");
    ASSERT_TRUE(calmsTo(queue, 1, detail::socketPoolThreadCount));
    const unsigned streamGrowthsBefore = detail::socketPoolStreamGrowths();
    unsigned most = 1;
    // Items of 200 us: the thread is in work for most of the time, over
    // many of the sleeping monitor's looks.
    for (int i = 0; i < 1000; ++i) {
        std::promise<void> done;
        auto finished = done.get_future();
        queue.post([&done] {
            workFor(200us);
            done.set_value();
        });
        ASSERT_EQ(finished.wait_for(kRealTimeout), std::future_status::ready);
        most = std::max(most, detail::socketPoolThreadCount());
    }
    EXPECT_EQ(detail::socketPoolStreamGrowths(), streamGrowthsBefore);
    if (most > 1) std::fprintf(stderr, "note: a thread held by one item grew the pool to %u threads\n", most);
    EXPECT_TRUE(runMainLoopUntil([] { return detail::socketPoolThreadCount() == 1; }, 4 * kRealTimeout));
}

TEST(Queues, EachKnowsWhetherItRunsTheCaller)
{
    struct Seen {
        bool main, first, second, global, mainQueue, mainThread;
        bool operator==(const Seen&) const = default;
    };
    const Queue main = Queue::main();
    const Queue first = Queue::serial("first");
    const Queue second = Queue::serial("second");
    const Queue global = Queue::global();
    auto look = [&] {
        return Seen{main.isCurrent(), first.isCurrent(), second.isCurrent(), global.isCurrent(), isMainQueue(),
                    isMainThread()};
    };
    struct Case {
        const char* name;
        Queue queue;
        Seen expected;
    };
    const Case cases[] = {
        {"main", main, {true, false, false, false, true, true}},
        {"first serial", first, {false, true, false, true, false, false}},
        {"global", global, {false, false, false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Seen> seen;
        std::mutex mutex;
        c.queue.post([&] {
            std::lock_guard lock(mutex);
            seen = look();
        });
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                std::lock_guard lock(mutex);
                return seen.has_value();
            },
            kRealTimeout));
        EXPECT_TRUE(*seen == c.expected);
    }
    // The test body runs on the main thread, but not as work of the main queue.
    EXPECT_TRUE(look() == (Seen{false, false, false, false, false, true}));
    EXPECT_EQ(main, Queue::main());
    EXPECT_FALSE(first == second);
}

TEST(MainLoop, StopsWithTheStatusItWasGivenAfterTheWorkPostedBefore)
{
    // A stop that comes before the loop runs (a SIGTERM during start-up).
    stopMainLoop(3);
    EXPECT_EQ(runMainLoop(), 3);

    std::vector<int> ran;
    Queue::main().post([&] { ran.push_back(1); });
    Queue::main().post([&] {
        ran.push_back(2);
        stopMainLoop(7);
    });
    EXPECT_EQ(runMainLoop(), 7);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainLoop, RunsOnlyOnTheMainThreadAndDoesNotNest)
{
    std::string offThread;
    std::thread([&] {
        try {
            runMainLoop();
        } catch (const std::logic_error& e) {
            offThread = e.what();
        }
    }).join();
    EXPECT_EQ(offThread, "runMainLoop was called off the main thread; run the main loop only on the main thread.");

    std::string nested;
    bool ran = false;
    Queue::main().post([&] {
        try {
            runMainLoopUntil([] { return true; });
        } catch (const std::logic_error& e) {
            nested = e.what();
        }
        ran = true;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return ran; }, kRealTimeout));
    EXPECT_EQ(nested, "runMainLoopUntil was called from work on the main queue; await the result instead of running "
                      "the loop again.");
}

// A stand-in for Qt's loop doing the main thread's waiting: it blocks in
// poll(2) on the main queue's wake descriptor for a long while, whatever
// limit it is given, and notes how each wait ended.
class ExternalLoop : public ::testing::Test {
public:
    static constexpr auto kBlock = std::chrono::seconds(5);

    struct Wait {
        bool woken;        // the descriptor was readable, not the long poll over
        bool onMainQueue;  // what the loop does counts as main-queue work
        bool operator==(const Wait&) const = default;
    };

    void SetUp() override
    {
        setExternalMainLoop([this](std::optional<std::chrono::nanoseconds>) {
            if (ownEvents) ownEvents();
            waiting.store(true);
            pollfd wake{mainQueueWakeDescriptor(), POLLIN, 0};
            const int ready = ::poll(&wake, 1, static_cast<int>(std::chrono::milliseconds(kBlock).count()));
            waiting.store(false);
            waits.push_back(Wait{ready == 1, isMainQueue() && Queue::main().isCurrent()});
        });
    }
    void TearDown() override { setExternalMainLoop(nullptr); }

    // On another thread: waits until the main thread waits in the loop.
    void whileWaiting(std::function<void()> work)
    {
        threads_.emplace_back([this, work = std::move(work)] {
            const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
            while (!waiting.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            work();
        });
    }
    void joinThreads()
    {
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }
    ~ExternalLoop() override { joinThreads(); }

    std::function<void()> ownEvents;
    std::atomic<bool> waiting{false};
    std::vector<Wait> waits;

private:
    std::vector<std::thread> threads_;
};

// Every way work reaches the main queue wakes the other loop's wait.
TEST_F(ExternalLoop, EveryKindOfMainQueueWorkEndsTheWait)
{
    ASSERT_TRUE(hasExternalMainLoop());
    struct Case {
        const char* name;
        std::function<void(ExternalLoop&, std::atomic<bool>& done)> start;
    };
    const Case cases[] = {
        {"work posted from another thread",
         [](ExternalLoop& test, std::atomic<bool>& done) {
             test.whileWaiting([&done] { Queue::main().post([&done] { done = isMainQueue(); }); });
         }},
        {"a timer of the main queue",
         [](ExternalLoop&, std::atomic<bool>& done) {
             asyncAfter(Queue::main(), std::chrono::milliseconds(20), [&done] { done = isMainQueue(); });
         }},
        {"a task resumed on the main queue after blocking work",
         [](ExternalLoop& test, std::atomic<bool>& done) {
             auto work = [&test] {
                 const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
                 while (!test.waiting.load() && std::chrono::steady_clock::now() < deadline)
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
             };
             auto body = [](std::atomic<bool>& done, auto work) -> asio::awaitable<void> {
                 co_await runBlocking(std::move(work));
                 done = isMainQueue();
             };
             spawn(Queue::main(), body(done, std::move(work)));
         }},
        {"a stop asked for from another thread",
         [](ExternalLoop& test, std::atomic<bool>&) { test.whileWaiting([] { stopMainLoop(5); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        std::atomic<bool> done{false};
        c.start(*this, done);
        if (std::string(c.name) == "a stop asked for from another thread") {
            EXPECT_EQ(runMainLoop(), 5);
        } else {
            ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, kRealTimeout));
        }
        joinThreads();
        // Woken once or twice (or not at all when the work came first),
        // never spinning on a descriptor left readable.
        EXPECT_LE(waits.size(), 3u);
        for (const Wait& wait : waits) EXPECT_EQ(wait, (Wait{true, true}));
    }
}

TEST_F(ExternalLoop, ASocketOfTheMainQueueThatBecomesReadableEndsTheWait)
{
    asio::local::stream_protocol::socket reader(executorOf(Queue::main()));
    asio::local::stream_protocol::socket writer(executorOf(Queue::main()));
    asio::local::connect_pair(reader, writer);
    char byte = 0;
    bool read = false;
    asio::async_read(reader, asio::buffer(&byte, 1), [&](std::error_code error, std::size_t) {
        read = !error && isMainQueue();
    });
    const int fd = writer.native_handle();
    whileWaiting([fd] { (void)::write(fd, "x", 1); });
    ASSERT_TRUE(runMainLoopUntil([&] { return read; }, kRealTimeout));
    joinThreads();
    EXPECT_EQ(byte, 'x');
    ASSERT_FALSE(waits.empty());
    EXPECT_LE(waits.size(), 3u);
    for (const Wait& wait : waits) EXPECT_EQ(wait, (Wait{true, true}));
}

// What the other loop's own events post (a click handled by Qt) runs next.
TEST_F(ExternalLoop, WorkItsOwnEventsPostRunsAfterTheirTurn)
{
    std::vector<std::string> ran;
    ownEvents = [&] {
        if (!ran.empty()) return;
        ran.push_back("event");
        Queue::main().post([&] { ran.push_back("posted by the event"); });
    };
    ASSERT_TRUE(runMainLoopUntil([&] { return ran.size() == 2; }, kRealTimeout));
    EXPECT_EQ(ran, (std::vector<std::string>{"event", "posted by the event"}));
    for (const Wait& wait : waits) EXPECT_EQ(wait, (Wait{true, true}));

    // Removed, the loop waits by itself again and the stand-in is never called.
    setExternalMainLoop(nullptr);
    EXPECT_FALSE(hasExternalMainLoop());
    waits.clear();
    bool posted = false;
    std::thread([&] { Queue::main().post([&] { posted = true; }); }).join();
    ASSERT_TRUE(runMainLoopUntil([&] { return posted; }, kRealTimeout));
    EXPECT_TRUE(waits.empty());
}

// Work that holds both of the pool's first threads until released (at the
// latest when this ends, so a failed check leaves no thread held), and work
// posted behind it.
class BothPoolThreadsHeld {
public:
    BothPoolThreadsHeld()
    {
        for (int i = 0; i < 2; ++i)
            Queue::global().post([state = state_] {
                ++state->holding;
                state->release.wait();
            });
        Queue::global().post([state = state_] { state->third = true; });
    }
    ~BothPoolThreadsHeld() { release(); }
    BothPoolThreadsHeld(const BothPoolThreadsHeld&) = delete;
    BothPoolThreadsHeld& operator=(const BothPoolThreadsHeld&) = delete;

    // Whether both are held and the work behind them ran, on a thread of its own.
    bool thirdRan() const
    {
        return runMainLoopUntil([&] { return state_->third.load() && state_->holding.load() == 2; }, kRealTimeout);
    }
    void release()
    {
        if (!released_) state_->release.count_down();
        released_ = true;
    }

private:
    struct State {
        std::latch release{1};
        std::atomic<int> holding{0};
        std::atomic<bool> third{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool released_ = false;
};

TEST(Pool, AnIdlePoolsMonitorSleepsUntilWorkTakesEveryThread)
{
    // Calm at its smallest, the monitor sleeps.
    ASSERT_TRUE(runMainLoopUntil([] { return detail::poolMonitorAsleep(); }, 2 * kRealTimeout));
    EXPECT_EQ(detail::poolThreadCount(), 2u);

    // Work that holds every thread wakes it, and work waiting behind them
    // then gets a thread of its own.
    BothPoolThreadsHeld held;
    ASSERT_TRUE(held.thirdRan());
    EXPECT_GE(detail::poolThreadCount(), 3u);
    held.release();

    // Calm again, back at two threads, it sleeps again.
    ASSERT_TRUE(runMainLoopUntil(
        [] { return detail::poolThreadCount() == 2 && detail::poolMonitorAsleep(); }, 2 * kRealTimeout));
}

// Every thread of this process on one core (threads started meanwhile
// inherit it), shared with programs that spin on it: a loaded machine.
class OneLoadedCore {
public:
    explicit OneLoadedCore(int spinners)
    {
        ::sched_getaffinity(0, sizeof(original_), &original_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &original_)) {
                CPU_SET(cpu, &one);
                break;
            }
        pinAll(one);
        for (int i = 0; i < spinners; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0)
                for (;;) {
                }
            if (pid > 0) spinners_.push_back(pid);
        }
    }
    ~OneLoadedCore()
    {
        for (const pid_t pid : spinners_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pinAll(original_);
    }
    OneLoadedCore(const OneLoadedCore&) = delete;
    OneLoadedCore& operator=(const OneLoadedCore&) = delete;

private:
    static void pinAll(const cpu_set_t& set)
    {
        DIR* tasks = ::opendir("/proc/self/task");
        if (tasks == nullptr) return;
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ::sched_setaffinity(std::stoi(entry->d_name), sizeof(set), &set);
        ::closedir(tasks);
    }

    cpu_set_t original_{};
    std::vector<pid_t> spinners_;
};

TEST(Pool, OtherProgramsHoldingTheCoresDoNotMakeItGrow)
{
    // Both threads held: work waiting behind them gets a third.
    BothPoolThreadsHeld held;
    ASSERT_TRUE(held.thirdRan());

    // With a thread free, work that starts late waits for a core, not for a
    // thread: more threads would wait the same.
    unsigned most = 0;
    {
        OneLoadedCore loaded(3);
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            most = std::max(most, detail::poolThreadCount());
            std::this_thread::sleep_for(5ms);
        }
    }
    held.release();
    EXPECT_LE(most, 3u);
    ASSERT_TRUE(runMainLoopUntil([] { return detail::poolThreadCount() == 2; }, 2 * kRealTimeout));
}

class ManualTime : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    ScopedClock installed_{clock_};
    const TimePoint start_ = clock_->now();
};

TEST_F(ManualTime, HalfAnHourPassesInMillisecondsOfRealTime)
{
    const auto realStart = std::chrono::steady_clock::now();
    std::atomic<int> fired{0};
    std::atomic<TimePoint::rep> firedAt[2] = {};
    asyncAfter(Queue::main(), 30min, [&] {
        firedAt[0] = now().time_since_epoch().count();
        ++fired;
    });
    asyncAfter(Queue::serial("later"), 30min, [&] {
        firedAt[1] = now().time_since_epoch().count();
        ++fired;
    });

    clock_->advance(29min + 59s);
    EXPECT_FALSE(runMainLoopUntil([&] { return fired.load() > 0; }, 50ms));
    clock_->advance(1s);
    ASSERT_TRUE(runMainLoopUntil([&] { return fired.load() == 2; }, kRealTimeout));

    for (const auto& at : firedAt) EXPECT_EQ(TimePoint(TimePoint::duration(at.load())), start_ + 30min);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s);
}

TEST_F(ManualTime, AdvancingFiresInDeadlineOrderWithTheTimeAtEachDeadline)
{
    std::vector<std::pair<int, Duration>> fired;  // advance calls every callback on this thread
    auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock_->now() - start_); }; };
    clock_->schedule(start_ + 5min, record(5));
    clock_->schedule(start_ + 1min, record(1));
    clock_->schedule(start_ + 2min, [&] {
        record(2)();
        // Scheduled while the advance is going on, inside its interval.
        clock_->schedule(clock_->now() + 1min, record(3));
    });
    clock_->schedule(start_ + 11min, record(11));

    clock_->advance(10min);
    EXPECT_EQ(fired, (std::vector<std::pair<int, Duration>>{{1, 1min}, {2, 2min}, {3, 3min}, {5, 5min}}));
    EXPECT_EQ(clock_->now(), start_ + 10min);
    EXPECT_EQ(clock_->pendingTimers(), 1u);
    EXPECT_EQ(clock_->nextDeadline(), start_ + 11min);
}

TEST_F(ManualTime, RefusesToGoBack)
{
    try {
        clock_->advance(-1s);
        FAIL() << "the clock went back";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The manual clock can't go back; advance it by zero or more.");
    }
    EXPECT_EQ(clock_->now(), start_);
}

TEST_F(ManualTime, CancelledWorkNeverRuns)
{
    struct Case {
        const char* name;
        bool cancelAfterTheTimerFired;  // the work is queued on the main queue, not run yet
    };
    for (const Case& c : {Case{"before the deadline", false}, Case{"after the timer fired", true}}) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        const ScheduledWork work = asyncAfter(Queue::main(), 10min, [&] { ran = true; });
        if (c.cancelAfterTheTimerFired) clock_->advance(10min);
        EXPECT_EQ(clock_->pendingTimers(), c.cancelAfterTheTimerFired ? 0u : 1u);
        work.cancel();
        EXPECT_TRUE(work.isCancelled());
        EXPECT_EQ(clock_->pendingTimers(), 0u);
        clock_->advance(1h);
        bool marker = false;
        Queue::main().post([&] { marker = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return marker; }, kRealTimeout));
        EXPECT_FALSE(ran);
    }
}

// Timers of one queue at one deadline run their work in the order they were
// scheduled, on the manual clock and on the real one.
struct SameDeadlineCase {
    QueueKind queue;
    bool manualClock;
};

std::string caseName(const SameDeadlineCase& c)
{
    return queueKindName(c.queue) + (c.manualClock ? "ManualClock" : "SteadyClock");
}

void PrintTo(const SameDeadlineCase& c, std::ostream* os)
{
    *os << caseName(c);
}

class SameDeadline : public ::testing::TestWithParam<SameDeadlineCase> {};

TEST_P(SameDeadline, TimersFireInTheOrderTheyWereScheduled)
{
    const auto [kind, manual] = GetParam();
    auto manualClock = std::make_shared<ManualClock>();
    std::optional<ScopedClock> installed;
    if (manual) installed.emplace(manualClock);

    const Queue queue = makeQueue(kind);
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            order.push_back(id);
        };
    };
    const TimePoint deadline = now() + (manual ? Duration(10min) : Duration(200ms));
    constexpr int kTimers = 10;
    for (int id = 0; id < kTimers; ++id) asyncAt(queue, deadline, record(id));
    // Scheduled last, due first.
    asyncAt(queue, deadline - (manual ? Duration(1min) : Duration(100ms)), record(-1));
    if (manual) manualClock->advance(10min);

    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            std::lock_guard lock(mutex);
            return order.size() == kTimers + 1;
        },
        kRealTimeout));
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

INSTANTIATE_TEST_SUITE_P(Clocks, SameDeadline,
                         ::testing::Values(SameDeadlineCase{QueueKind::main, true},
                                           SameDeadlineCase{QueueKind::serial, true},
                                           SameDeadlineCase{QueueKind::main, false},
                                           SameDeadlineCase{QueueKind::serial, false}),
                         [](const auto& info) { return caseName(info.param); });

// The real clock fires a timer of the main queue on the main thread itself,
// so that the main thread alone wakes for it; a withdrawn one never fires,
// whichever thread withdrew it.
TEST(MainThreadTimers, TheRealClockFiresThemOnTheMainThreadAndNeverOnceWithdrawn)
{
    const auto clock = steadyClock();
    bool fired = false;
    bool firedOnTheMainThread = false;
    std::atomic<int> withdrawnRan{0};
    const auto start = clock->now();
    clock->scheduleOnMainThread(start + 20ms, [&] {
        firedOnTheMainThread = isMainThread() && isMainQueue();
        fired = true;
    });
    const auto here = clock->scheduleOnMainThread(start + 10ms, [&] { ++withdrawnRan; });
    const auto elsewhere = clock->scheduleOnMainThread(start + 10ms, [&] { ++withdrawnRan; });
    EXPECT_TRUE(clock->cancel(here));
    EXPECT_FALSE(clock->cancel(here));
    bool withdrawnElsewhere = false;
    std::thread([&] { withdrawnElsewhere = clock->cancel(elsewhere); }).join();
    EXPECT_TRUE(withdrawnElsewhere);
    // Due after the withdrawn ones: once it has run, they would have too.
    bool last = false;
    clock->scheduleOnMainThread(start + 40ms, [&] { last = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return fired && last; }, kRealTimeout));
    EXPECT_TRUE(firedOnTheMainThread);
    EXPECT_EQ(withdrawnRan.load(), 0);
}

// Whether every thread named `name` waits (none runs or is about to).
bool threadsWait(const std::string& name)
{
    const auto threads = threadsNamed(name);
    if (threads.empty()) return false;
    for (const pid_t thread : threads) {
        std::FILE* stat = std::fopen(("/proc/self/task/" + std::to_string(thread) + "/stat").c_str(), "re");
        if (stat == nullptr) return false;
        char line[512] = {};
        const bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        // The state follows the name in brackets.
        const char* end = read ? std::strrchr(line, ')') : nullptr;
        if (end == nullptr || end[1] != ' ' || end[2] != 'S') return false;
    }
    return true;
}

// The real clock's thread wakes only for a timer that is due: time-outs
// scheduled and withdrawn before their deadline (from this thread or
// another) don't wake it, nor does a timer scheduled before the one it waits
// for; a timer scheduled after every other was withdrawn still fires, at
// its deadline.
TEST(SteadyClock, ItsThreadWakesOnlyForTimersThatAreDue)
{
    const auto clock = steadyClock();
    std::atomic<bool> started{false};
    clock->schedule(clock->now(), [&] { started = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return started.load() && threadsWait("dsp.clock"); }, kRealTimeout));
    const long before = threadSleeps("dsp.clock");

    const auto start = clock->now();
    std::atomic<int> withdrawnRan{0};
    std::atomic<bool> fired{false};
    std::atomic<bool> firedInTime{false};
    const auto live = start + 1500ms;
    clock->schedule(live, [&] {
        firedInTime = clock->now() >= live;
        fired = true;
    });
    // Before the live one, as a request's time-out is before a later one's.
    const auto here = clock->schedule(start + 500ms, [&] { ++withdrawnRan; });
    const auto elsewhere = clock->schedule(start + 1000ms, [&] { ++withdrawnRan; });
    EXPECT_TRUE(clock->cancel(here));
    bool withdrawnElsewhere = false;
    std::thread([&] { withdrawnElsewhere = clock->cancel(elsewhere); }).join();
    EXPECT_TRUE(withdrawnElsewhere);
    ASSERT_TRUE(runMainLoopUntil([&] { return fired.load() && threadsWait("dsp.clock"); }, kRealTimeout));
    EXPECT_TRUE(firedInTime);
    EXPECT_EQ(withdrawnRan.load(), 0);
    // One wake: the live timer's.
    EXPECT_EQ(threadSleeps("dsp.clock") - before, 1);

    // Every timer withdrawn, then a new one: the clock is set for it.
    const auto gone = clock->schedule(clock->now() + 200ms, [&] { ++withdrawnRan; });
    EXPECT_TRUE(clock->cancel(gone));
    std::atomic<bool> next{false};
    const auto nextDeadline = clock->now() + 100ms;
    std::atomic<bool> nextInTime{false};
    clock->schedule(nextDeadline, [&] {
        nextInTime = clock->now() >= nextDeadline;
        next = true;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return next.load(); }, kRealTimeout));
    EXPECT_TRUE(nextInTime);
    EXPECT_EQ(withdrawnRan.load(), 0);
}

asio::awaitable<void> sleepOnTheMainQueue(bool& resumedOnMain, bool& done)
{
    co_await sleepFor(5ms);
    resumedOnMain = isMainThread() && isMainQueue();
    done = true;
}

// A task of the main queue sleeps on the main loop's own timer and resumes
// on the main queue.
TEST(MainThreadTimers, AMainQueueTaskSleepsAndResumesOnTheMainQueue)
{
    bool resumedOnMain = false;
    bool done = false;
    spawn(Queue::main(), sleepOnTheMainQueue(resumedOnMain, done));
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }, kRealTimeout));
    EXPECT_TRUE(resumedOnMain);
}

// Signals raised at the whole process, as `kill` from another program does.
TEST(SignalSource, SigtermRaisedAtTheProcessIsSeenOnTheMainQueue)
{
    // The pool's threads start before the main thread blocks the signal:
    // they must not take its default action either.
    const Queue raiser = Queue::serial("raiser");
    std::atomic<bool> started{false};
    raiser.post([&] { started = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return started.load(); }, kRealTimeout));
    blockSignals({SIGTERM});
    struct Case {
        const char* name;
        bool fromThePool;
    };
    for (const Case& c : {Case{"raised on the main thread", false}, Case{"raised from a serial queue", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, bool>> seen;  // signal, on the main queue
        SignalSource source({SIGTERM}, [&](int signal) { seen.emplace_back(signal, isMainQueue()); });
        if (c.fromThePool)
            raiser.post([] { ::kill(::getpid(), SIGTERM); });
        else
            ::kill(::getpid(), SIGTERM);
        ASSERT_TRUE(runMainLoopUntil([&] { return !seen.empty(); }, kRealTimeout));
        EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{SIGTERM, true}}));
    }
}

TEST(SignalSource, ASignalWithoutASourceStaysPendingUntilTheNextSourceReadsIt)
{
    blockSignals({SIGUSR1, SIGUSR2});
    { SignalSource gone({SIGUSR1}, [](int) { ADD_FAILURE() << "a destroyed source delivered a signal"; }); }
    // SIGUSR1's default action would end the process.
    ::kill(::getpid(), SIGUSR1);

    std::set<int> seen;
    SignalSource source({SIGUSR1, SIGUSR2}, [&](int signal) { seen.insert(signal); });
    ::kill(::getpid(), SIGUSR2);
    ASSERT_TRUE(runMainLoopUntil([&] { return seen.size() == 2; }, kRealTimeout));
    EXPECT_EQ(seen, (std::set<int>{SIGUSR1, SIGUSR2}));
}

}  // namespace
}  // namespace corvane::dispatch
