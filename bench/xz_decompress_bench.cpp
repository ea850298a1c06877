// Unpacking one single-block xz file of 192 MiB with the service's
// decompressor beside `xz -dc` into a file followed by `sync`, best of three
// runs each. Prints both times and the speed ratio (xz's time over ours);
// the floor is 0.95.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench/bench_home.h"
#include "platform/foundation/files.h"
#include "service/images/testing/xz_samples.h"
#include "service/images/xz_decompressor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Disk-image-like content: runs of zeros, repeated blocks and random blocks.
std::string imageLikeContent(std::size_t size) {
    std::mt19937_64 generator(42);
    std::string content(size, '\0');
    for (std::size_t block = 0; block * 65536 < size; ++block) {
        const std::size_t start = block * 65536, end = std::min(size, start + 65536);
        switch (generator() % 4) {
        case 0: break;  // zeros
        case 1:
            for (std::size_t i = start; i < end; ++i) content[i] = static_cast<char>("corvane disk "[i % 13]);
            break;
        default:
            for (std::size_t i = start; i < end; i += 8) {
                const std::uint64_t value = generator();
                for (std::size_t k = 0; k < 8 && i + k < end; ++k) content[i + k] = static_cast<char>(value >> (8 * k));
            }
        }
    }
    return content;
}

double runShell(const std::string& command) {
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = seconds(Clock::now() - start);
    if (status != 0) {
        std::fprintf(stderr, "%s failed\n", command.c_str());
        std::exit(1);
    }
    return elapsed;
}

}  // namespace

int main() {
    const fs::path root = corvane::bench::environment().root;
    const fs::path archive = root / "image.raw.xz";
    const fs::path ours = root / "ours.raw";
    const fs::path theirs = root / "theirs.raw";
    {
        const std::string content = imageLikeContent(192u * 1024 * 1024);
        corvane::platform::writeFileAtomically(archive, corvane::service::testing::xzCompress(content, 1));
    }
    double best = 1e9, bestTool = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::error_code ignored;
        fs::remove(ours, ignored);
        const auto start = Clock::now();
        corvane::service::XZDecompressor::decompress(archive, ours, nullptr);
        best = std::min(best, seconds(Clock::now() - start));
        fs::remove(theirs, ignored);
        bestTool = std::min(bestTool, runShell("xz -dc '" + archive.string() + "' > '" + theirs.string() + "' && sync"));
    }
    if (fs::file_size(ours) != fs::file_size(theirs)) {
        std::fprintf(stderr, "the two outputs differ in size\n");
        return 1;
    }
    std::printf("XZDecompressor::decompress %.3f s, xz -dc + sync %.3f s (192 MiB, best of three)\n", best, bestTool);
    std::printf("speed ratio (xz time / ours): %.2f (floor: 0.95)\n", bestTool / best);
    return 0;
}
