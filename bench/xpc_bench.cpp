// A ping-like call through the XPC stand-in beside a bare Unix-socket echo,
// each on a new connection per round trip, with 1 and 32 clients at once.
// The stand-in's cost over the echo is framing, the reply bookkeeping and the
// service side's dispatch queues; the target is at most three times the echo.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

namespace {

namespace fs = std::filesystem;
namespace dispatch = corvane::dispatch;
namespace xpc = corvane::xpc;

const xpc::Data kPing = {'{', '"', 'p', 'i', 'n', 'g', '"', ':', '{', '}', '}'};

using corvane::bench::environment;

// ----- The bare echo ---------------------------------------------------------------------

class EchoServer {
public:
    EchoServer() {
        path_ = environment().root / "echo.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ::unlink(path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, SOMAXCONN) != 0)
            std::abort();
        // A few workers, each serving one connection at a time straight
        // from the shared listening socket: no per-connection thread to pay.
        for (int i = 0; i < 4; ++i)
            workers_.emplace_back([this] {
                for (;;) {
                    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) return;
                    char buffer[256];
                    ssize_t n;
                    while ((n = ::read(client, buffer, sizeof buffer)) > 0)
                        if (::write(client, buffer, static_cast<size_t>(n)) != n) break;
                    ::close(client);
                }
            });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        for (auto& worker : workers_) worker.join();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    std::vector<std::thread> workers_;
};

void echoRoundTrip(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    if (::write(fd, kPing.data(), kPing.size()) != static_cast<ssize_t>(kPing.size())) std::abort();
    char buffer[256];
    std::size_t got = 0;
    while (got < kPing.size()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// ----- The stand-in ------------------------------------------------------------------------

class PingService {
public:
    PingService() {
        listener_ = xpc::Listener::forService("com.halvorn.corvane.bench");
        // The socket queues, as the service gives its listener and connections.
        listener_->setQueue(dispatch::Queue::socketSerial("bench listener"));
        listener_->setDelegate([](const std::shared_ptr<xpc::Connection>& connection) {
            xpc::Interface interface;
            interface.addCall("sendRequest", [](xpc::Data argument, xpc::Reply reply) { reply(std::move(argument)); });
            connection->setExportedInterface(std::move(interface));
            // A queue per connection, as the service gives them, so that
            // connections are served side by side.
            connection->setQueue(dispatch::Queue::socketSerial("bench connection"));
            return true;
        });
        listener_->resume();
    }
    ~PingService() { listener_->invalidate(); }

private:
    std::shared_ptr<xpc::Listener> listener_;
};

// One call on a fresh connection, made and waited for on the calling thread
// (as the command-line client does).
void xpcRoundTrip() {
    auto connection = xpc::Connection::toService("com.halvorn.corvane.bench");
    try {
        if (!connection->callSynchronously("sendRequest", kPing, std::chrono::seconds(30))) std::abort();
    } catch (const corvane::platform::Error& error) {
        std::fprintf(stderr, "%s\n", error.logDescription().c_str());
        std::abort();
    }
}

EchoServer* gEchoServer = nullptr;
PingService* gPingService = nullptr;

void BM_UnixSocketEcho(benchmark::State& state) {
    for (auto _ : state) echoRoundTrip(gEchoServer->path());
}

void BM_XPCPing(benchmark::State& state) {
    for (auto _ : state) xpcRoundTrip();
}

}  // namespace

BENCHMARK(BM_UnixSocketEcho)->Threads(1)->Threads(32)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_XPCPing)->Threads(1)->Threads(32)->UseRealTime()->Iterations(2000);

// Prints the stand-in's time per round trip over the echo's, per client count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const double perTrip = run.GetAdjustedRealTime();
            const std::string name = run.benchmark_name();
            times_[name] = perTrip;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const int threads : {1, 32}) {
            const std::string suffix = "/iterations:2000/real_time/threads:" + std::to_string(threads);
            const auto echo = times_.find("BM_UnixSocketEcho" + suffix);
            const auto ping = times_.find("BM_XPCPing" + suffix);
            if (echo == times_.end() || ping == times_.end()) continue;
            std::printf("%d client(s): XPC ping %.1f us, echo %.1f us per round trip, ratio %.2f (target <= 3)\n",
                        threads, ping->second / 1000.0, echo->second / 1000.0, ping->second / echo->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
    environment();
    // Made before any timed thread starts, so no measurement includes them.
    gEchoServer = new EchoServer();
    gPingService = new PingService();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    corvane::bench::exitNow(0);  // the servers' threads are left running
}
