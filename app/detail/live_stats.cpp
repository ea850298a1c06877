/*
 * Keeps the overview's figures current while a VM is shown. One coroutine resets the shared state,
 * measures the bundle and then loops: the blocking measurement runs on the pool, and its result
 * passes through the network and process updates before a single notify redraws the view. Rates
 * and CPU share are differences between two cycles, so both updates leave their sample in the
 * state for the next one. After a wait for the pool, cancellation and the library's lifetime are
 * checked before either is used again. Copying a value runs as a separate task that shares only
 * the state.
 */
#include "app/detail/live_stats.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/dispatch/task.h"
#include "platform/dispatch/tick.h"
#include "platform/pasteboard/pasteboard.h"

namespace corvane::app {

namespace {

std::chrono::nanoseconds secondsDuration(double seconds)
{
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// Keeps first-seen order; two network cards behind one interface give one name, so its bytes are
// not added twice.
void appendUnique(std::vector<std::string>& names, const std::string& name)
{
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

LiveSampler LiveSampler::standard()
{
    LiveSampler sampler;
    sampler.measureBundle = [](const std::filesystem::path& bundle) {
        StorageEntry entry;
        // The scan takes an entry, so a minimal one is filled in around the bundle's path.
        entry.url = bundle;
        entry.displayName = bundle.filename().string();
        entry.fileName = entry.displayName;
        entry.kind = StorageEntry::Kind::vm;
        return std::make_pair(StorageScan::measureBundle(entry), savedStateSize(bundle));
    };
    sampler.sampleResources = [](pid_t pid, const std::string& bundlePath) {
        VMResourceSample sample;
        sample.process = VMProcessSample::capture(pid, bundlePath);
        sample.gpuPercent = hostGPUUtilization();
        sample.counters = interfaceByteCounters();
        return sample;
    };
    sampler.now = [] { return Date::now(); };
    return sampler;
}

// The pid is part of the key so that a restarted runner changes it even when the live flag reads
// the same before and after.
std::string liveTaskKey(const LibraryRecord& record)
{
    return record.id().string() + "|" + std::to_string(record.runnerPID.value_or(0)) + "|" +
           (VMLibrary::isLiveRunState(record.state) ? "true" : "false");
}

double allocatedMemoryBytes(std::uint64_t memoryMB)
{
    // 2^30 MiB is exactly 2^50 bytes, so the cap joins the product without a jump. The floor of 1
    // below keeps the memory fraction's divisor above zero.
    if (memoryMB > (1ull << 30)) return static_cast<double>(1ull << 50);
    return std::max(static_cast<double>(memoryMB) * 1048576.0, 1.0);
}

void applyProcessSample(OverviewState& state, const std::optional<VMProcessSample>& sample, const VMConfig& config)
{
    // The histories and the previous sample stay, so the next reading is compared across the gap
    // and divided by the longer time.
    if (!sample) {
        state.stats.cpuPercentOfAllocated.reset();
        state.stats.hostMemoryBytes.reset();
        return;
    }
    // Limited before the cast, since an unsigned footprint above the signed maximum would
    // otherwise turn negative.
    state.stats.hostMemoryBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
        sample->footprintBytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    appendHistorySample(state.memoryHistory,
                        static_cast<double>(sample->footprintBytes) / allocatedMemoryBytes(config.memoryMB));
    // This is a reference into the state, so the stored sample may be replaced only after this
    // block.
    if (const auto& previous = state.previousSample) {
        const double seconds = sample->sampledAt.secondsSince1970() - previous->sampledAt.secondsSince1970();
        // The CPU times are unsigned: without the second test a smaller reading would wrap to a
        // huge difference. When either test fails, the last percentage stays and the history gets
        // no entry.
        if (seconds > 0.1 && sample->cpuTimeNS >= previous->cpuTimeNS) {
            const double vcpus = static_cast<double>(std::max<std::int64_t>(config.cpuCount, 1));
            // CPU seconds per elapsed second per vCPU: 3 s of CPU over 2 s on 4 vCPUs is 3 / 2 / 4
            // = 0.375, shown as 37.5 %.
            const double share =
                static_cast<double>(sample->cpuTimeNS - previous->cpuTimeNS) / 1e9 / seconds / vcpus;
            state.stats.cpuPercentOfAllocated = share * 100;
            appendHistorySample(state.cpuHistory, share);
        }
    }
    // Stored even when no share was computed, so the next cycle measures from the newest reading.
    state.previousSample = sample;
}

void updateNetworkStats(OverviewState& state, const InterfaceCounters& counters, const VMConfig& config,
                        const HostNetworkSnapshot& snapshot, Date now)
{
    // Both sides of each comparison are normalized, so differences in letter case or leading zeros
    // do not hide a match.
    std::vector<std::string> macs{normalizedMACAddress(config.macAddress)};
    for (const auto& nic : config.additionalNICs) macs.push_back(normalizedMACAddress(nic.macAddress));

    std::vector<std::string> names;
    // Each address takes its first match only: one break leaves the cache entries, the other the
    // interfaces.
    for (const auto& mac : macs) {
        bool found = false;
        for (const auto& interface : snapshot.interfaces) {
            if (interface.kind != HostInterfaceKind::bridge) continue;
            for (const auto& entry : interface.addressCache) {
                if (normalizedMACAddress(entry.mac) != mac) continue;
                appendUnique(names, entry.member);
                found = true;
                break;
            }
            if (found) break;
        }
    }
    bool bridgeWide = false;
    // The fallback runs only if no address at all led to a member. The list therefore holds either
    // members or whole bridges, and one flag describes all of it.
    if (names.empty()) {
        for (const auto& mac : macs) {
            std::optional<std::string> bridge;
            for (const auto& interface : snapshot.interfaces) {
                if (interface.kind != HostInterfaceKind::bridge) continue;
                const bool holds = std::any_of(interface.addressCache.begin(), interface.addressCache.end(),
                                               [&](const BridgeCacheEntry& e) { return normalizedMACAddress(e.mac) == mac; });
                if (holds) {
                    bridge = interface.bsdName;
                    break;
                }
            }
            // An ARP match counts only if it names a bridge; another kind of interface, such as
            // the host's Ethernet, would bring in traffic that is not the VM's.
            if (!bridge) {
                const auto arp = snapshot.arpInterfaceByMAC.find(mac);
                if (arp != snapshot.arpInterfaceByMAC.end())
                    if (const auto named = snapshot.interfaceNamed(arp->second);
                        named && named->kind == HostInterfaceKind::bridge)
                        bridge = named->bsdName;
            }
            if (bridge) appendUnique(names, *bridge);
        }
        bridgeWide = !names.empty();
    }
    std::sort(names.begin(), names.end());
    auto& stats = state.stats;
    stats.networkIsBridgeWide = bridgeWide;
    stats.networkInterfaces = names;

    // No interface means the rates are unknown and absent, which differs from the zeros of a first
    // cycle that has nothing to subtract from.
    if (names.empty()) {
        stats.networkRXPerSecond.reset();
        stats.networkTXPerSecond.reset();
    } else if (!state.previousNetworkSample) {
        stats.networkRXPerSecond = 0.0;
        stats.networkTXPerSecond = 0.0;
    } else {
        const double elapsed = now.secondsSince1970() - state.previousNetworkSample->at.secondsSince1970();
        // After too short an interval the earlier rates stay, as dividing by a tiny time would
        // exaggerate them.
        if (elapsed > 0.2) {
            std::uint64_t received = 0;
            std::uint64_t sent = 0;
            for (const auto& name : names) {
                // An interface must appear in both samples to count; one that has just appeared is
                // skipped, so its running total is not taken for one cycle's traffic.
                const auto current = counters.find(name);
                const auto before = state.previousNetworkSample->counters.find(name);
                if (current == counters.end() || before == state.previousNetworkSample->counters.end()) continue;
                // A counter that went backwards wrapped or was reset: it says nothing this cycle.
                if (current->second.first < before->second.first || current->second.second < before->second.second)
                    continue;
                received += current->second.first - before->second.first;
                sent += current->second.second - before->second.second;
            }
            stats.networkRXPerSecond = static_cast<double>(received) / elapsed;
            stats.networkTXPerSecond = static_cast<double>(sent) / elapsed;
            // Both directions share one history: 15,000,000 bytes in 2 s are 7,500,000 per second,
            // or 0.75 of full scale.
            appendHistorySample(state.networkHistory,
                                static_cast<double>(received + sent) / elapsed / kNetworkFullScale);
        }
    }
    // The whole counter map is kept, not just the attributed names, so an interface attributed
    // later can already have a count to subtract.
    state.previousNetworkSample = NetworkSample{counters, now};
}

asio::awaitable<void> sampleLiveStats(VMLibrary& library, LibraryRecord record, std::shared_ptr<OverviewState> state,
                                      LiveSampler sampler)
{
    // Samples and histories from an earlier showing must go first, or the first difference would
    // span two showings or two VMs.
    state->previousSample.reset();
    state->cpuHistory.clear();
    state->memoryHistory.clear();
    state->networkHistory.clear();
    state->previousNetworkSample.reset();
    state->notify();
    const std::weak_ptr<const void> alive = library.lifetime();

    // Off the main queue: the walk over the bundle's files may take long.
    const auto measureBundle = [&sampler, &state, &alive](std::filesystem::path folder) -> asio::awaitable<bool> {
        // The work owns copies of the function and the path, so the pool thread uses neither from
        // the coroutine's frame.
        auto measure = sampler.measureBundle;
        auto work = [measure, folder = std::move(folder)] { return measure(folder); };
        const auto measured = co_await dispatch::runBlocking(std::move(work));
        // False tells the caller to return at once: the showing ended or the library is gone, so
        // its reference must not be used.
        if (dispatch::isCancelled() || alive.expired()) co_return false;
        state->stats.disk = measured.first;
        state->stats.savedStateBytes = measured.second;
        co_return true;
    };
    // The disk figures are published before any process sampling, which also gives them to a VM
    // that is not running.
    if (const auto bundle = library.bundleURL(record.id())) {
        if (!co_await measureBundle(*bundle)) co_return;
        state->notify();
    }
    // Looked up again because the coroutine may have been suspended since the first answer.
    const auto bundle = library.bundleURL(record.id());
    if (!VMLibrary::isLiveRunState(record.state) || !record.runnerPID || !bundle) {
        state->stats.cpuPercentOfAllocated.reset();
        state->stats.hostMemoryBytes.reset();
        state->stats.gpuPercent.reset();
        state->notify();
        co_return;
    }
    // The pid and path are fixed for the whole loop, as the record is a copy; a new runner needs a
    // new call.
    const auto pid = static_cast<pid_t>(*record.runnerPID);
    const std::string path = bundle->string();
    // Cycle 0 directly follows the first measurement, so the bundle is next measured in cycles 15,
    // 30 and so on.
    for (int cycle = 0; !dispatch::isCancelled(); ++cycle) {
        // A running guest writes to its disk: the figure measured when the
        // loop started (often right after the VM was made) would stay at the
        // overlay's first few blocks.
        if (cycle > 0 && cycle % kBundleMeasureCycles == 0 && !co_await measureBundle(*bundle)) co_return;
        auto sample = sampler.sampleResources;
        auto work = [sample, pid, path] { return sample(pid, path); };
        const auto result = co_await dispatch::runBlocking(std::move(work));
        if (dispatch::isCancelled() || alive.expired()) co_return;
        state->stats.gpuPercent = result.gpuPercent;
        updateNetworkStats(*state, result.counters, record.config, library.networkSnapshot(), sampler.now());
        applyProcessSample(*state, result.process, record.config);
        state->notify();
        // On the shared ticks: the frame requests (3 s), the guest
        // information (5 s) and the state refresh (5 s) meet it on their
        // common seconds and wake the program once.
        co_await dispatch::sleepOnTick(secondsDuration(kLiveSampleInterval));
    }
}

void copyValue(const std::shared_ptr<OverviewState>& state, const std::string& value)
{
    auto& board = pasteboard::Pasteboard::general();
    board.clearContents();
    board.setString(value);
    state->copiedValue = value;
    state->notify();
    // Held weakly so that a pending wait does not keep a closed tab's state alive.
    const std::weak_ptr<OverviewState> weak = state;
    // The lambda takes its values as parameters, not captures: captures live in the closure, which
    // is gone once the coroutine suspends, while parameters are kept in its frame.
    dispatch::spawn(dispatch::Queue::main(), [](std::weak_ptr<OverviewState> weak, std::string value) -> asio::awaitable<void> {
        try {
            co_await dispatch::sleepFor(secondsDuration(kCopiedMarkDuration));
        } catch (const std::system_error&) {
            // A cancelled wait clears the mark all the same.
        }
        const auto held = weak.lock();
        // With A copied at 0 s and B at 1 s, A's task wakes at 1.5 s, finds B and leaves it; B's
        // own task clears it at 2.5 s.
        if (!held || held->copiedValue != value) co_return;
        held->copiedValue.reset();
        held->notify();
    }(weak, value));
}

}  // namespace corvane::app
