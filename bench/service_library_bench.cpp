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
// The clients of the timed one-client repeat and of the 32 clients' runs
// are processes of their own, as the application's and the command line's
// are: the benchmark starts itself again in its client mode (see
// runClientProcesses), so their memory, page faults and allocator are not
// the service's. Beside 32 clients' median it prints what the machine allows
// at best: each request's processor time, the clients' and the service's,
// on the processors the run may use.
// Prints a table, then one `ratio <name> <number>` line per figure.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

extern "C" char** environ;

constexpr int kClients = 32;

// Set in a client process, which owns no private HOME of its own: it ends
// without touching the parent's.
bool gClientProcess = false;

[[noreturn]] void fail() {
    if (gClientProcess) std::_Exit(1);
    corvane::bench::exitNow(1);
}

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
        fail();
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

const CorvaneRequest& requestNamed(std::string_view name) {
    static const CorvaneRequest ping = CorvaneRequest::make<RequestKind::ping>({});
    if (name == "library") return libraryRequest();
    if (name == "status") return statusRequest();
    return ping;
}

double microsecondsOf(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

// What a process (or the service's) spent between two readings.
struct Usage {
    double cpuMS = 0;       // user and system time
    double systemMS = 0;    // of which system time
    long minorFaults = 0;
    // The scheduler's own account (a client's only): time on a processor
    // and time runnable but waiting for one, to the nanosecond, where
    // getrusage may count in ticks.
    double onProcessorMS = 0;
    double waitingMS = 0;
};

// The calling thread's time on a processor and waiting in a run queue, in
// ms ("/proc/self/schedstat"; zeros where the system keeps none).
std::pair<double, double> scheduledTime() {
    unsigned long long running = 0, waiting = 0;
    if (FILE* file = std::fopen("/proc/self/schedstat", "re")) {
        if (std::fscanf(file, "%llu %llu", &running, &waiting) != 2) running = waiting = 0;
        std::fclose(file);
    }
    return {static_cast<double>(running) / 1e6, static_cast<double>(waiting) / 1e6};
}

Usage usageSince(const rusage& before) {
    rusage now {};
    ::getrusage(RUSAGE_SELF, &now);
    Usage usage;
    usage.systemMS = (microsecondsOf(now.ru_stime) - microsecondsOf(before.ru_stime)) / 1000.0;
    usage.cpuMS = usage.systemMS + (microsecondsOf(now.ru_utime) - microsecondsOf(before.ru_utime)) / 1000.0;
    usage.minorFaults = now.ru_minflt - before.ru_minflt;
    return usage;
}

rusage usageNow() {
    rusage now {};
    ::getrusage(RUSAGE_SELF, &now);
    return now;
}

// The descriptors a client process gets: it writes its report to the
// first and reads the parent's go-aheads from the second.
constexpr int kReportDescriptor = 200;
constexpr int kGoDescriptor = 201;

bool readByte(int descriptor) {
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(descriptor, &byte, 1);
        if (got == 1) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(descriptor, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// A client process: `request` `count` times after `warm` untimed ones,
// as a client that has asked before. It waits for the parent's first byte
// (its identity is then known to the service) before any request, reports
// "ready" after the warm ones, waits for the second byte, then reports its
// processor time, minor page faults, the scheduler's account of its time
// and each latency of the timed requests.
int clientMain(std::string_view request, int count, int warm) {
    gClientProcess = true;
    if (!readByte(kGoDescriptor)) return 1;
    const CorvaneRequest& asked = requestNamed(request);
    for (int round = 0; round < warm; ++round) send(asked);
    if (!writeAll(kReportDescriptor, "R")) return 1;
    if (!readByte(kGoDescriptor)) return 1;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    const rusage before = usageNow();
    const auto [runningBefore, waitingBefore] = scheduledTime();
    for (int round = 0; round < count; ++round) {
        const auto start = Clock::now();
        send(asked);
        latencies.push_back(millisecondsSince(start));
    }
    const Usage usage = usageSince(before);
    const auto [running, waiting] = scheduledTime();
    std::string report = std::to_string(usage.cpuMS) + " " + std::to_string(usage.systemMS) + " " +
                         std::to_string(usage.minorFaults) + " " + std::to_string(running - runningBefore) + " " +
                         std::to_string(waiting - waitingBefore) + " " + std::to_string(latencies.size());
    for (const double latency : latencies) report += " " + std::to_string(latency);
    report += "\n";
    return writeAll(kReportDescriptor, report) ? 0 : 1;
}

// What a run of client processes measured.
struct ClientRun {
    std::vector<double> latencies;
    double wallMS = 0;
    Usage clients;  // summed over the clients' timed requests
    Usage service;  // this process (the service) meanwhile
    int requests() const { return static_cast<int>(latencies.size()); }
};

// `clients` client processes asking `perClient` times each at once, each
// after `warm` untimed requests of its own; the service's processor time is
// this process's over the timed part (its main thread only waits here).
ClientRun runClientProcesses(int clients, int perClient, std::string_view request, int warm) {
    struct Child {
        pid_t pid = 0;
        int report = -1;  // read end
        int go = -1;      // write end
    };
    std::vector<Child> children;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string countText = std::to_string(perClient), warmText = std::to_string(warm);
    const std::string requestText(request);
    for (int index = 0; index < clients; ++index) {
        int report[2], go[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) fail();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 leaves the copies open across exec; the originals close.
        posix_spawn_file_actions_adddup2(&actions, report[1], kReportDescriptor);
        posix_spawn_file_actions_adddup2(&actions, go[0], kGoDescriptor);
        std::vector<char*> arguments{const_cast<char*>(self.c_str()), const_cast<char*>("--client"),
                                     const_cast<char*>(requestText.c_str()), const_cast<char*>(countText.c_str()),
                                     const_cast<char*>(warmText.c_str()), nullptr};
        Child child;
        const int spawned = ::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, arguments.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(report[1]);
        ::close(go[0]);
        child.report = report[0];
        child.go = go[1];
        if (spawned != 0) {
            std::fprintf(stderr, "couldn't start a client process: %s\n", std::strerror(spawned));
            fail();
        }
        children.push_back(child);
        // The service checks every peer's identity: the client is this
        // program, signed as the service is.
        corvane::bench::signAsTheService(child.pid);
    }
    for (const Child& child : children)
        if (!writeAll(child.go, "G")) fail();
    for (const Child& child : children)
        if (!readByte(child.report)) fail();

    ClientRun run;
    const rusage before = usageNow();
    const auto start = Clock::now();
    for (const Child& child : children)
        if (!writeAll(child.go, "G")) fail();
    for (Child& child : children) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(child.report, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(child.report);
        ::close(child.go);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a client process failed (status %d)\n", status);
            fail();
        }
        double cpu = 0, system = 0, running = 0, waiting = 0;
        long faults = 0;
        int count = 0, used = 0;
        const char* at = text.c_str();
        if (std::sscanf(at, "%lf %lf %ld %lf %lf %d%n", &cpu, &system, &faults, &running, &waiting, &count, &used) != 6)
            fail();
        at += used;
        for (int index = 0; index < count; ++index) {
            double latency = 0;
            if (std::sscanf(at, "%lf%n", &latency, &used) != 1) fail();
            at += used;
            run.latencies.push_back(latency);
        }
        run.clients.cpuMS += cpu;
        run.clients.systemMS += system;
        run.clients.minorFaults += faults;
        run.clients.onProcessorMS += running;
        run.clients.waitingMS += waiting;
    }
    run.wallMS = millisecondsSince(start);
    run.service = usageSince(before);
    return run;
}

// The processors this run may use.
int processorsOfRun() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

struct SizeFigures {
    int size = 0;
    Floors floors;
    double libraryFirst = 0, libraryRepeat = 0, statusRepeat = 0;
    double p50 = 0, p99 = 0, perSecond = 0;
    std::size_t replyBytes = 0;
    ClientRun one;   // one client's repeats
    ClientRun many;  // 32 clients'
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
    // One client process, warmed by a request of its own, as each of the
    // 32 below is.
    figures.one = runClientProcesses(1, runs * 2, "library", 1);
    figures.libraryRepeat = median(figures.one.latencies);
    // A repeated status costs about one round trip, so a few runs measure
    // the machine's wake-up latency more than the request: many runs.
    figures.statusRepeat = medianOf(200, [] { send(statusRequest()); });

    const int perClient = size > 1000 ? 2 : 8;
    figures.many = runClientProcesses(kClients, perClient, "library", 1);
    figures.perSecond = static_cast<double>(figures.many.requests()) / (figures.many.wallMS / 1000.0);
    figures.p50 = quantile(figures.many.latencies, 0.50);
    figures.p99 = quantile(figures.many.latencies, 0.99);
    return figures;
}

// The ratio's line, with its bound when it has one ("target <= 3").
void printRatio(const char* name, double value, const char* target = nullptr) {
    if (target) std::printf("ratio %s %.2f (target %s)\n", name, value, target);
    else std::printf("ratio %s %.2f\n", name, value);
}

// Processor time per request of a run, and the median 32 clients could
// reach at best: with each request costing W of processor time and nothing
// but processors to wait for, 32 requests at once on P processors take
// 32 * W / P.
void printMachineLimit(const SizeFigures& f, int processors) {
    const ClientRun& run = f.many;
    const double requests = run.requests();
    const double clientMS = run.clients.cpuMS / requests, serviceMS = run.service.cpuMS / requests;
    const double floorMS = kClients * (clientMS + serviceMS) / processors;
    std::printf("%d VMs, 32 clients: processor time per request %.2f ms (clients %.2f, of it system %.2f; service "
                "%.2f, of it system %.2f); minor faults per request: clients %.1f, service %.1f\n",
                f.size, clientMS + serviceMS, clientMS, run.clients.systemMS / requests, serviceMS,
                run.service.systemMS / requests, static_cast<double>(run.clients.minorFaults) / requests,
                static_cast<double>(run.service.minorFaults) / requests);
    const double oneRequests = f.one.requests();
    std::printf("%d VMs, 1 client: processor time per request %.2f ms (client %.2f, service %.2f); minor faults "
                "per request: client %.1f, service %.1f\n",
                f.size, (f.one.clients.cpuMS + f.one.service.cpuMS) / oneRequests, f.one.clients.cpuMS / oneRequests,
                f.one.service.cpuMS / oneRequests, static_cast<double>(f.one.clients.minorFaults) / oneRequests,
                static_cast<double>(f.one.service.minorFaults) / oneRequests);
    std::printf("%d VMs: 32 * %.2f ms / %d processors = %.2f ms, the lowest p50 this machine allows "
                "(%.2f of one client's repeat)\n",
                f.size, clientMS + serviceMS, processors, floorMS, floorMS / f.libraryRepeat);
    // What the processor time above can't tell: whether a client's request
    // takes longer on a processor when 32 run at once than alone (their
    // memory and the kernel's locks shared), and how long it waits for one.
    std::printf("%d VMs, a client's request by the scheduler's account: 32 clients %.2f ms on a processor, %.2f ms "
                "waiting for one; 1 client %.2f ms and %.2f ms\n",
                f.size, run.clients.onProcessorMS / requests, run.clients.waitingMS / requests,
                f.one.clients.onProcessorMS / oneRequests, f.one.clients.waitingMS / oneRequests);
}

}  // namespace

int main(int argc, char** argv) {
    // The service's allocator as its main sets it up; its command-line
    // client modes set theirs up the same way.
    service::configureAllocatorForLargeMessages();
    if (argc == 5 && std::string_view(argv[1]) == "--client")
        return clientMain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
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
    for (const char* name : {"ping", "status"}) {
        const std::vector<double> latencies = runClientProcesses(kClients, 50, name, 1).latencies;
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
    const int processors = processorsOfRun();
    std::printf("processors of this run: %d\n", processors);
    // The machine's load, which decides how many of them the run had.
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    printMachineLimit(small, processors);
    printMachineLimit(large, processors);
    printRatio("library.p50.1000.32/repeat.1", small.p50 / small.libraryRepeat, "<= 3");
    printRatio("library.p50.10000.32/repeat.1", large.p50 / large.libraryRepeat, "<= 3");
    // The same medians' lowest possible ratio on this machine (see above).
    const auto machineLimit = [&](const SizeFigures& f) {
        return kClients * (f.many.clients.cpuMS + f.many.service.cpuMS) / f.many.requests() / processors /
               f.libraryRepeat;
    };
    printRatio("library.cpu-floor.1000.32/repeat.1", machineLimit(small));
    printRatio("library.cpu-floor.10000.32/repeat.1", machineLimit(large));
    // 32 clients' median against that processor floor (32 * processor time
    // per request / processors of the run): above 1, requests waited for
    // something other than a processor the run may use (a lock, a hand-over,
    // a reply made again), or for processors other programs held.
    const auto overFloor = [&](const SizeFigures& f) {
        const double floorMS = kClients * (f.many.clients.cpuMS + f.many.service.cpuMS) / f.many.requests() / processors;
        return floorMS > 0 ? f.p50 / floorMS : 0.0;
    };
    printRatio("library.p50.1000.32/cpu-floor", overFloor(small), "<= 1.5");
    printRatio("library.p50.10000.32/cpu-floor", overFloor(large), "<= 1.5");
    printRatio("status.repeat.10000/1000", large.statusRepeat / small.statusRepeat, "<= 1.5");
    // A client's time on a processor per request, 32 at once against one
    // alone: above 1, the clients slow each other down beyond sharing the
    // processors, which the floor above doesn't count.
    const auto sharedSlowdown = [](const SizeFigures& f) {
        const double alone = f.one.clients.onProcessorMS / f.one.requests();
        return alone > 0 ? (f.many.clients.onProcessorMS / f.many.requests()) / alone : 0.0;
    };
    printRatio("library.client-on-processor.1000.32/1", sharedSlowdown(small));
    printRatio("library.client-on-processor.10000.32/1", sharedSlowdown(large));
    std::fflush(stdout);

    std::error_code ignored;
    fs::remove_all(corvane::bench::environment().root, ignored);
    corvane::bench::exitNow(0);  // the server's threads are left running
}
