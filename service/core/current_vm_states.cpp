/*
 * Turns one library scan into state events: a VM with a live runner gets that runner's state and
 * record, any other VM a state read from its bundle.
 */
#include "service/core/current_vm_states.h"

#include <system_error>

#include "base/date.h"

namespace corvane::service {

void carryRunner(ServiceEvent& event, const RunnerRecord& runner) {
    event.runnerPID = runner.pid;
    event.runnerStartedAt = formatISO8601Fractional(runner.startedAt);
    event.runnerVersion = runner.version;
    event.runnerBootNote = runner.bootNote;
}

std::vector<ServiceEvent> currentVMStateEvents(const CurrentStateSeams& seams) {
    std::vector<ServiceEvent> events;
    const auto items = seams.scan ? seams.scan() : std::nullopt;
    if (!items) return events;
    for (const auto& item : *items) {
        ServiceEvent event;
        event.kind = std::string(ServiceEventKind::vmStateChanged);
        event.vmID = item.config.id.string();
        const auto runner = seams.liveRunner ? seams.liveRunner(*event.vmID) : std::nullopt;
        if (runner) {
            // Called without a check that it is set, unlike the other two seams, so a caller that
            // supplies `liveRunner` must supply this too.
            event.state = seams.effectiveRunnerState(*runner);
            carryRunner(event, *runner);
        } else {
            // The error_code overload reports failure as false instead of throwing, so a bundle
            // that can't be examined yields "stopped".
            std::error_code ignored;
            event.state = std::filesystem::exists(item.bundle / "state.vzsave", ignored) ? "suspended" : "stopped";
        }
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace corvane::service
