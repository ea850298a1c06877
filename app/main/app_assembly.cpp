#include "app/main/app_assembly.h"

#include <csignal>
#include "platform/foundation/spawn.h"
#include <ctime>
#include <cstdio>
#include <unistd.h>

#include "app/controlplane/control_plane.h"
#include "app/create/cloud_image_actions.h"
#include "app/create/widgets/create_sheet_factory.h"
#include "app/main/menu_bar_assembly.h"
#include "app/customnetwork/firewall_coordinator.h"
#include "app/dashboard/vm_window.h"
#include "app/detail/widgets/page/vm_page_factory.h"
#include "app/main/app_commands.h"
#include "app/main/control_plane_restart.h"
#include "app/main/control_plane_setup.h"
#include "app/main/helper_integrations.h"
#include "app/main/service_refresh.h"
#include "app/customnetwork/widgets/bundle_icons.h"
#include "app/customnetwork/widgets/custom_network_view.h"
#include "app/networks/widgets/networks_views.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/snapshots/widgets/snapshot_browser_view.h"
#include "app/mainwindow/snapshot_conversion.h"
#include "app/shell/admin_helper_client.h"
#include "app/shell/control_plane_log.h"
#include "app/shell/eula_agreement.h"
#include "app/shell/relocation_guard.h"
#include "app/shell/service_client.h"
#include "app/shell/service_launcher.h"
#include "app/shell/signing_identity.h"
#include "app/tasks/update_controller.h"
#include "app/shell/single_instance.h"
#include "app/shell/task_notifier.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items_settings.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "platform/ui/sheet_alert.h"
#include "runner/runtime/custom_network_attach.h"
#include "service/networking/network_host_client.h"

namespace corvane::app {

namespace {

constexpr std::string_view kLeftoverPasswordKey = "macProvisioning.lastPassword";
constexpr double kQuitGrace = 0.4;

dispatch::Duration seconds(double value)
{
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(value));
}

void after(double delay, std::function<void()> work)
{
    dispatch::asyncAfter(dispatch::Queue::main(), seconds(delay), std::move(work));
}

// Asks the application to terminate on the next turn of the main queue and
// ends the process 0.4 s later whatever became of that request.
void quitApplication()
{
    after(0, [] { ui::ApplicationModel::shared().terminate(0); });
    after(kQuitGrace, [] { CorvaneApplication::exitProcess(0); });
}

// The helper's start-up tasks, at the end of every run of the main window's
// start-up task (so again at each reopening of the window): the earlier
// registration retired, then the health check, the tool links and the
// resolver files, one after the other on the pool.
void startHelperTasks()
{
    dispatch::spawn(dispatch::Queue::global(), []() -> asio::awaitable<void> {
        AdminHelperClient::retireLegacyRegistration();
        co_await AdminHelperClient::ensureHealthy();
        co_await AdminHelperClient::installCLILinkIfNeeded();
        co_await AdminHelperClient::installResolverFiles();
    }());
}

// An application-modal alert whose answer the caller awaits; the main
// queue keeps running meanwhile.
asio::awaitable<int> presentModalAlert(AppRelocationGuard::Alert alert)
{
    ui::Alert shown;
    shown.style = alert.critical ? ui::AlertStyle::critical : ui::AlertStyle::informational;
    shown.messageText = std::move(alert.title);
    shown.informativeText = std::move(alert.text);
    shown.buttonTitles = std::move(alert.buttons);
    const auto response = co_await ui::runSheetAlert(
        shown, [](const ui::Alert& value, std::function<void(ui::ModalResponse)> done) {
            ui::beginSheet(value, nullptr, std::move(done));
        });
    const auto index = ui::buttonIndexForResponse(shown, response);
    co_return index ? static_cast<int>(*index) : -1;
}

// The bundles of the running copies of this application: processes whose
// executable is "Corvane.app/Contents/MacOS/Corvane" of some bundle.
std::vector<std::filesystem::path> runningApplicationBundles()
{
    namespace fs = std::filesystem;
    std::vector<fs::path> bundles;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const auto executable = fs::read_symlink(entry.path() / "exe", linkError);
        if (linkError || executable.filename() != "Corvane") continue;
        const auto macos = executable.parent_path();
        const auto contents = macos.parent_path();
        if (macos.filename() != "MacOS" || contents.filename() != "Contents") continue;
        const auto bundle = contents.parent_path();
        if (bundle.extension() != ".app") continue;
        if (std::find(bundles.begin(), bundles.end(), bundle) == bundles.end()) bundles.push_back(bundle);
    }
    return bundles;
}

// Starts the program of the bundle as a new instance of its own session; an
// instance that is already running takes it over through the single-instance
// name.
void openApplicationBundle(const std::filesystem::path& bundle, std::function<void()> completed)
{
    platform::SpawnOptions options;
    options.group = platform::SpawnOptions::Group::newSession;
    const auto started = platform::spawnChild(bundle / "Contents/MacOS/Corvane", {}, options);
    if (!started) controlPlaneLog("Could not open " + bundle.string() + ": " + std::strerror(started.error));
    if (completed) completed();
}

// The library's answer while it exists; without it the service reads as idle.
asio::awaitable<std::optional<std::string>> runningOperationsOf(std::shared_ptr<LibraryCell> cell)
{
    if (!cell->library) co_return std::nullopt;
    co_return co_await cell->library->runningOperations();
}

asio::awaitable<void> seedActiveOperationsOf(std::shared_ptr<LibraryCell> cell)
{
    if (cell->library) co_await cell->library->seedActiveOperations();
}

AppRelocationGuard::Environment relocationEnvironment(const std::shared_ptr<LibraryCell>& cell)
{
    AppRelocationGuard::Environment environment;
    environment.activateSelf = [] { ui::ApplicationModel::shared().activate(); };
    environment.presentAlert = &presentModalAlert;
    environment.runningInstances = &runningApplicationBundles;
    // A running copy of this user already took this launch's place (one
    // instance per user), so there is nothing of it left to bring forward.
    environment.activateInstance = [](const std::filesystem::path&) {};
    environment.openBundle = &openApplicationBundle;
    environment.terminate = [] { ui::ApplicationModel::shared().terminate(0); };
    environment.runningOperations = [cell] { return runningOperationsOf(cell); };
    environment.sendShutdown = []() -> asio::awaitable<void> {
        try {
            (void)co_await CorvaneServiceClient().send(CorvaneRequest::make<RequestKind::shutdown>({}), 10);
        } catch (const std::exception&) {
            // The wait for the processes decides.
        }
    };
    return environment;
}

// The frame holds its own copies: the seam that started it may be gone
// (with its library) before the refresh ends.
asio::awaitable<void> refreshStatusThroughPlane(std::weak_ptr<ControlPlane> plane, std::shared_ptr<LibraryCell> cell,
                                                double timeout)
{
    if (auto strong = plane.lock()) co_await strong->refreshServiceStatus(timeout);
    if (!cell->library) throw dispatch::cancellationError();
}

// The host network inventory of the library model while there is one; the
// frame holds its own copy of the cell.
asio::awaitable<void> refreshSnapshotThroughCell(std::shared_ptr<LibraryCell> cell)
{
    if (cell->library) co_await cell->library->refreshNetworkSnapshot();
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

asio::awaitable<void> registerHelperThroughCell(std::shared_ptr<LibraryCell> cell)
{
    (void)co_await registerAdminHelper(helperHooks(cell));
}

}  // namespace

void openVMBundle(const std::shared_ptr<LibraryCell>& cell, const std::filesystem::path& bundle)
{
    if (!cell->library) return;
    // Looked up only once the bootstrap (with its first load) has ended.
    cell->library->bootstrapIfNeeded([cell, bundle] {
        if (!cell->library || cell->library->selectRecordForBundle(bundle)) return;
        auto folder = bundle.lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();
        ui::ApplicationModel::shared().activate();
        ui::Alert alert;
        alert.style = ui::AlertStyle::warning;
        alert.messageText = "Import “" + folder.filename().string() + "”?";
        alert.informativeText =
            "This virtual machine isn’t in your library yet. Import it? It’s added with a new identity (id and "
            "MAC addresses) so it can’t collide with an existing VM, and without settings that reach outside it: "
            "shared folders, external disk images, USB devices and start at login are removed, and port forwards "
            "listen on this Mac only.";
        alert.buttonTitles = {"Import", "Cancel"};
        ui::beginSheet(alert, nullptr, [cell, bundle](ui::ModalResponse response) {
            if (response == ui::kAlertFirstButtonReturn && cell->library) cell->library->importVM(bundle);
        });
    });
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

std::unique_ptr<VMLibrary> makeLibrary(const std::shared_ptr<ControlPlane>& controlPlane,
                                       const std::shared_ptr<LibraryCell>& cell)
{
    VMLibrary::Environment environment;
    // What the service's events start runs on main-queue tasks of its own;
    // their failures are dropped.
    environment.refreshVMStates = [cell] {
        if (!cell->library) return;
        dispatch::spawn(dispatch::Queue::main(), cell->library->refreshVMStates());
    };
    environment.reloadLibrary = [cell](bool includeSnapshots) {
        if (!cell->library) return;
        dispatch::spawn(dispatch::Queue::main(), cell->library->reloadLibrary(includeSnapshots));
    };
    environment.now = [] { return Date::now(); };
    if (controlPlane) environment.bootstrap = controlPlane->bootstrapHook();
    connectControlPlane(environment, controlPlane, cell);
    environment.defaults = &platform::UserDefaults::standard();
    environment.needsEULAAcceptance = [] { return EULAView::needsAcceptance(platform::UserDefaults::standard()); };
    environment.loadStorageRegistry = [] { return StorageLocationStore::loadRegistry(); };
    environment.terminate = [] { ui::ApplicationModel::shared().terminate(0); };
    environment.exitProcess = &CorvaneApplication::exitProcess;
    environment.after = &after;
    environment.isApplicationActive = &applicationIsActive;
    environment.openLoginItems = [] { launchd::openSystemSettingsLoginItems(); };
    environment.log = [](std::string_view line) { controlPlaneLog(line); };
    environment.localServiceStatus = [](std::optional<std::string> lastError) {
        return CorvaneServiceClient().localStatus(std::move(lastError));
    };
    // ---- Lifecycle, configuration, disks and devices ----
    environment.yieldActivation = [](std::string_view bundle) {
        ui::ApplicationModel::shared().yieldActivation(std::string(bundle));
    };
    environment.presentAlert = [](const ui::Alert& alert, std::function<void(ui::ModalResponse)> answer) {
        ui::beginApplicationAlert(alert, std::move(answer));
    };
    // A changed configuration asks for its pre-start check again.
    environment.checkStart = [cell](const UUID& vmID) {
        if (!cell->library) return;
        dispatch::spawn(dispatch::Queue::main(), cell->library->checkStart(vmID));
    };

    // ---- Templates, copies, moves, the Trash, transfers and guest tools ----
    // "Import" in the open-bundle alert: copied into the default location.
    environment.importVM = [cell](const std::filesystem::path& bundle) {
        if (!cell->library) return;
        dispatch::spawn(dispatch::Queue::main(), cell->library->importVM(bundle, std::nullopt, false));
    };
    environment.revealInFileViewer = [](const std::filesystem::path& item) { ui::revealInFileViewer(item.string()); };
    // The guest tools' next-boot switch is saved as any configuration edit.
    environment.saveConfig = [cell](VMConfig edited) -> asio::awaitable<void> {
        if (cell->library) (void)co_await cell->library->updateConfig(std::move(edited));
    };

    // ---- Snapshots and the task history ----
    environment.refreshSnapshots = [cell](const UUID& vmID) {
        if (!cell->library) return;
        dispatch::spawn(dispatch::Queue::main(), cell->library->refreshSnapshots(vmID));
    };
    environment.snapshotFromPayload = [](const SnapshotSummaryPayload& payload) {
        return snapshotFromServicePayload(payload);
    };
    // Operations that end while the application is in the background are
    // announced by the process's one notifier.
    TaskNotifier::shared().setIsApplicationActive(&applicationIsActive);
    environment.notifyTaskFinished = [](const DurableOperationRecord& record) {
        TaskNotifier::shared().notifyFinished(record);
    };

    // ---- Storage locations and storage scanning ----
    // A reload after a location folder changed records its failure for the
    // control plane's retry.
    if (controlPlane) {
        std::weak_ptr<ControlPlane> storagePlane = controlPlane;
        environment.noteLibraryLoadFailure = [storagePlane](const std::string& description) {
            if (auto strong = storagePlane.lock()) strong->noteLibraryLoadFailure(description);
        };
    }
    // The connection routine makes the location folders; then which of them
    // are reachable is checked again.
    environment.ensureStorageLocationFolders = [ensure = std::move(environment.ensureStorageLocationFolders), cell] {
        if (ensure) ensure();
        if (cell->library) cell->library->refreshStorageReachability();
    };
    // Once the library is made: a watcher per location folder, the first
    // reachability check, and a scan of every location whenever the sidebar
    // enters the storage section.
    dispatch::Queue::main().post([cell] {
        if (cell->library) cell->library->startStorageMonitoring();
    });

    // ---- Networks and the firewall ----
    FirewallCoordinator::install(environment, [cell] { return cell->library; });
    environment.refreshNetworkSnapshot = [cell] {
        if (cell->library) dispatch::spawn(dispatch::Queue::main(), refreshSnapshotThroughCell(cell));
    };
    // The network host may not run (no VM on a custom network yet): the
    // reconcile's failure is dropped by the library.
    environment.reconcileNetworkHost = [] { (void)networking::NetworkHostSession::request("reconcile", {}, 20); };
    environment.networksChanged = [](std::optional<UUID> networkID) {
        if (networkID) runtime::forgetJoinedNetwork(*networkID);
    };

    // ---- Cloud images, installers and guest icons ----
    environment.refreshCloudImages = [cell] {
        if (cell->library) dispatch::spawn(dispatch::Queue::main(), refreshCloudImages(*cell->library));
    };
    // The menu-bar item's VM commands are the library's lifecycle actions,
    // each on a task of its own that shows its own failure.
    environment.menuBarVMAction = [cell](MenuBarVMAction action, const UUID& vmID) {
        if (!cell->library) return;
        VMLibrary& library = *cell->library;
        const auto task = [&]() -> asio::awaitable<void> {
            switch (action) {
            case MenuBarVMAction::start: return library.start(vmID, /*recovery=*/false);
            case MenuBarVMAction::openWindow: return library.openVMWindow(vmID);
            case MenuBarVMAction::pause: return library.pause(vmID);
            case MenuBarVMAction::suspend: return library.suspend(vmID);
            case MenuBarVMAction::stop: return library.stop(vmID);
            case MenuBarVMAction::resume: return library.resume(vmID);
            }
            return library.start(vmID, false);
        };
        dispatch::spawn(dispatch::Queue::main(), task());
    };
    environment.reconcileCloudImageTemplates = [cell] {
        if (cell->library) refreshCloudImagesIfTemplatesChanged(*cell->library);
    };
    // The bundle folders' icons, rendered once per change of a VM's icon.
    environment.decorateBundleIcons = [cell] {
        if (cell->library) BundleIconDecorator::decorateBundleIcons(*cell->library);
    };

    auto library = std::make_unique<VMLibrary>(std::move(environment));
    cell->library = library.get();
    if (controlPlane) controlPlane->attach(*library);
    return library;
}

DashboardHooks dashboardHooks(const std::shared_ptr<ControlPlane>& controlPlane, VMLibrary& library)
{
    DashboardHooks hooks;
    std::weak_ptr<ControlPlane> plane = controlPlane;
    const auto onPlane = [plane](asio::awaitable<void> (ControlPlane::*action)()) {
        return [plane, action] {
            if (const auto held = plane.lock())
                dispatch::spawn(dispatch::Queue::main(),
                                [](std::shared_ptr<ControlPlane> strong, auto member) -> asio::awaitable<void> {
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
    return [openWindow = std::move(openWindow)](VMLibrary& library, QWidget* parent) -> QWidget* {
        VMPageHooks page;
        page.snapshotBrowser = &makeSnapshotBrowserView;
        page.settingsEditor = &makeVMSettingsView;
        page.newSnapshotSheet = &makeNewSnapshotSheet;
        return makeVMDetailPage(library, std::move(page), openWindow, parent);
    };
}

MainWindowHooks makeWindowHooks(VMLibrary& library)
{
    MainWindowHooks hooks;
    hooks.recordAcceptance = [](const std::string& digest) {
        return EULAView::recordAcceptance(platform::UserDefaults::standard(), digest);
    };
    hooks.quit = &quitApplication;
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
            std::optional<AppLoginItem::State> state;
            std::string error;
            try {
                state = AppLoginItem::setEnabled(true);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            dispatch::Queue::main().post([done, state, error] { done(state, error); });
        });
    };
    hooks.makeCreateSheet = [&library](QWidget* window) { return makeCreateVMSheet(library, window); };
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

CorvaneApplication::CorvaneApplication()
    : cell_(std::make_shared<LibraryCell>()),
      controlPlane_(makeControlPlane(cell_)),
      library_(makeLibrary(controlPlane_, cell_)),
      statusItem_(makeStatusItemHolder())
{
    installUpdateController();
    ControlPlaneSetup::Hooks setupHooks;
    setupHooks.isAgentInstalled = [] { return ControlServiceLauncher::isAgentInstalled(); };
    setupHooks.jobState = [] { return ControlServiceLauncher::jobState(); };
    setupHooks.registerAgent = [] { return ControlServiceLauncher::registerAgent(); };
    setupHooks.reregister = [] { return ControlServiceLauncher::reregister(); };
    setupHooks.launchIfNeeded = [](bool settle) { return ControlServiceLauncher::launchIfNeeded(settle); };
    setupHooks.helperStatus = [] { return AdminHelperClient::daemonStatus(); };
    setupHooks.installCLILinkIfNeeded = [] { return AdminHelperClient::installCLILinkIfNeeded(); };
    setupHooks.registerAdminHelper = [cell = cell_] { return registerHelperThroughCell(cell); };
    setupHooks.systemUptime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    };
    setup_ = ControlPlaneSetup::create(controlPlane_, cell_, std::move(setupHooks));
    auto hooks = makeWindowHooks(*library_);
    std::weak_ptr<ControlPlaneSetup> setup = setup_;
    hooks.setup.beginControlPlaneSetup = [setup] {
        if (auto self = setup.lock()) self->begin();
    };
    hooks.setup.runControlPlaneSetup = [setup](bool force) {
        if (auto self = setup.lock()) self->retry(force);
    };
    // "Check Again" gives the runner 20 s to answer.
    // The dashboard's service panel acts through the control plane; each
    // action is a main-queue task of its own.
    hooks.dashboard = dashboardHooks(controlPlane_, *library_);
    hooks.setup.checkLocalNetworkAccess = [controlPlane = std::weak_ptr<ControlPlane>(controlPlane_)] {
        if (const auto plane = controlPlane.lock())
            dispatch::spawn(dispatch::Queue::main(),
                            [](std::shared_ptr<ControlPlane> held) -> asio::awaitable<void> {
                                co_await held->checkLocalNetworkAccess(20);
                            }(plane));
    };
    // The start-up task runs whenever the window's content is shown: at
    // start and at each reopening after a close.
    hooks.shown = [this] {
        if (started_) mainWindowTask();
    };
    // Every scene of the application has its windows here.
    windows_.declare(std::string(kVMWindowScene), vmWindowFactory(*library_));
    declareSceneWindows(windows_, *library_, controlPlane_, setup_);
    hooks.openWindow = [this](std::string_view sceneID, std::string_view value) { windows_.open(sceneID, value); };
    hooks.menu.canCheckForUpdates = [] { return UpdateController::shared().updater().canCheckForUpdates(); };
    hooks.menu.isCheckingForUpdates = [] { return UpdateController::shared().isCheckingForUpdates(); };
    hooks.menu.perform = [this](AppMenuAction action, const std::optional<UUID>& vmID) {
        AppCommandHooks commands;
        commands.restartService = [] { return ControlServiceLauncher::restart(); };
        commands.uninstall = Uninstaller::standardEnvironment();
        commands.terminate = [] { ui::ApplicationModel::shared().terminate(0); };
        performAppMenuAction(action, vmID, *library_, windows_, commands);
    };
    // The VM page opens windows through the registry too ("Runner Log").
    hooks.details.vmDetail = vmDetailPageFactory(hooks.openWindow);
    window_ = makeMainWindow(*library_, std::move(hooks));
    MenuBarController::shared().setStatusBar(menuBarStatusBar(statusItem_, window_.get()));
}

CorvaneApplication::~CorvaneApplication()
{
    windows_.closeAll();
    library_->observers().remove(observer_);
    MenuBarController::shared().reset();
    removeStatusItem(*statusItem_);
    cell_->library = nullptr;
    controlPlane_->detach();
}

void CorvaneApplication::start()
{
    // The start-up task is keyed on the agreement's state: it runs again
    // whenever that changes.
    observer_ = library_->observers().add([this](VMLibrary::Field field) {
        if (field != VMLibrary::Field::needsEULAAcceptance) return;
        dispatch::Queue::main().post([this] { mainWindowTask(); });
    });
    started_ = true;
    // Showing the content runs the start-up task.
    window_->show();
}

void CorvaneApplication::reopen()
{
    // A window that was closed shows its content again, which runs the
    // start-up task again; an open one only comes to the front.
    window_->activate();
}

void CorvaneApplication::mainWindowTask()
{
    // A login launch is acted on at most once, even when this run stops at
    // the agreement.
    const bool loginLaunch = AppLoginItem::openedAsLoginItem;
    AppLoginItem::openedAsLoginItem = false;
    if (library_->needsEULAAcceptance()) return;
    if (!AppRelocationGuard::isTranslocated()) {
        continueStartup(cell_, loginLaunch);
        return;
    }
    // A translocated copy: the guard deals with it and this instance ends.
    dispatch::spawn(dispatch::Queue::main(), guardThenContinue(cell_, loginLaunch));
}

asio::awaitable<void> CorvaneApplication::guardThenContinue(std::shared_ptr<LibraryCell> cell, bool loginLaunch)
{
    if (co_await AppRelocationGuard::run(relocationEnvironment(cell))) co_return;
    continueStartup(cell, loginLaunch);
}

void CorvaneApplication::continueStartup(const std::shared_ptr<LibraryCell>& cell, bool loginLaunch)
{
    auto* library = cell->library;
    if (!library) return;
    library->setLaunchGateCleared(true);
    // The update controller asks, before a relaunch, which VMs are suspended.
    UpdateController::shared().setSuspendedVMNames([cell] {
        std::vector<std::string> names;
        if (const auto* held = cell->library)
            for (const auto& record : held->records())
                if (!record.config.isTemplate && record.state == runtime::VMRuntimeState::suspended)
                    names.push_back(record.config.name);
        return names;
    });
    const auto opened = std::exchange(library->pendingOpenURLs, {});
    for (const auto& bundle : opened) openVMBundle(cell, bundle);
    auto& menuBar = MenuBarController::shared();
    menuBar.attach(menuBarLibrary(cell));
    // A login launch goes to the menu-bar item, not the window. Where the
    // desktop has no tray there is no item to come back through, so the
    // window stays.
    if (loginLaunch && menuBar.isMenuBarExtraEnabled() && menuBar.hasStatusItem()) hideApplication();
    library->bootstrapIfNeeded([] { startHelperTasks(); });
}

void CorvaneApplication::openBundles(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        if (library_->launchGateCleared()) openVMBundle(cell_, path);
        else library_->pendingOpenURLs.emplace_back(path);
    }
}

void CorvaneApplication::exitProcess(int status)
{
    std::fflush(nullptr);
    ::_exit(status);
}

int corvaneMain(int argc, char** argv)
{
    // The window mostly sleeps and changes a little at a time. Before any
    // thread starts: it sets the environment.
    ui::preferPlainWindowTransfers();
    std::signal(SIGPIPE, SIG_IGN);
    platform::UserDefaults::standard().remove(kLeftoverPasswordKey);
    AppLoginItem::detectLoginLaunch(argc, argv);
    // One instance per user: a later launch hands its bundles to the first
    // and ends.
    std::vector<std::string> bundles;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.ends_with(".corvane") || argument.ends_with(".corvane/")) bundles.push_back(argument);
    }
    auto running = std::make_shared<CorvaneApplication*>(nullptr);
    const auto instance = SingleInstance::claim(bundles, [running](std::vector<std::string> paths) {
        if (!*running) return;
        (*running)->openBundles(paths);
        ui::ApplicationModel::shared().activate();
        (*running)->reopen();
    });
    if (!instance) return 0;
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
    auto& model = ui::ApplicationModel::shared();
    model.onTerminate = [](int status) { dispatch::stopMainLoop(status); };

    CorvaneApplication application;
    *running = &application;
    application.openBundles(bundles);
    application.start();
    const int status = dispatch::runMainLoop();
    *running = nullptr;
    ui::destroyApplication();
    return status;
}

}  // namespace corvane::app
