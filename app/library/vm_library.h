// The application's one model: the live library of VMs and templates, the
// selection, the error queue, the ordering, and the state of the connection
// to the background service that the main window shows. Main queue only;
// every observed field notifies its observers only when an assignment
// changes it (the exceptions say so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/event_subscriber.h"
#include "app/shell/local_network_access.h"
#include "app/shell/service_client.h"
#include "app/tasks/operation_progress.h"
#include "app/tasks/task_center.h"
#include "base/coding_fwd.h"
#include "base/observer_list.h"
#include "base/uuid.h"
#include "models/config/config_mutation_impact.h"
#include "models/config/vm_config.h"
#include "models/disks/disk_attachment.h"
#include "models/networks/custom_network_config.h"
#include "models/storage/storage_location.h"
#include "platform/ui/models/alert.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/runtime/run_state.h"
#include "protocol/records/service_event.h"
#include "runner/runtime/snapshot.h"

namespace corvane::platform {
class UserDefaults;
}
namespace corvane::runtime {
class VMStore;
}

namespace corvane::app {

enum class SidebarCategory { vms, templates, storage, networks };
enum class VMDetailTab { overview, snapshots, settings };
enum class SettingsTab { general, setup, updates };
enum class ControlPlaneConnectionPhase { connecting, connected, unavailable };

// The setup sheet's phase; `failed` carries its message.
struct ControlPlaneSetupPhase {
    enum class Kind { failed, registering, needsApproval, stuck, ready, removed };
    Kind kind = Kind::registering;
    std::string message;

    static ControlPlaneSetupPhase failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static ControlPlaneSetupPhase of(Kind kind) { return {kind, {}}; }
    friend bool operator==(const ControlPlaneSetupPhase& a, const ControlPlaneSetupPhase& b)
    {
        return a.kind == b.kind && (a.kind != Kind::failed || a.message == b.message);
    }
};

struct LibraryNotice {
    std::string title;
    std::string message;
    friend bool operator==(const LibraryNotice&, const LibraryNotice&) = default;
};

struct PostInstallPrompt {
    UUID vmID;
    std::string vmName;
    std::string installerPath;
    friend bool operator==(const PostInstallPrompt&, const PostInstallPrompt&) = default;
};

// One VM or template as the service last listed it.
struct LibraryRecord {
    VMConfig config;
    runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped;
    std::vector<runtime::Snapshot> snapshots;
    std::optional<std::int64_t> runnerPID;
    std::optional<Date> runnerStartedAt;
    std::optional<std::string> runnerVersion;
    std::optional<std::string> bundlePath;
    std::optional<AgentProvisioningStatus> provisioning;
    std::vector<AutoPortForward> autoForwards;
    std::optional<RestoreFailurePayload> restoreFailure;
    std::optional<std::int64_t> diskLayers;
    std::optional<std::uint64_t> reclaimableLayerBytes;

    const UUID& id() const { return config.id; }
    CORVANE_RECORD(LibraryRecord)
};

// The user-defaults keys of the ordering and the sidebar.
inline constexpr std::string_view kSidebarCategoryKey = "Corvane.sidebarCategory";
inline constexpr std::string_view kVMOrderKey = "Corvane.vmOrder";
inline constexpr std::string_view kTemplateOrderKey = "Corvane.templateOrder";

class VMLibrary {
public:
    enum class Field {
        records, loadIssues, libraryLoadError, isRefreshingLibrary, libraryRefreshDepth, activeOperations,
        sidebarCategory, selectedVMID, selectedTemplateID, selectedNetworkID, selectedStorageLocationID,
        vmDetailTab, settingsTab, pendingTaskHistorySelection, pendingSnapshotWindowVMID, presentCreateSheet,
        postInstallPrompt, currentError, pendingErrors, lastNotice, vmOrder, templateOrder, storageLocations,
        defaultStorageLocationID, connectionPhase, serviceIsStarting, serviceWasReachable, store,
        latestVMStateEventSequence, needsEULAAcceptance, launchGateCleared, restartedStaleService,
        deferredStaleRestart, reregisteredUnlaunchableService, reregisteredRelocatedService,
        deferredRelocatedReregister, presentControlPlaneSetup, controlPlaneSetupActive,
        controlPlaneSetupIsRepair, controlPlaneSetupPhase, controlPlaneSetupRun, adminHelperWasEnabled,
        serviceStatus, localNetworkApp, localNetworkRunner, localNetworkChecking, customNetworks, guestNetworks,

        // ---- Lifecycle, configuration, disks and devices ----
        startIssues, lastConfigMutationImpact,

        // ---- Templates, copies, moves, the Trash, transfers and guest tools ----

        // ---- Snapshots and the task history ----

        // ---- Storage locations and storage scanning ----

        // ---- Networks and the firewall ----

        // ---- Cloud images, installers and guest icons ----
    };

    // What the library needs of the world below it, filled by the program's
    // assembly (tests give their own).
    struct Environment {
        platform::UserDefaults* defaults = nullptr;  // the standard domain when none
        // Whether the agreement gate has to be shown.
        std::function<bool()> needsEULAAcceptance;
        // The registered storage locations.
        std::function<StorageLocationRegistry()> loadStorageRegistry;
        // Asks the application to terminate; ends the process with `status`.
        std::function<void()> terminate;
        std::function<void(int status)> exitProcess;
        // Runs `work` on the main queue after `seconds`.
        std::function<void(double seconds, std::function<void()> work)> after;
        // Refreshes the host network inventory (a task of its own).
        std::function<void()> refreshNetworkSnapshot;
        // Whether the application is the active one.
        std::function<bool()> isApplicationActive;
        // Opens System Settings at Login Items.
        std::function<void()> openLoginItems;
        // One line of the control-plane log.
        std::function<void(std::string_view)> log;
        // The control-plane bootstrap, started once; it calls `done` when it
        // has ended (the service answered and the library loaded, or not).
        std::function<void(std::function<void()> done)> bootstrap;
        // What applying the service's events starts (each on a task of its
        // own; the library does not wait for them).
        std::function<void()> refreshVMStates;
        std::function<void(bool includeSnapshots)> reloadLibrary;
        // The control plane's status refresh with that time-out and its
        // creation of the storage locations' folders; a detached control
        // plane ends the refresh as a cancellation.
        std::function<asio::awaitable<void>(double timeout)> refreshServiceStatus;
        std::function<void()> ensureStorageLocationFolders;
        // Imports the bundle at that path into the default storage location,
        // copied, with its own progress and messages.
        std::function<void(const std::filesystem::path& bundle)> importVM;
        std::function<void(const UUID& vmID)> refreshSnapshots;
        std::function<void(const UUID& vmID)> checkStart;
        std::function<void(const UUID& vmID)> markBootedOnce;
        // networks.json changed; the network's id when the event named one.
        std::function<void(std::optional<UUID> networkID)> networksChanged;
        std::function<void()> refreshFirewallStatuses;
        // A durable operation changed (the task-end notification decides).
        std::function<void(const DurableOperationRecord&)> notifyTaskFinished;
        std::function<Date()> now;
        // The service's client for the library loads (none: the default one).
        std::optional<CorvaneServiceClient> client;
        // Run after every applied load: the bundle icons and the cloud-image
        // template check.
        std::function<void()> decorateBundleIcons;
        std::function<void()> reconcileCloudImageTemplates;
        // The status before the service has answered.
        std::function<CorvaneServiceStatus(std::optional<std::string> lastError)> localServiceStatus;

        // ---- Lifecycle, configuration, disks and devices ----
        // Hands the application's activation to the application of that
        // bundle identifier, so that its window may come to the front.
        std::function<void(std::string_view bundleIdentifier)> yieldActivation;
        // Shows an alert as a sheet on the key window, else on the main
        // window, else (the application brought to the front) application-
        // modal; `answer` gets the chosen button's response once.
        std::function<void(const ui::Alert& alert, std::function<void(ui::ModalResponse)> answer)> presentAlert;

        // ---- Templates, copies, moves, the Trash, transfers and guest tools ----

        // ---- Snapshots and the task history ----

        // ---- Storage locations and storage scanning ----

        // ---- Networks and the firewall ----

        // ---- Cloud images, installers and guest icons ----
    };

    explicit VMLibrary(Environment environment);
    ~VMLibrary();
    VMLibrary(const VMLibrary&) = delete;
    VMLibrary& operator=(const VMLibrary&) = delete;

    ObserverList<Field>& observers() { return observers_; }
    TaskCenter& taskCenter() { return *taskCenter_; }
    platform::UserDefaults& defaults() { return *defaults_; }

    // ---- Library contents ----------------------------------------------------
    const std::vector<LibraryRecord>& records() const { return records_; }
    void setRecords(std::vector<LibraryRecord> value);
    // One record changed in place: notifies every time.
    void updateRecord(const UUID& id, const std::function<void(LibraryRecord&)>& change);
    const std::vector<LibraryLoadIssuePayload>& loadIssues() const { return loadIssues_; }
    void setLoadIssues(std::vector<LibraryLoadIssuePayload> value);
    const std::optional<std::string>& libraryLoadError() const { return libraryLoadError_; }
    void setLibraryLoadError(std::optional<std::string> value);
    bool isRefreshingLibrary() const { return isRefreshingLibrary_; }
    void setIsRefreshingLibrary(bool value);
    int libraryRefreshDepth() const { return libraryRefreshDepth_; }
    void setLibraryRefreshDepth(int value);
    const std::vector<std::shared_ptr<VMOperationProgress>>& activeOperations() const { return activeOperations_; }
    // Notifies on every call.
    void setActiveOperations(std::vector<std::shared_ptr<VMOperationProgress>> value);

    // The first record of that id.
    std::optional<LibraryRecord> record(const UUID& id) const;
    // The VM's bundle folder, without touching the disk.
    std::optional<std::filesystem::path> bundleURL(const UUID& id) const;
    // The first record whose bundle path, `.` and `..` resolved and read as
    // a folder, is `bundle` read the same way.
    std::optional<LibraryRecord> recordForBundle(const std::filesystem::path& bundle) const;
    // Shows the record of that bundle: a template in the templates category,
    // a VM in the VMs category. False when no record has that bundle.
    bool selectRecordForBundle(const std::filesystem::path& bundle);

    // ---- Selection, navigation and messages ----------------------------------
    SidebarCategory sidebarCategory() const { return sidebarCategory_; }
    // Writes the default on every call; entering networks refreshes the
    // network inventory.
    void setSidebarCategory(SidebarCategory value);
    const std::optional<UUID>& selectedVMID() const { return selectedVMID_; }
    void setSelectedVMID(std::optional<UUID> value);
    const std::optional<UUID>& selectedTemplateID() const { return selectedTemplateID_; }
    void setSelectedTemplateID(std::optional<UUID> value);
    const std::optional<std::string>& selectedNetworkID() const { return selectedNetworkID_; }
    void setSelectedNetworkID(std::optional<std::string> value);
    const std::optional<UUID>& selectedStorageLocationID() const { return selectedStorageLocationID_; }
    void setSelectedStorageLocationID(std::optional<UUID> value);
    VMDetailTab vmDetailTab() const { return vmDetailTab_; }
    void setVMDetailTab(VMDetailTab value);
    SettingsTab settingsTab() const { return settingsTab_; }
    void setSettingsTab(SettingsTab value);
    const std::optional<UUID>& pendingTaskHistorySelection() const { return pendingTaskHistorySelection_; }
    void setPendingTaskHistorySelection(std::optional<UUID> value);
    const std::optional<UUID>& pendingSnapshotWindowVMID() const { return pendingSnapshotWindowVMID_; }
    void setPendingSnapshotWindowVMID(std::optional<UUID> value);
    bool presentCreateSheet() const { return presentCreateSheet_; }
    void setPresentCreateSheet(bool value);
    const std::optional<PostInstallPrompt>& postInstallPrompt() const { return postInstallPrompt_; }
    void setPostInstallPrompt(std::optional<PostInstallPrompt> value);
    const std::optional<std::string>& currentError() const { return currentError_; }
    const std::vector<std::string>& pendingErrors() const { return pendingErrors_; }
    const std::optional<LibraryNotice>& lastNotice() const { return lastNotice_; }
    void setLastNotice(std::optional<LibraryNotice> value);

    // Shows a message, queues it behind the one shown, or with none
    // dismisses the shown one and brings up the next.
    void presentError(std::optional<std::string> message);

    // ---- Ordering -------------------------------------------------------------
    const std::vector<UUID>& vmOrder() const { return vmOrder_; }
    void setVMOrder(std::vector<UUID> value);
    const std::vector<UUID>& templateOrder() const { return templateOrder_; }
    void setTemplateOrder(std::vector<UUID> value);
    std::vector<LibraryRecord> orderedVMs() const;
    std::vector<LibraryRecord> orderedTemplates() const;
    // Moves the rows at `offsets` to stand before the row at `destination`.
    void moveVMs(const std::set<std::size_t>& offsets, std::size_t destination);
    void moveTemplates(const std::set<std::size_t>& offsets, std::size_t destination);
    void moveInVMOrder(const UUID& id);
    void moveInTemplateOrder(const UUID& id);
    void removeFromVMOrder(const UUID& id);
    void removeFromTemplateOrder(const UUID& id);
    // Puts records the orders don't know at the top, newest first.
    void reconcileOrders();

    static std::vector<UUID> loadIDList(platform::UserDefaults& defaults, std::string_view key);
    static void saveIDList(platform::UserDefaults& defaults, const std::vector<UUID>& ids, std::string_view key);
    static std::vector<LibraryRecord> orderRecords(const std::vector<LibraryRecord>& records,
                                                   const std::vector<UUID>& order);

    // ---- Storage locations ----------------------------------------------------
    const std::vector<StorageLocation>& storageLocations() const { return storageLocations_; }
    void setStorageLocations(std::vector<StorageLocation> value);
    const UUID& defaultStorageLocationID() const { return defaultStorageLocationID_; }
    void setDefaultStorageLocationID(UUID value);

    // ---- Service connection ---------------------------------------------------
    const CorvaneServiceStatus& serviceStatus() const { return serviceStatus_; }
    // Notifies only when a field differs.
    void setServiceStatus(CorvaneServiceStatus value);
    ControlPlaneConnectionPhase connectionPhase() const { return connectionPhase_; }
    void setConnectionPhase(ControlPlaneConnectionPhase value);
    bool serviceIsStarting() const { return serviceIsStarting_; }
    void setServiceIsStarting(bool value);
    bool serviceWasReachable() const { return serviceWasReachable_; }
    void setServiceWasReachable(bool value);
    const std::shared_ptr<runtime::VMStore>& store() const { return store_; }
    void setStore(std::shared_ptr<runtime::VMStore> value);

    // ---- Library loading -------------------------------------------------------
    // One `library` request (30 s) applied unless a later load was applied
    // first. Throws the client's transport errors unchanged, and VMError
    // serviceFailed for a reply it can't use.
    asio::awaitable<void> reloadLibrary(bool includeSnapshots);
    // The run state of every record from the `list` request; nothing changes
    // when it fails.
    asio::awaitable<void> refreshVMStates();
    // The status afresh (30 s); when the service answers, the setup sheet
    // closes unless a first-run setup holds it, and a service that didn't
    // answer before (or an empty library) gets its storage folders and a load
    // with snapshots. Only a cancellation comes out.
    asio::awaitable<void> refreshConnection();
    // Bracket every load; `isRefreshingLibrary` holds while one is out.
    void beginLibraryRefresh();
    void endLibraryRefresh();
    const CorvaneServiceClient& client() const { return client_; }

    // ---- Support routines ---------------------------------------------------------
    // The service's configuration after a change replaces its record's;
    // false when it doesn't read or its VM is no longer listed.
    bool applyConfigMutationResult(const JSONValue& config);
    struct NetworkUpsert {
        bool changed = false;
        bool appended = false;
        CustomNetworkConfig stored;
    };
    // Replaces the network of that id (keeping its live serialization) or
    // appends it; `changed` compares without the serialization.
    static NetworkUpsert upsertCustomNetwork(std::vector<CustomNetworkConfig>& networks, const UUID& id,
                                             const CustomNetworkConfig& compared, CustomNetworkConfig stored);
    static void removeCustomNetwork(std::vector<CustomNetworkConfig>& networks, const UUID& id);
    // Attached to that custom network, by the primary adapter or another.
    static bool recordUsesNetwork(const LibraryRecord& record, const UUID& networkID);
    // Drops that VM's finished entries, then appends the new one.
    void trackOperationProgress(std::shared_ptr<VMOperationProgress> progress);
    // One entry in the service's task history (30 s); failures dropped.
    asio::awaitable<void> recordActivity(DurableOperationKind kind, std::string title,
                                         std::optional<std::string> detail, std::optional<std::string> failed);

    // ---- Networks ----------------------------------------------------------------
    const std::vector<CustomNetworkConfig>& customNetworks() const { return customNetworks_; }
    void setCustomNetworks(std::vector<CustomNetworkConfig> value);
    // Reads networks.json (without its lock): none when it can't be read.
    void reloadCustomNetworks();
    const std::map<UUID, VMGuestNetworkPayload>& guestNetworks() const { return guestNetworks_; }
    void setGuestNetworks(std::map<UUID, VMGuestNetworkPayload> value);

    // ---- Library loading bookkeeping ------------------------------------------
    std::uint64_t reloadRequestGeneration = 0;
    std::uint64_t reloadAppliedGeneration = 0;
    std::map<UUID, std::uint64_t> snapshotRefreshRequestGeneration;
    std::map<UUID, std::uint64_t> snapshotRefreshAppliedGeneration;
    const std::map<UUID, std::uint64_t>& latestVMStateEventSequence() const { return latestVMStateEventSequence_; }
    // One entry written in place: notifies every time.
    void setLatestVMStateEventSequence(const UUID& id, std::uint64_t sequence);
    void clearLatestVMStateEventSequences();
    bool libraryLoaded = false;
    std::optional<Date> nextLibraryRetryAt;
    double libraryRetryDelay = 5.0;
    bool cloudImagesRefreshDeferred = false;
    std::optional<Date> lastNetworkSnapshotAt;

    // ---- Local Network consent -------------------------------------------------
    LocalNetworkAccess::State localNetworkApp() const { return localNetworkApp_; }
    void setLocalNetworkApp(LocalNetworkAccess::State value);
    LocalNetworkAccess::State localNetworkRunner() const { return localNetworkRunner_; }
    void setLocalNetworkRunner(LocalNetworkAccess::State value);
    bool localNetworkChecking() const { return localNetworkChecking_; }
    void setLocalNetworkChecking(bool value);

    // ---- Start-up, agreement and setup ----------------------------------------
    bool needsEULAAcceptance() const { return needsEULAAcceptance_; }
    void setNeedsEULAAcceptance(bool value);
    bool launchGateCleared() const { return launchGateCleared_; }
    void setLaunchGateCleared(bool value);
    // Bundles the application was asked to open before the gate cleared.
    std::vector<std::filesystem::path> pendingOpenURLs;
    bool restartedStaleService() const { return restartedStaleService_; }
    void setRestartedStaleService(bool value);
    bool deferredStaleRestart() const { return deferredStaleRestart_; }
    void setDeferredStaleRestart(bool value);
    bool reregisteredUnlaunchableService() const { return reregisteredUnlaunchableService_; }
    void setReregisteredUnlaunchableService(bool value);
    bool reregisteredRelocatedService() const { return reregisteredRelocatedService_; }
    void setReregisteredRelocatedService(bool value);
    bool deferredRelocatedReregister() const { return deferredRelocatedReregister_; }
    void setDeferredRelocatedReregister(bool value);
    bool presentControlPlaneSetup() const { return presentControlPlaneSetup_; }
    void setPresentControlPlaneSetup(bool value);
    bool controlPlaneSetupActive() const { return controlPlaneSetupActive_; }
    void setControlPlaneSetupActive(bool value);
    bool controlPlaneSetupIsRepair() const { return controlPlaneSetupIsRepair_; }
    void setControlPlaneSetupIsRepair(bool value);
    const ControlPlaneSetupPhase& controlPlaneSetupPhase() const { return controlPlaneSetupPhase_; }
    void setControlPlaneSetupPhase(ControlPlaneSetupPhase value);
    const UUID& controlPlaneSetupRun() const { return controlPlaneSetupRun_; }
    void setControlPlaneSetupRun(UUID value);
    bool openedLoginItemsForApproval = false;
    bool openedLoginItemsForStuck = false;
    bool controlPlaneSetupOnScreen = false;
    bool adminHelperWasEnabled() const { return adminHelperWasEnabled_; }
    void setAdminHelperWasEnabled(bool value);

    // The running setup run, cancelled by a reset; at most one.
    std::function<void()> cancelControlPlaneSetupTask;
    // Back to a fresh setup: the run is cancelled and a new one named.
    void resetControlPlaneSetup();
    // Closes the sheet; a running setup goes on.
    void dismissControlPlaneSetup();
    // Sends the user to Login Items once per cause while the sheet waits
    // there, the assistant is on screen and the application is active.
    void openLoginItemsSettings();

    // Starts the bootstrap once; `then` runs when it has ended (at once when
    // it ended before). Every caller awaits the same single bootstrap.
    void bootstrapIfNeeded(std::function<void()> then = nullptr);
    // The import of a bundle not yet in the library (nothing without the seam).
    void importVM(const std::filesystem::path& bundle) const;
    bool bootstrapEnded() const { return bootstrapEnded_; }

    // ---- Service events -------------------------------------------------------
    // Takes the subscriber's events one at a time, in arrival order, until
    // the task is cancelled.
    asio::awaitable<void> runEventLoop(std::shared_ptr<CorvaneEventSubscriber> subscriber);
    // Applies one event of the service by its kind; other kinds are dropped.
    void applyServiceEvent(const ServiceEvent& event);
    void applyTransferProgress(const ServiceEvent& event);
    void applyGuestReport(const ServiceEvent& event);
    // The one writer of a record's run state (always an observed change);
    // a Linux VM that stops after its first run with its installer still
    // attached raises the post-install prompt once.
    void setRecordState(const UUID& vmID, runtime::VMRuntimeState state);
    // The progress entry following that durable operation (the last added).
    std::shared_ptr<VMOperationProgress> operationProgress(const std::optional<UUID>& operationID) const;

    // Declining the agreement: the gate stays, the application is asked to
    // terminate, and 0.4 s later the process ends with status 0 whatever
    // became of that request.
    void declineEULA();

    // ---- Lifecycle, configuration, disks and devices ----
    // Whether a VM in that state has, or is about to have, a running guest.
    static bool isLiveState(runtime::VMRuntimeState state);

    // Every action below names its VM by id and sends the service one request
    // with the action's time-out; failures end in one message through
    // presentError (the quiet ones say so), nothing is thrown.

    // The reasons per VM why it can't start now, as the last answered
    // pre-start check gave them.
    const std::map<UUID, std::vector<std::string>>& startIssues() const { return startIssues_; }
    // `checkStart` (10 s): the VM's issues, stored under its id; empty
    // without sending for a template or an unknown id, empty and nothing
    // stored when the check can't be made.
    asio::awaitable<std::vector<std::string>> checkStart(UUID vmID);
    // A template is refused, pre-start issues are shown instead of sending,
    // then the activation goes to the runner and `start` (60 s) is sent.
    asio::awaitable<void> start(UUID vmID, bool recovery = false);
    asio::awaitable<void> openVMWindow(UUID vmID);
    // stop (30 s, `stopping` first), suspend (90 s, `suspending`, then
    // `suspended`), resume (60 s, `resuming`, then `running`): a failure
    // reloads before its message; the settled states are refreshed from the
    // service 0.75 s later.
    asio::awaitable<void> stop(UUID vmID);
    asio::awaitable<void> suspend(UUID vmID);
    asio::awaitable<void> resume(UUID vmID);
    asio::awaitable<void> restart(UUID vmID);
    asio::awaitable<void> pause(UUID vmID);

    // An action that destroys what can't be brought back, asked for first.
    struct DestructiveAction {
        enum class Kind { powerOff, discardSavedState };
        Kind kind = Kind::powerOff;
        UUID vmID;
        std::string vmName;
        friend bool operator==(const DestructiveAction&, const DestructiveAction&) = default;
    };
    void askPowerOff(const UUID& vmID) { askDestructiveAction(vmID, DestructiveAction::Kind::powerOff); }
    void askDiscardSavedState(const UUID& vmID) { askDestructiveAction(vmID, DestructiveAction::Kind::discardSavedState); }
    // The views' names for the same questions.
    void requestPowerOff(const UUID& vmID) { askPowerOff(vmID); }
    void requestDiscardSavedState(const UUID& vmID) { askDiscardSavedState(vmID); }
    // Nothing for an unknown id.
    void askDestructiveAction(const UUID& vmID, DestructiveAction::Kind kind);
    // Shows the warning; only its first button starts the action, in a task
    // of its own.
    void confirmDestructiveAction(DestructiveAction action);
    static ui::Alert destructiveActionAlert(const DestructiveAction& action);
    asio::awaitable<void> performDestructiveAction(DestructiveAction action);
    // powerOff (30 s): `stopping` first, `stopped` after and a state refresh
    // 0.75 s later; a failure reloads before its message.
    asio::awaitable<void> powerOff(UUID vmID);
    // discardSavedState (30 s), then a reload.
    asio::awaitable<void> discardSavedState(UUID vmID);

    // Saves an edited configuration: `updateConfigMerge` against the base
    // (the given one, else the record's), `updateConfig` without one (30 s).
    // The impact of the saved change, none when it wasn't saved or its reply
    // couldn't be read.
    asio::awaitable<std::optional<ConfigMutationImpact>> updateConfig(VMConfig edited,
                                                                      std::optional<VMConfig> base = std::nullopt);
    // The impact of the last change the service accepted.
    const std::optional<ConfigMutationImpact>& lastConfigMutationImpact() const { return lastConfigMutationImpact_; }
    void setLastConfigMutationImpact(std::optional<ConfigMutationImpact> value);

    // Disks and installer images, sent for any id; a reload follows success.
    asio::awaitable<void> addDisk(UUID vmID, std::uint64_t sizeGB, DiskFormat format);
    asio::awaitable<void> convertDiskToASIF(UUID vmID, std::string fileName);  // 3600 s
    asio::awaitable<void> removeDisk(UUID vmID, UUID diskID);
    asio::awaitable<void> expandDisk(UUID vmID, std::string fileName, std::uint64_t newSizeGB);
    asio::awaitable<void> attachISO(UUID vmID, std::string path);
    asio::awaitable<void> detachISO(UUID vmID);

    // Devices of a running VM, answered by its runner (30 s each). The status
    // and the USB list are quiet: any failure gives none.
    asio::awaitable<std::optional<std::int64_t>> memoryBalloonStatus(UUID vmID);
    asio::awaitable<std::optional<std::int64_t>> setMemoryBalloonTarget(UUID vmID, std::uint64_t targetMemoryMB);
    using USBDevice = JSONValue::Object;
    asio::awaitable<std::vector<USBDevice>> listUSB(UUID vmID);
    asio::awaitable<void> attachUSBMassStorage(UUID vmID, std::string path);
    asio::awaitable<void> detachUSB(UUID vmID, std::string uuid);

    // The host network inventory again: always while a VM is live or the
    // networks section is shown, else at most once a minute.
    asio::awaitable<void> refreshNetworkSnapshotIfStale();
    // Whether each network adapter of a live VM is connected, in the
    // runner's order (10 s); empty, quietly, on any failure.
    asio::awaitable<std::vector<bool>> networkAttachmentStates(UUID vmID);
    // The VM's NVRAM variables, or the failure's description; shows nothing.
    struct NVRAMVariablesResult {
        std::vector<NVRAMVariable> variables;
        std::optional<std::string> error;
    };
    asio::awaitable<NVRAMVariablesResult> nvramVariables(UUID vmID);
    // Sets (or, without a value, removes) one variable; the variables after
    // the change, none once a failure was shown.
    asio::awaitable<std::optional<std::vector<NVRAMVariable>>> setNVRAMVariable(UUID vmID, std::string name,
                                                                               std::optional<std::string> value);

    // ---- Templates, copies, moves, the Trash, transfers and guest tools ----

    // ---- Snapshots and the task history ----

    // ---- Storage locations and storage scanning ----

    // ---- Networks and the firewall ----

    // ---- Cloud images, installers and guest icons ----

private:
    template <class T>
    void assign(T& stored, T value, Field field);
    std::vector<LibraryRecord> recordsWhere(bool templates) const;
    void saveVMOrder();
    void saveTemplateOrder();

    Environment environment_;
    platform::UserDefaults* defaults_;
    ObserverList<Field> observers_;

    std::vector<LibraryRecord> records_;
    std::vector<LibraryLoadIssuePayload> loadIssues_;
    std::optional<std::string> libraryLoadError_;
    bool isRefreshingLibrary_ = false;
    int libraryRefreshDepth_ = 0;
    std::vector<std::shared_ptr<VMOperationProgress>> activeOperations_;

    SidebarCategory sidebarCategory_ = SidebarCategory::vms;
    std::optional<UUID> selectedVMID_;
    std::optional<UUID> selectedTemplateID_;
    std::optional<std::string> selectedNetworkID_;
    std::optional<UUID> selectedStorageLocationID_;
    VMDetailTab vmDetailTab_ = VMDetailTab::overview;
    SettingsTab settingsTab_ = SettingsTab::general;
    std::optional<UUID> pendingTaskHistorySelection_;
    std::optional<UUID> pendingSnapshotWindowVMID_;
    bool presentCreateSheet_ = false;
    std::optional<PostInstallPrompt> postInstallPrompt_;
    std::optional<std::string> currentError_;
    std::vector<std::string> pendingErrors_;
    std::optional<LibraryNotice> lastNotice_;

    std::vector<UUID> vmOrder_;
    std::vector<UUID> templateOrder_;

    std::vector<StorageLocation> storageLocations_;
    UUID defaultStorageLocationID_;

    CorvaneServiceStatus serviceStatus_;
    ControlPlaneConnectionPhase connectionPhase_ = ControlPlaneConnectionPhase::connecting;
    LocalNetworkAccess::State localNetworkApp_ = LocalNetworkAccess::State::unknown;
    LocalNetworkAccess::State localNetworkRunner_ = LocalNetworkAccess::State::unknown;
    bool localNetworkChecking_ = false;
    bool serviceIsStarting_ = false;
    bool serviceWasReachable_ = false;
    std::shared_ptr<runtime::VMStore> store_;
    std::map<UUID, std::uint64_t> latestVMStateEventSequence_;

    bool needsEULAAcceptance_ = false;
    bool launchGateCleared_ = false;
    bool restartedStaleService_ = false;
    bool deferredStaleRestart_ = false;
    bool reregisteredUnlaunchableService_ = false;
    bool reregisteredRelocatedService_ = false;
    bool deferredRelocatedReregister_ = false;
    bool presentControlPlaneSetup_ = false;
    bool controlPlaneSetupActive_ = false;
    bool controlPlaneSetupIsRepair_ = false;
    ControlPlaneSetupPhase controlPlaneSetupPhase_;
    UUID controlPlaneSetupRun_;
    bool adminHelperWasEnabled_ = false;
    CorvaneServiceClient client_;
    std::vector<CustomNetworkConfig> customNetworks_;
    std::map<UUID, VMGuestNetworkPayload> guestNetworks_;
    // The service instance the state-event numbers belong to.
    std::optional<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> serviceInstance_;
    bool bootstrapStarted_ = false;
    bool bootstrapEnded_ = false;
    std::vector<std::function<void()>> bootstrapWaiters_;

    std::unique_ptr<TaskCenter> taskCenter_;

    // ---- Lifecycle, configuration, disks and devices ----
    std::map<UUID, std::vector<std::string>> startIssues_;
    std::optional<ConfigMutationImpact> lastConfigMutationImpact_;
    // Expires with the library: an alert's late answer checks it.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    struct ActionReply {
        std::optional<CorvaneResponse> response;  // an ok reply
        std::optional<std::string> failure;       // the message otherwise
    };
    struct LifecycleSteps;
    // One request: the reply when ok, else the failure's text (the reply's
    // error, else `fallback`, or what the client threw).
    asio::awaitable<ActionReply> sendAction(CorvaneRequest request, double timeout, std::string fallback);
    asio::awaitable<void> runLifecycleAction(const UUID& vmID, CorvaneRequest request, LifecycleSteps steps);
    // A reload whose failure is shown, or dropped.
    asio::awaitable<void> reloadShowingFailure();
    asio::awaitable<void> reloadDroppingFailure();
    // A state refresh 0.75 s from now, while the library lasts.
    void refreshStatesLater();
    void yieldActivationToRunner();
    // A disk or image request, then a reload.
    asio::awaitable<void> runDiskAction(CorvaneRequest request, double timeout, std::string fallback);

    // ---- Templates, copies, moves, the Trash, transfers and guest tools ----

    // ---- Snapshots and the task history ----

    // ---- Storage locations and storage scanning ----

    // ---- Networks and the firewall ----

    // ---- Cloud images, installers and guest icons ----
};

}  // namespace corvane::app

namespace corvane {
template <>
struct EnumTraits<app::SidebarCategory> {
    using C = app::SidebarCategory;
    static constexpr std::array<std::pair<C, std::string_view>, 4> names{{
        {C::vms, "vms"}, {C::templates, "templates"}, {C::storage, "storage"}, {C::networks, "networks"},
    }};
};
}  // namespace corvane
