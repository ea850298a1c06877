// The network host's requests, each on a new connection as the service and
// runners make them, beside a bare Unix-socket echo: `ping`, and an acquire
// of a live network followed by closing its connection (the runner's
// acquire and release), from 1 and 32 clients at once. Targets: a ping within
// 4x the echo, an acquire/release cycle within 3x a ping, and 32 clients
// reaching at least the cycles per second of one.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "models/networks/custom_network_library.h"
#include "service/networking/network_host_client.h"

// Measures round trips over fresh Unix-socket connections to a spawned host process and to an echo
// server running in this process. main stores one network, starts the echo server, spawns the host
// and waits until it accepts a connection; only then do the benchmarks run. They find their
// targets in two globals that main sets beforehand. The reporter gathers the times by benchmark
// name and prints the ratios once the runs are over.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvane::bench::environment;
using corvane::networking::NetworkHostSession;

const std::string kLabID = "4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D";
// The raw literal ends before the id, and the tail is an ordinary literal because `\n` must become
// a real line feed. The id has to match the network main stores, and must stay defined above this
// line, as these strings are initialized in order.
const std::string kAcquireLine = R"({"command":"acquire","arguments":[")" + kLabID + "\"]}\n";
const std::string kPingLine = "{\"arguments\":[],\"command\":\"ping\"}\n";

// Returns a connected descriptor that the caller closes, or -1. Failure is an ordinary result
// here: main calls this repeatedly while the host starts.
int connectTo(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one line and reads up to the reply's line feed.
void roundTrip(int fd, const std::string& line) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
    // aborts too, so a partly sent request is never timed.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) std::abort();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) std::abort();
        // Bytes before the line feed are dropped, so a reply split over several reads, or longer
        // than the buffer, still ends the trip properly.
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) return;
    }
}

// The detached accept thread keeps using `this`, so the object must live until the process ends;
// main allocates it and never deletes it. The socket listens before the constructor returns, so
// clients can connect at once.
class EchoServer {
public:
    EchoServer() {
        path_ = environment().root / "echo.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
            std::abort();
        // A thread per connection, as the host serves them.
        std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                std::thread([client] {
                    char buffer[4096];
                    ssize_t n;
                    // The client's close makes read return 0, which ends this connection's thread.
                    // The line feed in the request comes back with the echo, which is what
                    // roundTrip waits for.
                    while ((n = ::read(client, buffer, sizeof buffer)) > 0)
                        if (::write(client, buffer, static_cast<size_t>(n)) != n) break;
                    ::close(client);
                }).detach();
            }
        }).detach();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
};

EchoServer* gEcho = nullptr;
fs::path gHostSocket;

void BM_UnixSocketEcho(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = connectTo(gEcho->path());
        if (fd < 0) std::abort();
        roundTrip(fd, kPingLine);
        ::close(fd);
    }
}

// Sends the same line as the echo benchmark, so the two differ only in what the server does with
// it.
void BM_HostPing(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = connectTo(gHostSocket);
        if (fd < 0) std::abort();
        roundTrip(fd, kPingLine);
        ::close(fd);
    }
}

// Closing the connection is the release. close doesn't wait for the host to act on it, so the time
// covers the acquire's reply but not the end of the release.
void BM_HostAcquireRelease(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = connectTo(gHostSocket);
        if (fd < 0) std::abort();
        roundTrip(fd, kAcquireLine);
        ::close(fd);
    }
}

// Also part of the benchmark names the reporter looks up.
constexpr int kIterations = 2000;

}  // namespace

// Real time counts the waits on the socket, which processor time would leave out. These options
// also shape the reported name, as in `BM_HostPing/iterations:2000/real_time/threads:32`; changing
// them means changing the lookup in Finalize.
BENCHMARK(BM_UnixSocketEcho)->Threads(1)->Threads(32)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_HostPing)->Threads(1)->Threads(32)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_HostAcquireRelease)->Threads(1)->Threads(32)->UseRealTime()->Iterations(kIterations);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A name seen again overwrites its entry, so with repetitions the last run counts.
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto time = [&](const char* name, int threads) {
            const auto it = times_.find(std::string(name) + "/iterations:" + std::to_string(kIterations) +
                                        "/real_time/threads:" + std::to_string(threads));
            // 0 stands for a benchmark that didn't run, for example one left out by a filter; the
            // checks below then skip its ratios and avoid dividing by zero.
            return it == times_.end() ? 0.0 : it->second;
        };
        for (const int threads : {1, 32}) {
            const double echo = time("BM_UnixSocketEcho", threads);
            const double ping = time("BM_HostPing", threads);
            const double cycle = time("BM_HostAcquireRelease", threads);
            if (echo <= 0 || ping <= 0 || cycle <= 0) continue;
            // Times are in nanoseconds, the library's default unit. A ping of 60,000 and an echo
            // of 20,000 print as 60.0 us, 20.0 us and ratio 3.00.
            std::printf("%d client(s): ping %.1f us, echo %.1f us, ratio %.2f (target <= 4); acquire/release %.1f us, "
                        "ratio to ping %.2f (target <= 3)\n",
                        threads, ping / 1000, echo / 1000, ping / echo, cycle / 1000, cycle / ping);
        }
        const double one = time("BM_HostAcquireRelease", 1);
        const double many = time("BM_HostAcquireRelease", 32);
        if (one > 0 && many > 0)
            std::printf("acquire/release cycles per second: 1 client %.0f, 32 clients %.0f, ratio %.2f (target >= 1)\n",
                        1e9 / one, 32 * 1e9 / many, (32 / many) / (1 / one));
    }

private:
    std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
    environment();
    // Replaces the whole list with the one network the acquire line names, before the host is
    // spawned.
    corvane::CustomNetworkLibrary::mutate([](std::vector<corvane::CustomNetworkConfig>& networks) {
        corvane::CustomNetworkConfig lab;
        lab.id = *corvane::UUID::parse(kLabID);
        lab.name = "Lab";
        lab.mode = corvane::CustomNetworkConfig::NetworkMode::hostOnly;
        networks = {lab};
    });
    gEcho = new EchoServer();
    gHostSocket = NetworkHostSession::socketURL();

    pid_t host = -1;
    char* hostArguments[] = {const_cast<char*>(CORVANE_NETWORK_HOST), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the host's standard error, keeping it out of the benchmark's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&host, CORVANE_NETWORK_HOST, &actions, nullptr, hostArguments, environ) != 0) return 1;
    int ready = -1;
    // Up to 3,000 tries with 10 ms between them, so about 30 seconds before giving up. The
    // connection that succeeds only proves the host is listening and is closed unused.
    for (int i = 0; i < 3000 && ready < 0; ++i) {
        ready = connectTo(gHostSocket);
        if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ready < 0) return 1;
    ::close(ready);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    corvane::bench::exitNow(0);
}
