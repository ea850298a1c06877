/*
 * Answers how many processors and how much memory the machine has, asking /proc/meminfo first for
 * memory and sysconf otherwise. Tests can replace the /proc folder and the processor count; both
 * are process-wide, the path behind a mutex and the count in an atomic.
 */
#include "platform/hostinfo/host_resources.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/files.h"

namespace corvane::hostinfo {

namespace {

std::mutex rootMutex;
std::filesystem::path procRootPath = "/proc";
std::atomic<std::uint32_t> processorOverride{0};

// Returns a copy made under the lock, so callers read files without holding it.
std::filesystem::path currentProcRoot()
{
    std::lock_guard lock(rootMutex);
    return procRootPath;
}

}  // namespace

std::filesystem::path procRoot() { return currentProcRoot(); }

std::uint32_t processorCount()
{
    // Zero stands for no override, so it can't be used to fake a machine without processors.
    if (const auto count = processorOverride.load()) return count;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

std::uint64_t physicalMemoryBytes()
{
    if (const auto text = platform::tryReadFile(currentProcRoot() / "meminfo", 1 << 20)) {
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // A last line without a newline is still looked at: substr accepts npos, and `rest`
            // then becomes empty and ends the loop.
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            constexpr std::string_view key = "MemTotal:";
            if (!line.starts_with(key)) continue;
            std::string_view value = line.substr(key.size());
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            std::uint64_t kib = 0;
            // Parsing stops at the blank before "kB": "16384000 kB" gives 16384000, returned as
            // 16777216000 bytes.
            const auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
            if (error == std::errc{} && kib > 0) return kib * 1024;
            // A MemTotal that is zero or no number ends the search, and the page count below
            // answers instead.
            break;
        }
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    // Zero means that neither source gave an answer.
    return 0;
}

namespace host_resources_testing {

void setProcRoot(std::filesystem::path root)
{
    std::lock_guard lock(rootMutex);
    procRootPath = root.empty() ? std::filesystem::path("/proc") : std::move(root);
}

void setProcessorCountOverride(std::uint32_t count) { processorOverride = count; }

}  // namespace host_resources_testing

}  // namespace corvane::hostinfo
