#include "service/dispatch/vm_summary.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/small_config_requests.h"
#include "service/core/vm_state_guards.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

namespace {

bool ownsBaseLayer(const VMConfig& config)
{
    if (!config.bootDiskLayers) return false;
    const auto& bases = config.bootDiskLayers->bases;
    return std::any_of(bases.begin(), bases.end(), [&](const DiskLayerRef& base) { return base.isOwnedBy(config.id); });
}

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
    return linkedCloneReaders(scan->items, scan->issues).warning.has_value();
}

std::optional<RestoreFailurePayload> readRestoreFailure(const std::filesystem::path& bundle)
{
    const auto bytes = platform::tryReadFile(bundle / std::string(kRestoreFailureFileName), kMaxRestoreFailureBytes);
    if (!bytes) return std::nullopt;
    return decodeRestoreFailure(*bytes);
}

}  // namespace

VMSummaryPayload vmSummary(const VMItem& item, const std::vector<VMItem>& allItems,
                           std::optional<bool> visibilityIncomplete, const VMSummarySources& sources)
{
    const VMConfig& config = item.config;
    const std::string vmID = config.id.string();
    VMSummaryPayload summary;
    summary.id = vmID;
    summary.name = config.name;
    summary.os = config.os == OSKind::macOS ? "macOS" : "linux";

    const std::optional<RunnerRecord> runner = sources.registry.record(vmID);
    std::optional<std::string> runnerState;
    if (runner) runnerState = sources.effectiveRunnerState ? sources.effectiveRunnerState(*runner) : "running";
    const bool installing = sources.installInProgress && sources.installInProgress(vmID);
    if (installing) summary.state = "installing";
    else if (runnerState) summary.state = *runnerState;
    else summary.state = savedSessionState(item.bundleURL);

    summary.cpuCount = config.cpuCount;
    summary.memoryMB = static_cast<std::int64_t>(config.memoryMB);
    summary.diskSizeGB = static_cast<std::int64_t>(std::min(config.diskSizeGB, kMaxSummaryDiskSizeGB));
    summary.bundlePath = item.bundleURL.string();
    for (const auto& forward : portForwardsOfDocument(item)) summary.portForwards.push_back(JSONValue::initFromAny(forward));
    if (runner) summary.runner = runnerRecordPayload(*runner);
    summary.isTemplate = config.isTemplate;
    if (config.cloudInit) summary.provisioning = readProvisioningStatus(item.libraryItem());
    if (runner && sources.autoForwards) summary.autoForwards = sources.autoForwards(vmID);
    if (config.cloudImage) summary.isCloudImage = true;
    if (!runner && savedSessionState(item.bundleURL) == "suspended") summary.restoreFailure = readRestoreFailure(item.bundleURL);
    if (config.bootDiskLayers)
        summary.diskLayers = static_cast<std::int64_t>(config.bootDiskLayers->bases.size()) + 1;

    if (config.bootDiskLayers && ownsBaseLayer(config)) {
        const bool incomplete = visibilityIncomplete ? *visibilityIncomplete : visibilityIsIncomplete(item, sources);
        std::vector<LibraryItem> items;
        items.reserve(allItems.size());
        for (const auto& other : allItems) items.push_back(other.libraryItem());
        const VMStateGuards guards(GuardSeams{});
        if (auto usage = guards.reclaimableLayerUsage(item.libraryItem(), items, incomplete))
            summary.reclaimableLayerBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(usage->second, 0));
    }
    return summary;
}

JSONValue summaryConfigValue(const Json& document)
{
    Json copy = document;
    if (copy.is_object()) {
        auto provisioning = copy.find("macProvisioning");
        if (provisioning != copy.end() && provisioning->is_object()) provisioning->erase("password");
    }
    return JSONValue::initFromAny(copy);
}

}  // namespace corvane::service
