// The run state of a VM as the runner keeps and reports it, and how the
// machine's own state maps onto it. The texts are a wire format shared with
// the service and the application.
#pragma once

#include <optional>
#include <string_view>

#include "base/coding_fwd.h"

namespace corvane::runtime {

enum class VMRuntimeState {
    stopped,
    starting,
    running,
    pausing,
    paused,
    resuming,
    suspending,
    suspended,
    restoring,
    installing,
    stopping,
    snapshotting,
    reverting,
    error,
    unresponsive,
};

// The ten states a simulated machine reports. Kept here as the runtime's view
// of the machine, so the mapping is defined where the run states are.
enum class MachineState {
    stopped,
    running,
    paused,
    error,
    starting,
    pausing,
    resuming,
    stopping,
    saving,
    restoring,
};

std::string_view runtimeStateText(VMRuntimeState state);
// Exactly one of the fifteen texts, case-sensitive; none otherwise.
std::optional<VMRuntimeState> runtimeStateFromText(std::string_view text);

// Pausing and saving read as paused, resuming as running; a value outside
// the ten reads as error.
VMRuntimeState runtimeStateFromMachine(MachineState state);

// The label every view shows for a state, verbatim ("Suspending…" with the
// one ellipsis character).
std::string_view runtimeStateDisplayName(VMRuntimeState state);
// The states in which a VM counts as active (it has a live runner to talk
// to): not stopped, suspending, suspended, installing or error.
bool isActiveRunState(VMRuntimeState state);

}  // namespace corvane::runtime

namespace corvane {
template <>
struct EnumTraits<runtime::VMRuntimeState> {
    using S = runtime::VMRuntimeState;
    static constexpr std::array<std::pair<S, std::string_view>, 15> names{{
        {S::stopped, "stopped"},
        {S::starting, "starting"},
        {S::running, "running"},
        {S::pausing, "pausing"},
        {S::paused, "paused"},
        {S::resuming, "resuming"},
        {S::suspending, "suspending"},
        {S::suspended, "suspended"},
        {S::restoring, "restoring"},
        {S::installing, "installing"},
        {S::stopping, "stopping"},
        {S::snapshotting, "snapshotting"},
        {S::reverting, "reverting"},
        {S::error, "error"},
        {S::unresponsive, "unresponsive"},
    }};
};
}  // namespace corvane
