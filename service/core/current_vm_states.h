// The state of every VM of the library as it is on disk and in the runner
// registry right now, one "vmStateChanged" event each, so that a new event
// subscriber learns the states of VMs that are stopped or suspended, or
// whose runner started before the service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records/service_event.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

struct CurrentStateSeams {
    LibraryScan scan;
    // The VM's live runner record, if any.
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner;
    // What the runner reports, "running" when it reports nothing, or
    // "unresponsive"; never throws.
    std::function<std::string(const RunnerRecord&)> effectiveRunnerState;
};

// Puts the runner's pid, start and build on a state event, as the library's
// summary of the VM carries them, so that a subscriber learns of a runner
// started outside the application without loading the library again.
void carryRunner(ServiceEvent& event, const RunnerRecord& runner);

// One event per VM in scan order, templates included; empty when the scan
// fails. `kind`, `vmID`, `state` and, while a runner serves the VM, its
// record (carryRunner) are set: the fan-out stamps the rest.
// Runs on the caller's thread, outside the fan-out's lock.
std::vector<ServiceEvent> currentVMStateEvents(const CurrentStateSeams& seams);

}  // namespace corvane::service
