#include "service/snapshots/requests/snapshot_request_install.h"

#include "base/json_coding.h"
#include "service/core/control_server.h"
#include "service/core/runner_client.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/runner_forwarding.h"
#include "service/dispatch/snapshot_calls.h"
#include "service/snapshots/requests/snapshot_requests.h"
#include "service/snapshots/requests/snapshot_revert_request.h"
#include "service/snapshots/requests/snapshot_save_wait.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace {

using K = RequestKind;

asio::awaitable<void> replyDropped(asio::awaitable<LifecyclePayload> powerOff) {
    (void)co_await std::move(powerOff);
}

}  // namespace

RevertRequestContext revertRequestContextOf(DispatchTable& table, ControlServer& server) {
    RevertRequestContext context;
    context.library = LibraryContext::standard(&server.operationStore());
    context.updates = operationUpdatesOf(table, server);
    const LibraryScan scan = server.seams().scanLibrary;
    context.publishState = [&server, scan](const std::string& vmID, const std::string& state) {
        broadcastStateAfterRunnerCommand([&server](ServiceEvent event) { server.publish(std::move(event)); }, scan,
                                         vmID, state);
    };
    context.powerOff = [&table, &server](const std::string& vmID) {
        return replyDropped(powerOffVMThrough(table, server, vmID));
    };
    context.markStopping = [&table, &server](const std::string& vmID) {
        markRunnerStoppingThrough(table, server, vmID);
    };
    context.forgetRunnerState = [&server](const std::string& vmID) { server.setRunnerState(vmID, std::nullopt); };
    context.start = [&table, &server](const std::string& vmID) {
        return startVMThrough(table, server, vmID, false);
    };
    return context;
}

SnapshotRequestContext snapshotRequestContextOf(DispatchTable& table, ControlServer& server,
                                                const LayerCollection& collectLayers) {
    SnapshotRequestContext context;
    context.library = LibraryContext::standard(&server.operationStore());
    context.updates = operationUpdatesOf(table, server);
    context.runnerState = [&server](const RunnerRecord& record) {
        const auto& query = server.seams().queryRunnerState;
        return query ? query(record) : queryRunnerState(record);
    };
    const std::shared_ptr<SnapshotCalls> snapshots = table.controlStates()->stateOf(server).snapshots;
    context.captureDiskSnapshot = [snapshots](const VMItem& vm, const std::string& name, const std::string& notes,
                                              bool includeMemoryState, const UUID& snapshotID) {
        return fromJSON<ServiceSnapshot>(
            snapshots->captureDiskSnapshot(vm.libraryItem(), name, notes, includeMemoryState, snapshotID));
    };
    context.startSaveWait = [snapshots, &server](const UUID& operationID, const VMItem& vm,
                                                 const RunnerRecord& runner) {
        snapshots->startSnapshotSaveWatch(server, operationID, vm.libraryItem(), runner);
    };
    if (collectLayers)
        context.collectUnusedLayers = [collectLayers, &server](const std::string& vmID) {
            collectLayers(server, vmID);
        };
    return context;
}

void installSnapshotRequestHandlers(DispatchTable& table, LayerCollection collectLayers) {
    table.installAwaited(K::takeSnapshot, [&table, collectLayers](
                                              ControlServer& server,
                                              CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        SnapshotRequestContext context = snapshotRequestContextOf(table, server, collectLayers);
        SnapshotMutationPayload payload =
            co_await handleTakeSnapshot(std::move(context), request.as<K::takeSnapshot>());
        co_return encodeSuccessResponse(payload);
    });
    table.installAwaited(K::revertSnapshot, [&table](ControlServer& server,
                                                     CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        RevertRequestContext context = revertRequestContextOf(table, server);
        SnapshotMutationPayload payload =
            co_await handleRevertSnapshot(std::move(context), request.as<K::revertSnapshot>());
        co_return encodeSuccessResponse(payload);
    });
    table.install(K::deleteSnapshot, [&table, collectLayers](ControlServer& server, const CorvaneRequest& request) {
        const SnapshotRequestContext context = snapshotRequestContextOf(table, server, collectLayers);
        return encodeSuccessResponse(handleDeleteSnapshot(context, request.as<K::deleteSnapshot>()));
    });
    table.install(K::exportSnapshot, [&table, collectLayers](ControlServer& server, const CorvaneRequest& request) {
        const SnapshotRequestContext context = snapshotRequestContextOf(table, server, collectLayers);
        return encodeSuccessResponse(handleExportSnapshot(context, request.as<K::exportSnapshot>()));
    });
}

SnapshotStoreCalls snapshotStoreCallsFor(DispatchTable& table) {
    SnapshotStoreCalls calls;
    calls.capture = [](const LibraryItem& item, const std::string& name, const std::string& notes,
                       bool includeMemoryState, const std::string& snapshotID) {
        return toJSON(ServiceSnapshotStore{}.capture(item, name, notes, includeMemoryState, snapshotID));
    };
    calls.waitForSnapshotSaved = [&table](SnapshotWatchTarget target, UUID operationID, LibraryItem item,
                                          RunnerRecord record) -> asio::awaitable<void> {
        SnapshotSaveWaitSeams seams;
        {
            const auto hold = target.hold();
            if (!hold || !target.server) co_return;
            ControlServer* server = target.server;
            seams.updates = operationUpdatesOf(table, *server);
            seams.publish = [server](ServiceEvent event) { server->publish(std::move(event)); };
        }
        seams.holdServer = [target] { return target.hold(); };
        seams.hasSnapshot = [](const std::string& snapshotID, const std::filesystem::path& bundle) {
            return ServiceSnapshotStore{}.hasSnapshot(snapshotID, bundle);
        };
        seams.runnerRecord = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
        co_await waitForSnapshotSaved(std::move(seams), operationID, std::move(item), std::move(record));
    };
    return calls;
}

}  // namespace corvane::service
