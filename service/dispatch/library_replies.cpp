#include "service/dispatch/library_replies.h"

#include <chrono>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/control_server.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/core/vm_resolution.h"
#include "service/dispatch/snapshot_listing.h"
#include "service/dispatch/vm_summary.h"

namespace corvane::service {

namespace {

LibraryScanResult scanAllRoots() { return scanLibrary(StorageLocationStore::rootURLs()); }

// Whether some storage is out of sight, from the scan the reply is made of.
bool storageOutOfSight(const LibraryScanResult& scan) {
    return linkedCloneReaders(scan.items, scan.issues).warning.has_value();
}

// The file as stored, with the keys this build doesn't model; the scan's
// own copy when the file changed into something unreadable meanwhile.
std::optional<Json> rawConfigDocument(const VMItem& item) {
    try {
        if (auto bytes = platform::tryReadFile(item.configURL)) {
            Json document = parseJSON(*bytes);
            if (document.is_object()) return document;
        }
    } catch (const std::exception&) {
    }
    if (item.document) return *item.document;
    return std::nullopt;
}

}  // namespace

VMSummarySources summarySourcesOf(ControlServer& server) {
    VMSummarySources sources;
    sources.effectiveRunnerState = [&server](const RunnerRecord& record) {
        return server.effectiveRunnerState(record);
    };
    if (auto installing = server.seams().installInProgress)
        sources.installInProgress = [&server, installing](const std::string& vmID) {
            return installing(server, vmID);
        };
    sources.scanAll = [] { return std::optional<LibraryScanResult>(scanAllRoots()); };
    return sources;
}

LibraryPayload handleLibrary(const VMSummarySources& sources, bool includeSnapshots) {
    const auto started = std::chrono::steady_clock::now();
    const LibraryScanResult scan = scanAllRoots();
    const bool incomplete = storageOutOfSight(scan);

    LibraryPayload payload;
    for (const VMItem& item : scan.items) {
        VMSummaryPayload summary = vmSummary(item, scan.items, incomplete, sources);
        // Every key of the file, also those this build doesn't know, but
        // never the set-up password the file keeps until the first boot.
        if (auto document = rawConfigDocument(item)) summary.config = summaryConfigValue(*document);
        if (includeSnapshots) {
            std::vector<JSONValue> snapshots;
            for (const Json& snapshot : librarySnapshotObjects(item.bundleURL))
                snapshots.push_back(JSONValue::initFromAny(snapshot));
            summary.snapshots = std::move(snapshots);
        }
        payload.vms.push_back(std::move(summary));
    }
    for (const VMLibraryLoadIssue& issue : scan.issues)
        payload.loadErrors.push_back(LibraryLoadIssuePayload{issue.bundlePath, issue.configPath, issue.reason});
    payload.skippedCount = static_cast<std::int64_t>(payload.loadErrors.size());
    payload.vmRoot = StorageLocationStore::defaultLocationURL().string();
    payload.generatedAt = CorvaneProtocolCoder::isoFractionalFormatter.string(Date::now());
    payload.durationMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                             .count();
    return payload;
}

std::vector<VMSummaryPayload> handleList(const VMSummarySources& sources) {
    const LibraryScanResult scan = scanAllRoots();
    const bool incomplete = storageOutOfSight(scan);
    std::vector<VMSummaryPayload> summaries;
    for (const VMItem& item : scan.items) summaries.push_back(vmSummary(item, scan.items, incomplete, sources));
    return summaries;
}

VMSummaryPayload handleShow(const VMSummarySources& sources, const std::string& selector) {
    const LibraryScanResult scan = scanAllRoots();
    const VMItem item = resolveVM(selector, scan.items);
    return vmSummary(item, scan.items, storageOutOfSight(scan), sources);
}

AckPayload handleRecordActivity(ControlServer& server, const requests::RecordActivity& activity) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = activity.vmID;
    record.kind = DurableOperationKind::unknown;
    for (const auto& [kind, name] : EnumTraits<DurableOperationKind>::names)
        if (name == activity.kind) record.kind = kind;
    record.state = activity.failed ? DurableOperationState::failed : DurableOperationState::completed;
    record.title = activity.title;
    record.detail = activity.detail;
    record.errorMessage = activity.failed;
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    record.vmName = activity.vmName;
    record.isInstantaneous = true;
    try {
        server.operationStore().update(std::move(record));
    } catch (const std::exception&) {
    }
    return AckPayload::recorded(activity.vmID);
}

}  // namespace corvane::service
