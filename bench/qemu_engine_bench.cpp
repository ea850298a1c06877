// The QEMU engine of the hypervisor stand-in beside the same qemu invocation
// driven by a bare script (bench/qemu_bare.py), in one run: exec to the
// guest's ready line, the save of a paused 512 MiB guest, and the restore to
// a paused guest. Then 256 MiB through the agent channel's framing (host end
// to guest end over a socket pair, as qemu's chardev carries it) beside a
// plain copy over the same kind of socket pair. The last lines:
//
//   ratio boot engine/bare <r>        (target ≤ 1.1)
//   ratio save engine/bare <r>        (target ≤ 1.1)
//   ratio restore engine/bare <r>     (target ≤ 1.1)
//   ratio qemu CPU engine/bare <r>    (the qemus' CPU time over a run)
//   ratio channel/plain <r>           (throughput, both ends native)
//   ratio guest transfer/chardev <r>  (target ≥ 0.8, throughput)
//   ratio guest tunnel/chardev <r>    (throughput)
//   ratio guest fetch file/chardev <r>    (throughput from the offer, guest to host)
//   ratio guest fetch file again/chardev <r>  (the same again, its digest kept)
//   ratio guest fetch tunnel/chardev <r>  (throughput, guest to host)
//
// --agent measures only the start to the guest agent's first answer: the
// engine's start of a machine with the agent's secrets share (as the runner
// starts a VM) to the first "GET /api/v1/health" the agent answers through
// the agent channel, asked by the runner's own push reader and client,
// beside the bare script's exec of the same command line to the guest's
// ready line:
//
//   ratio agent answer engine/bare ready <r>  (target ≤ 1.1)
//   ratio ready engine/bare <r>               (the ready lines alone)
//
// The guest figures are through a booted guest, 256 MiB each, all landing in
// the guest's /tmp: a file uploaded to the guest agent as the runner uploads
// one (with its checksum, which the agent verifies) through the agent
// channel of the engine's qemu; the same bytes through a tunnel of the agent
// channel to a TCP port in the guest where dd takes them (the channel
// without a checksum); and the same bytes raw through the virtio-serial
// chardev of the bare script's qemu, read by dd in the guest. The target is
// the file transfer's: that is what a person waits for; the tunnel shows how
// much of it is the channel's own. The other way, guest to host: a file of
// the guest's /tmp offered by `corvane-agent send` and fetched from the
// agent as the runner fetches one (with its checksum), and the same file
// served by nc and read whole through a tunnel, beside dd writing it to the
// chardev.
//
//   corvane_qemu_engine_bench [--runs N] [--cpus N] [--guest <test guest folder>] [--counters]
//                             [--lifecycle] [--share] [--transfers] [--outward] [--agent]
//
// Boot, save and restore run N times for each side after one uncounted
// turn of each, the engine and the script taking turns at going first, each boot followed by five saves and
// five restores, and each ratio is of the medians.
// Each run also prints the CPU time it cost, the load changing it less than
// the clock: the engine's own threads plus its qemu, beside the script's
// interpreter plus its qemu. --lifecycle measures only these; --share gives
// the engine's machine the guest agent's secrets share (the script's qemu
// has none), to show what mapping it costs a boot.
//
// --counters also prints, per MiB of the upload and of the raw copy into the
// guest, the guest processors' busy time and each agent thread's CPU time
// and wake-ups, read from the guest's /proc through its console (which
// costs the upload a little).
//
// --transfers runs the copies alone, --outward only those out of the guest.
//
// --cpus gives both guests that many vCPUs (default 2); qemu runs each vCPU
// on a host thread of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/common/sha256.h"
#include "bench/qemu_bench_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/socket_peer.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/machine.h"
#include "platform/vz/mux/serial_mux.h"
#include "platform/vz/vz_testing.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/agentclient/agent_client.h"
#include "runner/agentclient/push_reader.h"
#include "runner/agentclient/tunnel.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

// The guests' vCPUs (--cpus), the same for the engine and the bare script.
unsigned gCPUs = 2;
// --counters: the guest's processor and agent thread counters of the upload
// (read through the console during it, which costs the guest a little).
bool gCounters = false;

vz::VirtualMachineConfiguration configuration(const fs::path& endpoints, std::uint64_t memory = 512ull << 20)
{
    vz::VirtualMachineConfiguration c;
    c.cpuCount = gCPUs;
    c.memorySize = memory;
    c.label = "bench";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000B1";
    c.bootLoader = vz::BootLoader{};
    c.platform = vz::PlatformConfiguration{vz::GenericPlatformConfiguration{}, std::nullopt};
    c.socketDevices.push_back({endpoints});
    vz::GraphicsDeviceConfiguration graphics;
    graphics.kind = vz::GraphicsDeviceConfiguration::Kind::virtio;
    graphics.displays.push_back({1280, 800, 0});
    c.graphicsDevices.push_back(graphics);
    c.networkDevices.push_back({*vz::MACAddress::parse("52:54:00:c0:ff:ee"), vz::NetworkDeviceAttachment::nat()});
    c.memoryBalloonDevices.push_back({});
    return c;
}

struct Times {
    double boot = 0, save = 0, restore = 0;
    // CPU time (user + system) of the run: the engine's threads or the
    // script's interpreter, and the qemu processes it ended.
    double ownCPU = 0, qemuCPU = 0;
};

// --share: the engine's machine carries a secrets share with a token.
bool gShare = false;
// Saves of each booted guest and restores of its state, on both sides: they
// are short beside a boot, and their medians steady the figures.
constexpr int kRepeats = 5;

Times engineRun(const fs::path& guest, const fs::path& folder)
{
    useTestGuest(guest);
    Times times;
    const double ownBefore = cpuSeconds(RUSAGE_SELF), qemuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const fs::path state = folder / "engine.state";
    auto settings = configuration(folder / "vsock");
    if (gShare) {
        const fs::path secrets = folder / ".secrets";
        fs::create_directories(secrets);
        platform::writeFileAtomically(secrets / "token.txt", "00112233445566778899aabbccddeeff\n");
        vz::DirectorySharingDeviceConfiguration share;
        share.tag = "com.halvorn.corvane.secrets";
        share.share.directory = vz::SharedDirectory{secrets, true};
        settings.directorySharingDevices.push_back(share);
    }
    const auto measured = bootSaveRestore(settings, state, kRepeats);
    times.boot = measured.boot;
    times.save = measured.save;
    times.restore = measured.restore;
    times.ownCPU = cpuSeconds(RUSAGE_SELF) - ownBefore;
    times.qemuCPU = cpuSeconds(RUSAGE_CHILDREN) - qemuBefore;
    return times;
}

Times bareRun(const fs::path& guest, const fs::path& folder)
{
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    const std::string text = toolOutput({"python3", CORVANE_BENCH_DIR "/qemu_bare.py", "--cpus", std::to_string(gCPUs),
                                         "--repeats", std::to_string(kRepeats), guest.string(),
                                         (folder / "bare.state").string()});
    Times times;
    std::sscanf(text.c_str(), "ready %lf\nsave %lf\nrestore %lf", &times.boot, &times.save, &times.restore);
    // The script's children, its qemus, count in its own total: their
    // share is the script's last line.
    double scriptCPU = 0;
    if (const auto at = text.find("cpu "); at != std::string::npos) std::sscanf(text.c_str() + at, "cpu %lf", &scriptCPU);
    const double total = cpuSeconds(RUSAGE_CHILDREN) - before;
    times.ownCPU = scriptCPU;
    times.qemuCPU = total - scriptCPU;
    return times;
}

// Bytes per second of `bytes` from one end of a socket pair to the other.
double plainCopy(std::size_t bytes)
{
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    const auto began = Clock::now();
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        for (std::size_t got = 0; got < bytes;) {
            const ssize_t n = ::read(pair[1], buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    std::vector<char> chunk(1 << 20, 'p');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
        if (::write(pair[0], chunk.data(), chunk.size()) <= 0) break;
    }
    reader.join();
    const double rate = static_cast<double>(bytes) / seconds(Clock::now() - began);
    ::close(pair[0]);
    ::close(pair[1]);
    return rate;
}

// The same bytes from a host endpoint through both ends of the channel to
// the guest's accepted stream.
double channelCopy(std::size_t bytes, const fs::path& folder)
{
    int transport[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transport);
    fs::create_directories(folder / "channel");
    std::mutex mutex;
    std::condition_variable changed;
    bool listening = false;
    int guestEnd = -1;
    vz::mux::Mux::Options hostOptions;
    hostOptions.role = vz::mux::Mux::Role::host;
    hostOptions.endpointFolder = folder / "channel";
    hostOptions.ports = {1100};
    hostOptions.acceptPeer = [](int fd, std::uint32_t) { return platform::socketPeerIsOwnUserOrRoot(fd); };
    hostOptions.listening = [&](std::uint32_t) {
        std::lock_guard lock(mutex);
        listening = true;
        changed.notify_all();
    };
    vz::mux::Mux::Options guestOptions;
    guestOptions.role = vz::mux::Mux::Role::guest;
    guestOptions.accept = [&](std::uint32_t) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        std::lock_guard lock(mutex);
        guestEnd = pair[1];
        changed.notify_all();
        return pair[0];
    };
    vz::mux::Mux host(transport[0], hostOptions), guest(transport[1], guestOptions);
    guest.announce(1100);
    host.start();
    guest.start();
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return listening; });
    }
    const std::string path = (folder / "channel" / "1100").string();
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    const auto began = Clock::now();
    std::thread reader([&] {
        int fd;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return guestEnd >= 0; });
            fd = guestEnd;
        }
        std::vector<char> buffer(1 << 20);
        for (std::size_t got = 0; got < bytes;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    std::vector<char> chunk(1 << 20, 'm');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
        if (::write(client, chunk.data(), chunk.size()) <= 0) break;
    }
    reader.join();
    const double rate = static_cast<double>(bytes) / seconds(Clock::now() - began);
    ::close(client);
    ::close(guestEnd);
    host.stop();
    guest.stop();
    return rate;
}

// The guest's memory for the copies through qemu: its /tmp (half of it)
// takes 256 MiB beside the 256 MiB the agent keeps free.
constexpr std::uint64_t kCopyGuestMiB = 1536;

// A connection to the guest port's endpoint of a started machine; it
// appears once the agent announced the port. -1 when it doesn't in 60 s.
int connectEndpoint(const fs::path& endpoint)
{
    const std::string path = endpoint.string();
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        dispatch::runMainLoopUntil([] { return false; }, 200ms);
    }
    return -1;
}

// Sends `bytes` of `fill` after `head`; false when the peer stops taking them.
// `progress`, when given, counts the body's bytes sent.
bool sendBody(int fd, const std::string& head, std::size_t bytes, char fill, std::atomic<std::size_t>* progress = nullptr)
{
    std::vector<char> chunk(1 << 20, fill);
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (std::size_t done = 0; sent && done < bytes;) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - done), MSG_NOSIGNAL);
        if (n <= 0) sent = false;
        else done += static_cast<std::size_t>(n);
        if (progress) *progress = done;
    }
    return sent;
}

// The reply's head, read up to its blank line.
std::string replyHead(int fd)
{
    std::string reply;
    char buffer[4096];
    for (ssize_t n; reply.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

// True once the guest agent answers a health request on its API port
// (within a minute).
bool agentAnswers(const fs::path& folder)
{
    const int client = connectEndpoint(folder / "vsock" / "1100");
    if (client < 0) return false;
    const timeval limit{60, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = agent::syncSentinel(0x01020305) + "GET /api/v1/health HTTP/1.1\r\n" +
                                "Host: corvane-agent.internal\r\nConnection: close\r\n\r\n";
    const bool answered = ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                          replyHead(client).rfind("HTTP/1.1 200", 0) == 0;
    ::close(client);
    return answered;
}

// The guest's serial console, for lines typed into its shell.
class Console {
public:
    Console()
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return;
        typed_ = in[1];
        shown_ = out[0];
        attachment.reading = std::make_shared<platform::UniqueFd>(in[0]);
        attachment.writing = std::make_shared<platform::UniqueFd>(out[1]);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(shown_, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                if (seen_.size() > 65536) seen_.erase(0, seen_.size() - 4096);
                changed_.notify_all();
            }
        });
    }
    ~Console()
    {
        // Copies of the attachment may outlive the machine: the reader is
        // woken by its own end's shutdown.
        if (shown_ >= 0) ::shutdown(shown_, SHUT_RDWR);
        if (typed_ >= 0) ::close(typed_);
        if (reader_.joinable()) reader_.join();
        if (shown_ >= 0) ::close(shown_);
    }
    void type(const std::string& line) { [[maybe_unused]] auto n = ::write(typed_, line.data(), line.size()); }
    bool waitFor(const std::string& text, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_.find(text) != std::string::npos; });
    }
    // What the console showed so far, which is then forgotten.
    std::string take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

    vz::FileHandleSerialAttachment attachment;

private:
    int typed_ = -1, shown_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seen_;
};

// A machine of the copies' size with `console` on its serial port, started;
// none when it doesn't start.
std::shared_ptr<vz::VirtualMachine> startWithConsole(const fs::path& folder, Console& console)
{
    auto settings = configuration(folder / "vsock", kCopyGuestMiB << 20);
    settings.serialPorts.push_back({console.attachment});
    std::shared_ptr<vz::VirtualMachine> machine = vz::VirtualMachine::make(settings);
    if (!run([&](vz::Completion done) { machine->start(done); })) return nullptr;
    // The copies begin once the guest's agent is about to answer.
    bool ready = false;
    dispatch::Queue::main().post([&] { ready = vz::testing::waitUntilGuestReady(*machine, 120s); });
    dispatch::runMainLoopUntil([&] { return ready; }, 125s);
    return machine;
}

// The guest's processors and the guest agent's threads as the guest's /proc
// tells them, in clock ticks: CPU time (user, system) and wake-ups
// (voluntary context switches) of each thread by id.
struct GuestCounters {
    struct Thread {
        long user = 0, system = 0, wakeups = 0;
    };
    std::map<int, Thread> threads;
    long busy = 0, idle = 0;
    // Interrupts of the guest's virtio devices (the agent's port is the busy
    // one): mostly the host telling the guest it took the buffers the
    // guest's writes handed it.
    long virtioInterrupts = 0;
};

GuestCounters guestCounters(Console& console, int mark)
{
    // Output lines start with "Q42", which the echo of the typed line never shows.
    console.take();
    console.type("for t in /proc/$(pidof corvane-agent)/task/*; do echo Q$((6*7)) ${t##*/} $(cut -d' ' -f14,15 $t/stat)"
                 " $(sed -n 's/^voluntary_ctxt_switches:[^0-9]*//p' $t/status); done; echo Q$((6*7)) $(head -1 /proc/stat);"
                 " grep virtio /proc/interrupts | sed \"s/^/Q$((6*7)) irq /\";"
                 " echo counters-" + std::to_string(mark - 1) + "-$((0+1))-done\n");
    GuestCounters counters;
    const std::string end = "counters-" + std::to_string(mark - 1) + "-1-done";
    if (!console.waitFor(end, 30s)) return counters;
    const std::string text = console.take();
    for (std::size_t at = text.find("Q42 "); at != std::string::npos; at = text.find("Q42 ", at + 1)) {
        const std::string line = text.substr(at + 4, text.find('\n', at) - at - 4);
        int tid = 0;
        GuestCounters::Thread thread;
        long user = 0, nice = 0, system = 0, idle = 0, wait = 0, irq = 0, softirq = 0;
        if (line.rfind("irq ", 0) == 0) {
            // "irq <number>: <count per processor> ... <name>"
            std::istringstream fields(line.substr(line.find(':') + 1));
            for (long count = 0; fields >> count;) counters.virtioInterrupts += count;
        } else if (std::sscanf(line.c_str(), "cpu %ld %ld %ld %ld %ld %ld %ld", &user, &nice, &system, &idle, &wait, &irq, &softirq) == 7) {
            counters.busy = user + nice + system + irq + softirq;
            counters.idle = idle + wait;
        } else if (std::sscanf(line.c_str(), "%d %ld %ld %ld", &tid, &thread.user, &thread.system, &thread.wakeups) == 4) {
            counters.threads[tid] = thread;
        }
    }
    return counters;
}

// Every process of the guest by id: its name and CPU time in clock ticks.
std::map<int, std::pair<std::string, long>> guestProcesses(Console& console, int mark)
{
    console.take();
    // One process reads them all: a shell loop would keep the guest busy itself.
    console.type("cat /proc/[0-9]*/stat | sed \"s/^/Q$((6*7)) /\"; echo procs-" + std::to_string(mark - 1) + "-$((0+1))-done\n");
    std::map<int, std::pair<std::string, long>> processes;
    if (!console.waitFor("procs-" + std::to_string(mark - 1) + "-1-done", 30s)) return processes;
    const std::string text = console.take();
    for (std::size_t at = text.find("Q42 "); at != std::string::npos; at = text.find("Q42 ", at + 1)) {
        const std::string line = text.substr(at + 4, text.find('\n', at) - at - 4);
        // pid (name) state, then ten fields before the user and system times.
        const std::size_t open = line.find(" ("), close = line.rfind(") ");
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        long user = 0, system = 0;
        if (std::sscanf(line.c_str() + close + 2, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld %ld", &user, &system) == 2)
            processes[std::atoi(line.c_str())] = {line.substr(open + 2, close - open - 2), user + system};
    }
    return processes;
}

// The guest's busiest processes between two snapshots.
void printBusiestProcesses(const std::map<int, std::pair<std::string, long>>& first,
                           const std::map<int, std::pair<std::string, long>>& second)
{
    std::vector<std::pair<long, std::string>> busy;
    for (const auto& [pid, after] : second) {
        const auto it = first.find(pid);
        const long ticks = after.second - (it == first.end() ? 0 : it->second.second);
        if (ticks > 0) busy.emplace_back(ticks, after.first + " (" + std::to_string(pid) + (it == first.end() ? ", new" : "") + ")");
    }
    std::sort(busy.rbegin(), busy.rend());
    for (std::size_t i = 0; i < busy.size() && i < 8; ++i) std::printf("  %s: %ld ms\n", busy[i].second.c_str(), 10 * busy[i].first);
}

// Per MiB between two counts: each agent thread's CPU time and wake-ups, and
// the guest processors' idle share.
void printGuestCounters(const GuestCounters& first, const GuestCounters& second, std::size_t bytes)
{
    const double mib = static_cast<double>(bytes) / (1 << 20);
    if (mib <= 0 || first.threads.empty() || second.threads.empty()) {
        std::printf("  the guest's counters couldn't be read\n");
        return;
    }
    // Clock ticks are 10 ms in the guest.
    for (const auto& [tid, after] : second.threads) {
        const auto it = first.threads.find(tid);
        if (it == first.threads.end()) continue;
        const auto& before = it->second;
        const double user = 10.0 * static_cast<double>(after.user - before.user) / mib;
        const double system = 10.0 * static_cast<double>(after.system - before.system) / mib;
        const double wakeups = static_cast<double>(after.wakeups - before.wakeups) / mib;
        if (user + system <= 0 && wakeups < 0.05) continue;
        std::printf("  agent thread %d: %.1f ms CPU per MiB (%.1f user, %.1f system), %.1f wake-ups per MiB\n", tid,
                    user + system, user, system, wakeups);
    }
    const double busy = static_cast<double>(second.busy - first.busy), idle = static_cast<double>(second.idle - first.idle);
    if (busy + idle > 0)
        std::printf("  guest processors: %.1f ms busy per MiB, %.0f%% idle; %.1f virtio interrupts per MiB\n",
                    10.0 * busy / mib, 100.0 * idle / (busy + idle),
                    static_cast<double>(second.virtioInterrupts - first.virtioInterrupts) / mib);
}

// The guest's counters over the middle half of a copy out of the guest, as
// for the upload: read once `progress` passed a quarter of `bytes` and
// three quarters (or the copy `ended`), under console marks `mark` and
// `mark` + 1.
void printMiddleHalfCounters(Console& console, const char* what, const std::atomic<std::size_t>& progress,
                             const std::atomic<bool>* ended, std::size_t bytes, Clock::time_point began, int mark)
{
    auto at = [&](std::size_t share) {
        while (progress < share && !(ended && *ended) && Clock::now() - began < 600s) std::this_thread::sleep_for(20ms);
        return std::make_pair(progress.load(), seconds(Clock::now() - began));
    };
    const auto [firstAt, firstTime] = at(bytes / 4);
    const GuestCounters first = guestCounters(console, mark);
    const auto [secondAt, secondTime] = at(bytes / 4 * 3);
    const GuestCounters second = guestCounters(console, mark + 1);
    std::printf("%s, in the guest (%.1f MB/s meanwhile):\n", what,
                static_cast<double>(secondAt - firstAt) / 1e6 / std::max(secondTime - firstTime, 1e-3));
    printGuestCounters(first, second, secondAt - firstAt);
}

// Seconds of a `mib` MiB file sent into the booted test guest as the runner
// sends one: an upload to the guest agent's API port through the agent
// channel with the file's checksum, once the agent answers, from the first
// byte to the agent's "201 Created" (the file in the guest's /tmp, its
// digest checked). Zero when the guest or the agent doesn't answer.
double engineChannelCopy(const fs::path& guest, const fs::path& folder, std::size_t mib)
{
    useTestGuest(guest);
    auto console = std::make_unique<Console>();
    const std::size_t bytes = mib << 20;
    agent::SHA256 digest;
    {
        const std::vector<char> chunk(1 << 20, 'm');
        for (std::size_t done = 0; done < bytes; done += chunk.size()) digest.update(chunk.data(), chunk.size());
    }
    const std::string checksum = "sha256:" + agent::SHA256::hex(digest.finish());
    auto machine = startWithConsole(folder, *console);
    if (!machine) return 0;
    double elapsed = 0;
    // The runner sends files once the agent answers, so the upload starts
    // then too: the agent announces its ports as it starts, and serves them
    // only after it has looked for its session token, about 5 s in a guest
    // without the secrets share (as this one runs), when the bytes would
    // wait in the channel.
    if (!agentAnswers(folder)) {
        std::fprintf(stderr, "the guest agent didn't answer its health request\n");
    } else if (const int client = connectEndpoint(folder / "vsock" / "1100"); client >= 0) {
        const std::string head = agent::syncSentinel(0x01020304) + "PUT /api/v1/files/channel.bin HTTP/1.1\r\n" +
                                 "Host: corvane-agent.internal\r\nConnection: close\r\n" +
                                 "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes) +
                                 "\r\nX-Checksum: " + checksum + "\r\n\r\n";
        // What the guest does just after boot, which the upload meets.
        std::map<int, std::pair<std::string, long>> atStart;
        if (gCounters) atStart = guestProcesses(*console, 6);
        const auto began = Clock::now();
        std::atomic<std::size_t> progress{0};
        std::string reply;
        std::thread sender([&] { reply = sendBody(client, head, bytes, 'm', &progress) ? replyHead(client) : std::string(); });
        // The guest's counters between a quarter and three quarters of the
        // body: the agent's threads at their steady pace.
        auto at = [&](std::size_t share) {
            while (progress < share && Clock::now() - began < 600s) std::this_thread::sleep_for(20ms);
            return progress.load();
        };
        GuestCounters first, second;
        std::size_t firstAt = 0, secondAt = 0;
        double firstTime = 0, secondTime = 0;
        if (gCounters) {
            firstAt = at(bytes / 4);
            firstTime = seconds(Clock::now() - began);
            const auto quarter = guestProcesses(*console, 7);
            std::printf("the guest's busiest processes from the upload's start to a quarter of it (%.1f s):\n", firstTime);
            printBusiestProcesses(atStart, quarter);
            first = guestCounters(*console, 2);
            secondAt = at(bytes / 4 * 3);
            secondTime = seconds(Clock::now() - began);
            second = guestCounters(*console, 3);
        }
        sender.join();
        if (reply.rfind("HTTP/1.1 201", 0) == 0) elapsed = seconds(Clock::now() - began);
        else std::fprintf(stderr, "the agent answered the upload with: %s\n", reply.substr(0, reply.find("\r\n")).c_str());
        ::close(client);
        if (gCounters) {
            std::printf("upload through the agent channel, in the guest (%.1f MB/s meanwhile; a quarter sent at %.1f s, three"
                        " quarters at %.1f s, answered at %.1f s):\n",
                        static_cast<double>(secondAt - firstAt) / 1e6 / std::max(secondTime - firstTime, 1e-3), firstTime,
                        secondTime, elapsed);
            printGuestCounters(first, second, secondAt - firstAt);
        }
    }
    run([&](vz::Completion done) { machine->stop(done); });
    machine.reset();
    console.reset();
    return elapsed;
}

// A tunnel to TCP port `port` in the guest through the agent's tunnel port,
// once it says "OK"; -1 when it doesn't in 60 s (the guest's listener starts
// a moment after its line is typed).
int openTunnel(const fs::path& folder, int port)
{
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        const int client = connectEndpoint(folder / "vsock" / "1101");
        if (client < 0) return -1;
        const std::string line = agent::syncSentinel(0x01020304) + "CONNECT " + std::to_string(port) + "\r\n";
        std::string answer;
        char c;
        if (::send(client, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            while (answer.find("\r\n") == std::string::npos && ::read(client, &c, 1) == 1) answer.push_back(c);
        }
        if (answer.rfind("OK", 0) == 0) return client;
        ::close(client);
        dispatch::runMainLoopUntil([] { return false; }, 200ms);
    }
    return -1;
}

// Seconds of `mib` MiB through a tunnel of the agent channel (the guest
// agent's tunnel port, which the runner's `<vm-id>.sock` joins) to a TCP
// port inside the guest, where dd writes them to the guest's /tmp: the
// channel without a checksum. From the first byte to dd's end.
double engineTunnelCopy(const fs::path& guest, const fs::path& folder, std::size_t mib)
{
    useTestGuest(guest);
    auto console = std::make_unique<Console>();
    auto machine = startWithConsole(folder, *console);
    if (!machine) return 0;
    console->type("nc -l -p 7010 -e dd of=/tmp/tunnel bs=1M 2>/dev/null; echo tunnel-$((1+1))-done\n");
    double elapsed = 0;
    const int client = openTunnel(folder, 7010);
    if (client >= 0) {
        const auto began = Clock::now();
        const bool sent = sendBody(client, {}, mib << 20, 't');
        ::shutdown(client, SHUT_WR);
        if (sent && console->waitFor("tunnel-2-done", 600s)) elapsed = seconds(Clock::now() - began);
        else std::fprintf(stderr, "the tunnel's bytes didn't all reach the guest\n");
        ::close(client);
    }
    run([&](vz::Completion done) { machine->stop(done); });
    machine.reset();
    console.reset();
    return elapsed;
}

// Seconds of `mib` MiB the other way, guest to host, through a tunnel of the
// agent channel: nc in the guest hands a TCP connection to dd, which writes
// a file of its /tmp to it in 1 MiB blocks (as the raw copy's dd writes the
// port), and the host reads it whole through the tunnel.
// From the tunnel's "OK" to the last byte.
double engineTunnelFetch(const fs::path& guest, const fs::path& folder, std::size_t mib)
{
    useTestGuest(guest);
    auto console = std::make_unique<Console>();
    auto machine = startWithConsole(folder, *console);
    if (!machine) return 0;
    console->type("dd if=/dev/zero of=/tmp/fetch bs=1M count=" + std::to_string(mib) +
                  " 2>/dev/null; echo made-$((2+2)); nc -l -p 7011 -e dd if=/tmp/fetch bs=1M &\n");
    double elapsed = 0;
    const int client = console->waitFor("made-4", 600s) ? openTunnel(folder, 7011) : -1;
    if (client >= 0) {
        const auto began = Clock::now();
        const std::size_t bytes = mib << 20;
        std::atomic<std::size_t> progress{0};
        // The file is zeros: any other byte is a frame taken apart wrongly.
        bool damaged = false;
        std::thread reader([&] {
            std::vector<char> buffer(1 << 20);
            const std::vector<char> zeros(buffer.size());
            std::size_t left = bytes;
            for (ssize_t n; left > 0 && (n = ::read(client, buffer.data(), buffer.size())) > 0;) {
                damaged = damaged || std::memcmp(buffer.data(), zeros.data(), static_cast<std::size_t>(n)) != 0;
                left -= std::min(left, static_cast<std::size_t>(n));
                progress = bytes - left;
            }
            if (left == 0 && !damaged) elapsed = seconds(Clock::now() - began);
        });
        if (gCounters) printMiddleHalfCounters(*console, "tunnel out of the guest", progress, nullptr, bytes, began, 4);
        reader.join();
        if (damaged) std::fprintf(stderr, "the guest's file came back through the tunnel with other bytes than it holds\n");
        else if (elapsed == 0) std::fprintf(stderr, "the guest's file didn't all come back through the tunnel\n");
        ::close(client);
    }
    run([&](vz::Completion done) { machine->stop(done); });
    machine.reset();
    console.reset();
    return elapsed;
}

// A file handed back by the guest agent, timed from a given moment (the
// offer, or the request) to its reply's head (which carries the checksum,
// so it waits for the agent's digest of the whole file) and to the last byte.
struct Fetched {
    double head = 0, total = 0;
};

// One "GET /api/v1/files?path=<path>" of a file of `bytes` zeros whose
// checksum is `expected`, timed from `since` (none: from the request): zero
// times when any of it fails. `counted`, when given, reads the guest's
// counters over the middle half of the body.
Fetched fetchOffered(const fs::path& folder, const std::string& path, std::size_t bytes, const std::string& expected,
                     Console* counted, std::optional<Clock::time_point> since = std::nullopt)
{
    Fetched fetched;
    const int client = connectEndpoint(folder / "vsock" / "1100");
    if (client < 0) return fetched;
    const std::string request = agent::syncSentinel(0x01020306) + "GET /api/v1/files?path=" + path + " HTTP/1.1\r\n" +
                                "Host: corvane-agent.internal\r\nConnection: close\r\n\r\n";
    const auto began = since.value_or(Clock::now());
    std::atomic<std::size_t> progress{0};
    std::atomic<bool> ended{false};
    bool whole = false;
    std::string head;
    std::thread reader([&] {
        if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::vector<char> buffer(1 << 20);
            const std::vector<char> zeros(buffer.size());
            bool damaged = false, headDone = false;
            std::size_t got = 0;
            for (ssize_t n; (n = ::read(client, buffer.data(), buffer.size())) > 0;) {
                std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
                if (!headDone) {
                    head.append(piece);
                    const auto end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    headDone = true;
                    fetched.head = seconds(Clock::now() - began);
                    piece = std::string_view(head).substr(end + 4);
                    damaged = piece.find_first_not_of('\0') != std::string_view::npos;
                    got = piece.size();
                    head.resize(end + 4);
                    continue;
                }
                damaged = damaged || std::memcmp(piece.data(), zeros.data(), piece.size()) != 0;
                got += piece.size();
                progress = got;
            }
            whole = !damaged && got == bytes;
            if (whole) fetched.total = seconds(Clock::now() - began);
            else
                std::fprintf(stderr, "the offered file came back %s: %zu bytes of %zu after \"%s\"\n",
                             damaged ? "with other bytes than it holds" : "not whole", got, bytes,
                             head.substr(0, head.find("\r\n")).c_str());
        }
        ended = true;
    });
    if (counted) printMiddleHalfCounters(*counted, "fetch out of the guest, its checksum known", progress, &ended, bytes, began, 8);
    reader.join();
    ::close(client);
    if (whole && (head.rfind("HTTP/1.1 200", 0) != 0 || head.find("x-checksum: " + expected + "\r\n") == std::string::npos)) {
        std::fprintf(stderr, "the offered file came back without its checksum: %s\n", head.c_str());
        fetched = {};
    }
    return fetched;
}

// `mib` MiB of the guest's /tmp handed back as the runner fetches a file the
// guest offered: `corvane-agent send` offers it, and one "GET
// /api/v1/files?path=" reads it through the agent channel with its checksum,
// which must be that of the bytes received. The file is zeros, as the raw
// copy's. The first fetch is timed from the offer (the send tool typed on
// the console once the file is written) to the last byte, and is asked for
// as soon as the send tool says the file is queued: the agent starts its
// digest of the file when it is queued, and the reply's head, which carries
// it, waits for the rest of it, as a person who accepts the offer at once
// would. The second fetch, timed from its request, finds the digest kept
// (the file unchanged) and the body is all there is.
std::pair<Fetched, Fetched> engineFileFetch(const fs::path& guest, const fs::path& folder, std::size_t mib)
{
    useTestGuest(guest);
    auto console = std::make_unique<Console>();
    auto machine = startWithConsole(folder, *console);
    std::pair<Fetched, Fetched> fetched;
    if (!machine) return fetched;
    const std::size_t bytes = mib << 20;
    std::string expected;
    {
        agent::SHA256 digest;
        const std::vector<char> zeros(1 << 20);
        for (std::size_t done = 0; done < bytes; done += zeros.size()) digest.update(zeros.data(), zeros.size());
        expected = "sha256:" + agent::SHA256::hex(digest.finish());
    }
    // The send tool reaches the agent through its control socket, which is
    // there once the agent serves.
    const bool answers = agentAnswers(folder);
    if (answers)
        console->type("dd if=/dev/zero of=/tmp/offered bs=1M count=" + std::to_string(mib) + " 2>/dev/null && echo made-$((2+3))\n");
    const bool made = answers && console->waitFor("made-5", 600s);
    const auto offered = Clock::now();
    if (made) console->type("corvane-agent send /tmp/offered && echo queued-$((3+3))\n");
    if (!made || !console->waitFor("queued-6", 600s)) {
        const std::string shown = console->take();
        std::fprintf(stderr, "the guest didn't offer its file, or its agent didn't answer; its console ends with:\n%s\n",
                     shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 2000)).c_str());
    } else {
        fetched.first = fetchOffered(folder, "/tmp/offered", bytes, expected, nullptr, offered);
        if (fetched.first.total > 0)
            fetched.second = fetchOffered(folder, "/tmp/offered", bytes, expected, gCounters ? console.get() : nullptr);
    }
    run([&](vz::Completion done) { machine->stop(done); });
    machine.reset();
    console.reset();
    return fetched;
}

// From the start of a machine as the runner starts a VM's (the guest
// agent's secrets share holding the session's token) to the agent's first
// answer: the runner's push reader attached once the start ends, waiting
// for the guest's endpoint as it does, and on its connect a
// "GET /api/v1/health" through the agent channel by the runner's client,
// with the token. Also when the guest's ready line came, from the same
// start. Zero times when it fails.
struct AgentStart {
    double answer = 0, ready = 0, connected = 0;
};

AgentStart engineAgentStart(const fs::path& guest, const fs::path& folder)
{
    useTestGuest(guest);
    AgentStart times;
    auto settings = configuration(folder / "vsock");
    const std::string token = "00112233445566778899aabbccddeeff";
    const fs::path secrets = folder / ".secrets";
    fs::create_directories(secrets);
    platform::writeFileAtomically(secrets / "token.txt", token + "\n");
    vz::DirectorySharingDeviceConfiguration share;
    share.tag = "com.halvorn.corvane.secrets";
    share.share.directory = vz::SharedDirectory{secrets, true};
    settings.directorySharingDevices.push_back(share);
    auto console = std::make_unique<Console>();
    settings.serialPorts.push_back({console->attachment});
    std::shared_ptr<vz::VirtualMachine> machine = vz::VirtualMachine::make(settings);
    const auto began = Clock::now();
    if (!run([&](vz::Completion done) { machine->start(done); })) return times;
    // The ready line, watched beside the agent's answer.
    std::thread readiness([&] {
        if (vz::testing::waitUntilGuestReady(*machine, 120s)) times.ready = seconds(Clock::now() - began);
    });
    const vz::VirtioSocketDevicePtr device = machine->socketDevices().front();
    constexpr std::uint32_t session = 0x01020307;
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    {
        agent::CorvanePushReader reader(device, session);
        reader.onConnected = [&] {
            std::lock_guard lock(mutex);
            connected = true;
            times.connected = seconds(Clock::now() - began);
            changed.notify_all();
        };
        reader.start();
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 120s, [&] { return connected; });
        }
        if (connected) {
            const agent::CorvaneAgentClient client(device, session, token);
            try {
                const auto connection = device->connectNow(agent::kAgentAPIPort);
                const int fd = connection ? connection->fileDescriptor() : -1;
                const timeval limit{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                const auto reply = client.exchange(fd, agent::HTTPMethod::get, "/api/v1/health", {}, std::nullopt, 1 << 20);
                if (reply.status == 200) times.answer = seconds(Clock::now() - began);
                else std::fprintf(stderr, "the guest agent answered its health request with %lld\n", static_cast<long long>(reply.status));
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "the guest agent's health request failed: %s\n", failure.what());
            }
        } else {
            std::fprintf(stderr, "the runner's push reader never connected to the guest agent\n");
        }
        reader.stop();
    }
    readiness.join();
    run([&](vz::Completion done) { machine->stop(done); });
    machine.reset();
    console.reset();
    return times;
}

// The bare script's exec of the same command line to the guest's ready line
// (qemu_bare.py --ready).
double bareReady(const fs::path& guest)
{
    const std::string text = toolOutput({"python3", CORVANE_BENCH_DIR "/qemu_bare.py", "--cpus", std::to_string(gCPUs), "--ready",
                                         guest.string(), "-"});
    double ready = 0;
    std::sscanf(text.c_str(), "ready %lf", &ready);
    return ready;
}

// The same bytes raw through the virtio-serial port's chardev of the same
// qemu invocation, read in the guest by dd (bench/qemu_bare.py --plain), or
// `outward`, written by dd in the guest from a file of its /tmp and read by
// the script (--plain-out).
double bareChardevCopy(const fs::path& guest, std::size_t mib, bool outward = false)
{
    const std::string text = toolOutput({"python3", CORVANE_BENCH_DIR "/qemu_bare.py", "--cpus", std::to_string(gCPUs), guest.string(),
                                      outward ? "--plain-out" : "--plain", std::to_string(mib), std::to_string(kCopyGuestMiB)});
    double elapsed = 0;
    std::sscanf(text.c_str(), "plain %lf", &elapsed);
    long busy = 0, idle = 0;
    if (const auto at = text.find("plain-cpu "); at != std::string::npos &&
        std::sscanf(text.c_str() + at, "plain-cpu %ld %ld", &busy, &idle) == 2 && busy + idle > 0) {
        if (gCounters)
            std::printf("raw copy through the chardev (%s), in the guest:\n  guest processors: %.1f ms busy per MiB, %.0f%% idle\n",
                        outward ? "guest to host" : "host to guest",
                    10.0 * static_cast<double>(busy) / static_cast<double>(mib), 100.0 * static_cast<double>(idle) / static_cast<double>(busy + idle));
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each run's line shows as it ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 1;
    // Only the copies into and out of the guest, without boot, save and restore.
    bool transfersOnly = false;
    // Only boot, save and restore.
    bool lifecycleOnly = false;
    // Only the copies out of the guest.
    bool outwardOnly = false;
    // Only the start to the guest agent's first answer.
    bool agentOnly = false;
    fs::path guest = CORVANE_TEST_GUEST_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool isFlag = false;
        for (const auto& [name, flag] : {std::pair{"--counters", &gCounters}, {"--transfers", &transfersOnly},
                                         {"--lifecycle", &lifecycleOnly}, {"--share", &gShare},
                                         {"--outward", &outwardOnly}, {"--agent", &agentOnly}}) {
            if (option == name) *flag = isFlag = true;
        }
        if (isFlag) continue;
        if (!value) break;
        if (option == "--runs") runs = std::max(1, std::atoi(value));
        else if (option == "--guest") guest = value;
        else if (option == "--cpus") gCPUs = static_cast<unsigned>(std::max(1, std::atoi(value)));
        ++i;
    }
    char pattern[] = "/tmp/qemu-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    std::map<std::string, std::vector<double>> ratios;
    std::map<std::string, double> medianRatios;
    const bool haveGuest = fs::exists(guest / "initramfs.cpio.gz") && ::access("/usr/bin/qemu-system-aarch64", X_OK) == 0;
    if (outwardOnly) transfersOnly = true;
    if (haveGuest && agentOnly) {
        // One uncounted turn of each, then turns at going first.
        engineAgentStart(guest, folder);
        bareReady(guest);
        std::vector<double> answers, readies, bares;
        for (int run = 0; run < runs; ++run) {
            AgentStart engine;
            double bare = 0;
            if (run % 2 == 0) {
                engine = engineAgentStart(guest, folder);
                bare = bareReady(guest);
            } else {
                bare = bareReady(guest);
                engine = engineAgentStart(guest, folder);
            }
            std::printf("run %d: start to the agent's first answer %.3f s (the ready line at %.3f s, +%.3f s; the push reader"
                        " connected at %.3f s) / bare ready line %.3f s\n",
                        run + 1, engine.answer, engine.ready, engine.answer - engine.ready, engine.connected, bare);
            if (engine.answer > 0 && bare > 0) {
                answers.push_back(engine.answer);
                readies.push_back(engine.ready);
                bares.push_back(bare);
            }
        }
        if (!answers.empty()) {
            std::printf("median: agent's answer %.3f s, engine ready line %.3f s, bare ready line %.3f s\n", median(answers),
                        median(readies), median(bares));
            medianRatios["agent answer engine/bare ready"] = median(answers) / median(bares);
            medianRatios["ready engine/bare"] = median(readies) / median(bares);
        }
    }
    if (haveGuest && !transfersOnly && !agentOnly) {
        // The two sides take turns at going first, so a load that rises or
        // falls during the runs weighs on both alike.
        std::map<std::string, std::vector<double>> engineTimes, bareTimes;
        // One turn of each, not counted: the first boot of a run of the
        // benchmark was the slowest, whichever side made it.
        engineRun(guest, folder);
        bareRun(guest, folder);
        for (int run = 0; run < runs; ++run) {
            Times engine, bare;
            if (run % 2 == 0) {
                engine = engineRun(guest, folder);
                bare = bareRun(guest, folder);
            } else {
                bare = bareRun(guest, folder);
                engine = engineRun(guest, folder);
            }
            std::printf("run %d: boot %.3f s / %.3f s, save %.3f s / %.3f s, restore %.3f s / %.3f s (engine / bare); "
                        "CPU %.2f s + qemu %.2f s / %.2f s + qemu %.2f s\n",
                        run + 1, engine.boot, bare.boot, engine.save, bare.save, engine.restore, bare.restore, engine.ownCPU,
                        engine.qemuCPU, bare.ownCPU, bare.qemuCPU);
            for (const auto& [name, e, b] : {std::tuple{"boot", engine.boot, bare.boot}, {"save", engine.save, bare.save},
                                             {"restore", engine.restore, bare.restore}, {"qemu CPU", engine.qemuCPU, bare.qemuCPU}}) {
                if (e > 0 && b > 0) {
                    engineTimes[name].push_back(e);
                    bareTimes[name].push_back(b);
                }
            }
        }
        for (const auto& [name, values] : engineTimes)
            medianRatios[std::string(name) + " engine/bare"] = median(values) / median(bareTimes[name]);
    }
    if (haveGuest && !lifecycleOnly && !agentOnly) {
        for (int run = 0; run < runs; ++run) {
            auto rate = [](double elapsed) { return elapsed > 0 ? 268.435456 / elapsed : 0; };
            if (!outwardOnly) {
                const double channel = engineChannelCopy(guest, folder, 256);
                const double tunnel = engineTunnelCopy(guest, folder, 256);
                const double chardev = bareChardevCopy(guest, 256);
                std::printf("run %d: 256 MiB into the guest: file transfer %.1f MB/s, tunnel %.1f MB/s, plain chardev %.1f MB/s\n",
                            run + 1, rate(channel), rate(tunnel), rate(chardev));
                if (channel > 0 && chardev > 0) ratios["guest transfer/chardev"].push_back(chardev / channel);
                if (tunnel > 0 && chardev > 0) ratios["guest tunnel/chardev"].push_back(chardev / tunnel);
            }
            const auto [file, again] = engineFileFetch(guest, folder, 256);
            const double fetch = engineTunnelFetch(guest, folder, 256);
            const double chardevOut = bareChardevCopy(guest, 256, true);
            std::printf("run %d: 256 MiB out of the guest: file fetch from the offer %.1f MB/s (head after %.2f s), again %.1f MB/s (head after"
                        " %.2f s), tunnel %.1f MB/s, plain chardev %.1f MB/s\n",
                        run + 1, rate(file.total), file.head, rate(again.total), again.head, rate(fetch), rate(chardevOut));
            if (file.total > 0 && chardevOut > 0) ratios["guest fetch file/chardev"].push_back(chardevOut / file.total);
            if (again.total > 0 && chardevOut > 0) ratios["guest fetch file again/chardev"].push_back(chardevOut / again.total);
            if (fetch > 0 && chardevOut > 0) ratios["guest fetch tunnel/chardev"].push_back(chardevOut / fetch);
        }
    }
    if (!haveGuest) std::printf("qemu-system-aarch64 or the test guest (%s) is missing: only the channel is measured\n", guest.c_str());
    for (int run = 0; run < (transfersOnly || lifecycleOnly || agentOnly ? 0 : runs); ++run) {
        const std::size_t bytes = 256u << 20;
        const double plain = plainCopy(bytes);
        const double channel = channelCopy(bytes, folder);
        std::printf("run %d: 256 MiB channel %.0f MB/s, plain %.0f MB/s\n", run + 1, channel / 1e6, plain / 1e6);
        ratios["channel/plain"].push_back(channel / plain);
    }
    for (const auto& [name, values] : ratios) medianRatios[name] = median(values);
    for (const auto& [name, value] : medianRatios) std::printf("ratio %s %.3f\n", name.c_str(), value);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
