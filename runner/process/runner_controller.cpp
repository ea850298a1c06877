/*
 * Carries one VM runner process from its start to its end. start() loads the configuration, takes
 * the bundle lock, opens the control socket and installs the signal handlers before it boots the
 * VM through the runtime. After that, control comes in through socket commands, signals and the
 * runtime's callbacks. Work that may run after the controller has gone holds self_, a shared cell
 * with a raw pointer that the destructor nulls, and checks it first. restartRequested_,
 * isShuttingDown_ and sessionEndPublishesFinalState_ together decide whether a stop is reported,
 * leads to a fresh start or ends the process.
 */
#include "runner/process/runner_controller.h"
#include "runner/process/runner_controller_later.h"

#include <signal.h>

#include <atomic>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/signal_source.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/ui/models/application.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/process/runner_error.h"
#include "runner/process/runner_reports.h"
#include "runner/process/runner_files.h"
#include "runner/process/service_events.h"
#include "runner/process/start_failure.h"
#include "runner/process/session_end_setting.h"
#include "runner/provisioning/macinstall/platform_file_swap.h"
#include "runner/runtime/configuration_builder_storage.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/runtime/vm_store.h"
#include "platform/vz/machine.h"

namespace corvane::runner {
namespace fs = std::filesystem;

namespace {

Json okReply(Json result) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return reply;
}

// The word is the outcome of the command just handled, fixed by the caller. Only the "state"
// command asks the runtime, through stateName().
Json stateResult(const char* state) {
    Json result = Json::object();
    result["state"] = state;
    return result;
}

// Without a bundle path the store isn't pinned, and loadConfiguration() searches its list by id.
// With one, the store is tied to that bundle for this VM's id.
std::shared_ptr<runtime::VMStore> makeStore(const RunnerOptions& options) {
    if (!options.bundlePath) return std::make_shared<runtime::VMStore>(std::nullopt);
    return std::make_shared<runtime::VMStore>(
        std::nullopt, runtime::VMStore::Pinned{options.vmID, fs::path(*options.bundlePath)});
}

}  // namespace

std::string unknownCommandText(const std::string& name) { return "Unknown runner command: " + name; }

// The initialisers build on each other in the header's declaration order: store_ reads options_,
// and runtime_ takes store_. Reordering those members would hand over unbuilt ones. A null window
// becomes a NullRunnerWindow, so window_ can be used without a check.
RunnerController::RunnerController(RunnerOptions options, std::shared_ptr<RunnerWindowSeam> window,
                                   RunnerControllerSeams seams)
    : options_(std::move(options)),
      window_(window ? std::move(window) : std::make_shared<NullRunnerWindow>()),
      store_(makeStore(options_)),
      runtime_(std::make_unique<runtime::VMRuntime>(store_)),
      self_(std::make_shared<RunnerController*>(this)) {
    installer = std::move(seams.installer);
    prepareGuestToolsImage = std::move(seams.prepareGuestToolsImage);
    storageRootProbe = std::move(seams.storageRootProbe);
    launchBuild = std::move(seams.launchBuild);
    currentBuildString = std::move(seams.currentBuildString);
    makeSessionLeader = seams.makeSessionLeader;
    // The set-up steps are replaced only when the caller supplied some; otherwise the reports
    // object keeps its own.
    if (seams.macAgentSetupSteps) reports().setupSteps = std::move(*seams.macAgentSetupSteps);
    // Comes last, so the window gets a controller whose members and seams are all in place.
    window_->attachController(this);
}

// The shared cell is nulled before anything is torn down, so a queued handler that runs later
// finds null and does nothing.
RunnerController::~RunnerController() {
    *self_ = nullptr;
    if (wakeObserver_) ui::ApplicationModel::shared().removeWakeObserver(*wakeObserver_);
    window_->attachController(nullptr);
    releaseRunnerResources();
    // The program ends without this; a controller that goes before its
    // process (tests, a failed start) gives the bundle back.
    if (bundleLockFD_) ::close(*bundleLockFD_);
}

// Fills config_ or throws missingVM. The later start steps dereference config_ unchecked, so this
// has to run first. On either path the loaded id equals options_.vmID.
asio::awaitable<void> RunnerController::loadConfiguration() {
    if (options_.bundlePath) {
        const fs::path bundle(*options_.bundlePath);
        // Asked before the file is read; otherwise a folder that may not be read yet would be
        // reported as a missing VM by the catch below.
        checkStorageRoot(bundle);
        const std::string notFound = "VM not found at bundle: " + *options_.bundlePath;
        VMConfig config;
        try {
            // An absent, unreadable or malformed config.json ends in the same "not found" error,
            // since the catch covers both the read and the parse.
            config = readVMConfigJSON(platform::readFile(bundle / "config.json"));
        } catch (const std::exception&) {
            throw RunnerError::missingVM(notFound);
        }
        // A bundle that holds another VM's configuration is refused, so the runner never serves
        // one VM under another's id.
        if (config.id != options_.vmID) throw RunnerError::missingVM(notFound);
        config_ = std::move(config);
        co_return;
    }
    for (VMConfig& config : store_->listVMs()) {
        if (config.id == options_.vmID) {
            config_ = std::move(config);
            co_return;
        }
    }
    throw RunnerError::missingVM("VM not found: " + options_.vmID.string());
}

// Each attempt ends in one of three ways: a descriptor is kept in bundleLockFD_ for the
// controller's lifetime, an empty result logs a warning and the start goes on unguarded, or
// BundleLockHeld leads to another try. With the defaults of 10000 ms and 250 ms that makes at most
// 41 attempts. Without a bundle path nothing is locked.
asio::awaitable<void> RunnerController::lockBundle() {
    if (!options_.bundlePath) co_return;
    const fs::path bundle(*options_.bundlePath);
    // A steady clock keeps the wait the same length when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + lockWait;
    for (;;) {
        try {
            bundleLockFD_ = acquireBundleLock(bundle);
            if (!bundleLockFD_)
                runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                                    "[Runner] Couldn't lock " + bundle.string() +
                                        "; going on without the one-runner-per-VM guard.");
            co_return;
        } catch (const BundleLockHeld& held) {
            // Checked only after a failed attempt, so the lock is tried at least once even with a
            // lockWait of zero.
            if (std::chrono::steady_clock::now() >= deadline) {
                std::string text = config_->name + " is already open in another Corvane VM Runner";
                if (held.pid) text += " (pid " + std::to_string(*held.pid) + ")";
                text += ", so this one stopped before touching its disks. If that one is stuck, power the VM off "
                        "in Corvane.";
                throw RunnerError::usage(text);
            }
        }
        // The wait stands outside the catch block above because C++ doesn't allow co_await inside
        // an exception handler.
        try {
            co_await dispatch::sleepFor(lockRetry);
        } catch (const std::system_error& error) {
            // A cancelled wait is no error: the next attempt decides.
            if (!dispatch::isCancellation(error)) throw;
        }
    }
}

namespace {

// The cell is taken by value, so the coroutine's frame keeps it alive, and it is read when the
// command runs rather than when it arrived. A command that comes too late gets an error reply.
asio::awaitable<Json> dispatchToController(std::shared_ptr<RunnerController*> self, RunnerCommand command) {
    RunnerController* controller = *self;
    if (!controller) co_return runnerErrorReply("Runner is gone.");
    co_return co_await controller->handleCommand(std::move(command.name), std::move(command.arguments));
}

}  // namespace

// Needs config_ loaded, as the error texts use its name. The registration lock is a local, held
// until this function returns, after the record is written.
void RunnerController::openControlSocket() {
    auto self = self_;
    RunnerCommandServer::Handler handler = [self](RunnerCommand command) {
        return dispatchToController(self, std::move(command));
    };
    // From the stale socket's removal (the server's construction) to the
    // record's write: the service removes a dead runner's files only under
    // this lock, so it never takes this runner's socket for one.
    std::optional<platform::LockFile> registration;
    try {
        registration.emplace(RunnerRegistry::lockRegistration());
    } catch (const std::exception& error) {
        throw RunnerError::socket("Corvane VM Runner couldn't open its control socket, so it didn't start " +
                                  config_->name + ": " + error.what());
    }
    auto server = std::make_unique<RunnerCommandServer>(options_.vmID, std::move(handler));
    try {
        server->start();
    } catch (const std::exception& error) {
        throw RunnerError::socket("Corvane VM Runner couldn't open its control socket, so it didn't start " +
                                  config_->name + ": " + error.what());
    }
    // Copied out before the server is moved into commandServer_ on the next line, which leaves the
    // local pointer null.
    const std::string socketPath = server->socketPath().string();
    // Stored before the registration: if that throws, releaseRunnerResources() still finds the
    // server, stops it and removes the record.
    commandServer_ = std::move(server);
    RunnerRegistry::registerRunner(options_.vmID.string(), static_cast<std::int32_t>(::getpid()), socketPath);
}

namespace {

// Shared by the SIGINT and SIGUSR1 handlers and the "powerOff" command.
asio::awaitable<void> powerOffFromSignal(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->powerOff();
}

asio::awaitable<void> sigtermFromSignal(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->handleSIGTERM();
}

}  // namespace

// SIGPIPE is ignored so that writing to a socket whose peer has closed fails with an error instead
// of ending the process, and the VM with it. The other handlers only spawn a coroutine on the main
// queue.
void RunnerController::installSignalHandlers() {
    ::signal(SIGPIPE, SIG_IGN);
    auto self = self_;
    auto powerOffHandler = [self](int) { dispatch::spawn(dispatch::Queue::main(), powerOffFromSignal(self)); };
    auto termHandler = [self](int) { dispatch::spawn(dispatch::Queue::main(), sigtermFromSignal(self)); };
    // SIGTERM takes the session-end path, which suspends or shuts down the guest; SIGINT and
    // SIGUSR1 below cut the power at once.
    signalSources_.push_back(std::make_unique<dispatch::SignalSource>(std::vector<int>{SIGTERM}, termHandler));
    for (int signal : {SIGINT, SIGUSR1})
        signalSources_.push_back(std::make_unique<dispatch::SignalSource>(std::vector<int>{signal}, powerOffHandler));
}

asio::awaitable<void> RunnerController::pauseFor(std::chrono::milliseconds duration) {
    try {
        co_await dispatch::sleepFor(duration);
    } catch (const std::system_error& error) {
        if (!dispatch::isCancellation(error)) throw;
    }
}

namespace {
asio::awaitable<void> finishExitWith(std::shared_ptr<RunnerController*> self, std::string state,
                                     std::optional<std::string> reason);
}  // namespace

// Decides three things for each state change: whether the service is told, whether the tunnel
// sockets close, and whether the runner restarts the VM or ends. A plain stop is reported and ends
// the runner; a stop asked for by a restart is not reported and leads to restartInPlaceLater().
void RunnerController::handleRuntimeStateChange(runtime::VMRuntimeState state) {
    using S = runtime::VMRuntimeState;
    window_->refreshToolbar();
    // Stays empty unless the state is error and the handle kept its last stop error. The same text
    // goes into the service event and to finishExitWith().
    std::optional<std::string> reason;
    if (state == S::error) {
        if (const auto handle = runtime_->handle(options_.vmID); handle && handle->lastStopError) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                "[Runner] " + (config_ ? config_->name : options_.vmID.string()) +
                                    " stopped with an error: " + errorChainText(*handle->lastStopError));
            // A disk that went away or a full volume is said plainly.
            reason = stopFailureMessage(*handle->lastStopError);
        }
    }
    // Only a clean stop counts as the middle of a restart. If the VM ends in error instead, this
    // is false, so the error is reported and the runner ends.
    const bool restartStop = restartRequested_ && state == S::stopped;
    bool report = !restartStop;
    // Here the session-end sequence announces the outcome itself. A suspend needs nothing more,
    // and a stop is merely kept out of the report but still closes the sockets and may end the
    // runner. An error is reported as usual.
    if (sessionEndPublishesFinalState_) {
        if (state == S::suspended) return;
        if (state == S::stopped) report = false;
    }
    // A VM that stopped has no shell or Docker socket: whoever connects after
    // the service heard it stop is told the VM isn't running, not that its
    // agent isn't up yet. A restart in place opens them again.
    if (state == S::stopped || state == S::error) stopTunnelSockets();
    if (report) {
        ServiceEvent event = vmStateChangedEvent(options_.vmID.string(), std::string(runtime::runtimeStateText(state)));
        if (state == S::error) {
            event.reason = reason;
            if (config_) event.vmName = config_->name;
        }
        queueServiceEvent(options_.vmID.string(), std::move(event));
    }
    if (restartStop && !isShuttingDown_) {
        // Cleared before the fresh start is spawned, so the next stop counts as an ordinary one
        // and not as another restart.
        restartRequested_ = false;
        dispatch::spawn(dispatch::Queue::main(), restartInPlaceLater(self_));
        return;
    }
    if ((state == S::stopped || state == S::error) && !isShuttingDown_ && !restartStop) {
        // Set before the spawn, so a second stop or error that arrives while the exit is pending
        // doesn't start another one.
        isShuttingDown_ = true;
        dispatch::spawn(dispatch::Queue::main(),
                        finishExitWith(self_, std::string(runtime::runtimeStateText(state)), reason));
    }
}

namespace {
asio::awaitable<void> finishExitWith(std::shared_ptr<RunnerController*> self, std::string state,
                                     std::optional<std::string> reason) {
    if (RunnerController* controller = *self) co_await controller->finishExitPublic(std::move(state), std::move(reason));
}
}  // namespace


// The order carries the guarantees: the lock comes before anything that belongs to the VM's only
// runner, and the runtime's callbacks are set before runtime_->start(), so changes during the boot
// are seen. An exception from any step leaves through here and ends the start.
asio::awaitable<void> RunnerController::start() {
    co_await loadConfiguration();
    // Install mode branches off before the lock, the control socket and the signal handlers below,
    // so none of those steps apply to it.
    if (options_.mode == RunnerOptions::Mode::install) {
        co_await runInstallMode(*config_);
        co_return;
    }
    // A damaged disk is refused before the bundle is touched (its lock among it).
    runtime::checkBootDiskImages(*config_, *store_);
    co_await lockBundle();
    // This runner is the VM's only one now: the console socket a runner that
    // crashed left goes before the machine makes its own.
    ownsRunSocketFiles_ = true;
    removeRunSocketLeftovers(options_.vmID.string(), platform::runSocketDirectory(), RunSocketLeftovers::atStart);
    openControlSocket();
    installSignalHandlers();
    {
        auto self = self_;
        // Captures the cell and not `this`, so a state change after the controller's end is
        // dropped.
        runtime_->onStateChange = [self](const UUID&, runtime::VMRuntimeState state) {
            if (RunnerController* controller = *self) controller->handleRuntimeStateChange(state);
        };
        // The VM page shows it through the record the service reads.
        runtime_->onNetworkNote = [](const UUID& id, const std::string& note) {
            // A record that can't be written is ignored: the note is only information and must not
            // disturb the running VM.
            try {
                RunnerRegistry::noteNetwork(id.string(), note);
            } catch (const std::exception&) {
            }
        };
        // Why the guest didn't boot: in the record, and the service told
        // (its state event carries the record's note), so a VM page that
        // shows the running VM shows it at once, and drops it once the
        // guest boots.
        runtime_->onBootNote = [self](const UUID& id, const std::optional<std::string>& note) {
            bool written = false;
            try {
                written = RunnerRegistry::noteBoot(id.string(), note);
            } catch (const std::exception&) {
            }
            RunnerController* controller = *self;
            // The event makes the service look at the record, so it is sent only when the record
            // was written.
            if (!written || !controller) return;
            queueServiceEvent(id.string(), vmStateChangedEvent(id.string(), controller->stateName()));
        };
        // Whether the firmware has yet to decide on the guest's loader: a
        // start's task (and the command-line tool) waits for it to end.
        runtime_->onBootPending = [self](const UUID& id, bool pending) {
            bool written = false;
            try {
                written = RunnerRegistry::noteBootPending(id.string(), pending);
            } catch (const std::exception&) {
            }
            RunnerController* controller = *self;
            // Only the end of the wait is announced. With pending true the record is updated, but
            // no event goes out.
            if (!written || !controller || pending) return;
            queueServiceEvent(id.string(), vmStateChangedEvent(id.string(), controller->stateName()));
        };
    }
    // Taken before the boot, while the saved state is still there to be found. A recovery start
    // doesn't count as a restore, even when a saved state exists.
    restoredSavedSession_ = store_->hasSavedState(*config_) && !options_.recovery;
    if (restoredSavedSession_ && options_.showWindow) window_->showRestorePlaceholder(*config_);
    // The disc may take a while to build: the placeholder is up by then.
    co_await prepareGuestToolsForStart();
    observeWake();
    co_await runtime_->start(*config_, options_.recovery);
    // The handle is looked up after the start, so the agent and report callbacks are attached to
    // the machine that was just made.
    if (const auto handle = runtime_->handle(config_->id)) {
        attachGuestAgentCallbacks(*handle);
        syncAgentSettings(*handle);
        attachReportCallbacks(*handle);
    }
    reportVMState("running");
    scheduleProvisioningPasswordRetirement(*config_);
    if (options_.showWindow) window_->showWindowAfterStart();
}

// "unknown" means that no configuration is loaded yet; "stopped" also covers a VM for which the
// runtime has no handle.
std::string RunnerController::stateName() const {
    if (!config_) return "unknown";
    const auto handle = runtime_->handle(config_->id);
    if (!handle) return "stopped";
    return std::string(runtime::runtimeStateText(handle->state()));
}

// Any state but stopped or error, such as a VM still running after a later start step threw,
// returns false and leaves the termination flag alone. Without a configuration or a handle there
// is nothing to serve, so ending is allowed.
bool RunnerController::allowExitAfterStartFailure() {
    if (config_) {
        if (const auto handle = runtime_->handle(config_->id)) {
            const auto state = handle->state();
            if (state != runtime::VMRuntimeState::stopped && state != runtime::VMRuntimeState::error) return false;
        }
    }
    allowsApplicationTermination = true;
    return true;
}

// Both terminate() and the destructor come through here and commandServer_ stays set, so each step
// has to bear being run twice.
void RunnerController::releaseRunnerResources() {
    stopTunnelSockets();
    // A runner that didn't get the VM's bundle lock leaves the running one's alone.
    if (ownsRunSocketFiles_)
        removeRunSocketLeftovers(options_.vmID.string(), platform::runSocketDirectory(), RunSocketLeftovers::atEnd);
    if (commandServer_) {
        commandServer_->stop();
        RunnerRegistry::unregisterRunner(options_.vmID.string());
    }
}

// The resources go first, because onExit stops the main loop and nothing after it can be relied on
// to run.
void RunnerController::terminate(int status) {
    releaseRunnerResources();
    if (onExit) onExit(status);
}

void RunnerController::reportVMState(const std::string& state) {
    queueServiceEvent(options_.vmID.string(), vmStateChangedEvent(options_.vmID.string(), state));
}


namespace {
asio::awaitable<void> finishSuspended(std::shared_ptr<RunnerController*> self) {
    if (RunnerController* controller = *self) co_await controller->finishExitAfterSuspend();
}
}  // namespace

// The name and arguments are taken by value because the coroutine may still use them after its
// caller's own have gone. Names are tried in turn: the built-in ones, then device commands, then
// snapshot commands.
asio::awaitable<Json> RunnerController::handleCommand(std::string name, std::vector<std::string> arguments) {
    // Commands that would save, change or restart the VM while the session end is doing so itself.
    // Others, such as "state", "show", "stop" and "powerOff", are still accepted.
    static const char* const kRefusedWhileSessionEnds[] = {"suspend", "pause", "resume", "takeSnapshot", "restart"};
    if (sessionTerminationInProgress) {
        for (const char* refused : kRefusedWhileSessionEnds) {
            if (name == refused)
                co_return runnerErrorReply((config_ ? config_->name : std::string("The VM")) +
                                           " is being saved or shut down because the Mac is logging out or "
                                           "shutting down.");
        }
    }
    // Turns a std::exception from any command into an error reply, so a failed command doesn't
    // take the runner down.
    try {
        if (name == "ping") {
            Json result = Json::object();
            result["pid"] = static_cast<long long>(::getpid());
            result["vmID"] = options_.vmID.string();
            co_return okReply(std::move(result));
        }
        if (name == "state") {
            Json result = Json::object();
            result["state"] = stateName();
            result["pid"] = static_cast<long long>(::getpid());
            co_return okReply(std::move(result));
        }
        if (name == "show") {
            window_->showWindow(true);
            co_return okReply(stateResult("shown"));
        }
        if (name == "hide") {
            window_->hideWindow();
            co_return okReply(stateResult("hidden"));
        }
        if (name == "stop") {
            co_await requestShutdown();
            // The reply doesn't wait for the guest. This task comes back later and asks the user
            // if the guest has ignored the request.
            dispatch::spawn(dispatch::Queue::main(), escalateLater(self_));
            co_return okReply(stateResult("stopping"));
        }
        if (name == "restart") {
            co_await restart();
            // restart() can decline without throwing. The flag tells the cases apart: set, the
            // guest is on its way down; not set, the reply says "running".
            co_return okReply(stateResult(restartRequested_ ? "stopping" : "running"));
        }
        if (name == "powerOff") {
            // The reply leaves before the process ends.
            auto self = self_;
            dispatch::Queue::main().post([self] {
                if (*self) dispatch::spawn(dispatch::Queue::main(), powerOffFromSignal(self));
            });
            co_return okReply(stateResult("stopped"));
        }
        if (name == "suspend") {
            // Marks the suspend for the time it runs and is cleared on success and on failure
            // alike; left set, it would make a finished suspend look as if it were still going on.
            suspendInProgress_ = true;
            try {
                co_await runtime_->suspend(options_.vmID);
            } catch (...) {
                suspendInProgress_ = false;
                throw;
            }
            suspendInProgress_ = false;
            auto self = self_;
            // Posted rather than awaited, so the "suspended" reply is returned before the exit
            // sequence begins.
            dispatch::Queue::main().post(
                [self] { dispatch::spawn(dispatch::Queue::main(), finishSuspended(self)); });
            co_return okReply(stateResult("suspended"));
        }
        if (name == "pause") {
            co_await runtime_->pause(options_.vmID);
            co_return okReply(stateResult("paused"));
        }
        if (name == "resume") {
            co_await runtime_->resume(options_.vmID);
            co_return okReply(stateResult("running"));
        }
        // An empty result means the name isn't one of that group's, so the next group is tried. A
        // command that was recognised but failed gives a reply or throws, and never falls through
        // to the unknown-command text.
        std::optional<Json> reply = co_await handleDeviceCommand(name, arguments);
        if (reply) co_return std::move(*reply);
        reply = co_await handleSnapshotCommand(name, arguments);
        if (reply) co_return std::move(*reply);
    } catch (const std::exception& error) {
        co_return runnerErrorReply(error.what());
    }
    co_return runnerErrorReply(unknownCommandText(name));
}

}  // namespace corvane::runner
