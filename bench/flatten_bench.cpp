// Flattening a 64 GiB layered disk (a base and one overlay) holding 512 MiB
// beside a 1 GiB stack of the same data, best of three each: the time ratio
// (at most 1.5) and the ratio of bytes written (at most 1.1) show that the
// work follows the data, not the disk's size.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_home.h"
#include "bench/disk_bench.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/tools.h"
#include "service/images/disk_stack_flattener.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kData = 512ull << 20;
constexpr std::uint64_t kChunk = 1 << 20;

// A base with three quarters of the data and an overlay with the rest, both
// spread over the first `spread` bytes of a disk of `size`.
std::vector<fs::path> makeStack(const fs::path& folder, std::uint64_t size, std::uint64_t spread) {
    fs::create_directories(folder);
    const fs::path base = folder / "base.asif", top = folder / "top.asif";
    std::mt19937_64 generator(9);
    std::vector<std::uint8_t> chunk(kChunk);
    const std::uint64_t chunks = kData / kChunk;
    {
        auto image = platform::DiskImage::create(base, size / 4096, 4096);
        for (std::uint64_t i = 0; i < chunks * 3 / 4; ++i) {
            for (auto& byte : chunk) byte = static_cast<std::uint8_t>(generator() | 1);
            image->write(i * (spread / chunks) / kChunk * kChunk, chunk);
        }
        image->flush();
    }
    {
        auto stack = platform::DiskImageStack::open({base}, false);
        auto overlay = stack.createOverlay(top);
        for (std::uint64_t i = chunks * 3 / 4; i < chunks; ++i) {
            for (auto& byte : chunk) byte = static_cast<std::uint8_t>(generator() | 1);
            overlay->write(i * (spread / chunks) / kChunk * kChunk, chunk);
        }
        overlay->flush();
    }
    return {base, top};
}

struct Measure {
    double seconds = 1e9;
    std::uint64_t written = 0;
};

Measure flattenBest(const std::vector<fs::path>& layers, const fs::path& out) {
    Measure best;
    for (int round = 0; round < 3; ++round) {
        std::error_code ignored;
        fs::remove(out, ignored);
        const auto start = Clock::now();
        const auto result = service::DiskStackFlattener::flatten(layers, out, {});
        best.seconds = std::min(best.seconds, std::chrono::duration<double>(Clock::now() - start).count());
        best.written = result.dataWritten;
    }
    return best;
}

}  // namespace

int main() {
    const fs::path root = bench::environment().root;
    platform::setToolOverride("/usr/sbin/diskutil", CORVANE_BUILT_DISKUTIL);
    const auto small = makeStack(root / "small", 1ull << 30, 1ull << 30);
    const auto large = makeStack(root / "large", 64ull << 30, 64ull << 30);
    const Measure one = flattenBest(small, root / "small.asif");
    const Measure sixtyFour = flattenBest(large, root / "large.asif");
    std::printf("flatten 1 GiB stack: %.3f s, %llu bytes written\n", one.seconds,
                static_cast<unsigned long long>(one.written));
    std::printf("flatten 64 GiB stack: %.3f s, %llu bytes written\n", sixtyFour.seconds,
                static_cast<unsigned long long>(sixtyFour.written));
    std::printf("time ratio (64 GiB / 1 GiB): %.2f (at most 1.5)\n", sixtyFour.seconds / one.seconds);
    std::printf("written ratio (64 GiB / 1 GiB): %.2f (at most 1.1)\n",
                static_cast<double>(sixtyFour.written) / static_cast<double>(one.written));
    // Every byte of data should be written once, into the new image.
    std::error_code ignored;
    fs::remove(root / "large.asif", ignored);
    bench::printBytesWritten("flatten 64 GiB stack", kData,
                             [&] { (void)service::DiskStackFlattener::flatten(large, root / "large.asif", {}); });
    return 0;
}
