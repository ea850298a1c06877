// A test program placed as Contents/MacOS/Corvane in a copy of the installed
// tree, so the service takes it for the application: it assembles the
// library model as the application's main does, waits for the service,
// writes the marker file it was given, creates a custom network and prints
// the service's task-history entries (kind|title|detail), one a line, once
// the new network's entry is among them. Exits 0 then, 1 when the service
// never answered or never listed it. Given "--editor" after the marker, it
// then edits the network in the custom network editor (renamed "Edited in
// the editor", host only, its firewall on with one rule), writes
// "<marker>.editing", waits for "<marker>.go" and flushes the editor's save,
// and prints the history once that update is among it. Given "--root" and a
// VLAN-capable interface after the marker (run as root beside the built root
// helper), it instead saves a host-only network with its firewall on and
// prints its enforcement ("firewall|<state>|<subnet>|<ruleset holds it>"),
// makes and deletes a VLAN on that interface through the helper and then in
// the application, printing the listed VLANs after each step
// ("vlans|<via>|<bsd tag parent>,..."), deletes the network and prints
// whether the ruleset still holds its subnet ("deleted|<ruleset holds it>").
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/networks/custom_network_editor.h"
#include "app/networks/firewall_coordinator.h"
#include "app/networks/network_views_model.h"
#include "app/networks/vlan_changes.h"
#include "app/networks/widgets/networks_services.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/launchd/daemons.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/records/operation_payloads.h"
#include "protocol/requests/corvane_request.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// Waits for the task-history entry of that title; prints the history then.
asio::awaitable<bool> listed(app::VMLibrary& library, std::string wanted, bool print)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        RequestArguments<RequestKind::activityHistory> arguments;
        arguments.limit = 50;
        try {
            const auto response =
                co_await library.client().send(CorvaneRequest::make<RequestKind::activityHistory>(arguments), 10);
            const auto history = response.decodeResult<TaskHistoryPayload>();
            bool found = false;
            for (const auto& task : history.tasks) found = found || task.title == wanted;
            if (found) {
                if (print)
                    for (const auto& task : history.tasks)
                        std::printf("%s|%s|%s\n", task.kind.c_str(), task.title.c_str(), task.detail.value_or("").c_str());
                co_return true;
            }
        } catch (const std::exception&) {
        }
        co_await dispatch::sleepFor(100ms);
    }
    co_return false;
}

// Whether the service answered a ping within 30 s.
asio::awaitable<bool> serviceAnswers(app::VMLibrary& library)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        try {
            const auto ping = CorvaneRequest::make<RequestKind::ping>({});
            const auto response = co_await library.client().send(ping, 5);
            if (response.ok) co_return true;
        } catch (const std::exception&) {
        }
        co_await dispatch::sleepFor(100ms);
    }
    co_return false;
}

bool rulesetHolds(const std::string& subnet)
{
    const auto ruleset =
        platform::tryReadFile(platform::systemPath("/Library/Application Support/Corvane/firewall.pf.conf"));
    return ruleset && ruleset->find(subnet) != std::string::npos;
}

void printVLANs(const app::VMLibrary& library, const char* via)
{
    std::string listed;
    for (const auto& vlan : app::networksSidebarContent(library.networkSnapshot(), {}, {}, "").vlans)
        listed += (listed.empty() ? "" : ",") + vlan.bsdName + " " + std::to_string(vlan.vlanTag.value_or(-1)) + " " +
                  vlan.vlanParent.value_or("");
    std::printf("vlans|%s|%s\n", via, listed.c_str());
}

asio::awaitable<int> driveAsRoot(app::VMLibrary& library, std::string parent)
{
    if (!co_await serviceAnswers(library)) co_return 1;
    // A firewalled host-only network, saved by the editor; the save's own
    // enforcement runs in a task of its own, this one is waited for.
    library.createCustomNetwork();
    const UUID id = library.customNetworks().back().id;
    {
        app::CustomNetworkEditor edits(library);
        edits.load(id);
        edits.edit([](CustomNetworkConfig& network) {
            network.name = "Firewalled";
            app::setMode(network, CustomNetworkConfig::NetworkMode::hostOnly);
            network.ipv4Subnet = "192.168.71.0";
            network.ipv4Mask = "255.255.255.0";
            NetworkFirewallPolicy policy;
            policy.enabled = true;
            FirewallRule ssh = app::newFirewallRule();
            ssh.direction = FirewallRule::Direction::inbound;
            ssh.action = FirewallRule::Action::allow;
            ssh.ports = "22";
            policy.rules.push_back(ssh);
            network.firewall = policy;
        });
        edits.flushAutoSave();
    }
    co_await app::FirewallCoordinator::refreshFirewallStatus(library, true);
    const auto status = library.firewallStatuses().find(id);
    if (status == library.firewallStatuses().end()) {
        std::printf("firewall|none||\n");
    } else {
        const Json state = toJSON(status->second)["state"];
        std::printf("firewall|%s|%s|%d\n", state.get<std::string>().c_str(), status->second.subnet.value_or("").c_str(),
                    rulesetHolds("192.168.71.0/24") ? 1 : 0);
    }

    // VLANs: through the helper, its daemon registered and approved as an
    // administrator leaves it; then in the application.
    const auto bundle = app::mainBundlePath();
    launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", bundle).registerService();
    const auto approval = launchd::daemonApprovalPath("com.halvorn.corvane.adminhelper");
    std::filesystem::create_directories(approval.parent_path());
    platform::writeFileAtomically(approval, "", 0644);
    auto environment = app::libraryVLANEnvironment(library);
    const std::function<void()> nothing;
    const char* via = environment.helperEnabled() ? "helper" : "application";
    co_await library.refreshNetworkSnapshot();
    printVLANs(library, "before");
    const bool made = co_await app::createVLANInterface(environment, "Lab", 42, parent, nothing);
    printVLANs(library, made ? via : "refused");
    for (const auto& vlan : app::networksSidebarContent(library.networkSnapshot(), {}, {}, "").vlans)
        if (vlan.vlanTag == 42) co_await app::deleteVLANInterface(environment, vlan.bsdName, "Lab", nothing);
    printVLANs(library, "deleted");
    environment.helperEnabled = [] { return false; };
    const bool inApp = co_await app::createVLANInterface(environment, "Office", 7, parent, nothing);
    printVLANs(library, inApp ? "application" : "refused");
    for (const auto& vlan : app::networksSidebarContent(library.networkSnapshot(), {}, {}, "").vlans)
        if (vlan.vlanTag == 7) co_await app::deleteVLANInterface(environment, vlan.bsdName, "Office", nothing);
    printVLANs(library, "deleted");
    if (const auto error = library.currentError()) std::printf("error|%s\n", error->c_str());

    // The network goes, and its rules with it.
    library.deleteCustomNetwork(id);
    co_await app::FirewallCoordinator::refreshFirewallStatus(library, true);
    std::printf("deleted|%d\n", rulesetHolds("192.168.71.0/24") ? 1 : 0);
    co_return 0;
}

asio::awaitable<int> drive(app::VMLibrary& library, std::filesystem::path marker, bool editor)
{
    if (!co_await serviceAnswers(library)) co_return 1;
    platform::writeFileAtomically(marker, "ready", 0644);
    library.createCustomNetwork();
    const auto created = library.customNetworks().back();
    if (!co_await listed(library, "Created custom network \"" + created.name + "\"", !editor)) co_return 1;
    if (!editor) co_return 0;

    app::CustomNetworkEditor edits(library);
    edits.load(created.id);
    edits.edit([](CustomNetworkConfig& network) {
        network.name = "Edited in the editor";
        app::setMode(network, CustomNetworkConfig::NetworkMode::hostOnly);
        NetworkFirewallPolicy policy;
        policy.enabled = true;
        policy.rules.push_back(app::newFirewallRule());
        network.firewall = policy;
    });
    platform::writeFileAtomically(marker.string() + ".editing", "editing", 0644);
    for (int attempt = 0; attempt < 600 && !std::filesystem::exists(marker.string() + ".go"); ++attempt)
        co_await dispatch::sleepFor(50ms);
    // Waits for the lock the test holds, then writes.
    edits.flushAutoSave();
    co_return co_await listed(library, "Updated custom network \"Edited in the editor\"", true) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const bool editor = argc == 3 && std::string(argv[2]) == "--editor";
    const bool root = argc == 4 && std::string(argv[2]) == "--root";
    if (argc != 2 && !editor && !root) {
        std::fprintf(stderr, "usage: %s <ready-marker> [--editor | --root <interface>]\n", argv[0]);
        return 2;
    }
    auto cell = std::make_shared<app::LibraryCell>();
    auto library = app::makeLibrary(nullptr, cell);
    int status = 1;
    try {
        status = root ? dispatch::runUntilReady(driveAsRoot(*library, argv[3]), std::chrono::seconds(120))
                      : dispatch::runUntilReady(drive(*library, argv[1], editor), std::chrono::seconds(120));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // The tasks the save started (the reconcile, the firewall) may still be
    // out; they don't matter to this run.
    std::fflush(nullptr);
    ::_exit(status);
}
