// The runner's one controller of its one VM: loads the configuration, holds
// the bundle lock, serves the control socket, registers with the service and
// runs the VM through the runtime. Everything runs on the main queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "models/config/vm_config.h"
#include "platform/foundation/error.h"
#include "runner/process/agent_setup.h"
#include "runner/process/command_server.h"
#include "runner/process/runner_options.h"
#include "runner/process/runner_window.h"
#include "platform/foundation/storage_root_access.h"
#include "platform/ui/models/application.h"

namespace corvane::runtime {
class VMRuntime;
class VMStore;
class VMHandle;
}  // namespace corvane::runtime

namespace corvane::agent {
class GuestAgentHost;
class CorvaneTunnelDialer;
}  // namespace corvane::agent

namespace corvane::provisioning {
class InstallationProgress;
}

namespace corvane {
struct AgentProvisioningStatus;
struct AutoPortForward;
struct PortForwardConfig;
}  // namespace corvane

#include "platform/dispatch/task.h"
#include "runner/runtime/run_state.h"

namespace corvane::dispatch {
class SignalSource;
}

namespace corvane::runner {

struct RunnerReports;

// What the program gives the controller, field by field (the runner's
// assembly in runner/main fills every one). A field left empty falls back
// to the library's own choice, which unit tests rely on.
struct RunnerControllerSeams {
    using InstallerFunction =
        std::function<void(const VMConfig&, const std::filesystem::path&, const runtime::VMStore&,
                           std::shared_ptr<provisioning::InstallationProgress>,
                           std::function<void(std::optional<platform::Error>)>)>;
    // `install` mode's installer of macOS.
    InstallerFunction installer;
    // Builds the guest-tools disc when its inputs changed; blocks.
    std::function<std::filesystem::path()> prepareGuestToolsImage;
    // Whether the folder that holds the bundle may be read yet.
    std::function<platform::StorageRootAccess::State(const std::filesystem::path&)> storageRootProbe;
    // The build that started this runner, and the application's build as
    // its Info.plist says now; a restart compares them.
    std::function<std::string()> launchBuild;
    std::function<std::string()> currentBuildString;
    // The macOS guest agent's set-up over SSH and the guest address lookup
    // (`agentSetup`, and the update of an outdated agent).
    std::optional<MacAgentSetupSteps> macAgentSetupSteps;
    // Whether `install` mode makes the worker its own session's leader.
    bool makeSessionLeader = true;
};

class RunnerController {
public:
    explicit RunnerController(RunnerOptions options,
                              std::shared_ptr<RunnerWindowSeam> window = std::make_shared<NullRunnerWindow>(),
                              RunnerControllerSeams seams = {});
    ~RunnerController();
    RunnerController(const RunnerController&) = delete;
    RunnerController& operator=(const RunnerController&) = delete;

    // The start sequence of `run` mode; throws the error that ends the start.
    asio::awaitable<void> start();

    // One control command; never throws: a failure is the reply's `error`.
    asio::awaitable<Json> handleCommand(std::string name, std::vector<std::string> arguments);

    // The guest's shutdown: the power button, refused while an exclusive
    // operation runs.
    asio::awaitable<void> requestShutdown();
    // 30 s after a user's shutdown request: asks the user (when the window
    // is on screen) whether to keep waiting or force the power off.
    asio::awaitable<void> escalateStopIfNeeded();
    // A shutdown followed by a fresh start in this process; declines
    // silently while another operation runs.
    asio::awaitable<void> restart();
    asio::awaitable<void> restartInPlace();
    bool restartRequested() const { return restartRequested_; }

    // Hard stop, then the process ends.
    asio::awaitable<void> powerOff();
    // After a successful suspend: the final "suspended", then the end.
    asio::awaitable<void> finishExitAfterSuspend();
    asio::awaitable<void> finishExitPublic(std::string state, std::optional<std::string> reason) {
        return finishExit(std::move(state), std::move(reason));
    }

    // SIGTERM: the VM ends as at logout (suspended or shut down by the
    // session-end setting) with the shorter waits, then the runner ends.
    asio::awaitable<void> handleSIGTERM();
    // The one session-end sequence; every caller awaits the same task.
    dispatch::TaskHandle sessionTerminationTask();
    asio::awaitable<void> runSessionTermination();

    // A run-state change of the VM: reported to the service; a VM that
    // stopped or failed on its own ends the runner.
    void handleRuntimeStateChange(runtime::VMRuntimeState state);

    // `install` mode: the macOS installer over the bundle, reported through
    // the installation record and state events.
    asio::awaitable<void> runInstallMode(VMConfig config);
    // Writes "installs/<VMID>.json" from the progress; `phase` and `error`
    // override the progress's own. Throws what fails.
    void writeInstallRecord(const provisioning::InstallationProgress& progress, const std::optional<std::string>& phase,
                            const std::optional<std::string>& error);
    // SIGTERM in install mode: identity files put back, the installation
    // recorded as stopped, exit status 0.
    void handleInstallTermination();
    // Records `message` unless the installation finished or already failed.
    void recordInstallInterruption(const std::string& message);
    void failInstallation(const std::string& message) { recordInstallInterruption(message); }

    // The application's question before it quits: now once the runner may
    // end; later while the session end runs (a logout, restart or shutdown
    // of the Mac); otherwise the window is hidden and the quit cancelled.
    ui::TerminateReply shouldTerminate();

    // A custom network that an adapter lost for good: one activity record
    // for the service; the VM keeps running without it.
    void handleNetworkLoss(int adapterIndex, const std::string& network, const std::string& failure);

    using InstallerFunction = RunnerControllerSeams::InstallerFunction;
    // The installer; the macOS installer when empty.
    InstallerFunction installer;
    std::chrono::milliseconds installRefreshInterval{1000};
    bool makeSessionLeader = true;

    // The snapshot operation's reply, for the takeSnapshot waiting on it.
    void reportSnapshotResult(Json reply);
    // The running snapshot and transfer operations matching the filter.
    Json runningOperations(const std::optional<UUID>& filter) const;
    runtime::VMRuntime& vmRuntime() { return *runtime_; }

    // Transfers between host and guest, each reported to the service as a
    // "transferProgress" event.
    struct RunnerTransfer {
        std::string name;
        bool outbound = false;
        double fraction = 0;
        UUID operationID;
    };
    void reportTransferStarted(const UUID& id, const std::string& name, const std::string& direction);
    void reportTransferProgress(const UUID& id, double fraction, std::int64_t completed, std::int64_t total);
    void reportTransferFinished(const UUID& id, bool success, const std::optional<std::filesystem::path>& saved);
    // Removes the operation from the cancelled ones; whether it was there.
    bool consumeCancellation(const UUID& operation);
    const std::map<UUID, RunnerTransfer>& transfers() const { return transfers_; }

    // The guest agent's callbacks, and the configuration's port forwards and
    // trust policy pushed into its host.
    void attachGuestAgentCallbacks(runtime::VMHandle& handle);
    void syncAgentSettings(runtime::VMHandle& handle);

    // The window's actions. Confirmations are asked only while the window
    // is on screen.
    asio::awaitable<void> pauseOrResume();
    // True only when the user chose `title` over "Cancel".
    asio::awaitable<bool> confirmShortcut(std::string title, std::string detail);
    asio::awaitable<void> restartVM(bool confirm);
    // The build that started this runner and the application's build now.
    std::function<std::string()> launchBuild;
    std::function<std::string()> currentBuildString;
    asio::awaitable<void> shutDownVM(bool confirm);
    asio::awaitable<void> powerOffVM();
    // The close button's question: hide the window, shut down, or cancel.
    void askHideOrShutDown();
    asio::awaitable<void> hideOrShutDownPrompt(std::string name);

    // Closes the control socket and removes what the runner announced.
    void releaseRunnerResources();
    // After a start that failed: allows the runner to end, unless the
    // runtime still runs the VM (then the runner stays to serve it).
    bool allowExitAfterStartFailure();

    // ----- Reports, tunnel sockets, USB passthrough, agent set-up and the
    // guest's file offers (runner_reports.cpp, agent_setup.cpp,
    // guest_file_requests.cpp) -----
    // The guest agent's report callbacks, the tunnel sockets and USB
    // passthrough of a freshly started machine (first start and restart).
    void attachReportCallbacks(runtime::VMHandle& handle);
    // Replaces the shell and container sockets; none without a dialer.
    // `whileConnected` gives the dialer only while the agent is connected
    // (none: always the dialer).
    void startTunnelSockets(std::shared_ptr<const agent::CorvaneTunnelDialer> dialer,
                            std::function<std::shared_ptr<const agent::CorvaneTunnelDialer>()> whileConnected);
    void stopTunnelSockets();
    void setupUSBPassthrough(runtime::VMHandle& handle);
    void reportProvisioning(const AgentProvisioningStatus& status);
    void reportAutoForwards(const std::vector<AutoPortForward>& forwards);
    void agentVersionChanged();
    void reportPortForwardFailure(const PortForwardConfig& forward, const std::string& message);
    // Once per process, and only with a configuration loaded.
    void reportTunnelSocketFailure(const std::string& error, const std::string& what, const std::string& hint);
    void persistUSBPassthroughDevices(const std::vector<USBDeviceConfig>& devices);
    void refreshUSBPassthrough();
    // The USB devices shown, and how many are attached now.
    std::size_t usbAttachedCount() const;
    // `agentSetup` "start" or "status"; throws the refusal texts.
    Json runAgentSetup(const std::string& subcommand);
    void retireProvisioningPassword(const VMConfig& config);
    // Once the VM started: the password retires itself 30 minutes later.
    void scheduleProvisioningPasswordRetirement(const VMConfig& config);
    void agentConnectionChanged(bool connected);
    void updateMacAgent();
    void acceptGuestFileRequest(const UUID& id, const std::string& name, std::int64_t totalSize, bool isDirectory,
                                std::function<void(std::optional<std::filesystem::path>)> reply);
    void acceptAllGuestFiles();
    void declineAllGuestFiles();
    // The controller's share of these duties; made on first use.
    RunnerReports& reports();

    const RunnerOptions& options() const { return options_; }
    // For the window: a snapshot operation runs; the runner has begun to
    // end for good.
    bool snapshotTaskRunning() const { return activeSnapshotTask_.has_value(); }
    bool isShuttingDown() const { return isShuttingDown_; }
    const std::optional<VMConfig>& config() const { return config_; }
    std::optional<int> bundleLockFD() const { return bundleLockFD_; }
    const RunnerCommandServer* commandServer() const { return commandServer_.get(); }

    // How long a held bundle lock is retried, and how often; fixed in the
    // product, shorter in tests.
    std::chrono::milliseconds lockWait{10000};
    std::chrono::milliseconds lockRetry{250};
    // Whether the folder that holds the bundle may be read yet (the storage
    // root probe the service's library scan uses, when empty).
    std::function<platform::StorageRootAccess::State(const std::filesystem::path&)> storageRootProbe;
    // Builds the guest-tools disc when its inputs changed and returns its
    // path; blocks, so it runs off the main thread (the shared image
    // manager, when empty).
    std::function<std::filesystem::path()> prepareGuestToolsImage;
    // The Mac woke from sleep: the guest's clock is corrected.
    void handleWake();
    // Called with the status when the runner should end (stops the main loop).
    std::function<void(int)> onExit;
    // The longest wait for the final state's acknowledgement: one report
    // already in flight (10 s) plus the acknowledgement's own 2 s, so
    // reports queued before it never hold the exit longer.
    std::chrono::milliseconds finalStateWait{12000};
    // While set, the commands that would save or change the VM are refused
    // (the session-termination task exists).
    bool sessionTerminationInProgress = false;
    bool allowsApplicationTermination = false;
    // The session end's waits: settling, and the guest's shutdown.
    std::chrono::milliseconds settleWait{60000}, settleWaitAfterSignal{5000};
    std::chrono::milliseconds shutdownWait{30000}, shutdownWaitAfterSignal{12000};
    // How long a guest may ignore a user's shutdown request before the user
    // is asked.
    std::chrono::milliseconds escalationDelay{30000};

private:
    asio::awaitable<void> loadConfiguration();
    // The start's guest-tools step: the disc is prepared when the
    // configuration the VM starts with (the saved one, when a saved session
    // is restored) attaches it at boot. A failure only logs.
    asio::awaitable<void> prepareGuestToolsForStart();
    asio::awaitable<std::filesystem::path> guestToolsImage();
    // Refuses a bundle whose folder this process may not read (yet).
    void checkStorageRoot(const std::filesystem::path& bundle);
    void observeWake();
    // The device and settings commands; none for another name.
    asio::awaitable<std::optional<Json>> handleDeviceCommand(const std::string& name,
                                                             const std::vector<std::string>& arguments);
    std::shared_ptr<agent::GuestAgentHost> agentHost() const;
    asio::awaitable<std::optional<Json>> handleSnapshotCommand(const std::string& name,
                                                               const std::vector<std::string>& arguments);
    // A sleep whose cancellation counts as elapsed.
    static asio::awaitable<void> pauseFor(std::chrono::milliseconds duration);
    // The end of the login session (runner_session_end.cpp).
    asio::awaitable<void> waitUntilSettled();
    asio::awaitable<void> handleSessionEnd();
    asio::awaitable<void> shutDownForSessionEnd();
    asio::awaitable<void> publishFinalState(const char* state);
    void terminateSoon(std::chrono::milliseconds delay);
    asio::awaitable<void> lockBundle();
    void openControlSocket();
    void installSignalHandlers();
    std::string stateName() const;
    // Publishes the final state (acknowledged, 2 s), then ends the runner:
    // 0.1 s later, or 0.75 s after logging that the service didn't answer.
    asio::awaitable<void> finishExit(std::string state, std::optional<std::string> reason = std::nullopt);
    void terminate(int status);
    void reportVMState(const std::string& state);
    void sendTransferEvent(const Json& payload);

    RunnerOptions options_;
    std::shared_ptr<RunnerWindowSeam> window_;
    std::shared_ptr<runtime::VMStore> store_;
    std::unique_ptr<runtime::VMRuntime> runtime_;
    std::optional<VMConfig> config_;
    std::optional<int> bundleLockFD_;
    // Set once the bundle lock makes this the VM's only runner: its end then
    // removes the machine's leftover sockets.
    bool ownsRunSocketFiles_ = false;
    std::unique_ptr<RunnerCommandServer> commandServer_;
    std::vector<std::unique_ptr<dispatch::SignalSource>> signalSources_;
    bool isShuttingDown_ = false;
    bool suspendInProgress_ = false;
    bool restoredSavedSession_ = false;
    bool restartRequested_ = false;
    bool stopPromptShowing_ = false;
    bool closePromptShowing_ = false;
    bool sessionEndFromSignal_ = false;
    bool sessionEndPublishesFinalState_ = false;
    std::optional<dispatch::TaskHandle> sessionTermination_;
    std::optional<UUID> activeTransferOperationID_;
    std::shared_ptr<provisioning::InstallationProgress> installProgress_;
    std::map<UUID, RunnerTransfer> transfers_;
    std::set<UUID> activeInboundTransferIDs_;
    std::vector<std::filesystem::path> completedInboundTransferURLs_;
    std::optional<dispatch::TaskHandle> activeSnapshotTask_;
    std::optional<UUID> activeSnapshotOperationID_;
    std::shared_ptr<Json> activeSnapshotResponse_;
    std::set<UUID> cancelledTransferOperations_;
    // Handlers hold the controller weakly through this.
    std::shared_ptr<RunnerController*> self_;
    std::optional<std::size_t> wakeObserver_;
    std::shared_ptr<RunnerReports> reports_;
};

// The element after the first one equal to `flag`; none when the flag is
// absent or last.
std::optional<std::string> argumentValue(const std::string& flag, const std::vector<std::string>& arguments);
// The arguments without each "--operation-id" and the element after it.
std::vector<std::string> transferPathArguments(const std::vector<std::string>& arguments);

// "<support>/installs/<VMID>.json".
std::filesystem::path installRecordPath(const UUID& vmID);

// The application's build as its Info.plist says now, read afresh at each
// call; the launch build when the bundle or the file can't be read.
std::string currentBuildString();

// "Unknown runner command: <name>".
std::string unknownCommandText(const std::string& name);

}  // namespace corvane::runner
