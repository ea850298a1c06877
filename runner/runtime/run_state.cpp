#include "runner/runtime/run_state.h"

namespace corvane::runtime {

std::string_view runtimeStateText(VMRuntimeState state) { return enumName(state); }

std::optional<VMRuntimeState> runtimeStateFromText(std::string_view text) {
    return enumFromName<VMRuntimeState>(text);
}

VMRuntimeState runtimeStateFromMachine(MachineState state) {
    switch (state) {
    case MachineState::stopped: return VMRuntimeState::stopped;
    case MachineState::running: return VMRuntimeState::running;
    case MachineState::paused: return VMRuntimeState::paused;
    case MachineState::error: return VMRuntimeState::error;
    case MachineState::starting: return VMRuntimeState::starting;
    case MachineState::pausing: return VMRuntimeState::paused;
    case MachineState::resuming: return VMRuntimeState::running;
    case MachineState::stopping: return VMRuntimeState::stopping;
    case MachineState::saving: return VMRuntimeState::paused;
    case MachineState::restoring: return VMRuntimeState::restoring;
    }
    return VMRuntimeState::error;
}

}  // namespace corvane::runtime
