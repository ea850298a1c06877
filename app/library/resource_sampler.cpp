/*
 * Turns raw host and process counters into load figures: one sample for the host, one per VM, and
 * a bounded history of values. A CPU share needs two readings, so each host capture hands its
 * ticks back for the caller to pass into the next. A VM sample starts at the runner's pid, gathers
 * its descendants and the service process, and adds up their usage. The shared state is a map from
 * runner pid to service pid, guarded by a mutex and checked against the live process before an
 * entry is reused.
 */
#include "app/library/resource_sampler.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "platform/foundation/volume_capacity.h"
#include "platform/hostinfo/host_statistics.h"

namespace corvane::app {

namespace {

// The service process found for each runner; the lock is never held
// during a search.
std::mutex cacheMutex;
// Callers hold cacheMutex for as long as they use the returned reference.
std::map<pid_t, pid_t>& virtualMachineProcessCache()
{
    // Allocated once and never freed, so a thread still sampling at exit doesn't reach a map that
    // static destruction has already taken down.
    static auto* cache = new std::map<pid_t, pid_t>();
    return *cache;
}

// The bundle path as a folder prefix, so that "Alpha2" doesn't match "Alpha".
std::string folderPrefix(const std::string& bundlePath)
{
    return bundlePath.ends_with('/') ? bundlePath : bundlePath + "/";
}

// `seen` must already hold the starting pid. Each pid is entered when first met, so the recursion
// ends even if lists read at different moments name the same process twice.
void collectDescendants(pid_t pid, std::vector<pid_t>& into, std::set<pid_t>& seen)
{
    const auto children = hostinfo::childProcessIDs(pid);
    std::vector<pid_t> fresh;
    for (const auto child : children)
        if (child > 0 && seen.insert(child).second) fresh.push_back(child);
    // The children in order first, then each one's descendants in turn.
    into.insert(into.end(), fresh.begin(), fresh.end());
    for (const auto child : fresh) collectDescendants(child, into, seen);
}

}  // namespace

std::optional<HostCPUTicks> HostCPUTicks::current()
{
    const auto counters = hostinfo::cpuTickCounters();
    if (!counters) return std::nullopt;
    // Filled by position: the order must follow the struct's fields, and since all four share one
    // type, a swap would still compile.
    return HostCPUTicks{counters->user, counters->system, counters->idle, counters->nice};
}

std::optional<double> HostCPUTicks::busyFraction(const HostCPUTicks& previous, const HostCPUTicks& now)
{
    const std::uint64_t busyBefore = previous.user + previous.system + previous.nice;
    const std::uint64_t busyNow = now.user + now.system + now.nice;
    const std::uint64_t totalBefore = busyBefore + previous.idle;
    const std::uint64_t totalNow = busyNow + now.idle;
    // Besides a zero divisor, this keeps the unsigned subtraction of the totals from wrapping.
    if (totalNow <= totalBefore) return std::nullopt;
    // The busy sums become doubles before the subtraction, because one counter may fall while the
    // total grows. With 200 busy of 1000 ticks, then 240 of 1130, the share is 40 / 130, about
    // 0.31.
    return (static_cast<double>(busyNow) - static_cast<double>(busyBefore)) /
           static_cast<double>(totalNow - totalBefore);
}

HostResourceSample::Capture HostResourceSample::capture(const std::optional<HostCPUTicks>& previous,
                                                        const std::filesystem::path& volumePath)
{
    Capture result;
    result.ticks = HostCPUTicks::current();
    if (previous && result.ticks) result.sample.cpuBusyFraction = HostCPUTicks::busyFraction(*previous, *result.ticks);
    result.sample.memoryUsedBytes = hostMemoryUsedBytes();
    result.sample.gpuPercent = hostGPUUtilization();
    result.sample.uptime = hostinfo::systemUptime();
    // A negative capacity counts as unreadable; cast to unsigned it would become an enormous size.
    if (const auto total = platform::totalCapacity(volumePath); total && *total >= 0)
        result.sample.volumeTotalBytes = static_cast<std::uint64_t>(*total);
    if (const auto free = platform::availableCapacityForImportantUsage(volumePath); free && *free >= 0)
        result.sample.volumeFreeBytes = static_cast<std::uint64_t>(*free);
    return result;
}

std::optional<VMProcessSample> VMProcessSample::capture(pid_t runnerPID, const std::string& bundlePath)
{
    const auto runner = hostinfo::processUsage(runnerPID);
    if (!runner) return std::nullopt;
    VMProcessSample sample;
    sample.cpuTimeNS = runner->cpuTimeNS;
    sample.footprintBytes = runner->residentBytes;
    std::vector<pid_t> others = descendantProcessIDs(runnerPID);
    if (const auto service = virtualMachineProcessID(runnerPID, bundlePath)) others.push_back(*service);
    // Seeded with the runner, whose usage is already in the sum and which may also be its own
    // service process.
    std::set<pid_t> counted{runnerPID};
    for (const auto pid : others) {
        if (!counted.insert(pid).second) continue;
        const auto usage = hostinfo::processUsage(pid);
        // A process can end between the listing and this read; it is left out and the sample
        // stands.
        if (!usage) continue;
        sample.cpuTimeNS += usage->cpuTimeNS;
        sample.footprintBytes += usage->residentBytes;
    }
    sample.sampledAt = Date::now();
    return sample;
}

std::vector<pid_t> descendantProcessIDs(pid_t pid)
{
    std::vector<pid_t> result;
    std::set<pid_t> seen{pid};
    collectDescendants(pid, result, seen);
    return result;
}

std::optional<pid_t> virtualMachineProcessID(pid_t runnerPID, const std::string& bundlePath)
{
    const auto prefix = folderPrefix(bundlePath);
    // Copied out under the lock, so that the process checks below run without it.
    std::optional<pid_t> cached;
    {
        std::lock_guard lock(cacheMutex);
        const auto& cache = virtualMachineProcessCache();
        if (const auto it = cache.find(runnerPID); it != cache.end()) cached = it->second;
    }
    // The system may have given the pid to another process, or the service may have closed this
    // bundle, so both conditions are tested again.
    if (cached && isVirtualMachineServiceProcess(*cached) && processHasOpenFile(*cached, prefix)) return cached;
    const auto found = findVirtualMachineProcess(bundlePath);
    std::lock_guard lock(cacheMutex);
    auto& cache = virtualMachineProcessCache();
    // A failed search also drops the old entry. When two threads search for the same runner, the
    // last to finish sets the entry.
    if (found) cache[runnerPID] = *found;
    else cache.erase(runnerPID);
    return found;
}

bool isVirtualMachineServiceProcess(pid_t pid)
{
    const auto path = hostinfo::executablePath(pid);
    return path && path->ends_with(kVirtualMachineServiceSuffix);
}

bool processHasOpenFile(pid_t pid, std::string_view prefix)
{
    const auto files = hostinfo::openFilePaths(pid);
    return std::any_of(files.begin(), files.end(), [&](const std::string& path) { return path.starts_with(prefix); });
}

std::vector<pid_t> allProcessIDs() { return hostinfo::allProcessIDs(); }

std::optional<pid_t> findVirtualMachineProcess(const std::string& bundlePath)
{
    const auto prefix = folderPrefix(bundlePath);
    // The executable is tested first, so open files are listed just for processes that pass it.
    for (const auto pid : allProcessIDs())
        if (pid > 0 && isVirtualMachineServiceProcess(pid) && processHasOpenFile(pid, prefix)) return pid;
    return std::nullopt;
}

std::optional<std::int64_t> savedStateSize(const std::filesystem::path& bundle)
{
    return hostinfo::allocatedSize(bundle / "state.vzsave");
}

std::optional<double> hostGPUUtilization() { return std::nullopt; }

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceByteCounters()
{
    return hostinfo::interfaceByteCounters();
}

std::optional<std::string> sysctlString(std::string_view name)
{
    if (name == "hw.model") return hostinfo::hardwareModel();
    if (name == "machdep.cpu.brand_string") return hostinfo::processorBrand();
    return std::nullopt;
}

std::optional<std::uint64_t> hostMemoryUsedBytes() { return hostinfo::memoryUsedBytes(); }

void appendHistorySample(std::vector<double>& history, double value)
{
    // Not-a-number compares false with both bounds, so without its own test it would reach the
    // history.
    if (std::isnan(value) || value < 0) value = 0;
    if (value > 1) value = 1;
    history.push_back(value);
    if (history.size() > kHistoryLength)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryLength));
}

}  // namespace corvane::app
