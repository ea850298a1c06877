/*
 * Translates run states to and from their wire texts, derives them from the machine's own state
 * and gives the labels shown to users. The wire texts come from the EnumTraits table in the
 * header, while labels and activity are decided by switches here. A new run state therefore needs
 * an entry in the table and a decision in each of those switches.
 */
#include "runner/runtime/run_state.h"

namespace corvane::runtime {

std::string_view runtimeStateText(VMRuntimeState state) { return enumName(state); }

std::optional<VMRuntimeState> runtimeStateFromText(std::string_view text) {
    return enumFromName<VMRuntimeState>(text);
}

// Several run states, such as suspending, snapshotting and unresponsive, never come out of this
// mapping, so they have to be set by other means. Replacing a kept state with this result would
// lose them.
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
    // Reached only by a value that matches no enumerator, for instance one cast from an integer.
    return VMRuntimeState::error;
}

// Labels are for display only and can differ from the wire text: unresponsive reads "Not
// Responding". The views point to literals, so they stay valid for the whole run.
std::string_view runtimeStateDisplayName(VMRuntimeState state) {
    switch (state) {
    case VMRuntimeState::stopped: return "Stopped";
    case VMRuntimeState::starting: return "Starting\u2026";
    case VMRuntimeState::running: return "Running";
    case VMRuntimeState::pausing: return "Pausing\u2026";
    case VMRuntimeState::paused: return "Paused";
    case VMRuntimeState::resuming: return "Resuming\u2026";
    case VMRuntimeState::suspending: return "Suspending\u2026";
    case VMRuntimeState::suspended: return "Suspended";
    case VMRuntimeState::restoring: return "Restoring\u2026";
    case VMRuntimeState::installing: return "Installing\u2026";
    case VMRuntimeState::stopping: return "Stopping\u2026";
    case VMRuntimeState::snapshotting: return "Snapshotting\u2026";
    case VMRuntimeState::reverting: return "Reverting\u2026";
    case VMRuntimeState::error: return "Error";
    case VMRuntimeState::unresponsive: return "Not Responding";
    }
    return "Error";
}

bool isActiveRunState(VMRuntimeState state) {
    switch (state) {
    case VMRuntimeState::stopped:
    case VMRuntimeState::suspending:
    case VMRuntimeState::suspended:
    case VMRuntimeState::installing:
    case VMRuntimeState::error: return false;
    // A newly added state counts as active unless it is listed above.
    default: return true;
    }
}

}  // namespace corvane::runtime
