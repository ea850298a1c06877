#include "service/dispatch/control_handlers.h"
#include "service/dispatch/control_seams.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/control_server.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/core/request_peer.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/history_query.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/operation_cancel.h"
#include "service/dispatch/operation_listing.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/power_off.h"
#include "service/dispatch/restart.h"
#include "service/dispatch/runner_events.h"
#include "service/dispatch/runner_forwarding.h"
#include "service/dispatch/transfers.h"
#include "service/dispatch/vm_move.h"
#include "service/dispatch/vm_start.h"

namespace corvane::service {

using namespace control;

namespace {

using K = RequestKind;

// The selector of a lifecycle request.
const std::string& selectorOf(const CorvaneRequest& request) {
    switch (request.kind()) {
    case K::stop: return request.as<K::stop>().selector;
    case K::suspend: return request.as<K::suspend>().selector;
    case K::powerOff: return request.as<K::powerOff>().selector;
    case K::restart: return request.as<K::restart>().selector;
    case K::resume: return request.as<K::resume>().selector;
    default: throw std::logic_error("The request names no VM by a selector.");
    }
}

}  // namespace

void installControlHandlers(DispatchTable& table, std::shared_ptr<ControlStates> states) {
    table.setControlStates(states);
    // The table's after-steps write the lifecycle records and state events
    // of these rows; the handlers write only the records of their own tasks.
    table.install(K::checkStart, [](ControlServer& server, const CorvaneRequest& request) {
        const LibraryScan scan = scanOf(server);
        const StartPreflight preflight(preflightSeamsOf(scan));
        return encodeSuccessResponse(handleCheckStart(request.as<K::checkStart>().selector, scan, preflight));
    });

    table.install(K::start, [states, &table](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<K::start>();
        return encodeSuccessResponse(handleStart(arguments.selector, arguments.headless, arguments.recovery,
                                                 requestStartSeams(table, server, states->stateOf(server))));
    });

    // Plain forwards to the VM's runner. A stop or suspend the service asked
    // for is expected, so that the runner's end isn't taken for a crash, and
    // it ends a restart that waits for the VM.
    const auto forwarded = [states](ControlServer& server, CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        ControlState& state = states->stateOf(server);
        std::optional<ForwardedCall> call = forwardedCall(request);
        if (!call) throw std::logic_error("The request is not forwarded to a runner.");
        const LibraryScan scan = scanOf(server);
        if (request.kind() == K::stop || request.kind() == K::suspend) {
            state.restart->cancelPendingRestartOfSelected(call->selector);
            expectRunnerState(*state.expected, scan, call->selector,
                              request.kind() == K::stop ? "stopped" : "suspended");
        }
        if (request.kind() == K::resume) {
            // Without a live runner a suspended VM resumes by starting from
            // its saved session, which blocks.
            const LibraryItem item = resolveScannedVM(call->selector, scan);
            if (!RunnerRegistry().record(item.config.id.string()) && savedSessionState(item.bundle) == "suspended") {
                const VMStartSeams seams = startSeamsOf(server, state);
                const std::string selector = call->selector;
                auto work = [seams, selector] { return handleStart(selector, false, false, seams); };
                LifecyclePayload started = co_await offPool(std::move(work));
                co_return encodeSuccessResponse(started);
            }
        }
        const RunnerForwardingContext context = forwardingOf(server, state);
        LifecyclePayload payload = co_await forwardToRunner(context, std::move(*call));
        co_return encodeSuccessResponse(payload);
    };
    for (K kind : {K::stop, K::suspend, K::pause, K::resume, K::showWindow, K::hideWindow, K::attachAgentImage,
                   K::attachUSBMassStorage, K::listUSB, K::detachUSB, K::setNetworkAttachment,
                   K::networkAttachmentStates, K::memoryBalloonStatus, K::setMemoryBalloonTarget, K::trimDisk,
                   K::cancelSnapshot})
        table.installAwaited(kind, forwarded);

    table.installAwaited(K::powerOff, [states](ControlServer& server,
                                               CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        const PowerOffContext context = powerOffContextOf(server, states->stateOf(server));
        LifecyclePayload payload = co_await handlePowerOff(context, selectorOf(request));
        co_return encodeSuccessResponse(payload);
    });

    table.installAwaited(K::restart, [states](ControlServer& server,
                                              CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        std::shared_ptr<RestartCoordinator> coordinator = states->stateOf(server).restart;
        LifecyclePayload payload = co_await coordinator->handleRestart(selectorOf(request));
        co_return encodeSuccessResponse(payload);
    });

    table.installAwaited(K::transferFiles, [states](ControlServer& server,
                                                    CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        ControlState& state = states->stateOf(server);
        const auto arguments = request.as<K::transferFiles>();
        LifecyclePayload payload = co_await handleTransferFiles(arguments.selector, arguments.paths,
                                                                arguments.operationID, scanOf(server),
                                                                RunnerRegistry(), *state.updates);
        co_return encodeSuccessResponse(payload);
    });
    table.installAwaited(K::cancelTransfer, [states](ControlServer& server,
                                                     CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        ControlState& state = states->stateOf(server);
        const auto& arguments = request.as<K::cancelTransfer>();
        CancelTransferForward cancel = cancelTransferForward(arguments.operationID);
        ForwardedCall call{arguments.selector, "cancelTransfer", std::move(cancel.arguments), true, cancel.operation};
        const RunnerForwardingContext context = forwardingOf(server, state);
        LifecyclePayload payload = co_await forwardToRunner(context, std::move(call));
        co_return encodeSuccessResponse(payload);
    });

    table.installAwaited(K::captureFrame, [](ControlServer& server,
                                             CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        CaptureFramePayload payload =
            co_await handleCaptureFrame(request.as<K::captureFrame>().selector, scanOf(server), RunnerRegistry());
        co_return encodeSuccessResponse(payload);
    });
    table.installAwaited(K::guestInfo, [](ControlServer& server,
                                          CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        VMGuestNetworkPayload payload =
            co_await handleGuestInfo(request.as<K::guestInfo>().selector, scanOf(server), RunnerRegistry());
        co_return encodeSuccessResponse(payload);
    });

    table.install(K::listOperations, [](ControlServer& server, const CorvaneRequest& request) {
        OperationListPayload payload;
        payload.operations =
            handleListOperations(request.as<K::listOperations>().selector, scanOf(server), server.operationStore());
        return encodeSuccessResponse(payload);
    });
    table.install(K::purgeTaskHistory, [](ControlServer& server, const CorvaneRequest&) {
        const std::int64_t count = handlePurgeTaskHistory(server.operationStore());
        logService(purgedTaskHistoryLogLine(count));
        AckPayload payload;
        payload.state = "purged";
        return encodeSuccessResponse(payload);
    });
    table.install(K::activityHistory, [](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<K::activityHistory>();
        return encodeSuccessResponse(activityHistoryPayload(server.operationStore(), arguments.query, arguments.since,
                                                            arguments.until, arguments.kinds, arguments.states,
                                                            arguments.limit));
    });

    table.install(K::installMacOS, [states](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<K::installMacOS>();
        return encodeSuccessResponse(
            states->stateOf(server).installer->handleInstallMacOS(arguments.vmID, arguments.ipswPath));
    });
    table.install(K::installStatus, [states](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(
            states->stateOf(server).installer->handleInstallStatus(request.as<K::installStatus>().vmID));
    });

    // One durable operation by its id; no VM lock, so a cancel reaches an
    // operation whose request still holds the VM.
    table.install(K::operationStatus, [](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(
            handleOperationStatus(server.operationStore(), request.as<K::operationStatus>().operationID));
    });
    table.install(K::cancelOperation, [states](ControlServer& server, const CorvaneRequest& request) {
        ControlState& state = states->stateOf(server);
        OperationCancelContext context;
        context.store = &server.operationStore();
        context.updates = state.updates.get();
        std::weak_ptr<MacOSInstaller> installer = state.installer;
        context.cancelMacOSInstall = [installer](const std::string& vmID, const UUID& operationID) {
            if (auto running = installer.lock()) running->cancelMacOSInstall(vmID, operationID);
        };
        return encodeSuccessResponse(handleCancelOperation(context, request.as<K::cancelOperation>().operationID));
    });

    // The move's admission and record are here; the bundle mover is the
    // library's, set with useBundleMover.
    table.installAwaited(K::migrateVM, [states](ControlServer& server,
                                                CorvaneRequest request) -> asio::awaitable<CorvaneResponse> {
        ControlState& state = states->stateOf(server);
        VMMigrateContext context;
        context.scan = scanOf(server);
        context.move.updates = state.updates.get();
        if (state.moveBundle)
            context.move.moveBundle = [&server, mover = state.moveBundle](const VMMoveRequest& move) {
                return mover(server, move);
            };
        const auto arguments = request.as<K::migrateVM>();
        Json moved = co_await handleMigrateVM(context, arguments.vmID, arguments.destinationLocationID,
                                              arguments.warm);
        co_return encodeSuccessResponse(fromJSON<VMMutationPayload>(moved));
    });

    // The runners' reports; a report that names another VM than the
    // sender's own is dropped by the intake.
    table.install(K::runnerEvent, [states](ControlServer& server, const CorvaneRequest& request) {
        const auto& report = request.as<K::runnerEvent>();
        ServiceEvent event = report.event;
        if (!event.vmID) event.vmID = report.vmID;
        return encodeSuccessResponse(
            states->stateOf(server).intake->handleRunnerEvent(report.vmID, event, currentTaskPeerPID.get()));
    });
}

}  // namespace corvane::service
