// The main loop of every program: queues, the dispatch clock and signal
// sources, without asio. Coroutine tasks are in task.h, the asio executor of
// a queue (for sockets and descriptors) in executor.h. See README.md.
#pragma once

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/signal_source.h"
