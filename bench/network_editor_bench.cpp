// One automatic save of the custom network editor (reload networks.json,
// merge, write under the lock) into a file of 200 networks beside the same
// save into a file of 20, and beside the floor: an edit of the file that
// changes nothing (the lock, a read and the atomic, synced write alone; the
// text read is the one read before, so it isn't decoded again).
// Targets: under 20 ms for 200 networks and at most 12x the save of 20 (the
// file is read and written whole, so a save grows with the file, no faster).
// Prints the medians and the ratios.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/networks/custom_network_editor.h"
#include "app/library/vm_library_environment.h"
#include "bench/bench_home.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/user_defaults.h"

namespace {

using namespace corvane;
using namespace corvane::app;

CustomNetworkConfig sampleNetwork(int index)
{
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Network " + std::to_string(index);
    network.mode = index % 2 ? CustomNetworkConfig::NetworkMode::hostOnly : CustomNetworkConfig::NetworkMode::shared;
    network.dhcpEnabled = true;
    for (int rule = 0; rule < 4; ++rule) {
        FirewallRule entry = newFirewallRule();
        entry.remoteCIDR = "10." + std::to_string(rule) + ".0.0/16";
        if (!network.firewall) network.firewall = NetworkFirewallPolicy{};
        network.firewall->rules.push_back(entry);
    }
    addReservation(network, "02:00:00:00:00:0" + std::to_string(index % 10), "192.168.64." + std::to_string(index % 250));
    return network;
}

struct Times {
    double save = 0;
    double floor = 0;
    double saveCPU = 0;  // this thread's processor time, without the waits on the disk
};

double threadCPUMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The medians of `rounds` saves and of as many edits that change nothing,
// in milliseconds.
Times medianSave(int networks, int rounds)
{
    std::vector<CustomNetworkConfig> all;
    for (int i = 0; i < networks; ++i) all.push_back(sampleNetwork(i));
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& stored) { stored = all; });
    platform::UserDefaults defaults("com.halvorn.corvane.network-editor-bench");
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    VMLibrary library(std::move(environment));
    library.reloadCustomNetworks();
    CustomNetworkEditor editor(library);
    editor.load(all[static_cast<std::size_t>(networks / 2)].id);
    std::vector<double> saves, floors, cpu;
    // Saves one after the other, as a user's edits come: each finds the
    // file its predecessor wrote.
    for (int round = 0; round < rounds; ++round) {
        editor.edit([&](CustomNetworkConfig& network) { network.mtu = 1400 + round; });
        const auto start = std::chrono::steady_clock::now();
        const double processor = threadCPUMilliseconds();
        editor.flushAutoSave();
        cpu.push_back(threadCPUMilliseconds() - processor);
        saves.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>&) {});
        floors.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    defaults.removeDomain();
    return {median(saves), median(floors), median(cpu)};
}

}  // namespace

int main()
{
    (void)corvane::bench::environment();
    (void)medianSave(20, 5);  // warm-up
    const Times small = medianSave(20, 41);
    const Times large = medianSave(200, 41);
    const double ratio = large.save / small.save;
    std::printf("save into 20 networks: %.3f ms (floor %.3f ms; processor %.3f ms)\n", small.save, small.floor,
                small.saveCPU);
    std::printf("save into 200 networks: %.3f ms (floor %.3f ms, %.2fx the floor; processor %.3f ms; target under "
                "20 ms)\n",
                large.save, large.floor, large.save / large.floor, large.saveCPU);
    std::printf("ratio 200/20: %.2f (target at most 12)\n", ratio);
    const bool met = large.save < 20 && ratio <= 12;
    std::printf("%s\n", met ? "targets met" : "targets MISSED");
    return met ? 0 : 1;
}
