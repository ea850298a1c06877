// A VM on a custom network end to end: the built CorvaneService runs from a
// copy of the installed tree under a temporary HOME and system root, with the
// fake runner in the runner's place, and the library model as the program's
// assembly makes it drives them from this program run again as the copy's
// Contents/MacOS/Corvane. A network made in the custom network editor, with a
// port forward and a DHCP reservation, is written to networks.json; a VM is
// attached to it and started; its adapter joins the network the built network
// host lends (the fake runner has no adapters, so this run joins it as a
// runner's adapter does, with the runner's own code, and notes the VM's port
// on it); the forward and the reservation are in the live network's
// configuration; the inventory from the built interface listing then shows
// the VM connected on the network's bridge and drawn in its topology; its
// firewall, turned on in the editor, is enforced on the live network's subnet
// through a stand-in for the root helper (the built one runs as root in
// network_root_end_to_end_test); and stopped, the VM is neither connected
// nor drawn.
#include "app/main/app_assembly.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "app/networks/custom_network_editor.h"
#include "app/networks/firewall_coordinator.h"
#include "app/networks/network_views_model.h"
#include "app/testsupport/fake_admin_helper.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "models/config/config_mutation_impact.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "runner/runtime/custom_network_attach.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;

const char* const kVM = "D0D0D0D0-0000-4000-8000-0000000000B1";
const char* const kMAC = "5e:00:00:00:00:b1";

// ---- The service's side: the tree, the service, this program again -----------------

TEST(NetworkVMEndToEnd, AVMOnANetworkMadeInTheEditorIsConnectedDrawnAndForwarded)
{
    if (runsInsideCopy()) GTEST_SKIP() << "the run from the installed tree";
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy = InstalledCopy(tree.path() / "Corvane.app")
                                   .withService()
                                   .withTools()
                                   .withApplication()
                                   .withRunner(CORVANE_FAKE_RUNNER);
    // The network host beside the service, which launches it and whose
    // networks the runners join.
    const fs::path host = "Contents/Helpers/CorvaneNetworkHost.app";
    std::error_code linked;
    fs::copy(corvane::testing::builtAppBundle() / host, copy.bundle() / host,
             fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
    if (linked) fs::copy(corvane::testing::builtAppBundle() / host, copy.bundle() / host, fs::copy_options::recursive);
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "builder.corvane";
    writeVMBundle(bundle, "Builder", Json{{"macAddress", kMAC}}, *UUID::parse(kVM));
    platform::writeFileAtomically(bundle / "disk.img", "boot disk");
    platform::writeFileAtomically(bundle / "fake-runner.json", R"({"state": "running"})");

    // The root helper's stand-in takes the service's firewall.
    testing::FakeAdminHelper helper;
    helper.answer("applyFirewallWithPolicyData:withReply:",
                  Json::array({"Applied firewall. Enforcing 1 network for all users: Lab", nullptr}));

    SpawnedProcess service(copy.serviceProgram());
    ASSERT_TRUE(service.started());
    const fs::path serviceLog = CorvaneServiceClient::serviceLogPath();
    const bool serving = waitUntil(
        [&] {
            return fs::exists(xpc::serviceSocketPath(kControlServiceName)) &&
                   platform::tryReadFile(serviceLog).value_or("").find("Startup housekeeping finished.") !=
                       std::string::npos;
        },
        60s);
    InsideRun inside;
    if (serving)
        inside = runInsideCopy(copy.applicationProgram(), "NetworkVMEndToEndChild.*", home.home() / "library-run.txt");
    // The runner the service started, then the service and the network host
    // it launched, by their pids.
    for (const pid_t runner : runnersUnder(home.home())) {
        ::kill(runner, SIGKILL);
        ::waitpid(runner, nullptr, 0);
    }
    service.kill();
    networking::testing::endNetworkHostOfThisHome();

    ASSERT_TRUE(serving) << platform::tryReadFile(serviceLog).value_or("(no service log)");
    ASSERT_TRUE(inside.started);
    EXPECT_TRUE(inside.ended) << inside.output << "\nIts threads when it was ended:\n" << inside.stacks;
    EXPECT_TRUE(WIFEXITED(inside.status) && WEXITSTATUS(inside.status) == 0) << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test."), std::string::npos) << inside.output;
    // The policy the helper was given names the network and its live subnet.
    bool named = false;
    for (const auto& call : helper.received())
        if (call.selector == "applyFirewallWithPolicyData:withReply:") {
            const auto policies = detail::decodeJSONBase64(call.arguments.at(0).get<std::string>());
            named = named || (policies && policies->find("\"Lab\"") != std::string::npos &&
                              policies->find("/24") != std::string::npos);
        }
    EXPECT_TRUE(named) << "no firewall of the network reached the helper";
}

// ---- The library's side, run from the tree ---------------------------------------

struct LibraryRun {
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::shared_ptr<ControlPlane> plane;
    std::unique_ptr<VMLibrary> library;

    LibraryRun()
    {
        plane = makeControlPlane(cell);
        library = makeLibrary(plane, cell);
    }
    ~LibraryRun()
    {
        cell->library = nullptr;
        plane->detach();
    }
    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 120s);
    }
    bool reaches(const UUID& vm, VMRuntimeState state)
    {
        return waitUntil(
            [&] {
                run(library->refreshVMStates());
                return library->record(vm) && library->record(vm)->state == state;
            },
            60s);
    }
    std::vector<NetworkVM> networkVMs() const
    {
        std::vector<NetworkVM> vms;
        for (const auto& record : library->records()) vms.push_back({record.config, record.state});
        return vms;
    }
};

// The live network's record in the vmnet registry, as the network host made it.
Json registryDocument(const std::string& id)
{
    return parseJSON(platform::tryReadFile(vmnet::registryFolder() / (id + ".json")).value_or("{}"));
}

TEST(NetworkVMEndToEndChild, TheLibraryAttachesAndStartsAVMOnItsNetwork)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "run by NetworkVMEndToEnd from the installed tree";
    adoptOuterHome();
    LibraryRun app;
    VMLibrary& library = *app.library;
    library.setServiceStatus(app.run(library.client().status(30)));
    ASSERT_TRUE(library.serviceStatus().isReachable) << library.serviceStatus().lastError.value_or("");
    app.run(library.reloadLibrary(true));
    const UUID vm = *UUID::parse(kVM);
    ASSERT_TRUE(library.record(vm));

    // A network made and edited in the editor: shared, its SSH forward and
    // the VM's fixed address.
    library.createCustomNetwork();
    const UUID id = library.customNetworks().back().id;
    EXPECT_EQ(library.selectedNetworkID(), VMLibrary::customNetworkSelection(id));
    {
        CustomNetworkEditor editor(library);
        editor.load(id);
        editor.edit([](CustomNetworkConfig& network) {
            network.name = "Lab";
            ASSERT_TRUE(addForwardRule(network, NetworkPortForwardRule::Proto::tcp, "2222", "192.168.64.9", "22"));
            addReservation(network, " 5E:00:00:00:00:B1 ", "192.168.64.9");
        });
        editor.flushAutoSave();
        EXPECT_EQ(editor.saveStatus(), CustomNetworkEditor::SaveStatus::saved);
    }
    const auto stored = [&] {
        for (const auto& network : CustomNetworkLibrary::loadNetworks())
            if (network.id == id) return std::optional(network);
        return std::optional<CustomNetworkConfig>();
    }();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Lab");
    ASSERT_EQ(stored->portForwards.size(), 1u);
    EXPECT_EQ(forwardHostText(stored->portForwards[0]), "host :2222");
    EXPECT_EQ(forwardGuestText(stored->portForwards[0]), "192.168.64.9:22");
    ASSERT_EQ(stored->dhcpReservations.size(), 1u);
    EXPECT_EQ(stored->dhcpReservations[0].macAddress, kMAC);

    // Attached as the settings' network section does, through the service.
    VMConfig edited = library.record(vm)->config;
    edited.primaryNetworkMode = NICConfig::Mode::vmnet;
    edited.primaryNetworkID = id;
    app.run(library.updateConfig(edited));
    ASSERT_EQ(library.currentError(), std::nullopt);
    EXPECT_EQ(library.record(vm)->config.primaryNetworkID, id);
    EXPECT_EQ(library.countRecordsUsingNetwork(id), 1);

    // Started: the service launches the (fake) runner.
    app.run(library.start(vm));
    ASSERT_EQ(library.currentError(), std::nullopt);
    ASSERT_TRUE(app.reaches(vm, VMRuntimeState::running));

    // The adapter joins the network the network host lends, and its port is
    // noted on it.
    std::shared_ptr<vmnet::Network> joined = runtime::attachCustomNetwork(*library.customNetwork(id));
    ASSERT_TRUE(joined);
    joined->attachPort(kMAC);
    const auto records = vmnet::registryRecords();
    const auto record = std::find_if(records.begin(), records.end(),
                                     [&](const vmnet::NetworkRecord& r) { return r.id == joined->id(); });
    ASSERT_NE(record, records.end());
    EXPECT_EQ(record->mode, vmnet::Mode::shared);
    // Lent by the host: a holder besides this process.
    EXPECT_TRUE(std::any_of(record->holderPIDs.begin(), record->holderPIDs.end(),
                            [](int pid) { return pid != ::getpid(); }));
    EXPECT_EQ(record->portMACs, std::vector<std::string>{kMAC});
    const Json configuration = registryDocument(joined->id())["configuration"];
    EXPECT_EQ(configuration["portForwardingRules"],
              parseJSON(R"([{"protocol": 6, "externalPort": 2222, "internalPort": 22,
                             "internalAddress": "192.168.64.9"}])"))
        << configuration.dump();
    EXPECT_EQ(configuration["dhcpReservations"],
              parseJSON(R"([{"macAddress": "5e:00:00:00:00:b1", "ipAddress": "192.168.64.9"}])"))
        << configuration.dump();

    // The inventory through the built interface listing: the VM connected on
    // the network's bridge, drawn as its port, the list's row counting it.
    app.run(library.refreshNetworkSnapshot());
    const auto entries = connectedEntries(library.records(), library.networkSnapshot(), id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vmName, "Builder");
    EXPECT_TRUE(entries[0].live);
    ASSERT_TRUE(entries[0].bridge) << "the VM's port is on no bridge of the inventory";
    const auto bridge = library.networkSnapshot().interfaceNamed(*entries[0].bridge);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->kind, HostInterfaceKind::bridge);
    {
        const auto vms = app.networkVMs();
        const PortGroupModel model(library.networkSnapshot(), vms, library.customNetworks(), {});
        const auto cls = model.bridgeClass(*bridge);
        // A shared network has no subnet of its own to tell its bridge by.
        EXPECT_EQ(cls.label(), "Shared (NAT)");
        const auto ports = model.topologyVMPorts(*bridge, cls);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].title, "Builder");
        EXPECT_EQ(ports[0].color, StatusColour::green);
        EXPECT_EQ(topologyRowCount(ports.size(), model.topologyUplinks(*bridge, cls).size()), 1);
    }
    // Its firewall on, in the editor: enforced on the live network's subnet.
    {
        CustomNetworkEditor editor(library);
        editor.load(id);
        // The section's new rule, as Add Rule gives it.
        editor.edit([](CustomNetworkConfig& network) {
            network.firewall = NetworkFirewallPolicy{};
            network.firewall->enabled = true;
            network.firewall->rules.push_back(newFirewallRule());
        });
        editor.flushAutoSave();
    }
    app.run(FirewallCoordinator::refreshFirewallStatus(library, true));
    const auto firewall = library.firewallStatuses().find(id);
    ASSERT_NE(firewall, library.firewallStatuses().end());
    EXPECT_EQ(firewall->second.state, FirewallNetworkStatus::State::enforced) << firewall->second.detail.value_or("");
    char subnet[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &record->subnet, subnet, sizeof subnet);
    EXPECT_EQ(firewall->second.subnet, std::string(subnet) + "/24");

    const auto listed = networksSidebarContent(library.networkSnapshot(), library.customNetworks(), {}, "");
    const auto row = std::find_if(listed.customNetworks.begin(), listed.customNetworks.end(),
                                  [&](const CustomNetworkConfig& n) { return n.id == id; });
    ASSERT_NE(row, listed.customNetworks.end());
    EXPECT_EQ(row->name, "Lab");

    // Stopped: the runner ends, the adapter lets go, and the VM is listed as
    // stopped and drawn no more.
    app.run(library.stop(vm));
    ASSERT_TRUE(app.reaches(vm, VMRuntimeState::stopped)) << library.currentError().value_or("");
    joined.reset();
    runtime::testing::resetCustomNetworks();
    app.run(library.refreshNetworkSnapshot());
    const auto after = connectedEntries(library.records(), library.networkSnapshot(), id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].live);
    if (const auto still = library.networkSnapshot().interfaceNamed(bridge->bsdName)) {
        const auto vms = app.networkVMs();
        const PortGroupModel model(library.networkSnapshot(), vms, library.customNetworks(), {});
        EXPECT_TRUE(model.topologyVMPorts(*still, model.bridgeClass(*still)).empty());
    }
}

}  // namespace
}  // namespace corvane::app
