// Runs one piece of work for each index of a range, spread over a few
// threads, and returns when all of them have run: for work that only
// computes (decoding many files at once), never for work that waits.
#pragma once

#include <cstddef>
#include <functional>

namespace corvane::dispatch {

// Calls `body(i)` once for every i in [0, iterations), on the calling thread
// and on at most `maxThreads - 1` threads started for the call (no more than
// the cores, and none while there are fewer than `perThread` indices for
// each). Indices are taken in order, each by the first thread free, so the
// calls overlap in any order. The first exception a call throws is thrown
// here once every started call has ended; the indices no thread took yet are
// skipped.
void concurrentPerform(std::size_t iterations, std::size_t maxThreads, std::size_t perThread,
                       const std::function<void(std::size_t)>& body);

}  // namespace corvane::dispatch
