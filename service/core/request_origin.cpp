#include "service/core/request_origin.h"

namespace corvane::service {

std::string_view originName(TaskOrigin origin) {
    switch (origin) {
    case TaskOrigin::gui:
        return "gui";
    case TaskOrigin::cli:
        return "cli";
    case TaskOrigin::runner:
        return "runner";
    case TaskOrigin::automatic:
        return "automatic";
    case TaskOrigin::service:
        return "service";
    case TaskOrigin::unknown:
        break;
    }
    return "unknown";
}

dispatch::Queue blockingQueue() {
    // The pool's concurrent queue: blocking work runs side by side there.
    static const dispatch::Queue queue = dispatch::Queue::global();
    return queue;
}

}  // namespace corvane::service
