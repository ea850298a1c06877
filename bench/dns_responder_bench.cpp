// The DNS responder for VM names under a closed-loop UDP load on loopback
// (each client sends one A query and waits for its answer before the next),
// from 1 and 8 clients, beside a plain UDP echo (the floor) and, when it is
// installed, Debian's dnsmasq answering the same names from host records.
// Targets: queries per second at least 0.3x dnsmasq's (0.25x the echo's
// without it), and a p99 latency within 4x its p99.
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
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/networking/dns_responder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using corvane::dns::CorvaneDNSResponder;
using corvane::dns::DNSAddresses;

constexpr int kQueriesPerClient = 20000;
const std::vector<std::string> kLabels{"devbox", "web", "db", "build"};

std::vector<std::uint8_t> makeQuery(std::uint16_t id, const std::string& label) {
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0,
                                0, 0};
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    q.insert(q.end(), {4, 't', 'a', 'r', 'n', 0, 0, 1, 0, 1});
    return q;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct Result {
    double queriesPerSecond = 0;
    double p99Microseconds = 0;
    int lost = 0;
};

// `clients` threads, each with its own socket, each waiting for every answer.
Result load(std::uint16_t port, int clients) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> lost{0};
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const sockaddr_in to = loopback(port);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(kQueriesPerClient);
            std::uint8_t reply[1500];
            for (int i = 0; i < kQueriesPerClient; ++i) {
                const auto q = makeQuery(static_cast<std::uint16_t>(i), kLabels[static_cast<std::size_t>(i) % kLabels.size()]);
                const auto sent = Clock::now();
                ::send(fd, q.data(), q.size(), 0);
                ssize_t n = 0;
                do {
                    n = ::recv(fd, reply, sizeof reply, 0);
                } while (n >= 2 && (reply[0] != q[0] || reply[1] != q[1]));
                if (n < 0) {
                    ++lost;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result result;
    result.queriesPerSecond = static_cast<double>(all.size()) / seconds;
    result.p99Microseconds = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    result.lost = lost;
    return result;
}

// The floor: a thread that sends every datagram straight back.
std::uint16_t startEcho() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread([fd] {
        std::uint8_t buffer[1500];
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n > 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }).detach();
    return ntohs(address.sin_port);
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// dnsmasq answering the same names, as a child ended by its pid.
class Dnsmasq {
public:
    static constexpr const char* kProgram = "/usr/sbin/dnsmasq";
    Dnsmasq() {
        if (!std::filesystem::exists(kProgram)) return;
        port_ = freePort();
        std::vector<std::string> arguments{kProgram, "--keep-in-foreground", "--conf-file=/dev/null",
                                           "--no-resolv", "--no-hosts", "--bind-interfaces",
                                           "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                           "--pid-file=", "--local-ttl=5"};
        // As root it would change to a user of its own; the same user suffices.
        if (::geteuid() == 0) arguments.push_back("--user=root");
        for (const auto& label : kLabels) arguments.push_back("--host-record=" + label + ".tarn,10.0.0.5,10.0.0.6");
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once it answers.
        for (int i = 0; pid_ > 0 && i < 200 && !answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Dnsmasq() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::optional<std::uint16_t> port() const { return pid_ > 0 && answers() ? std::optional(port_) : std::nullopt; }

private:
    bool answers() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval limit{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const sockaddr_in to = loopback(port_);
        const auto q = makeQuery(1, "devbox");
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::uint8_t reply[512];
        const bool ok = ::recv(fd, reply, sizeof reply, 0) > 0;
        ::close(fd);
        return ok;
    }
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
};

}  // namespace

int main() {
    auto responder = CorvaneDNSResponder::make(
        0,
        [](const std::string& label) -> std::optional<DNSAddresses> {
            if (std::find(kLabels.begin(), kLabels.end(), label) == kLabels.end()) return std::nullopt;
            return DNSAddresses{{"10.0.0.5", "10.0.0.6"}, {}};
        },
        nullptr);
    responder->start();
    const std::uint16_t echo = startEcho();
    Dnsmasq dnsmasq;
    const auto dnsmasqPort = dnsmasq.port();
    if (!dnsmasqPort) std::printf("dnsmasq isn't installed or didn't answer: comparing with the echo only\n");

    bool met = true;
    for (const int clients : {1, 8}) {
        const Result ours = load(responder->boundPort(), clients);
        const Result floor = load(echo, clients);
        std::printf("%d client(s): responder %.0f q/s p99 %.1f us (lost %d); echo %.0f q/s p99 %.1f us\n", clients,
                    ours.queriesPerSecond, ours.p99Microseconds, ours.lost, floor.queriesPerSecond,
                    floor.p99Microseconds);
        if (dnsmasqPort) {
            const Result theirs = load(*dnsmasqPort, clients);
            const double rate = ours.queriesPerSecond / theirs.queriesPerSecond;
            const double p99 = ours.p99Microseconds / theirs.p99Microseconds;
            std::printf("  dnsmasq %.0f q/s p99 %.1f us (lost %d): ratio q/s %.2f (target >= 0.3), p99 %.2f "
                        "(target <= 4)\n",
                        theirs.queriesPerSecond, theirs.p99Microseconds, theirs.lost, rate, p99);
            met = met && rate >= 0.3 && p99 <= 4;
        } else {
            const double rate = ours.queriesPerSecond / floor.queriesPerSecond;
            const double p99 = ours.p99Microseconds / floor.p99Microseconds;
            std::printf("  ratio to echo: q/s %.2f (target >= 0.25), p99 %.2f (target <= 4)\n", rate, p99);
            met = met && rate >= 0.25 && p99 <= 4;
        }
    }
    std::printf(met ? "targets met\n" : "targets missed\n");
    return met ? 0 : 1;
}
