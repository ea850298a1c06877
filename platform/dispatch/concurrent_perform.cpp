/*
 * The calling thread and its helpers all run the same loop, which claims indices from a shared
 * atomic counter until the range is used up or a call has failed. Every helper is joined before
 * the function returns or rethrows a body's exception, so the loop can capture the locals by
 * reference.
 */
#include "platform/dispatch/concurrent_perform.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::dispatch {

void concurrentPerform(std::size_t iterations, std::size_t maxThreads, std::size_t perThread,
                       const std::function<void(std::size_t)>& body) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t byWork = perThread == 0 ? iterations : iterations / perThread;
    // With perThread 32, 100 indices allow 3 threads and 10 allow 0; the outer max lifts that to
    // 1, so threads - 1 below can't wrap around.
    const std::size_t threads = std::max<std::size_t>(1, std::min({maxThreads, cores, byWork}));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstFailure;
    std::mutex failureLock;
    const auto work = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= iterations) return;
            try {
                body(index);
            } catch (...) {
                const std::lock_guard guard(failureLock);
                if (!firstFailure) firstFailure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace corvane::dispatch
