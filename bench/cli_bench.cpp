// The command-line tool beside what it replaces, in one run:
//  - `corvane list` (the table a person reads) against the request driver's
//    `list` (`corvane-request '{"list":{}}'`, one JSON line) with a library
//    of 10,000 VMs served by the built CorvaneService: each a process from
//    exec to exit, its output read through a pipe; the two take turns at
//    going first. Target: the tool at most 1.2 times the driver.
//  - `corvane _proxy` against the socat line it replaces
//    (`{ printf "CONNECT 22\n"; exec cat; } | socat - UNIX-CONNECT:<vm>.sock`)
//    through a tunnel socket of this program's that answers "OK" and then
//    sends (download) or takes (upload) 1 GiB: bytes per second of each.
//    Target: the proxy at least as fast.
// Prints each run, the medians and the ratios.
//
//   corvane_cli_bench [VMs, default 10000] [runs, default 5] [MiB, default 1024]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "service/networking/testing/network_host_cleanup.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    corvane::bench::exitNow(1);
}

// A child with its standard input and output on the given descriptors (-1:
// the null device).
pid_t spawn(const std::vector<std::string>& arguments, int in, int out) {
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("couldn't start " + arguments[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run of a program whose output is read through a pipe: its seconds.
double timedOutput(const std::vector<std::string>& arguments, std::size_t* bytes = nullptr) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) fail("no pipe");
    const auto start = Clock::now();
    const pid_t pid = spawn(arguments, -1, pipeFDs[1]);
    ::close(pipeFDs[1]);
    std::size_t total = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(pipeFDs[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(pipeFDs[0]);
    const int status = waitFor(pid);
    const double seconds = secondsSince(start);
    if (status != 0) fail(arguments[0] + " failed with status " + std::to_string(status));
    if (bytes) *bytes = total;
    return seconds;
}

// ----- list ------------------------------------------------------------------

void makeLibrary(int size) {
    const fs::path folder = corvane::bench::environment().root / "VMs";
    for (int index = 0; index < size; ++index) {
        corvane::VMConfig config;
        config.id = corvane::UUID::random();
        config.name = "vm-" + std::to_string(index);
        config.cpuCount = 2 + index % 6;
        config.memoryMB = 4096;
        config.diskSizeGB = 64;
        const fs::path bundle = folder / (config.name + ".corvane");
        fs::create_directories(bundle);
        corvane::platform::writeFileAtomically(bundle / "config.json", corvane::writeVMConfigJSON(config));
    }
}

// The driver where the command-line client lies in a tree of its own, so
// the service takes it for that client as it takes the tool.
fs::path driverTree() {
    const fs::path contents = corvane::bench::environment().root / "driver/Corvane.app/Contents";
    fs::create_directories(contents / "Helpers");
    fs::copy_file(fs::path(CORVANE_APP_DIR) / "Contents/Info.plist", contents / "Info.plist");
    fs::copy_file(CORVANE_REQUEST_DRIVER, contents / "Helpers/corvane");
    return contents / "Helpers/corvane";
}

void benchList(int size, int runs) {
    makeLibrary(size);
    const fs::path tool = fs::path(CORVANE_APP_DIR) / "Contents/Helpers/corvane";
    const fs::path driver = driverTree();
    const pid_t service = spawn({(fs::path(CORVANE_APP_DIR) / "Contents/Helpers/CorvaneService").string()}, -1, -1);
    // Served once the tool's status answers.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (waitFor(spawn({tool.string(), "service", "status"}, -1, -1)) != 0) {
        if (Clock::now() > deadline) fail("the service didn't answer within 120 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::size_t toolBytes = 0, driverBytes = 0;
    // Uncounted: the first scan of the library.
    timedOutput({tool.string(), "list"}, &toolBytes);
    timedOutput({driver.string(), "{\"list\":{}}"}, &driverBytes);
    std::printf("list of %d VMs: the tool prints %zu bytes, the driver %zu\n", size, toolBytes, driverBytes);
    std::vector<double> tools, drivers;
    for (int run = 0; run < runs; ++run) {
        if (run % 2 == 0) {
            tools.push_back(timedOutput({tool.string(), "list"}));
            drivers.push_back(timedOutput({driver.string(), "{\"list\":{}}"}));
        } else {
            drivers.push_back(timedOutput({driver.string(), "{\"list\":{}}"}));
            tools.push_back(timedOutput({tool.string(), "list"}));
        }
        std::printf("run %d: corvane list %.3f s, corvane-request list %.3f s\n", run + 1, tools.back(), drivers.back());
        std::fflush(stdout);
    }
    ::kill(service, SIGTERM);
    waitFor(service);
    corvane::networking::testing::endNetworkHostOfThisHome();
    std::printf("corvane list %.3f s, corvane-request list %.3f s (medians of %d)\n", median(tools), median(drivers), runs);
    std::printf("ratio list.%d corvane/corvane-request %.2f (target: at most 1.2)\n", size, median(tools) / median(drivers));
}

// ----- _proxy ----------------------------------------------------------------

constexpr char kID[] = "9f1c2b7a-5d4e-4c3b-8a29-1b2c3d4e5f60";

// The runner's side of the tunnel socket: per client, the request line, "OK",
// then `bytes` sent and the socket closed (download) or everything read to
// its end (upload).
class TunnelSocket {
public:
    TunnelSocket(bool download, std::size_t bytes) : download_(download), bytes_(bytes) {
        const fs::path folder = corvane::platform::runSocketDirectory();
        fs::create_directories(folder);
        path_ = folder / (std::string(kID) + ".sock");
        fs::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.string().size());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
            fail("couldn't listen on " + path_.string());
        thread_ = std::thread([this] { serve(); });
    }
    ~TunnelSocket() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        fs::remove(path_);
    }
    const fs::path& path() const { return path_; }
    std::size_t taken() const { return taken_.load(); }

private:
    void serve() {
        static std::vector<char> block(1 << 20, 'x');
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char c = 0;
            while (::recv(client, &c, 1, 0) == 1 && c != '\n') {
            }
            (void)!::send(client, "OK\n", 3, MSG_NOSIGNAL);
            if (download_) {
                std::size_t left = bytes_;
                while (left > 0) {
                    const ssize_t n = ::send(client, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    left -= static_cast<std::size_t>(n);
                }
            } else {
                std::size_t total = 0;
                for (;;) {
                    const ssize_t n = ::recv(client, block.data(), block.size(), 0);
                    if (n <= 0) break;
                    total += static_cast<std::size_t>(n);
                }
                taken_ = total;
            }
            ::close(client);
        }
    }
    bool download_;
    std::size_t bytes_;
    fs::path path_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<std::size_t> taken_{0};
};

// Upload: `bytes` written into the program's standard input, its seconds.
double timedInput(const std::vector<std::string>& arguments, std::size_t bytes) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) fail("no pipe");
    static std::vector<char> block(1 << 20, 'y');
    const auto start = Clock::now();
    const pid_t pid = spawn(arguments, pipeFDs[0], -1);
    ::close(pipeFDs[0]);
    std::size_t left = bytes;
    while (left > 0) {
        const ssize_t n = ::write(pipeFDs[1], block.data(), std::min(left, block.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
    }
    ::close(pipeFDs[1]);
    waitFor(pid);
    return secondsSince(start);
}

void benchProxy(int runs, std::size_t mebibytes) {
    const std::size_t bytes = mebibytes << 20;
    const std::string tool = (fs::path(CORVANE_APP_DIR) / "Contents/Helpers/corvane").string();
    for (const bool download : {true, false}) {
        TunnelSocket socket(download, bytes);
        const std::vector<std::string> proxy{tool, "_proxy", kID, "22"};
        const std::vector<std::string> socat{"/bin/sh", "-c",
                                             "{ printf 'CONNECT 22\\n'; exec cat; } | exec socat - UNIX-CONNECT:\"$1\"", "sh",
                                             socket.path().string()};
        auto once = [&](const std::vector<std::string>& arguments) {
            if (download) {
                std::size_t got = 0;
                const double seconds = timedOutput(arguments, &got);
                if (got < bytes) fail("a download arrived short: " + std::to_string(got) + " bytes");
                return seconds;
            }
            const double seconds = timedInput(arguments, bytes);
            if (socket.taken() != bytes) fail("an upload arrived short: " + std::to_string(socket.taken()) + " bytes");
            return seconds;
        };
        std::vector<double> proxies, socats;
        for (int run = 0; run < runs; ++run) {
            if (run % 2 == 0) {
                proxies.push_back(once(proxy));
                socats.push_back(once(socat));
            } else {
                socats.push_back(once(socat));
                proxies.push_back(once(proxy));
            }
            std::printf("%s run %d: _proxy %.0f MiB/s, socat line %.0f MiB/s\n", download ? "download" : "upload", run + 1,
                        mebibytes / proxies.back(), mebibytes / socats.back());
            std::fflush(stdout);
        }
        const double proxyRate = mebibytes / median(proxies), socatRate = mebibytes / median(socats);
        std::printf("%s of %zu MiB: _proxy %.0f MiB/s, socat line %.0f MiB/s (medians of %d)\n",
                    download ? "download" : "upload", mebibytes, proxyRate, socatRate, runs);
        std::printf("ratio proxy.%s _proxy/socat-line %.2f (target: at least 1)\n", download ? "download" : "upload",
                    proxyRate / socatRate);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::size_t mebibytes = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : 1024;
    ::signal(SIGPIPE, SIG_IGN);
    corvane::bench::environment();
    benchProxy(runs, mebibytes);
    benchList(size, runs);
    std::fflush(stdout);
    corvane::bench::exitNow(0);
}
