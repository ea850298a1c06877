// Throughput of the runner's tunnels into the guest: one stream pushed
// through "<vm-id>.sock" and through a TCP port forward, both over the Linux
// guest agent's tunnel server (in this process, on a simulated vsock folder),
// beside the same stream through two chained socat relays, all in one run.
// Each run times the three paths one after the other, so that load from
// elsewhere falls on all three alike; each run prints its bytes per second
// and ratios, and the last lines give the medians over the runs:
//
//   ratio tunnel/socat-chain <median>
//   ratio forward/socat-chain <median>
//
// The target is at least 1.5 each.
//
//   corvane_agent_tunnel_bench [--runs N] [--mib N]   (defaults: 1 run, 256 MiB)
//   corvane_agent_tunnel_bench [MiB per run] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/system.h"
#include "agents/linux/tunnel_server.h"
#include "platform/dispatch/dispatch.h"
#include "runner/agentclient/port_forward.h"
#include "runner/agentclient/tunnel_socket.h"

extern char** environ;

namespace agent = corvane::agent;
namespace dispatch = corvane::dispatch;
using namespace std::chrono_literals;

namespace {

int listenLoopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

std::uint16_t freePort()
{
    std::uint16_t port = 0;
    ::close(listenLoopback(port));
    return port;
}

int connectLoopback(std::uint16_t port)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

int connectUnix(const std::filesystem::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The guest's service: reads each connection to its end, then answers with
// the number of bytes it read.
struct Sink {
    std::uint16_t port = 0;
    int fd = listenLoopback(port);
    std::thread thread{[this] {
        for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
            std::thread([client] {
                std::vector<char> buffer(1 << 16);
                std::uint64_t total = 0;
                for (ssize_t got; (got = ::recv(client, buffer.data(), buffer.size(), 0)) > 0;) total += got;
                const std::string reply = std::to_string(total);
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }).detach();
        }
    }};
    ~Sink()
    {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
};

// Pushes `bytes` into a connected descriptor, half-closes, and waits for
// the sink's count; the seconds from the first byte to the answer.
double push(int fd, std::uint64_t bytes)
{
    std::vector<char> chunk(1 << 16, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t sent = 0; sent < bytes;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
        ssize_t put = ::send(fd, chunk.data(), want, MSG_NOSIGNAL);
        if (put <= 0) {
            std::perror("send");
            std::exit(1);
        }
        sent += static_cast<std::uint64_t>(put);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    if (answer != std::to_string(bytes)) {
        std::fprintf(stderr, "the stream arrived incomplete (%s of %llu bytes)\n", answer.c_str(),
                     static_cast<unsigned long long>(bytes));
        std::exit(1);
    }
    return seconds;
}

// One timed stream with the main loop running (dials complete there).
double timed(const std::function<int()>& connect, std::uint64_t bytes)
{
    auto run = std::async(std::launch::async, [&] {
        int fd = connect();
        if (fd < 0) {
            std::fprintf(stderr, "couldn't connect\n");
            std::exit(1);
        }
        return push(fd, bytes);
    });
    dispatch::runMainLoopUntil([&] { return run.wait_for(0s) == std::future_status::ready; });
    return run.get();
}

pid_t spawnSocat(std::uint16_t listenPort, std::uint16_t targetPort)
{
    std::vector<std::string> arguments{"socat", "-b65536", "-t5",
                                       "TCP-LISTEN:" + std::to_string(listenPort) + ",bind=127.0.0.1,reuseaddr,fork",
                                       "TCP:127.0.0.1:" + std::to_string(targetPort)};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "socat is missing: install it (scripts/install-deps.sh)\n");
        std::exit(1);
    }
    return pid;
}

// CPU seconds of this process, all threads.
double ownCPUSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of a socat, with those of the children it forked per
// connection and has reaped.
double childCPUSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // After the name: state is field 3, so utime..cstime (14..17) are 11..14 here.
    if (fields.size() < 15) return 0;
    double ticks = 0;
    for (int index = 11; index <= 14; ++index) ticks += std::strtod(fields[index].c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until a just-started relay listens, so that the one after it in
// the chain never dials a port that isn't there yet.
void awaitListening(std::uint16_t port)
{
    int fd = connectLoopback(port);
    if (fd < 0) {
        std::fprintf(stderr, "socat didn't start listening on port %u\n", static_cast<unsigned>(port));
        std::exit(1);
    }
    ::close(fd);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void stopChild(pid_t pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t mebibytes = 256;
    int runs = 1;
    for (int index = 1, positional = 0; index < argc; ++index) {
        const char* argument = argv[index];
        if (std::strcmp(argument, "--runs") == 0 && index + 1 < argc) {
            runs = std::atoi(argv[++index]);
        } else if (std::strcmp(argument, "--mib") == 0 && index + 1 < argc) {
            mebibytes = std::strtoull(argv[++index], nullptr, 10);
        } else if (positional == 0) {
            mebibytes = std::strtoull(argument, nullptr, 10);
            ++positional;
        } else {
            runs = std::atoi(argument);
            ++positional;
        }
    }
    if (runs < 1 || mebibytes < 1) {
        std::fprintf(stderr, "usage: corvane_agent_tunnel_bench [--runs N] [--mib N]\n");
        return 2;
    }
    const std::uint64_t bytes = mebibytes << 20;
    ::signal(SIGPIPE, SIG_IGN);

    // A simulated guest root: the agent's vsock ports are Unix sockets in
    // its "dev/vsock" folder, which the runner's socket device connects to.
    char rootTemplate[] = "/tmp/corvane-tunnel-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(rootTemplate);
    std::filesystem::create_directories(root / "dev/vsock");
    ::setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
    agent::setGuestSystem(agent::GuestSystem(root));
    agent::Logger log(false, nullptr);
    auto server = std::make_shared<agent::TunnelServer>(agent::listenVsock(agent::kAgentTunnelPort), log);
    std::thread serving([server] { server->serve(); });

    Sink sink;
    auto device = std::make_shared<corvane::vz::VirtioSocketDevice>(root / "dev/vsock");
    auto dialer = std::make_shared<agent::CorvaneTunnelDialer>(device, 0x01020304);

    auto tunnelSocket = agent::RunnerTunnelSocket::make(root / "bench.sock", std::nullopt, [dialer] { return dialer; });
    tunnelSocket->start();

    corvane::PortForwardConfig forward;
    forward.id = corvane::UUID::random();
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = freePort();
    forward.guestPort = sink.port;
    forward.enabled = true;
    auto forwards = agent::HostPortForwardController::make({forward}, dialer);
    forwards->start();

    const std::uint16_t socatOuter = freePort(), socatInner = freePort();
    const pid_t inner = spawnSocat(socatInner, sink.port);
    awaitListening(socatInner);
    const pid_t outer = spawnSocat(socatOuter, socatInner);
    awaitListening(socatOuter);

    auto viaTunnelSocket = [&] {
        int fd = connectUnix(tunnelSocket->socketPath());
        if (fd < 0) return -1;
        const std::string line = "CONNECT " + std::to_string(sink.port) + "\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string reply;
        char byte;
        while (::recv(fd, &byte, 1, 0) == 1 && byte != '\n') reply.push_back(byte);
        if (reply != "OK") {
            std::fprintf(stderr, "the tunnel socket answered \"%s\"\n", reply.c_str());
            std::exit(1);
        }
        return fd;
    };
    auto viaForward = [&] { return connectLoopback(forward.hostPort); };
    auto viaSocat = [&] { return connectLoopback(socatOuter); };

    // Warm up each path once, then time the three paths in each run.
    const std::uint64_t warmUp = std::min<std::uint64_t>(bytes, 16ull << 20);
    timed(viaSocat, warmUp);
    timed(viaTunnelSocket, warmUp);
    timed(viaForward, warmUp);
    std::printf("stream of %llu MiB, %d run%s\n", static_cast<unsigned long long>(mebibytes), runs,
                runs == 1 ? "" : "s");
    std::printf("run   socat chain MB/s   tunnel MB/s (ratio)   forward MB/s (ratio)\n");
    std::vector<double> socatRates, socketRates, forwardRates, socketRatios, forwardRatios;
    // CPU seconds per GiB of each path, every thread and process in it
    // counted: the pushing client and the sink are in this process for all
    // three, the relays are the socats, or the runner's and the agent's
    // threads here.
    std::vector<double> socatCPU, socketCPU, forwardCPU;
    const double perGiB = static_cast<double>(1ull << 30) / static_cast<double>(bytes);
    auto socatsCPU = [&] { return childCPUSeconds(inner) + childCPUSeconds(outer); };
    double socatsBefore = socatsCPU();
    double socatOwn = 0;
    auto settleSocats = [&] {
        // The socats' per-connection children are counted once reaped, which
        // may come a little after the stream's end.
        const double now = socatsCPU();
        socatCPU.push_back((socatOwn + now - socatsBefore) * perGiB);
        socatsBefore = now;
    };
    for (int run = 0; run < runs; ++run) {
        if (run > 0) settleSocats();
        double before = ownCPUSeconds();
        const double socatRate = bytes / timed(viaSocat, bytes);
        socatOwn = ownCPUSeconds() - before;
        before = ownCPUSeconds();
        const double socketRate = bytes / timed(viaTunnelSocket, bytes);
        socketCPU.push_back((ownCPUSeconds() - before) * perGiB);
        before = ownCPUSeconds();
        const double forwardRate = bytes / timed(viaForward, bytes);
        forwardCPU.push_back((ownCPUSeconds() - before) * perGiB);
        socatRates.push_back(socatRate);
        socketRates.push_back(socketRate);
        forwardRates.push_back(forwardRate);
        socketRatios.push_back(socketRate / socatRate);
        forwardRatios.push_back(forwardRate / socatRate);
        std::printf("%3d   %16.1f   %11.1f (%.2f)   %12.1f (%.2f)\n", run + 1, socatRate / 1e6, socketRate / 1e6,
                    socketRate / socatRate, forwardRate / 1e6, forwardRate / socatRate);
        std::fflush(stdout);
    }
    std::this_thread::sleep_for(200ms);
    settleSocats();
    const char* over = runs == 1 ? "one run" : "median of the runs";
    std::printf("two chained socat relays   %10.1f MB/s   (%s)\n", median(socatRates) / 1e6, over);
    std::printf("<vm-id>.sock tunnel        %10.1f MB/s\n", median(socketRates) / 1e6);
    std::printf("TCP port forward           %10.1f MB/s\n", median(forwardRates) / 1e6);
    // Each run's ratio is taken within the run, so a chain that swings
    // between runs doesn't pair one run's chain with another's tunnel.
    const double socketRatio = median(socketRatios), forwardRatio = median(forwardRatios);
    std::printf("ratio tunnel/socat-chain %.2f\n", socketRatio);
    std::printf("ratio forward/socat-chain %.2f\n", forwardRatio);
    std::printf("CPU seconds per GiB (median): socat chain %.2f, tunnel %.2f, forward %.2f\n", median(socatCPU),
                median(socketCPU), median(forwardCPU));
    const bool met = socketRatio >= 1.5 && forwardRatio >= 1.5;
    std::printf("target (each ratio >= 1.50): %s\n", met ? "met" : "not met");

    stopChild(outer);
    stopChild(inner);
    forwards->stop();
    tunnelSocket->stop();
    server->shutdown();
    serving.join();
    std::filesystem::remove_all(root);
    return 0;
}
