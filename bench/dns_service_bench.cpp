// DNS for VM names as the service answers it: the real ServiceDNS over a
// scan of a library of 1,000 and then 10,000 VMs in the default storage
// location, through the real responder, beside dnsmasq (dnsmasq-base)
// answering the same names from a hosts file (`--addn-hosts`, `--local=/tarn/`),
// on loopback ports of their own, under the same closed-loop UDP load (each
// client sends one query and waits for its answer before the next) from 1
// and 16 clients. The query mix: 90 % VM labels, 5 % identifier prefixes of
// 8 characters, 5 % names of no VM; every answer's rcode is checked.
// Each figure is the median of three runs, ours and dnsmasq's in turn.
// Targets: our rate >= 1.0x dnsmasq's at 16 clients and >= 0.5x at 1, p99 <= 2x
// dnsmasq's, no query lost, and the 10,000-VM rate >= 0.8x the 1,000-VM rate.
// Prints one line per figure and one `ratio <name> <number>` line per ratio,
// and for the service's runs where its slowest 1 % of queries came from:
// how many of them overlapped a library scan of the index's rebuild, against
// the share of the run the scans took, and in how many separate stalls
// they came.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "bench/dns_load.h"

#include "models/config/cloud_init_config.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "service/core/library_scan.h"
#include "service/networking/control/service_dns.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr auto kLongestLoad = std::chrono::seconds(4);

using corvane::bench::DNSQuery;
using Result = corvane::bench::DNSLoadResult;
using corvane::bench::loopback;

struct Library {
    std::vector<std::string> labels;
    std::vector<std::string> idPrefixes;  // lower case, 8 characters
};

fs::path libraryFolder() { return corvane::bench::environment().root / "VMs"; }

// When the service's library scans ran: the index's rebuilds are the only
// scans while no VM runs.
struct ScanTimes {
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
};

corvane::service::DNSScan timedScan(std::shared_ptr<ScanTimes> times) {
    return [times, scan = corvane::service::dnsScanOfStorageLocations()] {
        const auto began = Clock::now();
        auto items = scan();
        const std::lock_guard guard(times->lock);
        times->spans.emplace_back(began, Clock::now());
        return items;
    };
}

// What the slowest queries of the service's runs overlapped.
struct TailOrigin {
    std::size_t slow = 0, duringScan = 0, stalls = 0;
    double runSeconds = 0, scanSeconds = 0;

    void add(const Result& run, ScanTimes& times) {
        std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
        {
            const std::lock_guard guard(times.lock);
            spans = times.spans;
        }
        runSeconds += std::chrono::duration<double>(run.ended - run.began).count();
        for (const auto& [from, to] : spans) {
            const auto a = std::max(from, run.began), b = std::min(to, run.ended);
            if (a < b) scanSeconds += std::chrono::duration<double>(b - a).count();
        }
        std::vector<Clock::time_point> sends;
        for (const auto& sample : run.slowest) {
            ++slow;
            const auto answered = sample.sent + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double, std::micro>(sample.microseconds));
            if (std::any_of(spans.begin(), spans.end(),
                            [&](const auto& span) { return sample.sent < span.second && span.first < answered; }))
                ++duringScan;
            sends.push_back(sample.sent);
        }
        // Queries sent within 1 ms of the one before waited on the same thing.
        std::sort(sends.begin(), sends.end());
        for (std::size_t i = 0; i < sends.size(); ++i)
            if (i == 0 || sends[i] - sends[i - 1] > std::chrono::milliseconds(1)) ++stalls;
    }
};

// Grows the default storage location ("~/VMs") to `size` bundles, each with
// a configuration as the service writes it.
void growLibrary(Library& library, int from, int size) {
    for (int index = from; index < size; ++index) {
        corvane::VMConfig config;
        config.id = corvane::UUID::random();
        config.name = "Build Box " + std::to_string(index);
        config.cpuCount = 2 + index % 6;
        config.memoryMB = 4096;
        config.diskSizeGB = 64;
        const fs::path bundle = libraryFolder() / (config.name + ".corvane");
        fs::create_directories(bundle);
        corvane::platform::writeFileAtomically(bundle / "config.json", corvane::writeVMConfigJSON(config));
        library.labels.push_back(corvane::CloudInitConfig::sanitizedHostname(config.name));
        std::string prefix = config.id.string().substr(0, 8);
        for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        library.idPrefixes.push_back(prefix);
    }
}

std::vector<std::uint8_t> encodeQuery(const std::string& label) {
    std::vector<std::uint8_t> q{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    q.insert(q.end(), {4, 't', 'a', 'r', 'n', 0, 0, 1, 0, 1});
    return q;
}

std::vector<DNSQuery> queryMix(const Library& library, std::size_t count) {
    std::vector<DNSQuery> mix;
    mix.reserve(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const auto pick = next() % 100;
        const auto vm = next() % library.labels.size();
        if (pick < 90) mix.push_back({encodeQuery(library.labels[vm]), 0});
        else if (pick < 95) mix.push_back({encodeQuery(library.idPrefixes[vm]), 0});
        else mix.push_back({encodeQuery("no-such-vm-" + std::to_string(vm)), 3});
    }
    return mix;
}

bool answers(std::uint16_t port, const std::string& label, timeval limit = {0, 200000}) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in to = loopback(port);
    const auto q = encodeQuery(label);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::uint8_t reply[512];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    return n >= 12 && (reply[3] & 0x0F) == 0;
}

// dnsmasq answering the library's names from a hosts file.
std::unique_ptr<corvane::bench::DnsmasqProcess> startDnsmasq(const Library& library, const std::string& tag) {
    const fs::path hosts = corvane::bench::environment().root / ("hosts-" + tag);
    {
        std::ofstream out(hosts);
        for (std::size_t i = 0; i < library.labels.size(); ++i)
            out << "10." << (i >> 16 & 0xFF) << '.' << (i >> 8 & 0xFF) << '.' << (i & 0xFF) << ' '
                << library.labels[i] << ".tarn " << library.idPrefixes[i] << ".tarn\n";
    }
    const std::string first = library.labels.front();
    return std::make_unique<corvane::bench::DnsmasqProcess>(
        std::vector<std::string>{"--local=/tarn/", "--addn-hosts=" + hosts.string()},
        [&](std::uint16_t port) { return answers(port, first); });
}

Result medianOf(std::vector<Result> runs) {
    Result middle;
    std::vector<double> rates, p99s;
    for (const auto& run : runs) {
        rates.push_back(run.queriesPerSecond);
        p99s.push_back(run.p99Microseconds);
        middle.lost += run.lost;
        middle.wrong += run.wrong;
    }
    std::sort(rates.begin(), rates.end());
    std::sort(p99s.begin(), p99s.end());
    middle.queriesPerSecond = rates[rates.size() / 2];
    middle.p99Microseconds = p99s[p99s.size() / 2];
    return middle;
}

// The machine's load averages over 1, 5 and 15 minutes, as uptime gives them.
std::string loadAverages() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

}  // namespace

// Arguments: the library sizes to measure, in order (1000 10000 when none).
int main(int argc, char** argv) {
    if (!fs::exists(corvane::bench::DnsmasqProcess::kProgram)) {
        std::printf("dnsmasq (dnsmasq-base) isn't installed: nothing to compare with\n");
        return 1;
    }
    corvane::bench::environment();
    fs::create_directories(libraryFolder());
    const auto scanTimes = std::make_shared<ScanTimes>();
    auto dns = corvane::service::ServiceDNS::standard(corvane::service::libraryScanOfStorageLocations(), 0,
                                                      timedScan(scanTimes));
    dns->startDNSResponder();
    const auto responder = dns->dnsResponder();
    if (!responder) {
        std::printf("the service's DNS responder didn't start\n");
        return 1;
    }
    const std::uint16_t ours = responder->boundPort();

    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000};
    // dnsmasq inherits this process's affinity mask: both sides and the
    // clients share the same processors.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int processors = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
    std::printf("load before: %s; %d processors in the affinity mask, shared by the clients, the service and "
                "dnsmasq\n",
                loadAverages().c_str(), processors);
    bool met = true;
    Library library;
    std::map<int, double> rateAt1000;
    for (const int size : sizes) {
        growLibrary(library, static_cast<int>(library.labels.size()), size);
        {
            // What the service's index costs to rebuild, as it does every 5 s
            // while queries come: the scan (the scan cache already warm, as
            // it is from the second rebuild on) and the index made from it;
            // then again 5 s later on the index's clock, the library
            // unchanged, as every rebuild but the one after a change is.
            const auto scan = corvane::service::dnsScanOfStorageLocations();
            (void)scan();
            auto at = std::chrono::system_clock::now();
            corvane::service::DNSNameIndex index(scan, [&at] { return at; });
            // The processor time too, which the load changes less: the
            // scan of an unchanged library runs on the calling thread alone.
            const auto threadMS = [] {
                timespec now{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
            };
            struct Built {
                std::shared_ptr<const corvane::service::DNSIndex> index;
                double ms, cpuMS;
            };
            const auto built = [&] {
                const auto began = Clock::now();
                const double cpuBefore = threadMS();
                auto made = index.current();
                return Built{std::move(made), std::chrono::duration<double, std::milli>(Clock::now() - began).count(),
                             threadMS() - cpuBefore};
            };
            const Built first = built();
            at += corvane::service::DNSNameIndex::kLifetime;
            const Built again = built();
            // The same from a scan of whole items, each VM's configuration
            // copied, as the index was made before it had a scan of its own.
            corvane::service::DNSNameIndex whole(corvane::service::libraryScanOfStorageLocations());
            const auto wholeBegan = Clock::now();
            const double wholeCPUBefore = threadMS();
            const bool wholeBuilt = whole.current() != nullptr;
            const double wholeMS = std::chrono::duration<double, std::milli>(Clock::now() - wholeBegan).count();
            const double wholeCPU = threadMS() - wholeCPUBefore;
            std::printf("%5d VMs: the name index's build (scan and index) takes %.1f ms (%.1f ms of processor "
                        "time)%s, a rebuild of the unchanged library %.1f ms (%.1f ms)%s\n",
                        size, first.ms, first.cpuMS, first.index ? "" : " and fails", again.ms, again.cpuMS,
                        again.index == first.index ? " (the index kept)" : "");
            std::printf("           from a scan of whole items instead, as before: %.1f ms (%.1f ms)%s\n", wholeMS,
                        wholeCPU, wholeBuilt ? "" : " and fails");
        }
        const auto dnsmasq = startDnsmasq(library, std::to_string(size));
        if (!dnsmasq->running()) {
            std::printf("dnsmasq didn't start\n");
            return 1;
        }
        // Both find every name before the clock runs: the service's index is
        // rebuilt once a query finds it 5 s old, while that query and the
        // next are answered from the old one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5100));
        bool known = false;
        for (int i = 0; i < 600 && !known; ++i) {
            known = answers(ours, library.labels.back(), {1, 0});
            if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!known || !answers(dnsmasq->port(), library.labels.back())) {
            std::printf("a responder doesn't know the library's last VM\n");
            return 1;
        }
        for (const int clients : {1, 16}) {
            const auto mix = queryMix(library, clients == 1 ? 30000 : 160000);
            std::vector<Result> mine, theirs;
            TailOrigin tail;
            for (int run = 0; run < kRuns; ++run) {
                mine.push_back(corvane::bench::closedLoopLoad(ours, clients, mix, kLongestLoad));
                theirs.push_back(corvane::bench::closedLoopLoad(dnsmasq->port(), clients, mix, kLongestLoad));
                tail.add(mine.back(), *scanTimes);
            }
            const Result us = medianOf(mine), them = medianOf(theirs);
            const double rate = us.queriesPerSecond / them.queriesPerSecond;
            const double p99 = us.p99Microseconds / them.p99Microseconds;
            std::printf("%5d VMs, %2d client(s): service %7.0f q/s p99 %7.1f us (lost %d, wrong %d); "
                        "dnsmasq %7.0f q/s p99 %6.1f us (lost %d, wrong %d)\n",
                        size, clients, us.queriesPerSecond, us.p99Microseconds, us.lost, us.wrong,
                        them.queriesPerSecond, them.p99Microseconds, them.lost, them.wrong);
            std::printf("      the service's slowest 1 %%: %zu of %zu queries overlapped a library scan, which took "
                        "%.1f %% of the runs; %zu separate stalls\n",
                        tail.duringScan, tail.slow, 100 * tail.scanSeconds / tail.runSeconds, tail.stalls);
            const std::string name = std::to_string(size) + "vms_" + std::to_string(clients) + "clients";
            std::printf("ratio rate_%s %.2f (target >= %.1f)\n", name.c_str(), rate, clients == 1 ? 0.5 : 1.0);
            std::printf("ratio p99_%s %.2f (target <= 2)\n", name.c_str(), p99);
            met = met && rate >= (clients == 1 ? 0.5 : 1.0) && p99 <= 2 && us.lost == 0 && us.wrong == 0;
            if (size == 1000) rateAt1000[clients] = us.queriesPerSecond;
            else if (rateAt1000.contains(clients)) {
                const double growth = us.queriesPerSecond / rateAt1000[clients];
                std::printf("ratio rate_10000_over_1000_%dclients %.2f (target >= 0.8)\n", clients, growth);
                met = met && growth >= 0.8;
            }
        }
    }
    std::printf("load after: %s\n", loadAverages().c_str());
    std::printf(met ? "targets met\n" : "targets missed\n");
    std::fflush(stdout);
    corvane::bench::exitNow(met ? 0 : 1);  // the responder's threads are left running
}
