// Start-up sweeps for what an earlier service or a dead runner left behind:
// runner processes that run a VM without a registry record, and socket files
// in the run socket folder that nothing serves any more. Both write only to
// the service log and never fail.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace corvane::service {

// A runner this young may not have written its record yet.
inline constexpr std::chrono::seconds kOrphanMinimumAge{60};

// The pgrep pattern every VM runner's command line matches (install-mode
// runners, whose arguments begin with "install", do not).
inline constexpr std::string_view kRunnerProcessPattern =
    "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner run --vm-id";

// Sends SIGUSR1 (a hard power-off) to each runner older than 60 s whose VM id
// (lower case) is not in `knownVMIDs`. Only a process whose executable is a
// runner is signalled: a pid that pgrep listed may have ended and been reused
// by another program of the user's before the signal. `now` is the time the
// ages are measured against.
void powerOffOrphanRunners(const std::set<std::string>& knownVMIDs,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

// Seconds since the process started, measured at `now`; 0 when unknown.
double processAge(pid_t pid, std::chrono::system_clock::time_point now =
                                 std::chrono::system_clock::now());

// Removes ".sock", ".ctl" and ".tty" files of the run socket folder whose
// connection is refused; never touches `networkHostSocket`.
void removeStaleRunnerSockets(const std::optional<std::filesystem::path>& networkHostSocket);

// True once the process is gone (an exited process not yet reaped counts as
// gone), false when it still runs after `seconds`.
// Polls every 200 ms without holding a thread.
asio::awaitable<bool> waitForProcessExit(pid_t pid, double seconds);

}  // namespace corvane::service
