// Stands in for the network framework's path monitor: whether the host has a
// usable network path. "Satisfied" by default; with followDefaultRoute it
// follows the kernel's IPv4 default route (/proc/net/route, checked every
// second); tests set the status of every monitor at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace corvane::vmnet {

enum class PathStatus { satisfied, unsatisfied };

class PathMonitor {
public:
    struct Options {
        bool followDefaultRoute = false;
    };
    PathMonitor();
    explicit PathMonitor(Options options);
    ~PathMonitor();  // cancels
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Calls `update` on `queue` with the current status, then after every
    // change, until cancel(). Started once.
    void start(dispatch::Queue queue, std::function<void(PathStatus)> update);
    // From any thread: no update starts after it returns.
    void cancel();
    PathStatus currentStatus() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

namespace testing {
// Sets the status every monitor reports (and reports it to running ones);
// none goes back to the default rule.
void setPathStatus(std::optional<PathStatus> status);
}  // namespace testing

}  // namespace corvane::vmnet
