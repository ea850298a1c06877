// A qcow2 image of a 4 GiB disk holding 1 GiB of data (`--gib N`: an N GiB
// disk holding a quarter of it), read into a raw file (the walk into a
// SparseFileSink) beside `qemu-img convert -O raw`, both followed by `sync`;
// the same for the image with compressed clusters; and the conversion to
// ASIF (digest included) beside `qemu-img convert -O raw` plus `openssl dgst
// -sha256`. Medians of three runs each; prints the times, the speed ratios
// (qemu-img's time over ours) against their floors (0.9 plain, 0.5
// compressed), the ASIF conversion's slowdown (ours over theirs, target at
// most 1.2) and the bytes the ASIF disk allocates over those of qemu-img's
// raw output (st_blocks * 512, target 1).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_home.h"
#include "bench/disk_bench.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/tools.h"
#include "service/images/cloud_image_converter.h"
#include "service/images/disk_image_sink.h"
#include "service/images/qcow2_image.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::service;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kChunk = 1 << 20;
// The disk's size, set from the command line before anything is made.
std::uint64_t diskBytes = 4ull << 30;

std::uint64_t dataChunks() { return diskBytes / kChunk / 4; }

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "%s failed\n", command.c_str());
        std::exit(1);
    }
}

double timed(const std::string& command) {
    const auto start = Clock::now();
    run(command);
    return since(start);
}

// A quarter of the disk in 1 MiB chunks spread over it: half random, half
// text, with an MBR signature so that the raw form is a disk.
void makeRaw(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(diskBytes)) != 0) std::exit(1);
    std::mt19937_64 generator(5);
    std::vector<char> chunk(kChunk);
    const std::uint64_t chunks = dataChunks();
    for (std::uint64_t i = 0; i < chunks; ++i) {
        for (std::size_t k = 0; k < chunk.size(); k += 8) {
            const std::uint64_t value = (i % 2) ? generator() : 0x2065766e61726f63ull;  // "corvane "
            std::memcpy(chunk.data() + k, &value, 8);
        }
        if (i == 0) chunk[510] = '\x55', chunk[511] = '\xAA';
        const std::uint64_t at = i * (diskBytes / chunks) / kChunk * kChunk;
        if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
            std::exit(1);
    }
    ::fsync(fd);
    ::close(fd);
}

double oursToRaw(const fs::path& image, const fs::path& out) {
    fs::remove(out);
    const auto start = Clock::now();
    const QCOW2Image qcow(image);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(qcow.header().virtualSize)) != 0) std::exit(1);
    SparseFileSink sink(fd);
    qcow.copyData(8 << 20, {}, [&](std::uint64_t offset, const QCOW2Image::Extent& extent) {
        if (extent.kind == QCOW2Image::Extent::Kind::data) sink.write(extent.bytes, offset);
    });
    ::close(fd);
    run("sync");
    return since(start);
}

struct Pair {
    std::vector<double> ours, theirs;
    double oursMedian() const { return corvane::bench::median(ours); }
    double theirsMedian() const { return corvane::bench::median(theirs); }
};

}  // namespace

int main(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--gib") == 0 && index + 1 < argc) {
            diskBytes = std::strtoull(argv[++index], nullptr, 10) << 30;
        } else {
            std::fprintf(stderr, "usage: %s [--gib N]  (an N GiB disk holding N/4 GiB; 4 by default)\n", argv[0]);
            return 2;
        }
    }
    if (diskBytes < (1ull << 30)) {
        std::fprintf(stderr, "The disk must be at least 1 GiB; give --gib 1 or more.\n");
        return 2;
    }
    const fs::path root = corvane::bench::environment().root;
    corvane::platform::setToolOverride("/usr/sbin/diskutil", CORVANE_BUILT_DISKUTIL);
    const fs::path raw = root / "source.raw", plain = root / "plain.qcow2", packed = root / "packed.qcow2";
    makeRaw(raw);
    run("qemu-img convert -f raw -O qcow2 '" + raw.string() + "' '" + plain.string() + "'");
    run("qemu-img convert -c -f raw -O qcow2 '" + raw.string() + "' '" + packed.string() + "'");
    fs::remove(raw);

    Pair plainRaw, packedRaw, asif;
    const fs::path out = root / "out.raw", theirs = root / "theirs.raw", disk = root / "disk.asif";
    std::vector<double> allocationRatios;
    for (int round = 0; round < 3; ++round) {
        plainRaw.ours.push_back(oursToRaw(plain, out));
        fs::remove(theirs);
        plainRaw.theirs.push_back(
            timed("qemu-img convert -O raw '" + plain.string() + "' '" + theirs.string() + "' && sync"));
        packedRaw.ours.push_back(oursToRaw(packed, out));
        fs::remove(theirs);
        packedRaw.theirs.push_back(
            timed("qemu-img convert -O raw '" + packed.string() + "' '" + theirs.string() + "' && sync"));
        fs::remove(disk);
        const auto start = Clock::now();
        CloudImageConverter::convert(plain, disk);
        run("sync");
        asif.ours.push_back(since(start));
        fs::remove(theirs);
        asif.theirs.push_back(timed("qemu-img convert -O raw '" + plain.string() + "' '" + theirs.string() +
                                    "' && openssl dgst -sha256 '" + theirs.string() + "' > /dev/null && sync"));
        const std::uint64_t theirsAllocated = corvane::platform::allocatedSize(theirs);
        const std::uint64_t oursAllocated = corvane::platform::allocatedSize(disk);
        allocationRatios.push_back(theirsAllocated ? static_cast<double>(oursAllocated) / theirsAllocated : 0);
        if (round == 0)
            std::printf("allocated: ASIF %.1f MiB, qemu-img raw %.1f MiB\n", oursAllocated / 1048576.0,
                        theirsAllocated / 1048576.0);
    }
    std::printf("disk %llu GiB holding %llu MiB, medians of three\n", static_cast<unsigned long long>(diskBytes >> 30),
                static_cast<unsigned long long>(dataChunks()));
    std::printf("qcow2 -> raw: ours %.3f s, qemu-img %.3f s, ratio %.2f (floor 0.9)\n", plainRaw.oursMedian(),
                plainRaw.theirsMedian(), plainRaw.theirsMedian() / plainRaw.oursMedian());
    std::printf("compressed qcow2 -> raw: ours %.3f s, qemu-img %.3f s, ratio %.2f (floor 0.5)\n",
                packedRaw.oursMedian(), packedRaw.theirsMedian(), packedRaw.theirsMedian() / packedRaw.oursMedian());
    std::printf("qcow2 -> ASIF with digest: ours %.3f s, qemu-img + openssl dgst %.3f s, slowdown %.2f "
                "(target <= 1.2)\n",
                asif.oursMedian(), asif.theirsMedian(), asif.oursMedian() / asif.theirsMedian());
    std::printf("qcow2 -> ASIF allocated bytes over qemu-img raw's: %.3f (target 1)\n",
                corvane::bench::median(allocationRatios));
    fs::remove(disk);
    corvane::bench::printBytesWritten("qcow2 -> ASIF", dataChunks() * kChunk,
                                      [&] { CloudImageConverter::convert(plain, disk); });
    return 0;
}
