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
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/foundation/local_network_access.h"
#include "app/library/host_network_snapshot.h"
#include "app/library/library_record.h"
#include "app/library/library_types.h"
#include "app/library/storage_scan.h"
#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/observer_list.h"
#include "base/uuid.h"
#include "models/networks/custom_network_config.h"
#include "models/storage/storage_location.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/payloads/service_info_payloads.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/snapshot.h"

// What the library's interface only names. The library's sources, and a
// view that reads one of them, include their headers; the assembly and the
// tests that make a library include vm_library_environment.h.
namespace corvane {
class CorvaneRequest;
struct CorvaneResponse;
struct CloudImagesPayload;
struct ConfigMutationImpact;
struct FirewallNetworkStatus;
struct NVRAMVariable;
struct ServiceEvent;
struct VMGuestNetworkPayload;
enum class DiskFormat;
enum class DurableOperationKind;
enum class DurableOperationState;
enum class SnapshotCaptureMode;
}  // namespace corvane
namespace corvane::platform {
class UserDefaults;
}
namespace corvane::runtime {
class VMStore;
}
namespace corvane::ui {
struct Alert;
}

namespace corvane::app {

class CorvaneEventSubscriber;
class CorvaneServiceClient;
class StorageWatcher;
class TaskCenter;
class VMOperationProgress;
class VMStatesReader;
struct CorvaneServiceStatus;
struct TaskRecord;
enum class MenuBarVMAction;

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
        storageScans, storageScansInFlight, offlineStorageLocationIDs,

        // ---- Networks and the firewall ----
        networkSnapshot, firewallStatuses,

        // ---- Cloud images, installers and guest icons ----
        cloudImages, pullingCloudImages, createSheetImage, createSheetMacOSInstaller,
    };

    // What the library needs of the world below it, filled by the program's
    // assembly (tests give their own): vm_library_environment.h.
    struct Environment;

    explicit VMLibrary(Environment environment);
    ~VMLibrary();
    VMLibrary(const VMLibrary&) = delete;
    VMLibrary& operator=(const VMLibrary&) = delete;

    ObserverList<Field>& observers() { return observers_; }
    TaskCenter& taskCenter() { return *taskCenter_; }
    const TaskCenter& taskCenter() const { return *taskCenter_; }
    platform::UserDefaults& defaults() { return *defaults_; }

    // ---- Library contents ----------------------------------------------------
    // The records, shared: a copy of the list holds the same records.
    const RecordList& records() const { return records_; }
    // A record equal to the one it replaces (same id) stays the one held.
    void setRecords(RecordList value);
    // One record changed (it becomes a new record, see RecordList::edit):
    // notifies every time.
    void updateRecord(const UUID& id, const std::function<void(LibraryRecord&)>& change);
    // Counts the writes that changed the records. A write that changed
    // nothing (the state refresh writes every VM's state every few seconds)
    // still notifies `records` but leaves the count, so an observer can
    // tell it from a change before it recomputes anything.
    std::uint64_t recordsRevision() const { return recordsRevision_; }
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
    RecordList orderedVMs() const;
    RecordList orderedTemplates() const;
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
    static RecordList orderRecords(const RecordList& records, const std::vector<UUID>& order);

    // ---- Storage locations ----------------------------------------------------
    const std::vector<StorageLocation>& storageLocations() const { return storageLocations_; }
    void setStorageLocations(std::vector<StorageLocation> value);
    const UUID& defaultStorageLocationID() const { return defaultStorageLocationID_; }
    void setDefaultStorageLocationID(UUID value);

    // ---- Service connection ---------------------------------------------------
    const CorvaneServiceStatus& serviceStatus() const;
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
    // The same from one exchange, for the periodic refresh: the description
    // of the failure when the service didn't answer at all (connection lost
    // or timed out), else none.
    asio::awaitable<std::optional<std::string>> refreshVMStatesOnce();
    // The same, for the refreshes that events ask for: a call while one is
    // under way asks for one more after it instead of one of its own (the
    // service's first events name every VM, each asking for all states).
    asio::awaitable<void> refreshVMStatesMerged();
    // The status afresh (30 s); when the service answers, the setup sheet
    // closes unless a first-run setup holds it, and a service that didn't
    // answer before (or an empty library) gets its storage folders and a load
    // with snapshots. Only a cancellation comes out.
    asio::awaitable<void> refreshConnection();
    // The control plane's status refresh with that time-out (nothing
    // without a control plane), and its note of a failed load, which
    // schedules the library's retry.
    asio::awaitable<void> refreshServiceStatus(double timeout);
    void noteLibraryLoadFailure(const std::string& description);
    // The list's "Retry": the status afresh (30 s), then a load with
    // snapshots; a failed load is shown and noted for the automatic retry.
    asio::awaitable<void> retryLibraryLoad();
    // Bracket every load; `isRefreshingLibrary` holds while one is out.
    void beginLibraryRefresh();
    void endLibraryRefresh();
    const CorvaneServiceClient& client() const;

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
    const std::map<UUID, VMGuestNetworkPayload>& guestNetworks() const;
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
    void setRecordState(UUID vmID, runtime::VMRuntimeState state);
    // The states of a `list` reply onto the records that have one, with one
    // notice for them all.
    void applyVMStates(const std::map<UUID, runtime::VMRuntimeState>& states);
    // The post-install prompt, if `record` went from `old` to `state` after
    // its first run with its installer still attached.
    void promptAfterFirstRun(const LibraryRecord& record, runtime::VMRuntimeState old, runtime::VMRuntimeState state);
    // The runner a state event names (its pid, start and build), or none
    // once the VM is no longer live; a live state without a runner keeps
    // what the record had (a service that doesn't send the runner).
    void setRecordRunner(const UUID& vmID, runtime::VMRuntimeState state, const ServiceEvent& event);
    // The progress entry following that durable operation (the last added).
    std::shared_ptr<VMOperationProgress> operationProgress(const std::optional<UUID>& operationID) const;

    // Declining the agreement: the gate stays, the application is asked to
    // terminate, and 0.4 s later the process ends with status 0 whatever
    // became of that request.
    void declineEULA();

    // ---- Lifecycle, configuration, disks and devices ----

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
    const std::optional<ConfigMutationImpact>& lastConfigMutationImpact() const;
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
    // Each action sends one request and ends every failure in one message;
    // an id without a record sends nothing.
    // The template flag (30 s) and a reload; true when both went through.
    asio::awaitable<bool> setIsTemplate(UUID vmID, bool value);
    // A stopped VM becomes a template, shown first under templates; back
    // again it is shown first under VMs.
    asio::awaitable<void> convertToTemplate(UUID vmID);
    asio::awaitable<void> convertToVM(UUID templateID);
    // A full copy (6 h); the copy is shown where its kind belongs.
    asio::awaitable<void> cloneVM(UUID sourceID, std::string newName, std::optional<UUID> locationID);
    // A copy sharing the stopped source's sealed disk (2 min), shown as a VM.
    asio::awaitable<void> linkedClone(UUID sourceID, std::string newName, std::optional<UUID> locationID);
    // A runnable VM copied from a template (6 h), shown as a VM.
    asio::awaitable<void> createVMFromTemplate(UUID templateID, std::string newName, std::optional<UUID> locationID,
                                               std::optional<std::string> iconName);
    // The bundle copied into that folder (6 h); nothing changes here.
    asio::awaitable<void> exportVM(UUID vmID, std::filesystem::path destinationFolder);
    void revealInFinder(const UUID& vmID);
    // A bundle brought into the library (6 h; the service's default location
    // without `locationID`), or shown when it already is.
    asio::awaitable<void> importVM(std::filesystem::path sourceURL, std::optional<UUID> locationID, bool move);
    // Moves a VM to another storage location (6 h) under a progress entry
    // that can't be cancelled.
    asio::awaitable<void> migrateVM(UUID vmID, UUID destinationLocationID, bool warm);
    // A VM or template to the Trash (30 s); an emptied selection is filled.
    asio::awaitable<void> moveToTrash(UUID vmID);
    // Files sent into the running guest under a cancellable progress entry
    // that the service's transfer events carry on.
    asio::awaitable<void> transferFiles(UUID vmID, std::vector<std::filesystem::path> files);
    asio::awaitable<void> cancelTransfer(UUID vmID, std::optional<UUID> operationID);
    // The guest as the service last reported it, merged into guestNetworks;
    // failures are silent.
    std::optional<VMGuestNetworkPayload> guestNetwork(const UUID& vmID) const;
    asio::awaitable<void> guestInfo(UUID vmID);
    // The first guest NIC with that MAC (case and spaces don't matter).
    std::optional<GuestNICPayload> guestNetworkEntry(std::string_view macAddress) const;
    // The guest's first IPv4 address of its primary NIC, else the host
    // inventory's; none for a VM that isn't live.
    std::optional<std::string> guestIPAddress(const LibraryRecord& record) const;
    asio::awaitable<void> installMacOS(UUID vmID, std::string ipswPath);
    // The guest tools disc: at the next boot for a VM that isn't live, at
    // once where the VM allows it.
    asio::awaitable<void> attachGuestTools(UUID vmID);

    // ---- Snapshots and the task history ----
    // The VM's snapshot list afresh (`listSnapshots`, 10 s); a reply is
    // applied only when no reply of the same or a later refresh of that VM
    // was applied before it. Failures change nothing.
    asio::awaitable<void> refreshSnapshots(UUID vmID);
    // None when the request fails or the reply has no "snapshots" array;
    // elements that don't decode are skipped.
    asio::awaitable<std::optional<std::vector<runtime::Snapshot>>> fetchSnapshots(UUID vmID);
    // True when the service took the snapshot; progress "Creating snapshot",
    // cancellable, its operation id sent with the request.
    asio::awaitable<bool> takeSnapshot(UUID vmID, std::string name, std::string notes, SnapshotCaptureMode mode);
    asio::awaitable<void> cancelSnapshot(UUID vmID, std::optional<UUID> operationID);
    asio::awaitable<void> deleteSnapshot(runtime::Snapshot snapshot);
    asio::awaitable<void> exportSnapshot(runtime::Snapshot snapshot, std::filesystem::path destinationFolder);
    // The new VM is selected and put first in the VM order.
    asio::awaitable<void> cloneFromSnapshot(runtime::Snapshot snapshot, std::string newName);
    // With `takeSafetyFirst` a snapshot "Before revert — <yyyy-MM-dd HH:mm>"
    // of the current state is taken first; its refusal stops the revert.
    asio::awaitable<void> revertSnapshot(runtime::Snapshot snapshot, bool resume, bool takeSafetyFirst);
    // The revert request and its follow-up; throws the failure.
    asio::awaitable<void> performRevert(LibraryRecord record, runtime::Snapshot snapshot, bool resume);
    // The runner's window after a resumed revert; a failure is only shown.
    asio::awaitable<void> showWindowAfterRevert(LibraryRecord record);
    // <bundle>/snapshots/<ID>/screenshot.png, without touching the disk.
    std::optional<std::filesystem::path> snapshotScreenshotURL(const UUID& vmID, const UUID& snapshotID) const;
    // In place of one of the same id, the list then newest first.
    void upsertSnapshot(const runtime::Snapshot& snapshot, const UUID& vmID);
    void removeSnapshotFromRecord(const UUID& snapshotID, const UUID& vmID);

    struct ActivityHistoryResult {
        std::vector<TaskRecord> tasks;
        bool hasMore = false;
        std::optional<std::string> error;  // none on success
    };
    // The service's task history by the filters; nothing is sent while the
    // service isn't reachable. Failures come back as the error text.
    asio::awaitable<ActivityHistoryResult> activityHistory(std::optional<std::string> query,
                                                           std::optional<Date> since, std::optional<Date> until,
                                                           std::optional<std::vector<DurableOperationKind>> kinds,
                                                           std::optional<std::vector<DurableOperationState>> states,
                                                           std::int64_t limit);
    // True when the service purged its history; the task center then drops
    // its finished tasks.
    asio::awaitable<bool> purgeTaskHistory();
    asio::awaitable<void> cancelOperation(UUID operationID);
    // The task center gets the recent history (100) and the running
    // operations; nothing while the service isn't reachable.
    asio::awaitable<void> seedActiveOperations();
    // The title of an unfinished operation that replacing the application
    // would cut short (downloads, snapshots and transfers don't count).
    asio::awaitable<std::optional<std::string>> runningOperations();


    // ---- Storage locations and storage scanning ----
    // The registry edits: each goes through locations.json under its lock,
    // reads the registry back, sets the watchers and the reachability check
    // going and records one task-history entry; failures are presented.
    void setDefaultStorageLocation(const UUID& id);
    void removeStorageLocation(const UUID& id);
    void renameStorageLocation(const UUID& id, const std::string& newName);
    void addStorageLocation(const std::filesystem::path& folder, std::optional<std::string> name = std::nullopt);
    // The location holding the record's bundle: the longest location folder
    // that contains it, compared by whole path components; the default one
    // when none does or the record has no bundle path.
    UUID storageLocationOf(const LibraryRecord& record) const;
    // One watcher per location folder, made once and kept while the library
    // lives. Each is made on the pool, the folder's bundle names read after
    // it; both arrive on the main queue later.
    // A folder that can't be watched is tried again at the next call.
    void refreshStorageWatchers();
    bool isWatchingStorageFolder(const std::filesystem::path& folder) const;
    // Whether a watcher is still being made.
    bool storageWatchersStarting() const { return !storageWatchersStarting_.empty(); }
    // Which location folders exist, checked off the main queue; a request
    // during a check makes one more check after it.
    void refreshStorageReachability();
    bool storageReachabilityRunning() const { return storageReachabilityRunning_; }
    const std::set<UUID>& offlineStorageLocationIDs() const { return offlineStorageLocationIDs_; }
    // What the assembly starts once the library is made: the watchers, the
    // reachability check, and a scan of every location whenever the sidebar
    // enters the storage category.
    void startStorageMonitoring();

    // Scans: the listing first (with the previous scan's sizes), then each
    // entry's sizes as measured, children first, then the stamp. A newer scan
    // of a folder cancels the running one.
    const std::map<std::filesystem::path, StorageScan>& storageScans() const { return storageScans_; }
    const std::set<std::filesystem::path>& storageScansInFlight() const { return storageScansInFlight_; }
    bool hasStorageScanTask(const std::filesystem::path& folder) const { return storageScanTasks_.count(folder) > 0; }
    void scanStorageLocation(const UUID& id);
    void applyStorageListing(StorageScan scan);
    // `entryPath`: {i} names top-level entry i, {i, j} child j of entry i.
    void applyStorageSizes(const std::filesystem::path& folder, const std::vector<std::size_t>& entryPath,
                           const std::filesystem::path& entryURL, const StorageEntry::Sizes& sizes);
    void finishStorageScan(const std::filesystem::path& folder);
    // A watched folder changed: a changed set of bundle names reloads the
    // library; while the storage category shows, the folder is scanned again
    // at most once in 30 s.
    void storageFolderDidChange(const std::filesystem::path& folder);
    // "<folder name>/<bundle>" for every item with the bundle extension in
    // the folder and in its "Templates" subfolder.
    static std::set<std::string> bundleNames(const std::filesystem::path& folder);
    const std::map<std::filesystem::path, std::set<std::string>>& knownBundleNames() const { return knownBundleNames_; }

    // ---- Networks and the firewall ----
    // The host's network inventory as last captured; every assignment
    // notifies. `lastNetworkSnapshotAt` says when.
    const HostNetworkSnapshot& networkSnapshot() const { return networkSnapshot_; }
    void setNetworkSnapshot(HostNetworkSnapshot value);
    // One status per custom network, as the service last answered.
    const std::map<UUID, FirewallNetworkStatus>& firewallStatuses() const;
    void setFirewallStatuses(std::map<UUID, FirewallNetworkStatus> value);
    // The first custom network of that id.
    std::optional<CustomNetworkConfig> customNetwork(const UUID& id) const;
    // Normalises the network by its mode and stores it in networks.json
    // under its lock (keeping a stored network's live serialization); a
    // change is recorded in the task history and re-enforces the firewall,
    // every stored save asks the network host to reconcile. A failure is
    // shown. Returns the network as stored.
    CustomNetworkConfig saveCustomNetwork(CustomNetworkConfig network);
    // A new shared network named "Network N" (the first free N), selected.
    void createCustomNetwork();
    void deleteCustomNetwork(const UUID& id);
    // "custom:" and the id's upper-case text: a custom network's selection.
    static std::string customNetworkSelection(const UUID& id);
    // A locally administered unicast Ethernet address in lower-case hex.
    static std::string randomMACAddress();
    // Captures the inventory off the main queue, asks each live VM's guest
    // information, then the firewall coordinator's subnets and statuses.
    asio::awaitable<void> refreshNetworkSnapshot();
    // Records on that custom network (by any adapter), each counted once.
    int countRecordsUsingNetwork(const UUID& networkID) const;
    // starting … unresponsive: the states in which a VM counts as live.
    static bool isLiveRunState(runtime::VMRuntimeState state);
    // Expires with the library: a task that outlives a suspension checks it
    // before it touches the library again.
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

    // ---- Cloud images, installers and guest icons ----
    // The image list the service last returned (catalogue, templates,
    // installers); none until the first successful refresh.
    const std::optional<CloudImagesPayload>& cloudImages() const;
    void setCloudImages(std::optional<CloudImagesPayload> value);
    // Keys of image and installer work in flight: a download's source, an
    // installer's catalogue id, the path of an installer being added.
    const std::set<std::string>& pullingCloudImages() const { return pullingCloudImages_; }
    // Notify only when the set changes.
    void insertPullingCloudImage(const std::string& key);
    void removePullingCloudImage(const std::string& key);
    // What the create-VM sheet starts with, set before presentCreateSheet:
    // a template's id text, and a macOS installer (a catalogue id, or an
    // absolute file path when it begins with "/"). The sheet clears each as
    // it takes it.
    const std::optional<std::string>& createSheetImage() const { return createSheetImage_; }
    void setCreateSheetImage(std::optional<std::string> value);
    const std::optional<std::string>& createSheetMacOSInstaller() const { return createSheetMacOSInstaller_; }
    void setCreateSheetMacOSInstaller(std::optional<std::string> value);
    // The status refresh found the service reachable: a list refresh that
    // was deferred runs now, once, on a task of its own.
    void runDeferredCloudImageRefresh();
    // What the menu-bar item asks of the library (nothing without its seam).
    void runMenuBarVMAction(MenuBarVMAction action, const UUID& vmID) const;
    std::optional<std::string> menuBarGuestAddress(const LibraryRecord& record) const;

private:
    template <class T>
    void assign(T& stored, T value, Field field);
    RecordList recordsWhere(bool templates) const;
    void notifyRecords(bool changed = true);
    // The position of the record of `id`, if there is one. Remembered by id
    // and checked against the record found there, so that a list replaced
    // or reordered is indexed again at its first look-up: the events of a
    // library of N VMs, each naming one, cost N look-ups and not N².
    std::optional<std::size_t> recordIndex(const UUID& id) const;
    // While held, the records' notices wait, and one notice goes out for all
    // of them when the last hold ends (a burst of events in one turn).
    struct RecordsNoticeHold {
        explicit RecordsNoticeHold(VMLibrary& library);
        ~RecordsNoticeHold();
        RecordsNoticeHold(const RecordsNoticeHold&) = delete;
        RecordsNoticeHold& operator=(const RecordsNoticeHold&) = delete;
        VMLibrary& library;
    };
    void saveVMOrder();
    void saveTemplateOrder();

    std::unique_ptr<Environment> environment_;
    platform::UserDefaults* defaults_;
    ObserverList<Field> observers_;
    // The client of the service and what its replies last said, in the
    // library's own sources (vm_library_service.h): the client and the
    // payloads are seconds of templates that the users of the library
    // would otherwise each compile.
    struct ServiceState;
    std::unique_ptr<ServiceState> service_;

    RecordList records_;
    std::uint64_t recordsRevision_ = 0;
    mutable std::unordered_map<UUID, std::size_t> recordIndex_;
    mutable bool recordIndexComplete_ = false;  // every record of `records_` is in it
    int recordsNoticeHolds_ = 0;
    bool recordsNoticeWaiting_ = false;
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
    // The state refresh's reader: what the last `list` reply's summaries
    // decoded to, so an unchanged library isn't decoded again at every pass.
    std::shared_ptr<VMStatesReader> statesReader_;
    bool stateRefreshRunning_ = false;
    bool stateRefreshAgain_ = false;
    std::vector<CustomNetworkConfig> customNetworks_;
    // The service instance the state-event numbers belong to.
    std::optional<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> serviceInstance_;
    bool bootstrapStarted_ = false;
    bool bootstrapEnded_ = false;
    std::vector<std::function<void()>> bootstrapWaiters_;

    std::unique_ptr<TaskCenter> taskCenter_;
    // Expires with the library: actions that resume after a request, delayed
    // work and cancel handlers hold it weakly and end without effect once the
    // library is gone.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    // ---- Lifecycle, configuration, disks and devices ----
    std::map<UUID, std::vector<std::string>> startIssues_;
    // An ok reply, or the failure's message (vm_library_service.h).
    struct ActionReply;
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
    // The request; its reply when `ok`, else none after the message (the
    // reply's error or `fallback`, or the transport failure's description).
    asio::awaitable<std::optional<CorvaneResponse>> sendUserAction(CorvaneRequest request, double timeout,
                                                                   std::string fallback);
    // The clone requests' reply as a mutation, reload and selection.
    asio::awaitable<void> finishCopy(CorvaneRequest request, double timeout, bool templateAware);
    void showAsVM(const UUID& id);
    void showAsTemplate(const UUID& id);

    // ---- Snapshots and the task history ----
    void removeFinishedEntryLater(const UUID& entryID);
    // The snapshot a take's reply carries, in its record at once.
    void insertRepliedSnapshot(const CorvaneResponse& response, const UUID& vmID);

    // ---- Storage locations and storage scanning ----
    void finishStorageEdit();
    void recordStorageActivity(std::string title, std::optional<std::string> detail);
    static asio::awaitable<void> sendStorageActivity(std::weak_ptr<VMLibrary*> library, std::string title,
                                                     std::optional<std::string> detail);
    static asio::awaitable<void> runStorageScan(std::weak_ptr<VMLibrary*> library, StorageLocation location);
    static asio::awaitable<void> reloadAfterFolderChange(std::weak_ptr<VMLibrary*> library);
    static asio::awaitable<void> startStorageWatcher(std::weak_ptr<VMLibrary*> library, std::filesystem::path folder);
    static asio::awaitable<void> checkStorageReachability(std::weak_ptr<VMLibrary*> library,
                                                          std::vector<std::pair<UUID, std::filesystem::path>> folders);
    static asio::awaitable<void> publishStorage(std::weak_ptr<VMLibrary*> library,
                                                std::function<void(VMLibrary&)> work);

    std::map<std::filesystem::path, StorageScan> storageScans_;
    std::set<std::filesystem::path> storageScansInFlight_;
    std::map<std::filesystem::path, dispatch::TaskHandle> storageScanTasks_;
    std::map<std::filesystem::path, std::set<std::string>> knownBundleNames_;
    std::set<std::filesystem::path> storageWatchersStarting_;
    std::map<std::filesystem::path, Date> lastAutoStorageScan_;
    std::set<UUID> offlineStorageLocationIDs_;
    // Our transfers whose request has no reply yet, and whether a transfer
    // event of the service has reached them meanwhile: the runner reports
    // as soon as it has answered, so its first event can overtake the reply.
    std::map<UUID, bool> transfersAwaitingReply_;
    bool storageReachabilityRunning_ = false;
    bool storageReachabilityStale_ = false;
    std::optional<std::size_t> storageCategoryObserver_;
    // Lives as long as the library: the background scans and checks hold it
    // weakly and publish nothing once it is gone. Main queue only.
    std::shared_ptr<VMLibrary*> storageLifeline_ = std::make_shared<VMLibrary*>(this);
    // After the fields they use, so they are torn down before them: no
    // watcher calls into a library being destroyed.
    std::map<std::filesystem::path, std::shared_ptr<StorageWatcher>> storageWatchers_;

    // ---- Networks and the firewall ----
    void forgetCachedNetwork(const UUID& id);
    // The network host's reconcile on the pool, and the firewall's status
    // with enforcing on a main-queue task of its own; neither is awaited.
    void reconcileNetworkHost();
    void enforceFirewall();
    HostNetworkSnapshot networkSnapshot_{{}, {}, {}, Date::now()};
    // The change stamp (with the live VMs) when the periodic refresh last
    // asked for a capture.
    std::optional<std::string> lastNetworkChangeStamp_;

    // ---- Cloud images, installers and guest icons ----
    std::set<std::string> pullingCloudImages_;
    std::optional<std::string> createSheetImage_;
    std::optional<std::string> createSheetMacOSInstaller_;
};

}  // namespace corvane::app
