// The handlers of this library in a dispatch table.
#include "service/core/control_server.h"
#include "platform/foundation/storage_root_access.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/library_replies.h"
#include "service/dispatch/snapshot_listing.h"
#include "service/dispatch/vm_summary.h"

namespace corvane::service {

namespace {

// The summaries' sources with the automatic forwards the runners reported
// to this table's intake.
VMSummarySources summarySourcesIn(DispatchTable& table, ControlServer& server) {
    VMSummarySources sources = summarySourcesOf(server);
    sources.autoForwards = [&table, &server](const std::string& vmID) { return autoForwardsOn(table, server, vmID); };
    return sources;
}

}  // namespace

void installDispatchHandlers(DispatchTable& table) {
    using K = RequestKind;
    table.installAwaited(K::library, [&table](ControlServer& server,
                                              CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        // Roots whose last probe failed are probed again by this scan.
        platform::StorageRootAccess::shared().forgetFailures();
        const bool includeSnapshots = request.as<K::library>().includeSnapshots;
        // Made on the blocking queue; the server and the table outlive it.
        auto make = [&table, &server, includeSnapshots] {
            return encodeSuccessResponse(handleLibrary(summarySourcesIn(table, server), includeSnapshots));
        };
        auto sharing = sharedLibraryResponse(server, includeSnapshots, std::move(make));
        co_return co_await std::move(sharing);
    });
    table.install(K::list, [&table](ControlServer& server, const CorvaneRequest&) {
        VMListPayload payload;
        payload.vms = handleList(summarySourcesIn(table, server));
        return encodeSuccessResponse(payload);
    });
    table.install(K::show, [&table](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleShow(summarySourcesIn(table, server), request.as<K::show>().selector));
    });
    table.install(K::listSnapshots, [](ControlServer& server, const CorvaneRequest& request) {
        SnapshotsListPayload payload;
        payload.snapshots = handleListSnapshots(request.as<K::listSnapshots>().selector, server.seams().scanLibrary);
        return encodeSuccessResponse(payload);
    });
    table.install(K::recordActivity, [](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleRecordActivity(server, request.as<K::recordActivity>()));
    });
    installControlHandlers(table, table.controlStates());
}

}  // namespace corvane::service
