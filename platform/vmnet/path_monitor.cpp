/*
 * Tells callers whether the host has a network path, and posts changes to a handler on their
 * queue. A status is worked out afresh on each evaluation, a forced one taking precedence over the
 * route table. The start call, the polling thread and a test's override all go through report(),
 * which drops repeats. The global lock and a monitor's own lock are taken one after the other, not
 * nested.
 */
#include "platform/vmnet/path_monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/files.h"

namespace corvane::vmnet {
namespace {

std::mutex gMutex;
std::optional<PathStatus> gForced;
// Monitors that may report, so a test's status reaches running ones.
std::vector<std::weak_ptr<PathMonitor::Impl>> gMonitors;

// Whether /proc/net/route lists an IPv4 default route (destination 0, up).
bool hasDefaultRoute()
{
    std::istringstream routes(platform::tryReadFile("/proc/net/route").value_or(""));
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags;
        if (!(fields >> interface >> destination >> gateway >> flags)) continue;
        // Bit 0 of the hexadecimal flags marks a route that is up: "0003" & 1 is 1 and counts,
        // "0002" doesn't.
        if (destination == "00000000" && (std::stoul(flags, nullptr, 16) & 0x1)) return true;
    }
    return false;
}

}  // namespace

// Shared between the monitor, its poller and the global list. The mutex guards the fields that
// change after construction, apart from poller; options is set before the monitor is listed and
// just read afterwards.
struct PathMonitor::Impl {
    Options options;
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool cancelled = false;
    std::optional<PathStatus> lastReported;
    dispatch::Queue queue = dispatch::Queue::main();
    std::function<void(PathStatus)> update;
    std::thread poller;

    PathStatus evaluate() const
    {
        {
            std::lock_guard lock(gMutex);
            if (gForced) return *gForced;
        }
        if (options.followDefaultRoute) return hasDefaultRoute() ? PathStatus::satisfied : PathStatus::unsatisfied;
        return PathStatus::satisfied;
    }

    // Posts the status when it differs from the last one reported.
    void report(const std::shared_ptr<Impl>& self)
    {
        PathStatus status = evaluate();
        std::lock_guard lock(mutex);
        // lastReported starts empty, so the first report after start gets posted whatever the
        // status. After that satisfied, satisfied, unsatisfied posts twice.
        if (cancelled || !started || lastReported == status) return;
        lastReported = status;
        std::weak_ptr<Impl> weak = self;
        queue.post([weak, status] {
            auto impl = weak.lock();
            if (!impl) return;
            std::function<void(PathStatus)> handler;
            {
                std::lock_guard lock(impl->mutex);
                if (impl->cancelled) return;
                // Copied so that it runs without the lock held; a handler that calls cancel()
                // would otherwise deadlock.
                handler = impl->update;
            }
            handler(status);
        });
    }
};

PathMonitor::PathMonitor() : PathMonitor(Options{}) {}

PathMonitor::PathMonitor(Options options) : impl_(std::make_shared<Impl>())
{
    impl_->options = options;
    std::lock_guard lock(gMutex);
    std::erase_if(gMonitors, [](const auto& weak) { return weak.expired(); });
    gMonitors.push_back(impl_);
}

PathMonitor::~PathMonitor()
{
    // Cancelling must come before the join, since the poller leaves its loop only once cancelled
    // is set.
    cancel();
    if (impl_->poller.joinable()) impl_->poller.join();
}

void PathMonitor::start(dispatch::Queue queue, std::function<void(PathStatus)> update)
{
    {
        std::lock_guard lock(impl_->mutex);
        // A second start, or one after cancel, does nothing, so poller is assigned at most once;
        // assigning over a running std::thread would terminate the process.
        if (impl_->started || impl_->cancelled) return;
        impl_->started = true;
        impl_->queue = std::move(queue);
        impl_->update = std::move(update);
    }
    impl_->report(impl_);
    if (impl_->options.followDefaultRoute) {
        impl_->poller = std::thread([impl = impl_] {
            std::unique_lock lock(impl->mutex);
            while (!impl->cancelled) {
                impl->wake.wait_for(lock, std::chrono::seconds(1));
                if (impl->cancelled) break;
                // report() locks this same non-recursive mutex, so it has to be released around
                // the call.
                lock.unlock();
                impl->report(impl);
                lock.lock();
            }
        });
    }
}

void PathMonitor::cancel()
{
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    impl_->wake.notify_all();
}

PathStatus PathMonitor::currentStatus() const { return impl_->evaluate(); }

namespace testing {
void setPathStatus(std::optional<PathStatus> status)
{
    std::vector<std::shared_ptr<PathMonitor::Impl>> monitors;
    {
        std::lock_guard lock(gMutex);
        gForced = status;
        for (const auto& weak : gMonitors) {
            // The strong reference keeps each monitor's state alive until it has been reported to,
            // after the lock is gone.
            if (auto monitor = weak.lock()) monitors.push_back(std::move(monitor));
        }
    }
    // Reported outside the lock: report() takes it to read the status.
    for (const auto& monitor : monitors) monitor->report(monitor);
}
}  // namespace testing

}  // namespace corvane::vmnet
