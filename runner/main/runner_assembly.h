// The runner's one assembly: every seam of the runner's libraries filled,
// field by field, from the code of this build. The executable hands it to
// runnerMain(); the assembly test builds the runner from it the same way.
#pragma once

#include <string_view>

#include "runner/process/runner_program.h"

namespace corvane::runner {

RunnerSeams assembleRunner();

// The control-plane line of the runner: INFO in the runner's "Runtime" log,
// and "<time> [ControlPlane] <message>" in the application's rotating
// "CorvaneGUI.log" in the logs folder.
void writeControlPlaneLine(std::string_view message);

}  // namespace corvane::runner
