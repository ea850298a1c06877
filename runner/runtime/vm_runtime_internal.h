// Private to the runtime's sources (vm_runtime.cpp, vm_runtime_control.cpp,
// vm_runtime_guest.cpp): the helpers they share.
#pragma once

#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/vz/machine.h"

namespace corvane::runtime::vm_runtime_detail {

using Outcome = std::optional<platform::Error>;

// Starts a machine operation and waits for its one completion.
asio::awaitable<Outcome> completion(std::function<void(vz::Completion)> start);

// Sleeps on the dispatch clock; a pause cut short by cancellation just ends.
asio::awaitable<void> pauseQuietly(dispatch::Duration duration);

}  // namespace corvane::runtime::vm_runtime_detail
