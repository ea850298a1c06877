/*
 * Drives the lock with a manual clock, so limits of seconds or hours pass at once and exactly.
 * Contending acquirers are spawned on the main queue, and each test runs the main loop until they
 * are seen waiting before it advances the clock or releases the key. The limits in real time,
 * mostly 2 s, only keep a broken lock from hanging the test.
 */
#include "service/core/keyed_async_lock.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using Holder = KeyedAsyncLock::Holder;
namespace dispatch = corvane::dispatch;

// Notes the activity once the key is won, so `order` records the sequence of hand-overs. The lock
// and the vector are used after the suspension and must outlive the task.
asio::awaitable<std::optional<Holder>> acquireAndNote(KeyedAsyncLock& lock, std::string key,
                                                      Holder holder,
                                                      std::optional<double> timeout,
                                                      std::vector<std::string>* order) {
    // Copied first, because the holder is moved into the acquire.
    auto activity = holder.activity;
    auto answer = co_await lock.acquire(std::move(key), std::move(holder), timeout);
    if (!answer && order) order->push_back(activity);
    co_return answer;
}

// The clock is installed before the lock is built and, as members are destroyed in reverse,
// removed after the lock is gone.
class KeyedAsyncLockTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock installed_{clock_};
    KeyedAsyncLock lock_;
};

TEST_F(KeyedAsyncLockTest, FreeKeyIsTakenAtOnceWithoutATimer) {
    auto answer = dispatch::runUntilReady(lock_.acquire("vm", {"starting"}, 25.0), 2s);
    EXPECT_FALSE(answer);
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    EXPECT_EQ(lock_.holder("vm")->activity, "starting");
    lock_.release("vm");
    EXPECT_FALSE(lock_.holder("vm"));
}

// Each release must wake exactly the next waiter in line, and the lock must already name it as the
// holder.
TEST_F(KeyedAsyncLockTest, WaitersGetTheKeyInTheOrderTheyAsked) {
    ASSERT_FALSE(dispatch::runUntilReady(lock_.acquire("vm", {"first"}, std::nullopt), 2s));
    std::vector<std::string> order;
    std::vector<dispatch::Task<std::optional<Holder>>> tasks;
    for (const char* name : {"second", "third", "fourth"}) {
        tasks.push_back(dispatch::spawn(dispatch::Queue::main(),
                                        acquireAndNote(lock_, "vm", {name}, std::nullopt, &order)));
        // Without this wait the next task could be spawned before this one is queued, and the
        // expected order would not be certain.
        dispatch::runMainLoopUntil([&] { return lock_.waiterCount("vm") == tasks.size(); }, 2s);
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        lock_.release("vm");
        EXPECT_FALSE(dispatch::runUntilReady(tasks[i], 2s));
        EXPECT_EQ(lock_.holder("vm")->activity, order.back());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"second", "third", "fourth"}));
    lock_.release("vm");
    EXPECT_FALSE(lock_.holder("vm"));
}

TEST_F(KeyedAsyncLockTest, TimeoutsAreCappedBehindLongWork) {
    // The table names the holders and the loop builds them: GCC's optimiser
    // takes the destruction of a table of strings in optionals for the use of
    // a string it never built.
    struct Case {
        const char* name;
        const char* currentActivity;
        bool currentIsLong;
        const char* aheadActivity;  // none: no waiter ahead; the waiter ahead is long
        double timeout;
        std::chrono::milliseconds expectedWait;
    };
    const Case cases[] = {
        {"short holder: the full timeout", "saving", false, nullptr, 25, 25000ms},
        {"long holder: three seconds", "cloning", true, nullptr, 25, 3000ms},
        {"long waiter ahead: three seconds", "saving", false, "exporting", 25, 3000ms},
        {"smaller timeout wins", "cloning", true, nullptr, 2, 2000ms},
        {"negative counts as zero", "saving", false, nullptr, -4, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Holder current{c.currentActivity, c.currentIsLong};
        std::optional<Holder> queuedAhead;
        // The waiter ahead is marked long, which caps those behind it even when the current holder
        // is short.
        if (c.aheadActivity) queuedAhead = Holder{c.aheadActivity, true};
        KeyedAsyncLock lock;
        ASSERT_FALSE(dispatch::runUntilReady(lock.acquire("vm", current, std::nullopt), 2s));
        std::optional<dispatch::Task<std::optional<Holder>>> ahead;
        if (queuedAhead) {
            ahead = dispatch::spawn(dispatch::Queue::main(),
                                    lock.acquire("vm", *queuedAhead, std::nullopt));
            dispatch::runMainLoopUntil([&] { return lock.waiterCount("vm") == 1; }, 2s);
        }
        const auto timersBefore = clock_->pendingTimers();
        auto waiting = dispatch::spawn(dispatch::Queue::main(),
                                       lock.acquire("vm", {"waiting"}, c.timeout));
        // Arming the timer is the sign that the acquirer is waiting. The one ahead has no timeout
        // and adds no timer, so exactly one more is expected.
        dispatch::runMainLoopUntil([&] { return clock_->pendingTimers() == timersBefore + 1; }, 2s);
        if (c.expectedWait > 0ms) {
            // Stops 1 ms short of the limit and then takes the last step. For the long holder that
            // is 2999 ms, still waiting, then 3000 ms, done.
            clock_->advance(c.expectedWait - 1ms);
            // The condition never holds, so the loop simply runs for 20 ms of real time and gives
            // a premature resumption the chance to show.
            dispatch::runMainLoopUntil([] { return false; }, 20ms);
            EXPECT_FALSE(waiting.isDone());
            clock_->advance(1ms);
        } else {
            // A limit of zero still goes through a timer, which the manual clock fires only when
            // it is advanced.
            clock_->advance(0ms);
        }
        auto blocker = dispatch::runUntilReady(waiting, 2s);
        ASSERT_TRUE(blocker);
        EXPECT_EQ(*blocker, current);  // the current holder, not the waiter ahead
        // The time-out removes only its own waiter; the one ahead keeps its place.
        EXPECT_EQ(lock.waiterCount("vm"), queuedAhead ? 1u : 0u);
        // Hands the key to the waiter ahead if there is one, which then has to release it in turn.
        // Otherwise the key becomes free.
        lock.release("vm");
        if (ahead) {
            EXPECT_FALSE(dispatch::runUntilReady(*ahead, 2s));
            lock.release("vm");
        }
        EXPECT_FALSE(lock.holder("vm"));
    }
}

TEST_F(KeyedAsyncLockTest, HandedOverWaiterKeepsTheKeyWhenItsTimerWouldHaveFired) {
    ASSERT_FALSE(dispatch::runUntilReady(lock_.acquire("vm", {"first"}, std::nullopt), 2s));
    auto waiting = dispatch::spawn(dispatch::Queue::main(), lock_.acquire("vm", {"second"}, 5.0));
    dispatch::runMainLoopUntil([&] { return lock_.waiterCount("vm") == 1; }, 2s);
    lock_.release("vm");
    // Passes the waiter's limit of 5 s after the hand-over. The answer must still be none, not a
    // holder that kept it out.
    clock_->advance(10s);
    EXPECT_FALSE(dispatch::runUntilReady(waiting, 2s));
    EXPECT_EQ(lock_.holder("vm")->activity, "second");
    lock_.release("vm");
}

TEST_F(KeyedAsyncLockTest, NoTimeoutWaitsForTheReleaseHoweverLong) {
    // The first holder is long, yet the cap of 3 s applies only to acquirers that gave a timeout.
    ASSERT_FALSE(dispatch::runUntilReady(lock_.acquire("vm", {"first", true}, std::nullopt), 2s));
    auto waiting =
        dispatch::spawn(dispatch::Queue::main(), lock_.acquire("vm", {"second"}, std::nullopt));
    dispatch::runMainLoopUntil([&] { return lock_.waiterCount("vm") == 1; }, 2s);
    clock_->advance(24h);
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    EXPECT_FALSE(waiting.isDone());
    // Cancelling the waiting task does not end the wait either.
    waiting.cancel();
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    EXPECT_EQ(lock_.waiterCount("vm"), 1u);
    // The cancelled task is still in the queue, so the key passes to it and has to be released
    // once more.
    lock_.release("vm");
    dispatch::runMainLoopUntil([&] { return waiting.isDone(); }, 2s);
    EXPECT_EQ(lock_.holder("vm")->activity, "second");
    lock_.release("vm");
}

// Takes "b" while "a" is held. The clock is never advanced, so a wrong wait on "a" would not end
// by its timeout and would run into the limit of 2 s.
TEST_F(KeyedAsyncLockTest, KeysAreIndependent) {
    ASSERT_FALSE(dispatch::runUntilReady(lock_.acquire("a", {"x"}, 1.0), 2s));
    EXPECT_FALSE(dispatch::runUntilReady(lock_.acquire("b", {"y"}, 1.0), 2s));
    lock_.release("a");
    lock_.release("b");
}

}  // namespace
}  // namespace corvane::service
