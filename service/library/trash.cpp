#include "service/library/trash.h"

#include <algorithm>

#include "platform/foundation/trash.h"
#include "service/core/keyed_async_lock.h"
#include "service/core/operation_store.h"
#include "service/core/orphan_sweep.h"
#include "service/core/request_origin.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace {

// ""A" reads its disk from "B". Flatten or delete it first." with every
// reader named, in scan order.
std::string readersRefusal(const std::vector<LibraryItem>& readers, const VMConfig& vm) {
    std::string names;
    for (const LibraryItem& reader : readers) {
        if (!names.empty()) names += ", ";
        names += inQuotes(reader.config.name);
    }
    const bool one = readers.size() == 1;
    return names + (one ? " reads" : " read") + " its disk from " + inQuotes(vm.name) + ". Flatten or delete " +
           (one ? "it" : "them") + " first.";
}

// Every unfinished task of the VM ends cancelled; one that finished or
// vanished meanwhile is passed over.
void cancelUnfinishedOperations(const LibraryContext& context, const std::string& vmID) {
    if (!context.operations) return;
    std::vector<DurableOperationRecord> active;
    try {
        active = context.operations->activeRecords();
    } catch (const std::exception&) {
        return;
    }
    for (const DurableOperationRecord& record : active) {
        if (record.vmID != vmID) continue;
        try {
            context.operations->mutate(record.id, [](DurableOperationRecord& stored) {
                stored.state = DurableOperationState::cancelled;
                stored.detail = "The VM was moved to the Trash";
            });
        } catch (const std::exception&) {
            // Gone meanwhile, or unwritable: the VM is in the Trash either way.
        }
    }
}

}  // namespace

std::vector<std::string> parentVMIDs(const VMConfig& config) {
    std::vector<std::string> parents;
    if (!config.bootDiskLayers) return parents;
    const std::string own = vmIDOf(config);
    for (const DiskLayerRef& base : config.bootDiskLayers->bases) {
        if (!base.vmID) continue;
        const std::string id = base.vmID->string();
        if (id == own || std::find(parents.begin(), parents.end(), id) != parents.end()) continue;
        parents.push_back(id);
    }
    return parents;
}

asio::awaitable<VMMutationPayload> handleMoveToTrash(TrashContext context, std::string selector) {
    const LibraryContext& library = context.library;
    const VMItem vm = library.resolve(selector);
    const std::string id = vmIDOf(vm.config);

    const std::vector<LibraryItem> readers =
        stateGuards(library).requireStorageAvailable(vm.libraryItem(), "Moving to the Trash");
    if (!readers.empty()) throw ServiceError::usage(readersRefusal(readers, vm.config));

    if (const auto runner = library.liveRunner ? library.liveRunner(id) : std::nullopt) {
        if (context.powerOff) {
            try {
                co_await context.powerOff(id);
            } catch (const std::exception&) {
                // Whether the runner has gone is what the wait below finds out.
            }
        }
        const bool ended = context.waitForExit ? co_await context.waitForExit(runner->pid, kTrashRunnerExitSeconds)
                                               : co_await waitForProcessExit(runner->pid, kTrashRunnerExitSeconds);
        if (!ended) throw ServiceError::usage(inQuotes(vm.config.name) + " is still shutting down. Try again in a moment.");
        // The registry drops the ended runner's record and sockets.
        (void)library.liveRunner(id);
    }

    const std::filesystem::path bundle = vm.bundleURL;
    auto work = [&context, bundle] {
        if (context.trash) context.trash(bundle);
        else (void)platform::trashItem(bundle);
    };
    co_await offPool(std::move(work));

    cancelUnfinishedOperations(library, id);

    DurableOperationRecord record = instantaneousRecord(library, DurableOperationKind::lifecycle,
                                                        "Moved " + inQuotes(vm.config.name) + " to the Trash");
    record.vmID = id;
    record.vmName = vm.config.name;
    (void)library.file(std::move(record));

    // One parent at a time, each lock released before the next is taken.
    const KeyedAsyncLock::Holder holder{"finishing another task", false, false};
    for (const std::string& parent : parentVMIDs(vm.config)) {
        if (!context.collectLayers) break;
        if (context.locks) co_await context.locks->acquire(parent, holder, std::nullopt);
        try {
            auto work = [&context, parent] { context.collectLayers(parent); };
            co_await offPool(std::move(work));
        } catch (const std::exception&) {
            // A collection never fails the request.
        }
        if (context.locks) context.locks->release(parent);
    }

    VMMutationPayload reply;
    reply.state = "trashed";
    reply.vmID = id;
    co_return reply;
}

}  // namespace corvane::service
