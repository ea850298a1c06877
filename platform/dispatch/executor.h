// The asio executor of a queue, for asio I/O objects (sockets, descriptors)
// whose completions must run on that queue. Heavier than queue.h: include it
// only in sources that create such objects.
#pragma once

#include <asio/any_io_executor.hpp>

#include "platform/dispatch/queue.h"

namespace corvane::dispatch {

// The queue's own executor: the main io_context's, a serial queue's strand,
// or the pool's for the global queue. It carries no task: create long-lived
// I/O objects with it rather than with a task's asio::this_coro::executor,
// which would tie them to that task.
asio::any_io_executor executorOf(const Queue& queue);

}  // namespace corvane::dispatch
