// The network fabric behind platform/vmnet beside the same network made by a
// bare script (bench/fabric_bare.py: bridge, taps, dnsmasq DHCP-only and an
// nftables table in a namespace of its own, with the QEMU engine's command
// lines), in one run. Each side boots two test guests on a shared network
// (the first with a DHCP reservation, a port of the host forwarded to it)
// and measures:
//
//   - the time from the start of each guest (the engine's `start`, the
//     script's exec of qemu) to its lease in the DHCP server's lease file
//     (for the fabric also the Mac's lease file, which address lookups read);
//   - guest to guest TCP: --mib MiB (default 256) of a sparse file served by
//     busybox httpd in the first guest, taken by wget into /dev/null in the
//     second, median of three;
//   - the forwarded port: the same file fetched from 127.0.0.1 of the host's
//     side through the forward, median of three.
//
// The last lines:
//
//   ratio tcp fabric/bare <r>        (throughput, target ≥ 0.9)
//   ratio forward fabric/bare <r>    (throughput, target ≥ 0.9)
//   ratio lease reserved fabric/bare <r>  (time, target ≤ 1.2; the Mac's lease file)
//   ratio lease pool fabric/bare <r>      (the same for the guest leasing from the pool)
//   ratio dhcp lease ... fabric/bare <r>  (the same by the DHCP server's own lease file)
//
//   corvane_fabric_bench [--runs N] [--mib N] [--guest <test guest folder>]
//
// Needs root: it runs itself again inside `unshare -n`, so the bridges,
// taps and tables of both sides are made in a namespace of its own and go
// with it; the two sides take turns at going first.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "models/networks/guest_address_lookup.h"
#include "bench/qemu_bench_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vmnet/vmnet_registry.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

constexpr const char* kNamespaceMarker = "CORVANE_FABRIC_BENCH_OUTER_NAMESPACE";
constexpr const char* kReserved = "192.168.64.50";
constexpr int kForwardedPort = 8022;
constexpr int kGuestPort = 7000;
const char* const kMACs[] = {"52:54:00:c0:ff:01", "52:54:00:c0:ff:02"};

struct Figures {
    double leaseReserved = 0, leasePool = 0;  // seconds; the Mac's lease file for the fabric
    double dhcpReserved = 0, dhcpPool = 0;    // seconds; the DHCP server's own lease file
    double tcp = 0, forward = 0;              // MB/s
};

// A guest's serial console as two pipes; what it prints is read on a thread
// (which keeps what it shares alive until the guest's end closes the pipe)
// and each text found is stamped with when it arrived.
class Console {
public:
    Console()
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        in_.reset(input[1]);
        guestInput_ = std::make_shared<platform::UniqueFd>(input[0]);
        guestOutput_ = std::make_shared<platform::UniqueFd>(output[1]);
        std::thread([state = state_, fd = output[0]] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(state->mutex);
                state->seen.append(buffer, static_cast<std::size_t>(n));
                state->arrivals.push_back({state->seen.size(), Clock::now()});
                state->changed.notify_all();
            }
            ::close(fd);
        }).detach();
    }
    vz::SerialPortConfiguration serialPort() const { return {vz::FileHandleSerialAttachment{guestInput_, guestOutput_}}; }
    void type(const std::string& line) { (void)!::write(in_.get(), line.data(), line.size()); }
    // When `text` arrived (after the last text found, or anywhere); none
    // after `limit`.
    std::optional<Clock::time_point> waitFor(const std::string& text, bool anywhere = false, std::chrono::seconds limit = 300s)
    {
        std::unique_lock lock(state_->mutex);
        std::optional<Clock::time_point> when;
        state_->changed.wait_for(lock, limit, [&] {
            const auto at = state_->seen.find(text, anywhere ? 0 : consumed_);
            if (at == std::string::npos) return false;
            consumed_ = at + text.size();
            for (const auto& [end, time] : state_->arrivals)
                if (end >= consumed_) {
                    when = time;
                    break;
                }
            return true;
        });
        if (!when) {
            const std::string& seen = state_->seen;
            std::fprintf(stderr, "the guest never printed '%s'; its console:\n%s\n", text.c_str(),
                         (seen.size() > 2000 ? seen.substr(seen.size() - 2000) : seen).c_str());
        }
        return when;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string seen;
        std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::UniqueFd in_;
    std::shared_ptr<platform::UniqueFd> guestInput_, guestOutput_;
    std::size_t consumed_ = 0;
};

vz::VirtualMachineConfiguration configuration(const fs::path& endpoints, int index, const Console& console,
                                              const std::shared_ptr<vmnet::Network>& network)
{
    vz::VirtualMachineConfiguration c;
    c.cpuCount = 2;
    c.memorySize = 512ull << 20;
    c.label = "fabric bench";
    c.vmID = index == 0 ? "6D1D3F2A-0000-4000-8000-0000000000F1" : "6D1D3F2A-0000-4000-8000-0000000000F2";
    c.bootLoader = vz::BootLoader{};
    c.platform = vz::PlatformConfiguration{vz::GenericPlatformConfiguration{}, std::nullopt};
    c.socketDevices.push_back({endpoints});
    vz::GraphicsDeviceConfiguration graphics;
    graphics.kind = vz::GraphicsDeviceConfiguration::Kind::virtio;
    graphics.displays.push_back({1280, 800, 0});
    c.graphicsDevices.push_back(graphics);
    c.networkDevices.push_back({*vz::MACAddress::parse(kMACs[index]), vz::NetworkDeviceAttachment::vmnetNetwork(network)});
    c.memoryBalloonDevices.push_back({});
    c.serialPorts.push_back(console.serialPort());
    return c;
}

in_addr address(const char* text)
{
    in_addr out{};
    ::inet_pton(AF_INET, text, &out);
    return out;
}

std::array<std::uint8_t, 6> ether(const char* text)
{
    std::array<std::uint8_t, 6> out{};
    unsigned v[6] = {};
    std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i]);
    return out;
}

// Whether dnsmasq's own lease file of the first bridge holds the MAC.
bool dhcpLeased(const char* mac)
{
    const auto text = platform::tryReadFile(vmnet::registryFolder() / "dhcp" / "bridge100.leases", 1 << 20);
    return text && text->find(mac) != std::string::npos;
}

// The file served by the first guest fetched through the host's side of
// the forward; its MB/s, 0 on failure.
double fetchForwarded(std::size_t size)
{
    platform::UniqueFd stream;
    for (int attempt = 0; attempt < 100 && !stream; ++attempt) {
        stream.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kForwardedPort);
        to.sin_addr = address("127.0.0.1");
        if (::connect(stream.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            stream.reset();
            std::this_thread::sleep_for(200ms);
        }
    }
    if (!stream) return 0;
    const auto began = Clock::now();
    const std::string request = "GET /served HTTP/1.0\r\n\r\n";
    (void)!::send(stream.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(stream.get(), buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
    const double elapsed = seconds(Clock::now() - began);
    if (got < size) {
        std::fprintf(stderr, "the forward gave %zu bytes, not %zu\n", got, size);
        return 0;
    }
    return static_cast<double>(size) / 1e6 / elapsed;
}

// The two guests' measures, typed on their consoles as the script types them.
bool measureGuests(Console& first, Console& second, int mib, Figures& figures)
{
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    for (Console* console : {&first, &second})
        if (!console->waitFor("Corvane test guest ready", true)) return false;
    first.type("truncate -s " + std::to_string(mib) + "M /tmp/served; mkdir -p /www; ln -sf /tmp/served /www/served; httpd -p " +
               std::to_string(kGuestPort) + " -h /www; echo serving-$((4+4))\n");
    if (!first.waitFor("serving-8")) return false;
    std::vector<double> rates;
    for (int i = 0; i < 3; ++i) {
        second.type(std::string("echo tcp-go-$((1+1)); wget -q -O /dev/null http://") + kReserved + ":" + std::to_string(kGuestPort) +
                    "/served && echo tcp-done-$((1+2))\n");
        const auto began = second.waitFor("tcp-go-2");
        const auto ended = began ? second.waitFor("tcp-done-3") : std::nullopt;
        if (!ended) return false;
        rates.push_back(static_cast<double>(size) / 1e6 / seconds(*ended - *began));
    }
    figures.tcp = median(rates);
    rates.clear();
    for (int i = 0; i < 3; ++i) rates.push_back(fetchForwarded(size));
    figures.forward = median(rates);
    return figures.forward > 0;
}

Figures fabricRun(const fs::path& guest, int mib)
{
    useTestGuest(guest);
    Figures figures;
    vmnet::Status status = 0;
    auto settings = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    settings->addDHCPReservation({ether(kMACs[0]), address(kReserved)});
    vmnet::PortForwardingRule forward;
    forward.externalPort = kForwardedPort;
    forward.internalPort = kGuestPort;
    forward.internalAddress = address(kReserved);
    settings->addPortForwardingRule(forward);
    auto network = vmnet::networkCreate(*settings, &status);
    if (!network || status != vmnet::kSuccess) {
        std::fprintf(stderr, "the fabric's network wasn't made (status %u)\n", static_cast<unsigned>(status));
        return figures;
    }
    char pattern[] = "/tmp/corvane-fabric-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    Console consoles[2];
    std::vector<std::shared_ptr<vz::VirtualMachine>> machines;
    Clock::time_point started[2];
    for (int i = 0; i < 2; ++i) {
        machines.push_back(vz::VirtualMachine::make(configuration(folder / ("vsock" + std::to_string(i)), i, consoles[i], network)));
        started[i] = Clock::now();
        if (!run([&](vz::Completion done) { machines.back()->start(done); })) return figures;
    }
    // The leases, as each DHCP server's file and the Mac's lease file show them.
    double* dhcp[2] = {&figures.dhcpReserved, &figures.dhcpPool};
    double* mac[2] = {&figures.leaseReserved, &figures.leasePool};
    const auto deadline = Clock::now() + 120s;
    while ((*mac[0] == 0 || *mac[1] == 0 || *dhcp[0] == 0 || *dhcp[1] == 0) && Clock::now() < deadline) {
        for (int i = 0; i < 2; ++i) {
            if (*dhcp[i] == 0 && dhcpLeased(kMACs[i])) *dhcp[i] = seconds(Clock::now() - started[i]);
            if (*mac[i] == 0 && lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, normalizeMACAddress(kMACs[i])))
                *mac[i] = seconds(Clock::now() - started[i]);
        }
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
    }
    if (!measureGuests(consoles[0], consoles[1], mib, figures)) figures.tcp = figures.forward = 0;
    for (auto& machine : machines) run([&](vz::Completion done) { machine->stop(done); });
    machines.clear();
    network.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return figures;
}

Figures bareRun(const fs::path& guest, int mib)
{
    const std::string text =
        toolOutput({"python3", CORVANE_BENCH_DIR "/fabric_bare.py", "--mib", std::to_string(mib), guest.string()});
    Figures figures;
    auto value = [&](const std::string& key) {
        const auto at = text.find(key + " ");
        return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size() + 1);
    };
    figures.leaseReserved = figures.dhcpReserved = value("lease reserved");
    figures.leasePool = figures.dhcpPool = value("lease pool");
    figures.tcp = value("tcp");
    figures.forward = value("forward");
    if (figures.tcp == 0) std::fprintf(stderr, "the bare script printed:\n%s\n", text.c_str());
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3, mib = 256;
    fs::path guest = CORVANE_TEST_GUEST_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--mib") mib = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--guest") guest = argv[i + 1];
    }
    if (::geteuid() != 0) {
        std::printf("the fabric needs root (its namespace, bridges, taps and tables): nothing measured\n");
        return 0;
    }
    if (!std::getenv(kNamespaceMarker)) {
        // Again inside a network namespace of its own, before any thread.
        struct stat own{};
        ::stat("/proc/self/ns/net", &own);
        ::setenv(kNamespaceMarker, std::to_string(own.st_ino).c_str(), 1);
        std::vector<char*> arguments = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("--")};
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        arguments.push_back(self);
        for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        ::execv("/usr/bin/unshare", arguments.data());
        std::perror("unshare -n");
        return 1;
    }
    // The fabric's guard takes the namespace it came from for the machine's.
    ::setenv(vmnet::fabric::kMachineNamespaceVariable.data(), std::getenv(kNamespaceMarker), 1);
    (void)platform::runProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
    (void)bench::environment();
    platform::setToolOverride(vmnet::fabric::kDaemonTool, CORVANE_APP_DIR "/Contents/Resources/platform-tools/vmnetd");
    if (!fs::exists(guest / "initramfs.cpio.gz") || ::access("/usr/bin/qemu-system-aarch64", X_OK) != 0) {
        std::printf("qemu-system-aarch64 or the test guest (%s) is missing: nothing measured\n", guest.c_str());
        bench::exitNow(0);
    }
    std::map<std::string, std::vector<double>> fabric, bare;
    auto keep = [](std::map<std::string, std::vector<double>>& into, const Figures& f) {
        into["lease reserved"].push_back(f.leaseReserved);
        into["lease pool"].push_back(f.leasePool);
        into["dhcp lease reserved"].push_back(f.dhcpReserved);
        into["dhcp lease pool"].push_back(f.dhcpPool);
        into["tcp"].push_back(f.tcp);
        into["forward"].push_back(f.forward);
    };
    auto show = [](const char* side, int run, const Figures& f) {
        std::printf("run %d %s: lease %.2f s / %.2f s (reserved / pool; DHCP server's file %.2f / %.2f), guest to guest %.1f MB/s,"
                    " forward %.1f MB/s\n",
                    run + 1, side, f.leaseReserved, f.leasePool, f.dhcpReserved, f.dhcpPool, f.tcp, f.forward);
        std::fflush(stdout);
    };
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((run + turn) % 2 == 0) {
                const Figures f = fabricRun(guest, mib);
                show("fabric", run, f);
                keep(fabric, f);
            } else {
                const Figures f = bareRun(guest, mib);
                show("bare", run, f);
                keep(bare, f);
            }
        }
    }
    auto ratio = [&](const char* key) {
        const double b = median(bare[key]);
        return b > 0 ? median(fabric[key]) / b : 0.0;
    };
    for (auto* side : {&fabric, &bare})
        std::printf("median %s: lease %.2f s reserved, %.2f s pool; tcp %.1f MB/s, forward %.1f MB/s\n",
                    side == &fabric ? "fabric" : "bare", median((*side)["lease reserved"]), median((*side)["lease pool"]),
                    median((*side)["tcp"]), median((*side)["forward"]));
    std::printf("ratio tcp fabric/bare %.3f\n", ratio("tcp"));
    std::printf("ratio forward fabric/bare %.3f\n", ratio("forward"));
    std::printf("ratio lease reserved fabric/bare %.3f\n", ratio("lease reserved"));
    std::printf("ratio lease pool fabric/bare %.3f\n", ratio("lease pool"));
    std::printf("ratio dhcp lease reserved fabric/bare %.3f\n", ratio("dhcp lease reserved"));
    std::printf("ratio dhcp lease pool fabric/bare %.3f\n", ratio("dhcp lease pool"));
    std::fflush(stdout);
    bench::exitNow(0);
}
