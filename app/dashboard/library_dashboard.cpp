/*
 * Turns the library's records and status, the host's fixed facts and the sampled figures into the
 * texts, fractions and lists the dashboard shows. readHostFacts supplies the facts,
 * DashboardSampling::apply folds each capture into the stored sample and histories, and
 * hostStatCards reads both. allocationSums feeds allocationBars in the same way, and summaryTiles
 * counts straight from the library. Apart from apply, the functions here store nothing, so calling
 * them again recomputes from their arguments. Missing figures travel as absent optionals, while
 * divisors that may be zero are replaced by 1.
 */
#include "app/dashboard/library_dashboard.h"

#include <algorithm>
#include <cmath>

#include "app/foundation/service_client.h"
#include "app/library/host_network_snapshot.h"
#include "app/library/task_table.h"
#include "app/library/vm_library.h"
#include "platform/foundation/process_info.h"
#include "platform/hostinfo/host_resources.h"

namespace corvane::app {

namespace {

// Wider than the running state: paused and stopping VMs count as live too, suspended and
// installing ones don't.
bool isLive(runtime::VMRuntimeState state) { return runtime::isActiveRunState(state); }

// A default ID that matches no location falls through to the first one, so the result is absent
// only when the list is empty.
std::optional<std::filesystem::path> locationFolder(const VMLibrary& library)
{
    const auto& locations = library.storageLocations();
    for (const auto& location : locations)
        if (location.id == library.defaultStorageLocationID()) return location.url;
    if (!locations.empty()) return locations.front().url;
    return std::nullopt;
}

constexpr std::uint64_t kGiB = 1073741824ull;
// Caps a VM's memory at 2^30 MB, so its size in bytes is at most 2^50 and the multiplication can't
// overflow 64 bits.
constexpr std::uint64_t kMaxMemoryMB = 1073741824ull;
// Caps one disk at 2^14 GB, or 2^44 bytes, for the same reason.
constexpr std::uint64_t kMaxDiskGB = 16384;

}  // namespace

RecordList libraryVMs(const VMLibrary& library)
{
    return library.records().filtered([](const LibraryRecord& record) { return !record.config.isTemplate; });
}

RecordList runningVMs(const VMLibrary& library)
{
    return library.records().filtered(
        [](const LibraryRecord& record) { return !record.config.isTemplate && isLive(record.state); });
}

// Goes through every record, so snapshots of templates count although templates are left out of
// the VM counts.
std::size_t totalSnapshotCount(const VMLibrary& library)
{
    std::size_t count = 0;
    for (const auto& record : library.records()) count += record.snapshots.size();
    return count;
}

RecordList autoStartVMs(const VMLibrary& library)
{
    return library.records().filtered(
        [](const LibraryRecord& record) { return record.config.autoStart && !record.config.isTemplate; });
}

std::string storageRootPath(const VMLibrary& library)
{
    if (const auto folder = locationFolder(library)) return folder->string();
    if (const auto& root = library.serviceStatus().vmRoot) return *root;
    return std::string(kAbsentField);
}

std::filesystem::path samplingVolumePath(const VMLibrary& library, const std::filesystem::path& home)
{
    return locationFolder(library).value_or(home);
}

HostFacts readHostFacts()
{
    HostFacts facts;
    facts.modelIdentifier = sysctlString("hw.model").value_or("Mac");
    facts.chipName = sysctlString("machdep.cpu.brand_string").value_or("Apple Silicon");
    facts.coreCount = hostinfo::processorCount();
    facts.physicalMemoryBytes = hostinfo::physicalMemoryBytes();
    // The system's own name of itself; "Version " words are dropped.
    std::string version = platform::operatingSystemVersionText();
    // The 8 covers the word and its space: "Linux Version 6.1.0" becomes "Linux 6.1.0". Each pass
    // shortens the text, so the loop ends.
    for (std::size_t at; (at = version.find("Version ")) != std::string::npos;) version.erase(at, 8);
    facts.osVersion = version;
    return facts;
}

// An empty name is treated like a missing one.
std::string hostComputerName(const std::optional<std::string>& name)
{
    return name && !name->empty() ? *name : "This Mac";
}

std::string hostSubtitle(const HostFacts& facts, const std::optional<HostResourceSample>& sample)
{
    constexpr std::string_view dot = "  \u00B7  ";
    std::string text = facts.modelIdentifier;
    text.append(dot).append(facts.chipName).append(dot).append(facts.osVersion);
    if (sample) text.append(dot).append("up ").append(uptimeText(sample->uptime));
    return text;
}

std::string vmCountLine(std::size_t vms, std::size_t running)
{
    // Only exactly 1 takes the singular, so none reads "0 virtual machines".
    return std::to_string(vms) + " virtual machine" + (vms == 1 ? "" : "s") + " \u00B7 " + std::to_string(running) +
           " running";
}

void DashboardSampling::apply(const HostResourceSample::Capture& capture, const HostFacts& facts)
{
    // Taken even when the sample below is not kept, so the ticks can be newer than the stored
    // sample.
    cpuTicks = capture.ticks;
    const auto& fresh = capture.sample;
    // The sample is replaced whole or not at all. After the first capture, one without a CPU share
    // leaves the cards on the older figures while the histories below still grow.
    if (fresh.cpuBusyFraction || !sample) sample = fresh;
    if (fresh.cpuBusyFraction) appendHistorySample(cpuHistory, *fresh.cpuBusyFraction);
    if (fresh.memoryUsedBytes) {
        // An unknown memory size of 0 is replaced by 1 to avoid dividing by zero.
        const double memory = facts.physicalMemoryBytes ? static_cast<double>(facts.physicalMemoryBytes) : 1.0;
        appendHistorySample(memoryHistory, static_cast<double>(*fresh.memoryUsedBytes) / memory);
    }
    // The figure is a percentage and the history holds shares, so 37 is added as 0.37.
    if (fresh.gpuPercent) appendHistorySample(gpuHistory, *fresh.gpuPercent / 100);
    if (const auto used = usedVolumeFraction(fresh)) appendHistorySample(storageHistory, *used);
}

std::optional<double> usedVolumeFraction(const HostResourceSample& sample)
{
    if (!sample.volumeTotalBytes || !sample.volumeFreeBytes) return std::nullopt;
    const auto total = *sample.volumeTotalBytes;
    const auto free = *sample.volumeFreeBytes;
    // The figures are unsigned, so a free figure above the total would wrap to a huge used size.
    // With 100 GiB in total and 25 GiB free the share is 0.75.
    if (total == 0 || total < free) return std::nullopt;
    return static_cast<double>(total - free) / static_cast<double>(total);
}

// Returns the four cards in a fixed order whatever was sampled. A card whose figure is missing
// keeps its title, caption and history, with value and fraction left empty.
std::vector<HostStatCardContent> hostStatCards(const HostFacts& facts, const DashboardSampling& sampling)
{
    const auto& sample = sampling.sample;
    HostStatCardContent cpu{"CPU", "cpu", std::to_string(facts.coreCount) + " cores", {}, {}, sampling.cpuHistory};
    HostStatCardContent memory{"Memory", "memorychip", "of " + gigabytesText(facts.physicalMemoryBytes), {}, {},
                               sampling.memoryHistory};
    HostStatCardContent gpu{"GPU", "cpu.fill", "host device", {}, {}, sampling.gpuHistory};
    HostStatCardContent storage{"Storage", "internaldrive", "VM volume", {}, {}, sampling.storageHistory};
    if (sample) {
        if (sample->cpuBusyFraction) {
            cpu.value = percentText(*sample->cpuBusyFraction);
            cpu.fraction = sample->cpuBusyFraction;
        }
        if (sample->memoryUsedBytes) {
            memory.value = gigabytesText(*sample->memoryUsedBytes);
            const double physical = facts.physicalMemoryBytes ? static_cast<double>(facts.physicalMemoryBytes) : 1.0;
            // Not limited to 1, unlike the history: 20 GiB used of 16 GiB gives 1.25.
            memory.fraction = static_cast<double>(*sample->memoryUsedBytes) / physical;
        }
        // Converting NaN or infinity to an integer is undefined, so such a figure leaves the card
        // empty.
        if (sample->gpuPercent && std::isfinite(*sample->gpuPercent)) {
            // The cast drops the decimals, so 37.9 shows as "37%" while the fraction keeps 0.379.
            gpu.value = std::to_string(static_cast<std::int64_t>(*sample->gpuPercent)) + "%";
            gpu.fraction = *sample->gpuPercent / 100;
        }
        // Needs the free figure alone, so the caption can change even when no used share can be
        // worked out.
        if (sample->volumeFreeBytes) storage.caption = dashboardByteText(*sample->volumeFreeBytes) + " free";
        if (const auto used = usedVolumeFraction(*sample)) {
            storage.value = percentText(*used);
            storage.fraction = used;
        }
    }
    return {cpu, memory, gpu, storage};
}

// The caller chooses both lists: running VMs count for vCPUs and memory, and all the records
// passed, stopped ones and templates included, for disks.
AllocationSums allocationSums(const RecordList& records, const RecordList& running)
{
    AllocationSums sums;
    for (const auto& record : running) {
        sums.vcpus += record.config.cpuCount;
        // The cap is applied before the multiplication; applied after it, the product could
        // already have wrapped.
        sums.memoryBytes += std::min(record.config.memoryMB, kMaxMemoryMB) * 1048576ull;
    }
    for (const auto& record : records) {
        sums.diskBytes += std::min(record.config.diskSizeGB, kMaxDiskGB) * kGiB;
        // Each disk is capped by itself, so a 20000 GB main disk and a 30000 GB extra one add
        // 16384 GB each.
        for (const auto& disk : record.config.additionalDisks) sums.diskBytes += std::min(disk.sizeGB, kMaxDiskGB) * kGiB;
    }
    return sums;
}

// Fractions may pass 1, which is what overcommitment looks like: 16 vCPUs on 8 cores give 2. The
// notes are set whatever the fraction.
std::vector<CapacityBarContent> allocationBars(const AllocationSums& sums, const HostFacts& facts,
                                               const std::optional<HostResourceSample>& sample)
{
    CapacityBarContent cpu;
    cpu.title = "vCPUs (running VMs)";
    cpu.usedText = std::to_string(sums.vcpus) + " of " + std::to_string(facts.coreCount) + " cores";
    // A core count below 1 divides by 1 instead.
    cpu.fraction = static_cast<double>(sums.vcpus) / static_cast<double>(facts.coreCount < 1 ? 1 : facts.coreCount);
    cpu.overcommitNote = "vCPUs are time-sliced \u2014 overcommit is fine until guests are all busy at once.";

    CapacityBarContent memory;
    memory.title = "Memory (running VMs)";
    memory.usedText = gigabytesText(sums.memoryBytes) + " of " + gigabytesText(facts.physicalMemoryBytes);
    memory.fraction = static_cast<double>(sums.memoryBytes) /
                      (facts.physicalMemoryBytes ? static_cast<double>(facts.physicalMemoryBytes) : 1.0);
    memory.overcommitNote = "Assigned guest memory exceeds physical RAM \u2014 expect host swapping under load.";

    CapacityBarContent disk;
    disk.title = "Provisioned disk (all VMs)";
    // Without a known volume size there is nothing to compare with, so the text gives the
    // provisioned size alone and the fraction is 0.
    if (sample && sample->volumeTotalBytes) {
        const auto total = *sample->volumeTotalBytes;
        disk.usedText = dashboardByteText(sums.diskBytes) + " of " + dashboardByteText(total);
        // A reported total of 0 still counts as known, but the division uses 1.
        disk.fraction = static_cast<double>(sums.diskBytes) / (total ? static_cast<double>(total) : 1.0);
    } else {
        disk.usedText = dashboardByteText(sums.diskBytes);
        disk.fraction = 0;
    }
    disk.overcommitNote = "Thin-provisioned disks promise more space than the volume has \u2014 watch free space.";
    return {cpu, memory, disk};
}

std::size_t networkCount(const HostNetworkSnapshot& snapshot, std::size_t customNetworks)
{
    std::size_t count = customNetworks;
    // Other kinds, such as Ethernet, Wi-Fi and loopback, are the host's own links and are skipped.
    for (const auto& interface : snapshot.interfaces)
        if (interface.kind == HostInterfaceKind::vlan || interface.kind == HostInterfaceKind::bridge ||
            interface.kind == HostInterfaceKind::hostBridge)
            ++count;
    return count;
}

std::vector<SummaryTileContent> summaryTiles(const VMLibrary& library)
{
    const auto vms = libraryVMs(library);
    // Matches one exact state among the non-templates. The first tile uses the wider live set
    // instead, and a suspending VM falls in none of the three, so their sum can be below the
    // number of VMs.
    const auto countState = [&](runtime::VMRuntimeState state) {
        return std::count_if(vms.begin(), vms.end(), [&](const LibraryRecord& r) { return r.state == state; });
    };
    using ui::NamedColour;
    // The order matters, because the tiles are laid out by position.
    return {
        {"VMs Running", std::to_string(runningVMs(library).size()), "play.circle.fill", NamedColour::systemGreen},
        {"VMs Stopped", std::to_string(countState(runtime::VMRuntimeState::stopped)), "stop.circle.fill",
         NamedColour::secondaryLabel},
        {"VMs Suspended", std::to_string(countState(runtime::VMRuntimeState::suspended)), "pause.circle.fill",
         NamedColour::systemOrange},
        {"Templates", std::to_string(library.orderedTemplates().size()), "square.on.square", NamedColour::systemIndigo},
        {"Snapshots", std::to_string(totalSnapshotCount(library)), "camera.aperture", NamedColour::systemBlue},
        {"Networks", std::to_string(networkCount(library.networkSnapshot(), library.customNetworks().size())), "network",
         NamedColour::systemTeal},
    };
}

}  // namespace corvane::app
