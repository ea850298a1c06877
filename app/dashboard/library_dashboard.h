// The library dashboard as plain values: the host card, the four stat cards
// sampled every 2 s with their histories, the allocation bars and summary
// tiles, and which VMs the auto-start panel lists. The view keeps one
// DashboardSampling while it is shown and computes the rest afresh from the
// library at each refresh.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/library/host_network_snapshot.h"
#include "app/library/library_record.h"
#include "app/library/resource_sampler.h"
#include "app/viewkit/card_blocks.h"

namespace corvane::app {

inline constexpr double kDashboardSampleInterval = 2.0;     // seconds between captures
inline constexpr double kDashboardStatusTimeout = 30.0;     // the start-up status refresh

// The records that are VMs (not templates), in records order, and those of
// them that are live.
RecordList libraryVMs(const VMLibrary& library);
RecordList runningVMs(const VMLibrary& library);
std::size_t totalSnapshotCount(const VMLibrary& library);
// The VMs set to start by themselves, in records order (never templates).
RecordList autoStartVMs(const VMLibrary& library);

// The default location's folder, else the first location's, else the
// service's VM root, else "-".
std::string storageRootPath(const VMLibrary& library);
// The folder whose volume the dashboard samples: as above, but the home
// folder last (never the service's VM root).
std::filesystem::path samplingVolumePath(const VMLibrary& library, const std::filesystem::path& home);

// The host as it is described once per showing: "Mac" and "Apple Silicon"
// when the system names no model or chip.
HostFacts readHostFacts();
// The computer's name, else "This Mac".
std::string hostComputerName(const std::optional<std::string>& name);
// Model · chip · system, and "up <uptime>" while a sample exists.
std::string hostSubtitle(const HostFacts& facts, const std::optional<HostResourceSample>& sample);
// "2 virtual machines · 1 running".
std::string vmCountLine(std::size_t vms, std::size_t running);

// What one showing of the dashboard has sampled.
struct DashboardSampling {
    std::optional<HostResourceSample> sample;
    std::optional<HostCPUTicks> cpuTicks;
    std::vector<double> cpuHistory;
    std::vector<double> memoryHistory;
    std::vector<double> gpuHistory;
    std::vector<double> storageHistory;

    // Applies one capture: the ticks always; the sample unless it lacks the
    // CPU share while one is stored; every history from the new figures.
    void apply(const HostResourceSample::Capture& capture, const HostFacts& facts);
};

// The volume's used share: with both figures, a total other than 0 and at
// least the free figure.
std::optional<double> usedVolumeFraction(const HostResourceSample& sample);
// CPU, Memory, GPU and Storage.
std::vector<HostStatCardContent> hostStatCards(const HostFacts& facts, const DashboardSampling& sampling);

// What the running VMs are given and what every record's disks promise.
struct AllocationSums {
    std::int64_t vcpus = 0;
    std::uint64_t memoryBytes = 0;
    std::uint64_t diskBytes = 0;
};
AllocationSums allocationSums(const RecordList& records, const RecordList& running);
// vCPUs, memory and provisioned disk against this machine.
std::vector<CapacityBarContent> allocationBars(const AllocationSums& sums, const HostFacts& facts,
                                               const std::optional<HostResourceSample>& sample);
// The networks the host has beyond its own links, plus the custom networks.
std::size_t networkCount(const HostNetworkSnapshot& snapshot, std::size_t customNetworks);
// The six tiles, in their two rows of three.
std::vector<SummaryTileContent> summaryTiles(const VMLibrary& library);

}  // namespace corvane::app
