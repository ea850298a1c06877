#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/library/task_center.h"
#include "platform/foundation/user_defaults.h"
#include "runner/runtime/vm_store.h"

namespace corvane::app {

VMLibrary::VMLibrary(Environment environment)
    : environment_(std::make_unique<Environment>(std::move(environment))),
      defaults_(environment_->defaults ? environment_->defaults : &platform::UserDefaults::standard()),
      service_(std::make_unique<ServiceState>())
{
    if (const auto stored = defaults_->stringForKey(kSidebarCategoryKey))
        sidebarCategory_ = enumFromName<SidebarCategory>(*stored).value_or(SidebarCategory::vms);
    if (environment_->loadStorageRegistry) {
        const auto registry = environment_->loadStorageRegistry();
        storageLocations_ = registry.locations;
        defaultStorageLocationID_ = registry.defaultLocationID;
    }
    taskCenter_ = std::make_unique<TaskCenter>(*defaults_);
    vmOrder_ = loadIDList(*defaults_, kVMOrderKey);
    templateOrder_ = loadIDList(*defaults_, kTemplateOrderKey);
    controlPlaneSetupRun_ = UUID::random();
    if (environment_->localServiceStatus) service_->serviceStatus_ = environment_->localServiceStatus("Not checked yet.");
    else service_->serviceStatus_.lastError = "Not checked yet.";
    needsEULAAcceptance_ = environment_->needsEULAAcceptance ? environment_->needsEULAAcceptance() : false;
    if (environment_->client) service_->client_ = *environment_->client;
}

VMLibrary::~VMLibrary() = default;

bool RecordsChange::advanced(const VMLibrary& library)
{
    const auto revision = library.recordsRevision();
    if (seen_ == revision) return false;
    seen_ = revision;
    return true;
}

const CorvaneServiceStatus& VMLibrary::serviceStatus() const { return service_->serviceStatus_; }
const CorvaneServiceClient& VMLibrary::client() const { return service_->client_; }
const std::map<UUID, VMGuestNetworkPayload>& VMLibrary::guestNetworks() const { return service_->guestNetworks_; }
const std::optional<ConfigMutationImpact>& VMLibrary::lastConfigMutationImpact() const
{
    return service_->lastConfigMutationImpact_;
}
const std::map<UUID, FirewallNetworkStatus>& VMLibrary::firewallStatuses() const
{
    return service_->firewallStatuses_;
}
const std::optional<CloudImagesPayload>& VMLibrary::cloudImages() const { return service_->cloudImages_; }

template <class T>
void VMLibrary::assign(T& stored, T value, Field field)
{
    if (stored == value) return;
    stored = std::move(value);
    observers_.notify(field);
}

// ---- Library contents -------------------------------------------------------

void VMLibrary::setRecords(std::vector<LibraryRecord> value)
{
    if (records_ == value) return;
    records_ = std::move(value);
    notifyRecords();
}

void VMLibrary::notifyRecords(bool changed)
{
    if (changed) ++recordsRevision_;
    observers_.notify(Field::records);
}

void VMLibrary::updateRecord(const UUID& id, const std::function<void(LibraryRecord&)>& change)
{
    for (auto& record : records_)
        if (record.id() == id) {
            change(record);
            notifyRecords();
            return;
        }
}

void VMLibrary::setLoadIssues(std::vector<LibraryLoadIssuePayload> value)
{
    assign(loadIssues_, std::move(value), Field::loadIssues);
}
void VMLibrary::setLibraryLoadError(std::optional<std::string> value)
{
    assign(libraryLoadError_, std::move(value), Field::libraryLoadError);
}
void VMLibrary::setIsRefreshingLibrary(bool value) { assign(isRefreshingLibrary_, value, Field::isRefreshingLibrary); }
void VMLibrary::setLibraryRefreshDepth(int value) { assign(libraryRefreshDepth_, value, Field::libraryRefreshDepth); }

void VMLibrary::setActiveOperations(std::vector<std::shared_ptr<VMOperationProgress>> value)
{
    activeOperations_ = std::move(value);
    observers_.notify(Field::activeOperations);
}

std::optional<LibraryRecord> VMLibrary::record(const UUID& id) const
{
    for (const auto& record : records_)
        if (record.id() == id) return record;
    return std::nullopt;
}

namespace {

// A folder path as a comparable text: `.` and `..` resolved, no trailing
// separator.
std::string standardisedFolder(const std::filesystem::path& path)
{
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<LibraryRecord> VMLibrary::recordForBundle(const std::filesystem::path& bundle) const
{
    const auto wanted = standardisedFolder(bundle);
    for (const auto& record : records_)
        if (record.bundlePath && standardisedFolder(*record.bundlePath) == wanted) return record;
    return std::nullopt;
}

bool VMLibrary::selectRecordForBundle(const std::filesystem::path& bundle)
{
    const auto found = recordForBundle(bundle);
    if (!found) return false;
    if (found->config.isTemplate) {
        setSidebarCategory(SidebarCategory::templates);
        setSelectedTemplateID(found->id());
    } else {
        setSidebarCategory(SidebarCategory::vms);
        setSelectedVMID(found->id());
    }
    return true;
}

void VMLibrary::importVM(const std::filesystem::path& bundle) const
{
    if (environment_->importVM) environment_->importVM(bundle);
}

std::optional<std::filesystem::path> VMLibrary::bundleURL(const UUID& id) const
{
    const auto found = record(id);
    if (!found) return std::nullopt;
    if (found->bundlePath) return std::filesystem::path(*found->bundlePath);
    if (!store_) return std::nullopt;
    // The store answers its pinned folder for its pinned VM, else its root
    // with the bundle's name.
    return store_->bundleDirectory(found->config);
}

// ---- Selection, navigation and messages --------------------------------------

void VMLibrary::setSidebarCategory(SidebarCategory value)
{
    const SidebarCategory old = sidebarCategory_;
    assign(sidebarCategory_, value, Field::sidebarCategory);
    defaults_->setString(kSidebarCategoryKey, enumName(value));
    if (value == SidebarCategory::networks && old != SidebarCategory::networks && environment_->refreshNetworkSnapshot)
        environment_->refreshNetworkSnapshot();
}

void VMLibrary::setSelectedVMID(std::optional<UUID> value) { assign(selectedVMID_, value, Field::selectedVMID); }
void VMLibrary::setSelectedTemplateID(std::optional<UUID> value)
{
    assign(selectedTemplateID_, value, Field::selectedTemplateID);
}
void VMLibrary::setSelectedNetworkID(std::optional<std::string> value)
{
    assign(selectedNetworkID_, std::move(value), Field::selectedNetworkID);
}
void VMLibrary::setSelectedStorageLocationID(std::optional<UUID> value)
{
    assign(selectedStorageLocationID_, value, Field::selectedStorageLocationID);
}
void VMLibrary::setVMDetailTab(VMDetailTab value) { assign(vmDetailTab_, value, Field::vmDetailTab); }
void VMLibrary::setSettingsTab(SettingsTab value) { assign(settingsTab_, value, Field::settingsTab); }
void VMLibrary::setPendingTaskHistorySelection(std::optional<UUID> value)
{
    assign(pendingTaskHistorySelection_, value, Field::pendingTaskHistorySelection);
}
void VMLibrary::setPendingSnapshotWindowVMID(std::optional<UUID> value)
{
    assign(pendingSnapshotWindowVMID_, value, Field::pendingSnapshotWindowVMID);
}
void VMLibrary::setPresentCreateSheet(bool value) { assign(presentCreateSheet_, value, Field::presentCreateSheet); }
void VMLibrary::setPostInstallPrompt(std::optional<PostInstallPrompt> value)
{
    assign(postInstallPrompt_, std::move(value), Field::postInstallPrompt);
}
void VMLibrary::setLastNotice(std::optional<LibraryNotice> value)
{
    assign(lastNotice_, std::move(value), Field::lastNotice);
}

void VMLibrary::presentError(std::optional<std::string> message)
{
    if (!message) {
        if (pendingErrors_.empty()) {
            assign(currentError_, std::optional<std::string>(), Field::currentError);
            return;
        }
        std::string next = pendingErrors_.front();
        pendingErrors_.erase(pendingErrors_.begin());
        observers_.notify(Field::pendingErrors);
        assign(currentError_, std::optional<std::string>(std::move(next)), Field::currentError);
        return;
    }
    if (!currentError_) {
        assign(currentError_, std::move(message), Field::currentError);
        return;
    }
    if (*currentError_ == *message) return;
    if (std::find(pendingErrors_.begin(), pendingErrors_.end(), *message) != pendingErrors_.end()) return;
    pendingErrors_.push_back(std::move(*message));
    observers_.notify(Field::pendingErrors);
}

// ---- Ordering ----------------------------------------------------------------

std::vector<UUID> VMLibrary::loadIDList(platform::UserDefaults& defaults, std::string_view key)
{
    const auto value = defaults.object(key);
    if (!value || !value->is_array()) return {};
    std::vector<UUID> ids;
    for (const auto& item : *value) {
        // One element of another kind spoils the whole list.
        if (!item.is_string()) return {};
        if (const auto id = UUID::parse(item.get<std::string>())) ids.push_back(*id);
    }
    return ids;
}

void VMLibrary::saveIDList(platform::UserDefaults& defaults, const std::vector<UUID>& ids, std::string_view key)
{
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.string());
    defaults.setStringArray(key, texts);
}

std::vector<LibraryRecord> VMLibrary::orderRecords(const std::vector<LibraryRecord>& records,
                                                   const std::vector<UUID>& order)
{
    std::unordered_map<UUID, const LibraryRecord*> byID;
    for (const auto& record : records) byID.emplace(record.id(), &record);
    const std::unordered_set<UUID> listed(order.begin(), order.end());
    // Records the order doesn't know yet come first, newest first: a VM or
    // template made after a reorder shows at the top, not below the rest.
    std::vector<LibraryRecord> ordered;
    for (const auto& record : records)
        if (!listed.contains(record.id())) ordered.push_back(record);
    std::stable_sort(ordered.begin(), ordered.end(), [](const LibraryRecord& a, const LibraryRecord& b) {
        return a.config.createdAt > b.config.createdAt;
    });
    std::unordered_set<UUID> emitted;
    for (const auto& id : order) {
        const auto found = byID.find(id);
        if (found == byID.end() || emitted.contains(id)) continue;
        emitted.insert(id);
        ordered.push_back(*found->second);
    }
    return ordered;
}

std::vector<LibraryRecord> VMLibrary::recordsWhere(bool templates) const
{
    std::vector<LibraryRecord> matching;
    for (const auto& record : records_)
        if (record.config.isTemplate == templates) matching.push_back(record);
    return matching;
}

std::vector<LibraryRecord> VMLibrary::orderedVMs() const { return orderRecords(recordsWhere(false), vmOrder_); }
std::vector<LibraryRecord> VMLibrary::orderedTemplates() const
{
    return orderRecords(recordsWhere(true), templateOrder_);
}

void VMLibrary::saveVMOrder() { saveIDList(*defaults_, vmOrder_, kVMOrderKey); }
void VMLibrary::saveTemplateOrder() { saveIDList(*defaults_, templateOrder_, kTemplateOrderKey); }

void VMLibrary::setVMOrder(std::vector<UUID> value)
{
    assign(vmOrder_, std::move(value), Field::vmOrder);
    saveVMOrder();
}

void VMLibrary::setTemplateOrder(std::vector<UUID> value)
{
    assign(templateOrder_, std::move(value), Field::templateOrder);
    saveTemplateOrder();
}

namespace {

// The list views' move: the rows at `offsets` stand, in their order, just
// before the row that was at `destination` (or at the end).
std::vector<UUID> movedIDs(const std::vector<LibraryRecord>& rows, const std::set<std::size_t>& offsets,
                           std::size_t destination)
{
    std::vector<UUID> moving, staying;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (offsets.contains(i)) {
            moving.push_back(rows[i].id());
        } else {
            if (i < destination) ++insertAt;
            staying.push_back(rows[i].id());
        }
    }
    staying.insert(staying.begin() + static_cast<std::ptrdiff_t>(std::min(insertAt, staying.size())), moving.begin(),
                   moving.end());
    return staying;
}

}  // namespace

void VMLibrary::moveVMs(const std::set<std::size_t>& offsets, std::size_t destination)
{
    setVMOrder(movedIDs(orderedVMs(), offsets, destination));
}

void VMLibrary::moveTemplates(const std::set<std::size_t>& offsets, std::size_t destination)
{
    setTemplateOrder(movedIDs(orderedTemplates(), offsets, destination));
}

void VMLibrary::moveInVMOrder(const UUID& id)
{
    std::erase(vmOrder_, id);
    observers_.notify(Field::vmOrder);
    saveVMOrder();
    vmOrder_.insert(vmOrder_.begin(), id);
    observers_.notify(Field::vmOrder);
    saveVMOrder();
}

void VMLibrary::moveInTemplateOrder(const UUID& id)
{
    std::erase(templateOrder_, id);
    observers_.notify(Field::templateOrder);
    saveTemplateOrder();
    templateOrder_.insert(templateOrder_.begin(), id);
    observers_.notify(Field::templateOrder);
    saveTemplateOrder();
}

void VMLibrary::removeFromVMOrder(const UUID& id)
{
    std::erase(vmOrder_, id);
    observers_.notify(Field::vmOrder);
    saveVMOrder();
}

void VMLibrary::removeFromTemplateOrder(const UUID& id)
{
    std::erase(templateOrder_, id);
    observers_.notify(Field::templateOrder);
    saveTemplateOrder();
}

void VMLibrary::reconcileOrders()
{
    const auto reconcile = [&](bool templates, const std::vector<UUID>& order) -> std::optional<std::vector<UUID>> {
        const std::unordered_set<UUID> known(order.begin(), order.end());
        std::vector<const LibraryRecord*> missing;
        for (const auto& record : records_)
            if (record.config.isTemplate == templates && !known.contains(record.id())) missing.push_back(&record);
        if (missing.empty()) return std::nullopt;
        std::stable_sort(missing.begin(), missing.end(), [](const LibraryRecord* a, const LibraryRecord* b) {
            return a->config.createdAt < b->config.createdAt;
        });
        std::vector<UUID> ids;
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) ids.push_back((*it)->id());
        ids.insert(ids.end(), order.begin(), order.end());
        return ids;
    };
    if (auto ids = reconcile(false, vmOrder_)) setVMOrder(std::move(*ids));
    if (auto ids = reconcile(true, templateOrder_)) setTemplateOrder(std::move(*ids));
}

// ---- Storage locations ---------------------------------------------------------

void VMLibrary::setStorageLocations(std::vector<StorageLocation> value)
{
    assign(storageLocations_, std::move(value), Field::storageLocations);
}
void VMLibrary::setDefaultStorageLocationID(UUID value)
{
    assign(defaultStorageLocationID_, value, Field::defaultStorageLocationID);
}

// ---- Service connection ----------------------------------------------------------

void VMLibrary::setCustomNetworks(std::vector<CustomNetworkConfig> value)
{
    assign(customNetworks_, std::move(value), Field::customNetworks);
}

void VMLibrary::setGuestNetworks(std::map<UUID, VMGuestNetworkPayload> value)
{
    assign(service_->guestNetworks_, std::move(value), Field::guestNetworks);
}

void VMLibrary::setServiceStatus(CorvaneServiceStatus value)
{
    // The service numbers its state events from its own start; a new service
    // instance (another pid or start time) starts the ordering afresh, so a
    // service started under a clock set back is not ignored.
    if (value.isReachable) {
        const auto instance = std::make_pair(value.pid, value.startedAt);
        if (serviceInstance_ && *serviceInstance_ != instance && !latestVMStateEventSequence_.empty())
            clearLatestVMStateEventSequences();
        serviceInstance_ = instance;
    }
    assign(service_->serviceStatus_, std::move(value), Field::serviceStatus);
}

void VMLibrary::setLocalNetworkApp(LocalNetworkAccess::State value)
{
    assign(localNetworkApp_, value, Field::localNetworkApp);
}
void VMLibrary::setLocalNetworkRunner(LocalNetworkAccess::State value)
{
    assign(localNetworkRunner_, value, Field::localNetworkRunner);
}
void VMLibrary::setLocalNetworkChecking(bool value) { assign(localNetworkChecking_, value, Field::localNetworkChecking); }

void VMLibrary::setConnectionPhase(ControlPlaneConnectionPhase value)
{
    assign(connectionPhase_, value, Field::connectionPhase);
}
void VMLibrary::setServiceIsStarting(bool value) { assign(serviceIsStarting_, value, Field::serviceIsStarting); }
void VMLibrary::setServiceWasReachable(bool value) { assign(serviceWasReachable_, value, Field::serviceWasReachable); }
void VMLibrary::setStore(std::shared_ptr<runtime::VMStore> value) { assign(store_, std::move(value), Field::store); }

void VMLibrary::setLatestVMStateEventSequence(const UUID& id, std::uint64_t sequence)
{
    latestVMStateEventSequence_[id] = sequence;
    observers_.notify(Field::latestVMStateEventSequence);
}

void VMLibrary::clearLatestVMStateEventSequences()
{
    latestVMStateEventSequence_.clear();
    observers_.notify(Field::latestVMStateEventSequence);
}

// ---- Start-up, agreement and setup ---------------------------------------------

void VMLibrary::setNeedsEULAAcceptance(bool value) { assign(needsEULAAcceptance_, value, Field::needsEULAAcceptance); }
void VMLibrary::setLaunchGateCleared(bool value) { assign(launchGateCleared_, value, Field::launchGateCleared); }
void VMLibrary::setRestartedStaleService(bool value)
{
    assign(restartedStaleService_, value, Field::restartedStaleService);
}
void VMLibrary::setDeferredStaleRestart(bool value) { assign(deferredStaleRestart_, value, Field::deferredStaleRestart); }
void VMLibrary::setReregisteredUnlaunchableService(bool value)
{
    assign(reregisteredUnlaunchableService_, value, Field::reregisteredUnlaunchableService);
}
void VMLibrary::setReregisteredRelocatedService(bool value)
{
    assign(reregisteredRelocatedService_, value, Field::reregisteredRelocatedService);
}
void VMLibrary::setDeferredRelocatedReregister(bool value)
{
    assign(deferredRelocatedReregister_, value, Field::deferredRelocatedReregister);
}
void VMLibrary::setPresentControlPlaneSetup(bool value)
{
    assign(presentControlPlaneSetup_, value, Field::presentControlPlaneSetup);
}
void VMLibrary::setControlPlaneSetupActive(bool value)
{
    assign(controlPlaneSetupActive_, value, Field::controlPlaneSetupActive);
}
void VMLibrary::setControlPlaneSetupIsRepair(bool value)
{
    assign(controlPlaneSetupIsRepair_, value, Field::controlPlaneSetupIsRepair);
}
void VMLibrary::setControlPlaneSetupPhase(ControlPlaneSetupPhase value)
{
    assign(controlPlaneSetupPhase_, std::move(value), Field::controlPlaneSetupPhase);
}
void VMLibrary::setControlPlaneSetupRun(UUID value) { assign(controlPlaneSetupRun_, value, Field::controlPlaneSetupRun); }
void VMLibrary::setAdminHelperWasEnabled(bool value)
{
    assign(adminHelperWasEnabled_, value, Field::adminHelperWasEnabled);
}

void VMLibrary::resetControlPlaneSetup()
{
    if (cancelControlPlaneSetupTask) {
        auto cancel = std::move(cancelControlPlaneSetupTask);
        cancelControlPlaneSetupTask = nullptr;
        cancel();
    }
    setControlPlaneSetupRun(UUID::random());
    setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
    setControlPlaneSetupIsRepair(false);
}

void VMLibrary::dismissControlPlaneSetup()
{
    setControlPlaneSetupActive(false);
    setControlPlaneSetupIsRepair(false);
    setPresentControlPlaneSetup(false);
}

void VMLibrary::openLoginItemsSettings()
{
    if (!presentControlPlaneSetup_ || !controlPlaneSetupOnScreen) return;
    if (!environment_->isApplicationActive || !environment_->isApplicationActive()) return;
    const auto open = [&](bool& opened, std::string_view line) {
        if (opened) return;
        opened = true;
        if (environment_->log) environment_->log(line);
        if (environment_->openLoginItems) environment_->openLoginItems();
    };
    switch (controlPlaneSetupPhase_.kind) {
    case ControlPlaneSetupPhase::Kind::stuck:
        open(openedLoginItemsForStuck, "Opening Login Items: the background item is switched on but won't start.");
        break;
    case ControlPlaneSetupPhase::Kind::needsApproval:
        open(openedLoginItemsForApproval, "Opening Login Items: the background item needs approval.");
        break;
    default: break;
    }
}

void VMLibrary::bootstrapIfNeeded(std::function<void()> then)
{
    if (bootstrapEnded_) {
        if (then) then();
        return;
    }
    if (then) bootstrapWaiters_.push_back(std::move(then));
    if (bootstrapStarted_) return;
    bootstrapStarted_ = true;
    const auto finish = [this] {
        bootstrapEnded_ = true;
        auto waiters = std::move(bootstrapWaiters_);
        bootstrapWaiters_.clear();
        for (auto& waiter : waiters) waiter();
    };
    if (environment_->bootstrap) environment_->bootstrap(finish);
    else finish();
}

void VMLibrary::declineEULA()
{
    setNeedsEULAAcceptance(true);
    auto terminate = environment_->terminate;
    auto exitProcess = environment_->exitProcess;
    if (environment_->after) {
        environment_->after(0, [terminate] {
            if (terminate) terminate();
        });
        environment_->after(0.4, [exitProcess] {
            if (exitProcess) exitProcess(0);
        });
        return;
    }
    if (terminate) terminate();
    if (exitProcess) exitProcess(0);
}

}  // namespace corvane::app
