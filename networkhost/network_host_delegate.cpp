#include "networkhost/network_host_delegate.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "networkhost/network_host_lifecycle.h"
#include "networkhost/network_host_log.h"
#include "networkhost/network_host_server.h"
#include "networkhost/network_manager.h"
#include "networkhost/vmnet_network_factory.h"
#include "platform/dispatch/signal_source.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/error.h"

namespace corvane::networkhost {

NetworkHostApplicationDelegate::NetworkHostApplicationDelegate(std::function<void()> requestTermination)
    : requestTermination_(std::move(requestTermination)),
      manager_(NetworkHostNetworkManager::create()),
      lifecycle_(NetworkHostLifecycle::create(requestTermination_)) {}

NetworkHostApplicationDelegate::~NetworkHostApplicationDelegate() { reconcileTimer_.cancel(); }

void NetworkHostApplicationDelegate::startHost() {
    const auto& executable = platform::Bundle::main().executablePath();
    lifecycle_->setExecutable(executable, LaunchIdentity::of(executable));
    ::signal(SIGPIPE, SIG_IGN);
    try {
        server_ = NetworkHostServer::create(manager_, lifecycle_);
    } catch (const std::exception& error) {
        networkHostLog("Network host startup failed: " + platform::describeError(error));
        server_.reset();
        requestTermination_();
        return;
    }
    // The one host of this user (it holds the lock now): what a crashed host
    // or runner left in the registry that nobody can join again is freed
    // before the first request is taken.
    releaseUnjoinableReservations();
    server_->start();
    installSIGTERMSource();
    dispatch::Queue::main().post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->manager_->releaseDeletedNetworks();
    });
    reconcileTimerValid_ = true;
    scheduleReconcileTick();
    networkHostLog("Network host started. pid=" + std::to_string(::getpid()) +
                   " socket=" + server_->socketPath().native());
}

void NetworkHostApplicationDelegate::installSIGTERMSource() {
    // Linux reads SIGTERM through a signalfd: blocked, not ignored (an
    // ignored signal never reaches the source).
    sigtermSource_ = std::make_unique<dispatch::SignalSource>(std::vector<int>{SIGTERM}, [weak = weak_from_this()](int) {
        if (const auto self = weak.lock()) self->handleSIGTERM();
    });
}

void NetworkHostApplicationDelegate::scheduleReconcileTick() {
    reconcileTimer_ = dispatch::asyncAfter(dispatch::Queue::main(), kReconcileInterval, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->reconcileTick();
    });
}

void NetworkHostApplicationDelegate::reconcileTick() {
    if (!reconcileTimerValid_) return;
    scheduleReconcileTick();
    manager_->releaseDeletedNetworks();
    lifecycle_->checkExecutableReplaced();
}

void NetworkHostApplicationDelegate::handleSIGTERM() {
    const auto peers = lifecycle_->attachedPeers();
    if (peers < 1) {
        networkHostLog("SIGTERM with no attached peers — shutting down.");
        requestTermination_();
        return;
    }
    networkHostLog("SIGTERM with " + std::to_string(peers) +
                   " peer(s) attached; keeping their bridges up and shutting down once they leave.");
    lifecycle_->setExitWhenIdle();
}

ui::TerminateReply NetworkHostApplicationDelegate::applicationShouldTerminate() {
    const auto peers = lifecycle_->attachedPeers();
    if (peers < 1) return ui::TerminateReply::now;
    networkHostLog("Cancelling termination — " + std::to_string(peers) + " peer(s) attached.");
    return ui::TerminateReply::cancel;
}

void NetworkHostApplicationDelegate::applicationWillTerminate() {
    reconcileTimerValid_ = false;
    reconcileTimer_.cancel();
    if (server_) server_->stop();
    networkHostLog("Network host stopping. pid=" + std::to_string(::getpid()));
}

}  // namespace corvane::networkhost
