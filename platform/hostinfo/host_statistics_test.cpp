/*
 * Checks the host readers against small /proc and /sys trees written into a temporary folder, so
 * that exact figures can be expected. The fixture points both roots at that folder before a test
 * and puts the real ones back afterwards. Some tests rewrite a file and ask again, so an answer
 * kept from the first call would fail them. The last test turns to the real machine, where little
 * more than the presence of a figure can be expected.
 */
#include "platform/hostinfo/host_statistics.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/hostinfo/host_resources.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::hostinfo {
namespace {

namespace fs = std::filesystem;

class HostStatistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_resources_testing::setProcRoot(root.path() / "proc");
        host_statistics_testing::setSysRoot(root.path() / "sys");
    }
    // The roots and overrides outlive the fixture object. This also runs after a failed assertion,
    // so no test inherits another's folder or fixed uptime.
    void TearDown() override
    {
        host_resources_testing::setProcRoot({});
        host_statistics_testing::setSysRoot({});
        host_statistics_testing::setUptimeOverride(std::nullopt);
        host_statistics_testing::setComputerNameOverride(std::nullopt);
    }
    void write(const fs::path& relative, std::string_view text)
    {
        fs::create_directories((root.path() / relative).parent_path());
        platform::writeFileAtomically(root.path() / relative, text);
    }
    // The target needn't exist: the tests look only at the name the link holds.
    void link(const fs::path& relative, const fs::path& target)
    {
        fs::create_directories((root.path() / relative).parent_path());
        fs::create_symlink(target, root.path() / relative);
    }
    corvane::testing::TempDir root;
};

TEST_F(HostStatistics, NamesComeFromFirmwareAndCpuinfo)
{
    EXPECT_EQ(hardwareModel(), std::nullopt);
    EXPECT_EQ(processorBrand(), std::nullopt);
    write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
    write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n\n"
                          "processor\t: 1\nmodel name\t: AMD EPYC 7B13\n");
    EXPECT_EQ(hardwareModel(), "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(processorBrand(), "AMD EPYC 7B13");
    write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n\nModel\t: Raspberry Pi 4 Model B\n");
    EXPECT_EQ(processorBrand(), "Raspberry Pi 4 Model B");
    // A name of blanks alone counts as no name.
    write("sys/class/dmi/id/product_name", "  \n");
    EXPECT_EQ(hardwareModel(), std::nullopt);
}

TEST_F(HostStatistics, TicksAreUserNiceSystemIdleOfTheCpuLine)
{
    EXPECT_EQ(cpuTickCounters(), std::nullopt);
    // The kernel's order is user, nice, system, idle, the struct's is user, system, idle, nice, so
    // 100 7 50 900 becomes {100, 50, 900, 7}. The cpu0 line must not be added in.
    write("proc/stat", "cpu  100 7 50 900 3 0 1 0 0 0\ncpu0 50 3 25 450 1 0 0 0 0 0\nintr 1\n");
    EXPECT_EQ(cpuTickCounters(), (CPUTickCounters{100, 50, 900, 7}));
    write("proc/stat", "cpu  100 7\n");
    EXPECT_EQ(cpuTickCounters(), std::nullopt);
}

TEST_F(HostStatistics, MemoryInUseIsTotalLessAvailable)
{
    // 16000 less 6000 leaves 10000 kB; a reader that took MemFree would give 15900.
    write("proc/meminfo", "MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:   6000 kB\n");
    EXPECT_EQ(memoryUsedBytes(), 10000ull * 1024);
    write("proc/meminfo", "MemTotal:       16000 kB\n");
    EXPECT_EQ(memoryUsedBytes(), std::nullopt);
}

TEST_F(HostStatistics, ProcessesTheirUsageChildrenExecutablesAndFiles)
{
    // 30 user and 20 system ticks make 50. At 100 ticks a second each is 10,000,000 ns, so
    // 500,000,000 ns would be expected.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // The command name holds a blank and a parenthesis.
    write("proc/100/stat", "100 (Corvane (VM) Runner) S 1 100 100 0 -1 4194304 1 0 0 0 30 20 0 0 20 0 4 0 5 0 0\n");
    write("proc/100/status", "Name:\tCorvaneVMRunner\nVmRSS:\t  2048 kB\n");
    write("proc/100/task/100/children", "102 101 ");
    // The child of a second thread follows those of the first, and 102 stays ahead of 101: the
    // result isn't sorted.
    write("proc/100/task/105/children", "103");
    link("proc/100/exe", "/opt/Corvane.app/Contents/MacOS/CorvaneVMRunner");
    link("proc/100/fd/10", "/VMs/Alpha.corvane/disk.img");
    // Descriptor 2 must come before 10, which a sort by text would put first.
    link("proc/100/fd/2", "/dev/null");
    write("proc/101/stat", "101 (sh) S 100 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 9 0 0\n");
    write("proc/self/stat", "not a pid folder");

    const auto usage = processUsage(100);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->cpuTimeNS, 50ull * (1'000'000'000ull / static_cast<std::uint64_t>(ticks)));
    EXPECT_EQ(usage->residentBytes, 2048ull * 1024);
    EXPECT_EQ(processUsage(999), std::nullopt);
    EXPECT_EQ(childProcessIDs(100), (std::vector<pid_t>{102, 101, 103}));
    EXPECT_TRUE(childProcessIDs(101).empty());
    EXPECT_EQ(allProcessIDs(), (std::vector<pid_t>{100, 101}));
    EXPECT_EQ(executablePath(100), "/opt/Corvane.app/Contents/MacOS/CorvaneVMRunner");
    EXPECT_EQ(executablePath(101), std::nullopt);
    EXPECT_EQ(openFilePaths(100), (std::vector<std::string>{"/dev/null", "/VMs/Alpha.corvane/disk.img"}));
}

TEST_F(HostStatistics, InterfaceCountersAndAllocatedSizes)
{
    write("sys/class/net/eth0/statistics/rx_bytes", "5000\n");
    write("sys/class/net/eth0/statistics/tx_bytes", "7000\n");
    // With no tx_bytes beside it, lo must be left out of the result.
    write("sys/class/net/lo/statistics/rx_bytes", "1\n");
    const auto counters = interfaceByteCounters();
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters.at("eth0"), (std::pair<std::uint64_t, std::uint64_t>{5000, 7000}));

    const auto sparse = root.path() / "sparse.img";
    {
        std::ofstream out(sparse);
        // Seeking past the end leaves a hole: the file is 64 MiB and one byte long but takes up
        // little space, provided the file system keeps holes.
        out.seekp(64 << 20);
        out << 'x';
    }
    const auto allocated = allocatedSize(sparse);
    ASSERT_TRUE(allocated);
    EXPECT_LT(*allocated, 1 << 20);
    EXPECT_EQ(*allocated % 512, 0);
    EXPECT_EQ(allocatedSize(root.path() / "missing"), std::nullopt);
}

TEST_F(HostStatistics, TheRealMachineAnswers)
{
    host_resources_testing::setProcRoot({});
    host_statistics_testing::setSysRoot({});
    EXPECT_TRUE(cpuTickCounters());
    EXPECT_TRUE(memoryUsedBytes());
    EXPECT_GT(systemUptime(), 0);
    EXPECT_TRUE(processUsage(::getpid()));
    host_statistics_testing::setUptimeOverride(3700);
    EXPECT_EQ(systemUptime(), 3700);
    // The outer optional is set and the inner one empty, which fixes the answer to "no name"; a
    // plain nullopt would bring the real name back.
    host_statistics_testing::setComputerNameOverride(std::optional<std::string>{});
    EXPECT_EQ(computerName(), std::nullopt);
}

}  // namespace
}  // namespace corvane::hostinfo
