// The runner program: its seams, filled by the program's one assembly
// (runner/main), and its entry. The entry runs the diagnostic modes, or
// parses the options, makes the controller with its seams and starts it on
// the main queue; the application delegate's termination check is the
// controller's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_window.h"

namespace corvane::runner {

// Everything the runner reaches outside its own libraries, one field each.
struct RunnerSeams {
    // The VM window; none (no display) leaves the runner without one.
    RunnerWindowFactory window;
    // The controller's installer, guest-tools disc, storage probe, builds.
    RunnerControllerSeams controller;
    // Writes one control-plane line: the runner's log at INFO and the
    // application's "CorvaneGUI.log" tagged "[ControlPlane]".
    std::function<void(std::string_view message)> controlPlaneLog;
    // Starts the countdown that ends the process 5 s after it asked to end.
    std::function<void()> armExitWatchdog;
};

// One application-mode run: the options, the controller and its start.
// Main queue only.
class RunnerProgram {
public:
    explicit RunnerProgram(RunnerSeams seams);
    ~RunnerProgram();
    RunnerProgram(const RunnerProgram&) = delete;
    RunnerProgram& operator=(const RunnerProgram&) = delete;

    // Starts the start-up task on the main queue (the arguments without the
    // program's name). The main loop ends, with the exit status, when the
    // runner ends.
    void launch(std::vector<std::string> arguments);
    // The controller once the start-up task made it.
    RunnerController* controller() const { return controller_.get(); }
    // After the main loop: the sockets and the registry record go.
    void finish();
    // The status the runner ended with, once it asked to end.
    std::optional<int> exitStatus() const { return *ended_; }

private:
    friend struct RunnerProgramAccess;
    void failStart(const std::exception& error);

    RunnerSeams seams_;
    std::optional<UUID> failureReportVMID_;
    std::unique_ptr<RunnerController> controller_;
    std::shared_ptr<RunnerProgram*> self_;
    std::shared_ptr<std::optional<int>> ended_ = std::make_shared<std::optional<int>>();
};

// Turns on the runner's log, then runs one mode: "net-test",
// "local-network-probe" (their status returned), or the application with
// the main loop, after which the process ends with the loop's status.
int runnerMain(RunnerSeams seams, int argc, char** argv);

// The process-wide hooks the program fills from its seams: the
// control-plane log of the provisioning code and of the disk-image service.
// Called by runnerMain before any mode runs.
void installRunnerSeams(const RunnerSeams& seams);

}  // namespace corvane::runner
