// One refresh of the log viewer (the tail read, its decoding and split, the
// state's update and the visible lines) for a 1 GiB log beside a 1 MiB log.
// Only the last 512 KiB is read, so the two cost about the same: the run
// prints both medians and their ratio, and fails when the large one passes
// 20 ms or 1.5 times the small one. The 1 GiB file is sparse but for its
// last MiB of log lines, which is what the read touches.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/log_viewer.h"
#include "bench_home.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

std::string logLines(std::size_t bytes)
{
    std::string text;
    for (std::size_t n = 0; text.size() < bytes; ++n)
        text += "2026-12-19T14:00:00.000Z [Service] request " + std::to_string(n) +
                (n % 7 == 0 ? " failed after 0.2 seconds: The VM isn't running.\n" : " took 0.01 seconds\n");
    text.resize(bytes);
    return text;
}

fs::path makeLog(const fs::path& file, std::size_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::size_t textBytes = std::min<std::size_t>(size, 1 << 20);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size - textBytes)) != 0) std::exit(2);
    const std::string text = logLines(textBytes);
    if (::pwrite(fd, text.data(), text.size(), static_cast<off_t>(size - textBytes)) !=
        static_cast<ssize_t>(text.size()))
        std::exit(2);
    ::close(fd);
    return file;
}

double medianRefreshMilliseconds(const fs::path& file)
{
    std::vector<double> times;
    for (int run = 0; run < 41; ++run) {
        app::LogViewerState state;
        const auto start = std::chrono::steady_clock::now();
        state.apply(app::readLogSnapshot(file));
        const auto visible = app::visibleLogLines(state.lines, "");
        const auto end = std::chrono::steady_clock::now();
        if (visible.empty()) std::exit(3);
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main()
{
    const auto& home = bench::environment();
    const auto small = makeLog(home.root / "small.log", std::size_t(1) << 20);
    const auto large = makeLog(home.root / "large.log", std::size_t(1) << 30);
    const double smallMs = medianRefreshMilliseconds(small);
    const double largeMs = medianRefreshMilliseconds(large);
    const double ratio = largeMs / smallMs;
    std::printf("log viewer refresh: 1 MiB log %.2f ms, 1 GiB log %.2f ms, ratio %.2f (floor: 20 ms, ratio 1.5)\n",
                smallMs, largeMs, ratio);
    return largeMs < 20.0 && ratio <= 1.5 ? 0 : 1;
}
