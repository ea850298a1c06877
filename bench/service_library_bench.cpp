// The running service answering `library` and `status` for libraries of
// 1,000 and 10,000 VMs, from one client and from 32 at once, each request on
// a new connection through the XPC endpoint and the dispatch table, beside
// two floors measured in the same run in one thread:
// - the read floor: reading and decoding every config.json with
//   readVMConfigJSON, plus encoding a reply of the same VMs;
// - the stamp floor: listing the location folders and taking the stamps of
//   each bundle and its config.json (what a scan that re-reads nothing
//   still has to do).
// "Encoding" is what the service does to a finished LibraryPayload before
// it sends it: the payload's JSON and the response around it.
// A first request is one whose bundles the service hasn't decoded before
// (its scan cache emptied); a repeated one finds nothing changed.
// Prints a table, then one `ratio <name> <number>` line per figure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "bench/sign_as_service.h"

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "protocol/payloads/vm_payloads.h"
#include "service/core/control_server.h"
#include "service/core/library_scan_cache.h"
#include "service/core/service_command.h"
#include "service/main/service_assembly.h"

namespace {

namespace fs = std::filesystem;
namespace service = corvane::service;
using corvane::CorvaneRequest;
using corvane::RequestKind;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;

fs::path libraryFolder() { return corvane::bench::environment().root / "VMs"; }

// Grows the library in the default storage location ("~/VMs") to `size`
// bundles, a tenth of them templates, each with a configuration as the
// service writes it.
void growLibrary(int from, int size) {
    for (int index = from; index < size; ++index) {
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

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

template <class Work>
double medianOf(int runs, const Work& work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        work();
        times.push_back(millisecondsSince(start));
    }
    return median(times);
}

corvane::CorvaneResponse send(const CorvaneRequest& request) {
    corvane::CorvaneResponse response = service::sendServiceCommandRequest(request, std::chrono::seconds(120));
    if (!response.ok) {
        std::fprintf(stderr, "request failed: %s\n", response.error.value_or("no reply").c_str());
        corvane::bench::exitNow(1);
    }
    return response;
}

const CorvaneRequest& libraryRequest() {
    static const CorvaneRequest request = CorvaneRequest::make<RequestKind::library>({false});
    return request;
}
const CorvaneRequest& statusRequest() {
    static const CorvaneRequest request = CorvaneRequest::make<RequestKind::status>({});
    return request;
}

// The bundles of the location folders, as a listing gives them.
std::vector<fs::path> bundlesOfLibrary() {
    std::vector<fs::path> bundles;
    for (const fs::path& folder : {libraryFolder(), libraryFolder() / "Templates"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".corvane") bundles.push_back(entry.path());
    }
    return bundles;
}

struct Floors {
    double read = 0;      // read and decode every configuration, then encode
    double stamps = 0;    // list and stamp
    double encoding = 0;  // the reply's encoding alone
};

Floors measureFloors(const corvane::LibraryPayload& reply) {
    Floors floors;
    const auto encode = [&] {
        const std::string bytes = corvane::encodeResponse(service::encodeSuccessResponse(reply));
        if (bytes.empty()) corvane::bench::exitNow(1);
    };
    floors.encoding = medianOf(5, encode);
    floors.read = medianOf(5, [&] {
        std::size_t decoded = 0;
        for (const fs::path& bundle : bundlesOfLibrary()) {
            const corvane::VMConfig config =
                corvane::readVMConfigJSON(corvane::platform::readFile(bundle / "config.json"));
            decoded += config.cpuCount > 0 ? 1 : 0;
        }
        if (decoded != reply.vms.size()) corvane::bench::exitNow(1);
        encode();
    });
    floors.stamps = medianOf(5, [&] {
        std::size_t stamped = 0;
        for (const fs::path& bundle : bundlesOfLibrary()) {
            struct stat folder {}, file {};
            if (::lstat(bundle.c_str(), &folder) == 0 && ::stat((bundle / "config.json").c_str(), &file) == 0)
                ++stamped;
        }
        if (stamped != reply.vms.size()) corvane::bench::exitNow(1);
    });
    return floors;
}

// Latencies of `perClient` requests from each of `clients` clients at once.
std::vector<double> concurrently(int clients, int perClient, const CorvaneRequest& request) {
    std::vector<double> all;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&] {
            std::vector<double> mine;
            for (int round = 0; round < perClient; ++round) {
                const auto start = Clock::now();
                send(request);
                mine.push_back(millisecondsSince(start));
            }
            const std::lock_guard guard(lock);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    for (auto& thread : threads) thread.join();
    return all;
}

struct SizeFigures {
    int size = 0;
    Floors floors;
    double libraryFirst = 0, libraryRepeat = 0, statusRepeat = 0;
    double p50 = 0, p99 = 0, perSecond = 0;
    std::size_t replyBytes = 0;
};

SizeFigures measure(int size) {
    SizeFigures figures;
    figures.size = size;
    // Stamps younger than this are checked against the file's bytes, so the
    // repeated figures wait until the files written above are older.
    std::this_thread::sleep_for(std::chrono::nanoseconds(service::kStampSettleNS) + std::chrono::milliseconds(200));

    const corvane::CorvaneResponse sample = send(libraryRequest());
    figures.replyBytes = sample.resultData->data.size();
    const auto reply = corvane::decodeJSON<corvane::LibraryPayload>(sample.resultData->data);
    if (reply.vms.size() != static_cast<std::size_t>(size)) {
        std::fprintf(stderr, "the reply has %zu VMs, not %d\n", reply.vms.size(), size);
        corvane::bench::exitNow(1);
    }
    figures.floors = measureFloors(reply);

    const int runs = size > 1000 ? 3 : 5;
    std::vector<double> firsts;
    for (int run = 0; run < runs; ++run) {
        service::LibraryScanCache::shared().clear();
        firsts.push_back(medianOf(1, [] { send(libraryRequest()); }));
    }
    figures.libraryFirst = median(firsts);
    send(libraryRequest());
    figures.libraryRepeat = medianOf(runs * 2, [] { send(libraryRequest()); });
    // A repeated status costs about one round trip, so a few runs measure
    // the machine's wake-up latency more than the request: many runs.
    figures.statusRepeat = medianOf(200, [] { send(statusRequest()); });

    const int perClient = size > 1000 ? 2 : 8;
    const auto start = Clock::now();
    const std::vector<double> latencies = concurrently(kClients, perClient, libraryRequest());
    figures.perSecond = static_cast<double>(latencies.size()) / (millisecondsSince(start) / 1000.0);
    figures.p50 = quantile(latencies, 0.50);
    figures.p99 = quantile(latencies, 0.99);
    return figures;
}

// The ratio's line, with its bound when it has one ("target <= 3").
void printRatio(const char* name, double value, const char* target = nullptr) {
    if (target) std::printf("ratio %s %.2f (target %s)\n", name, value, target);
    else std::printf("ratio %s %.2f\n", name, value);
}

}  // namespace

int main() {
    // The service's allocator as its main sets it up.
    service::configureAllocatorForLargeMessages();
    corvane::bench::environment();
    growLibrary(0, 1000);
    // Both the service and its clients.
    corvane::bench::signAsTheService();

    // The service as it runs, assembled as `CorvaneService serve` is.
    service::ControlServerSeams seams = service::assembleServiceSeams();
    seams.startupSequence = [](const fs::path&) {};
    auto* server = new service::ControlServer(std::move(seams));
    server->startServing();

    // One request first, so the storage location's access probe is done.
    send(libraryRequest());

    const SizeFigures small = measure(1000);
    // ping and status beside library for 32 clients, as a baseline.
    std::map<std::string, std::pair<double, double>> baseline;
    for (const auto& [name, request] : {std::pair{"ping", CorvaneRequest::make<RequestKind::ping>({})},
                                        std::pair{"status", statusRequest()}}) {
        const std::vector<double> latencies = concurrently(kClients, 50, request);
        baseline[name] = {quantile(latencies, 0.5), quantile(latencies, 0.99)};
    }
    growLibrary(1000, 10000);
    const SizeFigures large = measure(10000);

    std::printf("times in ms\n%-6s %12s %12s %12s %12s %12s %12s %12s %10s %10s %10s\n", "VMs", "reply bytes",
                "read floor", "stamp floor", "encoding", "lib first", "lib repeat", "status rep", "32: p50",
                "32: p99", "32: req/s");
    for (const SizeFigures& f : {small, large})
        std::printf("%-6d %12zu %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f %10.2f %10.2f %10.1f\n", f.size,
                    f.replyBytes, f.floors.read, f.floors.stamps, f.floors.encoding, f.libraryFirst,
                    f.libraryRepeat, f.statusRepeat, f.p50, f.p99, f.perSecond);
    for (const auto& [name, figures] : baseline)
        std::printf("%s, 32 clients, 1000 VMs: p50 %.2f ms, p99 %.2f ms\n", name.c_str(), figures.first,
                    figures.second);

    printRatio("library.first.1000.1/read-floor", small.libraryFirst / small.floors.read);
    printRatio("library.repeat.1000.1/stamp-floor+encoding",
               small.libraryRepeat / (small.floors.stamps + small.floors.encoding));
    printRatio("library.first.per-vm.10000/1000", (large.libraryFirst / large.size) / (small.libraryFirst / small.size));
    printRatio("library.repeat.per-vm.10000/1000",
               (large.libraryRepeat / large.size) / (small.libraryRepeat / small.size));
    printRatio("library.p99/p50.1000.32", small.p99 / small.p50);
    printRatio("library.p99/p50.10000.32", large.p99 / large.p50);
    printRatio("status.repeat.1000.1/stamp-floor", small.statusRepeat / small.floors.stamps);
    // Many clients at once against one, and a larger library against a
    // smaller.
    printRatio("library.p50.1000.32/repeat.1", small.p50 / small.libraryRepeat, "<= 3");
    printRatio("library.p50.10000.32/repeat.1", large.p50 / large.libraryRepeat, "<= 3");
    printRatio("status.repeat.10000/1000", large.statusRepeat / small.statusRepeat, "<= 1.5");
    std::fflush(stdout);

    std::error_code ignored;
    fs::remove_all(corvane::bench::environment().root, ignored);
    corvane::bench::exitNow(0);  // the server's threads are left running
}
