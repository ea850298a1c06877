/*
 * Checks the statistics at two levels: the update functions are fed handmade samples, and the
 * sampling coroutine runs on the real main loop with a fake sampler and a manual clock. Two
 * separate times are in play there: the clock decides when the loop wakes, while the fixture's
 * seconds stamp the samples. A test must move both, seconds first, so that a woken cycle reads the
 * new time. The fake's counters show how often the bundle and the processes were measured.
 */
#include "app/detail/live_stats.h"

#include <cmath>

#include <gtest/gtest.h>

#include "app/library/vm_actions_fixture.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/tick.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using runtime::VMRuntimeState;

// A fixed base, as only the differences between these times matter to the results.
Date at(double seconds) { return Date::fromSecondsSince1970(1'800'000'000 + seconds); }

VMProcessSample process(std::uint64_t cpuNS, std::uint64_t footprint, double seconds)
{
    return {cpuNS, footprint, at(seconds)};
}

// With 4096 MB, a footprint of 1 GiB is a quarter of the memory. The address ends in an upper-case
// letter so that the network test depends on normalization.
VMConfig fourCPUs()
{
    VMConfig config;
    config.id = idOf(kVM);
    config.cpuCount = 4;
    config.memoryMB = 4096;
    config.macAddress = "02:00:00:00:00:0A";
    return config;
}

HostInterface bridge(std::string name, std::vector<BridgeCacheEntry> cache)
{
    HostInterface interface;
    interface.bsdName = std::move(name);
    interface.kind = HostInterfaceKind::bridge;
    interface.addressCache = std::move(cache);
    return interface;
}

TEST(LiveKey, IdPidAndLiveFlag)
{
    LibraryRecord record;
    record.config.id = idOf(kVM);
    record.state = VMRuntimeState::stopped;
    EXPECT_EQ(liveTaskKey(record), std::string(kVM) + "|0|false");
    // A paused VM still counts as live.
    record.state = VMRuntimeState::paused;
    record.runnerPID = 4242;
    EXPECT_EQ(liveTaskKey(record), std::string(kVM) + "|4242|true");
}

TEST(ProcessFigures, MemoryEveryCycleAndCPUAgainstAPreviousSample)
{
    OverviewState state;
    const auto config = fourCPUs();
    applyProcessSample(state, process(0, 1ull << 30, 0), config);
    // A first sample has nothing to be compared with, so only memory gets a figure.
    EXPECT_FALSE(state.stats.cpuPercentOfAllocated);
    EXPECT_EQ(state.stats.hostMemoryBytes, 1ll << 30);
    EXPECT_EQ(state.memoryHistory, std::vector<double>{0.25});
    EXPECT_TRUE(state.cpuHistory.empty());

    // 2 s of CPU over 1 s on 4 vCPUs: 50 %.
    applyProcessSample(state, process(2'000'000'000, 1ull << 30, 1), config);
    EXPECT_DOUBLE_EQ(*state.stats.cpuPercentOfAllocated, 50);
    EXPECT_EQ(state.cpuHistory, std::vector<double>{0.5});

    // 0.05 s later: memory only, the CPU figure kept.
    applyProcessSample(state, process(9'000'000'000, 1ull << 30, 1.05), config);
    EXPECT_DOUBLE_EQ(*state.stats.cpuPercentOfAllocated, 50);
    EXPECT_EQ(state.cpuHistory.size(), 1u);
    // More than the vCPUs allow: above 100 %, the history stops at 1.
    applyProcessSample(state, process(30'000'000'000, 1ull << 30, 2.05), config);
    // Counted from the skipped sample, which was stored all the same: 21 s of CPU over 1 s on 4
    // vCPUs is 525 %.
    EXPECT_GT(*state.stats.cpuPercentOfAllocated, 100);
    EXPECT_EQ(state.cpuHistory.back(), 1.0);
    // Backwards: no CPU figure that cycle.
    applyProcessSample(state, process(1, 1ull << 30, 4), config);
    // Still the two earlier entries, 0.5 and 1.
    EXPECT_EQ(state.cpuHistory.size(), 2u);

    // No sample: CPU and memory absent, the previous sample kept.
    applyProcessSample(state, std::nullopt, config);
    EXPECT_FALSE(state.stats.cpuPercentOfAllocated);
    EXPECT_FALSE(state.stats.hostMemoryBytes);
    EXPECT_TRUE(state.previousSample);

    auto zero = config;
    // Zero memory counts as one byte, so a footprint of 5 gives a fraction of 5, which the history
    // limits to 1.
    zero.memoryMB = 0;
    OverviewState fresh;
    applyProcessSample(fresh, process(0, 5, 0), zero);
    EXPECT_EQ(fresh.memoryHistory, std::vector<double>{1.0});
    EXPECT_EQ(allocatedMemoryBytes((1ull << 30) + 1), std::pow(2.0, 50));
}

TEST(NetworkStats, MembersFirstThenWholeBridgesWithRatesGuardAndWrap)
{
    auto config = fourCPUs();
    NICConfig second;
    second.macAddress = "02:00:00:00:00:0b";
    config.additionalNICs = {second};
    HostNetworkSnapshot snapshot;
    // The cache spells the addresses without leading zeros and in upper case, and both cards sit
    // behind one member, so the name must be found for each and listed once.
    snapshot.interfaces = {bridge("bridge100", {{"2:0:0:0:0:a", "vmenet0"}, {"02:00:00:00:00:0B", "vmenet0"}})};
    OverviewState state;
    updateNetworkStats(state, {{"vmenet0", {100, 50}}}, config, snapshot, at(0));
    EXPECT_EQ(state.stats.networkInterfaces, std::vector<std::string>{"vmenet0"});
    EXPECT_FALSE(state.stats.networkIsBridgeWide);
    EXPECT_EQ(state.stats.networkRXPerSecond, 0.0);
    EXPECT_EQ(state.stats.networkTXPerSecond, 0.0);

    // 0.15 s later: the rates stay, the counters are replaced.
    updateNetworkStats(state, {{"vmenet0", {200, 60}}}, config, snapshot, at(0.15));
    EXPECT_EQ(state.stats.networkRXPerSecond, 0.0);
    EXPECT_TRUE(state.networkHistory.empty());
    // Replacing the counters here means the next cycle subtracts 200, not 100.
    EXPECT_EQ(state.previousNetworkSample->counters.at("vmenet0").first, 200u);

    // Two seconds on, 2000 bytes received and 1000 sent give 1000 and 500 per second. The other
    // interface is stored but adds nothing to the rates.
    updateNetworkStats(state, {{"vmenet0", {2200, 1060}}, {"en0", {1, 1}}}, config, snapshot, at(2.15));
    EXPECT_DOUBLE_EQ(*state.stats.networkRXPerSecond, 1000);
    EXPECT_DOUBLE_EQ(*state.stats.networkTXPerSecond, 500);
    ASSERT_EQ(state.networkHistory.size(), 1u);
    EXPECT_DOUBLE_EQ(state.networkHistory[0], 1500 / 1e7);
    EXPECT_EQ(state.previousNetworkSample->counters.count("en0"), 1u);

    // A wrapped counter contributes nothing; the next cycle counts from it.
    updateNetworkStats(state, {{"vmenet0", {10, 2000}}}, config, snapshot, at(4.15));
    // Received fell from 2200 to 10 while sent rose from 1060 to 2000; one backward direction
    // drops the whole interface for the cycle.
    EXPECT_DOUBLE_EQ(*state.stats.networkRXPerSecond, 0);
    updateNetworkStats(state, {{"vmenet0", {410, 2000}}}, config, snapshot, at(6.15));
    // 400 bytes over 2 s, counted from the 10 stored after the drop.
    EXPECT_DOUBLE_EQ(*state.stats.networkRXPerSecond, 200);

    // Only the ARP table names a bridge: the bridge's own name, bridge-wide.
    HostNetworkSnapshot arp;
    // The empty cache leaves the member search without a result, so the fallback has to find the
    // bridge.
    arp.interfaces = {bridge("bridge101", {})};
    arp.arpInterfaceByMAC = {{"02:00:00:00:00:0a", "bridge101"}};
    OverviewState wide;
    // Attribution works without any counters, since it reads only the snapshot and the addresses.
    updateNetworkStats(wide, {}, config, arp, at(0));
    EXPECT_EQ(wide.stats.networkInterfaces, std::vector<std::string>{"bridge101"});
    EXPECT_TRUE(wide.stats.networkIsBridgeWide);

    // An ARP entry on an interface that is no bridge attributes nothing.
    HostInterface en0;
    en0.bsdName = "en0";
    en0.kind = HostInterfaceKind::ethernet;
    arp.interfaces = {en0};
    arp.arpInterfaceByMAC = {{"02:00:00:00:00:0a", "en0"}};
    OverviewState none;
    updateNetworkStats(none, {}, config, arp, at(0));
    EXPECT_TRUE(none.stats.networkInterfaces.empty());
    // Absent rather than zero, because no interface was attributed.
    EXPECT_FALSE(none.stats.networkRXPerSecond);
    EXPECT_FALSE(none.stats.networkTXPerSecond);
}

TEST(History, ClampedAndBoundedIncludingNaN)
{
    std::vector<double> history;
    appendHistorySample(history, 1.7);
    appendHistorySample(history, -0.2);
    appendHistorySample(history, std::nan(""));
    EXPECT_EQ(history, (std::vector<double>{1, 0, 0}));
    for (int i = 0; i < 40; ++i) appendHistorySample(history, 0.5);
    // 43 values were appended, and the history stays at 30.
    EXPECT_EQ(history.size(), 30u);
}

// Runs the loop against a clock that moves only when a test advances it, so minutes of sampling
// pass without real waiting.
struct LiveLoop : VMActionsTest {
    // On a whole second: the loop keeps to the shared ticks.
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(dispatch::nextTick(std::chrono::steady_clock::now()));
    // Must follow the clock in the struct, as members are initialized in declaration order and
    // this one is built from it.
    dispatch::ScopedClock scoped{clock};
    int measured = 0;
    int sampled = 0;
    double seconds = 0;
    std::shared_ptr<OverviewState> state = std::make_shared<OverviewState>();

    // The fakes point to the fixture, so a test has to see its loop finished before it returns.
    LiveSampler sampler()
    {
        LiveSampler fake;
        fake.measureBundle = [this](const std::filesystem::path&) {
            ++measured;
            StorageEntry::Sizes sizes;
            // The first reading differs from the later ones, so a test can tell which one the
            // state shows.
            sizes.allocatedBytes = measured == 1 ? 10 : 140'000'000;
            return std::make_pair(sizes, std::optional<std::int64_t>(4));
        };
        fake.sampleResources = [this](pid_t, const std::string&) {
            ++sampled;
            // Each sample adds one second of CPU time; with samples 2 s apart on the same pid, the
            // CPU figure has a rising time to work from.
            return VMResourceSample{process(static_cast<std::uint64_t>(sampled) * 1'000'000'000, 1ull << 30,
                                            seconds),
                                    std::nullopt, {}};
        };
        fake.now = [this] { return at(seconds); };
        return fake;
    }
};

TEST_F(LiveLoop, TheBundleIsMeasuredOnceThenACycleEveryTwoSeconds)
{
    run(library->reloadLibrary(false));  // gives the VM its bundle path
    auto vm = *library->record(idOf(kVM));
    vm.state = VMRuntimeState::running;
    vm.runnerPID = 77;
    state->cpuHistory = {0.3};
    auto loop = dispatch::spawn(dispatch::Queue::main(), sampleLiveStats(*library, vm, state, sampler()));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return sampled == 1; }, 5s));
    // The condition is never true, so this just runs the loop for 20 ms: the count rises inside
    // the sampler, before the result reaches the state, and an unwanted extra cycle would show up
    // too.
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    EXPECT_EQ(measured, 1);
    EXPECT_EQ(state->stats.disk->allocatedBytes, 10);
    EXPECT_EQ(state->stats.savedStateBytes, 4);
    EXPECT_TRUE(state->cpuHistory.empty());  // reset at the start
    // One sample alone gives memory but no CPU share.
    EXPECT_FALSE(state->stats.cpuPercentOfAllocated);
    EXPECT_TRUE(state->stats.hostMemoryBytes);

    seconds = 2;
    clock->advance(std::chrono::milliseconds(1900));
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    // After 1.9 s the next tick is not yet due; the remaining 100 ms release it.
    EXPECT_EQ(sampled, 1);
    clock->advance(std::chrono::milliseconds(100));
    // Waits for the figure as well as the count, because the sampler counts before its result is
    // applied.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return sampled == 2 && state->stats.cpuPercentOfAllocated; }, 5s));
    EXPECT_EQ(measured, 1);
    loop.cancel();
    // The cancelled loop must end here, while the fixture it uses still exists.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return loop.isDone(); }, 5s));
}

TEST_F(LiveLoop, ARunningVMsBundleIsMeasuredAgainEveryFifteenCycles)
{
    // Made from a cloud image and started at once, the VM's overlay holds a
    // few blocks when sampling starts and about 140 MB a minute later.
    run(library->reloadLibrary(false));
    auto vm = *library->record(idOf(kVM));
    vm.state = VMRuntimeState::running;
    vm.runnerPID = 77;
    auto loop = dispatch::spawn(dispatch::Queue::main(), sampleLiveStats(*library, vm, state, sampler()));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return sampled == 1; }, 5s));
    // Needs no extra wait: the bundle's result is applied before the first process sample is
    // requested.
    EXPECT_EQ(state->stats.disk->allocatedBytes, 10);
    // Each cycle once the loop sleeps: its 2 s pass.
    const auto nextCycle = [&](int cycle) {
        // Advancing before the loop has set its timer would not count towards that sleep, so the
        // helper waits for the timer first.
        if (!dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 5s)) return false;
        seconds += 2;
        clock->advance(std::chrono::milliseconds(2000));
        return dispatch::runMainLoopUntil([&] { return sampled == cycle; }, 5s);
    };
    // The sample count runs one ahead of the loop's own cycle number, so these are its cycles 1 to
    // 14.
    for (int cycle = 2; cycle <= 15; ++cycle) {
        ASSERT_TRUE(nextCycle(cycle)) << cycle;
        EXPECT_EQ(measured, 1) << cycle;
    }
    ASSERT_TRUE(nextCycle(16));
    // The sixteenth sample belongs to cycle 15, which measures the bundle before it samples, so
    // the new size is already in the state.
    EXPECT_EQ(measured, 2);
    EXPECT_EQ(state->stats.disk->allocatedBytes, 140'000'000);
    EXPECT_EQ(state->stats.savedStateBytes, 4);
    loop.cancel();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return loop.isDone(); }, 5s));
}

TEST_F(LiveLoop, AStoppedOrSuspendedVMIsMeasuredButNotSampled)
{
    run(library->reloadLibrary(false));
    // The loop variable hides the fixture's member of the same name, hence the explicit this
    // below.
    for (const auto state : {VMRuntimeState::stopped, VMRuntimeState::suspended}) {
        auto vm = *library->record(idOf(kVM));
        vm.state = state;
        // A pid is set on purpose, to show that the run state alone is enough to prevent sampling.
        vm.runnerPID = 77;
        // A leftover figure that the loop has to clear on its way out.
        this->state->stats.gpuPercent = 3;
        auto loop = dispatch::spawn(dispatch::Queue::main(), sampleLiveStats(*library, vm, this->state, sampler()));
        // The coroutine finishes by itself here, without being cancelled.
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return loop.isDone(); }, 5s));
        EXPECT_FALSE(this->state->stats.gpuPercent);
    }
    // One measurement for each of the two states.
    EXPECT_EQ(measured, 2);
    EXPECT_EQ(sampled, 0);
}

}  // namespace
}  // namespace corvane::app
