/*
 * Builds the description of one VM that clients get, from its library entry, its runner record,
 * the callbacks in VMSummarySources and files in its bundle. Both vmSummary overloads end in
 * summaryOf and differ only in how they find the VMs that read this VM's disk layers: one indexes
 * the library when asked, the other uses an index the caller already built. That question comes up
 * only for a VM that owns a base layer. listedNames and LayerReaderIndex do work once for a whole
 * request, and summaryConfigValue prepares the stored configuration for a reply.
 */
#include "service/dispatch/vm_summary.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "models/config/stored_password.h"
#include "platform/foundation/files.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/small_config_requests.h"
#include "service/core/vm_state_guards.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

namespace {

// A VM without a layer stack owns none. One owned layer among foreign ones is enough.
bool ownsBaseLayer(const VMConfig& config)
{
    if (!config.bootDiskLayers) return false;
    const auto& bases = config.bootDiskLayers->bases;
    return std::any_of(bases.begin(), bases.end(), [&](const DiskLayerRef& base) { return base.isOwnedBy(config.id); });
}

// Leans towards true: with no scanner, a scan that throws or one that gives no result, some
// readers may be unknown, and then no reclaimable size should be claimed. A VM that is no template
// and owns no layer gets false without the cost of a scan.
bool visibilityIsIncomplete(const VMItem& item, const VMSummarySources& sources)
{
    if (!item.config.isTemplate && !ownsBaseLayer(item.config)) return false;
    if (!sources.scanAll) return true;
    std::optional<LibraryScanResult> scan;
    try {
        scan = sources.scanAll();
    } catch (const std::exception&) {
        return true;
    }
    if (!scan) return true;
    return unseenStorageWarning(scan->issues).has_value();
}

// Reads at most kMaxRestoreFailureBytes. A file that can't be read gives no value, so the field
// just stays out of the summary.
std::optional<RestoreFailurePayload> readRestoreFailure(const std::filesystem::path& bundle)
{
    const auto bytes = platform::tryReadFile(bundle / std::string(kRestoreFailureFileName), kMaxRestoreFailureBytes);
    if (!bytes) return std::nullopt;
    return decodeRestoreFailure(*bytes);
}

// The summary, given the VMs that read the VM's own layers when it has
// any (asked only then: finding them takes a look at every VM).
VMSummaryPayload summaryOf(const VMItem& item, const std::function<const std::vector<LibraryItem>&()>& readersOfItem,
                           std::optional<bool> visibilityIncomplete, const VMSummarySources& sources)
{
    const VMConfig& config = item.config;
    const std::string vmID = config.id.string();
    VMSummaryPayload summary;
    summary.id = vmID;
    summary.name = config.name;
    summary.os = config.os == OSKind::macOS ? "macOS" : "linux";

    // A null list means the names are unknown, so the registry is asked; an empty list means no VM
    // has a runner, and the lookup is skipped.
    const bool mayHaveRunner = !sources.runnerRecordNames || sources.runnerRecordNames->contains(vmID + ".json");
    const std::optional<RunnerRecord> runner = mayHaveRunner ? sources.registry.record(vmID) : std::nullopt;
    std::optional<std::string> runnerState;
    // Without the callback a live record alone counts as "running".
    if (runner) runnerState = sources.effectiveRunnerState ? sources.effectiveRunnerState(*runner) : "running";
    const bool installing = sources.installInProgress && sources.installInProgress(vmID);
    // Read once: the state and the restore failure of a VM without a runner
    // both depend on it.
    const std::string savedState = runner                  ? std::string()
                                   : item.holdsSavedState ? (*item.holdsSavedState ? "suspended" : "stopped")
                                                          : savedSessionState(item.bundleURL);
    // An installation wins over a runner, and a runner over the saved session. savedState is empty
    // while a runner exists, so it must stay the last choice.
    if (installing) summary.state = "installing";
    else if (runnerState) summary.state = *runnerState;
    else summary.state = savedState;

    summary.cpuCount = config.cpuCount;
    summary.memoryMB = static_cast<std::int64_t>(config.memoryMB);
    // The limit is applied while the value is still unsigned: 20000 becomes 16384. Converting
    // first could turn a huge stored size negative, and the limit would then let it through.
    summary.diskSizeGB = static_cast<std::int64_t>(std::min(config.diskSizeGB, kMaxSummaryDiskSizeGB));
    summary.bundlePath = item.bundleURL.string();
    // Taken from the stored document and not from the decoded configuration, so keys the service
    // doesn't know stay in each entry.
    for (const auto& forward : portForwardsOfDocument(item)) summary.portForwards.push_back(JSONValue::initFromAny(forward));
    if (runner) summary.runner = runnerRecordPayload(*runner);
    summary.isTemplate = config.isTemplate;
    if (config.cloudInit) summary.provisioning = readProvisioningStatus(item.libraryItem());
    if (runner && sources.autoForwards) summary.autoForwards = sources.autoForwards(vmID);
    // Left absent, not set to false, for other VMs.
    if (config.cloudImage) summary.isCloudImage = true;
    // A record left from an earlier failed resume says nothing about a VM that runs now, so it is
    // read only for a suspended VM without a runner.
    if (!runner && savedState == "suspended") summary.restoreFailure = readRestoreFailure(item.bundleURL);
    // The overlay on top adds one to the bases: two bases are reported as 3 layers.
    if (config.bootDiskLayers)
        summary.diskLayers = static_cast<std::int64_t>(config.bootDiskLayers->bases.size()) + 1;

    if (config.bootDiskLayers && ownsBaseLayer(config)) {
        // The caller's answer is preferred because working it out here means scanning every
        // storage root for this one VM.
        const bool incomplete = visibilityIncomplete ? *visibilityIncomplete : visibilityIsIncomplete(item, sources);
        // Only the VMs that read this VM's layers count, so they are all
        // the library the computation needs to see.
        const std::optional<std::vector<LibraryItem>> readers = readersOfItem();
        const VMStateGuards guards(GuardSeams{});
        // The size is signed, so a negative one is raised to 0 first; cast directly to unsigned it
        // would become an enormous number. No result leaves the field absent.
        if (auto usage = guards.reclaimableLayerUsage(item.libraryItem(), readers, incomplete))
            summary.reclaimableLayerBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(usage->second, 0));
    }
    return summary;
}

}  // namespace

ListedNames listedNames(const std::filesystem::path& folder)
{
    auto names = std::make_shared<std::unordered_set<std::string>>();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        // A missing folder surely holds no records, which differs from a folder that can't be
        // read: null makes summaryOf look up each record itself.
        if (error == std::errc::no_such_file_or_directory) return names;
        return nullptr;
    }
    for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(error)) {
        if (error) return nullptr;
        names->insert(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // folder were finished. Without this check a partial list would be returned, and a VM with a
    // live runner could be shown as stopped.
    if (error) return nullptr;
    return names;
}

LayerReaderIndex::LayerReaderIndex(const std::vector<VMItem>& items)
{
    for (const VMItem& item : items) {
        if (!item.config.bootDiskLayers) continue;
        // A set, so a VM that reads two layers of the same owner is listed once among that owner's
        // readers.
        std::set<UUID> owners;
        // Layers without a vmID and those that carry the VM's own id are skipped; neither makes
        // this VM a reader of another.
        for (const DiskLayerRef& base : item.config.bootDiskLayers->bases)
            if (base.vmID && *base.vmID != item.config.id) owners.insert(*base.vmID);
        for (const UUID& owner : owners) readers_[owner].push_back(item.libraryItem());
    }
}

const std::vector<LibraryItem>& LayerReaderIndex::readersOf(const UUID& vmID) const
{
    // Shared by all owners without readers, so that a reference can be returned for them too.
    // Other references point into the index and last only as long as it does.
    static const std::vector<LibraryItem> none;
    const auto found = readers_.find(vmID);
    return found == readers_.end() ? none : found->second;
}

VMSummaryPayload vmSummary(const VMItem& item, const std::vector<VMItem>& allItems,
                           std::optional<bool> visibilityIncomplete, const VMSummarySources& sources)
{
    // Kept outside the lambda because the lambda returns a reference into it, which must stay
    // valid until summaryOf is done. It is filled on the first call only.
    std::optional<LayerReaderIndex> index;
    return summaryOf(
        item,
        [&]() -> const std::vector<LibraryItem>& {
            if (!index) index.emplace(allItems);
            return index->readersOf(item.config.id);
        },
        visibilityIncomplete, sources);
}

VMSummaryPayload vmSummary(const VMItem& item, const LayerReaderIndex& readers,
                           std::optional<bool> visibilityIncomplete, const VMSummarySources& sources)
{
    return summaryOf(
        item, [&]() -> const std::vector<LibraryItem>& { return readers.readersOf(item.config.id); },
        visibilityIncomplete, sources);
}

JSONValue summaryConfigValue(const Json& document)
{
    // Its text now, its tree only if something in the service reads it:
    // replies carry the value whole. Copied only to put the stand-in in the
    // password's place: the key stays, since a configuration whose account
    // lacks it doesn't decode and the application would leave the VM out of
    // its library, and the stand-in tells the application that a password
    // is stored (a configuration written back with it keeps that password).
    const auto holdsPassword = [](const Json& provisioning) {
        if (!provisioning.is_object()) return false;
        const auto password = provisioning.find("password");
        // Only an empty string counts as no password; a value of another type, such as a number or
        // null, is treated as one and replaced.
        return password != provisioning.end() && !(password->is_string() && password->get_ref<const std::string&>().empty());
    };
    if (document.is_object()) {
        const auto provisioning = document.find("macProvisioning");
        if (provisioning == document.end() || !holdsPassword(*provisioning)) return JSONValue::deferredFromAny(document);
    }
    // Reached by an object that holds a password, and by a document that is no object, which
    // passes through unchanged: [1] stays [1].
    Json copy = document;
    if (copy.is_object()) {
        auto provisioning = copy.find("macProvisioning");
        if (provisioning != copy.end() && provisioning->is_object()) (*provisioning)["password"] = std::string(kStoredPasswordStandIn);
    }
    return JSONValue::deferredFromAny(copy);
}

}  // namespace corvane::service
