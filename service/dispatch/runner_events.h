// What runners tell the service: state changes of their VM, steps of file
// transfers, the provisioning status a guest reports and the automatic
// port forwards its agent opened. The intake keeps the per-VM bookkeeping,
// turns transfer steps into operation records, notes unexpected stops and
// passes every report on to the event subscribers unchanged. It always
// acknowledges.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/payloads/runner_payloads.h"
#include "protocol/records/service_event.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class OperationUpdates;
class UnexpectedStops;

// Applies one "transferProgress" report to its operation record: updates a
// record of that VM's transfers, or files a new one for a "started" report
// of an identifier nobody has. Never fails.
void recordTransferProgress(OperationUpdates& updates, const LibraryScan& scan, const std::string& vmID,
                            const std::optional<std::string>& detail);

struct RunnerEventContext {
    LibraryScan scan;
    OperationUpdates* updates = nullptr;
    UnexpectedStops* unexpectedStops = nullptr;
    // Sends a service event to subscribers (none: nothing is published).
    std::function<void(ServiceEvent)> publish;
    // The runner-state bookkeeping: a state to keep (also ending the
    // runner's unresponsive mark), or none to forget it.
    std::function<void(const std::string& vmID, std::optional<std::string> state)> setRunnerState;
    std::function<void()> scheduleSSHConfigRefresh;
    std::function<void(const std::string& vmID, const std::optional<std::string>& detail)> storeProvisioningStatus;
    // The VM's live runner record (RunnerRegistry when empty).
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner;
};

class RunnerEventIntake {
public:
    explicit RunnerEventIntake(RunnerEventContext context);

    // One runnerEvent. With the sending process's pid, a report about a VM
    // whose live runner is another process is acknowledged and dropped.
    AckPayload handleRunnerEvent(const std::string& vmID, const ServiceEvent& event,
                                 std::optional<pid_t> peerPID = std::nullopt);

    // The automatic forwards the VM's guest has open now.
    std::vector<AutoPortForward> autoForwards(const std::string& vmID) const;

private:
    RunnerEventContext context_;
    mutable std::mutex autoForwardsLock_;
    std::map<std::string, std::vector<AutoPortForward>> autoForwards_;
};

}  // namespace corvane::service
