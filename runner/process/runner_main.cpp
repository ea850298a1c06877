// CorvaneVMRunner: one process per running VM.
//   CorvaneVMRunner net-test [serialize|rehydrate [path]]
//   CorvaneVMRunner local-network-probe
//   CorvaneVMRunner run --vm-id <uuid> [--bundle-path <path>] [--show-window 0|1] [--recovery]
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/signal_source.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "runner/process/exit_watchdog.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_error.h"
#include "runner/process/runner_files.h"
#include "runner/process/runner_log.h"
#include "runner/process/start_failure.h"
#include "runner/provisioning/localnetwork/local_network_access.h"
#include "runner/runtime/network_diagnostics.h"
#include "runner/runtime/runtime_log.h"

using namespace corvane;

namespace {

struct StartState {
    std::optional<UUID> failureReportVMID;
    std::unique_ptr<runner::RunnerController> controller;
};

void failStart(StartState& state, const std::exception& error) {
    std::fprintf(stderr, "CorvaneVMRunner: %s\n", error.what());
    if (state.failureReportVMID) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            "[Runner] Start failed: " + runner::errorChainText(error));
        // A missing disk or a full volume is worded for the user; the log
        // line above keeps the whole chain.
        runner::writeStartFailure(runner::startFailureMessage(error), state.failureReportVMID->string(),
                                  runner::startFailureFolder());
    }
    // A VM that runs in spite of the failure keeps its runner.
    if (state.controller && !state.controller->allowExitAfterStartFailure()) return;
    runner::ExitWatchdog::process().arm();
    dispatch::stopMainLoop(1);
}

asio::awaitable<void> startRunner(StartState* state, std::vector<std::string> arguments) {
    try {
        runner::RunnerOptions options = runner::RunnerOptions::parse(arguments);
        if (options.mode == runner::RunnerOptions::Mode::run) state->failureReportVMID = options.vmID;
        auto window = runner::makeRunnerWindow(options.showWindow);
        state->controller = std::make_unique<runner::RunnerController>(std::move(options), std::move(window));
        state->controller->onExit = [](int status) {
            // Whatever holds the main thread from here on, the process ends.
            runner::ExitWatchdog::process().arm();
            dispatch::stopMainLoop(status);
        };
        co_await state->controller->start();
    } catch (const std::exception& error) {
        failStart(*state, error);
    }
}

}  // namespace

// The runner program; the executable's main() calls it after choosing the
// window (runner_window.h).
int corvane::runner::runnerMain(int argc, char** argv) {
    runner::installRunnerLog();
    if (argc >= 2 && std::string(argv[1]) == "net-test") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        runtime::runNetworkDiagnostics(std::vector<std::string>(argv + 2, argv + argc));
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "local-network-probe")
        return provisioning::local_network_access::runProbeMode();

    // Signals the controller reads through signal sources must be blocked
    // before any thread starts.
    dispatch::blockSignals({SIGTERM, SIGINT, SIGUSR1});
    ::signal(SIGPIPE, SIG_IGN);
    StartState state;
    auto task = dispatch::spawn(dispatch::Queue::main(),
                                startRunner(&state, std::vector<std::string>(argv + 1, argv + argc)));
    const int status = dispatch::runMainLoop();
    if (state.controller) state.controller->releaseRunnerResources();
    std::fflush(stderr);
    // The VM's threads may still hold the runtime; the process ends here.
    std::_Exit(status);
}
