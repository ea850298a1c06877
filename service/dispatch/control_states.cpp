/*
 * Builds and keeps, for each control server, the coordinators its handlers share, and joins them
 * to that server through small contexts of functions. The first request for a server goes through
 * stateOf, which has makeState build the set in dependency order; later requests get the same set.
 * The seam builders turn a server and its state into what a start, a power off or a forward needs,
 * and the functions taking a table look up the state and pass such seams on. Everything made here
 * refers to the server or to the state's one OperationUpdates, so neither may go while it is in
 * use.
 */
#include "service/dispatch/control_seams.h"

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "protocol/requests/protocol_coder.h"
#include "models/storage/storage_location_store.h"
#include "service/core/control_server.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/library_scan.h"
#include "service/core/runner_client.h"
#include "service/core/small_config_requests.h"
#include "service/core/vm_state_guards.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/macos_agent_setup.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/power_off.h"
#include "service/dispatch/restart.h"
#include "service/dispatch/runner_launch.h"
#include "service/dispatch/runner_events.h"
#include "service/dispatch/runner_forwarding.h"
#include "service/dispatch/settings_push.h"
#include "service/dispatch/snapshot_calls.h"
#include "service/dispatch/unexpected_stops.h"
#include "service/dispatch/vm_start.h"

namespace corvane::service {

namespace control {

LibraryScan scanOf(ControlServer& server) {
    return server.seams().scanLibrary;
}

namespace {

// The function holds a reference to the server and not a copy, so it must not be called once the
// server is gone.
std::function<void(ServiceEvent)> publisherOf(ControlServer& server) {
    return [&server](ServiceEvent event) { server.publish(std::move(event)); };
}

}  // namespace

// The context carries a plain pointer to the OperationUpdates. It can be copied freely, but the
// state has to outlive every copy.
RunnerForwardingContext forwardingOf(ControlServer& server, ControlState& state) {
    RunnerForwardingContext context;
    context.scan = scanOf(server);
    context.updates = state.updates.get();
    context.serviceBuild = CorvaneProtocolCoder::currentBuild();
    context.publish = publisherOf(server);
    return context;
}

// Nothing here may capture `state` itself: makeState calls this with a local that is moved into
// its final place afterwards. What is needed is copied out, so helpersFolder and agentSetup must
// be set before the call.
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
    // The wait asks the runner for its state every 100 ms; a state the
    // runner reports meanwhile (its "running" among them) ends the pause, so
    // the start answers when the runner says so, not at the next ask.
    seams.waitForStart = [&server](const std::string& vmID, const std::function<bool()>& running,
                                   const std::filesystem::path& log, double timeout) {
        RunnerStartWaitSeams wait;
        // Starts at the number of reports known when the wait begins, and every pause stores the
        // number it ended with, so each pause is measured against the reports already seen. It is
        // shared because copies of the function must go on from the same number.
        auto seen = std::make_shared<std::uint64_t>(server.runnerReportCount(vmID));
        wait.sleep = [&server, vmID, seen](dispatch::Duration delay) {
            *seen = server.awaitRunnerReport(vmID, *seen, delay);
        };
        // The start answers as soon as the runner says "running"; what the
        // service shows of the VM (show, library) says so from then on, not
        // only once the runner's report of it has come in.
        wait.pollState = [&server, vmID](const RunnerRecord& record) {
            // Read before the ask. A report that comes in while the runner is being asked then
            // makes the server's count differ from this one; read afterwards, the count would
            // already include it and the two couldn't be told apart.
            const std::uint64_t reportsBefore = server.runnerReportCount(vmID);
            std::optional<std::string> state = runnerReportedState(record, kRunnerStatePollTimeoutSeconds);
            if (state && *state == "running") server.noteRunnerRunning(vmID, reportsBefore);
            return state;
        };
        return waitForRunnerStart(vmID, running, log, timeout, wait);
    };
    // The preflight is built once for these seams and copied into the function, so it goes by the
    // same library scan as the rest of the start.
    const StartPreflight preflight(preflightSeamsOf(seams.scan));
    seams.requireStartable = [preflight](const LibraryItem& item) { preflight.requireStartable(item); };
    // A weak reference, so the seams don't keep the coordinator alive. Once it is gone, a start
    // goes on without scheduling the agent set-up.
    std::weak_ptr<MacAgentSetup> agentSetup = state.agentSetup;
    seams.scheduleMacAgentSetup = [agentSetup](const LibraryItem& item) {
        if (auto setup = agentSetup.lock()) setup->scheduleMacAgentSetup(item);
    };
    return seams;
}

// The three coordinators are held weakly, so a context that is still around never prolongs the
// life of the state. Without them nothing is cancelled, no install counts as running, and the stop
// is noted at the server alone.
PowerOffContext powerOffContextOf(ControlServer& server, ControlState& state) {
    PowerOffContext context;
    context.scan = scanOf(server);
    std::weak_ptr<RestartCoordinator> restart = state.restart;
    context.cancelPendingRestart = [restart](const std::string& vmID) {
        if (auto coordinator = restart.lock()) coordinator->cancelPendingRestart(vmID);
    };
    std::weak_ptr<MacOSInstaller> installer = state.installer;
    // This is more than a look: reconciling can change the install record, so a power off may
    // settle an install whose worker has died.
    context.installInProgress = [installer](const std::string& vmID) {
        auto running = installer.lock();
        return running && running->reconcileInstallRecord(vmID);
    };
    std::weak_ptr<ExpectedRunnerStates> expected = state.expected;
    context.markStopped = [&server, expected](const std::string& vmID) {
        // The expectation is noted before the state changes, so that by the time anyone sees
        // "stopped" the runner's end is already an expected one.
        if (auto states = expected.lock()) states->expect(vmID, "stopped");
        server.setRunnerState(vmID, std::string("stopped"));
    };
    return context;
}

}  // namespace control

using namespace control;

namespace {

// The order follows the pointers: updates and expected come first because the later parts keep
// plain pointers or references to them. Those stay valid when the state is returned, since the
// objects live on the heap. The state's members are destroyed in reverse order of declaration, so
// updates, the first, goes last.
ControlState makeState(ControlServer& server, std::function<std::filesystem::path()> helpersFolder,
                       SnapshotStoreCalls snapshotStore, BundleMover moveBundle) {
    ControlState state;
    state.moveBundle = std::move(moveBundle);
    state.settingsPush = std::make_shared<RunnerSettingsPush>();
    state.snapshots = std::make_shared<SnapshotCalls>(std::move(snapshotStore));
    // An empty function means the running service's own helpers folder. It is settled here, so the
    // code that uses the state can call it without asking.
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
        // The seam is looked up at each event and may be unset, in which case no refresh is made.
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
        // The guards are built anew for each check and see the library as it is at that moment.
        GuardSeams guard;
        guard.scan = scan;
        // The items handed in are ignored, because the server's scan gives items without issues.
        // The warning needs the issues, so the storage locations are scanned here once more.
        guard.unseenStorageWarning = [](const std::vector<LibraryItem>&) {
            const LibraryScanResult whole = scanLibrary(StorageLocationStore::rootURLs());
            return unseenStorageWarning(whole.issues);
        };
        const VMStateGuards guards(std::move(guard));
        std::vector<std::string> clones;
        // The IDs of the linked clones go back to the installer.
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
    // Comes after agentSetup has been made. Built earlier, the seams would hold an empty weak
    // reference, and a restarted VM would never have its agent set-up scheduled.
    const VMStartSeams start = startSeamsOf(server, state);
    // A restart starts the VM neither headless nor in recovery, and without the firewall refresh
    // that requestStartSeams adds.
    restart.start = [start](const std::string& selector) { return handleStart(selector, false, false, start); };
    state.restart = std::make_shared<RestartCoordinator>(std::move(restart));
    return state;
}

}  // namespace

VMStartSeams requestStartSeams(DispatchTable& table, ControlServer& server, ControlState& state) {
    VMStartSeams seams = startSeamsOf(server, state);
    // Read from the table for every start, so a refresh set later still counts; without one,
    // refreshFirewall stays as startSeamsOf left it. A VM without custom networks gets a call with
    // an empty list.
    if (auto refresh = table.seams().scheduleFirewallRefresh)
        seams.refreshFirewall = [refresh](const std::vector<UUID>& networkIDs) {
            std::vector<std::string> ids;
            for (const UUID& id : networkIDs) ids.push_back(id.string());
            refresh(ids);
        };
    return seams;
}

// The selector is taken by value because this is a coroutine: a reference could outlive the
// caller's string while the power off waits. The context lives in the coroutine for the same
// reason, and the table and the server must last until it ends.
asio::awaitable<LifecyclePayload> powerOffVMThrough(DispatchTable& table, ControlServer& server,
                                                    std::string selector) {
    const PowerOffContext context = powerOffContextOf(server, table.controlStates()->stateOf(server));
    co_return co_await handlePowerOff(context, std::move(selector));
}

// Uses just the marking part of the power off. The runner gets no command, so ending it remains
// the caller's part.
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

// The lock covers the seams as well as the map. The states are keyed by the server's address, and
// an entry stays until the ControlStates itself goes.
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
// Defined here because the unique_ptr can delete a Storage only where the type is complete.
ControlStates::~ControlStates() = default;

// The state is built under the lock, so two first requests at once can't make two sets. The mutex
// isn't recursive, so nothing in makeState may come back here. When building throws, the slot
// stays empty and the next request tries again.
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

// stateOf copies the mover into a state when it makes it, so a server that has already been served
// keeps the one it had.
void ControlStates::useBundleMover(BundleMover mover) {
    const std::lock_guard guard(storage_->lock);
    storage_->moveBundle = std::move(mover);
}

bool installInProgressOn(DispatchTable& table, ControlServer& server, const std::string& vmID) {
    // The copied pointer keeps the installer alive through the reconcile, which runs after the
    // lock of stateOf has been released.
    const std::shared_ptr<MacOSInstaller> installer = table.controlStates()->stateOf(server).installer;
    return installer && installer->reconcileInstallRecord(vmID);
}

std::optional<std::vector<AutoPortForward>> autoForwardsOn(DispatchTable& table, ControlServer& server,
                                                           const std::string& vmID) {
    const std::shared_ptr<RunnerEventIntake> intake = table.controlStates()->stateOf(server).intake;
    if (!intake) return std::nullopt;
    std::vector<AutoPortForward> forwards = intake->autoForwards(vmID);
    // The intake answers an empty list both for a VM it has heard nothing of and for a runner that
    // reported no forwards. The two become the same nullopt.
    if (forwards.empty()) return std::nullopt;
    return forwards;
}

// This may come before any request: asking is enough to make the server's state, and the handlers
// then find the same one.
std::shared_ptr<OperationUpdates> operationUpdatesOf(DispatchTable& table, ControlServer& server) {
    return table.controlStates()->stateOf(server).updates;
}

std::shared_ptr<RunnerSettingsPush> runnerSettingsPushOf(DispatchTable& table, ControlServer& server) {
    return table.controlStates()->stateOf(server).settingsPush;
}

}  // namespace corvane::service
