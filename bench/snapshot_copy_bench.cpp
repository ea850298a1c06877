// The service's capture of a stopped VM whose boot disk is a 64 GiB sparse
// file holding a little data, beside `cp --reflink=auto` of the same disk.
// Prints for each: seconds, bytes written by the copy and bytes allocated to
// the result, and the capture's time as a ratio to cp's (the target is at
// most 1.5); also the snapshot's sizeBytes beside the bytes allocated to
// its files (meta.json, written after the size is taken, aside). The results of each run are removed before the next.
//
//   corvane_snapshot_copy_bench [GiB of data, default 2] [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_home.h"
#include "bench/disk_bench.h"
#include "models/config/vm_config.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "service/snapshots/snapshot_store.h"

namespace {

namespace fs = std::filesystem;
namespace platform = corvane::platform;
using namespace corvane::bench;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kDiskBytes = 64 * kGiB;
constexpr std::uint64_t kChunk = 32ull * 1024 * 1024;

double toGiB(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

}  // namespace

int main(int argc, char** argv) {
    const double dataGiB = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto dataBytes = static_cast<std::uint64_t>(dataGiB * static_cast<double>(kGiB));

    const fs::path root = corvane::bench::environment().root;
    const fs::path bundle = root / "VMs" / "Bench.corvane";
    fs::create_directories(bundle);
    corvane::VMConfig config;
    config.id = corvane::UUID::random();
    config.name = "Bench";
    config.diskSizeGB = kDiskBytes / kGiB;
    platform::writeFileAtomically(bundle / "config.json", corvane::writeVMConfigJSON(config));
    const fs::path disk = bundle / "disk.img";
    std::printf("writing a %.0f GiB sparse disk holding %.2f GiB in %s\n", toGiB(kDiskBytes), dataGiB,
                root.c_str());
    makeSparseDisk(disk, kDiskBytes, dataBytes, kChunk);
    const std::uint64_t diskAllocated = platform::allocatedSize(disk);

    corvane::service::ServiceSnapshotStore store;
    const corvane::service::LibraryItem item{config, bundle};
    std::vector<double> captureSeconds;
    std::vector<double> copySeconds;
    std::uint64_t captureWritten = 0;
    std::uint64_t captureAllocated = 0;
    std::uint64_t copyAllocated = 0;
    bool sizeMatches = true;
    std::uint64_t sizeBytes = 0;
    std::uint64_t countedBytes = 0;
    for (int run = 0; run < runs; ++run) {
        std::error_code ignored;
        fs::remove_all(bundle / "snapshots", ignored);
        fs::remove(root / "cp-copy.img", ignored);
        ::sync();

        const std::string id = corvane::UUID::random().string();
        const std::uint64_t before = platform::file_copy_testing::bytesWritten();
        Clock::time_point start = Clock::now();
        const auto snapshot = store.capture(item, "Run " + std::to_string(run), "", false, id);
        ::sync();
        captureSeconds.push_back(secondsSince(start));
        captureWritten = platform::file_copy_testing::bytesWritten() - before;
        const fs::path folder = bundle / "snapshots" / id;
        captureAllocated = platform::allocatedSize(folder / "disk.img");
        sizeBytes = snapshot.sizeBytes;
        // meta.json is written after the size is taken, so it isn't counted.
        const std::uint64_t counted = platform::allocatedSize(folder) - platform::allocatedSize(folder / "meta.json");
        sizeMatches = sizeMatches && snapshot.sizeBytes == counted;
        countedBytes = counted;

        start = Clock::now();
        if (runCopyTool(disk, root / "cp-copy.img") != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        ::sync();
        copySeconds.push_back(secondsSince(start));
        copyAllocated = platform::allocatedSize(root / "cp-copy.img");
    }

    const double capture = median(captureSeconds);
    const double copy = median(copySeconds);
    std::printf("source disk: %.2f GiB allocated of %.0f GiB\n", toGiB(diskAllocated), toGiB(kDiskBytes));
    std::printf("capture:          %7.3f s (median of %d), wrote %.2f GiB, disk copy allocates %.2f GiB\n", capture,
                runs, toGiB(captureWritten), toGiB(captureAllocated));
    std::printf("cp --reflink=auto %7.3f s (median of %d), copy allocates %.2f GiB\n", copy, runs,
                toGiB(copyAllocated));
    std::printf("capture / cp time ratio: %.2f (target: at most 1.5)\n", copy > 0 ? capture / copy : 0.0);
    // The file system may allocate a file's extent index only when it writes
    // the file back, after the capture measured it: a few KiB at most.
    std::printf("sizeBytes %llu; now allocated to the snapshot's files (meta.json aside): %llu%s\n",
                static_cast<unsigned long long>(sizeBytes), static_cast<unsigned long long>(countedBytes),
                sizeMatches ? " (equal)" : "");
    return 0;
}
