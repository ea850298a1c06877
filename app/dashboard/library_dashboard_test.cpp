/*
 * Exercises the dashboard's values against a library whose records, locations and status are set
 * directly, and against hand-made captures and facts. The library tests change the content step by
 * step and recompute, since nothing is cached between calls. The sampling tests feed a run of
 * captures into one DashboardSampling, so there each expectation depends on the captures before
 * it. The test of host facts redirects the system's information sources for the whole process and
 * has to restore them.
 */
#include "app/dashboard/library_dashboard.h"

#include <gtest/gtest.h>

#include "app/dashboard/dashboard_test_fixture.h"
#include "app/foundation/service_client.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/hostinfo/host_resources.h"
#include "platform/hostinfo/host_statistics.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace dashboard_testing;
using S = runtime::VMRuntimeState;
constexpr std::uint64_t GiB = 1ull << 30;

// Gives the shared library fixture this suite's name.
class Dashboard : public DashboardLibrary {};

TEST_F(Dashboard, CountsVMsRunningAndSnapshots)
{
    // A template that is running and set to auto-start, so each filter has to exclude it by its
    // template flag. Its snapshots still count.
    auto templ = vm(9, S::running, "Golden");
    templ.config.isTemplate = true;
    templ.config.autoStart = true;
    templ.snapshots.resize(2);
    library->setRecords({templ});
    EXPECT_EQ(vmCountLine(libraryVMs(*library).size(), runningVMs(*library).size()), "0 virtual machines \u00B7 0 running");
    EXPECT_TRUE(autoStartVMs(*library).empty());
    EXPECT_EQ(totalSnapshotCount(*library), 2u);

    // Paused, yet expected in the running count.
    auto first = vm(1, S::paused);
    first.config.autoStart = true;
    first.snapshots.resize(1);
    library->setRecords({templ, first});
    EXPECT_EQ(vmCountLine(libraryVMs(*library).size(), runningVMs(*library).size()), "1 virtual machine \u00B7 1 running");
    EXPECT_EQ(totalSnapshotCount(*library), 3u);

    std::vector<LibraryRecord> records{templ, first};
    // The loop uses IDs 2 to 7 and the last VM 8, clear of 1 and 9 taken above.
    int n = 2;
    for (const S state : {S::stopping, S::suspended, S::suspending, S::installing, S::error, S::stopped})
        records.push_back(vm(n++, state));
    auto second = vm(n++, S::running, "Beta");
    second.config.autoStart = true;
    records.push_back(second);
    library->setRecords(records);
    EXPECT_EQ(runningVMs(*library).size(), 3u);  // paused, stopping and running
    EXPECT_EQ(vmCountLine(2, 1), "2 virtual machines \u00B7 1 running");
    const auto autoStart = autoStartVMs(*library);
    // The paused and the running VM remain, in records order; the template's auto-start flag has
    // no effect.
    ASSERT_EQ(autoStart.size(), 2u);
    EXPECT_EQ(autoStart[0].config.name, "VM 1");
    EXPECT_EQ(autoStart[1].config.name, "Beta");
}

TEST_F(Dashboard, StorageRootFallsBackToTheServicesRootThenADash)
{
    const std::filesystem::path home = "/home/someone";
    // With no location and no service root the two functions part: the text falls back to a dash,
    // the sampled path to the home folder.
    EXPECT_EQ(storageRootPath(*library), "-");
    EXPECT_EQ(samplingVolumePath(*library, home), home);
    CorvaneServiceStatus status;
    status.vmRoot = "/srv/vms";
    library->setServiceStatus(status);
    EXPECT_EQ(storageRootPath(*library), "/srv/vms");
    EXPECT_EQ(samplingVolumePath(*library, home), home);  // never the service's root

    StorageLocation first{idNumber(1), "First", "/Volumes/One"};
    StorageLocation second{idNumber(2), "Second", "/Volumes/Two"};
    library->setStorageLocations({first, second});
    // Any location outranks the service's root, and the first is used until a default is named.
    EXPECT_EQ(storageRootPath(*library), "/Volumes/One");
    library->setDefaultStorageLocationID(idNumber(2));
    EXPECT_EQ(storageRootPath(*library), "/Volumes/Two");
    EXPECT_EQ(samplingVolumePath(*library, home), "/Volumes/Two");
}

// Runs readHostFacts twice, first with nothing to read and then with files that name the model,
// chip and memory.
TEST_F(Dashboard, FactsFallBackToMacAndAppleSilicon)
{
    corvane::testing::TempDir root;
    // Neither folder exists yet, so the model and chip can't be found and the fallbacks show.
    hostinfo::host_resources_testing::setProcRoot(root.path() / "proc");
    hostinfo::host_statistics_testing::setSysRoot(root.path() / "sys");
    hostinfo::host_resources_testing::setProcessorCountOverride(8);
    platform::process_info_testing::setOperatingSystemVersionOverride("Linux Version 6.1.0");
    auto facts = readHostFacts();
    EXPECT_EQ(facts.modelIdentifier, "Mac");
    EXPECT_EQ(facts.chipName, "Apple Silicon");
    EXPECT_EQ(facts.coreCount, 8);
    EXPECT_EQ(facts.osVersion, "Linux 6.1.0");

    std::filesystem::create_directories(root.path() / "sys/class/dmi/id");
    std::filesystem::create_directories(root.path() / "proc");
    platform::writeFileAtomically(root.path() / "sys/class/dmi/id/product_name", "ThinkCentre M90q\n");
    platform::writeFileAtomically(root.path() / "proc/cpuinfo", "model name\t: Intel(R) Core(TM) i5\n");
    // 16777216 kB times 1024 is 2^34 bytes, the 16 GiB expected below.
    platform::writeFileAtomically(root.path() / "proc/meminfo", "MemTotal: 16777216 kB\n");
    facts = readHostFacts();
    EXPECT_EQ(facts.modelIdentifier, "ThinkCentre M90q");
    EXPECT_EQ(facts.chipName, "Intel(R) Core(TM) i5");
    EXPECT_EQ(facts.physicalMemoryBytes, 16 * GiB);
    // These overrides would otherwise outlive the test and change what later ones read. The facts
    // already taken are plain values and stay usable below.
    hostinfo::host_resources_testing::setProcRoot({});
    hostinfo::host_statistics_testing::setSysRoot({});
    hostinfo::host_resources_testing::setProcessorCountOverride(0);
    platform::process_info_testing::setOperatingSystemVersionOverride(std::nullopt);

    EXPECT_EQ(hostComputerName(std::nullopt), "This Mac");
    EXPECT_EQ(hostComputerName(std::string()), "This Mac");
    EXPECT_EQ(hostComputerName(std::string("build-07")), "build-07");
    EXPECT_EQ(hostSubtitle(facts, std::nullopt), "ThinkCentre M90q  \u00B7  Intel(R) Core(TM) i5  \u00B7  Linux 6.1.0");
    HostResourceSample sample;
    // 90061 s is one day, one hour, one minute and one second; the text stops at the hours.
    sample.uptime = 90061;
    EXPECT_EQ(hostSubtitle(facts, sample),
              "ThinkCentre M90q  \u00B7  Intel(R) Core(TM) i5  \u00B7  Linux 6.1.0  \u00B7  up 1d 1h");
}

// Builds a capture from the four figures that matter to these tests. It never sets a GPU figure,
// and the uptime and ticks are fixed.
HostResourceSample::Capture capture(std::optional<double> cpu, std::optional<std::uint64_t> memory,
                                    std::optional<std::uint64_t> total, std::optional<std::uint64_t> free)
{
    HostResourceSample::Capture value;
    value.sample.cpuBusyFraction = cpu;
    value.sample.memoryUsedBytes = memory;
    value.sample.volumeTotalBytes = total;
    value.sample.volumeFreeBytes = free;
    value.sample.uptime = 100;
    value.ticks = HostCPUTicks{1, 2, 3, 4};
    return value;
}

// Follows one sampling through an incomplete capture, a complete one, another incomplete one and
// then enough to fill the histories.
TEST(DashboardSampling, TheFirstCaptureShowsUntilACompleteOneReplacesIt)
{
    HostFacts facts;
    facts.coreCount = 8;
    facts.physicalMemoryBytes = 16 * GiB;
    DashboardSampling sampling;
    // Has no CPU share, but is stored because nothing was there before.
    sampling.apply(capture(std::nullopt, 4 * GiB, 100 * GiB, 25 * GiB), facts);
    ASSERT_TRUE(sampling.sample);
    EXPECT_TRUE(sampling.cpuTicks);
    auto cards = hostStatCards(facts, sampling);
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[0].title, "CPU");
    EXPECT_EQ(cards[0].caption, "8 cores");
    EXPECT_FALSE(cards[0].value);
    EXPECT_EQ(cards[1].value, "4.0 GB");
    EXPECT_EQ(cards[1].caption, "of 16.0 GB");
    EXPECT_DOUBLE_EQ(*cards[1].fraction, 0.25);
    EXPECT_FALSE(cards[2].value);  // no GPU figure here
    EXPECT_EQ(cards[2].caption, "host device");
    // 75 of 100 GiB are used.
    EXPECT_EQ(cards[3].value, "75%");
    EXPECT_EQ(cards[3].caption, "25 GB free");

    // Has a CPU share, so it replaces the first sample. Its memory figure exceeds the 16 GiB
    // installed on purpose.
    sampling.apply(capture(0.457, 20 * GiB, 100 * GiB, 25 * GiB), facts);
    cards = hostStatCards(facts, sampling);
    // 0.457 is cut to 45, not rounded to 46.
    EXPECT_EQ(cards[0].value, "45%");
    EXPECT_EQ(cards[1].fraction, 1.25);          // above 1 on the card
    EXPECT_EQ(sampling.memoryHistory.back(), 1);  // but 1 in the history

    // An incomplete capture after a complete one is not stored, yet its
    // figures extend the histories.
    sampling.apply(capture(std::nullopt, 8 * GiB, std::nullopt, std::nullopt), facts);
    EXPECT_EQ(*sampling.sample->cpuBusyFraction, 0.457);
    // All three captures had a memory figure, one had a CPU share and two had both volume figures,
    // which gives the lengths 3, 1 and 2.
    EXPECT_EQ(sampling.memoryHistory.size(), 3u);
    EXPECT_EQ(sampling.memoryHistory.back(), 0.5);
    EXPECT_EQ(sampling.cpuHistory.size(), 1u);
    EXPECT_EQ(sampling.storageHistory.size(), 2u);

    // Unlimited, the CPU history would now hold 32 entries and the storage history 33; both stop
    // at 30, the length the histories are held to.
    for (int i = 0; i < 31; ++i) sampling.apply(capture(0.1, 8 * GiB, 100 * GiB, 50 * GiB), facts);
    EXPECT_EQ(sampling.cpuHistory.size(), 30u);
    EXPECT_EQ(sampling.storageHistory.size(), 30u);
}

// 20 GiB free on a 10 GiB volume gives no used share, so the value and history stay empty, while
// the caption still reports the free figure as it came.
TEST(DashboardSampling, AVolumeFreeFigureAboveItsTotalGivesNoStorageValue)
{
    HostFacts facts;
    DashboardSampling sampling;
    sampling.apply(capture(std::nullopt, std::nullopt, 10 * GiB, 20 * GiB), facts);
    EXPECT_TRUE(sampling.storageHistory.empty());
    EXPECT_TRUE(sampling.memoryHistory.empty());
    const auto cards = hostStatCards(facts, sampling);
    EXPECT_FALSE(cards[3].value);
    EXPECT_EQ(cards[3].caption, "20 GB free");
    // Without any sample the cards keep their initial captions.
    DashboardSampling none;
    EXPECT_EQ(hostStatCards(facts, none)[3].caption, "VM volume");
    EXPECT_EQ(hostStatCards(facts, none)[1].caption, "of 0.0 GB");
}

TEST(Allocation, SumsOfRunningVMsAndEveryDisk)
{
    auto big = vm(1, S::running);
    big.config.cpuCount = 8;
    // Above the memory cap of 2^30 MB, as both disk sizes below are above the 16384 GB cap.
    big.config.memoryMB = 2000000000ull;
    big.config.diskSizeGB = 20000;
    DiskAttachment extra;
    extra.sizeGB = 30000;
    big.config.additionalDisks = {extra};
    auto suspended = vm(2, S::suspended);
    auto templ = vm(3, S::stopped);
    templ.config.isTemplate = true;
    const std::vector<LibraryRecord> records{big, suspended, templ};
    // Only the first VM is passed as running, so the vCPU and memory sums come from it alone.
    const auto sums = allocationSums(records, {big});
    EXPECT_EQ(sums.vcpus, 8);
    EXPECT_EQ(sums.memoryBytes, 1073741824ull * 1048576ull);
    // The two 64s are the default disks of the suspended VM and of the template, which both count.
    EXPECT_EQ(sums.diskBytes, (16384 + 16384 + 64 + 64) * GiB);

    HostFacts facts;
    facts.coreCount = 8;
    facts.physicalMemoryBytes = 16 * GiB;
    auto second = vm(4, S::running);
    second.config.cpuCount = 8;
    // Without a sample the volume's size is unknown, which the disk bar has to cope with.
    auto bars = allocationBars(allocationSums({big, second}, {big, second}), facts, std::nullopt);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].title, "vCPUs (running VMs)");
    EXPECT_EQ(bars[0].usedText, "16 of 8 cores");
    EXPECT_EQ(bars[0].fraction, 2);
    EXPECT_EQ(bars[2].fraction, 0);  // no sample: the provisioned size alone
    // 16384 + 16384 + 64 GB is 32832 GB, or 32.06 TB at 1024 GB each, shown as 32.1.
    EXPECT_EQ(bars[2].usedText, "32.1 TB");

    // Facts with no cores and no memory, to reach the divisors that are replaced by 1.
    HostFacts empty;
    bars = allocationBars({}, empty, std::nullopt);
    EXPECT_EQ(bars[0].usedText, "0 of 0 cores");
    EXPECT_EQ(bars[0].fraction, 0);
    EXPECT_EQ(bars[1].usedText, "0.0 GB of 0.0 GB");
    HostResourceSample sample;
    // A total that is present but 0 differs from a missing one: the text keeps its "of" part and
    // the fraction becomes the plain byte count.
    sample.volumeTotalBytes = 0;
    bars = allocationBars({1, GiB, 512 * GiB}, empty, sample);
    EXPECT_EQ(bars[0].fraction, 1);  // ÷ 1 for no cores
    EXPECT_EQ(bars[1].fraction, static_cast<double>(GiB));
    EXPECT_EQ(bars[2].fraction, static_cast<double>(512 * GiB));
    EXPECT_EQ(bars[2].usedText, "512 GB of 0 MB");
}

TEST_F(Dashboard, TilesCountStatesTemplatesSnapshotsAndNetworks)
{
    auto templ = vm(9, S::stopped);
    templ.config.isTemplate = true;
    auto running = vm(1, S::running);
    running.snapshots.resize(3);
    // The suspending VM belongs to none of the state tiles, and the stopped template is counted
    // under Templates alone.
    library->setRecords({running, vm(2, S::stopped), vm(3, S::suspended), vm(4, S::suspending), templ});
    HostNetworkSnapshot snapshot = library->networkSnapshot();
    // Of these nine kinds the first three count as networks; with the two custom ones below that
    // makes 5.
    for (const auto kind : {HostInterfaceKind::vlan, HostInterfaceKind::bridge, HostInterfaceKind::hostBridge,
                            HostInterfaceKind::ethernet, HostInterfaceKind::wifi, HostInterfaceKind::loopback,
                            HostInterfaceKind::vmenet, HostInterfaceKind::thunderbolt, HostInterfaceKind::other}) {
        HostInterface interface;
        interface.kind = kind;
        snapshot.interfaces.push_back(interface);
    }
    library->setNetworkSnapshot(snapshot);
    library->setCustomNetworks({CustomNetworkConfig{}, CustomNetworkConfig{}});
    const auto tiles = summaryTiles(*library);
    ASSERT_EQ(tiles.size(), 6u);
    const std::pair<const char*, const char*> expected[] = {
        {"VMs Running", "1"}, {"VMs Stopped", "1"}, {"VMs Suspended", "1"},
        {"Templates", "1"},   {"Snapshots", "3"},   {"Networks", "5"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(tiles[i].title, expected[i].first);
        // The title is printed on failure, so the tile at fault can be told apart within the loop.
        EXPECT_EQ(tiles[i].value, expected[i].second) << tiles[i].title;
    }
    // Checks one tint in the second row's first place and one in its last, to catch colours that
    // slipped out of step with their tiles.
    EXPECT_EQ(tiles[3].tint, ui::NamedColour::systemIndigo);
    EXPECT_EQ(tiles[5].tint, ui::NamedColour::systemTeal);
}

}  // namespace
}  // namespace corvane::app
