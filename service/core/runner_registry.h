// The service's reader of what runners leave on disk: registry records
// ("runners/<VM ID>.json"), start-failure records
// ("logs/<VM ID>-start-error.json") and the bundle lock (".runner.lock").
// Nothing here throws or logs; every call reads the files again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records/runner_files_records.h"

namespace corvane::service {

// Written by the runner, pretty and atomically; read here.
using RunnerRecord = corvane::RunnerRecord;
using RunnerStartFailure = corvane::RunnerStartFailure;

class RunnerRegistry {
public:
    static std::filesystem::path runnersFolder();
    static std::filesystem::path recordPath(const std::string& vmID);
    // "<support>/runners.lock": a runner holds it from binding its control
    // socket to writing its record, and while it removes them; a dead
    // runner's files are removed under it.
    static std::filesystem::path registrationLockPath();

    // Whether a VM's record file exists, its folder's path made once: asked
    // for every DNS query of a VM, it builds no path on the heap. Any thread.
    class RecordPresence {
    public:
        RecordPresence();
        bool operator()(const std::string& vmID) const;

    private:
        std::string folder_;  // with the separator
    };

    // The VM's record while a live runner stands behind it; a dead runner's
    // files are removed. An unreadable record is left as it is.
    std::optional<RunnerRecord> record(const std::string& vmID) const;

    // Records of all live runners, in listing order. A record whose vmID is
    // not the UUID its file is named after is skipped and names no file:
    // what a file holds never decides which other files are removed.
    std::vector<RunnerRecord> liveRecords() const;

    // Removes the VM's files unless a live runner stands behind them.
    void pruneIfStale(const std::string& vmID) const;

    // pid ≥ 1, the process runs (an unreaped zombie does not), and the
    // executable path names "CorvaneVMRunner" or can't be read.
    static bool isRunnerProcess(pid_t pid);

    // The stricter test for anything that signals a process: the executable
    // path must be readable and name "CorvaneVMRunner".
    static bool isVerifiedRunnerProcess(pid_t pid);

    // Whether some process holds the exclusive lock on "<bundle>/.runner.lock".
    static bool isBundleLocked(const std::filesystem::path& bundle);

    // The decimal pid written in the lock file.
    static std::optional<std::int32_t> bundleLockHolder(const std::filesystem::path& bundle);

    // Removes "<folder>/<VM ID upper-cased>-start-error.json".
    static void clearStartFailure(const std::string& vmID, const std::filesystem::path& folder);

private:
    static std::optional<RunnerRecord> readRecord(const std::filesystem::path& path);
    static void removeRunnerFiles(const std::string& vmID);
    // Under the registration lock, removes the VM's files unless a live
    // runner's record stands there now (returned then). With
    // `withoutRecord` false a record that is there but unreadable keeps
    // them.
    static std::optional<RunnerRecord> removeStaleRunnerFiles(const std::string& vmID, bool withoutRecord);
};

// "Couldn't start “<name>”: <message>\nRunner log: <path>" ("resume" for a resume).
std::string runnerStartFailureMessage(const std::string& vmName, bool wasResume,
                                      const std::filesystem::path& runnerLog,
                                      const RunnerStartFailure& failure);

}  // namespace corvane::service
