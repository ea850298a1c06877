// Steps of a controller run later on the main queue; each does nothing when
// the controller is gone by then.
#pragma once

#include <memory>

#include "platform/dispatch/task.h"

namespace corvane::runner {

class RunnerController;

asio::awaitable<void> escalateLater(std::shared_ptr<RunnerController*> self);
asio::awaitable<void> restartInPlaceLater(std::shared_ptr<RunnerController*> self);

}  // namespace corvane::runner
