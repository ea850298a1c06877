// Finding the runner application that belongs to this service, and waiting
// for a freshly launched runner to bring its VM up: the runner registers,
// then reports "starting" (maybe "restoring" a saved session for a while)
// until "running". A start that doesn't get there powers the runner off and
// tells the user what its log says.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/date.h"
#include "platform/dispatch/clock.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

inline constexpr double kRunnerStartPollSeconds = 0.1;
inline constexpr double kRunnerStatePollTimeoutSeconds = 5;
inline constexpr double kRestoringDeadlineSeconds = 45;
inline constexpr double kStartWaitPowerOffTimeoutSeconds = 15;

// "<folder>/CorvaneVMRunner.app" when its "Contents/MacOS/CorvaneVMRunner"
// is executable. Throws ServiceError notFound "CorvaneVMRunner is not
// bundled in <folder>. ..." otherwise. Looks again at every call.
std::filesystem::path runnerAppURL(const std::filesystem::path& helpersFolder);

// What the start wait reaches outside itself; every empty member takes the
// real one.
struct RunnerStartWaitSeams {
    // The VM's record while a live runner stands behind it.
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> record;
    // The `state` text of the reply's result object (its `ok` not looked
    // at); none when the exchange fails or the reply names none.
    std::function<std::optional<std::string>(const RunnerRecord&)> pollState;
    // Sends powerOff (15 s), ignoring the outcome.
    std::function<void(const RunnerRecord&)> powerOff;
    // Blocks the calling thread for the delay on the dispatch clock.
    std::function<void(dispatch::Duration)> sleep;
};

// Blocks the calling thread until the dispatch clock has moved on by `delay`.
void blockingSleep(dispatch::Duration delay);

// Polls the runner every 100 ms until it reports "running" and returns its
// record. The deadline is `timeoutSeconds` from now; the first "restoring"
// moves it to 45 s from then when that is later. Fails at once on "error",
// on anything but "restoring", "starting" and "running" after a
// "restoring", and when `processRunning` says the launched child is gone.
// On failure sends powerOff when a record was seen and the child still
// runs, then throws ServiceError socket "CorvaneVMRunner failed to start VM
// <id> (last state: <state>)." with " Runner log: <tail>" when the log has
// text. Blocking.
RunnerRecord waitForRunnerStart(const std::string& vmID, const std::function<bool()>& processRunning,
                                const std::filesystem::path& logFile, double timeoutSeconds,
                                const RunnerStartWaitSeams& seams = {});

// The bundle's restore-failure record while its saved state is still
// there, when it is not older than one second before `since`. Never fails.
std::optional<RestoreFailurePayload> readRestoreFailure(const std::filesystem::path& bundle, Date since);

}  // namespace corvane::service
