#include "app/detail/overview_cards.h"

#include <gtest/gtest.h>

#include "app/library/vm_actions_fixture.h"
#include "platform/pasteboard/pasteboard.h"
#include "protocol/payloads/guest_payloads.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using runtime::VMRuntimeState;
using S = SectionCard;

// The defaults here feed the expected texts further down: 4 CPUs give "of 4 vCPU", 8192 MB gives
// "8 GB allocated" and 64 GB gives the boot disk row. Changing one means changing those strings
// too. Layers, snapshots and forwards keep their own defaults, and a test sets them where it needs
// them.
LibraryRecord record(VMRuntimeState state, OSKind os = OSKind::linux)
{
    LibraryRecord r;
    r.config.id = idOf(kVM);
    r.config.name = "Debian";
    r.config.os = os;
    r.config.cpuCount = 4;
    r.config.memoryMB = 8192;
    r.config.diskSizeGB = 64;
    r.state = state;
    return r;
}

// A fresh random id each time keeps snapshots distinct even when their times are equal, which the
// sorting test relies on. The time is in seconds, so small whole numbers are enough to set an
// order.
runtime::Snapshot snapshot(const char* name, double at, bool memory = false)
{
    runtime::Snapshot s;
    s.id = UUID::random();
    s.name = name;
    s.createdAt = Date::fromSecondsSince1970(at);
    s.includesMemoryState = memory;
    return s;
}

TEST(OverviewLayout, WideFrom980WithItsColumnWidths)
{
    EXPECT_TRUE(isWideOverview(980));
    // The limit itself counts as wide, and half a point below it does not.
    EXPECT_FALSE(isWideOverview(979.5));
    EXPECT_EQ(wideColumns(1400).summary, 0.33 * 1400);
    EXPECT_EQ(wideColumns(1400).live, 0.23 * 1400);
    // Each column is a share of the width with a minimum. At 980 the summary's share is 323.4,
    // above its minimum of 300, so the share holds. The live column's share would be 0.23 * 980 =
    // 225.4, so its minimum of 240 applies instead.
    EXPECT_EQ(wideColumns(980).summary, 0.33 * 980 > 300 ? 0.33 * 980 : 300);
    EXPECT_EQ(wideColumns(980).live, 240);

    auto vm = record(VMRuntimeState::stopped);
    // Notes made of spaces still bring up the card, so the text is not trimmed before the check.
    vm.config.notes = "   ";
    EXPECT_TRUE(showsNotesCard(vm));
    EXPECT_FALSE(showsDevelopmentCard(vm));
    vm.config.cloudInit = CloudInitConfig{};
    EXPECT_TRUE(showsDevelopmentCard(vm));
}

TEST(OverviewSections, CardOrderAndTheOptionalCards)
{
    auto vm = record(VMRuntimeState::stopped);
    EXPECT_EQ(sectionCards(vm), (std::vector<S>{S::configuration, S::guestTools, S::snapshots}));
    vm.state = VMRuntimeState::running;
    EXPECT_EQ(sectionCards(vm), (std::vector<S>{S::configuration, S::guestTools, S::snapshots, S::usbMassStorage}));
    // Ballooning alone is not enough for its card: the states below decide as well. The card goes
    // between guest tools and snapshots rather than at the end.
    vm.config.memoryBallooning = true;
    const std::vector<S> full{S::configuration, S::guestTools, S::memoryBalloon, S::snapshots, S::usbMassStorage};
    // The comma expression sets the state and then yields the same record, so ballooning stays on
    // through both loops. That is what makes the second loop meaningful: suspended and error fall
    // from five cards to three although the setting is unchanged.
    for (const auto state : {VMRuntimeState::running, VMRuntimeState::paused, VMRuntimeState::unresponsive})
        EXPECT_EQ(sectionCards((vm.state = state, vm)), full);
    for (const auto state : {VMRuntimeState::suspended, VMRuntimeState::error})
        EXPECT_EQ(sectionCards((vm.state = state, vm)).size(), 3u);
    EXPECT_EQ(sectionCardTitle(S::usbMassStorage), "USB Mass Storage");
}

TEST(OverviewBytes, MemoryStyleInMegabytesAndGigabytes)
{
    // The sizes are binary: 8192 shifted by 20 is 8192 * 1024 * 1024 bytes, or 8 GB. The ll suffix
    // is needed because that product does not fit a 32-bit int.
    EXPECT_EQ(overviewByteText(8192ll << 20), "8 GB");
    EXPECT_EQ(overviewByteText(2048ll << 20), "2 GB");
    // 1536 / 1024 is 1.5, so a fraction is kept, while whole values above show no ".0".
    EXPECT_EQ(overviewByteText(1536ll << 20), "1.5 GB");
    EXPECT_EQ(overviewByteText(512ll << 20), "512 MB");
    EXPECT_EQ(overviewByteText(64ll << 30), "64 GB");
    // Gigabytes are the largest unit: 16384 GB is not turned into 16 TB.
    EXPECT_EQ(overviewByteText(16384ll << 30), "16384 GB");
    EXPECT_EQ(rateByteText(2048), "2 KB");
    // Zero still gets a unit, so an idle rate reads as a number instead of an empty text.
    EXPECT_EQ(rateByteText(0), "0 KB");
    EXPECT_EQ(rateByteText(3ll << 20), "3 MB");
}

TEST(MachineRows, BootDiskLayersAndTheConditionalRows)
{
    auto vm = record(VMRuntimeState::stopped);
    // The bus is stored in lower case here and expected in capitals in the disk row.
    vm.config.bootDiskBus = "virtio";
    vm.diskLayers = 3;
    vm.config.memoryMB = 2048;
    vm.config.nestedVirtualization = true;
    vm.config.additionalDisks.resize(2);
    const auto rows = machineRows(vm);
    const std::vector<InfoRowContent> expected{
        {"terminal.fill", "Operating System", "Linux"},
        {"cpu", "Machine Type", "Linux VM (EFI \u00B7 Virtio)"},
        {"cpu.fill", "CPU", "4 vCPU"},
        {"memorychip", "Memory", "2 GB"},
        {"internaldrive", "Boot Disk", "64 GB \u00B7 VIRTIO \u00B7 3 layers"},
        {"externaldrive", "Extra Disks", "2"},
        {"square.stack.3d.down.right", "Hypervisor", "Nested Virtualization"},
    };
    EXPECT_EQ(rows, expected);
    // One layer is the plain case and gets no suffix. The count appears from two upwards.
    vm.diskLayers = 1;
    EXPECT_EQ(machineRows(vm)[4].value, "64 GB \u00B7 VIRTIO");
    vm.diskLayers = 2;
    EXPECT_EQ(machineRows(vm)[4].value, "64 GB \u00B7 VIRTIO \u00B7 2 layers");
    auto mac = record(VMRuntimeState::stopped, OSKind::macOS);
    // Nested virtualization is switched on for a macOS guest as well, yet the count below stays at
    // the five basic rows, so the Hypervisor row depends on the system and not just on the flag.
    mac.config.nestedVirtualization = true;
    // The largest 64-bit value tests the limit on memory. Turned into bytes as it stands, it would
    // overflow. The expected 1048576 GB is 2^30 MB, so the figure is capped before it is
    // formatted.
    mac.config.memoryMB = ~0ull;
    const auto macRows = machineRows(mac);
    EXPECT_EQ(macRows.size(), 5u);
    EXPECT_EQ(macRows[0].symbol, "apple.logo");
    EXPECT_EQ(macRows[1].value, "Apple Silicon VM");
    EXPECT_EQ(macRows[3].value, "1048576 GB");
}

TEST(MachineRows, FlattenRowWithReclaimableBytesEnabledOnlyStoppedWithoutSnapshots)
{
    auto vm = record(VMRuntimeState::stopped);
    EXPECT_FALSE(flattenRow(vm));
    // Zero bytes and no figure at all both mean no row, so nobody is offered a flatten that frees
    // nothing.
    vm.reclaimableLayerBytes = 0;
    EXPECT_FALSE(flattenRow(vm));
    vm.reclaimableLayerBytes = 3ull << 30;
    auto row = flattenRow(vm);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text, "3 GB in disk layers no clone uses any more.");
    EXPECT_TRUE(row->enabled);
    // A snapshot disables the row but does not remove it: the result still holds a value, which
    // the next line reads. The same goes for a running VM below, after the snapshots are cleared
    // to test the state by itself.
    vm.snapshots.push_back(snapshot("a", 1));
    EXPECT_FALSE(flattenRow(vm)->enabled);
    vm.snapshots.clear();
    vm.state = VMRuntimeState::running;
    EXPECT_FALSE(flattenRow(vm)->enabled);
}

TEST_F(VMActionsTest, GuestToolsLadderAndHintsBySystem)
{
    // This is a copy. Edits to it do not reach the library, so the content is worked out from the
    // state and settings passed in, together with the guest network data the library holds for
    // that id.
    auto vm = *library->record(idOf(kVM));
    vm.state = VMRuntimeState::running;
    auto content = guestToolsContent(*library, vm);
    EXPECT_EQ(content.status, GuestToolsStatus::notDetected);
    EXPECT_EQ(content.installHint, "In the guest, run sudo sh install-linux.sh from the Corvane Agent volume.");
    vm.config.os = OSKind::macOS;
    EXPECT_EQ(guestToolsContent(*library, vm).installHint,
              "In the guest, drag Corvane Agent from the \u201CCorvane Agent\u201D volume into Applications, then "
              "open it.");
    // The status may still lack an agent, but installing needs a guest that can run a program, so
    // a paused VM gets no hint.
    vm.state = VMRuntimeState::paused;
    EXPECT_FALSE(guestToolsContent(*library, vm).installHint);
    vm.state = VMRuntimeState::stopped;
    EXPECT_EQ(guestToolsStatus(*library, vm), GuestToolsStatus::vmNotRunning);
    // The VM is still stopped here, and the result changes from "not running" to "disabled". The
    // setting is therefore looked at before the state.
    vm.config.guestTools.enabled = false;
    content = guestToolsContent(*library, vm);
    EXPECT_EQ(content.status, GuestToolsStatus::disabled);
    EXPECT_FALSE(content.showsClipboardPicker);
    EXPECT_EQ(guestToolsStatusText(GuestToolsStatus::vmNotRunning), "Unknown (VM not running)");

    vm.config.guestTools.enabled = true;
    vm.state = VMRuntimeState::running;
    VMGuestNetworkPayload guest;
    guest.vmID = kVM;
    // Sets the two flags on the shared payload, stores it in the library and reads the content
    // again. The payload is captured by reference, so the environment added to it further down is
    // part of the later call.
    const auto withGuest = [&](std::optional<bool> connected, std::optional<bool> outdated) {
        guest.toolsConnected = connected;
        guest.agentOutdated = outdated;
        library->setGuestNetworks({{idOf(kVM), guest}});
        return guestToolsContent(*library, vm);
    };
    // An entry that says nothing about the connection counts as running, unlike no entry at all,
    // which gave "not detected" above.
    EXPECT_EQ(withGuest(std::nullopt, std::nullopt).status, GuestToolsStatus::running);
    // A lost connection wins over an outdated agent. No update hint appears either, since there is
    // no agent to speak of.
    EXPECT_EQ(withGuest(false, true).status, GuestToolsStatus::notDetected);
    EXPECT_FALSE(withGuest(false, true).updateHint);
    content = withGuest(true, true);
    EXPECT_EQ(content.status, GuestToolsStatus::outdated);
    // The text is the macOS one because the system was switched to macOS earlier in this test and
    // never set back.
    EXPECT_EQ(content.updateHint, "The agent is older than Corvane. If it isn't updated in a minute, drag Corvane "
                                  "Agent from the \u201CCorvane Agent\u201D volume into Applications again, then open "
                                  "it.");
    GuestEnvironmentPayload environment;
    // The empty texts test which rows survive. Hostname is dropped, while the Guest OS row stays
    // even with no name or version, so two facts remain: Guest OS and Kernel.
    environment.osName = "";
    environment.osVersion = "";
    environment.hostname = "";
    environment.kernelVersion = "6.1";
    guest.environment = environment;
    content = withGuest(true, false);
    ASSERT_EQ(content.facts.size(), 2u);
    EXPECT_EQ(content.facts[0].label, "Guest OS");
    EXPECT_EQ(content.facts[1].label, "Kernel");
    vm.state = VMRuntimeState::suspended;
    EXPECT_TRUE(guestToolsContent(*library, vm).showsSuspendedNote);
}

TEST(GuestTools, GuestOSLineNamesTheVersionOnce)
{
    // The version is added unless the name already holds it as a number of its own. "22.04" is
    // found in "22.04.3" because a dot may follow it. "3" is not found in "39", where another
    // digit follows, and "12" is not found in "3.12", where it is the tail of a longer number.
    struct Case {
        const char* name;
        const char* version;
        const char* shown;
    };
    const Case cases[] = {
        // A cloud image's os-release: PRETTY_NAME already holds VERSION_ID.
        {"Debian GNU/Linux 12 (bookworm)", "12", "Debian GNU/Linux 12 (bookworm)"},
        {"Ubuntu 22.04.3 LTS", "22.04", "Ubuntu 22.04.3 LTS"},
        {"Fedora Linux 39 (Cloud Edition)", "39", "Fedora Linux 39 (Cloud Edition)"},
        // A name without its version, or holding only a longer number.
        {"macOS", "14.5", "macOS 14.5"},
        {"Arch Linux", "rolling", "Arch Linux rolling"},
        {"Fedora Linux 39", "3", "Fedora Linux 39 3"},
        {"Alpine 3.12", "12", "Alpine 3.12 12"},
        {"Linux", "6.1.0-50-cloud-arm64", "Linux 6.1.0-50-cloud-arm64"},
        // Empty texts leave no stray space.
        {"Debian GNU/Linux", "", "Debian GNU/Linux"},
        {"", "12", "12"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(guestOSText(c.name, c.version), c.shown) << c.name << " | " << c.version;
}

// Follows the same rule from the guest's payload through the library to the finished row, so a row
// builder that joined name and version by itself would show "12" twice and fail here.
TEST_F(VMActionsTest, GuestOSRowOfACloudImageGuestShowsItsNameOnce)
{
    auto vm = *library->record(idOf(kVM));
    vm.config.guestTools.enabled = true;
    vm.state = VMRuntimeState::running;
    VMGuestNetworkPayload guest;
    guest.vmID = kVM;
    guest.toolsConnected = true;
    GuestEnvironmentPayload environment;
    environment.osName = "Debian GNU/Linux 12 (bookworm)";
    environment.osVersion = "12";
    guest.environment = environment;
    library->setGuestNetworks({{idOf(kVM), guest}});
    const auto content = guestToolsContent(*library, vm);
    ASSERT_FALSE(content.facts.empty());
    EXPECT_EQ(content.facts[0].label, "Guest OS");
    EXPECT_EQ(content.facts[0].value, "Debian GNU/Linux 12 (bookworm)");
}

TEST(GuestTools, ClipboardReadsTheDefaultAndWritesItsFlag)
{
    VMTrustPolicy policy;
    // With just the older yes/no flag set, the picker falls back on it: false reads as off and
    // true as both ways.
    policy.clipboardSyncEnabledByDefault = false;
    EXPECT_EQ(clipboardSelection(policy), ClipboardSharing::off);
    policy.clipboardSyncEnabledByDefault = true;
    EXPECT_EQ(clipboardSelection(policy), ClipboardSharing::both);
    VMConfig config;
    config.trustPolicy.clipboardSyncEnabledByDefault = false;
    // Choosing a direction writes the new field and the flag together. If the flag were left
    // behind, code that reads it would disagree with the picker.
    config = withClipboardSharing(config, ClipboardSharing::both);
    EXPECT_EQ(config.trustPolicy.clipboardSharing, ClipboardSharing::both);
    EXPECT_TRUE(config.trustPolicy.clipboardSyncEnabledByDefault);
    config = withClipboardSharing(config, ClipboardSharing::off);
    EXPECT_FALSE(config.trustPolicy.clipboardSyncEnabledByDefault);
    std::vector<std::string> titles;
    // The comparison covers the order of the choices as well as their titles.
    for (const auto c : clipboardChoices()) titles.emplace_back(clipboardChoiceTitle(c));
    EXPECT_EQ(titles, (std::vector<std::string>{"Both Ways", "Mac to VM Only", "VM to Mac Only", "Off"}));
}

TEST_F(VMActionsTest, OverviewTogglesSaveAgainstTheRecordsConfigurationSoAChangeMadeMeanwhileIsKept)
{
    auto vm = *library->record(idOf(kVM));
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.hostPort = 8080;
    forward.guestPort = 80;
    forward.enabled = true;
    vm.config.portForwards = {forward};
    // The library must hold the forward too, because the base of the merge is checked against it
    // below.
    library->setRecords({vm});
    // A failure ends the exchange after the request has been recorded, which is all this test
    // needs.
    service.answer("updateConfigMerge", Answer::failure("stop here"));

    EXPECT_TRUE(setForwardEnabled(*library, vm, forward.id, false));
    // The call above returns before the request is seen by the service, so the main loop has to
    // run until it arrives.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !service.received("updateConfigMerge").empty(); }, 5s));
    EXPECT_TRUE(service.received("updateConfig").empty());
    const auto sent = decodeJSON<requests::UpdateConfigMerge>(service.received("updateConfigMerge").at(0).arguments.dump());
    // The request carries two configurations: the new one with the forward off and the base with
    // it still on. The difference between them is this single edit, so other fields can keep
    // changes made elsewhere. The plain update, which carries no base, must stay unused.
    EXPECT_FALSE(readVMConfigJSON(sent.newConfigData.data).portForwards.at(0).enabled);
    EXPECT_TRUE(readVMConfigJSON(sent.baseConfigData.data).portForwards.at(0).enabled);

    // An unknown id reads off and saves nothing.
    EXPECT_FALSE(forwardEnabled(vm.config, UUID::random()));
    EXPECT_FALSE(setForwardEnabled(*library, vm, UUID::random(), true));
    // The condition is never true, so this waits the full 50 ms and gives an unwanted second
    // request time to show up before the count is checked.
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_EQ(service.received("updateConfigMerge").size(), 1u);
}

TEST(PortForwards, OfTwoWithOneIdTheFirst)
{
    VMConfig config;
    PortForwardConfig a;
    a.id = UUID::random();
    a.enabled = false;
    // The copy shares the id, which makes the lookup ambiguous on purpose. Reading and writing
    // must both pick the first entry, or the switch would show one forward and change the other.
    auto b = a;
    b.enabled = true;
    config.portForwards = {a, b};
    EXPECT_FALSE(forwardEnabled(config, a.id));
    const auto edited = withForwardEnabled(config, a.id, true);
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->portForwards[0].enabled);
    EXPECT_TRUE(edited->portForwards[1].enabled);
    // The second entry was already on in the check above, so that check could not tell whether it
    // had been touched. Turned off here, it must stay off while the first is switched on.
    config.portForwards[1].enabled = false;
    EXPECT_FALSE(withForwardEnabled(config, a.id, true)->portForwards[1].enabled);
}

TEST(PortForwards, AutomaticRowsWithALocalhostLinkAndConfiguredRows)
{
    AutoPortForward web;
    web.guestPort = 80;
    web.hostPort = 18080;
    web.process = "nginx";
    web.active = true;
    auto row = autoForwardRow(web);
    EXPECT_EQ(row.title, "nginx (automatic)");
    EXPECT_EQ(row.detail, "localhost:18080 \u2192 guest:80");
    EXPECT_EQ(row.link, "http://localhost:18080");
    EXPECT_EQ(row.linkHelp, "Open http://localhost:18080");
    // The link goes away once nothing is active behind the port, though the row itself remains.
    web.active = false;
    EXPECT_FALSE(autoForwardRow(web).link);
    AutoPortForward dns;
    dns.guestPort = 53;
    dns.hostPort = 10053;
    dns.active = true;
    // A UDP port gets no link even while active, since a browser could not open it. With no
    // process name, the title falls back on the guest port.
    dns.transport = "udp";
    row = autoForwardRow(dns);
    EXPECT_EQ(row.title, "port 53 (automatic)");
    EXPECT_EQ(row.detail, "UDP localhost:10053 \u2192 guest:53");
    EXPECT_FALSE(row.link);
    // An error replaces the address text instead of being added to it.
    dns.error = "The port is in use.";
    EXPECT_EQ(autoForwardRow(dns).detail, "The port is in use.");

    PortForwardConfig configured;
    // Without a name, the title is built from the two ports.
    configured.name = "";
    configured.hostAddress = "127.0.0.1";
    configured.hostPort = 2222;
    configured.guestPort = 22;
    configured.proto = PortForwardConfig::PortProtocol::udp;
    const auto c = configuredForwardRow(configured);
    EXPECT_EQ(c.title, "2222 \u2192 22");
    EXPECT_EQ(c.detail, "UDP 127.0.0.1:2222 \u2192 guest:22");

    auto vm = record(VMRuntimeState::running);
    EXPECT_TRUE(portForwardingSection(vm).showsNone);
    // The forward is inactive by now and is still listed. One automatic row is enough to remove
    // the "none" text, even with no configured forwards.
    vm.autoForwards = {web};
    auto section = portForwardingSection(vm);
    EXPECT_FALSE(section.showsNone);
    EXPECT_EQ(section.automatic.size(), 1u);
    EXPECT_TRUE(section.configured.empty());
}

TEST_F(VMActionsTest, NetworkModeTextsAndAdapterNumbering)
{
    CustomNetworkConfig office;
    office.id = UUID::random();
    office.name = "Office";
    office.mode = CustomNetworkConfig::NetworkMode::shared;
    CustomNetworkConfig lab = office;
    lab.id = UUID::random();
    lab.name = "Lab";
    lab.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    library->setCustomNetworks({office, lab});
    using M = NICConfig::Mode;
    EXPECT_EQ(networkModeText(*library, M::nat, std::nullopt, std::nullopt), "NAT");
    EXPECT_EQ(networkModeText(*library, M::bridged, std::nullopt, std::string("en0")), "Bridged (en0)");
    EXPECT_EQ(networkModeText(*library, M::bridged, std::nullopt, std::nullopt), "Bridged");
    EXPECT_EQ(networkModeText(*library, M::vmnet, office.id, std::nullopt), "Office (Shared (NAT))");
    EXPECT_EQ(networkModeText(*library, M::vmnet, lab.id, std::nullopt), "Lab (Host Only)");
    // An id that matches no known network, such as one deleted since, reads the same as no id: a
    // general text in place of an error.
    EXPECT_EQ(networkModeText(*library, M::vmnet, UUID::random(), std::nullopt), "Custom network");
    EXPECT_EQ(networkModeText(*library, M::vmnet, std::nullopt, std::nullopt), "Custom network");

    auto vm = record(VMRuntimeState::stopped);
    vm.config.macAddress = "02:00:00:00:00:01";
    // Three extra adapters give five rows: mode and address for the first adapter, then one row
    // each. Their numbers start at 2 because the main adapter counts as the first, so the last of
    // the three is NIC 4.
    vm.config.additionalNICs.resize(3);
    const auto section = networkSection(*library, vm);
    ASSERT_EQ(section.rows.size(), 5u);
    EXPECT_EQ(section.rows[0].label, "Mode");
    EXPECT_EQ(section.rows[1].value, "02:00:00:00:00:01");
    EXPECT_EQ(section.rows[2].label, "NIC 2");
    EXPECT_EQ(section.rows[4].label, "NIC 4");
    EXPECT_FALSE(section.address);

    EXPECT_FALSE(usesOnlyCustomNetworks(vm.config));
    vm.config.primaryNetworkMode = M::vmnet;
    // The extra adapters are removed so that the main one alone decides the two results below.
    vm.config.additionalNICs.clear();
    EXPECT_TRUE(usesOnlyCustomNetworks(vm.config));
    vm.config.primaryNetworkMode = M::bridged;
    EXPECT_FALSE(usesOnlyCustomNetworks(vm.config));
}

// The runner's note on a VM with user networking only shows on its page's
// network card while it runs, and not once it stopped.
TEST_F(VMActionsTest, TheNetworkCardShowsTheRunnersNoteWhileTheVMRuns)
{
    const std::string note = "This VM has no network beyond Corvane's tunnels: there is no /dev/net/tun here, so "
                             "networks carry no packets.";
    auto vm = record(VMRuntimeState::running);
    vm.runnerNetworkNote = note;
    EXPECT_EQ(networkSection(*library, vm).note, std::optional<std::string>(note));
    vm.state = VMRuntimeState::stopped;
    EXPECT_FALSE(networkSection(*library, vm).note);
    vm.state = VMRuntimeState::running;
    vm.runnerNetworkNote.reset();
    EXPECT_FALSE(networkSection(*library, vm).note);
}

TEST(Snapshots, TheThreeNewestStableShowAllAndTheTakeRule)
{
    auto vm = record(VMRuntimeState::stopped);
    EXPECT_FALSE(showAllSnapshotsTitle(vm));
    // "two" and "three" share time 30 and must keep their stored order, which needs a stable sort.
    // "four" at 20 takes the third place, leaving out "one" at 10 and "five" at 5. The title
    // counts all five, not the three shown.
    vm.snapshots = {snapshot("one", 10), snapshot("two", 30), snapshot("three", 30), snapshot("four", 20),
                    snapshot("five", 5, true)};
    std::vector<std::string> names;
    for (const auto& s : recentSnapshots(vm)) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"two", "three", "four"}));
    EXPECT_EQ(showAllSnapshotsTitle(vm), "Show All (5)");
    for (const auto state : {VMRuntimeState::stopped, VMRuntimeState::running})
        EXPECT_TRUE(takeSnapshotEnabled(state));
    for (const auto state : {VMRuntimeState::paused, VMRuntimeState::suspended, VMRuntimeState::starting})
        EXPECT_FALSE(takeSnapshotEnabled(state));
}

TEST(LiveCard, TilesBeforeAndAfterMeasurement)
{
    auto vm = record(VMRuntimeState::stopped);
    OverviewState state;
    auto tiles = liveStatTiles(vm, state);
    ASSERT_EQ(tiles.size(), 4u);
    for (const auto& tile : tiles) {
        EXPECT_EQ(tile.detail, "VM not running");
        EXPECT_FALSE(tile.value);
        EXPECT_TRUE(tile.dimmed);
    }
    // The third tile, for the GPU, has no history to draw, so code that reads this pointer must
    // allow for null.
    EXPECT_EQ(tiles[2].history, nullptr);

    vm.state = VMRuntimeState::running;
    // Running but not yet measured: the tiles explain what the figure will refer to, taken from
    // the record, while the statistics are still empty.
    tiles = liveStatTiles(vm, state);
    EXPECT_EQ(tiles[0].detail, "of 4 vCPU");
    EXPECT_EQ(tiles[1].detail, "8 GB allocated");
    EXPECT_EQ(tiles[2].detail, "host GPU (all processes)");
    EXPECT_EQ(tiles[3].detail, "no attributable host interface (guest has not sent traffic yet)");
    vm.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    EXPECT_EQ(liveStatTiles(vm, state)[3].detail, "per-VM traffic isn't measurable on custom networks");

    // Red begins above 90, so exactly 90 stays normal. The text is rounded, 90.6 to "91%", but the
    // bar's fraction is not. At 250 the text keeps the real figure while the fraction stops at 1,
    // so the bar cannot run past its end.
    const struct {
        double percent;
        const char* text;
        bool red;
        double fraction;
    } cpu[] = {{90, "90%", false, 0.9}, {90.6, "91%", true, 0.906}, {250, "250%", true, 1}};
    for (const auto& c : cpu) {
        state.stats.cpuPercentOfAllocated = c.percent;
        const auto tile = liveStatTiles(vm, state)[0];
        EXPECT_EQ(tile.value, c.text);
        EXPECT_EQ(tile.red, c.red) << c.percent;
        EXPECT_DOUBLE_EQ(tile.fraction, c.fraction);
    }
    // Just the receiving rate is set. 2048.7 bytes show as 2 KB, and the missing sending rate
    // shows as zero.
    state.stats.networkRXPerSecond = 2048.7;
    state.stats.networkInterfaces = {"bridge100", "vmenet0"};
    state.stats.networkIsBridgeWide = true;
    tiles = liveStatTiles(vm, state);
    EXPECT_EQ(tiles[3].value, "\u2193 2 KB/s  \u2191 0 KB/s");
    EXPECT_EQ(tiles[3].detail, "bridge100, vmenet0 (bridge-wide)");
}

TEST(LiveCard, StorageTileSegmentsAndCapacity)
{
    VMConfig config;
    config.diskSizeGB = 100;
    DiskAttachment big;
    big.sizeGB = 20000;
    config.additionalDisks = {big};
    // The extra disk asks for 20000 GB and is counted as 16384, so one oversized entry is capped
    // before the sum.
    EXPECT_EQ(provisionedDiskBytes(config), (100ll + 16384) << 30);
    config.additionalDisks.clear();

    LiveStats stats;
    stats.savedStateBytes = 2ll << 30;
    // Disk sizes are not known yet, so there is no value and no segment, but the total already
    // includes the 2 GB of saved state.
    auto tile = storageTile(config, stats);
    EXPECT_FALSE(tile.value);
    EXPECT_TRUE(tile.segments.empty());
    EXPECT_EQ(tile.total, 2ll << 30);
    EXPECT_EQ(tile.capacity, 100ll << 30);

    StorageEntry::Sizes sizes;
    sizes.allocatedBytes = 1ll << 30;
    // Snapshots take more than the disk's whole allocation, so the disk's own part, 1 GB less 3
    // GB, stops at zero instead of going negative. The value is then 0 + 2 + 3 = 5 GB. The figure
    // in brackets is the snapshots' private size.
    sizes.snapshotAllocatedBytes = 3ll << 30;
    sizes.snapshotPrivateBytes = 512ll << 20;
    stats.disk = sizes;
    tile = storageTile(config, stats);
    ASSERT_EQ(tile.segments.size(), 3u);
    EXPECT_EQ(tile.segments[0], (StorageSegmentContent{"Disk", 0, ui::NamedColour::accent, "0 MB / 100 GB"}));
    EXPECT_EQ(tile.segments[1].label, "Saved state");
    EXPECT_EQ(tile.segments[2].valueText, "3 GB (512 MB)");
    EXPECT_EQ(tile.value, "5 GB");

    stats.savedStateBytes = 0;
    sizes.snapshotAllocatedBytes = 0;
    stats.disk = sizes;
    // Empty saved state and snapshots lose their segments, while Disk stays even at zero.
    EXPECT_EQ(storageTile(config, stats).segments.size(), 1u);
    EXPECT_EQ(runnerLogSource(idOf(kVM)), std::string("{\"runner\":{\"_0\":\"") + kVM + "\"}}");
}

TEST(Balloon, FloorGiBTextParseClampAndRound)
{
    EXPECT_EQ(balloonFloorMB(OSKind::macOS, 8192), 4096u);
    EXPECT_EQ(balloonFloorMB(OSKind::linux, 8192), 2048u);
    // The floor never exceeds the VM's own memory. A quarter, which fits the 8192 MB case, would
    // be 128 MB here, but the result is the full 512.
    EXPECT_EQ(balloonFloorMB(OSKind::linux, 512), 512u);
    EXPECT_EQ(gibText(8192), "8");
    EXPECT_EQ(gibText(2560), "2.5");
    // 1000 / 1024 is about 0.98, which rounds to a plain "1" with no decimal.
    EXPECT_EQ(gibText(1000), "1");
    EXPECT_EQ(gibText(3584), "3.5");

    auto vm = record(VMRuntimeState::running);
    EXPECT_FALSE(parsedBalloonTargetMB("3", vm));
    vm.config.memoryBallooning = true;
    // Input is in GiB and the result in MB: 3 becomes 3 * 1024 = 3072. Numbers out of range are
    // moved into it, so 100 gives 8192 and 1 gives the floor of 2048. Blanks around a number are
    // ignored. A comma, a unit, zero, a negative or "nan" gives no target at all, so a mistyped
    // text is never sent as a limit.
    const struct {
        const char* text;
        std::optional<std::uint64_t> target;
    } cases[] = {
        {"3", 3072},   {"100", 8192},  {" 2.5\n", 2560}, {"2,5", std::nullopt}, {"2GB", std::nullopt},
        {"", std::nullopt}, {"0", std::nullopt}, {"-1", std::nullopt}, {"nan", std::nullopt},
        {"1.0004", 2048}, {"1", 2048},
    };
    for (const auto& c : cases) EXPECT_EQ(parsedBalloonTargetMB(c.text, vm), c.target) << c.text;
    vm.config.memoryMB = 1u << 16;
    // With 4096 MB the floor is low enough for rounding to show: 1.0004 * 1024 is 1024.41 and
    // gives 1024, while 1.0005 * 1024 is 1024.51 and gives 1025.
    EXPECT_EQ(parsedBalloonTargetMB("1.0004", (vm.config.memoryMB = 4096, vm.config.os = OSKind::linux, vm)), 1024u);
    EXPECT_EQ(parsedBalloonTargetMB("1.0005", vm), 1025u);
    vm.state = VMRuntimeState::suspended;
    EXPECT_FALSE(parsedBalloonTargetMB("3", vm));

    auto mac = record(VMRuntimeState::running, OSKind::macOS);
    EXPECT_EQ(balloonHint(mac, std::nullopt), "How much memory the guest may use right now: 4 to 8 GiB.");
    EXPECT_EQ(balloonHint(mac, 6144), "How much memory the guest may use right now: 4 to 8 GiB. Now 6 GiB.");
    EXPECT_EQ(balloonConfirmTitle("Debian", 3584), "Leave \u201CDebian\u201D with 3.5 GiB?");
    EXPECT_EQ(balloonConfirmTitle("Debian", 4096), "Leave \u201CDebian\u201D with 4 GiB?");
    EXPECT_EQ(balloonConfirmTitle("Debian", 1000), "Leave \u201CDebian\u201D with 1 GiB?");
    EXPECT_EQ(balloonConfirmMessage(8192),
              "That takes back more than half of its 8 GiB. Programs in the guest that need more may slow down or be "
              "closed.");
}

TEST_F(VMActionsTest, BalloonAsksBelowHalfAndSendsFromHalfUp)
{
    auto vm = *library->record(idOf(kVM));
    vm.config.memoryMB = 8192;
    vm.config.memoryBallooning = true;
    auto state = std::make_shared<OverviewState>();
    // 3 GiB is 3072 MB, below half of 8192, so the target is parked for the user to confirm and
    // nothing is sent.
    state->balloonTargetGiB = "3";
    applyBalloonTarget(*library, vm, state);
    EXPECT_EQ(state->pendingBalloonTargetMB, 3072u);
    EXPECT_TRUE(service.received("setMemoryBalloonTarget").empty());

    service.answer("setMemoryBalloonTarget", Answer::raw(encodeResponse(CorvaneResponse::success(
                                                 Bytes(std::string(
                                                     R"({"state": "running", "runnerResponse": {"ok": true, "result": {"balloon": {"targetMemoryMB": 6144}}}})"))))));
    // Cleared so that the check below shows the second call did not park a target. 6 GiB is above
    // the half of 4096 MB and goes out at once.
    state->pendingBalloonTargetMB.reset();
    state->balloonTargetGiB = "6";
    applyBalloonTarget(*library, vm, state);
    EXPECT_FALSE(state->pendingBalloonTargetMB);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !service.received("setMemoryBalloonTarget").empty(); }, 5s));
    EXPECT_NE(service.received("setMemoryBalloonTarget")[0].arguments.dump().find("6144"), std::string::npos);
    // The reply's figure reaches the card; until it has, the request is in
    // flight and its continuation needs the library this test ends.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return state->currentBalloonTargetMB.has_value(); }, 5s));
    EXPECT_EQ(*state->currentBalloonTargetMB, 6144u);
    EXPECT_EQ(state->balloonTargetGiB, "6");
}

TEST(USB, KindAndUuidFromLooseJSON)
{
    VMLibrary::USBDevice device;
    EXPECT_EQ(usbDeviceRow(device).kind, "USB Device");
    EXPECT_FALSE(usbDeviceRow(device).uuid);
    // A kind of the wrong type is treated like a missing one and gets the general name, while the
    // uuid beside it is still read.
    device["kind"] = JSONValue::makeInt(3);
    device["uuid"] = JSONValue::makeString("D1");
    EXPECT_EQ(usbDeviceRow(device).kind, "USB Device");
    EXPECT_EQ(usbDeviceRow(device).uuid, "D1");
    device["kind"] = JSONValue::makeString("Mass Storage");
    EXPECT_EQ(usbDeviceRow(device).kind, "Mass Storage");
    VMConfig config;
    config.guestTools.allowRuntimeUSBAttach = false;
    EXPECT_FALSE(usbAttachEnabled(config));
}

TEST(Copy, TheMarkMovesAndEachLastsItsOwnTime)
{
    // The marks are timed by this clock, which moves when the test says so. The short main loop
    // runs between steps let waiting work happen before and after each move.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    auto state = std::make_shared<OverviewState>();
    copyValue(state, "10.0.0.2");
    EXPECT_EQ(pasteboard::Pasteboard::general().string(), "10.0.0.2");
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    clock->advance(std::chrono::milliseconds(1000));
    copyValue(state, "fe80::1");
    EXPECT_EQ(state->copiedValue, "fe80::1");
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    // Now 1600 ms after the first copy but 600 ms after the second. The first copy's timer must
    // not clear the mark that has since moved to the second value.
    clock->advance(std::chrono::milliseconds(600));
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    EXPECT_EQ(state->copiedValue, "fe80::1");
    // The second mark is now 1600 ms old and has to go, so a mark lasts longer than 600 ms and no
    // longer than 1600.
    clock->advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !state->copiedValue; }, 5s));
}

}  // namespace
}  // namespace corvane::app
