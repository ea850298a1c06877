// The process that sent the request being served, as the kernel named it
// when its connection was made. Bound by the XPC endpoint for the request's
// task; unbound for requests that didn't come through a connection.
#pragma once

#include <sys/types.h>

#include "platform/dispatch/task.h"

namespace corvane::service {

inline const dispatch::TaskLocal<pid_t> currentTaskPeerPID;

}  // namespace corvane::service
