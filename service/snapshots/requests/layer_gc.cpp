#include "service/snapshots/requests/layer_gc.h"

#include <system_error>
#include <utility>

#include "base/json_coding.h"
#include "models/disks/disk_layer_stack.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "service/core/config_store.h"
#include "service/core/control_server.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/keyed_async_lock.h"
#include "service/core/operation_store.h"
#include "service/core/request_origin.h"
#include "service/core/service_error.h"
#include "service/core/vm_resolution.h"
#include "service/library/document_edits.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

std::string errorText(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

void logSkip(const LayerGCContext& context, const VMItem& vm, const std::string& reason) {
    context.library.writeLog("Layer GC: skipped " + inQuotes(vm.config.name) + ": " + reason + ".");
}

// The file names of this VM's layers that other VMs read as bases. The
// VM's own item is left out (its stack reads its own layers by definition).
// A second bundle that shares the VM's id, a copy the scan refused, reads
// files of its own bundle that carry the same names; it still counts, so
// that a layer is never reclaimed on a guess about which copy is which.
std::set<std::string> layersReadByOthers(const UUID& vmID, const std::vector<LayerReader>& readers) {
    std::set<std::string> files;
    bool ownItemSeen = false;
    for (const LayerReader& reader : readers) {
        if (reader.id == vmID && !ownItemSeen) {
            ownItemSeen = true;
            continue;
        }
        if (!reader.stack) continue;
        for (const DiskLayerRef& base : reader.stack->bases) {
            const bool readsThisVM = base.vmID ? *base.vmID == vmID : reader.id == vmID;
            if (readsThisVM) files.insert(base.fileName);
        }
    }
    return files;
}

// Steps 1 and 2: the VM, when a collection may look at it at all.
std::optional<VMItem> candidate(const LayerGCContext& context, const std::string& vmID) {
    std::optional<VMItem> vm;
    try {
        vm = resolveVM(vmID, context.library.scanLibrary().items);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto& stack = vm->config.bootDiskLayers;
    if (!stack || stack->overlayUntouched != true) return std::nullopt;
    if (context.library.liveRunner && context.library.liveRunner(vmIDOf(vm->config))) return std::nullopt;
    std::error_code error;
    if (fs::exists(vm->bundleURL / "state.vzsave", error) || error) return std::nullopt;
    return vm;
}

}  // namespace

LayerGCContext LayerGCContext::standard(OperationStore* operations) {
    LayerGCContext context;
    context.library = LibraryContext::standard(operations);
    return context;
}

void collectUnusedLayers(const LayerGCContext& context, const std::string& vmID) try {
    const std::optional<VMItem> found = candidate(context, vmID);
    if (!found) return;
    const VMItem& vm = *found;
    const UUID id = vm.config.id;
    const DiskLayerStack& stack = *vm.config.bootDiskLayers;

    // Steps 3 to 6: everything that still reads this VM's layers, from a
    // second scan and the VM's snapshots.
    const LibraryScanResult scan = context.library.scanLibrary();
    const LinkedCloneReaders readers = linkedCloneReaders(scan.items, scan.issues);
    if (readers.warning) {
        logSkip(context, vm, *readers.warning);
        return;
    }
    std::optional<std::set<std::string>> snapshotReads;
    try {
        snapshotReads = context.snapshotLayerReads ? context.snapshotLayerReads(vm)
                                                   : ServiceSnapshotStore{}.layerFilesReadBySnapshots(vm);
    } catch (const std::exception&) {
        snapshotReads.reset();
    }
    if (!snapshotReads) {
        logSkip(context, vm, "its snapshots couldn't be read");
        return;
    }
    std::set<std::string> stillRead = layersReadByOthers(id, readers.readers);
    stillRead.insert(snapshotReads->begin(), snapshotReads->end());

    // Steps 7 and 8: the decision.
    const std::optional<DiskLayerStack::Collapse> collapse = stack.collapse(id, vm.config.diskFormat, stillRead);
    if (!collapse) return;
    // The collapse deletes the overlay and has the VM write the top base
    // again: both names must stay inside the bundle, whatever a hand-edited
    // or imported config.json says.
    if (!corvane::isPlainFileName(stack.overlayFileName) ||
        !corvane::isPlainFileName(collapse->reclaimed.fileName)) {
        logSkip(context, vm, "its layer files aren't all plain file names in its bundle");
        return;
    }

    // Step 9: config.json first; a failure here changes nothing at all.
    std::string detail;
    try {
        ConfigStore& store = context.configStore ? *context.configStore : ConfigStore::shared();
        if (collapse->kind == DiskLayerStack::Collapse::Kind::backToSingleFile) {
            detail = "single-file disk";
            store.editDocument(vm.configURL, [](Json& document) { removeBootDiskLayersFromDocument(document); });
        } else {
            const Json encoded = toJSON(*collapse->stack);
            if (!encoded.is_object()) throw ServiceError::invalidRequest();
            detail = std::to_string(collapse->stack->bases.size()) + " layers below";
            store.editDocument(vm.configURL,
                               [&encoded](Json& document) { setBootDiskLayersInDocument(document, encoded); });
        }
    } catch (const std::exception& error) {
        context.library.writeLog("Layer GC: couldn't collapse " + inQuotes(vm.config.name) + ": " +
                                 errorText(error));
        return;
    }

    // Step 10: the empty overlay goes; one left behind holds no data.
    std::error_code removal;
    fs::remove(vm.bundleURL / stack.overlayFileName, removal);

    context.library.writeLog("Layer GC: no clone reads " + collapse->reclaimed.fileName + " of " +
                             inQuotes(vm.config.name) + " any more; the VM writes to it again (" + detail + ").");

    DurableOperationRecord record = instantaneousRecord(context.library, DurableOperationKind::storageChange,
                                                        "Reclaimed a disk layer of " + inQuotes(vm.config.name));
    record.vmID = vmIDOf(vm.config);
    record.vmName = vm.config.name;
    record.detail = "Its last linked clone is gone";
    context.library.file(std::move(record));
} catch (const std::exception&) {
    // A collection that can't finish its checks leaves everything as it was.
}

void collectUnusedLayers(ControlServer& server, const std::string& vmID) {
    collectUnusedLayers(LayerGCContext::standard(&server.operationStore()), vmID);
}

asio::awaitable<void> runLayerGCForVMs(std::shared_ptr<const LayerGCContext> context, KeyedAsyncLock& locks,
                                       std::vector<std::string> vmIDs, std::weak_ptr<const void> alive) {
    const KeyedAsyncLock::Holder holder{kLayerGCLockReason, false, false};
    for (const std::string& vmID : vmIDs) {
        if (alive.expired()) co_return;
        co_await locks.acquire(vmID, holder, std::nullopt);
        if (const auto keep = alive.lock()) {
            try {
                auto work = [context, vmID] { collectUnusedLayers(*context, vmID); };
                co_await offPool(std::move(work));
            } catch (const std::exception&) {
                // collectUnusedLayers never throws; the hop back can't fail either.
            }
        }
        locks.release(vmID);
    }
}

std::vector<std::string> layerGCCandidates(const std::vector<VMItem>& items) {
    std::vector<std::string> ids;
    for (const VMItem& item : items) {
        const auto& stack = item.config.bootDiskLayers;
        if (stack && stack->overlayUntouched == true) ids.push_back(vmIDOf(item.config));
    }
    return ids;
}

void collectLayersAtStartup(std::shared_ptr<const LayerGCContext> context, KeyedAsyncLock& locks,
                            std::weak_ptr<const void> alive) try {
    const LibraryScanResult scan = context->library.scanLibrary();
    const LinkedCloneReaders readers = linkedCloneReaders(scan.items, scan.issues);
    if (readers.warning) {
        context->library.writeLog("Layer GC: skipped for now: " + *readers.warning + ".");
        return;
    }
    std::vector<std::string> ids = layerGCCandidates(scan.items);
    if (ids.empty()) return;
    dispatch::spawn(dispatch::Queue::global(),
                    runLayerGCForVMs(std::move(context), locks, std::move(ids), std::move(alive)));
} catch (const std::exception& error) {
    context->library.writeLog("Layer GC: skipped for now: " + errorText(error));
}

void installLayerCollectionStartupStep(StartupStepSeams& steps) {
    // Lives as long as the server's seams hold the step: a collection that
    // outlasts the server stops at its next VM.
    auto alive = std::make_shared<const int>(0);
    steps.collectLayersAtStartup = [alive](ControlServer& server, const fs::path&) {
        auto context = std::make_shared<const LayerGCContext>(LayerGCContext::standard(&server.operationStore()));
        collectLayersAtStartup(std::move(context), server.vmLocks(), alive);
    };
}

}  // namespace corvane::service
