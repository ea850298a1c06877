/*
 * Tests the sampler's arithmetic on fixed numbers and its process handling on a made-up process
 * tree. The fixture points the host readers at a temporary folder, and each test writes the
 * processes it needs there before it samples. The cache of service pids lives as long as the test
 * program, so an entry can carry over from one test to the next; pid 100 is the runner in several
 * of them, which works because a remembered pid is checked again before use.
 */
#include "app/library/resource_sampler.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/hostinfo/host_resources.h"
#include "platform/hostinfo/host_statistics.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// A folder standing in for /proc with a few processes.
class SamplerFixture : public ::testing::Test {
protected:
    void SetUp() override { hostinfo::host_resources_testing::setProcRoot(root.path()); }
    // The root is set through a free function and not held by the fixture, so it is reset here, or
    // later tests would read this one's folder.
    void TearDown() override { hostinfo::host_resources_testing::setProcRoot({}); }

    // Lays out what the tests need of one process: CPU ticks, resident memory, children,
    // executable and open files. A pid can be laid out once per test, since creating a link that
    // already exists throws.
    void process(pid_t pid, std::uint64_t ticks, std::uint64_t rssKiB, std::string exe,
                 std::vector<std::string> files = {}, std::string children = {})
    {
        const auto folder = root.path() / std::to_string(pid);
        fs::create_directories(folder / "fd");
        fs::create_directories(folder / "task" / std::to_string(pid));
        // The ticks land in the fourteenth field, the user time; system time and the children's
        // times stay 0, so the process's CPU time is exactly `ticks`.
        platform::writeFileAtomically(folder / "stat", std::to_string(pid) + " (p) S 1 1 1 0 -1 0 0 0 0 0 " +
                                                           std::to_string(ticks) + " 0 0 0 20 0 1 0 5 0 0\n");
        platform::writeFileAtomically(folder / "status", "VmRSS:\t" + std::to_string(rssKiB) + " kB\n");
        platform::writeFileAtomically(folder / "task" / std::to_string(pid) / "children", children);
        // The links' targets needn't exist: a symbolic link may dangle, and its text is what
        // matters here.
        fs::create_symlink(exe, folder / "exe");
        int fd = 3;
        for (const auto& file : files) fs::create_symlink(file, folder / "fd" / std::to_string(fd++));
    }
    std::uint64_t nanos(std::uint64_t ticks) const
    {
        // At 100 clock ticks a second, one tick is 10,000,000 ns.
        return ticks * (1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
    }

    corvane::testing::TempDir root;
    // Ends in kVirtualMachineServiceSuffix, which is what makes a process pass as a VM's service.
    const std::string runnerExe = "/opt/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
};

TEST(HostTicks, BusyShareOfTheTicksBetween)
{
    // Busy is 100 + 50 + 50 = 200 of 1000. The first case has 240 of 1130, so 40 of the 130 new
    // ticks were busy; the last adds 100 ticks, all busy.
    const HostCPUTicks before{100, 50, 800, 50};
    struct Case {
        HostCPUTicks now;
        std::optional<double> fraction;
    } cases[] = {
        {{130, 60, 890, 50}, 40.0 / 130.0},
        {{100, 50, 800, 50}, std::nullopt},  // the total did not grow
        {{90, 50, 800, 50}, std::nullopt},   // nor when it shrank
        {{200, 50, 800, 50}, 1.0},
    };
    for (const auto& c : cases) {
        const auto fraction = HostCPUTicks::busyFraction(before, c.now);
        ASSERT_EQ(fraction.has_value(), c.fraction.has_value());
        if (fraction) {
            EXPECT_DOUBLE_EQ(*fraction, *c.fraction);
        }
    }
}

TEST_F(SamplerFixture, TheFirstCaptureHasNoCPUFigureAndTheSecondHasOne)
{
    // The columns run user, nice, system, idle, unlike the struct's fields. Busy is 150 of 1000
    // here and 250 of 1150 in the second text, hence 100 / 150.
    platform::writeFileAtomically(root.path() / "stat", "cpu  100 0 50 850 0\n");
    platform::writeFileAtomically(root.path() / "meminfo", "MemTotal: 8000 kB\nMemAvailable: 2000 kB\n");
    auto first = HostResourceSample::capture(std::nullopt, root.path());
    EXPECT_FALSE(first.sample.cpuBusyFraction);
    ASSERT_TRUE(first.ticks);
    EXPECT_EQ(first.sample.memoryUsedBytes, 6000ull * 1024);
    EXPECT_FALSE(first.sample.gpuPercent);
    // The volume is the real one under the temporary folder, so its figures can only be tested for
    // presence.
    EXPECT_TRUE(first.sample.volumeTotalBytes);
    EXPECT_TRUE(first.sample.volumeFreeBytes);
    platform::writeFileAtomically(root.path() / "stat", "cpu  150 0 100 900 0\n");
    const auto second = HostResourceSample::capture(first.ticks, root.path());
    ASSERT_TRUE(second.sample.cpuBusyFraction);
    EXPECT_DOUBLE_EQ(*second.sample.cpuBusyFraction, 100.0 / 150.0);
    // The same counters again: no figure.
    EXPECT_FALSE(HostResourceSample::capture(second.ticks, root.path()).sample.cpuBusyFraction);
    // A volume that can't be queried leaves both volume figures absent.
    const auto lost = HostResourceSample::capture(second.ticks, root.path() / "no" / "such" / "volume");
    EXPECT_FALSE(lost.sample.volumeTotalBytes);
    EXPECT_FALSE(lost.sample.volumeFreeBytes);
    EXPECT_TRUE(lost.sample.memoryUsedBytes);
}

TEST_F(SamplerFixture, DescendantsInOrderDepthFirst)
{
    process(100, 0, 0, runnerExe, {}, "200 300");
    process(200, 0, 0, "/bin/sh", {}, "210");
    process(210, 0, 0, "/bin/sleep");
    process(300, 0, 0, "/bin/sh");
    // Both children come before the grandchild 210, although 210 belongs to the first of them.
    EXPECT_EQ(descendantProcessIDs(100), (std::vector<pid_t>{200, 300, 210}));
    EXPECT_TRUE(descendantProcessIDs(300).empty());
}

TEST_F(SamplerFixture, TheRunnerAndItsDescendantsAreCountedOnce)
{
    // The simulated machine runs inside the runner: the runner is its own
    // service process and must not count twice.
    process(100, 40, 1000, runnerExe, {"/VMs/Alpha.corvane/disk.img"}, "200");
    process(200, 10, 24, "/bin/sh");
    const auto sample = VMProcessSample::capture(100, "/VMs/Alpha.corvane");
    ASSERT_TRUE(sample);
    // 40 + 10 ticks, and below 1000 + 24 KiB, which is exactly 1 MiB. Counting the runner twice
    // would give 90 ticks.
    EXPECT_EQ(sample->cpuTimeNS, nanos(50));
    EXPECT_EQ(sample->footprintBytes, 1024ull * 1024);
    // The capture above has remembered pid 100, and the trailing slash leads to the same folder
    // prefix.
    EXPECT_EQ(virtualMachineProcessID(100, "/VMs/Alpha.corvane/"), 100);
    EXPECT_FALSE(VMProcessSample::capture(999, "/VMs/Alpha.corvane"));
}

TEST_F(SamplerFixture, ServiceProcessesAreMatchedByFilesInsideTheBundle)
{
    process(100, 1, 1, "/bin/launcher");
    process(300, 5, 1, runnerExe, {"/VMs/Alpha2.corvane/disk.img"});
    process(400, 7, 1, runnerExe, {"/dev/null", "/VMs/Alpha.corvane/disk.img"});
    EXPECT_EQ(findVirtualMachineProcess("/VMs/Alpha.corvane"), 400);
    EXPECT_EQ(findVirtualMachineProcess("/VMs/Alpha2.corvane/"), 300);
    EXPECT_FALSE(findVirtualMachineProcess("/VMs/Beta.corvane"));
    const auto sample = VMProcessSample::capture(100, "/VMs/Alpha.corvane");
    ASSERT_TRUE(sample);
    // The launcher's 1 tick plus the 7 of pid 400; pid 300 has its disk in the sibling bundle and
    // adds nothing.
    EXPECT_EQ(sample->cpuTimeNS, nanos(8));

    // A remembered process that no longer qualifies is searched for again.
    EXPECT_EQ(virtualMachineProcessID(100, "/VMs/Alpha.corvane"), 400);
    fs::remove_all(root.path() / "400");
    // The remembered 400 fails the check, the search finds no other, and the entry is dropped.
    EXPECT_FALSE(virtualMachineProcessID(100, "/VMs/Alpha.corvane"));
    process(500, 1, 1, runnerExe, {"/VMs/Alpha.corvane/disk.img"});
    EXPECT_EQ(virtualMachineProcessID(100, "/VMs/Alpha.corvane"), 500);
}

TEST_F(SamplerFixture, SavedStateCountsTheBlocksItTakes)
{
    const auto bundle = root.path() / "Alpha.corvane";
    fs::create_directories(bundle);
    EXPECT_FALSE(savedStateSize(bundle));
    {
        // Leaves a hole between the first 10000 bytes and the one at 32 MiB. The inner scope
        // closes the stream, so everything is written out before the size is taken.
        std::ofstream out(bundle / "state.vzsave");
        out << std::string(10000, 'x');
        out.seekp(32 << 20);
        out << 'y';
    }
    const auto size = savedStateSize(bundle);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size % 512, 0);
    EXPECT_GE(*size, 10000);
    // The file's length is 32 MiB + 1, so a smaller figure shows that allocated blocks are counted
    // and not the length.
    EXPECT_LT(*size, 32 << 20);
}

TEST(HostNames, SystemNamesMapToTheFirmwareAndProcessor)
{
    // Both sides come from the same machine, so the test holds whatever the model is, even when
    // there is none.
    EXPECT_EQ(sysctlString("hw.model"), hostinfo::hardwareModel());
    EXPECT_EQ(sysctlString("machdep.cpu.brand_string"), hostinfo::processorBrand());
    EXPECT_FALSE(sysctlString("kern.nothing"));
    EXPECT_FALSE(hostGPUUtilization());
}

TEST(History, ClampsAndKeepsTheLastThirty)
{
    std::vector<double> history;
    appendHistorySample(history, -0.4);
    appendHistorySample(history, 1.3);
    appendHistorySample(history, std::nan(""));
    appendHistorySample(history, 0.25);
    EXPECT_EQ(history, (std::vector<double>{0, 1, 0, 0.25}));
    for (int i = 0; i < 40; ++i) appendHistorySample(history, i / 100.0);
    ASSERT_EQ(history.size(), 30u);
    // Of 44 values in all, the first 14 go: the four above and 0.00 to 0.09.
    EXPECT_DOUBLE_EQ(history.front(), 0.10);
    EXPECT_DOUBLE_EQ(history.back(), 0.39);
}

}  // namespace
}  // namespace corvane::app
