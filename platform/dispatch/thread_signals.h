// Private to platform/dispatch: the signal mask, name and scheduling policy
// of the threads it starts.
#pragma once

#include <functional>
#include <string_view>

namespace corvane::dispatch::detail {

// Runs `body` with every asynchronous signal blocked on the calling thread,
// so that threads it starts inherit that mask and never take the default
// action of a signal that a signal source reads.
void withSignalsBlocked(const std::function<void()>& body);

// Names the calling thread as the system's tools show it (ps, top,
// /proc/<pid>/task/*/comm), so a wake-up can be traced to its thread: the
// first 15 bytes of `name`.
void nameCurrentThread(std::string_view name);

// Gives the calling thread, one that platform/dispatch started, the
// scheduling policy the program asked for (setBatchHelperThreads).
void adoptHelperThreadPolicy();

}  // namespace corvane::dispatch::detail
