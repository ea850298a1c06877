// Another event loop on the main thread (the Qt application's, set up by
// platform/ui) doing the main thread's waiting, so that it and the main queue
// sleep together: nothing polls. Light header (no asio).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace corvane::dispatch {

// Waits in the other loop until its own events or mainQueueWakeDescriptor()
// are ready, or until `timeout` (none: no limit) has passed, handles the
// loop's own events and returns. It must watch the descriptor for reading
// while it waits and must not read from it.
using ExternalMainLoopWait = std::function<void(std::optional<std::chrono::nanoseconds> timeout)>;

// Main thread only. While a wait is installed, runMainLoop() and
// runMainLoopUntil() run the main queue's ready work and then call `wait`
// instead of blocking themselves; what the other loop does inside it counts
// as work of the main queue (isMainQueue() is true there), one piece at a
// time like any other. An empty function puts the main queue's own waiting
// back.
void setExternalMainLoop(ExternalMainLoopWait wait);
bool hasExternalMainLoop();

// A descriptor that is readable whenever the main queue has work that is
// ready to run: posted work, finished I/O, a timer of its own that fell due.
// Reading it is the main loop's business; the other loop only polls it. It
// lives as long as the process.
int mainQueueWakeDescriptor();

}  // namespace corvane::dispatch
