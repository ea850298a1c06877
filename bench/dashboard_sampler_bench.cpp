// What the dashboard costs this machine between two of its samples: one 2 s
// cycle is a host capture (CPU ticks, memory, uptime, the volume) and the
// figures the dashboard draws from it and from a library of 100 VMs, 8 of
// them running (stat cards, allocation bars, summary tiles, the caption
// line). The run prints the CPU time of one cycle over the 2 s it stands
// for; the dashboard aims to stay under 0.01, 1 % of one core.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/dashboard/library_dashboard.h"
#include "app/library/vm_library_environment.h"
#include "platform/foundation/user_defaults.h"

namespace {

using namespace corvane;
using namespace corvane::app;

double processSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<LibraryRecord> hundredVMs()
{
    std::vector<LibraryRecord> records;
    for (int i = 0; i < 100; ++i) {
        LibraryRecord record;
        record.config.id = UUID::random();
        record.config.name = "VM " + std::to_string(i);
        record.config.cpuCount = 2 + i % 4;
        record.config.memoryMB = 2048u << (i % 3);
        record.config.diskSizeGB = 64;
        record.config.isTemplate = i >= 95;
        record.state = i < 8 ? runtime::VMRuntimeState::running
                             : (i % 5 == 0 ? runtime::VMRuntimeState::suspended : runtime::VMRuntimeState::stopped);
        record.snapshots.resize(i % 3);
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

int main()
{
    platform::UserDefaults defaults{"com.halvorn.corvane.dashboard-bench"};
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    VMLibrary library(std::move(environment));
    library.setRecords(hundredVMs());
    const HostFacts facts = readHostFacts();
    const std::filesystem::path volume = std::getenv("HOME") ? std::getenv("HOME") : "/";
    DashboardSampling sampling;
    std::size_t sink = 0;
    const auto cycle = [&] {
        sampling.apply(HostResourceSample::capture(sampling.cpuTicks, volume), facts);
        const auto cards = hostStatCards(facts, sampling);
        const auto running = runningVMs(library);
        const auto bars = allocationBars(allocationSums(library.records(), running), facts, sampling.sample);
        const auto tiles = summaryTiles(library);
        const auto line = vmCountLine(libraryVMs(library).size(), running.size());
        sink += cards.size() + bars.size() + tiles.size() + line.size() + autoStartVMs(library).size();
    };
    for (int i = 0; i < 20; ++i) cycle();  // warm the caches
    constexpr int kCycles = 2000;
    const double start = processSeconds();
    for (int i = 0; i < kCycles; ++i) cycle();
    const double perCycle = (processSeconds() - start) / kCycles;
    const double ratio = perCycle / 2.0;
    std::printf("dashboard cycle: %.1f us of CPU per 2 s cycle (100 VMs, 8 running)\n", perCycle * 1e6);
    std::printf("ratio CPU time / 2 s = %.6f (floor 0.01) %s\n", ratio, ratio < 0.01 ? "ok" : "TOO HIGH");
    defaults.removeDomain();
    return sink > 0 && ratio < 0.01 ? 0 : 1;
}
