// What the system knows about running processes, from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The executable of a process, as /proc/<pid>/exe names it now (links
// resolved; a deleted file keeps its old path without " (deleted)"). None
// when the process is gone or belongs to someone we may not look at.
std::optional<std::filesystem::path> processExecutablePath(pid_t pid);

// When the process started (its start tick after boot plus the boot time).
std::optional<std::chrono::system_clock::time_point> processStartTime(pid_t pid);

// When the process started, in clock ticks after boot (field 22 of
// /proc/<pid>/stat), as the kernel keeps it: unlike the start time above it
// moves with no change of the wall clock, so with the pid and the boot it
// names one process for good (a pid alone is reused).
std::optional<long long> processStartTicks(pid_t pid);

// Its command line, one entry per argument.
std::optional<std::vector<std::string>> processArguments(pid_t pid);

// Its session id (the pid of the session leader).
std::optional<pid_t> processSessionID(pid_t pid);

// Its parent.
std::optional<pid_t> processParentID(pid_t pid);

// The HOME a process runs with, empty when it has none or can't be read.
// Per-user sockets and files live under HOME, so it tells the users of one
// account apart the way the platform tells its users apart.
std::string processHomeDirectory(pid_t pid);

// The running applications with a bundle identifier: the processes of the
// caller's uid and HOME whose executable lies in a bundle with that
// identifier, in pid order.
std::vector<pid_t> runningApplications(std::string_view bundleIdentifier);

// When the machine booted (btime of /proc/stat).
std::chrono::system_clock::time_point bootTime();

// Whether a process with that pid exists (zombies count as gone).
bool processIsRunning(pid_t pid);

// The text the system reports as its version: "Linux " + the kernel release.
std::string operatingSystemVersionText();

namespace process_info_testing {
// Replaces operatingSystemVersionText's answer (none: the real one).
void setOperatingSystemVersionOverride(std::optional<std::string> text);
}  // namespace process_info_testing

}  // namespace corvane::platform
