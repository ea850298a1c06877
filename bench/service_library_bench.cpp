// The running service answering `status` and `library` for a library of
// 1,000 VMs, with 32 clients at once, beside `ping` as the baseline: each
// request on a new connection through the XPC endpoint, the dispatch table
// and (for `library`) the scan of the storage location and the summaries.
// Prints requests per second and the 99th-percentile latency of each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "bench/sign_as_service.h"

#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/security/security.h"
#include "service/core/control_server.h"
#include "service/core/service_command.h"
#include "service/main/service_assembly.h"

namespace {

namespace fs = std::filesystem;
namespace service = corvane::service;
using corvane::CorvaneRequest;
using corvane::RequestKind;
using Clock = std::chrono::steady_clock;

constexpr int kLibrarySize = 1000;
constexpr int kClients = 32;

using corvane::bench::environment;

// The VMs, one bundle each in the default storage location ("~/VMs").
void makeLibrary() {
    const fs::path folder = environment().root / "VMs";
    for (int index = 0; index < kLibrarySize; ++index) {
        corvane::VMConfig config;
        config.id = corvane::UUID::random();
        config.name = "vm-" + std::to_string(index);
        const fs::path bundle = folder / (config.name + ".corvane");
        fs::create_directories(bundle);
        corvane::platform::writeFileAtomically(bundle / "config.json", corvane::writeVMConfigJSON(config));
    }
}

// Every client's round trips of one benchmark run: latencies and the span.
struct Samples {
    std::mutex lock;
    std::vector<double> microseconds;
    Clock::time_point first = Clock::time_point::max();
    Clock::time_point last = Clock::time_point::min();
};
std::map<std::string, Samples>& samples() {
    static auto* all = new std::map<std::string, Samples>();
    return *all;
}
std::mutex gSamplesLock;

Samples& samplesOf(const std::string& name) {
    const std::lock_guard guard(gSamplesLock);
    return samples()[name];
}

void roundTrips(benchmark::State& state, const char* name, const CorvaneRequest& request) {
    Samples& into = samplesOf(name + std::string("/threads:") + std::to_string(state.threads()));
    std::vector<double> mine;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const Clock::time_point sent = Clock::now();
        const corvane::CorvaneResponse response = service::sendServiceCommandRequest(request, std::chrono::seconds(60));
        if (!response.ok) {
            state.SkipWithError(response.error.value_or("failed").c_str());
            break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    const Clock::time_point end = Clock::now();
    const std::lock_guard guard(into.lock);
    into.microseconds.insert(into.microseconds.end(), mine.begin(), mine.end());
    into.first = std::min(into.first, start);
    into.last = std::max(into.last, end);
}

void BM_Ping(benchmark::State& state) {
    roundTrips(state, "ping", CorvaneRequest::make<RequestKind::ping>({}));
}
void BM_Status(benchmark::State& state) {
    roundTrips(state, "status", CorvaneRequest::make<RequestKind::status>({}));
}
void BM_Library(benchmark::State& state) {
    roundTrips(state, "library", CorvaneRequest::make<RequestKind::library>({false}));
}

}  // namespace

BENCHMARK(BM_Ping)->Threads(kClients)->UseRealTime()->Iterations(200);
BENCHMARK(BM_Status)->Threads(kClients)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Library)->Threads(kClients)->UseRealTime()->Iterations(2);

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%d clients, library of %d VMs:\n", kClients, kLibrarySize);
        std::printf("%-8s %10s %14s %14s %12s\n", "request", "requests", "requests/s", "p50 (ms)", "p99 (ms)");
        for (const char* name : {"ping", "status", "library"}) {
            Samples& run = samplesOf(name + std::string("/threads:") + std::to_string(kClients));
            if (run.microseconds.empty()) continue;
            std::vector<double> sorted = run.microseconds;
            std::sort(sorted.begin(), sorted.end());
            const auto at = [&](double quantile) {
                const auto index = static_cast<std::size_t>(quantile * static_cast<double>(sorted.size() - 1) + 0.5);
                return sorted[index] / 1000.0;
            };
            const double seconds = std::chrono::duration<double>(run.last - run.first).count();
            std::printf("%-8s %10zu %14.1f %14.2f %12.2f\n", name, sorted.size(),
                        static_cast<double>(sorted.size()) / seconds, at(0.50), at(0.99));
        }
    }
};

int main(int argc, char** argv) {
    environment();
    makeLibrary();
    // Both the service and its clients.
    corvane::bench::signAsTheService();

    // The service as it runs, assembled as `CorvaneService serve` is.
    service::ControlServerSeams seams = service::assembleServiceSeams();
    seams.startupSequence = [](const fs::path&) {};
    auto* server = new service::ControlServer(std::move(seams));
    server->startServing();

    // One request first, so the storage location's access probe is done.
    const Clock::time_point sent = Clock::now();
    const corvane::CorvaneResponse warm =
        service::sendServiceCommandRequest(CorvaneRequest::make<RequestKind::library>({false}), std::chrono::seconds(60));
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (!warm.ok || !warm.resultData) {
        std::fprintf(stderr, "library request failed: %s\n", warm.error.value_or("no reply").c_str());
        return 1;
    }
    std::printf("one library reply alone: %zu bytes in %.1f ms\n", warm.resultData->data.size(), took);

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the server's threads are left running
}
