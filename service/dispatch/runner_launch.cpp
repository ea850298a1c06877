/*
 * Finds the runner app, waits for a launched runner to report that its VM runs, and reads why a
 * restore failed. The wait polls the registry record and the runner's state in turn until success,
 * a final state, the exit of the process or the deadline. Its outside effects go through
 * replaceable functions, with the real ones filled in where none is given.
 */
#include "service/dispatch/runner_launch.h"

#include <unistd.h>

#include <future>
#include <memory>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "service/core/runner_client.h"
#include "service/core/runner_launch.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace fs = std::filesystem;

fs::path runnerAppURL(const fs::path& helpersFolder) {
    const fs::path candidate = helpersFolder / "CorvaneVMRunner.app";
    const fs::path executable = candidate / "Contents/MacOS/CorvaneVMRunner";
    std::error_code error;
    // The error_code overload keeps a missing path from throwing, and the executable bit is tested
    // only for a regular file.
    if (fs::is_regular_file(executable, error) && ::access(executable.c_str(), X_OK) == 0) return candidate;
    throw ServiceError::notFound(
        "CorvaneVMRunner is not bundled in " + helpersFolder.string() +
        ". Corvane's background service is running from a copy of the app that no longer exists there \u2014 open "
        "Corvane from its current location (ideally /Applications) so it re-registers the service.");
}

void blockingSleep(dispatch::Duration delay) {
    const auto clock = dispatch::currentClock();
    // Shared with the scheduled callback, so the promise stays alive until both sides are done
    // with it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    clock->schedule(clock->now() + delay, [done] { done->set_value(); });
    finished.wait();
}

namespace {

std::optional<std::string> pollRunnerState(const RunnerRecord& record) {
    return runnerReportedState(record, kRunnerStatePollTimeoutSeconds);
}

void powerOffRunner(const RunnerRecord& record) {
    try {
        (void)RunnerClient(record.socketPath).send("powerOff", {}, kStartWaitPowerOffTimeoutSeconds);
    } catch (const std::exception&) {
        // The runner may be gone already; the failure is reported anyway.
    }
}

dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Returns the record only for the state "running"; every other way out of the loop ends in a
// ServiceError with the last state seen and the log's tail.
RunnerRecord waitForRunnerStart(const std::string& vmID, const std::function<bool()>& processRunning,
                                const fs::path& logFile, double timeoutSeconds, const RunnerStartWaitSeams& given) {
    RunnerStartWaitSeams seams = given;
    if (!seams.record) seams.record = [](const std::string& id) { return RunnerRegistry().record(id); };
    if (!seams.pollState) seams.pollState = pollRunnerState;
    if (!seams.powerOff) seams.powerOff = powerOffRunner;
    if (!seams.sleep) seams.sleep = blockingSleep;

    dispatch::TimePoint deadline = dispatch::now() + seconds(timeoutSeconds);
    std::string lastState = "starting";
    bool extended = false;
    bool restoringSeen = false;
    std::optional<RunnerRecord> lastRecord;

    // A zero or negative timeout fails here without a single poll.
    bool failed = dispatch::now() >= deadline;
    while (!failed) {
        if (auto record = seams.record(vmID)) {
            lastRecord = record;
            if (auto state = seams.pollState(*record)) {
                lastState = *state;
                if (lastState == "running") return *record;
                if (lastState == "restoring") {
                    if (!extended) {
                        // Restoring extends the deadline once, counted from its first sighting,
                        // and max keeps a longer original deadline.
                        deadline = std::max(deadline, dispatch::now() + seconds(kRestoringDeadlineSeconds));
                        extended = true;
                    }
                    // After restoring, any state but "running", "restoring" or "starting" is
                    // final: "restoring" then "stopped" ends the wait, while "stopped" alone is
                    // polled again.
                    restoringSeen = true;
                } else if (lastState == "error" || (lastState != "starting" && restoringSeen)) {
                    break;
                }
            }
        }
        if (!processRunning()) break;
        seams.sleep(seconds(kRunnerStartPollSeconds));
        failed = dispatch::now() >= deadline;
    }

    // A runner that is still alive is powered off so that the failed start doesn't leave it
    // behind.
    if (lastRecord && processRunning()) seams.powerOff(*lastRecord);
    std::string message = "CorvaneVMRunner failed to start VM " + vmID + " (last state: " + lastState + ").";
    if (const std::string tail = readLogTail(logFile); !tail.empty()) message += " Runner log: " + tail;
    throw ServiceError::socket(std::move(message));
}

std::optional<RestoreFailurePayload> readRestoreFailure(const fs::path& bundle, Date since) {
    std::error_code error;
    if (!fs::exists(bundle / "state.vzsave", error)) return std::nullopt;
    const auto bytes = platform::tryReadFile(bundle / std::string(kRestoreFailureFileName));
    if (!bytes) return std::nullopt;
    try {
        auto record = decodeJSON<RestoreFailurePayload>(*bytes);
        // Allows one second of slack: with since at 12:00:10, a record from 12:00:09 counts and an
        // older one belongs to an earlier attempt.
        if (record.at < since.addingSeconds(-1)) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::service
