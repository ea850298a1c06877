// The network host's application delegate: the start-up order, SIGTERM, the
// 5 s reconcile timer and the answer to every termination request.
//
// Main queue only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/models/application.h"
#include "platform/dispatch/clock.h"

namespace corvane::dispatch {
class SignalSource;
}

namespace corvane::networkhost {

class NetworkHostLifecycle;
class NetworkHostNetworkManager;
class NetworkHostServer;

class NetworkHostApplicationDelegate : public std::enable_shared_from_this<NetworkHostApplicationDelegate> {
public:
    static inline constexpr std::chrono::seconds kReconcileInterval{5};

    // `requestTermination` asks the application to terminate.
    explicit NetworkHostApplicationDelegate(std::function<void()> requestTermination);
    ~NetworkHostApplicationDelegate();

    // When the application has finished launching.
    void startHost();
    void handleSIGTERM();
    ui::TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();

    const std::shared_ptr<NetworkHostNetworkManager>& manager() const { return manager_; }
    const std::shared_ptr<NetworkHostLifecycle>& lifecycle() const { return lifecycle_; }

private:
    void installSIGTERMSource();
    void scheduleReconcileTick();
    void reconcileTick();

    std::function<void()> requestTermination_;
    std::shared_ptr<NetworkHostNetworkManager> manager_;
    std::shared_ptr<NetworkHostLifecycle> lifecycle_;
    std::shared_ptr<NetworkHostServer> server_;
    dispatch::ScheduledWork reconcileTimer_;
    bool reconcileTimerValid_ = false;
    std::unique_ptr<dispatch::SignalSource> sigtermSource_;
};

}  // namespace corvane::networkhost
