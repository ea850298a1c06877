// Flattening a 64 GiB layered disk (a base and one overlay) holding 512 MiB
// beside a 1 GiB stack of the same data: the time ratio (at most 1.5) and the
// ratio of bytes written (at most 1.1) show that the work follows the data,
// not the disk's size; and beside `cp --reflink=auto` of the 64 GiB stack's
// files (at most 1.5, allocated bytes equal). The same ratio again with every
// byte in the base under an overlay that holds nothing but whose block map is
// written out with zeros (as a copy that keeps no holes leaves it), so no
// part of that map can be skipped unread (at most 1.5). Medians of three,
// every copy timed until their data is on storage (disk_bench.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// A base holding all the data, spread over the first `spread` bytes of a
// disk of `size`, under an empty overlay whose map is written out.
std::vector<fs::path> makeStackUnderWrittenOutMap(const fs::path& folder, std::uint64_t size, std::uint64_t spread) {
    fs::create_directories(folder);
    const fs::path base = folder / "base.asif", top = folder / "top.asif";
    std::mt19937_64 generator(11);
    std::vector<std::uint8_t> chunk(kChunk);
    const std::uint64_t chunks = kData / kChunk;
    {
        auto image = platform::DiskImage::create(base, size / 4096, 4096);
        for (std::uint64_t i = 0; i < chunks; ++i) {
            for (auto& byte : chunk) byte = static_cast<std::uint8_t>(generator() | 1);
            image->write(i * (spread / chunks) / kChunk * kChunk, chunk);
        }
        image->flush();
    }
    {
        auto stack = platform::DiskImageStack::open({base}, false);
        (void)stack.createOverlay(top);
    }
    // The map follows the 4 KiB header: 8 bytes for each 4 KiB block.
    const int fd = ::open(top.c_str(), O_WRONLY | O_CLOEXEC);
    const std::vector<char> zeros(kChunk, 0);
    bool written = fd >= 0;
    for (std::uint64_t done = 0; written && done < size / 4096 * 8; done += kChunk)
        written = ::pwrite(fd, zeros.data(), kChunk, static_cast<off_t>(4096 + done)) == static_cast<ssize_t>(kChunk);
    if (!written || ::fsync(fd) != 0) {
        std::perror("overlay map");
        std::exit(1);
    }
    ::close(fd);
    return {base, top};
}

// A flatten's time (see storedSeconds), the bytes of data it wrote and
// the bytes its new disk allocates; the disk is removed afterwards.
struct Measure {
    bench::Stored time;
    std::uint64_t written = 0;
    std::uint64_t allocated = 0;
};

Measure flattenOnce(const std::vector<fs::path>& layers, const fs::path& out) {
    Measure measure;
    measure.time = bench::storedSeconds([&] {
        measure.written = service::DiskStackFlattener::flatten(layers, out, {}).dataWritten;
        return std::vector<fs::path>{out};
    });
    measure.allocated = bench::allocatedBytes({out});
    std::error_code ignored;
    fs::remove(out, ignored);
    return measure;
}

Measure flattenMedian(const std::vector<fs::path>& layers, const fs::path& out) {
    std::vector<double> seconds;
    Measure last;
    for (int round = 0; round < 3; ++round) {
        last = flattenOnce(layers, out);
        seconds.push_back(last.time.seconds);
    }
    last.time.seconds = bench::median(seconds);
    return last;
}

}  // namespace

int main() {
    const fs::path root = bench::environment().root;
    platform::setToolOverride("/usr/sbin/diskutil", CORVANE_BUILT_DISKUTIL);
    const auto small = makeStack(root / "small", 1ull << 30, 1ull << 30);
    const auto large = makeStack(root / "large", 64ull << 30, 64ull << 30);
    const Measure one = flattenMedian(small, root / "small.asif");
    const Measure sixtyFour = flattenMedian(large, root / "large.asif");
    std::printf("flatten 1 GiB stack: %.3f s, %llu bytes written\n", one.time.seconds,
                static_cast<unsigned long long>(one.written));
    std::printf("flatten 64 GiB stack: %.3f s, %llu bytes written\n", sixtyFour.time.seconds,
                static_cast<unsigned long long>(sixtyFour.written));
    std::printf("time ratio (64 GiB / 1 GiB): %.2f (at most 1.5)\n", sixtyFour.time.seconds / one.time.seconds);
    std::printf("written ratio (64 GiB / 1 GiB): %.2f (at most 1.1)\n",
                static_cast<double>(sixtyFour.written) / static_cast<double>(one.written));
    {
        const auto smallWritten = makeStackUnderWrittenOutMap(root / "small-map", 1ull << 30, 1ull << 30);
        const auto largeWritten = makeStackUnderWrittenOutMap(root / "large-map", 64ull << 30, 64ull << 30);
        const Measure oneWritten = flattenMedian(smallWritten, root / "small-map.asif");
        const Measure sixtyFourWritten = flattenMedian(largeWritten, root / "large-map.asif");
        std::printf("flatten 1 GiB stack, empty overlay with its map written out: %.3f s, %llu bytes written\n",
                    oneWritten.time.seconds, static_cast<unsigned long long>(oneWritten.written));
        std::printf("flatten 64 GiB stack, empty overlay with its map written out: %.3f s, %llu bytes written\n",
                    sixtyFourWritten.time.seconds, static_cast<unsigned long long>(sixtyFourWritten.written));
        std::printf("time ratio, map written out (64 GiB / 1 GiB): %.2f (at most 1.5)\n",
                    sixtyFourWritten.time.seconds / oneWritten.time.seconds);
        std::error_code ignored;
        fs::remove_all(root / "small-map", ignored);
        fs::remove_all(root / "large-map", ignored);
    }
    // The 64 GiB stack's flatten beside cp of its two files: the same data,
    // read from the same files and written once into new ones.
    std::printf("64 GiB stack: %.1f MiB allocated in its two files\n",
                static_cast<double>(bench::allocatedBytes(large)) / 1048576.0);
    bench::printBesideCopyTool("flatten 64 GiB stack", 1.5, [&] {
        // cp first, as the clone benchmark must (its flatten removes a layer).
        bench::CopyRun run;
        run.tool = bench::copyToolRun(large, root / "cp-copies", run.toolAllocated);
        const Measure flattened = flattenOnce(large, root / "large.asif");
        run.ours = flattened.time;
        run.oursAllocated = flattened.allocated;
        return run;
    });
    // Every byte of data should be written once, into the new image.
    bench::printBytesWritten("flatten 64 GiB stack", kData,
                             [&] { (void)service::DiskStackFlattener::flatten(large, root / "large.asif", {}); });
    return 0;
}
