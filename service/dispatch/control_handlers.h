// The handlers that control VMs through their runners, installed into the
// dispatch table: start and the lifecycle commands, the commands forwarded
// to a running runner, transfers, the looks at a running VM, the task
// history requests, macOS installation and the runners' own reports.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace corvane::service {

class ControlServer;
class DispatchTable;
class ExpectedRunnerStates;
class MacAgentSetup;
class MacOSInstaller;
class OperationUpdates;
class RestartCoordinator;
class RunnerEventIntake;

// What the control handlers keep for one control server: the one
// OperationUpdates of its operation store, the runner expectations, the
// restart, agent set-up and install coordinators and the event intake.
struct ControlState {
    std::shared_ptr<OperationUpdates> updates;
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

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

// Installs the control handlers into `table`, which must outlive them; they
// keep their per-server state in `states`.
void installControlHandlers(DispatchTable& table, std::shared_ptr<ControlStates> states);

}  // namespace corvane::service
