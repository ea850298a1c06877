// What a running VM costs this machine and how loaded the machine is, measured
// in the application without asking the background service. Every operation
// is synchronous, keeps nothing of its caller and may run on any thread; the
// views call them from tasks off the main queue. No operation throws or
// logs: a figure that can't be read is absent on its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/date.h"

namespace corvane::app {

// The host as it is described once.
struct HostFacts {
    std::string modelIdentifier;
    std::string chipName;
    std::int64_t coreCount = 0;
    std::uint64_t physicalMemoryBytes = 0;
    std::string osVersion;
};

// The host's cumulative CPU ticks over all processors.
struct HostCPUTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;

    static std::optional<HostCPUTicks> current();
    // The busy share (user, system and nice) of the ticks between the two;
    // none when the total did not grow.
    static std::optional<double> busyFraction(const HostCPUTicks& previous, const HostCPUTicks& now);
    friend bool operator==(const HostCPUTicks&, const HostCPUTicks&) = default;
};

// One sample of the host's load; every figure but the uptime may be absent.
struct HostResourceSample {
    std::optional<double> cpuBusyFraction;
    std::optional<std::uint64_t> memoryUsedBytes;
    std::optional<double> gpuPercent;
    std::optional<std::uint64_t> volumeTotalBytes;
    std::optional<std::uint64_t> volumeFreeBytes;
    double uptime = 0;

    struct Capture;
    // The sample and the new ticks, the base of the next call's CPU figure.
    static Capture capture(const std::optional<HostCPUTicks>& previous, const std::filesystem::path& volumePath);
};
struct HostResourceSample::Capture {
    HostResourceSample sample;
    std::optional<HostCPUTicks> ticks;
};

// The CPU time and memory of a VM's processes: its runner, the runner's
// descendants and the VM's service process, each counted once.
struct VMProcessSample {
    std::uint64_t cpuTimeNS = 0;
    std::uint64_t footprintBytes = 0;
    Date sampledAt;

    // None when the runner's own accounting can't be read.
    static std::optional<VMProcessSample> capture(pid_t runnerPID, const std::string& bundlePath);
};

// The executable name of the process that runs a VM's machine. Here the
// simulated machine runs inside its runner.
inline constexpr std::string_view kVirtualMachineServiceSuffix = "/CorvaneVMRunner";

// The children in the order listed, each followed by its own descendants
// (depth first).
std::vector<pid_t> descendantProcessIDs(pid_t pid);
// The VM's service process for that runner: the one remembered for it while
// it still qualifies, else a search over every process.
std::optional<pid_t> virtualMachineProcessID(pid_t runnerPID, const std::string& bundlePath);
bool isVirtualMachineServiceProcess(pid_t pid);
// Whether the process holds a file whose path begins with `prefix`.
bool processHasOpenFile(pid_t pid, std::string_view prefix);
std::vector<pid_t> allProcessIDs();
// The first service process, in process order, with a file open inside the
// bundle (a sibling folder whose name only begins the same doesn't count).
std::optional<pid_t> findVirtualMachineProcess(const std::string& bundlePath);
// The bytes the bundle's saved state takes on disk.
std::optional<std::int64_t> savedStateSize(const std::filesystem::path& bundle);
// The busiest graphics device's load in percent; this system reports none.
std::optional<double> hostGPUUtilization();
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceByteCounters();
// The host's text figures by their system names ("hw.model",
// "machdep.cpu.brand_string"); none for a name without a value.
std::optional<std::string> sysctlString(std::string_view name);
std::optional<std::uint64_t> hostMemoryUsedBytes();

// The histories behind sparklines and stat cards.
inline constexpr std::size_t kHistoryLength = 30;
// Appends the value clamped to 0…1 (not-a-number as 0) and keeps the last 30.
void appendHistorySample(std::vector<double>& history, double value);

}  // namespace corvane::app
