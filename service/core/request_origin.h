// Who asked for the work being done: the origin of the request being served,
// carried by its task (and by the tasks it starts, and onto the blocking
// queue by offPool) rather than by a thread. Unbound outside a request:
// start-up work and timers see no origin, which is not `unknown`.
#pragma once

#include <optional>
#include <string_view>

#include "platform/dispatch/task.h"
#include "protocol/records/durable_operation.h"

namespace corvane::service {

inline const dispatch::TaskLocal<TaskOrigin> currentTaskOrigin;

// "gui", "cli", "runner", "automatic", "service" or "unknown".
std::string_view originName(TaskOrigin origin);

// The queue that blocking work of the service runs on (concurrent).
dispatch::Queue blockingQueue();

// Runs synchronous work that may block on the blocking queue as part of the
// calling task, which waits without holding a thread; the work sees the
// task's origin and its result or error comes back unchanged.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offPool(F work) {
    co_return co_await dispatch::runOn(blockingQueue(), dispatch::detail::invoke(std::move(work)));
}

}  // namespace corvane::service
