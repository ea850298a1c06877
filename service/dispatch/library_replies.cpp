#include "service/dispatch/library_replies.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/concurrent_perform.h"
#include "platform/foundation/files.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/control_server.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/core/shared_replies.h"
#include "service/core/vm_resolution.h"
#include "service/dispatch/snapshot_listing.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/vm_summary.h"

namespace corvane::service {

namespace {

LibraryScanResult scanAllRoots() { return scanLibrary(StorageLocationStore::rootURLs()); }

// Whether some storage is out of sight, from the scan the reply is made of.
bool storageOutOfSight(const LibraryScanResult& scan) {
    return unseenStorageWarning(scan.issues).has_value();
}

// The file as stored, with the keys this build doesn't model: as the scan
// read it, or read again for an item the scan didn't make, the scan's own
// copy when the file changed into something unreadable meanwhile.
// Shared, never copied: the reply's form is made from it directly.
std::shared_ptr<const Json> rawConfigDocument(const VMItem& item) {
    if (item.storedDocument) return item.storedDocument;
    try {
        if (auto bytes = platform::tryReadFile(item.configURL)) {
            auto document = std::make_shared<Json>(parseJSON(*bytes));
            if (document->is_object()) return document;
        }
    } catch (const std::exception&) {
    }
    return item.document;
}

// The reply form of each configuration the scan read, made once while the
// scan's cache keeps the document it was made from: documents are never
// changed, and one that is still alive can't share its address with another.
class ReplyConfigs {
public:
    // The reply form of every item's configuration, in item order.
    std::vector<std::optional<JSONValue>> of(const std::vector<VMItem>& items) {
        std::vector<std::optional<JSONValue>> values(items.size());
        {
            const std::lock_guard guard(lock_);
            for (std::size_t index = 0; index < items.size(); ++index) {
                const Json* document = items[index].storedDocument.get();
                if (!document) continue;
                const auto found = made_.find(document);
                if (found != made_.end() && !found->second.document.expired()) values[index] = found->second.value;
            }
        }
        std::vector<std::size_t> missing;
        for (std::size_t index = 0; index < items.size(); ++index)
            if (!values[index]) missing.push_back(index);
        // Kept with its text: a cached value is written into every later
        // reply unchanged. Texts are written several at once for a library
        // whose files changed.
        dispatch::concurrentPerform(missing.size(), kWritingThreads, kWritesPerThread, [&](std::size_t job) {
            const std::size_t index = missing[job];
            if (auto document = rawConfigDocument(items[index])) values[index] = summaryConfigValue(*document);
        });
        std::vector<std::pair<std::size_t, JSONValue>> fresh;
        for (const std::size_t index : missing)
            if (values[index] && items[index].storedDocument) fresh.emplace_back(index, *values[index]);
        if (!fresh.empty()) {
            const std::lock_guard guard(lock_);
            for (auto& [index, value] : fresh)
                made_[items[index].storedDocument.get()] = Made{items[index].storedDocument, std::move(value)};
            if (made_.size() > pruneAbove_) {
                std::erase_if(made_, [](const auto& entry) { return entry.second.document.expired(); });
                pruneAbove_ = std::max<std::size_t>(kFirstPrune, made_.size() * 2);
            }
        }
        return values;
    }

private:
    static constexpr std::size_t kFirstPrune = 1024;
    static constexpr std::size_t kWritingThreads = 4;
    static constexpr std::size_t kWritesPerThread = 64;
    struct Made {
        std::weak_ptr<const Json> document;
        JSONValue value;
    };
    std::mutex lock_;
    std::unordered_map<const Json*, Made> made_;
    std::size_t pruneAbove_ = kFirstPrune;
};

ReplyConfigs& replyConfigs() {
    static auto* configs = new ReplyConfigs();  // outlives every request
    return *configs;
}

}  // namespace

asio::awaitable<CorvaneResponse> sharedLibraryResponse(const ControlServer& server, bool includeSnapshots,
                                                       std::function<CorvaneResponse()> make) {
    // Each server's replies with and without snapshots apart. A server made
    // where an ended one was finds no reply of it under way: none is handed
    // out that began before its request came, and a kept one only while its
    // generation holds, which no runner's state is part of.
    static std::mutex lock;
    static auto* replies = new std::map<std::pair<const ControlServer*, bool>, std::unique_ptr<SharedReplies>>();
    SharedReplies* shared = nullptr;
    {
        const std::lock_guard guard(lock);
        auto& slot = (*replies)[{&server, includeSnapshots}];
        // A large library's reply takes long to make: requests that come
        // meanwhile have the next begun beside it rather than after it.
        if (!slot) slot = std::make_unique<SharedReplies>(SharedReplies::Making::twoAtOnce);
        shared = slot.get();
    }
    // A reply with snapshots is made for each request: taking or deleting
    // one changes a bundle's own folder, which the library's generation
    // doesn't look at.
    auto joining = includeSnapshots ? shared->join(std::move(make)) : shared->join(std::move(make), libraryGeneration);
    co_return co_await std::move(joining);
}

SharedReplies::Generation libraryGeneration() {
    // A runner's state, its forwards and an installation's progress change
    // without a change the scan sees: while any VM has a runner record or an
    // installation record, no reply stands for a generation.
    const ListedNames runners = listedNames(RunnerRegistry::runnersFolder());
    if (!runners || !runners->empty()) return nullptr;
    const ListedNames installs = listedNames(installRecordURL("-").parent_path());
    if (!installs || !installs->empty()) return nullptr;
    return heldLibraryCount(StorageLocationStore::rootURLs());
}

VMSummarySources summarySourcesOf(ControlServer& server) {
    VMSummarySources sources;
    sources.effectiveRunnerState = [&server](const RunnerRecord& record) {
        return server.effectiveRunnerState(record);
    };
    // The runners' and the installations' records of the whole library,
    // listed once: most VMs have neither, and their summaries then look
    // for no file of their own.
    sources.runnerRecordNames = listedNames(RunnerRegistry::runnersFolder());
    if (auto installing = server.seams().installInProgress) {
        // An installation is running only while its record exists.
        const ListedNames installRecords = listedNames(installRecordURL("-").parent_path());
        sources.installInProgress = [&server, installing, installRecords](const std::string& vmID) {
            if (installRecords && !installRecords->contains(vmID + ".json")) return false;
            return installing(server, vmID);
        };
    }
    sources.scanAll = [] { return std::optional<LibraryScanResult>(scanAllRoots()); };
    return sources;
}

LibraryPayload handleLibrary(const VMSummarySources& sources, bool includeSnapshots) {
    const auto started = std::chrono::steady_clock::now();
    const LibraryScanResult scan = scanAllRoots();
    const bool incomplete = storageOutOfSight(scan);
    const LayerReaderIndex readers(scan.items);
    // Every key of the file, also those this build doesn't know, but never
    // the set-up password the file keeps until the first boot.
    std::vector<std::optional<JSONValue>> configs = replyConfigs().of(scan.items);

    LibraryPayload payload;
    payload.vms.reserve(scan.items.size());
    for (std::size_t index = 0; index < scan.items.size(); ++index) {
        VMSummaryPayload summary = vmSummary(scan.items[index], readers, incomplete, sources);
        summary.config = std::move(configs[index]);
        if (includeSnapshots) {
            std::vector<JSONValue> snapshots;
            for (const Json& snapshot : librarySnapshotObjects(scan.items[index].bundleURL))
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
    const LayerReaderIndex readers(scan.items);
    std::vector<VMSummaryPayload> summaries;
    summaries.reserve(scan.items.size());
    for (const VMItem& item : scan.items) summaries.push_back(vmSummary(item, readers, incomplete, sources));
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
