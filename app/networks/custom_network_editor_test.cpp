/*
 * Checks when an edited network reaches networks.json, how it merges with changes made elsewhere,
 * and what the section helpers return. The fixture writes one network to a temporary HOME, the
 * library reloads it, and the editor loads the library's copy by id. Tests then edit the draft,
 * move a manual clock or flush, and read the file back, so a save that waits on the delay comes
 * due only when a test advances the clock. Tests whose saves succeed set `activities` last, and
 * the fixture's destructor waits for that many task-history entries. The `EditorSections` tests
 * need none of this and call the helpers on plain values.
 */
#include "app/networks/custom_network_editor.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Mode = CustomNetworkConfig::NetworkMode;

// A shared network with a fresh random id on each call, so two networks built here never count as
// the same entry. No subnet, MTU or firewall is set, which the addressing and firewall tests rely
// on as their starting point.
CustomNetworkConfig network(std::string name)
{
    CustomNetworkConfig config;
    config.id = UUID::random();
    config.name = std::move(name);
    config.mode = Mode::shared;
    config.nat44Enabled = true;
    config.nat66Enabled = true;
    config.dhcpEnabled = true;
    return config;
}

// The editor over a library whose networks.json lives in a temporary
// HOME, on a manual clock.
struct EditorTest : ::testing::Test {
    // Members are built in this order and destroyed in reverse. HOME must be in place before
    // anything reads or writes networks.json, and it must outlast the library.
    corvane::testing::TempHome home;
    app::testing::ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.network-editor-test"};
    // The task-history entries the saves send; the library goes once they
    // have arrived.
    std::size_t activities = 0;
    // Comes before `scoped`, which takes this pointer when it is built; swapping the two would
    // hand over an empty pointer.
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::unique_ptr<VMLibrary> library;
    std::vector<std::string> errors;
    // Initialised before the constructor body runs, which writes it to the file. Tests use its id
    // to load the editor and to find the entry on disk.
    CustomNetworkConfig stored = network("Lab");

    EditorTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
        // Replaces the whole list, leaving `stored` as the only entry. The library was built
        // before this write, so without the reload below it would not have the network that load()
        // looks up.
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {stored}; });
        library->reloadCustomNetworks();
    }
    ~EditorTest() override
    {
        // This wait is in real time, up to 20 s, because the manual clock doesn't drive it. With
        // `activities` at 0 it ends at once, which is also what happens when a failed ASSERT
        // leaves a test before its last line.
        EXPECT_TRUE(dispatch::runMainLoopUntil(
            [&] { return service.received("recordActivity").size() >= activities; }, 20s));
        dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
        defaults.removeDomain();
    }

    // Reads the file again instead of asking the library, so a check sees what was really written.
    // If the entry is gone, a default config comes back and the comparison fails without a crash.
    CustomNetworkConfig onDisk() const
    {
        for (const auto& entry : CustomNetworkLibrary::loadNetworks())
            if (entry.id == stored.id) return entry;
        return {};
    }
    void advance(dispatch::Duration by)
    {
        // Moving the clock makes timers due, but their work runs on the main loop. Several polls
        // let work that queues further work finish before the test looks at the result.
        clock->advance(by);
        for (int i = 0; i < 5; ++i) dispatch::pollMainLoop();
    }
};

TEST_F(EditorTest, ABurstOfEditsIsWrittenOnce700msAfterTheLastOne)
{
    CustomNetworkEditor editor(*library);
    editor.load(stored.id);
    ASSERT_TRUE(editor.draft());
    EXPECT_FALSE(editor.hasUnsavedChanges());
    // The edits fall at 0, 300, 600 and 900 ms, and the loop ends at 1200 ms. Had the first edit's
    // wait not been restarted, it would have fired at 700 ms and put "Lab " in the file.
    for (const char* name : {"L", "La", "Lab ", "Lab 2"}) {
        editor.edit([&](CustomNetworkConfig& n) { n.name = name; });
        advance(300ms);
    }
    EXPECT_EQ(onDisk().name, "Lab");
    // The status already reads saving while the edit waits, before any write has begun.
    EXPECT_EQ(editor.saveStatus(), CustomNetworkEditor::SaveStatus::saving);
    // Brings the clock to 1600 ms, exactly 700 ms after the last edit at 900 ms.
    advance(400ms);
    EXPECT_EQ(onDisk().name, "Lab 2");
    EXPECT_EQ(editor.saveStatus(), CustomNetworkEditor::SaveStatus::saved);
    EXPECT_TRUE(editor.lastSavedAt().has_value());
    EXPECT_FALSE(editor.hasUnsavedChanges());
    activities = 1;
}

// A saved change says when it takes effect: a forward added while a VM runs
// on the network waits for it to stop (its live network keeps the old
// settings); a rename applies now, as does any change with nothing running.
TEST_F(EditorTest, ASavedChangeSaysWhenItTakesEffect)
{
    LibraryRecord vm;
    vm.config.id = UUID::random();
    vm.config.name = "alpha";
    vm.config.macAddress = "02:00:00:00:0a:01";
    vm.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    vm.config.primaryNetworkID = stored.id;
    // Together with the network id above, the running state is what makes the forward wait; the
    // same kind of edit applies at once after the VM is stopped below.
    vm.state = runtime::VMRuntimeState::running;
    library->setRecords({vm});
    CustomNetworkEditor editor(*library);
    editor.load(stored.id);
    EXPECT_FALSE(editor.lastSaveTakesEffect());
    NetworkPortForwardRule forward;
    forward.id = UUID::random();
    forward.externalPort = 2222;
    forward.internalAddress = "192.168.64.5";
    forward.internalPort = 22;
    editor.edit([&](CustomNetworkConfig& n) { n.portForwards.push_back(forward); });
    advance(700ms);
    ASSERT_EQ(onDisk().portForwards.size(), 1u);
    EXPECT_EQ(editor.lastSaveTakesEffect(),
              std::optional<std::string>("The change takes effect once \"alpha\" stops: until then it keeps the network as it was."));
    // The VM is still running here, so this shows that the sentence depends on which setting
    // changed and is replaced by each save.
    editor.edit([&](CustomNetworkConfig& n) { n.name = "Lab 2"; });
    advance(700ms);
    EXPECT_EQ(editor.lastSaveTakesEffect(), std::optional<std::string>("The change takes effect now."));
    vm.state = runtime::VMRuntimeState::stopped;
    // The library was given a copy of the record, so changing `vm` alone would leave it running
    // there.
    library->setRecords({vm});
    editor.edit([&](CustomNetworkConfig& n) { n.portForwards.clear(); });
    advance(700ms);
    EXPECT_EQ(editor.lastSaveTakesEffect(), std::optional<std::string>("The change takes effect now."));
    activities = 3;
}

TEST_F(EditorTest, AnEmptyNameIsNeverWrittenAndHidingFlushesAtOnce)
{
    CustomNetworkEditor editor(*library);
    editor.load(stored.id);
    // Blanks and tabs alone count as an empty name.
    editor.edit([](CustomNetworkConfig& n) { n.name = " \t "; });
    EXPECT_EQ(editor.saveStatus(), CustomNetworkEditor::SaveStatus::emptyName);
    // Goes past the 700 ms delay, so the unchanged file shows that the write was refused and not
    // merely still waiting.
    advance(800ms);
    EXPECT_EQ(onDisk().name, "Lab");
    editor.edit([](CustomNetworkConfig& n) { n.name = "Quick"; });
    // Writes without the clock moving, and leaves no wait behind that could save a second time.
    editor.flushAutoSave();
    EXPECT_EQ(onDisk().name, "Quick");
    EXPECT_FALSE(editor.autoSavePending());
    activities = 1;
}

TEST_F(EditorTest, AChangeMadeElsewhereIsMergedKeyByKey)
{
    CustomNetworkEditor editor(*library);
    editor.load(stored.id);
    // A firewall edit waits while the name changes in the file.
    editor.edit([](CustomNetworkConfig& n) {
        NetworkFirewallPolicy policy;
        policy.enabled = true;
        n.firewall = policy;
    });
    // Changes the file behind the editor's back while its firewall edit is still waiting. The
    // reload then changes the library's copy, which the editor follows.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks[0].name = "Renamed"; });
    library->reloadCustomNetworks();
    ASSERT_TRUE(editor.draft());
    // The clock hasn't moved since the edit, so the merge comes from the reload and not from the
    // save.
    EXPECT_EQ(editor.draft()->name, "Renamed");
    EXPECT_TRUE(editor.draft()->firewall && editor.draft()->firewall->enabled);
    advance(700ms);
    EXPECT_EQ(onDisk().name, "Renamed");
    EXPECT_TRUE(onDisk().firewall.has_value());
    activities = 1;
}

// The merge compares the draft with the base to find what was edited, then puts those keys over
// the latest copy. It is called directly here, without an editor.
TEST_F(EditorTest, RoundTripTakesTheDraftsChangedKeysAndTheRestFromLatest)
{
    struct Case {
        const char* what;
        std::function<void(CustomNetworkConfig&)> draft;
        std::function<void(CustomNetworkConfig&)> latest;
        std::function<void(const CustomNetworkConfig&)> check;
    };
    const Case cases[] = {
        {"different keys", [](auto& n) { n.mtu = 9000; }, [](auto& n) { n.name = "Other"; },
         [](const auto& n) {
             EXPECT_EQ(n.mtu, 9000);
             EXPECT_EQ(n.name, "Other");
         }},
        {"the same key: the draft wins", [](auto& n) { n.name = "Mine"; }, [](auto& n) { n.name = "Theirs"; },
         [](const auto& n) { EXPECT_EQ(n.name, "Mine"); }},
        {"a list is taken whole",
         [](auto& n) { (void)addForwardRule(n, NetworkPortForwardRule::Proto::tcp, "80", "10.0.5.9", "8080"); },
         [](auto& n) { (void)addForwardRule(n, NetworkPortForwardRule::Proto::udp, "53", "10.0.5.2", "53"); },
         [](const auto& n) {
             // The draft added port 80 and the latest copy port 53. Both touched the same key, so
             // the draft's list replaces the other and the entries are not combined.
             ASSERT_EQ(n.portForwards.size(), 1u);
             EXPECT_EQ(n.portForwards[0].externalPort, 80);
         }},
        {"a key the draft removed goes", [](auto& n) { n.mtu.reset(); }, [](auto& n) { n.name = "Other"; },
         [](const auto& n) {
             // The latest copy still holds 1400. A key that is in the base but not in the draft
             // counts as an edit, so it is removed and not filled in again.
             EXPECT_EQ(n.mtu, std::nullopt);
             EXPECT_EQ(n.name, "Other");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CustomNetworkConfig base = network("Base");
        // Gives the removal case a value to remove; without it, resetting the MTU would be no
        // change from the base.
        base.mtu = 1400;
        CustomNetworkConfig draft = base, latest = base;
        c.draft(draft);
        c.latest(latest);
        latest.id = UUID::random();  // "id" always from latest
        const auto merged = roundTripJSON(draft, base, latest);
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->id, latest.id);
        c.check(*merged);
    }
}

TEST_F(EditorTest, AFailedSaveKeepsItsBaseAndStampsNoTime)
{
    CustomNetworkEditor editor(*library);
    editor.load(stored.id);
    // The lock can't be taken: a folder where its file goes.
    const auto lock = CustomNetworkLibrary::fileURL().string() + ".lock";
    // A lock file may remain from the fixture's own write, and a folder can't be created where a
    // regular file stands, so it goes first.
    std::filesystem::remove(lock);
    std::filesystem::create_directories(std::filesystem::path(lock) / "x");
    editor.edit([](CustomNetworkConfig& n) { n.name = "Unsaved"; });
    editor.flushAutoSave();
    EXPECT_EQ(onDisk().name, "Lab");
    // The base must stay at the last state in step with the file. If it moved to "Unsaved", the
    // draft would equal it and the edit would no longer count as waiting to be saved.
    EXPECT_EQ(editor.base()->name, "Lab");
    EXPECT_FALSE(editor.lastSavedAt().has_value());
    EXPECT_TRUE(editor.lastSaveFailure().has_value());
    EXPECT_EQ(editor.saveStatus(), CustomNetworkEditor::SaveStatus::saving);
    ASSERT_TRUE(library->currentError());
    EXPECT_TRUE(library->currentError()->starts_with("Could not save networks: "));
}

TEST(EditorSections, TabsModesAndTexts)
{
    auto n = network("Lab");
    EXPECT_EQ(visibleTabs(n), (std::vector<NetworkTab>{NetworkTab::general, NetworkTab::services, NetworkTab::firewall,
                                                       NetworkTab::portForwarding, NetworkTab::reservations}));
    setMode(n, Mode::hostOnly);
    // Host only has already dropped Port Forwarding; turning DHCP off drops Reservations too,
    // leaving the three tabs that don't depend on the draft.
    n.dhcpEnabled = false;
    EXPECT_EQ(visibleTabs(n), (std::vector<NetworkTab>{NetworkTab::general, NetworkTab::services, NetworkTab::firewall}));
    EXPECT_EQ(visibleTabs(std::nullopt).back(), NetworkTab::reservations);
    EXPECT_FALSE(n.nat44Enabled || n.nat66Enabled || n.dnsProxyEnabled);
    n.ipv4Subnet = "192.168.20.0";
    setMode(n, Mode::shared);
    EXPECT_EQ(n.ipv4Subnet, std::nullopt);
    EXPECT_TRUE(n.nat44Enabled && n.nat66Enabled && n.dnsProxyEnabled);
    EXPECT_EQ(inUseByText(0), "No VMs");
    EXPECT_EQ(inUseByText(1), "1 VM");
    EXPECT_EQ(inUseByText(2), "2 VMs");
    CustomNetworkConfig live = n;
    live.serializedByPID = 4242;
    EXPECT_TRUE(networkIsLive(live, [](std::int32_t pid) { return pid == 4242; }));
    EXPECT_FALSE(networkIsLive(live, [](std::int32_t) { return false; }));
    // `n` names no creator process, so the network isn't live even though this probe says yes to
    // every pid.
    EXPECT_FALSE(networkIsLive(n, [](std::int32_t) { return true; }));
    EXPECT_EQ(tabTitle(NetworkTab::portForwarding), "Port Forwarding");
    EXPECT_EQ(networkTab("Reservations"), NetworkTab::reservations);
    // Titles are matched exactly, including case.
    EXPECT_EQ(networkTab("reservations"), std::nullopt);
}

TEST(EditorSections, AddressingAndIPv6HeldOffByTheFirewall)
{
    auto n = network("Lab");
    EXPECT_FALSE(firewallBlocksIPv6(n));
    n.firewall = NetworkFirewallPolicy{true, FirewallRule::Action::allow, FirewallRule::Action::allow, {}};
    EXPECT_TRUE(firewallBlocksIPv6(n));
    // A shared network without IPv4 NAT isn't held off, even with the firewall on. Host only is,
    // whatever the NAT setting, as the next step shows.
    n.nat44Enabled = false;
    EXPECT_FALSE(firewallBlocksIPv6(n));
    setMode(n, Mode::hostOnly);
    EXPECT_TRUE(firewallBlocksIPv6(n));
    EXPECT_EQ(optionalText(""), std::nullopt);
    // Only a truly empty field means none: a single space is kept as typed, so trimming is left to
    // whoever reads the value.
    EXPECT_EQ(optionalText(" "), " ");
    EXPECT_EQ(positiveMTU(0), std::nullopt);
    EXPECT_EQ(positiveMTU(-5), std::nullopt);
    EXPECT_EQ(positiveMTU(9000), 9000);
    n.ipv4Subnet = " 192.168.20.0 ";  // trimmed before the check
    auto note = addressingNote(n);
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->warning);
    n.ipv4Subnet = "192.168.20.0";
    n.ipv4Mask = "255.255.0.0";
    note = addressingNote(n);
    ASSERT_TRUE(note && note->warning);
    EXPECT_NE(note->text.find("; 192.168.20.0 / 255.255.0.0 will be rejected"), std::string::npos);
    // With no mask set, the warning names the subnet alone, without the " / mask" part.
    n.ipv4Subnet = "10.0.20.0";
    n.ipv4Mask.reset();
    EXPECT_NE(addressingNote(n)->text.find("; 10.0.20.0 will be rejected"), std::string::npos);
}

TEST(EditorSections, ForwardsAndReservations)
{
    struct PortCase {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // "-0" passes because its value is 0, while "-1" doesn't. Spaces are refused even at the
    // start, and 65536 is rejected instead of wrapping round to 0.
    const PortCase ports[] = {{"0", 0},  {"+80", 80}, {"-0", 0},          {"65535", 65535}, {"-1", std::nullopt},
                              {"65536", std::nullopt}, {"8 0", std::nullopt}, {" 80", std::nullopt},
                              {"", std::nullopt},      {"8a", std::nullopt}, {"+", std::nullopt}};
    for (const auto& c : ports) EXPECT_EQ(parsedPort(c.text), c.port) << '"' << c.text << '"';
    auto n = network("Lab");
    // An empty address makes the entry incomplete, and nothing is appended: the list holds one
    // rule after the next call.
    EXPECT_FALSE(addForwardRule(n, NetworkPortForwardRule::Proto::tcp, "2222", "", "22"));
    EXPECT_TRUE(addForwardRule(n, NetworkPortForwardRule::Proto::tcp, "2222", " 10.0.5.9\t", "22"));
    ASSERT_EQ(n.portForwards.size(), 1u);
    EXPECT_EQ(forwardHostText(n.portForwards[0]), "host :2222");
    EXPECT_EQ(forwardGuestText(n.portForwards[0]), "10.0.5.9:22");
    addReservation(n, " AA:BB:CC:DD:EE:FF  ", " 10.0.5.20 ");
    EXPECT_EQ(n.dhcpReservations[0].macAddress, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(n.dhcpReservations[0].ipAddress, "10.0.5.20");
    LibraryRecord record;
    record.config.name = "Builder";
    record.config.macAddress = "AA:BB:CC:DD:EE:FF";
    NICConfig extra;
    extra.macAddress = "02:00:00:00:00:01";
    record.config.additionalNICs = {extra};
    const auto macs = vmMACs({record});
    // One entry per network card, with the primary first. Addresses are lowercased here, and the
    // lookup below ignores the case of its argument.
    ASSERT_EQ(macs.size(), 2u);
    EXPECT_EQ(macs[0].menuTitle(), "Builder — aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(vmNameForMAC(macs, "AA:bb:CC:dd:EE:ff"), "Builder");
}

TEST(EditorSections, FirewallRulesAndStatus)
{
    const auto rule = newFirewallRule();
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(rule.direction, FirewallRule::Direction::outbound);
    EXPECT_EQ(rule.action, FirewallRule::Action::deny);
    EXPECT_EQ(rule.proto, FirewallRule::Proto::any);
    EXPECT_TRUE(rule.remoteCIDR.empty() && rule.ports.empty());
    auto invalid = rule;
    invalid.remoteCIDR = "example.com";
    EXPECT_TRUE(ruleAddressInvalid(invalid));
    for (const char* good : {"", "ANY", "10.0.0.0/8", "192.168.1.5"}) {
        invalid.remoteCIDR = good;
        EXPECT_FALSE(ruleAddressInvalid(invalid)) << good;
    }
    invalid.ports = "70000";
    EXPECT_TRUE(rulePortsInvalid(invalid));
    // The same bad port text no longer counts once the protocol is ICMP, which has no ports.
    invalid.proto = FirewallRule::Proto::icmp;
    EXPECT_FALSE(rulePortsInvalid(invalid));

    using Kind = FirewallStatusLine::Kind;
    EXPECT_EQ(firewallStatusLine(std::nullopt, true, std::nullopt).text, "Checking enforcement…");
    EXPECT_EQ(firewallStatusLine(std::nullopt, false, std::nullopt).kind, Kind::needsApproval);
    // A message takes precedence over the approval prompt that the disabled helper would otherwise
    // give.
    EXPECT_EQ(firewallStatusLine(std::string(kApprovalFailed), false, std::nullopt).text, "Couldn't register the helper.");
    FirewallNetworkStatus status;
    status.state = FirewallNetworkStatus::State::enforced;
    status.skippedRules = {"deny out to example.com"};
    auto line = firewallStatusLine(std::nullopt, true, status);
    // The skipped part starts with the dot itself, so whoever shows the line adds the space. With
    // no subnet reported, the text falls back to "its subnet".
    EXPECT_EQ(line.text + " " + line.skipped, "Enforcing on its subnet · 1 rule skipped");
    status.skippedRules = {"a", "b", "c"};
    status.subnet = "192.168.64.0/24";
    line = firewallStatusLine(std::nullopt, true, status);
    EXPECT_EQ(line.text + " " + line.skipped, "Enforcing on 192.168.64.0/24 · 3 rules skipped");
    EXPECT_EQ(line.tooltip, "a\nb\nc");
    // The subnet and skipped rules from before are still set, yet the waiting text mentions
    // neither.
    status.state = FirewallNetworkStatus::State::waiting;
    EXPECT_EQ(firewallStatusLine(std::nullopt, true, status).text, "Starts when a VM runs on this network");
    status.state = FirewallNetworkStatus::State::notEnforced;
    status.detail = "The helper isn't running.";
    line = firewallStatusLine(std::nullopt, true, status);
    EXPECT_EQ(line.text, "Not enforced");
    EXPECT_EQ(line.tooltip, "The helper isn't running.");
    auto n = network("Lab");
    // Shared with IPv4 NAT off is the case where the firewall doesn't hold IPv6 off, so the footer
    // has to say that traffic can still leave that way.
    n.nat44Enabled = false;
    EXPECT_NE(firewallFooter(n).find("IPv6 NAT is this network's only way out"), std::string::npos);
    EXPECT_NE(firewallFooter(std::nullopt).find("no IPv6 routing"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
