#include "app/main/service_refresh.h"

#include <chrono>
#include <exception>

#include "app/controlplane/control_plane.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "platform/dispatch/task.h"
#include "platform/dispatch/tick.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

constexpr auto kPass = std::chrono::seconds(5);
constexpr int kOperationsEvery = 6;

// A pause that a cancellation cuts short without ending the pass. It ends
// on the shared tick, where the dashboard's sample and a spinner's step fall
// too, so that the pass wakes the program with them.
asio::awaitable<void> pause()
{
    try {
        co_await dispatch::sleepOnTick(kPass);
    } catch (const std::system_error& error) {
        if (!dispatch::isCancellation(error)) throw;
    }
}

}  // namespace

asio::awaitable<void> refreshAfterConnect(std::weak_ptr<ControlPlane> plane, std::shared_ptr<LibraryCell> cell,
                                          ServiceRefreshHooks hooks)
{
    if (cell->library && hooks.refreshNetworkSnapshot) co_await hooks.refreshNetworkSnapshot();
    if (dispatch::isCancelled()) co_return;
    int tick = 0;
    for (;;) {
        co_await pause();
        auto control = plane.lock();
        if (!cell->library || !control) co_return;
        VMLibrary& library = *cell->library;
        ++tick;
        // Which service answered the pass before: one that answers now under
        // another pid or start time was restarted in between, which the
        // library must follow as it follows a service that came back.
        const CorvaneServiceStatus before = library.serviceStatus();
        // One exchange each: the pass comes round again in 5 s anyway, and
        // the retries of a request to a service that has gone would keep the
        // status row green through them.
        bool lost = false;
        if (library.serviceWasReachable()) {
            if (const auto failure = co_await library.refreshVMStatesOnce()) {
                if (!cell->library) co_return;
                control->showServiceUnreachable(*failure);
                lost = true;
            }
        }
        if (!cell->library) co_return;
        if (tick % kOperationsEvery == 0 && !lost) {
            if (hooks.seedActiveOperations) co_await hooks.seedActiveOperations();
            if (hooks.refreshStorageReachability) hooks.refreshStorageReachability();
        }
        if (hooks.refreshNetworkSnapshotIfStale) co_await hooks.refreshNetworkSnapshotIfStale();
        if (hooks.repairHelperIntegrations) co_await hooks.repairHelperIntegrations(tick);
        if (!cell->library) co_return;

        const bool wasReachable = library.serviceWasReachable();
        const bool answeredAtOnce = co_await control->refreshServiceStatusInPass(wasReachable ? 30 : 10);
        if (!cell->library) co_return;
        if (library.deferredRelocatedReregister()) co_await control->repairRelocatedService();
        if (library.deferredStaleRestart()) co_await control->restartStaleService();
        co_await control->checkBackgroundItemState();
        if (!cell->library) co_return;

        const CorvaneServiceStatus& now = library.serviceStatus();
        const bool reachable = now.isReachable;
        const bool restarted = before.isReachable && reachable &&
                               (before.pid != now.pid || before.startedAt != now.startedAt);
        if (reachable && (!wasReachable || lost || !answeredAtOnce || restarted)) {
            auto& defaults = library.defaults();
            if (defaults.boolForKey(kServiceRemovedByUserKey).value_or(false)) {
                defaults.setBool(kServiceRemovedByUserKey, false);
                if (library.controlPlaneSetupPhase().kind == ControlPlaneSetupPhase::Kind::removed)
                    library.setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::ready));
            }
            if (!library.controlPlaneSetupActive()) library.dismissControlPlaneSetup();
            try {
                co_await library.reloadLibrary(true);
            } catch (const std::system_error& error) {
                if (dispatch::isCancellation(error)) throw;
                control->noteLibraryLoadFailure(error.what());
            } catch (const std::exception& error) {
                control->noteLibraryLoadFailure(error.what());
            }
            if (hooks.seedActiveOperations) co_await hooks.seedActiveOperations();
        } else {
            co_await control->retryLibraryLoad();
        }
        if (!cell->library) co_return;
        library.setServiceWasReachable(reachable);
        if (dispatch::isCancelled()) co_return;
    }
}

}  // namespace corvane::app
