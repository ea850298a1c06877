// The overview tab's view state and its live statistics: what the tab keeps
// while it is shown (the figures, the histories behind the sparklines, the
// previous samples, the copied value, the balloon and USB state, the
// new-snapshot flag), the sampling loop that measures the bundle once and
// then the VM's processes every 2 s, and the attribution of host interfaces
// to the VM for its network rates. Main queue only; the measurements run on
// the pool and only their results come back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/resource_sampler.h"
#include "app/library/vm_library.h"

namespace corvane::app {

inline constexpr double kLiveSampleInterval = 2.0;      // seconds between cycles
// While the VM runs its disk grows: the bundle is measured again every this
// many cycles (30 s), not only when sampling starts.
inline constexpr int kBundleMeasureCycles = 15;
inline constexpr double kCopiedMarkDuration = 1.5;      // seconds the copied mark shows
inline constexpr double kNetworkFullScale = 10'000'000;  // bytes per second of a full history value

struct LiveStats {
    std::optional<double> cpuPercentOfAllocated;
    std::optional<std::int64_t> hostMemoryBytes;
    std::optional<double> gpuPercent;
    std::optional<StorageEntry::Sizes> disk;
    std::optional<std::int64_t> savedStateBytes;
    std::optional<double> networkRXPerSecond;
    std::optional<double> networkTXPerSecond;
    bool networkIsBridgeWide = false;
    std::vector<std::string> networkInterfaces;
};

using InterfaceCounters = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

struct NetworkSample {
    InterfaceCounters counters;
    Date at;
};

// One cycle's measurements.
struct VMResourceSample {
    std::optional<VMProcessSample> process;
    std::optional<double> gpuPercent;
    InterfaceCounters counters;
};

// What the loop measures with; tests give their own.
struct LiveSampler {
    // The bundle's sizes and its saved state's size (absent when none).
    std::function<std::pair<StorageEntry::Sizes, std::optional<std::int64_t>>(const std::filesystem::path& bundle)>
        measureBundle;
    std::function<VMResourceSample(pid_t runnerPID, const std::string& bundlePath)> sampleResources;
    std::function<Date()> now;
    // The platform's measurements.
    static LiveSampler standard();
};

// The overview tab's view state, as long as the tab shows one VM.
struct OverviewState {
    LiveStats stats;
    std::optional<VMProcessSample> previousSample;
    std::vector<double> cpuHistory;
    std::vector<double> memoryHistory;
    std::vector<double> networkHistory;
    std::optional<NetworkSample> previousNetworkSample;
    bool showNewSnapshotSheet = false;
    std::optional<std::string> copiedValue;
    std::string balloonTargetGiB;
    std::optional<std::uint64_t> currentBalloonTargetMB;
    std::optional<std::uint64_t> pendingBalloonTargetMB;
    std::vector<VMLibrary::USBDevice> attachedUSBDevices;
    // Called after every change the tasks make (the view redraws).
    std::function<void()> changed;

    void notify() const
    {
        if (changed) changed();
    }
};

// "<id>|<runner pid or 0>|true" while live, "…|false" otherwise: the key of
// the sampling loop and of the USB card's refresh.
std::string liveTaskKey(const LibraryRecord& record);

// memoryMB × 2^20, at least 1, and 2^50 above 2^30 MiB.
double allocatedMemoryBytes(std::uint64_t memoryMB);
// One cycle's process figures: memory always, CPU only against a previous
// sample more than 0.1 s older whose CPU time was not larger.
void applyProcessSample(OverviewState& state, const std::optional<VMProcessSample>& sample, const VMConfig& config);
// The interfaces behind the VM's MAC addresses (bridge members first, else
// whole bridges), and the rates since the previous cycle's counters.
void updateNetworkStats(OverviewState& state, const InterfaceCounters& counters, const VMConfig& config,
                        const HostNetworkSnapshot& snapshot, Date now);

// The loop of one showing: reset, the bundle measured once, then while the
// record it started with is live, a cycle every 2 s until cancelled. Every
// change is made on the main queue and followed by `state.notify()`.
asio::awaitable<void> sampleLiveStats(VMLibrary& library, LibraryRecord record, std::shared_ptr<OverviewState> state,
                                      LiveSampler sampler);

// The copy of a row: the pasteboard, the mark, and the mark cleared 1.5 s
// later when it still belongs to that value.
void copyValue(const std::shared_ptr<OverviewState>& state, const std::string& value);

}  // namespace corvane::app
