/*
 * Builds the library's starting state from the environment's hooks and the saved defaults, then
 * changes it through setters that tell observers which field moved. Record writes pass through
 * notifyRecords, which raises the revision and either notifies at once or leaves the notice to the
 * last RecordsNoticeHold. updateRecord finds its record through an id index rebuilt on demand,
 * while the look-ups by id or bundle scan the list and hand out copies. Error messages wait in a
 * queue behind the one shown. No lock guards this state, so callers have to stay on the main
 * queue.
 */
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

// Members initialise in the order the class declares them, environment_ before defaults_, so
// defaults_ can read the environment already moved in. Reordering those two fields would make it
// read an unset pointer.
VMLibrary::VMLibrary(Environment environment)
    : environment_(std::make_unique<Environment>(std::move(environment))),
      defaults_(environment_->defaults ? environment_->defaults : &platform::UserDefaults::standard()),
      service_(std::make_unique<ServiceState>())
{
    // Written straight to the field: setSidebarCategory would save the value again and, for a
    // stored networks category, ask for a network refresh during construction. A stored name that
    // matches no category falls back to vms.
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
    // Without this hook no agreement is asked for.
    needsEULAAcceptance_ = environment_->needsEULAAcceptance ? environment_->needsEULAAcceptance() : false;
    if (environment_->client) service_->client_ = *environment_->client;
}

// Defined here because the header only forward-declares what its unique_ptr fields own, and
// deleting those objects needs their complete types.
VMLibrary::~VMLibrary() = default;

// Answers true at most once in a row for the same revision, because it stores what it saw. With
// seen_ at 6 and the library at 7, the first call returns true and a second returns false until
// another write raises the count. Each observer therefore needs a RecordsChange of its own.
bool RecordsChange::advanced(const VMLibrary& library)
{
    const auto revision = library.recordsRevision();
    if (seen_ == revision) return false;
    seen_ = revision;
    return true;
}

// These accessors can't be inline in the header, where ServiceState is an incomplete type.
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

// ---- Library contents -------------------------------------------------------

void VMLibrary::setRecords(RecordList value)
{
    // Comes before the comparison so that, even when one record differs, the unchanged ones go on
    // being the objects already held.
    value.shareUnchanged(records_);
    if (records_ == value) return;
    records_ = std::move(value);
    // Needed for ids the old index lacks: recordIndex checks a remembered position against the
    // list, but takes a miss in a complete index as final. Without this reset a newly added record
    // would not be found.
    recordIndexComplete_ = false;
    notifyRecords();
}

void VMLibrary::notifyRecords(bool changed)
{
    // The revision rises even while a hold delays the notice, so code running inside the hold
    // already reads the new count.
    if (changed) ++recordsRevision_;
    if (recordsNoticeHolds_ > 0) {
        recordsNoticeWaiting_ = true;
        return;
    }
    observers_.notify(Field::records);
}

VMLibrary::RecordsNoticeHold::RecordsNoticeHold(VMLibrary& held) : library(held) { ++library.recordsNoticeHolds_; }

VMLibrary::RecordsNoticeHold::~RecordsNoticeHold()
{
    // Only the outermost hold notifies, and only if a notice came in meanwhile: two nested holds
    // around three updates give one notice. The flag is cleared and the count is back at zero
    // before observers run, so a write made by an observer sends its own notice.
    if (--library.recordsNoticeHolds_ > 0 || !std::exchange(library.recordsNoticeWaiting_, false)) return;
    library.observers_.notify(Field::records);
}

std::optional<std::size_t> VMLibrary::recordIndex(const UUID& id) const
{
    if (recordIndexComplete_) {
        const auto remembered = recordIndex_.find(id);
        if (remembered == recordIndex_.end()) return std::nullopt;
        if (remembered->second < records_.size() && records_[remembered->second].id() == id)
            return remembered->second;
    }
    // The list was replaced since it was indexed (or the index is wrong,
    // which the check above would show): indexed anew.
    recordIndexComplete_ = true;
    recordIndex_.clear();
    recordIndex_.reserve(records_.size());
    // emplace keeps the first entry for a repeated id, so the index agrees with record(), which
    // also returns the first match.
    for (std::size_t index = 0; index < records_.size(); ++index) recordIndex_.emplace(records_[index].id(), index);
    const auto found = recordIndex_.find(id);
    if (found == recordIndex_.end()) return std::nullopt;
    return found->second;
}

// An unknown id does nothing. The index is not reset here, so `change` must leave the record's id
// as it is.
void VMLibrary::updateRecord(const UUID& id, const std::function<void(LibraryRecord&)>& change)
{
    if (const auto index = recordIndex(id)) {
        // The record replaced stays while the change runs: what the caller
        // handed it may be read from that record.
        const auto previous = records_.shared(*index);
        change(records_.edit(*index));
        notifyRecords();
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

// The result is a copy, so later updates to the list don't show in it.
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
    // Works on the text alone, so symbolic links are not followed. "/a/./b/../c/" normalises to
    // "/a/c/", and the loop then cuts it to "/a/c"; the size check keeps the root "/" whole.
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<LibraryRecord> VMLibrary::recordForBundle(const std::filesystem::path& bundle) const
{
    const auto wanted = standardisedFolder(bundle);
    // Records without a bundle path are passed over, even where bundleURL could work one out from
    // the store.
    for (const auto& record : records_)
        if (record.bundlePath && standardisedFolder(*record.bundlePath) == wanted) return record;
    return std::nullopt;
}

bool VMLibrary::selectRecordForBundle(const std::filesystem::path& bundle)
{
    const auto found = recordForBundle(bundle);
    if (!found) return false;
    // `found` is a copy, so it stays valid if an observer of the category change alters the
    // records. The selection of the other kind is left alone.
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
    // The store is needed only for a record that carries no path; until one is set, such a record
    // has no URL.
    if (!store_) return std::nullopt;
    // The store answers its pinned folder for its pinned VM, else its root
    // with the bundle's name.
    return store_->bundleDirectory(found->config);
}

// ---- Selection, navigation and messages --------------------------------------

void VMLibrary::setSidebarCategory(SidebarCategory value)
{
    // Read before the assignment overwrites it, so that choosing networks while already there
    // saves the default but asks for no refresh.
    const SidebarCategory old = sidebarCategory_;
    assign(sidebarCategory_, value, Field::sidebarCategory);
    defaults_->setString(kSidebarCategoryKey, enumName(value));
    if (value == SidebarCategory::networks && old != SidebarCategory::networks && environment_->refreshNetworkSnapshot)
        environment_->refreshNetworkSnapshot();
}

// The id is not looked up in records_, so a selection can name a record that isn't listed.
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

// With A shown, presenting B queues it, and presenting A or B again is dropped. A call without a
// message then shows B, and the next such call clears the error.
void VMLibrary::presentError(std::optional<std::string> message)
{
    if (!message) {
        if (pendingErrors_.empty()) {
            assign(currentError_, std::optional<std::string>(), Field::currentError);
            return;
        }
        // Copied out first, because the erase destroys the element front() refers to.
        std::string next = pendingErrors_.front();
        pendingErrors_.erase(pendingErrors_.begin());
        // Observers of the queue are told while currentError_ still holds the dismissed message;
        // the next line replaces it.
        observers_.notify(Field::pendingErrors);
        assign(currentError_, std::optional<std::string>(std::move(next)), Field::currentError);
        return;
    }
    // Nothing can be waiting at this point: messages are queued only behind a shown one, and the
    // shown one is cleared only when the queue is empty.
    if (!currentError_) {
        assign(currentError_, std::move(message), Field::currentError);
        return;
    }
    if (*currentError_ == *message) return;
    if (std::find(pendingErrors_.begin(), pendingErrors_.end(), *message) != pendingErrors_.end()) return;
    pendingErrors_.push_back(std::move(*message));
    observers_.notify(Field::pendingErrors);
}

// ---- Storage locations ---------------------------------------------------------

void VMLibrary::setStorageLocations(std::vector<StorageLocation> value)
{
    assign(storageLocations_, std::move(value), Field::storageLocations);
}
// Replaces only the id held here and doesn't check that storageLocations_ contains it;
// setDefaultStorageLocation is the one that edits the registry.
void VMLibrary::setDefaultStorageLocationID(UUID value)
{
    assign(defaultStorageLocationID_, value, Field::defaultStorageLocationID);
}

}  // namespace corvane::app
