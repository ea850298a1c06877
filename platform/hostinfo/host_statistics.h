// What this machine is and how loaded it is now, read from /proc and /sys:
// its names, uptime, CPU tick counters, memory in use, the processes and
// their CPU time, memory, children, executables and open files, and the
// network interfaces' byte counters. Every call is synchronous, has no effect
// on its caller's state and may run on any thread; a figure that can't be
// read is none (or an empty list), never an error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::hostinfo {

// The host's network name (gethostname); none when it has none.
std::optional<std::string> computerName();
// The hardware model: the DMI product name; none when the firmware gives none.
std::optional<std::string> hardwareModel();
// The processor's name: "model name" of /proc/cpuinfo (on ARM its "Model" or
// "Hardware" line); none when no line names it.
std::optional<std::string> processorBrand();
// Seconds since the machine started (CLOCK_BOOTTIME).
double systemUptime();

// The cumulative CPU ticks of all processors (the "cpu" line of /proc/stat).
struct CPUTickCounters {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;
    friend bool operator==(const CPUTickCounters&, const CPUTickCounters&) = default;
};
std::optional<CPUTickCounters> cpuTickCounters();
// Memory in use: MemTotal − MemAvailable of /proc/meminfo.
std::optional<std::uint64_t> memoryUsedBytes();

// A process's CPU time (user plus system) and its resident memory.
struct ProcessUsage {
    std::uint64_t cpuTimeNS = 0;
    std::uint64_t residentBytes = 0;
};
std::optional<ProcessUsage> processUsage(pid_t pid);
// Its children in the order the kernel lists them (every thread's list).
std::vector<pid_t> childProcessIDs(pid_t pid);
// Every process, in ascending order.
std::vector<pid_t> allProcessIDs();
// The file its executable link names.
std::optional<std::string> executablePath(pid_t pid);
// The files its descriptors name, in descriptor order.
std::vector<std::string> openFilePaths(pid_t pid);

// Received and sent bytes per interface name.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceByteCounters();
// The bytes a file takes on its volume (blocks × 512); none when it is missing.
std::optional<std::int64_t> allocatedSize(const std::filesystem::path& file);

namespace host_statistics_testing {
// Reads /sys from this folder instead (empty: the real /sys). /proc follows
// host_resources_testing::setProcRoot.
void setSysRoot(std::filesystem::path root);
// Fixes the uptime and the computer name (none: the real ones).
void setUptimeOverride(std::optional<double> seconds);
void setComputerNameOverride(std::optional<std::optional<std::string>> name);
}  // namespace host_statistics_testing

}  // namespace corvane::hostinfo
