// The application's control plane in the program: its loads, refresh loop
// and event loop act on the library model while there is one, and the
// library's status refresh and storage folders reach it.
#include "app/main/app_assembly.h"

#include "app/controlplane/control_plane.h"
#include "app/foundation/event_subscriber.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly_parts.h"
#include "app/main/helper_integrations.h"
#include "app/main/service_refresh.h"
#include "app/networks/firewall_coordinator.h"
#include "platform/dispatch/task.h"

namespace corvane::app {

namespace {

// The frame holds its own copies: the seam that started it may be gone
// (with its library) before the refresh ends.
asio::awaitable<void> refreshStatusThroughPlane(std::weak_ptr<ControlPlane> plane, std::shared_ptr<LibraryCell> cell,
                                                double timeout)
{
    if (auto strong = plane.lock()) co_await strong->refreshServiceStatus(timeout);
    if (!cell->library) throw dispatch::cancellationError();
}

asio::awaitable<void> seedActiveOperationsOf(std::shared_ptr<LibraryCell> cell)
{
    if (cell->library) co_await cell->library->seedActiveOperations();
}

asio::awaitable<void> refreshFirewallThroughCell(std::shared_ptr<LibraryCell> cell, bool enforce)
{
    if (cell->library) co_await FirewallCoordinator::refreshFirewallStatus(*cell->library, enforce);
}

// The helper's hooks with the firewall push that follows its enabling.
HelperIntegrationHooks helperHooks(const std::shared_ptr<LibraryCell>& cell)
{
    auto hooks = HelperIntegrationHooks::standard();
    hooks.refreshFirewallStatuses = [cell](bool enforce) { return refreshFirewallThroughCell(cell, enforce); };
    return hooks;
}

}  // namespace

asio::awaitable<void> refreshSnapshotThroughCell(std::shared_ptr<LibraryCell> cell)
{
    if (cell->library) co_await cell->library->refreshNetworkSnapshot();
}

asio::awaitable<void> registerHelperThroughCell(std::shared_ptr<LibraryCell> cell)
{
    (void)co_await registerAdminHelper(helperHooks(cell));
}

std::shared_ptr<ControlPlane> makeControlPlane(std::shared_ptr<LibraryCell> cell)
{
    auto hooks = ControlPlane::Hooks::standard();
    auto plane = std::make_shared<std::weak_ptr<ControlPlane>>();
    hooks.reloadLibrary = [cell](bool includeSnapshots) -> asio::awaitable<void> {
        if (cell->library) co_await cell->library->reloadLibrary(includeSnapshots);
    };
    hooks.refreshAfterConnect = [cell, plane]() -> asio::awaitable<void> {
        ServiceRefreshHooks refresh;
        refresh.refreshNetworkSnapshotIfStale = [cell]() -> asio::awaitable<void> {
            if (cell->library) co_await cell->library->refreshNetworkSnapshotIfStale();
        };
        refresh.repairHelperIntegrations = [cell](int tick) {
            return repairHelperIntegrations(cell, tick, helperHooks(cell));
        };
        refresh.refreshNetworkSnapshot = [cell] { return refreshSnapshotThroughCell(cell); };
        refresh.seedActiveOperations = [cell] { return seedActiveOperationsOf(cell); };
        refresh.refreshStorageReachability = [cell] {
            if (cell->library) cell->library->refreshStorageReachability();
        };
        return refreshAfterConnect(*plane, cell, std::move(refresh));
    };
    auto subscriber = CorvaneEventSubscriber::create();
    hooks.runEventLoop = [cell, subscriber]() -> asio::awaitable<void> {
        if (cell->library) co_await cell->library->runEventLoop(subscriber);
    };
    hooks.registerAdminHelper = [cell] { return registerHelperThroughCell(cell); };
    auto controlPlane = ControlPlane::create(CorvaneServiceClient(), std::move(hooks));
    *plane = controlPlane;
    return controlPlane;
}

void connectControlPlane(VMLibrary::Environment& environment, const std::shared_ptr<ControlPlane>& controlPlane,
                         const std::shared_ptr<LibraryCell>& cell)
{
    std::weak_ptr<ControlPlane> plane = controlPlane;
    environment.refreshServiceStatus = [plane, cell](double timeout) {
        return refreshStatusThroughPlane(plane, cell, timeout);
    };
    environment.ensureStorageLocationFolders = [plane] {
        if (auto strong = plane.lock()) strong->ensureStorageLocationFolders();
    };
}

}  // namespace corvane::app
