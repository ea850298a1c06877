/*
 * Checks the processor and memory answers against sysconf and against made-up meminfo files in a
 * temporary folder that takes the place of /proc.
 */
#include "platform/hostinfo/host_resources.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::hostinfo {
namespace {

class HostResources : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both overrides are process-wide, so without this reset they would leak into the next
        // test.
        host_resources_testing::setProcRoot({});
        host_resources_testing::setProcessorCountOverride(0);
    }
};

TEST_F(HostResources, ProcessorsAreThoseOnline)
{
    EXPECT_EQ(processorCount(), static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    host_resources_testing::setProcessorCountOverride(3);
    EXPECT_EQ(processorCount(), 3u);
}

TEST_F(HostResources, MemoryIsMemTotalInBytes)
{
    corvane::testing::TempDir root;
    // MemTotal stands between two other keys, so picking the first or last line would fail.
    platform::writeFileAtomically(root.path() / "meminfo",
                                  "MemFree:         1000 kB\nMemTotal:       16384000 kB\nMemAvailable: 9 kB\n");
    host_resources_testing::setProcRoot(root.path());
    EXPECT_EQ(physicalMemoryBytes(), 16384000ull * 1024);
}

TEST_F(HostResources, WithoutMeminfoThePageCountAnswers)
{
    corvane::testing::TempDir root;
    // The folder is still empty, so there is no meminfo to open. The second half covers a file
    // that opens but holds no number.
    host_resources_testing::setProcRoot(root.path());
    const auto expected = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(physicalMemoryBytes(), expected);
    platform::writeFileAtomically(root.path() / "meminfo", "MemTotal: garbage\n");
    EXPECT_EQ(physicalMemoryBytes(), expected);
}

TEST_F(HostResources, TheRealMachineHasMemory)
{
    // A low bound of 64 MiB: enough to catch a zero or a value left in KiB on small machines.
    EXPECT_GT(physicalMemoryBytes(), 64ull << 20);
}

}  // namespace
}  // namespace corvane::hostinfo
