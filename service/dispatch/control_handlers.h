// The handlers that control VMs through their runners, installed into the
// dispatch table: start and the lifecycle commands, the commands forwarded
// to a running runner, transfers, the looks at a running VM, the task
// history requests, macOS installation and the runners' own reports.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "protocol/payloads/runner_payloads.h"

namespace corvane::service {

class ControlServer;
class DispatchTable;
class ExpectedRunnerStates;
class MacAgentSetup;
class MacOSInstaller;
class OperationUpdates;
class RestartCoordinator;
class RunnerEventIntake;
class RunnerSettingsPush;
class SnapshotCalls;
struct SnapshotStoreCalls;
struct VMMoveRequest;
struct VMStartSeams;

// Moves a VM's bundle into another storage location for the serving server
// (a warm move of a running VM suspends, moves and resumes it) and answers
// the reply payload.
using BundleMover = std::function<asio::awaitable<Json>(ControlServer&, const VMMoveRequest&)>;

// What the handlers keep for one control server: the one OperationUpdates
// of its operation store, its one set of per-VM runner-notify queues, the
// runner expectations, the restart, agent set-up and install coordinators,
// the event intake and the snapshot calls.
struct ControlState {
    std::shared_ptr<OperationUpdates> updates;
    std::shared_ptr<RunnerSettingsPush> settingsPush;
    std::shared_ptr<SnapshotCalls> snapshots;
    BundleMover moveBundle;
    std::shared_ptr<ExpectedRunnerStates> expected;
    std::shared_ptr<class UnexpectedStops> unexpectedStops;
    std::shared_ptr<RunnerEventIntake> intake;
    std::shared_ptr<RestartCoordinator> restart;
    std::shared_ptr<MacAgentSetup> agentSetup;
    std::shared_ptr<MacOSInstaller> installer;
    // Where the runner and the install worker are found.
    std::function<std::filesystem::path()> helpersFolder;
};

// The states of the servers the handlers have served, made on a server's
// first request. Keep it as long as the servers: a state refers to its
// server's operation store and locks.
class ControlStates {
public:
    // `helpersFolder`: where runners are found (the running service's
    // helpers folder when empty).
    explicit ControlStates(std::function<std::filesystem::path()> helpersFolder = {});
    ~ControlStates();
    ControlStates(const ControlStates&) = delete;
    ControlStates& operator=(const ControlStates&) = delete;

    ControlState& stateOf(ControlServer& server);

    // The snapshot store and save wait the states made from now on use
    // (none: the snapshot calls refuse).
    void useSnapshotStore(SnapshotStoreCalls store);
    // The bundle mover of migrateVM (none: migrateVM is not available yet).
    void useBundleMover(BundleMover mover);

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

// Installs the control handlers into `table`, which must outlive them; they
// keep their per-server state in `states`, which becomes the table's.
void installControlHandlers(DispatchTable& table, std::shared_ptr<ControlStates> states);

// The server's one OperationUpdates and one set of runner-notify queues
// among the handlers of `table`: every library installing handlers there
// takes them from here, so that write coalescing and the order of pushes to
// a VM hold across all of them.
std::shared_ptr<OperationUpdates> operationUpdatesOf(DispatchTable& table, ControlServer& server);
std::shared_ptr<RunnerSettingsPush> runnerSettingsPushOf(DispatchTable& table, ControlServer& server);

// Whether macOS is being installed on the VM by `server`'s installer among
// the handlers of `table`: an unfinished record with a live worker. A record
// whose worker is gone is marked failed on the way.
bool installInProgressOn(DispatchTable& table, ControlServer& server, const std::string& vmID);

// The automatic forwards the VM's runner last reported to `server`; none
// when it reported none.
std::optional<std::vector<AutoPortForward>> autoForwardsOn(DispatchTable& table, ControlServer& server,
                                                           const std::string& vmID);

// What other requests do to a VM's runner the way the lifecycle requests
// do it through `table`'s handlers: the power off of powerOff; the note that
// the runner is meant to end stopped, before the service signals it; a start
// as the start request makes it (never in recovery; blocking, throwing the
// start error).
asio::awaitable<LifecyclePayload> powerOffVMThrough(DispatchTable& table, ControlServer& server,
                                                    std::string selector);
void markRunnerStoppingThrough(DispatchTable& table, ControlServer& server, const std::string& vmID);
LifecyclePayload startVMThrough(DispatchTable& table, ControlServer& server, const std::string& selector,
                                bool headless);

// The seams of a start as the start request makes it through `table`'s
// handlers for `server` (the custom networks a started VM joined get their
// firewall rules).
VMStartSeams requestStartSeams(DispatchTable& table, ControlServer& server, ControlState& state);

// The start of a VM the service starts or resumes at login: headless, as the
// start request makes it through `table`'s handlers; throws the start error.
void startVMAtLogin(DispatchTable& table, ControlServer& server, const std::string& vmID);

}  // namespace corvane::service
