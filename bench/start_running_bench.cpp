// `start` → `running` through the running service: the service assembled as
// `CorvaneService serve` assembles it, in this process, launching the built
// CorvaneVMRunner of the installed tree through the `open` stand-in for a
// Linux VM on the simulated machine, whose guest boots in a known time (its
// guest profile's `bootSeconds`, 0.2 s). Each run sends `start` (headless)
// on a connection of its own, as the application does, and takes two times:
// until the reply says "running", and until a subscriber of the service's
// events (subscribed beforehand, as the application is) receives the VM's
// first "running" state. Then `powerOff`, and the next run once the runner
// has ended. Prints the medians against the boot time; the target is the
// boot time plus 50 ms. Beside the times, what the load changes less: the
// CPU time, context switches and page faults per start of the programs a
// start launches (the `open` stand-in and the runner it becomes, counted as
// it ends and is waited for). Needs CorvaneVMRunner, the `open` stand-in and the
// bundle's property lists (corvane_bundle) built in the same build folder:
// this program lies in a copy of the installed tree's Helpers folder, where
// the service finds the runner beside itself.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "bench/sign_as_service.h"

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/vz/profiles.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "service/core/control_server.h"
#include "service/core/service_command.h"
#include "service/main/service_assembly.h"

namespace {

namespace fs = std::filesystem;
namespace service = corvane::service;
using corvane::CorvaneRequest;
using corvane::RequestKind;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 9;
constexpr double kBootSeconds = 0.2;
constexpr double kAllowanceMs = 50;
const char* const kVMName = "bench-vm";

// The moments the subscriber saw the VM's states, latest first per state.
struct Sightings {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> running;
    std::optional<Clock::time_point> stopped;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    corvane::bench::exitNow(1);
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the ended and waited-for children used, all together.
struct ChildUsage {
    double cpuMs = 0;
    long voluntarySwitches = 0, involuntarySwitches = 0, minorFaults = 0;
};
ChildUsage childUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& time) { return time.tv_sec * 1000.0 + time.tv_usec / 1000.0; };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A Linux VM in the default storage location, and its guest profile: the
// simulated engine, booting in kBootSeconds.
std::string makeVM() {
    const fs::path root = corvane::bench::environment().root;
    corvane::VMConfig config;
    config.id = corvane::UUID::random();
    config.name = kVMName;
    config.cpuCount = 2;
    config.memoryMB = 512;
    config.macAddress = "02:00:00:00:00:2A";
    const fs::path bundle = root / "VMs" / (std::string(kVMName) + ".corvane");
    fs::create_directories(bundle);
    corvane::platform::writeFileAtomically(bundle / "config.json", corvane::writeVMConfigJSON(config));
    std::ofstream(bundle / "disk.img", std::ios::binary) << std::string(4096, '\0');
    corvane::vz::GuestProfile guest;
    guest.bootTime = corvane::vz::Seconds(kBootSeconds);
    const fs::path profiles = root / "var/db/corvane-vz/guests";
    fs::create_directories(profiles);
    corvane::platform::writeFileAtomically(profiles / (config.id.string() + ".json"),
                                           corvane::vz::encodeGuestProfile(guest));
    return config.id.string();
}

// Subscribes to the service's events as the application does and notes when
// the VM's state events arrive.
std::shared_ptr<corvane::xpc::Connection> subscribe(const std::string& vmID, Sightings& sightings) {
    auto connection = corvane::xpc::Connection::toService(std::string(corvane::kControlServiceName));
    connection->setQueue(corvane::dispatch::Queue::serial("com.halvorn.corvane.bench.events"));
    corvane::xpc::Interface listener;
    listener.addOneWay(std::string(corvane::kDidReceiveEventMethod), [vmID, &sightings](corvane::xpc::Data data) {
        const auto arrived = Clock::now();
        corvane::Json event;
        try {
            event = corvane::parseJSON(std::string(data.begin(), data.end()));
        } catch (const std::exception&) {
            return;
        }
        if (event.value("kind", "") != "vmStateChanged" || event.value("vmID", "") != vmID) return;
        const std::string state = event.value("state", "");
        {
            const std::lock_guard guard(sightings.lock);
            if (state == "running" && !sightings.running) sightings.running = arrived;
            if (state == "stopped") sightings.stopped = arrived;
        }
        sightings.changed.notify_all();
    });
    connection->setExportedInterface(std::move(listener));
    connection->setInvalidationHandler([] { fail("The event subscription was invalidated."); });
    connection->resume();
    connection->call(
        std::string(corvane::kSubscribeMethod), {}, [](corvane::xpc::Data) {},
        [](const corvane::platform::Error& error) { fail("Subscribing failed: " + error.localizedDescription()); });
    return connection;
}

std::string stateOf(const CorvaneRequest& request) {
    const corvane::CorvaneResponse response =
        service::sendServiceCommandRequest(request, std::chrono::seconds(60));
    if (!response.ok || !response.resultData) fail("The request failed: " + response.error.value_or("no reply"));
    return corvane::parseJSON(response.resultData->data).value("state", "");
}

}  // namespace

int main() {
    service::configureAllocatorForLargeMessages();
    corvane::bench::environment();
    const std::string vmID = makeVM();
    // Both the service and its clients.
    corvane::bench::signAsTheService();

    // The service as it runs, assembled as `CorvaneService serve` is; its
    // start-up housekeeping (network host, firewall, DNS) is left out, since
    // a start doesn't wait for it.
    service::ControlServerSeams seams = service::assembleServiceSeams();
    seams.startupSequence = [](const fs::path&) {};
    auto* server = new service::ControlServer(std::move(seams));
    server->startServing();

    Sightings sightings;
    const auto subscription = subscribe(vmID, sightings);
    // The first request also waits for the subscription to be in place.
    (void)stateOf(CorvaneRequest::make<RequestKind::ping>({}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> replies, events;
    const ChildUsage before = childUsage();
    for (int run = 0; run < kRuns; ++run) {
        {
            const std::lock_guard guard(sightings.lock);
            sightings.running.reset();
            sightings.stopped.reset();
        }
        const auto sent = Clock::now();
        const std::string state = stateOf(CorvaneRequest::make<RequestKind::start>({kVMName, true, false}));
        const auto replied = Clock::now();
        if (state != "running") fail("The start replied \"" + state + "\", not \"running\".");
        std::unique_lock guard(sightings.lock);
        if (!sightings.changed.wait_for(guard, std::chrono::seconds(20), [&] { return sightings.running.has_value(); }))
            fail("No \"running\" event arrived.");
        replies.push_back(millisecondsBetween(sent, replied));
        events.push_back(millisecondsBetween(sent, *sightings.running));
        guard.unlock();
        std::printf("run %d: reply %.1f ms, event %.1f ms\n", run + 1, replies.back(), events.back());

        (void)stateOf(CorvaneRequest::make<RequestKind::powerOff>({kVMName}));
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (server->hasRunnerProcess(vmID)) {
            if (Clock::now() > deadline) fail("The runner didn't end after powerOff.");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The last runner ended; `open`, which waits for it, is reaped as it ends.
    const ChildUsage after = [] {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        ChildUsage usage = childUsage();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const ChildUsage later = childUsage();
            if (later.cpuMs == usage.cpuMs && later.voluntarySwitches == usage.voluntarySwitches) return later;
            usage = later;
        }
        return usage;
    }();
    std::printf("per start, the open stand-in and the runner together: CPU %.1f ms, context switches %.1f voluntary "
                "and %.1f involuntary, %.0f minor page faults\n",
                (after.cpuMs - before.cpuMs) / kRuns,
                static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / kRuns,
                static_cast<double>(after.involuntarySwitches - before.involuntarySwitches) / kRuns,
                static_cast<double>(after.minorFaults - before.minorFaults) / kRuns);
    const double bootMs = kBootSeconds * 1000;
    const double reply = median(replies), event = median(events);
    std::printf("start -> running, median of %d: reply %.1f ms, event %.1f ms; simulated boot %.0f ms\n", kRuns,
                reply, event, bootMs);
    std::printf("over the boot: reply +%.1f ms, event +%.1f ms (target: at most +%.0f ms)\n", reply - bootMs,
                event - bootMs, kAllowanceMs);
    std::printf("ratio start_running.reply/(boot+%.0fms) %.2f\nratio start_running.event/(boot+%.0fms) %.2f\n",
                kAllowanceMs, reply / (bootMs + kAllowanceMs), kAllowanceMs, event / (bootMs + kAllowanceMs));
    std::fflush(stdout);
    corvane::bench::exitNow(std::max(reply, event) <= bootMs + kAllowanceMs ? 0 : 1);
}
