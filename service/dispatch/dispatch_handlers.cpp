// The handlers of this library in the shared dispatch table.
#include "service/core/control_server.h"
#include "platform/foundation/storage_root_access.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/library_replies.h"

namespace corvane::service {

void installDispatchHandlers(DispatchTable& table) {
    using K = RequestKind;
    table.install(K::library, [](ControlServer& server, const CorvaneRequest& request) {
        // Roots whose last probe failed are probed again by this scan.
        platform::StorageRootAccess::shared().forgetFailures();
        return encodeSuccessResponse(handleLibrary(server, request.as<K::library>().includeSnapshots));
    });
    table.install(K::list, [](ControlServer& server, const CorvaneRequest&) {
        VMListPayload payload;
        payload.vms = handleList(server);
        return encodeSuccessResponse(payload);
    });
    table.install(K::show, [](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleShow(server, request.as<K::show>().selector));
    });
    table.install(K::recordActivity, [](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleRecordActivity(server, request.as<K::recordActivity>()));
    });
    installControlHandlers(table, table.controlStates());
}

}  // namespace corvane::service
