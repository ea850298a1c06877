/*
 * Decides from an installation record whether its worker counts as alive. An integer pid settles
 * the question alone; without one, a running child in the service's table is enough, and failing
 * that the age of the last report decides.
 */
#include "service/core/install_worker_liveness.h"

#include <limits>

#include "base/json_coding.h"
#include "protocol/records/durable_operation.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

constexpr std::chrono::seconds kRecentReport{60};

std::string installProcessKey(const std::string& vmID) { return "install:" + vmID; }

bool installWorkerAlive(const Json& record, const std::string& vmID, const InstallWorkerSeams& seams) {
    if (!record.is_object()) return false;
    const auto pid = record.find("workerPID");
    if (pid != record.end() && pid->is_number_integer()) {
        const auto value = pid->get<std::int64_t>();
        // A value that isn't a 32-bit pid can't name the worker.
        if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return false;
        // The system can give an exited worker's pid to another program, so a live process with
        // that number isn't enough: it has to be a runner.
        return RunnerRegistry::isRunnerProcess(static_cast<pid_t>(value));
    }
    // An unset seam is skipped, since calling an empty std::function throws.
    if (seams.isChildRunning && seams.isChildRunning(installProcessKey(vmID))) return true;
    const auto updated = record.find("updatedAt");
    if (updated == record.end() || !updated->is_string()) return false;
    const auto date = CorvaneProtocolCoder::parseDate(updated->get<std::string>());
    if (!date) return false;
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(seams.now().time_since_epoch()).count();
    // The comparison is strict: an age of 59,000 ms passes and 60,000 ms doesn't. A date ahead
    // gives a negative age, which passes.
    return nowMs - date->millisecondsSince1970() < std::chrono::milliseconds(kRecentReport).count();
}

}  // namespace corvane::service
