// What the DNS benchmarks share: loopback addresses, a closed-loop UDP load
// (each client sends one query and waits for its answer before the next),
// and dnsmasq as a child process ended by its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::bench {

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline std::uint16_t freeUDPPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One query of a mix and the rcode its answer must carry (-1: any).
struct DNSQuery {
    std::vector<std::uint8_t> bytes;  // the id's two bytes are set per send
    int rcode = -1;
};

// One answered query: when it was sent and how long its answer took.
struct DNSSample {
    std::chrono::steady_clock::time_point sent;
    double microseconds = 0;
};

struct DNSLoadResult {
    double queriesPerSecond = 0;
    double p99Microseconds = 0;
    int lost = 0;   // no answer within 1 s
    int wrong = 0;  // an answer with another rcode
    // The queries at or above the p99, to tell what the slowest waited on.
    std::vector<DNSSample> slowest;
    std::chrono::steady_clock::time_point began, ended;
};

// `clients` threads, each with its own socket and its share of `mix`, each
// waiting for every answer (1 s at most) before its next query, until the
// share is asked or `longest` has passed.
inline DNSLoadResult closedLoopLoad(std::uint16_t port, int clients, const std::vector<DNSQuery>& mix,
                                    std::chrono::steady_clock::duration longest = std::chrono::hours(1)) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<DNSSample>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> lost{0}, wrong{0};
    const std::size_t perClient = mix.size() / static_cast<std::size_t>(clients);
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const sockaddr_in to = loopback(port);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(perClient);
            std::uint8_t reply[1500];
            std::vector<std::uint8_t> q;
            for (std::size_t i = 0; i < perClient && Clock::now() < started + longest; ++i) {
                const DNSQuery& query = mix[static_cast<std::size_t>(c) * perClient + i];
                q = query.bytes;
                q[0] = static_cast<std::uint8_t>(i >> 8);
                q[1] = static_cast<std::uint8_t>(i);
                const auto sent = Clock::now();
                ::send(fd, q.data(), q.size(), 0);
                ssize_t n = 0;
                do {
                    n = ::recv(fd, reply, sizeof reply, 0);
                } while (n >= 2 && (reply[0] != q[0] || reply[1] != q[1]));
                if (n < 12) {
                    ++lost;
                    continue;
                }
                mine.push_back({sent, std::chrono::duration<double, std::micro>(Clock::now() - sent).count()});
                if (query.rcode >= 0 && (reply[3] & 0x0F) != query.rcode) ++wrong;
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const auto ended = Clock::now();
    const double seconds = std::chrono::duration<double>(ended - started).count();
    std::vector<DNSSample> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end(),
              [](const DNSSample& a, const DNSSample& b) { return a.microseconds < b.microseconds; });
    DNSLoadResult result;
    result.began = started;
    result.ended = ended;
    result.queriesPerSecond = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
        const std::size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
        result.p99Microseconds = all[at].microseconds;
        result.slowest.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    }
    result.lost = lost;
    result.wrong = wrong;
    return result;
}

// dnsmasq (dnsmasq-base) on a loopback port of its own, with `arguments`
// added to a configuration of nothing else (no resolv.conf, no hosts file),
// as a child ended by its pid; ready once `ready()` holds (2 s at most).
class DnsmasqProcess {
public:
    static constexpr const char* kProgram = "/usr/sbin/dnsmasq";

    template <class Ready>
    DnsmasqProcess(const std::vector<std::string>& extra, const Ready& ready) : port_(freeUDPPort()) {
        std::vector<std::string> arguments{kProgram,         "--keep-in-foreground",      "--conf-file=/dev/null",
                                           "--no-resolv",    "--no-hosts",                "--bind-interfaces",
                                           "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                           "--pid-file=",    "--local-ttl=5"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // As root it would change to a user of its own; the same user suffices.
        if (::geteuid() == 0) arguments.push_back("--user=root");
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; pid_ > 0 && i < 200 && !ready(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~DnsmasqProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DnsmasqProcess(const DnsmasqProcess&) = delete;
    DnsmasqProcess& operator=(const DnsmasqProcess&) = delete;

    std::uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace corvane::bench
