// CorvaneVMRunner: one process per running VM.
//   CorvaneVMRunner net-test [serialize|rehydrate [path]]
//   CorvaneVMRunner local-network-probe
//   CorvaneVMRunner run --vm-id <uuid> [--bundle-path <path>] [--show-window 0|1] [--recovery]
//   CorvaneVMRunner install --vm-id <uuid> --ipsw <path> [--bundle-path <path>]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "models/disks/disk_image_service.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/signal_source.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "platform/ui/models/application.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_error.h"
#include "runner/process/runner_files.h"
#include "runner/process/runner_log.h"
#include "runner/process/runner_program.h"
#include "runner/process/start_failure.h"
#include "runner/provisioning/guesttools/provisioning_log.h"
#include "runner/provisioning/localnetwork/local_network_access.h"
#include "runner/runtime/network_diagnostics.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {

RunnerProgram::RunnerProgram(RunnerSeams seams)
    : seams_(std::move(seams)), self_(std::make_shared<RunnerProgram*>(this)) {}

RunnerProgram::~RunnerProgram() {
    *self_ = nullptr;
    ui::ApplicationModel& app = ui::ApplicationModel::shared();
    app.shouldTerminate = nullptr;
    app.willTerminate = nullptr;
}

void RunnerProgram::failStart(const std::exception& error) {
    std::fprintf(stderr, "CorvaneVMRunner: %s\n", error.what());
    if (failureReportVMID_) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            "[Runner] Start failed: " + errorChainText(error));
        // A missing disk or a full volume is worded for the user; the log
        // line above keeps the whole chain.
        writeStartFailure(startFailureMessage(error), failureReportVMID_->string(), startFailureFolder());
    }
    // A VM that runs in spite of the failure keeps its runner.
    if (controller_ && !controller_->allowExitAfterStartFailure()) return;
    if (seams_.armExitWatchdog) seams_.armExitWatchdog();
    *ended_ = 1;
    dispatch::stopMainLoop(1);
}

struct RunnerProgramAccess {
    static asio::awaitable<void> start(RunnerProgram& program, std::vector<std::string> arguments) {
        RunnerOptions options = RunnerOptions::parse(arguments);
        if (options.mode == RunnerOptions::Mode::run) program.failureReportVMID_ = options.vmID;
        std::shared_ptr<RunnerWindowSeam> window =
            program.seams_.window ? program.seams_.window(options.showWindow) : nullptr;
        program.controller_ =
            std::make_unique<RunnerController>(std::move(options), std::move(window), program.seams_.controller);
        auto watchdog = program.seams_.armExitWatchdog;
        program.controller_->onExit = [watchdog, ended = program.ended_](int status) {
            // Whatever holds the main thread from here on, the process ends.
            if (watchdog) watchdog();
            *ended = status;
            dispatch::stopMainLoop(status);
        };
        // The application delegate's questions before the process quits.
        ui::ApplicationModel& app = ui::ApplicationModel::shared();
        auto weak = program.self_;
        app.shouldTerminate = [weak] {
            RunnerProgram* program = *weak;
            return program && program->controller_ ? program->controller_->shouldTerminate()
                                                   : ui::TerminateReply::now;
        };
        app.willTerminate = [weak] {
            if (RunnerProgram* program = *weak; program && program->controller_)
                program->controller_->releaseRunnerResources();
        };
        co_await program.controller_->start();
    }
    static void fail(RunnerProgram& program, const std::exception& error) { program.failStart(error); }
};

namespace {

asio::awaitable<void> startRunner(std::shared_ptr<RunnerProgram*> self, std::vector<std::string> arguments) {
    try {
        if (RunnerProgram* program = *self) co_await RunnerProgramAccess::start(*program, std::move(arguments));
    } catch (const std::exception& error) {
        if (RunnerProgram* program = *self) RunnerProgramAccess::fail(*program, error);
    }
}

}  // namespace

void RunnerProgram::launch(std::vector<std::string> arguments) {
    // Signals the controller reads through signal sources must be blocked
    // before any thread starts.
    dispatch::blockSignals({SIGTERM, SIGINT, SIGUSR1});
    ::signal(SIGPIPE, SIG_IGN);
    // A termination the application allows ends the main loop, and with it
    // the runner.
    ui::ApplicationModel::shared().onTerminate = [ended = ended_](int status) {
        *ended = status;
        dispatch::stopMainLoop(status);
    };
    dispatch::spawn(dispatch::Queue::main(), startRunner(self_, std::move(arguments)));
}

void RunnerProgram::finish() {
    if (controller_) controller_->releaseRunnerResources();
}

void installRunnerSeams(const RunnerSeams& seams) {
    provisioning::setControlPlaneLogWriter(seams.controlPlaneLog);
    // The disk-image service's resource warning is a control-plane line here,
    // not the service's.
    auto writer = seams.controlPlaneLog;
    DiskImageService::setLogSink(writer ? DiskImageService::LogSink([writer](std::string_view, std::string_view message) {
                                     writer(message);
                                 })
                                        : DiskImageService::LogSink());
}

// The runner program; the executable's main() calls it with the seams its
// assembly filled.
int runnerMain(RunnerSeams seams, int argc, char** argv) {
    installRunnerLog();
    installRunnerSeams(seams);
    if (argc >= 2 && std::string(argv[1]) == "net-test") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        runtime::runNetworkDiagnostics(std::vector<std::string>(argv + 2, argv + argc));
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "local-network-probe")
        return provisioning::local_network_access::runProbeMode();

    RunnerProgram program(std::move(seams));
    program.launch(std::vector<std::string>(argv + 1, argv + argc));
    const int status = dispatch::runMainLoop();
    program.finish();
    std::fflush(stderr);
    // The VM's threads may still hold the runtime; the process ends here.
    std::_Exit(status);
}

}  // namespace corvane::runner
