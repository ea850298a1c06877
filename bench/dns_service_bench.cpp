// DNS for VM names as the service answers it: the real ServiceDNS over a
// library scan, through the real responder, beside dnsmasq (dnsmasq-base)
// answering the same names from a hosts file (`--addn-hosts`, `--local=/tarn/`),
// on loopback ports of their own, under the same closed-loop UDP load (each
// client sends one query and waits for its answer before the next) from 1
// and 16 clients. Two libraries, of 1,000 and of 10,000 VMs, each with a
// service and a dnsmasq of its own, all four running at once, so that every
// figure is taken in rounds: in each round every library size and client
// count is measured, ours and dnsmasq's one after the other (the order
// turned round from one round to the next), so that a busy moment of the
// machine falls on both sides of a ratio alike. The query mix: 90 % VM
// labels, 5 % identifier prefixes of 8 characters, 5 % names of no VM;
// every answer's rcode is checked. Each ratio is the median of the rounds'
// ratios. Targets: our rate >= 1.0x dnsmasq's at 16 clients and >= 0.5x at
// 1, p99 <= 2x dnsmasq's, no query lost, and the 10,000-VM rate >= 0.8x the
// 1,000-VM rate (each round's two rates taken moments apart).
// Prints every round's figures, then one line per figure with the medians
// and one `ratio <name> <number>` line per ratio; beside the rates, what
// the load changes less: each server's processor time and sleeps (voluntary
// context switches) per query. For the service's runs, where its slowest
// 1 % of queries came from: how many of them overlapped a library scan of
// the index's rebuild, against the share of the runs the scans took, and in
// how many separate stalls they came.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "bench/dns_load.h"

#include "models/config/cloud_init_config.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "service/core/library_scan.h"
#include "service/core/library_scan_cache.h"
#include "service/networking/control/service_dns.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr auto kLongestLoad = std::chrono::seconds(4);

using corvane::bench::DNSQuery;
using Result = corvane::bench::DNSLoadResult;
using corvane::bench::loopback;

struct Library {
    fs::path folder;  // the library's one storage location
    std::vector<std::string> labels;
    std::vector<std::string> idPrefixes;  // lower case, 8 characters
};

// The calling thread's processor time so far, in ms.
double threadMS() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// When the service's library scans ran, and the processor time each took:
// the index's rebuilds are the only scans while no VM runs.
struct ScanTimes {
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    std::vector<double> cpuMS;
};

corvane::service::DNSScan timedScan(std::shared_ptr<ScanTimes> times, corvane::service::DNSScan scan) {
    return [times, scan = std::move(scan)] {
        const auto began = Clock::now();
        const double cpuBefore = threadMS();
        auto items = scan();
        const double cpu = threadMS() - cpuBefore;
        const std::lock_guard guard(times->lock);
        times->spans.emplace_back(began, Clock::now());
        times->cpuMS.push_back(cpu);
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

// Grows the library to `size` bundles, each with a configuration as the
// service writes it.
void growLibrary(Library& library, int size) {
    for (int index = static_cast<int>(library.labels.size()); index < size; ++index) {
        corvane::VMConfig config;
        config.id = corvane::UUID::random();
        config.name = "Build Box " + std::to_string(index);
        config.cpuCount = 2 + index % 6;
        config.memoryMB = 4096;
        config.diskSizeGB = 64;
        const fs::path bundle = library.folder / (config.name + ".corvane");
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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

// What a server's threads have cost so far: processor time and sleeps
// (voluntary context switches), read from /proc.
struct Usage {
    double cpuNS = 0;
    double sleeps = 0;
    Usage operator-(const Usage& other) const { return {cpuNS - other.cpuNS, sleeps - other.sleeps}; }
};

Usage usageOfTask(const fs::path& task) {
    Usage usage;
    std::ifstream schedstat(task / "schedstat");
    schedstat >> usage.cpuNS;
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:")) usage.sleeps = std::atof(line.c_str() + 24);
    return usage;
}

std::set<std::string> threadsOfThisProcess() {
    std::set<std::string> tids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) tids.insert(entry.path().filename().string());
    return tids;
}

// A server to measure: the service's responder (the threads it started) or
// a dnsmasq process.
struct Server {
    std::uint16_t port = 0;
    std::vector<fs::path> tasks;

    Usage usage() const {
        Usage total;
        for (const auto& task : tasks) {
            const Usage one = usageOfTask(task);
            total.cpuNS += one.cpuNS;
            total.sleeps += one.sleeps;
        }
        return total;
    }
};

// One load against one server, with what it cost the server per query.
struct Measured {
    Result load;
    double cpuMicrosecondsPerQuery = 0;
    double sleepsPerQuery = 0;
};

Measured measure(const Server& server, int clients, const std::vector<DNSQuery>& mix) {
    const Usage before = server.usage();
    Measured measured;
    measured.load = corvane::bench::closedLoopLoad(server.port, clients, mix, kLongestLoad);
    const Usage used = server.usage() - before;
    const double queries = std::max(1.0, measured.load.queriesPerSecond *
                                             std::chrono::duration<double>(measured.load.ended - measured.load.began).count());
    measured.cpuMicrosecondsPerQuery = used.cpuNS / 1e3 / queries;
    measured.sleepsPerQuery = used.sleeps / queries;
    return measured;
}

// One library with its service and its dnsmasq.
struct Side {
    Library library;
    std::shared_ptr<ScanTimes> scanTimes = std::make_shared<ScanTimes>();
    std::shared_ptr<corvane::service::ServiceDNS> dns;
    std::unique_ptr<corvane::bench::DnsmasqProcess> dnsmasq;
    Server ours, theirs;
};

// The scan of whole items of the library in `roots`, as the service's
// handlers take it.
corvane::service::LibraryScan libraryScanOf(std::vector<fs::path> roots) {
    return [roots = std::move(roots)]() -> std::optional<std::vector<corvane::service::LibraryItem>> {
        std::vector<corvane::service::LibraryItem> items;
        for (const auto& item : corvane::service::scanLibrary(roots).items) items.push_back(item.libraryItem());
        return items;
    };
}

// What the service's index costs to build and to rebuild, as it does every
// 5 s while queries come: the scan (the scan cache already warm, as it is
// from the second rebuild on) and the index made from it; then again 5 s
// later on the index's clock, the library unchanged, as every rebuild but
// the one after a change is. Beside it the same from a scan of whole items,
// each VM's configuration copied, as the index was made before it had a
// scan of its own.
void printBuildCost(const Library& library, int size) {
    const std::vector<fs::path> roots{library.folder};
    // The scan cache trusts a bundle's stamps once they are older than its
    // check by the settling time (until then each scan reads the file again):
    // as every rebuild of a library left alone for seconds finds them.
    std::this_thread::sleep_for(std::chrono::nanoseconds(corvane::service::kStampSettleNS) +
                                std::chrono::milliseconds(100));
    const auto scan = corvane::service::dnsScanOfRoots([roots] { return roots; });
    (void)scan();
    auto at = std::chrono::system_clock::now();
    corvane::service::DNSNameIndex index(scan, [&at] { return at; });
    // The processor time too, which the load changes less: the scan of an
    // unchanged library runs on the calling thread alone.
    struct Built {
        std::shared_ptr<const corvane::service::DNSIndex> index;
        double ms, cpuMS;
    };
    const auto timed = [&](corvane::service::DNSNameIndex& which) {
        const auto began = Clock::now();
        const double cpuBefore = threadMS();
        auto made = which.current();
        return Built{std::move(made), std::chrono::duration<double, std::milli>(Clock::now() - began).count(),
                     threadMS() - cpuBefore};
    };
    const Built first = timed(index);
    at += corvane::service::DNSNameIndex::kLifetime;
    const Built again = timed(index);
    corvane::service::DNSNameIndex whole(libraryScanOf(roots));
    const Built wholeBuilt = timed(whole);
    std::printf("%5d VMs: the name index's build (scan and index) takes %.1f ms (%.1f ms of processor "
                "time)%s, a rebuild of the unchanged library %.1f ms (%.1f ms)%s\n",
                size, first.ms, first.cpuMS, first.index ? "" : " and fails", again.ms, again.cpuMS,
                again.index == first.index ? " (the index kept)" : "");
    std::printf("           from a scan of whole items instead, as before: %.1f ms (%.1f ms)%s\n", wholeBuilt.ms,
                wholeBuilt.cpuMS, wholeBuilt.index ? "" : " and fails");
}

// The figures of one library size and client count over the rounds.
struct Series {
    std::vector<Measured> ours, theirs;
    TailOrigin tail;
};

}  // namespace

// Arguments: the library sizes to measure (1000 10000 when none); the
// growth is the last size's rate over the first's.
int main(int argc, char** argv) {
    if (!fs::exists(corvane::bench::DnsmasqProcess::kProgram)) {
        std::printf("dnsmasq (dnsmasq-base) isn't installed: nothing to compare with\n");
        return 1;
    }
    const fs::path root = corvane::bench::environment().root;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000};
    // dnsmasq inherits this process's affinity mask: both sides and the
    // clients share the same processors.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int processors = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
    std::printf("load before: %s; %d processors in the affinity mask, shared by the clients, the services and "
                "dnsmasq\n",
                loadAverages().c_str(), processors);

    std::vector<std::unique_ptr<Side>> sides;
    for (const int size : sizes) {
        auto side = std::make_unique<Side>();
        side->library.folder = root / ("VMs-" + std::to_string(size));
        fs::create_directories(side->library.folder);
        growLibrary(side->library, size);
        printBuildCost(side->library, size);
        const std::vector<fs::path> roots{side->library.folder};
        side->dns = corvane::service::ServiceDNS::standard(
            libraryScanOf(roots), 0, timedScan(side->scanTimes, corvane::service::dnsScanOfRoots([roots] { return roots; })));
        const auto threadsBefore = threadsOfThisProcess();
        side->dns->startDNSResponder();
        const auto responder = side->dns->dnsResponder();
        if (!responder) {
            std::printf("the service's DNS responder didn't start\n");
            return 1;
        }
        side->ours.port = responder->boundPort();
        for (const auto& tid : threadsOfThisProcess())
            if (!threadsBefore.contains(tid)) side->ours.tasks.push_back(fs::path("/proc/self/task") / tid);
        side->dnsmasq = startDnsmasq(side->library, std::to_string(size));
        if (!side->dnsmasq->running()) {
            std::printf("dnsmasq didn't start\n");
            return 1;
        }
        side->theirs.port = side->dnsmasq->port();
        side->theirs.tasks.push_back(fs::path("/proc") / std::to_string(side->dnsmasq->pid()));
        sides.push_back(std::move(side));
    }
    // Every server finds every name before the clock runs: the service's
    // index is rebuilt once a query finds it 5 s old, while that query and
    // the next are answered from the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));
    for (const auto& side : sides) {
        bool known = false;
        for (int i = 0; i < 600 && !known; ++i) {
            known = answers(side->ours.port, side->library.labels.back(), {1, 0});
            if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!known || !answers(side->theirs.port, side->library.labels.back())) {
            std::printf("a responder doesn't know the library's last VM\n");
            return 1;
        }
    }

    const std::vector<int> clientCounts{1, 16};
    std::map<std::pair<std::size_t, int>, std::vector<DNSQuery>> mixes;
    for (std::size_t s = 0; s < sides.size(); ++s)
        for (const int clients : clientCounts)
            mixes[{s, clients}] = queryMix(sides[s]->library, clients == 1 ? 30000 : 160000);
    std::map<std::pair<std::size_t, int>, Series> series;
    for (int round = 0; round < kRounds; ++round) {
        std::printf("round %d, load %s\n", round + 1, loadAverages().c_str());
        for (const int clients : clientCounts) {
            for (std::size_t n = 0; n < sides.size(); ++n) {
                // Turned round every other round: sizes, and within each size
                // the two servers.
                const std::size_t s = round % 2 == 0 ? n : sides.size() - 1 - n;
                Side& side = *sides[s];
                Series& figures = series[{s, clients}];
                const auto& mix = mixes[{s, clients}];
                if (round % 2 == 0) {
                    figures.ours.push_back(measure(side.ours, clients, mix));
                    figures.theirs.push_back(measure(side.theirs, clients, mix));
                } else {
                    figures.theirs.push_back(measure(side.theirs, clients, mix));
                    figures.ours.push_back(measure(side.ours, clients, mix));
                }
                figures.tail.add(figures.ours.back().load, *side.scanTimes);
                const Measured& us = figures.ours.back();
                const Measured& them = figures.theirs.back();
                std::printf("  %5zu VMs, %2d client(s): service %7.0f q/s p99 %7.1f us, %.2f us cpu and %.3f sleeps "
                            "a query (lost %d, wrong %d); dnsmasq %7.0f q/s p99 %7.1f us, %.2f us and %.3f (lost "
                            "%d, wrong %d); rate %.2f p99 %.2f\n",
                            side.library.labels.size(), clients, us.load.queriesPerSecond, us.load.p99Microseconds,
                            us.cpuMicrosecondsPerQuery, us.sleepsPerQuery, us.load.lost, us.load.wrong,
                            them.load.queriesPerSecond, them.load.p99Microseconds, them.cpuMicrosecondsPerQuery,
                            them.sleepsPerQuery, them.load.lost, them.load.wrong,
                            us.load.queriesPerSecond / them.load.queriesPerSecond,
                            us.load.p99Microseconds / them.load.p99Microseconds);
            }
            if (sides.size() > 1) {
                const auto& first = series[{0, clients}];
                const auto& last = series[{sides.size() - 1, clients}];
                std::printf("  growth at %2d client(s): service %.2f, dnsmasq %.2f\n", clients,
                            last.ours.back().load.queriesPerSecond / first.ours.back().load.queriesPerSecond,
                            last.theirs.back().load.queriesPerSecond / first.theirs.back().load.queriesPerSecond);
            }
        }
    }

    bool met = true;
    for (const int clients : clientCounts) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            const Series& figures = series[{s, clients}];
            const std::size_t size = sides[s]->library.labels.size();
            std::vector<double> rates, p99s, ourRates, theirRates, ourP99s, theirP99s, ourCPU, theirCPU, ourSleeps,
                theirSleeps;
            int lost = 0, wrong = 0, theirLost = 0, theirWrong = 0;
            for (std::size_t r = 0; r < figures.ours.size(); ++r) {
                const Measured& us = figures.ours[r];
                const Measured& them = figures.theirs[r];
                rates.push_back(us.load.queriesPerSecond / them.load.queriesPerSecond);
                p99s.push_back(us.load.p99Microseconds / them.load.p99Microseconds);
                ourRates.push_back(us.load.queriesPerSecond);
                theirRates.push_back(them.load.queriesPerSecond);
                ourP99s.push_back(us.load.p99Microseconds);
                theirP99s.push_back(them.load.p99Microseconds);
                ourCPU.push_back(us.cpuMicrosecondsPerQuery);
                theirCPU.push_back(them.cpuMicrosecondsPerQuery);
                ourSleeps.push_back(us.sleepsPerQuery);
                theirSleeps.push_back(them.sleepsPerQuery);
                lost += us.load.lost;
                wrong += us.load.wrong;
                theirLost += them.load.lost;
                theirWrong += them.load.wrong;
            }
            std::printf("%5zu VMs, %2d client(s), medians of %d rounds: service %7.0f q/s p99 %7.1f us, %.2f us cpu "
                        "and %.3f sleeps a query (lost %d, wrong %d); dnsmasq %7.0f q/s p99 %6.1f us, %.2f us and "
                        "%.3f (lost %d, wrong %d)\n",
                        size, clients, kRounds, median(ourRates), median(ourP99s), median(ourCPU), median(ourSleeps),
                        lost, wrong, median(theirRates), median(theirP99s), median(theirCPU), median(theirSleeps),
                        theirLost, theirWrong);
            std::printf("      the service's slowest 1 %%: %zu of %zu queries overlapped a library scan, which took "
                        "%.1f %% of the runs; %zu separate stalls\n",
                        figures.tail.duringScan, figures.tail.slow,
                        100 * figures.tail.scanSeconds / figures.tail.runSeconds, figures.tail.stalls);
            if (clients == clientCounts.back()) {
                std::vector<double> cpu;
                {
                    const std::lock_guard guard(sides[s]->scanTimes->lock);
                    cpu = sides[s]->scanTimes->cpuMS;
                }
                std::printf("      the index's library scans during the runs: %zu, median %.1f ms of processor time\n",
                            cpu.size(), median(cpu));
            }
            const std::string name = std::to_string(size) + "vms_" + std::to_string(clients) + "clients";
            const double rate = median(rates), p99 = median(p99s);
            std::printf("ratio rate_%s %.2f (target >= %.1f)\n", name.c_str(), rate, clients == 1 ? 0.5 : 1.0);
            std::printf("ratio p99_%s %.2f (target <= 2)\n", name.c_str(), p99);
            met = met && rate >= (clients == 1 ? 0.5 : 1.0) && p99 <= 2 && lost == 0 && wrong == 0;
        }
        if (sides.size() > 1) {
            const auto& first = series[{0, clients}];
            const auto& last = series[{sides.size() - 1, clients}];
            std::vector<double> ours, theirs;
            for (std::size_t r = 0; r < first.ours.size(); ++r) {
                ours.push_back(last.ours[r].load.queriesPerSecond / first.ours[r].load.queriesPerSecond);
                theirs.push_back(last.theirs[r].load.queriesPerSecond / first.theirs[r].load.queriesPerSecond);
            }
            const std::string name = std::to_string(sides.back()->library.labels.size()) + "_over_" +
                                     std::to_string(sides.front()->library.labels.size());
            std::printf("ratio rate_%s_%dclients %.2f (target >= 0.8; dnsmasq's %.2f)\n", name.c_str(), clients,
                        median(ours), median(theirs));
            met = met && median(ours) >= 0.8;
        }
    }
    std::printf("load after: %s\n", loadAverages().c_str());
    std::printf(met ? "targets met\n" : "targets missed\n");
    std::fflush(stdout);
    // The quick exit below runs no destructors, so each dnsmasq is ended
    // here; else every run would leave two of them behind.
    for (const auto& side : sides) side->dnsmasq.reset();
    corvane::bench::exitNow(met ? 0 : 1);  // the responders' threads are left running
}
