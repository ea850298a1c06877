// Unpacking xz files with the service's decompressor beside xz itself into
// a file followed by `sync`, best of five runs each: a single-block file of
// 192 MiB beside `xz -dc` (floor 0.95) in its two kinds, the block made in
// one go (its header states its sizes, as liblzma's buffer encoder and
// `xz -T` write it) and the block made as a stream by single-threaded `xz`
// (no sizes: liblzma's single-threaded decoder on both sides); and one of
// 512 MiB in 22 blocks beside `xz -T0 -dc`, which decodes the blocks on
// every core (floor 0.9). Prints both times and the speed ratio (xz's time
// over ours) of each.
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

// Runs of either side, taking turns; the best of each counts. Single runs
// of one side spread by 10 to 20 % on a busy machine, more than the two
// sides differ by.
constexpr int kRuns = 5;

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

// One file, unpacked by us and by `command` (given the archive and the
// output path) in turn, best of kRuns each; the speed ratio (their time
// over ours).
double compare(const fs::path& archive, const std::string& tool, const std::string& what, double floor) {
    const fs::path root = corvane::bench::environment().root;
    const fs::path ours = root / "ours.raw";
    const fs::path theirs = root / "theirs.raw";
    double best = 1e9, bestTool = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        std::error_code ignored;
        fs::remove(ours, ignored);
        const auto start = Clock::now();
        corvane::service::XZDecompressor::decompress(archive, ours, nullptr);
        best = std::min(best, seconds(Clock::now() - start));
        fs::remove(theirs, ignored);
        bestTool = std::min(bestTool, runShell(tool + " '" + archive.string() + "' > '" + theirs.string() + "' && sync"));
    }
    if (fs::file_size(ours) != fs::file_size(theirs) ||
        std::system(("cmp -s '" + ours.string() + "' '" + theirs.string() + "'").c_str()) != 0) {
        std::fprintf(stderr, "the two outputs differ\n");
        std::exit(1);
    }
    std::error_code ignored;
    fs::remove(ours, ignored);
    fs::remove(theirs, ignored);
    std::printf("%s: XZDecompressor::decompress %.3f s, %s + sync %.3f s (best of %d)\n", what.c_str(), best,
                tool.c_str(), bestTool, kRuns);
    std::printf("speed ratio (%s time / ours): %.2f (floor: %.2f)\n", tool.c_str(), bestTool / best, floor);
    return bestTool / best;
}

}  // namespace

int main() {
    const fs::path root = corvane::bench::environment().root;
    const fs::path single = root / "image.raw.xz";
    const fs::path streamed = root / "image-streamed.raw.xz";
    const fs::path multi = root / "image-blocks.raw.xz";
    {
        const fs::path raw = root / "image.raw";
        const std::string content = imageLikeContent(192u * 1024 * 1024);
        corvane::platform::writeFileAtomically(single, corvane::service::testing::xzCompress(content, 1));
        corvane::platform::writeFileAtomically(raw, content);
        runShell("xz -T1 -1 -c '" + raw.string() + "' > '" + streamed.string() + "'");
        fs::remove(raw);
    }
    {
        // 512 MiB in blocks of 24 MiB (22 blocks), as `xz -T0` writes them.
        const fs::path raw = root / "image-blocks.raw";
        corvane::platform::writeFileAtomically(raw, imageLikeContent(512u * 1024 * 1024));
        runShell("xz -T0 -1 --block-size=24MiB -c '" + raw.string() + "' > '" + multi.string() + "'");
        fs::remove(raw);
    }
    const double singleRatio = compare(single, "xz -dc", "single block stating its sizes, 192 MiB", 0.95);
    const double streamedRatio = compare(streamed, "xz -dc", "single block made as a stream, 192 MiB", 0.95);
    const double multiRatio = compare(multi, "xz -T0 -dc", "22 blocks, 512 MiB", 0.9);
    std::printf("ratio xz_single_block %.2f\nratio xz_single_block_streamed %.2f\nratio xz_multi_block %.2f\n",
                singleRatio, streamedRatio, multiRatio);
    return singleRatio >= 0.95 && streamedRatio >= 0.95 && multiRatio >= 0.9 ? 0 : 1;
}
