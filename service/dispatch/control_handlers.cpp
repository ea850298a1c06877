#include "service/dispatch/control_handlers.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"
#include "models/storage/storage_location_store.h"
#include "service/core/control_server.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/core/request_peer.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/core/small_config_requests.h"
#include "service/core/vm_state_guards.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/history_query.h"
#include "service/dispatch/macos_agent_setup.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/operation_cancel.h"
#include "service/dispatch/operation_listing.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/power_off.h"
#include "service/dispatch/restart.h"
#include "service/dispatch/runner_events.h"
#include "service/dispatch/runner_forwarding.h"
#include "service/dispatch/settings_push.h"
#include "service/dispatch/snapshot_calls.h"
#include "service/dispatch/transfers.h"
#include "service/dispatch/unexpected_stops.h"
#include "service/dispatch/vm_move.h"
#include "service/dispatch/vm_start.h"

namespace corvane::service {

namespace {

using K = RequestKind;

LibraryScan scanOf(ControlServer& server) {
    return server.seams().scanLibrary;
}

std::function<void(ServiceEvent)> publisherOf(ControlServer& server) {
    return [&server](ServiceEvent event) { server.publish(std::move(event)); };
}

RunnerForwardingContext forwardingOf(ControlServer& server, ControlState& state) {
    RunnerForwardingContext context;
    context.scan = scanOf(server);
    context.updates = state.updates.get();
    context.serviceBuild = CorvaneProtocolCoder::currentBuild();
    context.publish = publisherOf(server);
    return context;
}

VMStartSeams startSeamsOf(ControlServer& server, ControlState& state) {
    VMStartSeams seams;
    seams.scan = scanOf(server);
    seams.ensureNetworkHost = server.seams().ensureNetworkHost;
    seams.helpersFolder = state.helpersFolder;
    seams.queryRunnerState = [&server](const RunnerRecord& record) { return server.effectiveRunnerState(record); };
    seams.superviseRunner = [&server](const std::string& vmID, const std::string& vmName,
                                      const std::shared_ptr<RunnerProcess>& process,
                                      const std::filesystem::path& log) {
        server.superviseRunner(vmID, vmName, process, log);
    };
    seams.processRunning = [&server](const std::string& vmID) { return server.hasRunnerProcess(vmID); };
    const StartPreflight preflight(preflightSeamsOf(seams.scan));
    seams.requireStartable = [preflight](const LibraryItem& item) { preflight.requireStartable(item); };
    std::weak_ptr<MacAgentSetup> agentSetup = state.agentSetup;
    seams.scheduleMacAgentSetup = [agentSetup](const LibraryItem& item) {
        if (auto setup = agentSetup.lock()) setup->scheduleMacAgentSetup(item);
    };
    return seams;
}

ControlState makeState(ControlServer& server, std::function<std::filesystem::path()> helpersFolder,
                       SnapshotStoreCalls snapshotStore, BundleMover moveBundle) {
    ControlState state;
    state.moveBundle = std::move(moveBundle);
    state.settingsPush = std::make_shared<RunnerSettingsPush>();
    state.snapshots = std::make_shared<SnapshotCalls>(std::move(snapshotStore));
    state.helpersFolder =
        helpersFolder ? std::move(helpersFolder) : std::function<std::filesystem::path()>(&ControlServer::helpersFolder);
    const LibraryScan scan = scanOf(server);
    state.updates = std::make_shared<OperationUpdates>(server.operationStore());
    state.expected = std::make_shared<ExpectedRunnerStates>();
    state.unexpectedStops = std::make_shared<UnexpectedStops>(scan, state.updates.get(), *state.expected);

    RunnerEventContext events;
    events.scan = scan;
    events.updates = state.updates.get();
    events.unexpectedStops = state.unexpectedStops.get();
    events.publish = publisherOf(server);
    events.setRunnerState = [&server](const std::string& vmID, std::optional<std::string> runnerState) {
        server.setRunnerState(vmID, std::move(runnerState));
    };
    events.scheduleSSHConfigRefresh = [&server] {
        if (server.seams().scheduleSSHConfigRefresh)
            server.seams().scheduleSSHConfigRefresh(server.seams().scanLibrary, ControlServer::helpersFolder());
    };
    // What a guest reports of its provisioning is kept in the bundle, where
    // the VM's summary reads it.
    events.storeProvisioningStatus = [scan](const std::string& vmID, const std::optional<std::string>& detail) {
        const SmallConfigRequests small([scan](const std::string& vm) { return resolveScannedVM(vm, scan); });
        small.storeProvisioningStatus(vmID, detail);
    };
    state.intake = std::make_shared<RunnerEventIntake>(std::move(events));

    MacAgentSetupContext agent;
    agent.updates = state.updates.get();
    state.agentSetup = std::make_shared<MacAgentSetup>(std::move(agent));

    MacOSInstallContext install;
    install.scan = scan;
    install.updates = state.updates.get();
    install.helpersFolder = state.helpersFolder;
    // A new system would erase the disk that linked clones read through, and
    // a clone stored out of sight may be one of them.
    install.checkStorage = [scan](const LibraryItem& item) {
        GuardSeams guard;
        guard.scan = scan;
        guard.unseenStorageWarning = [](const std::vector<LibraryItem>&) {
            const LibraryScanResult whole = scanLibrary(StorageLocationStore::rootURLs());
            return unseenStorageWarning(whole.issues);
        };
        const VMStateGuards guards(std::move(guard));
        std::vector<std::string> clones;
        for (const LibraryItem& clone : guards.requireStorageAvailable(item, "Installing macOS on"))
            clones.push_back(clone.config.id.string());
        return clones;
    };
    state.installer = std::make_shared<MacOSInstaller>(std::move(install));

    RestartContext restart;
    restart.scan = scan;
    restart.updates = state.updates.get();
    restart.vmLocks = &server.vmLocks();
    restart.publish = publisherOf(server);
    restart.effectiveRunnerState = [&server](const RunnerRecord& record) {
        return server.effectiveRunnerState(record);
    };
    const RunnerForwardingContext forwarding = forwardingOf(server, state);
    restart.forward = [forwarding](ForwardedCall call) { return forwardToRunner(forwarding, std::move(call)); };
    const VMStartSeams start = startSeamsOf(server, state);
    restart.start = [start](const std::string& selector) { return handleStart(selector, false, false, start); };
    state.restart = std::make_shared<RestartCoordinator>(std::move(restart));
    return state;
}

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

PowerOffContext powerOffContextOf(ControlServer& server, ControlState& state) {
    PowerOffContext context;
    context.scan = scanOf(server);
    std::weak_ptr<RestartCoordinator> restart = state.restart;
    context.cancelPendingRestart = [restart](const std::string& vmID) {
        if (auto coordinator = restart.lock()) coordinator->cancelPendingRestart(vmID);
    };
    std::weak_ptr<MacOSInstaller> installer = state.installer;
    context.installInProgress = [installer](const std::string& vmID) {
        auto running = installer.lock();
        return running && running->reconcileInstallRecord(vmID);
    };
    std::weak_ptr<ExpectedRunnerStates> expected = state.expected;
    context.markStopped = [&server, expected](const std::string& vmID) {
        if (auto states = expected.lock()) states->expect(vmID, "stopped");
        server.setRunnerState(vmID, std::string("stopped"));
    };
    return context;
}

}  // namespace

VMStartSeams requestStartSeams(DispatchTable& table, ControlServer& server, ControlState& state) {
    VMStartSeams seams = startSeamsOf(server, state);
    if (auto refresh = table.seams().scheduleFirewallRefresh)
        seams.refreshFirewall = [refresh](const std::vector<UUID>& networkIDs) {
            std::vector<std::string> ids;
            for (const UUID& id : networkIDs) ids.push_back(id.string());
            refresh(ids);
        };
    return seams;
}

asio::awaitable<LifecyclePayload> powerOffVMThrough(DispatchTable& table, ControlServer& server,
                                                    std::string selector) {
    const PowerOffContext context = powerOffContextOf(server, table.controlStates()->stateOf(server));
    co_return co_await handlePowerOff(context, std::move(selector));
}

void markRunnerStoppingThrough(DispatchTable& table, ControlServer& server, const std::string& vmID) {
    const PowerOffContext context = powerOffContextOf(server, table.controlStates()->stateOf(server));
    context.markStopped(vmID);
}

LifecyclePayload startVMThrough(DispatchTable& table, ControlServer& server, const std::string& selector,
                                bool headless) {
    const VMStartSeams seams = requestStartSeams(table, server, table.controlStates()->stateOf(server));
    return handleStart(selector, headless, false, seams);
}

void startVMAtLogin(DispatchTable& table, ControlServer& server, const std::string& vmID) {
    // Headless: the runner is launched with "--show-window 0"; a suspended
    // VM resumes from its saved session inside the start.
    (void)handleStart(vmID, true, false, requestStartSeams(table, server, table.controlStates()->stateOf(server)));
}

struct ControlStates::Storage {
    std::function<std::filesystem::path()> helpersFolder;
    SnapshotStoreCalls snapshotStore;
    BundleMover moveBundle;
    std::mutex lock;
    std::map<ControlServer*, std::unique_ptr<ControlState>> states;
};

ControlStates::ControlStates(std::function<std::filesystem::path()> helpersFolder)
    : storage_(std::make_unique<Storage>()) {
    storage_->helpersFolder = std::move(helpersFolder);
}
ControlStates::~ControlStates() = default;

ControlState& ControlStates::stateOf(ControlServer& server) {
    const std::lock_guard guard(storage_->lock);
    auto& slot = storage_->states[&server];
    if (!slot)
        slot = std::make_unique<ControlState>(makeState(server, storage_->helpersFolder, storage_->snapshotStore,
                                                         storage_->moveBundle));
    return *slot;
}

void ControlStates::useSnapshotStore(SnapshotStoreCalls store) {
    const std::lock_guard guard(storage_->lock);
    storage_->snapshotStore = std::move(store);
}

void ControlStates::useBundleMover(BundleMover mover) {
    const std::lock_guard guard(storage_->lock);
    storage_->moveBundle = std::move(mover);
}

bool installInProgressOn(DispatchTable& table, ControlServer& server, const std::string& vmID) {
    const std::shared_ptr<MacOSInstaller> installer = table.controlStates()->stateOf(server).installer;
    return installer && installer->reconcileInstallRecord(vmID);
}

std::optional<std::vector<AutoPortForward>> autoForwardsOn(DispatchTable& table, ControlServer& server,
                                                           const std::string& vmID) {
    const std::shared_ptr<RunnerEventIntake> intake = table.controlStates()->stateOf(server).intake;
    if (!intake) return std::nullopt;
    std::vector<AutoPortForward> forwards = intake->autoForwards(vmID);
    if (forwards.empty()) return std::nullopt;
    return forwards;
}

std::shared_ptr<OperationUpdates> operationUpdatesOf(DispatchTable& table, ControlServer& server) {
    return table.controlStates()->stateOf(server).updates;
}

std::shared_ptr<RunnerSettingsPush> runnerSettingsPushOf(DispatchTable& table, ControlServer& server) {
    return table.controlStates()->stateOf(server).settingsPush;
}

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
