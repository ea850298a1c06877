// Private to platform/dispatch: the signal mask of the threads it starts.
#pragma once

#include <functional>

namespace corvane::dispatch::detail {

// Runs `body` with every asynchronous signal blocked on the calling thread,
// so that threads it starts inherit that mask and never take the default
// action of a signal that a signal source reads.
void withSignalsBlocked(const std::function<void()>& body);

}  // namespace corvane::dispatch::detail
