// The main window's hooks in the program: the agreement, the setup sheet,
// the VM page with its snapshot browser and settings editor, the create
// sheet, the networks category and the dashboard's service panel.
#include "app/main/app_assembly.h"

#include "app/controlplane/control_plane.h"
#include "app/create/widgets/create_sheet_factory.h"
#include "app/detail/widgets/page/vm_page_factory.h"
#include "app/foundation/admin_helper_client.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_launcher.h"
#include "app/foundation/signing_identity.h"
#include "app/main/app_assembly_parts.h"
#include "app/main/control_plane_restart.h"
#include "app/main/helper_integrations.h"
#include "app/networks/firewall_coordinator.h"
#include "app/networks/widgets/custom_network_view.h"
#include "app/networks/widgets/networks_views.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/shell/eula_agreement.h"
#include "app/snapshots/widgets/snapshot_browser_view.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items.h"

namespace corvane::app {

// Binds the callbacks that the dashboard, the setup sheet and the main window's pages call to the
// control plane, the VM library and the system services. Work that takes time is spawned as a
// coroutine or posted to a queue, so a callback returns to the interface at once. The library is
// captured by reference throughout and must outlive the hooks and whatever they have started. The
// control plane is held weakly: hooks kept past its end do nothing instead of prolonging its life.
DashboardHooks dashboardHooks(const std::shared_ptr<ControlPlane>& controlPlane, VMLibrary& library)
{
    DashboardHooks hooks;
    std::weak_ptr<ControlPlane> plane = controlPlane;
    // Turns a coroutine member of the control plane into a plain callback. The weak pointer is
    // locked at each press, not here, so a plane that has gone by then makes the press a no-op.
    const auto onPlane = [plane](asio::awaitable<void> (ControlPlane::*action)()) {
        return [plane, action] {
            if (const auto held = plane.lock())
                dispatch::spawn(dispatch::Queue::main(),
                                [](std::shared_ptr<ControlPlane> strong, auto member) -> asio::awaitable<void> {
                                    // The lambda captures nothing and takes the plane as a
                                    // parameter: parameters are kept in the coroutine's frame, so
                                    // the plane stays alive across each suspension. A capture
                                    // would end with the temporary closure.
                                    co_await ((*strong).*member)();
                                }(held, action));
        };
    };
    hooks.installLaunchAgent = onPlane(&ControlPlane::installLaunchAgent);
    hooks.uninstallLaunchAgent = onPlane(&ControlPlane::uninstallLaunchAgent);
    hooks.revealServiceLog = [plane] {
        if (const auto held = plane.lock()) held->revealServiceLog();
    };
    hooks.restartControlPlane = [&library] {
        RestartHooks restart;
        restart.restart = [] { return ControlServiceLauncher::restart(); };
        restart.launchIfNeeded = [](bool settle) { return ControlServiceLauncher::launchIfNeeded(settle); };
        restart.refreshServiceStatus = [&library](double timeout) { return library.refreshServiceStatus(timeout); };
        dispatch::spawn(dispatch::Queue::main(), restartControlPlane(library, std::move(restart)));
    };
    hooks.openLoginItems = [] { launchd::openSystemSettingsLoginItems(); };
    return hooks;
}

std::function<QWidget*(VMLibrary&, QWidget*)> vmDetailPageFactory(
    std::function<void(std::string_view sceneID, std::string_view value)> openWindow)
{
    // The closure isn't mutable, so each call hands the page a copy of openWindow and builds fresh
    // hooks; the factory can therefore be called again for another page.
    return [openWindow = std::move(openWindow)](VMLibrary& library, QWidget* parent) -> QWidget* {
        VMPageHooks page;
        page.snapshotBrowser = &makeSnapshotBrowserView;
        page.settingsEditor = &makeVMSettingsView;
        page.newSnapshotSheet = &makeNewSnapshotSheet;
        return makeVMDetailPage(library, std::move(page), openWindow, parent);
    };
}

// Statuses are wrapped in lambdas so that they are read when the sheet asks, not once while the
// hooks are assembled.
MainWindowHooks makeWindowHooks(VMLibrary& library)
{
    MainWindowHooks hooks;
    hooks.recordAcceptance = [](const std::string& digest) {
        return EULAView::recordAcceptance(platform::UserDefaults::standard(), digest);
    };
    hooks.quit = &quitApplication;
    // A reference into hooks: what is assigned through it is part of the returned value.
    auto& setup = hooks.setup;
    setup.helperStatus = [] { return AdminHelperClient::daemonStatus(); };
    setup.appLoginItemStatus = [] { return launchd::MainAppService().status(); };
    setup.openLoginItems = [] { launchd::openSystemSettingsLoginItems(); };
    // A copy the helper can't be installed from says so in the sheet's
    // password note (worked out once per process).
    setup.installLocationProblem = [] { return AdminHelperClient::unsafeLocationMessage(); };
    // The system's settings pages have no Linux target: the request is logged.
    setup.openLocalNetworkSettings = [] {
        guiLog().write("[ControlPlane]", "The Local Network settings were asked for; this system has no such page.");
    };
    setup.quit = &quitApplication;
    setup.openAtLogin.log = [](std::string_view line) { controlPlaneLog(line); };
    setup.openAtLogin.loginItemStatus = [] { return launchd::MainAppService().status(); };
    setup.openAtLogin.registerLoginItem = [](auto done) {
        // The service-management call may block: it runs on the pool and
        // hands its outcome back to the main queue.
        dispatch::Queue::global().post([done = std::move(done)] {
            // Exactly one of the two is filled in. Success gives done a state and an empty error;
            // a failure whose text is "denied" gives done(nullopt, "denied").
            std::optional<AppLoginItem::State> state;
            std::string error;
            try {
                state = AppLoginItem::setEnabled(true);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            // Captured by value, because this pool task has usually returned, and its locals are
            // gone, when the main queue runs the callback.
            dispatch::Queue::main().post([done, state, error] { done(state, error); });
        });
    };
    hooks.makeCreateSheet = [&library](QWidget* window) { return makeCreateVMSheet(library, window); };
    // The factory takes its own copy of openWindow at this point; assigning hooks.openWindow later
    // doesn't reach the VM page.
    hooks.details.vmDetail = vmDetailPageFactory(hooks.openWindow);
    // The networks category's views.
    hooks.networks.sidebarSection = [](VMLibrary& library, QWidget* parent) {
        return makeNetworksSidebarSection(library, parent);
    };
    hooks.networks.interfaceDetail = &makeNetworkDetailView;
    hooks.networks.customNetworkDetail = [](VMLibrary& library, QWidget* parent) {
        auto services = defaultCustomNetworkViewServices();
        // Approve…: the helper's registration, then the firewall enforced.
        services.registerAdminHelper = [&library]() -> asio::awaitable<bool> {
            auto helper = HelperIntegrationHooks::standard();
            // Only the firewall refresh is replaced, to bind it to this library; the other
            // standard hooks stay as they are. Whether to enforce is decided by
            // registerAdminHelper, which passes the flag.
            helper.refreshFirewallStatuses = [&library](bool enforce) {
                return FirewallCoordinator::refreshFirewallStatus(library, enforce);
            };
            co_return co_await registerAdminHelper(std::move(helper));
        };
        return makeCustomNetworkDetailView(library, parent, std::move(services));
    };
    hooks.networks.presentCreateVLAN = [](VMLibrary& library, QWidget* window) {
        return presentCreateVLANSheet(library, window);
    };
    // What the storage location picked in the sidebar holds.
    hooks.details.storageBrowser = &makeStorageBrowserView;
    return hooks;
}

}  // namespace corvane::app
