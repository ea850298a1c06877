// The library's copies measured in one run, each beside what it is held to
// (medians of three, every copy timed until its data is on storage, see
// disk_bench.h):
// - cloneVM of a VM whose raw 64 GiB disk holds 2 GiB (`--data-mib N` for
//   another amount) beside `cp --reflink=auto` of that disk: the time ratio
//   (target at most 1.1) and the bytes each copy allocates (target: equal);
// - linkedCloneVM of a VM with a 64 GiB ASIF disk holding 512 MiB beside
//   one of a 1 GiB disk: the time ratio (target about 1, the fork copies no
//   data);
// - flattenDisk of a linked clone reading that 64 GiB disk beside
//   `cp --reflink=auto` of the clone's layer files, the same data in the
//   same files (target at most 1.5, allocated bytes equal), and the MiB its
//   task-history entry says it wrote (target 512).
// Prints the file system of the benchmark's folder too.
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_home.h"
#include "bench/disk_bench.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "service/core/operation_store.h"
#include "service/core/shared_handler_routines.h"
#include "service/library/clones.h"
#include "service/library/library_context.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// The flattened and forked disks' data; the cloned disk's is an option.
constexpr std::uint64_t kLayeredData = 512 * kMiB;

double toMiB(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

std::string fileSystemOf(const fs::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x01021994: return "tmpfs";
    case 0x2FC12FC1: return "zfs";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(info.f_type));
        return text;
    }
    }
}

fs::path putVM(const fs::path& root, const std::string& name, DiskFormat format) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.os = OSKind::linux;
    config.diskFormat = format;
    const fs::path bundle = root / config.bundleName();
    fs::create_directories(bundle);
    platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
    return bundle;
}

// An ASIF disk of `size` holding `data` bytes spread evenly over it.
void makeASIFDisk(const fs::path& file, std::uint64_t size, std::uint64_t data) {
    auto image = platform::DiskImage::create(file, size / 4096, 4096);
    std::mt19937_64 generator(7);
    std::vector<std::uint8_t> chunk(kMiB);
    const std::uint64_t chunks = data / kMiB;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        for (auto& byte : chunk) byte = static_cast<std::uint8_t>(generator() | 1);
        image->write(i * (size / chunks) / kMiB * kMiB, chunk);
    }
    image->flush();
}

// The source's overlay counts as written, so the next fork seals again.
void markRun(const fs::path& bundle) {
    Json document = parseJSON(platform::readFile(bundle / "config.json"));
    if (document.contains("bootDiskLayers")) document["bootDiskLayers"].erase("overlayUntouched");
    platform::writeFileAtomically(bundle / "config.json", writeJSON(document));
}

double forkMedian(const service::LibraryContext& context, const fs::path& bundle, const std::string& name) {
    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) {
        markRun(bundle);
        ::sync();
        const auto start = Clock::now();
        const auto reply = service::handleLinkedCloneVM(context, name, name + " fork", std::nullopt);
        seconds.push_back(secondsSince(start));
        std::error_code ignored;
        fs::remove_all(*reply.bundlePath, ignored);
    }
    return median(seconds);
}

// The cloned disk's data: 2 GiB, or `--data-mib N`.
std::uint64_t clonedDataBytes(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--data-mib") == 0) return std::strtoull(argv[i + 1], nullptr, 10) * kMiB;
    return 2 * kGiB;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t clonedData = clonedDataBytes(argc, argv);
    if (clonedData == 0) {
        std::fprintf(stderr, "usage: corvane_clone_bench [--data-mib N]\n");
        return 2;
    }
    const fs::path home = environment().root;
    platform::setToolOverride("/usr/sbin/diskutil", CORVANE_BUILT_DISKUTIL);
    const fs::path root = StorageLocationStore::defaultLocationURL();
    fs::create_directories(root);
    service::OperationStore operations;
    std::string detail = "?";
    operations.setOnChange([&detail](const DurableOperationRecord& record) {
        if (record.kind == DurableOperationKind::storageChange && record.detail) detail = *record.detail;
    });
    service::LibraryContext context = service::LibraryContext::standard(&operations);
    context.liveRunner = [](const std::string&) { return std::optional<service::RunnerRecord>{}; };
    context.installInProgress = [](const std::string&) { return false; };
    std::printf("file system of %s: %s\n", home.c_str(), fileSystemOf(home).c_str());

    // Full clone beside cp.
    const fs::path raw = putVM(root, "Raw", DiskFormat::raw);
    makeSparseDisk(raw / "disk.img", 64 * kGiB, clonedData, 32 * kMiB);
    const std::uint64_t sourceAllocated = platform::allocatedSize(raw / "disk.img");
    std::printf("source disk.img: 64 GiB, %.1f MiB allocated\n", toMiB(sourceAllocated));
    printBesideCopyTool("cloneVM", 1.1, [&] {
        CopyRun run;
        std::optional<std::string> bundle;
        run.ours = storedSeconds([&] {
            bundle = service::handleCloneVM(context, "Raw", "Raw copy", std::nullopt, false, std::nullopt).bundlePath;
            return std::vector<fs::path>{*bundle};
        });
        run.oursAllocated = platform::allocatedSize(fs::path(*bundle) / "disk.img");
        std::error_code ignored;
        fs::remove_all(*bundle, ignored);
        run.tool = copyToolRun({raw / "disk.img"}, home / "cp-copies", run.toolAllocated);
        return run;
    });
    std::optional<std::string> measuredClone;
    printBytesWritten("cloneVM of the 64 GiB raw disk", clonedData, [&] {
        measuredClone =
            service::handleCloneVM(context, "Raw", "Raw copy", std::nullopt, false, std::nullopt).bundlePath;
    });
    if (measuredClone) {
        std::error_code ignored;
        fs::remove_all(*measuredClone, ignored);
    }
    {
        std::error_code ignored;
        fs::remove_all(raw, ignored);
    }

    // Forks of a large and a small disk.
    const fs::path large = putVM(root, "Large", DiskFormat::asif);
    makeASIFDisk(large / "disk.asif", 64 * kGiB, kLayeredData);
    const fs::path small = putVM(root, "Small", DiskFormat::asif);
    makeASIFDisk(small / "disk.asif", kGiB, kLayeredData);
    const double forkLarge = forkMedian(context, large, "Large");
    const double forkSmall = forkMedian(context, small, "Small");
    std::printf("linkedCloneVM 64 GiB holding 512 MiB: %.4f s; 1 GiB holding 512 MiB: %.4f s\n", forkLarge, forkSmall);
    std::printf("fork time ratio (64 GiB / 1 GiB): %.2f (target: about 1)\n",
                forkSmall > 0 ? forkLarge / forkSmall : 0.0);

    // Flattens of clones reading the large disk (its base and the overlays
    // the forks sealed; each clone's own overlay is empty), each beside cp
    // of that clone's layer files, copied before the flatten removes its own.
    int forks = 0;
    const auto forkToFlatten = [&] {
        const std::string name = "Flat " + std::to_string(++forks);
        const auto fork = service::handleLinkedCloneVM(context, "Large", name, std::nullopt);
        const auto layers = service::bootDiskLayerURLs(context.resolve(*fork.vmID).libraryItem(),
                                                       service::libraryScanOf(context));
        return std::tuple{*fork.vmID, fs::path(*fork.bundlePath), layers};
    };
    {
        const auto [vmID, bundle, layers] = forkToFlatten();
        std::printf("flattened stack: 64 GiB holding 512 MiB in %zu layer files, %.1f MiB allocated\n",
                    layers.size(), toMiB(allocatedBytes(layers)));
        std::error_code ignored;
        fs::remove_all(bundle, ignored);
    }
    printBesideCopyTool("flattenDisk", 1.5, [&] {
        // Named references, not a structured binding: clang 14 can't capture bindings in a lambda.
        const auto fork = forkToFlatten();
        const std::string& vmID = std::get<0>(fork);
        const fs::path& bundle = std::get<1>(fork);
        const auto& layers = std::get<2>(fork);
        CopyRun run;
        run.tool = copyToolRun(layers, home / "cp-copies", run.toolAllocated);
        run.ours = storedSeconds([&] {
            service::handleFlattenDisk(context, vmID, nullptr);
            return std::vector<fs::path>{bundle / "disk.asif"};
        });
        run.oursAllocated = platform::allocatedSize(bundle / "disk.asif");
        std::error_code ignored;
        fs::remove_all(bundle, ignored);
        return run;
    });
    const std::string lastFork = std::get<0>(forkToFlatten());
    printBytesWritten("flattenDisk of the 64 GiB stack", kLayeredData,
                      [&] { service::handleFlattenDisk(context, lastFork, nullptr); });
    std::printf("flattenDisk's report: \"%s\" (target: 512 MiB of data)\n", detail.c_str());
    return 0;
}
