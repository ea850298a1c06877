// The library's copies measured in one run:
// - cloneVM of a VM whose raw 64 GiB disk holds 512 MiB beside
//   `cp --reflink=auto` of that disk: the time ratio (target at most 1.5)
//   and the bytes each copy allocates beside the source's;
// - linkedCloneVM of a VM with a 64 GiB ASIF disk holding 512 MiB beside
//   one of a 1 GiB disk: the time ratio (target about 1, the fork copies no
//   data);
// - flattenDisk of a linked clone reading that 64 GiB disk: its time, the
//   MiB its task-history entry says it wrote (target about 512) and the
//   bytes its new disk allocates.
// Prints the file system of the benchmark's folder too. Medians of three.
#include <sys/statfs.h>

#include <cstdio>
#include <random>
#include <string>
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
#include "service/library/clones.h"
#include "service/library/library_context.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kData = 512 * kMiB;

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

}  // namespace

int main() {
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
    makeSparseDisk(raw / "disk.img", 64 * kGiB, kData, 32 * kMiB);
    const std::uint64_t sourceAllocated = platform::allocatedSize(raw / "disk.img");
    std::vector<double> cloneSeconds, copySeconds;
    std::uint64_t cloneAllocated = 0, copyAllocated = 0;
    for (int run = 0; run < 3; ++run) {
        ::sync();
        auto start = Clock::now();
        const auto reply = service::handleCloneVM(context, "Raw", "Raw copy", std::nullopt, false, std::nullopt);
        ::sync();
        cloneSeconds.push_back(secondsSince(start));
        cloneAllocated = platform::allocatedSize(fs::path(*reply.bundlePath) / "disk.img");
        std::error_code ignored;
        fs::remove_all(*reply.bundlePath, ignored);

        start = Clock::now();
        if (runCopyTool(raw / "disk.img", home / "cp-copy.img") != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        ::sync();
        copySeconds.push_back(secondsSince(start));
        copyAllocated = platform::allocatedSize(home / "cp-copy.img");
        fs::remove(home / "cp-copy.img", ignored);
    }
    const double clone = median(cloneSeconds), copy = median(copySeconds);
    std::optional<std::string> measuredClone;
    printBytesWritten("cloneVM of the 64 GiB raw disk", kData, [&] {
        measuredClone =
            service::handleCloneVM(context, "Raw", "Raw copy", std::nullopt, false, std::nullopt).bundlePath;
    });
    if (measuredClone) {
        std::error_code ignored;
        fs::remove_all(*measuredClone, ignored);
    }
    std::printf("source disk.img: 64 GiB, %.1f MiB allocated\n", toMiB(sourceAllocated));
    std::printf("cloneVM           %7.3f s, copy allocates %.1f MiB\n", clone, toMiB(cloneAllocated));
    std::printf("cp --reflink=auto %7.3f s, copy allocates %.1f MiB\n", copy, toMiB(copyAllocated));
    std::printf("cloneVM / cp time ratio: %.2f (target: at most 1.5); allocated / source: %.3f (target: at most 1)\n",
                copy > 0 ? clone / copy : 0.0,
                static_cast<double>(cloneAllocated) / static_cast<double>(std::max<std::uint64_t>(1, sourceAllocated)));

    // Forks of a large and a small disk.
    const fs::path large = putVM(root, "Large", DiskFormat::asif);
    makeASIFDisk(large / "disk.asif", 64 * kGiB, kData);
    const fs::path small = putVM(root, "Small", DiskFormat::asif);
    makeASIFDisk(small / "disk.asif", kGiB, kData);
    const double forkLarge = forkMedian(context, large, "Large");
    const double forkSmall = forkMedian(context, small, "Small");
    std::printf("linkedCloneVM 64 GiB holding 512 MiB: %.4f s; 1 GiB holding 512 MiB: %.4f s\n", forkLarge, forkSmall);
    std::printf("fork time ratio (64 GiB / 1 GiB): %.2f (target: about 1)\n",
                forkSmall > 0 ? forkLarge / forkSmall : 0.0);

    // A flatten of a clone reading the large disk: the base and its overlay.
    markRun(large);
    const auto fork = service::handleLinkedCloneVM(context, "Large", "Flat", std::nullopt);
    ::sync();
    const auto start = Clock::now();
    double flatten = 0;
    printBytesWritten("flattenDisk of the 64 GiB stack", kData, [&] {
        service::handleFlattenDisk(context, *fork.vmID, nullptr);
        ::sync();
        flatten = secondsSince(start);
    });
    std::printf("flattenDisk of a 64 GiB stack holding 512 MiB: %.3f s, \"%s\" (target: about 512 MiB), new disk "
                "allocates %.1f MiB\n",
                flatten, detail.c_str(), toMiB(platform::allocatedSize(fs::path(*fork.bundlePath) / "disk.asif")));
    std::printf("flatten / cp time ratio: %.2f\n", copy > 0 ? flatten / copy : 0.0);
    return 0;
}
