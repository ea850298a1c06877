// One automatic save of the custom network editor (reload networks.json,
// merge, write under the lock, read back) into a file of 200 networks beside
// the same save into a file of 20. Targets: under 20 ms for 200 networks and
// at most 12x the save of 20 (the file is read and written whole, so a save
// grows with the file, no faster). Prints both medians and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/customnetwork/custom_network_editor.h"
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

// The median of `rounds` saves, in milliseconds.
double medianSave(int networks, int rounds)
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
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        editor.edit([&](CustomNetworkConfig& network) { network.mtu = 1400 + round; });
        const auto start = std::chrono::steady_clock::now();
        editor.flushAutoSave();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    defaults.removeDomain();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main()
{
    (void)corvane::bench::environment();
    (void)medianSave(20, 5);  // warm-up
    const double small = medianSave(20, 41);
    const double large = medianSave(200, 41);
    const double ratio = large / small;
    std::printf("save into 20 networks: %.3f ms\n", small);
    std::printf("save into 200 networks: %.3f ms (target under 20 ms)\n", large);
    std::printf("ratio 200/20: %.2f (target at most 12)\n", ratio);
    const bool met = large < 20 && ratio <= 12;
    std::printf("%s\n", met ? "targets met" : "targets MISSED");
    return met ? 0 : 1;
}
