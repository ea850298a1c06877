// The one-time set-up of the guest agent in a macOS VM that automatic
// set-up provisioned (its own account, Remote Login on). The runner does
// the work over SSH when asked with "agentSetup"; the service starts it,
// follows it under a task the user sees, and records the outcome. The
// marker ".secrets/agent-setup.done" that the runner leaves on success ends
// the matter for good; any other end lets the next start try again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "platform/dispatch/clock.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class OperationUpdates;

inline constexpr double kAgentSetupStartTimeoutSeconds = 15;
inline constexpr double kAgentSetupStatusTimeoutSeconds = 10;
inline constexpr double kAgentSetupPollSeconds = 5;
inline constexpr double kAgentSetupLimitSeconds = 1500;

struct MacAgentSetupContext {
    OperationUpdates* updates = nullptr;
    // Runs blocking work (the service's blocking queue when empty).
    std::function<void(std::function<void()>)> post;
    // The VM's live runner record (RunnerRegistry when empty).
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner;
    // One runner command (RunnerClient when empty).
    std::function<Json(const RunnerRecord&, const std::string& command, const std::vector<std::string>& arguments,
                       double timeout)>
        send;
    // Blocks for a delay on the dispatch clock (blockingSleep when empty).
    std::function<void(dispatch::Duration)> sleep;
};

class MacAgentSetup : public std::enable_shared_from_this<MacAgentSetup> {
public:
    explicit MacAgentSetup(MacAgentSetupContext context);

    // After a successful start: queues a set-up when the VM is a macOS VM
    // with guest tools on, an automatic-setup account with Remote Login,
    // no marker, and no set-up of it queued or running. Returns at once.
    void scheduleMacAgentSetup(const LibraryItem& item);

    // One set-up under its task record; its key is released at the end.
    void runMacAgentSetup(const std::string& key, const LibraryItem& item);

    // Starts the runner's set-up and polls it until it is done. Throws
    // ServiceError with the texts the user reads in the task.
    void runAgentSetupOnRunner(const std::function<void(double, const std::string&)>& progress,
                               const LibraryItem& item);

    bool isQueued(const std::string& vmID) const;

private:
    MacAgentSetupContext context_;
    mutable std::mutex macAgentSetupsLock_;
    std::set<std::string> macAgentSetups_;
};

}  // namespace corvane::service
