// The built CorvaneService started with a library of 10,000 VMs (a tenth of
// them templates), from its exec to the log's "Startup housekeeping
// finished.", beside `find` + `cat` of every config.json of the library
// (a shell running `find <VMs> -name config.json -exec cat {} +` into
// /dev/null) in the same run. The library is made once and left to settle
// (its stamps older than the scan cache trusts), and the service started
// once uncounted (its first run makes the default network and the marker
// files); then the two take turns at going first. Each service is ended
// with SIGTERM once its line is there, and the network host it started is
// ended too.
// Prints each run, the medians and `ratio startup.<VMs>/find+cat <number>`
// (target: at most 3).
//
//   corvane_service_startup_bench [VMs, default 10000] [runs, default 3] [service program]
//
// The service program is the built one unless named (another build's, in a
// copy of the installed tree, to set beside this one).
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "service/core/service_log_paths.h"
#include "service/networking/testing/network_host_cleanup.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFinished = "Startup housekeeping finished.";

fs::path libraryFolder() { return corvane::bench::environment().root / "VMs"; }

void makeLibrary(int size) {
    for (int index = 0; index < size; ++index) {
        corvane::VMConfig config;
        config.id = corvane::UUID::random();
        config.name = "vm-" + std::to_string(index);
        config.cpuCount = 2 + index % 6;
        config.memoryMB = 4096;
        config.diskSizeGB = 64;
        config.notes = "Benchmark VM number " + std::to_string(index) + ".";
        config.isTemplate = index % 10 == 9;
        const fs::path folder = config.isTemplate ? libraryFolder() / "Templates" : libraryFolder();
        const fs::path bundle = folder / (config.name + ".corvane");
        fs::create_directories(bundle);
        corvane::platform::writeFileAtomically(bundle / "config.json", corvane::writeVMConfigJSON(config));
    }
}

pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "couldn't start %s\n", argv[0]);
        corvane::bench::exitNow(1);
    }
    return pid;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double findAndCat() {
    const auto start = Clock::now();
    const pid_t pid = spawn({"/bin/sh", "-c", "find \"$1\" -name config.json -exec cat {} + > /dev/null", "sh",
                             libraryFolder().string()});
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "find + cat failed\n");
        corvane::bench::exitNow(1);
    }
    return seconds;
}

std::size_t finishedLines() {
    const std::string text = corvane::platform::tryReadFile(corvane::service::serviceLogURL()).value_or("");
    std::size_t count = 0;
    for (auto at = text.find(kFinished); at != std::string::npos; at = text.find(kFinished, at + 1)) ++count;
    return count;
}

// Exec to the log's line, woken by the log folder's changes.
double serviceStart(const fs::path& program) {
    const fs::path logs = corvane::service::serviceLogsFolderURL();
    fs::create_directories(logs);
    const int watcher = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watcher, logs.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    // Each start writes a log of its own: a rotation can't hide its line.
    std::error_code ignored;
    fs::remove(corvane::service::serviceLogURL(), ignored);
    const std::size_t before = finishedLines();
    const auto start = Clock::now();
    const pid_t pid = spawn({program.string()});
    double seconds = -1;
    while (seconds < 0) {
        pollfd event{watcher, POLLIN, 0};
        if (::poll(&event, 1, 120'000) <= 0) break;
        char buffer[4096];
        (void)!::read(watcher, buffer, sizeof buffer);
        if (finishedLines() > before) seconds = secondsSince(start);
    }
    ::close(watcher);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    corvane::networking::testing::endNetworkHostOfThisHome();
    if (seconds < 0) {
        std::fprintf(stderr, "the service didn't finish its start-up housekeeping within 120 s\n");
        corvane::bench::exitNow(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path program = argc > 3 ? fs::path(argv[3]) : fs::path(CORVANE_SERVICE_PROGRAM);
    corvane::bench::environment();
    makeLibrary(size);
    // An old library: the scan cache trusts stamps two seconds old.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::printf("%d VMs in %s\n", size, libraryFolder().c_str());
    std::printf("first start (uncounted): %.3f s\n", serviceStart(program));

    std::vector<double> service;
    std::vector<double> floor;
    for (int run = 0; run < runs; ++run) {
        if (run % 2 == 0) {
            service.push_back(serviceStart(program));
            floor.push_back(findAndCat());
        } else {
            floor.push_back(findAndCat());
            service.push_back(serviceStart(program));
        }
        std::printf("run %d: service %.3f s, find + cat %.3f s\n", run + 1, service.back(), floor.back());
        std::fflush(stdout);
    }
    const double startup = median(service);
    const double reading = median(floor);
    std::printf("service start-up %.3f s, find + cat %.3f s (medians of %d)\n", startup, reading, runs);
    std::printf("ratio startup.%d/find+cat %.2f (target: at most 3)\n", size, startup / reading);
    std::fflush(stdout);
    corvane::bench::exitNow(0);
}
