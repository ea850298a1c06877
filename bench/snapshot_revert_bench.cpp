// The service's revert of a stopped VM to a snapshot whose boot disk is a
// 4 GiB sparse file holding 512 MiB, beside `cp --reflink=auto` of that disk.
// Prints for each: seconds, the bytes the revert's copies wrote (all of them
// before the journal exists, and how many after it), and the bytes
// allocated to the restored disk and to cp's copy; then the time ratio (the
// target is at most 1.2). The bundle's own disk is replaced on every run.
// The revert's figure ends with its answer (and a sync); the removal of the
// disk it replaced, which the service runs after the answer, is timed on
// its own and not counted.
//
//   corvane_snapshot_revert_bench [MiB of data, default 512] [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "bench/bench_home.h"
#include "bench/disk_bench.h"
#include "models/config/vm_config.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "service/core/library_scan.h"
#include "service/snapshots/snapshot_store.h"

namespace {

namespace fs = std::filesystem;
namespace platform = corvane::platform;
using namespace corvane::bench;

constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kDiskBytes = 4 * kGiB;
constexpr std::uint64_t kChunk = 16 * kMiB;

double toMiB(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

}  // namespace

int main(int argc, char** argv) {
    const double dataMiB = argc > 1 ? std::atof(argv[1]) : 512.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto dataBytes = static_cast<std::uint64_t>(dataMiB * static_cast<double>(kMiB));

    const fs::path root = corvane::bench::environment().root;
    const fs::path bundle = root / "VMs" / "Bench.corvane";
    const std::string snapshotID = corvane::UUID::random().string();
    const fs::path snapshotFolder = bundle / "snapshots" / snapshotID;
    fs::create_directories(snapshotFolder);

    corvane::VMConfig config;
    config.id = corvane::UUID::random();
    config.name = "Bench";
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = kDiskBytes / kGiB;
    config.macAddress = "52:54:00:00:00:01";
    const std::string configText = corvane::writeVMConfigJSON(config);
    platform::writeFileAtomically(bundle / "config.json", configText);

    std::printf("writing two %.0f GiB sparse disks holding %.0f MiB each in %s\n",
                static_cast<double>(kDiskBytes) / static_cast<double>(kGiB), dataMiB, root.c_str());
    makeSparseDisk(snapshotFolder / "disk.img", kDiskBytes, dataBytes, kChunk, 3);
    corvane::Json meta = {{"id", snapshotID}, {"vmID", config.id.string()}, {"name", "Bench snapshot"},
                          {"createdAt", "2026-01-01T00:00:00.000Z"}, {"includesMemoryState", false},
                          {"capturedConfig", corvane::parseJSON(configText)}};
    platform::writeFileAtomically(snapshotFolder / "meta.json", corvane::writeJSON(meta, corvane::JSONStyle::pretty));
    const auto snapshot = corvane::fromJSON<corvane::service::ServiceSnapshot>(meta);

    corvane::service::VMItem item;
    item.bundleURL = bundle;
    item.configURL = bundle / "config.json";
    item.config = corvane::readVMConfigJSON(configText);
    item.document = std::make_shared<corvane::Json>(corvane::parseJSON(configText));

    corvane::service::ServiceSnapshotStore store;
    std::uint64_t writtenAtJournal = 0;
    store.injectFault = [&](std::string_view) {
        // The first hook runs once the journal exists.
        if (writtenAtJournal == 0) writtenAtJournal = platform::file_copy_testing::bytesWritten();
    };

    // The replaced disk is removed after the revert has answered (in the
    // service on the global queue): here after the timing, so that it
    // doesn't run beside cp, and timed on its own.
    std::vector<fs::path> replaced;
    store.removeLater = [&replaced](const fs::path& folder) { replaced.push_back(folder); };
    std::vector<double> removalSeconds;

    std::vector<double> revertSeconds;
    std::vector<double> copySeconds;
    std::vector<double> stagingSeconds;  // up to the journal: the copies and their flush
    std::vector<double> swapSeconds;     // from the journal to the end, with the final sync
    std::uint64_t revertWritten = 0;
    std::uint64_t writtenAfterJournal = 0;
    std::uint64_t restoredAllocated = 0;
    std::uint64_t copyAllocated = 0;
    for (int run = 0; run < runs; ++run) {
        std::error_code ignored;
        makeSparseDisk(bundle / "disk.img", kDiskBytes, dataBytes, kChunk, 5);
        fs::remove(root / "cp-copy.img", ignored);
        ::sync();

        const std::uint64_t before = platform::file_copy_testing::bytesWritten();
        writtenAtJournal = 0;
        Clock::time_point start = Clock::now();
        Clock::time_point swapStart = start;
        store.revert(snapshot, item, [&](double, const std::string& text) {
            if (text == "Swapping files into place") swapStart = Clock::now();
        });
        ::sync();
        revertSeconds.push_back(secondsSince(start));
        stagingSeconds.push_back(std::chrono::duration<double>(swapStart - start).count());
        swapSeconds.push_back(secondsSince(swapStart));
        const std::uint64_t after = platform::file_copy_testing::bytesWritten();
        revertWritten = after - before;
        writtenAfterJournal = writtenAtJournal == 0 ? 0 : after - writtenAtJournal;
        restoredAllocated = platform::allocatedSize(bundle / "disk.img");

        start = Clock::now();
        for (const auto& folder : replaced) fs::remove_all(folder, ignored);
        replaced.clear();
        ::sync();
        removalSeconds.push_back(secondsSince(start));

        start = Clock::now();
        if (runCopyTool(snapshotFolder / "disk.img", root / "cp-copy.img") != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        ::sync();
        copySeconds.push_back(secondsSince(start));
        copyAllocated = platform::allocatedSize(root / "cp-copy.img");
    }

    const double revert = median(revertSeconds);
    const double copy = median(copySeconds);
    std::printf("snapshot disk: %.1f MiB allocated of %.0f GiB\n",
                toMiB(platform::allocatedSize(snapshotFolder / "disk.img")),
                static_cast<double>(kDiskBytes) / static_cast<double>(kGiB));
    std::printf("revert:            %7.3f s (median of %d), copies wrote %.1f MiB (%.1f MiB after the journal), "
                "restored disk allocates %.1f MiB\n",
                revert, runs, toMiB(revertWritten), toMiB(writtenAfterJournal), toMiB(restoredAllocated));
    std::printf("  staging (copies, flush, journal) %.3f s; swap, commit and clean-up %.3f s (medians)\n",
                median(stagingSeconds), median(swapSeconds));
    std::printf("  the replaced disk's removal after the answer %.3f s (median, not counted)\n",
                median(removalSeconds));
    std::printf("cp --reflink=auto  %7.3f s (median of %d), copy allocates %.1f MiB\n", copy, runs,
                toMiB(copyAllocated));
    std::printf("ratio revert/cp time: %.2f (target: at most 1.2)\n", copy > 0 ? revert / copy : 0.0);
    std::printf("ratio written/restored allocated: %.3f\n",
                restoredAllocated > 0 ? static_cast<double>(revertWritten) / static_cast<double>(restoredAllocated)
                                      : 0.0);
    return 0;
}
