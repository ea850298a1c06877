// The application's library model in the program: every seam of its
// environment filled (the control plane's, the desktop's, the service's,
// the network host's), and the bundles the system hands in.
#include "app/main/app_assembly.h"

#include "app/controlplane/control_plane.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/cloud_image_actions.h"
#include "app/library/menu_bar.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly_parts.h"
#include "app/main/service_refresh.h"
#include "app/networks/firewall_coordinator.h"
#include "app/networks/host_network_changes.h"
#include "app/networks/widgets/bundle_icons.h"
#include "app/shell/eula_agreement.h"
#include "app/shell/task_notifier.h"
#include "models/config/config_mutation_impact.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/sheet.h"
#include "runner/runtime/custom_network_attach.h"
#include "service/networking/network_host_client.h"

namespace corvane::app {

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

std::unique_ptr<VMLibrary> makeLibrary(const std::shared_ptr<ControlPlane>& controlPlane,
                                       const std::shared_ptr<LibraryCell>& cell)
{
    VMLibrary::Environment environment;
    // What the service's events start runs on main-queue tasks of its own;
    // their failures are dropped.
    // Every state event asks for all states again a moment later, and the
    // service's first events hold the state of every VM: 10,000 of them in a
    // large library made as many `list` requests, each listing every VM,
    // which kept the service from answering the next start for half a
    // minute. Merged, they make one or two.
    environment.refreshVMStates = [cell] {
        if (!cell->library) return;
        dispatch::spawn(dispatch::Queue::main(), cell->library->refreshVMStatesMerged());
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
    environment.after = &afterOnMain;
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
    // Operations that end while the application is in the background are
    // announced by the process's one notifier; an end the user cleared from
    // the task pane stays quiet when the service replays it.
    TaskNotifier::shared().setIsApplicationActive(&applicationIsActive);
    TaskNotifier::shared().setIsCleared([cell](const DurableOperationRecord& record) {
        return cell->library && cell->library->taskCenter().isHiddenByClear(TaskRecord::initFromActivityEvent(record));
    });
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
    environment.networkChangeStamp = [] { return std::optional(hostNetworkChangeStamp()); };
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
    environment.decorateBundleIcons = [cell, decorations = std::shared_ptr<BundleIconDecorator::Decorations>()]() mutable {
        if (!cell->library) return;
        if (!decorations) decorations = std::make_shared<BundleIconDecorator::Decorations>(cell->library->defaults());
        decorations->decorate(cell->library->records());
    };

    auto library = std::make_unique<VMLibrary>(std::move(environment));
    cell->library = library.get();
    if (controlPlane) controlPlane->attach(*library);
    return library;
}

}  // namespace corvane::app
