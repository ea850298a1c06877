/*
 * Checks on real threads that no index is lost or repeated, when helpers are started, and how a
 * failure ends the call. The bodies report through atomics or a locked set because they may
 * overlap, and the assertions read the results once the call has returned.
 */
#include "platform/dispatch/concurrent_perform.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace {

TEST(ConcurrentPerform, EveryIndexRunsExactlyOnce) {
    for (const std::size_t iterations : {0u, 1u, 7u, 1000u}) {
        std::vector<std::atomic<int>> calls(iterations);
        concurrentPerform(iterations, 8, 1, [&](std::size_t index) { calls[index].fetch_add(1); });
        for (std::size_t index = 0; index < iterations; ++index) EXPECT_EQ(calls[index].load(), 1) << index;
    }
}

TEST(ConcurrentPerform, SpreadsOverThreadsOnlyWithEnoughWorkForEach) {
    const auto threadsUsed = [](std::size_t iterations, std::size_t maxThreads, std::size_t perThread) {
        std::mutex lock;
        std::set<std::thread::id> seen;
        concurrentPerform(iterations, maxThreads, perThread, [&](std::size_t) {
            // Long enough that a started thread gets an index of its own.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Taken after the sleep, so that the calls overlap; sleeping under the lock would run
            // them one by one.
            const std::lock_guard guard(lock);
            seen.insert(std::this_thread::get_id());
        });
        return seen;
    };
    // Too little work for a second thread: all of it on the caller.
    const auto alone = threadsUsed(10, 8, 32);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(alone.contains(std::this_thread::get_id()));
    // A maxThreads of 1 rules out helpers, though 100 indices would be work enough for more.
    EXPECT_EQ(threadsUsed(100, 1, 1).size(), 1u);
    // The core count caps the threads too, so on one core no second thread would be seen.
    if (std::thread::hardware_concurrency() >= 2) {
        const auto spread = threadsUsed(200, 2, 1);
        EXPECT_EQ(spread.size(), 2u);
        EXPECT_TRUE(spread.contains(std::this_thread::get_id()));
    }
}

TEST(ConcurrentPerform, TheFirstFailureIsThrownAfterEveryStartedCallEnded) {
    std::atomic<int> running{0};
    std::atomic<int> ran{0};
    EXPECT_THROW(concurrentPerform(1000, 4, 1,
                                   [&](std::size_t index) {
                                       running.fetch_add(1);
                                       ran.fetch_add(1);
                                       if (index == 3) {
                                           // The throw skips the decrement at the end of the body,
                                           // so this call counts itself out here; otherwise
                                           // running would stay at 1.
                                           running.fetch_sub(1);
                                           throw std::runtime_error("index 3 failed");
                                       }
                                       std::this_thread::sleep_for(std::chrono::microseconds(50));
                                       running.fetch_sub(1);
                                   }),
                 std::runtime_error);
    // A helper still inside its body when the exception arrived would leave this above zero.
    EXPECT_EQ(running.load(), 0);
    // The indices after the failure were mostly never taken.
    EXPECT_LT(ran.load(), 1000);
}

}  // namespace
}  // namespace corvane::dispatch
