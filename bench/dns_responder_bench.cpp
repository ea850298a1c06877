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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/dns_load.h"
#include "service/networking/dns_responder.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::dns::CorvaneDNSResponder;
using corvane::dns::DNSAddresses;

// Counted per client, so the whole load grows with them: 20,000 queries from 1 client, 160,000
// from 8.
constexpr int kQueriesPerClient = 20000;
// The queries, the responder's lookup and dnsmasq's records all draw on this list, so every name
// asked for in the load is one that both servers were given.
const std::vector<std::string> kLabels{"devbox", "web", "db", "build"};

// The 12-byte DNS header: the id high byte first, flags 0x0100 (recursion desired), one question
// and no other records. A label's length must fit in 6 bits, so at most 63 characters.
std::vector<std::uint8_t> makeQuery(std::uint16_t id, const std::string& label) {
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0,
                                0, 0};
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    // The rest of the question: the label "tarn", the zero byte that ends the name, then type 1
    // (A) and class 1 (IN). For "devbox" the packet is 12 + 1 + 6 + 10 = 29 bytes.
    q.insert(q.end(), {4, 't', 'a', 'r', 'n', 0, 0, 1, 0, 1});
    return q;
}

using corvane::bench::loopback;
using Result = corvane::bench::DNSLoadResult;

// `clients` threads, each asking its share of the labels in turn.
Result load(std::uint16_t port, int clients) {
    std::vector<corvane::bench::DNSQuery> mix;
    // The index restarts for every block of 20,000 queries: i = 20,001 gives 1, so "web". The
    // whole mix is built before the load starts.
    for (int i = 0; i < kQueriesPerClient * clients; ++i)
        mix.push_back({makeQuery(0, kLabels[static_cast<std::size_t>(i % kQueriesPerClient) % kLabels.size()]), -1});
    return corvane::bench::closedLoopLoad(port, clients, mix);
}

// The floor: a thread that sends every datagram straight back.
std::uint16_t startEcho() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The bind asks for port 0, which lets the kernel choose a free one, so the real port has to
    // be read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Detached, and looping until the process exits, so it takes the descriptor by value: the
    // locals here are gone once the function returns. The socket is already bound, so a datagram
    // that comes before the thread runs waits in its buffer.
    std::thread([fd] {
        std::uint8_t buffer[1500];
        for (;;) {
            sockaddr_storage from{};
            // recvfrom overwrites this with the sender's address size, so it is set anew for each
            // datagram.
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n > 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }).detach();
    return ntohs(address.sin_port);
}

// One probe query: true if any non-empty datagram comes back, whatever its contents. It serves
// both as the check handed to DnsmasqProcess and as the last test in main.
bool answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 100 ms; without a limit recv would block forever when nothing answers.
    timeval limit{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in to = loopback(port);
    const auto q = makeQuery(1, "devbox");
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::uint8_t reply[512];
    const bool ok = ::recv(fd, reply, sizeof reply, 0) > 0;
    ::close(fd);
    return ok;
}

// dnsmasq answering the same names from host records.
std::unique_ptr<corvane::bench::DnsmasqProcess> startDnsmasq() {
    // Null means not installed, which main takes as a reason to compare with the echo, not as a
    // failure.
    if (!std::filesystem::exists(corvane::bench::DnsmasqProcess::kProgram)) return nullptr;
    std::vector<std::string> records;
    for (const auto& label : kLabels) records.push_back("--host-record=" + label + ".tarn,10.0.0.5,10.0.0.6");
    return std::make_unique<corvane::bench::DnsmasqProcess>(records, answers);
}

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
    const auto dnsmasq = startDnsmasq();
    // Empty when dnsmasq is missing, not running or silent. The null test has to come first, since
    // the others go through the pointer; later code looks only at this optional.
    const auto dnsmasqPort =
        dnsmasq && dnsmasq->running() && answers(dnsmasq->port()) ? std::optional(dnsmasq->port()) : std::nullopt;
    if (!dnsmasqPort) std::printf("dnsmasq isn't installed or didn't answer: comparing with the echo only\n");

    bool met = true;
    // The servers are loaded one after another, so they don't compete with each other for the
    // processors.
    for (const int clients : {1, 8}) {
        const Result ours = load(responder->boundPort(), clients);
        const Result floor = load(echo, clients);
        std::printf("%d client(s): responder %.0f q/s p99 %.1f us (lost %d); echo %.0f q/s p99 %.1f us\n", clients,
                    ours.queriesPerSecond, ours.p99Microseconds, ours.lost, floor.queriesPerSecond,
                    floor.p99Microseconds);
        if (dnsmasqPort) {
            const Result theirs = load(*dnsmasqPort, clients);
            // A higher rate ratio is better, a lower p99 ratio is better: 60,000 q/s against
            // 150,000 gives 0.40 and passes, while 200 us against 40 us gives 5 and fails.
            const double rate = ours.queriesPerSecond / theirs.queriesPerSecond;
            const double p99 = ours.p99Microseconds / theirs.p99Microseconds;
            std::printf("  dnsmasq %.0f q/s p99 %.1f us (lost %d): ratio q/s %.2f (target >= 0.3), p99 %.2f "
                        "(target <= 4)\n",
                        theirs.queriesPerSecond, theirs.p99Microseconds, theirs.lost, rate, p99);
            // One miss at either client count keeps this false to the end.
            met = met && rate >= 0.3 && p99 <= 4;
        } else {
            // The echo does no parsing or lookup, so the rate asked for against it is lower.
            const double rate = ours.queriesPerSecond / floor.queriesPerSecond;
            const double p99 = ours.p99Microseconds / floor.p99Microseconds;
            std::printf("  ratio to echo: q/s %.2f (target >= 0.25), p99 %.2f (target <= 4)\n", rate, p99);
            met = met && rate >= 0.25 && p99 <= 4;
        }
    }
    std::printf(met ? "targets met\n" : "targets missed\n");
    // The exit status carries the verdict, so a script can tell a miss without reading the output.
    return met ? 0 : 1;
}
