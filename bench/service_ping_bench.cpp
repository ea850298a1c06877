// The service's `ping` request through its XPC endpoint (peer checks,
// envelope decoding, the request task, the reply's encoding) beside a bare
// Unix-socket echo, each on a new connection per round trip, with 1 and 32
// clients at once. The target is at most twice the echo. Each of the four
// is run five times, the runs of all four taken in a shuffled turn, and the
// ratio is of the medians: a change of the machine's load between two runs
// then moves both sides alike instead of one. Each line also gives the
// process's context switches (all threads, both ends) per round trip, which
// a loaded machine changes less than the times.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "bench/sign_as_service.h"

#include "platform/dispatch/dispatch.h"
#include "platform/security/security.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/control_server.h"
#include "service/core/service_command.h"

namespace {

namespace fs = std::filesystem;
namespace dispatch = corvane::dispatch;
namespace service = corvane::service;
using corvane::CorvaneRequest;
using corvane::RequestKind;

using corvane::bench::environment;

const std::string& pingEnvelope() {
    static const std::string bytes =
        corvane::CorvaneProtocolCoder::encodeRequest(CorvaneRequest::make<RequestKind::ping>({}));
    return bytes;
}

class EchoServer {
public:
    EchoServer() {
        path_ = environment().root / "echo.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, SOMAXCONN) != 0)
            std::abort();
        for (int i = 0; i < 4; ++i)
            workers_.emplace_back([this] {
                for (;;) {
                    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) return;
                    char buffer[512];
                    ssize_t n;
                    while ((n = ::read(client, buffer, sizeof buffer)) > 0)
                        if (::write(client, buffer, static_cast<size_t>(n)) != n) break;
                    ::close(client);
                }
            });
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    std::vector<std::thread> workers_;
};

void echoRoundTrip(const fs::path& path) {
    const std::string& message = pingEnvelope();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::abort();
    char buffer[512];
    std::size_t got = 0;
    while (got < message.size()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

EchoServer* gEcho = nullptr;

// Voluntary and involuntary context switches of every thread of this process.
long long processSwitches() {
    long long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atoll(line.c_str() + line.find(':') + 1);
    }
    ::closedir(tasks);
    return total;
}

// Runs `trip` for each iteration; the first thread counts the switches of
// the whole run, per round trip of every thread.
template <class Trip>
void measure(benchmark::State& state, Trip trip) {
    const long long before = state.thread_index() == 0 ? processSwitches() : 0;
    for (auto _ : state) trip();
    if (state.thread_index() == 0)
        state.counters["switches"] = benchmark::Counter(
            static_cast<double>(processSwitches() - before) /
            static_cast<double>(state.iterations() * static_cast<benchmark::IterationCount>(state.threads())));
}

void BM_UnixSocketEcho(benchmark::State& state) {
    measure(state, [] { echoRoundTrip(gEcho->path()); });
}

void BM_ServicePing(benchmark::State& state) {
    const auto request = CorvaneRequest::make<RequestKind::ping>({});
    measure(state, [&] {
        if (!service::sendServiceCommandRequest(request).ok) std::abort();
    });
}

}  // namespace

BENCHMARK(BM_UnixSocketEcho)->Threads(1)->Threads(32)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_ServicePing)->Threads(1)->Threads(32)->UseRealTime()->Iterations(2000);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration) {
                runs_[name].push_back(run.GetAdjustedRealTime());
                continue;
            }
            if (run.aggregate_name != "median") continue;
            medians_[name] = run.GetAdjustedRealTime();
            const auto counted = run.counters.find("switches");
            if (counted != run.counters.end()) switches_[name] = counted->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const int threads : {1, 32}) {
            const std::string suffix = "/iterations:2000/real_time/threads:" + std::to_string(threads);
            const std::string echo = "BM_UnixSocketEcho" + suffix;
            const std::string ping = "BM_ServicePing" + suffix;
            if (!medians_.count(echo) || !medians_.count(ping) || runs_[echo].empty() || runs_[ping].empty()) continue;
            const auto [pingLow, pingHigh] = std::minmax_element(runs_[ping].begin(), runs_[ping].end());
            const auto [echoLow, echoHigh] = std::minmax_element(runs_[echo].begin(), runs_[echo].end());
            std::printf("%d client(s): service ping %.1f us, echo %.1f us per round trip (medians of %zu runs taken in "
                        "turn; ping %.1f to %.1f, echo %.1f to %.1f), ratio %.2f (target <= 2); context switches per "
                        "round trip %.2f and %.2f\n",
                        threads, medians_[ping] / 1000.0, medians_[echo] / 1000.0, runs_[ping].size(),
                        *pingLow / 1000.0, *pingHigh / 1000.0, *echoLow / 1000.0, *echoHigh / 1000.0,
                        medians_[ping] / medians_[echo], switches_[ping], switches_[echo]);
        }
    }

private:
    std::map<std::string, std::vector<double>> runs_;  // each run's time, by benchmark
    std::map<std::string, double> medians_;
    std::map<std::string, double> switches_;
};

int main(int argc, char** argv) {
    environment();
    // Both the service and its clients.
    corvane::bench::signAsTheService();

    gEcho = new EchoServer();
    service::ControlServerSeams seams = service::ControlServerSeams::standard();
    seams.startupSequence = [](const fs::path&) {};
    auto* server = new service::ControlServer(std::move(seams));
    // Listener, connections and request tasks all run on the pool's queues,
    // so the main loop needn't run.
    server->startServing();

    // The runs' number and their turns are defaults: given again on the
    // command line (say `--benchmark_repetitions=1`), the later flag wins.
    std::vector<char*> arguments{argv[0]};
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.end(), {repetitions, interleaving});
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    corvane::bench::exitNow(0);  // the servers' threads are left running
}
