// Whether a VM's end that its runner reports was asked for. An end the
// service didn't ask for (a guest that shut itself down, a crash, a
// suspend from inside the runner) leaves a finished entry in the task
// history; repeats, asked-for ends and errors while starting or restoring
// don't.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/core/library_item.h"

namespace corvane::service {

class ExpectedRunnerStates;
class OperationUpdates;

// How long an expectation hides a matching report.
inline constexpr double kRunnerExpectationSeconds = 600;

class UnexpectedStops {
public:
    UnexpectedStops(LibraryScan scan, OperationUpdates* updates, ExpectedRunnerStates& expected);

    // Every state report of a runner comes here; an unexpected "stopped",
    // "suspended" or "error" is recorded. Never fails.
    void recordUnexpectedStop(const std::string& vmID, const std::string& state,
                              const std::optional<std::string>& reason, const std::optional<std::string>& vmName);

    std::optional<std::string> lastRecordedRunnerState(const std::string& vmID) const;

private:
    LibraryScan scan_;
    OperationUpdates* updates_;
    ExpectedRunnerStates& expected_;
    mutable std::mutex lock_;
    std::map<std::string, std::string> lastRecorded_;
};

}  // namespace corvane::service
