// A 1 GiB qcow2 image holding 40 % data, read into a raw file (the walk into
// a SparseFileSink) beside `qemu-img convert -O raw`, both followed by
// `sync`; the same for the image with compressed clusters; and the
// conversion to ASIF (digest included) beside `qemu-img convert` plus
// `openssl dgst -sha256`. Best of three runs each; prints the times and the
// speed ratios (qemu-img's time over ours). Floors: 0.9 plain, 0.5 compressed.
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
#include "platform/foundation/tools.h"
#include "service/images/cloud_image_converter.h"
#include "service/images/disk_image_sink.h"
#include "service/images/qcow2_image.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::service;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDisk = 1ull << 30;
constexpr std::uint64_t kChunk = 1 << 20;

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

// 40 % of the disk in 1 MiB chunks spread over it: half random, half text,
// with an MBR signature so that the raw form is a disk.
void makeRaw(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kDisk)) != 0) std::exit(1);
    std::mt19937_64 generator(5);
    std::vector<char> chunk(kChunk);
    const std::uint64_t chunks = kDisk / kChunk * 4 / 10;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        for (std::size_t k = 0; k < chunk.size(); k += 8) {
            const std::uint64_t value = (i % 2) ? generator() : 0x2065766e61726f63ull;  // "corvane "
            std::memcpy(chunk.data() + k, &value, 8);
        }
        if (i == 0) chunk[510] = '\x55', chunk[511] = '\xAA';
        const std::uint64_t at = i * (kDisk / chunks) / kChunk * kChunk;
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
    double ours = 1e9, theirs = 1e9;
};

}  // namespace

int main() {
    const fs::path root = corvane::bench::environment().root;
    corvane::platform::setToolOverride("/usr/sbin/diskutil", CORVANE_BUILT_DISKUTIL);
    const fs::path raw = root / "source.raw", plain = root / "plain.qcow2", packed = root / "packed.qcow2";
    makeRaw(raw);
    run("qemu-img convert -f raw -O qcow2 '" + raw.string() + "' '" + plain.string() + "'");
    run("qemu-img convert -c -f raw -O qcow2 '" + raw.string() + "' '" + packed.string() + "'");
    fs::remove(raw);

    Pair plainRaw, packedRaw, asif;
    const fs::path out = root / "out.raw", theirs = root / "theirs.raw", disk = root / "disk.asif";
    for (int round = 0; round < 3; ++round) {
        plainRaw.ours = std::min(plainRaw.ours, oursToRaw(plain, out));
        fs::remove(theirs);
        plainRaw.theirs = std::min(plainRaw.theirs, timed("qemu-img convert -O raw '" + plain.string() + "' '" +
                                                          theirs.string() + "' && sync"));
        packedRaw.ours = std::min(packedRaw.ours, oursToRaw(packed, out));
        fs::remove(theirs);
        packedRaw.theirs = std::min(packedRaw.theirs, timed("qemu-img convert -O raw '" + packed.string() + "' '" +
                                                            theirs.string() + "' && sync"));
        fs::remove(disk);
        const auto start = Clock::now();
        CloudImageConverter::convert(plain, disk);
        run("sync");
        asif.ours = std::min(asif.ours, since(start));
        fs::remove(theirs);
        asif.theirs = std::min(asif.theirs, timed("qemu-img convert -O raw '" + plain.string() + "' '" +
                                                  theirs.string() + "' && openssl dgst -sha256 '" + theirs.string() +
                                                  "' > /dev/null && sync"));
    }
    std::printf("qcow2 -> raw: ours %.3f s, qemu-img %.3f s, ratio %.2f (floor 0.9)\n", plainRaw.ours,
                plainRaw.theirs, plainRaw.theirs / plainRaw.ours);
    std::printf("compressed qcow2 -> raw: ours %.3f s, qemu-img %.3f s, ratio %.2f (floor 0.5)\n", packedRaw.ours,
                packedRaw.theirs, packedRaw.theirs / packedRaw.ours);
    std::printf("qcow2 -> ASIF with digest: ours %.3f s, qemu-img + openssl dgst %.3f s, ratio %.2f\n", asif.ours,
                asif.theirs, asif.theirs / asif.ours);
    fs::remove(disk);
    corvane::bench::printBytesWritten("qcow2 -> ASIF", kDisk / kChunk * 4 / 10 * kChunk,
                                      [&] { CloudImageConverter::convert(plain, disk); });
    return 0;
}
