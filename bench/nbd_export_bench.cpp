// The disk export alone: the test guest's disk converted to one of our
// images and served by the NBD export, read by qemu's own NBD client
// (`qemu-img bench`, one request at a time, as the firmware reads) beside
// the same reads of the raw copy of the disk, straight from the file (what a
// bare qemu does) and through `qemu-nbd` (the same protocol from the
// well-known server). Three patterns over the region the boot loader reads
// (its kernel and initramfs): one read of the whole kernel (the firmware's
// 32 MiB request), 1 MiB reads and 4 KiB reads. The last lines:
//
//   ratio export/file <pattern> <r>
//   ratio export/qemu-nbd <pattern> <r>
//
//   corvane_nbd_export_bench [--runs N] [--guest <test guest folder>]
//
// Each run times every source once per pattern, the sources taking turns at
// going first; ratios are of the medians of `qemu-img bench`'s own times.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/qemu_bench_support.h"
#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/nbd_server.h"
#include "platform/foundation/files.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

namespace {

// Where the test guest's boot loader reads its kernel, in one request.
constexpr std::uint64_t kKernelOffset = 2236416;
constexpr std::uint64_t kKernelLength = 32899072;

struct Pattern {
    const char* name;
    std::uint64_t size, count, step;
};

// The pattern's reads by `qemu-img bench` of `source` (a file or an NBD
// URI); its own time in seconds, 0 when it failed.
double timedReads(const std::string& source, const Pattern& pattern)
{
    const std::string text = toolOutput({"qemu-img", "bench", "-f", "raw", "-d", "1", "-c", std::to_string(pattern.count), "-s",
                                         std::to_string(pattern.size), "-S", std::to_string(pattern.step), "-o",
                                         std::to_string(kKernelOffset), source});
    const auto at = text.find("Run completed in ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "qemu-img bench of %s failed: %s\n", source.c_str(), text.c_str());
        return 0;
    }
    return std::atof(text.c_str() + at + std::strlen("Run completed in "));
}

// qemu-nbd serving `raw` at `socket`: it forks once the socket listens and
// writes the server's number into `pidFile`. The number, or 0.
pid_t startQemuNBD(const fs::path& raw, const fs::path& socket, const fs::path& pidFile)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execlp("qemu-nbd", "qemu-nbd", "--fork", "--persistent", "--pid-file", pidFile.c_str(), "-f", "raw", "-x", "disk0",
                 "-k", socket.c_str(), raw.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return static_cast<pid_t>(std::atol(platform::tryReadFile(pidFile, 64).value_or("0").c_str()));
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    fs::path guest = CORVANE_TEST_GUEST_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--guest") == 0) guest = argv[i + 1];
    }
    if (!fs::exists(guest / "disk.img")) {
        std::fprintf(stderr, "needs the test guest's disk (%s)\n", (guest / "disk.img").c_str());
        return 1;
    }
    char folderPattern[] = "/tmp/corvane-nbd-bench-XXXXXX";
    if (!::mkdtemp(folderPattern)) return 1;
    const fs::path folder = folderPattern;
    const fs::path raw = folder / "disk.img", image = folder / "disk.asif";
    if (!sparseCopy(guest / "disk.img", raw)) {
        std::fprintf(stderr, "the disk couldn't be copied into %s\n", folder.c_str());
        return 1;
    }
    platform::convertImageToASIF(raw, image);

    // The engine serves a VM's disk read-write, as here.
    auto stack = std::make_shared<platform::DiskImageStack>(platform::DiskImage::open(image, platform::DiskImageAccess::readWrite));
    platform::NBDServer server(stack, folder / "export.sock", "disk0");
    // qemu-nbd forks once its socket listens and writes its number down.
    const fs::path pidFile = folder / "qemu-nbd.pid";
    const pid_t qemuNBD = startQemuNBD(raw, folder / "qemu-nbd.sock", pidFile);
    if (qemuNBD <= 0) {
        std::fprintf(stderr, "qemu-nbd (qemu-utils) couldn't serve the raw copy\n");
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"export", server.uri()},
        {"file", raw.string()},
        {"qemu-nbd", "nbd+unix:///disk0?socket=" + (folder / "qemu-nbd.sock").string()},
    };
    const std::vector<Pattern> patterns = {
        {"kernel", kKernelLength, 4, 0},
        {"1MiB", 1u << 20, 32, 1u << 20},
        {"4KiB", 4096, 8032, 4096},
    };
    std::vector<std::vector<std::vector<double>>> times(patterns.size(), std::vector<std::vector<double>>(sources.size()));
    // One uncounted turn: every file into the page cache.
    for (const auto& source : sources) timedReads(source.second, patterns[0]);
    for (int run = 0; run < runs; ++run) {
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            std::printf("run %d %s:", run + 1, patterns[p].name);
            for (std::size_t k = 0; k < sources.size(); ++k) {
                const std::size_t s = (k + static_cast<std::size_t>(run)) % sources.size();
                times[p][s].push_back(timedReads(sources[s].second, patterns[p]));
            }
            for (std::size_t s = 0; s < sources.size(); ++s) std::printf(" %s %.4f s", sources[s].first.c_str(), times[p][s].back());
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const double ours = median(times[p][0]);
        for (std::size_t s = 1; s < sources.size(); ++s) {
            const double floor = median(times[p][s]);
            std::printf("ratio export/%s %s %.3f\n", sources[s].first.c_str(), patterns[p].name, floor > 0 ? ours / floor : 0.0);
        }
    }
    if (qemuNBD > 0) {
        ::kill(qemuNBD, SIGTERM);
    }
    server.stop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
