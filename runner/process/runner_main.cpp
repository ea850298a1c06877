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
#include "runner/process/runner_controller.h"
#include "runner/process/runner_error.h"
#include "runner/process/runner_files.h"
#include "runner/process/runner_log.h"
#include "runner/provisioning/localnetwork/local_network_access.h"
#include "runner/runtime/network_diagnostics.h"
#include "runner/runtime/runtime_log.h"

using namespace corvane;

namespace {

// "<domain> <code>: <description>" of the error and its causes, outermost
// first, at most eight, joined by " <- ".
std::string errorChainText(const std::exception& error) {
    const auto* platformError = dynamic_cast<const platform::Error*>(&error);
    if (!platformError) return std::string("std 0: ") + error.what();
    std::string text;
    int count = 0;
    for (const platform::Error* e = platformError; e && count < 8; e = e->underlyingError(), ++count) {
        if (count) text += " <- ";
        text += e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription();
    }
    return text;
}

struct StartState {
    std::optional<UUID> failureReportVMID;
    std::unique_ptr<runner::RunnerController> controller;
};

void failStart(StartState& state, const std::exception& error) {
    std::fprintf(stderr, "CorvaneVMRunner: %s\n", error.what());
    if (state.failureReportVMID) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime", "[Runner] Start failed: " + errorChainText(error));
        runner::writeStartFailure(error.what(), state.failureReportVMID->string(), runner::startFailureFolder());
    }
    dispatch::stopMainLoop(1);
}

asio::awaitable<void> startRunner(StartState* state, std::vector<std::string> arguments) {
    try {
        runner::RunnerOptions options = runner::RunnerOptions::parse(arguments);
        if (options.mode == runner::RunnerOptions::Mode::run) state->failureReportVMID = options.vmID;
        state->controller = std::make_unique<runner::RunnerController>(std::move(options));
        state->controller->onExit = [](int status) { dispatch::stopMainLoop(status); };
        co_await state->controller->start();
    } catch (const std::exception& error) {
        failStart(*state, error);
    }
}

}  // namespace

int main(int argc, char** argv) {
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
