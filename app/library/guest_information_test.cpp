/*
 * Checks how guest reports become library entries, how an address is found for a VM, and what the
 * guest tools and installation actions send or save. A test seeds entries with setGuestNetworks()
 * or scripts the service's reply, runs the coroutine, and then looks at the entry, the recorded
 * changes and the requests sent. Where notifications are counted after seeding, the list of
 * changes is cleared in between, so that just the step under test counts.
 */
#include "app/library/copies_test_fixture.h"
#include "protocol/payloads/guest_payloads.h"

namespace corvane::app {
namespace {

using namespace copies_testing;
using Field = VMLibrary::Field;

// The run states come from the records the fixture serves, not from these ids. The parse results
// are dereferenced unchecked, so the texts have to stay valid UUIDs.
const UUID kRunning = *UUID::parse("AAAAAAAA-1111-2222-3333-444444444444");
const UUID kSuspended = *UUID::parse("BBBBBBBB-1111-2222-3333-444444444444");
const UUID kStopped = *UUID::parse("CCCCCCCC-1111-2222-3333-444444444444");

// Every interface is called "eth0", so tests tell them apart by MAC address and addresses. IPv4
// addresses are paired with 24 and IPv6 addresses with 64.
GuestNICPayload nic(std::string mac, std::vector<std::string> ipv4, std::vector<std::string> ipv6 = {})
{
    GuestNICPayload value;
    value.name = "eth0";
    value.macAddress = std::move(mac);
    for (auto& address : ipv4) value.ipv4.push_back({std::move(address), 24});
    for (auto& address : ipv6) value.ipv6.push_back({std::move(address), 64});
    return value;
}

// live sets both the flag and the state text. The id is that of kRunning even when a test files
// the report under another VM, which works because the library looks entries up by the key of the
// map.
VMGuestNetworkPayload report(bool live, std::optional<bool> tools, std::vector<GuestNICPayload> nics,
                             std::optional<std::string> build = std::nullopt, std::optional<bool> outdated = {})
{
    VMGuestNetworkPayload value;
    value.vmID = kRunning.string();
    value.vmName = "Debian";
    value.state = live ? "running" : "stopped";
    value.live = live;
    value.toolsConnected = tools;
    value.nics = std::move(nics);
    value.agentBuild = std::move(build);
    value.agentOutdated = outdated;
    return value;
}

struct GuestInformationTest : CopiesTest {
    GuestInformationTest()
    {
        auto running = listed(kRunning, "Debian", false, "running");
        // Capitals on purpose of the lookup: the reports below use small letters, so an address is
        // found for this VM only if both sides are normalized.
        running.config.macAddress = "52:54:00:AB:CD:0E";
        auto stopped = listed(kStopped, "Alpine");
        // Both switches start off, so the test of a stopped VM can see them turned on.
        stopped.config.guestTools.enabled = false;
        stopped.config.guestTools.attachInstallerOnBoot = false;
        serve({running, listed(kSuspended, "Fedora", false, "suspended"), stopped});
        changes.clear();
    }
    void reply(const VMGuestNetworkPayload& value) { service.answer("guestInfo", Answer::payload(value)); }
    void ask() { run(library->guestInfo(kRunning)); }
};

TEST_F(GuestInformationTest, AVMThatIsNotLiveLosesItsEntryAndSendsNothing)
{
    library->setGuestNetworks({{kSuspended, report(true, true, {nic("52:54:00:00:00:01", {"192.168.64.9"})})}});
    changes.clear();
    // A suspended VM counts as not live, so its entry is erased before any request is made.
    run(library->guestInfo(kSuspended));
    EXPECT_FALSE(library->guestNetwork(kSuspended));
    EXPECT_EQ(count(Field::guestNetworks), 1u);
    // Without an entry it is still one change.
    run(library->guestInfo(kSuspended));
    run(library->guestInfo(UUID::random()));
    // Three calls give three changes: one with an entry, one without, and one for an id the
    // library doesn't know.
    EXPECT_EQ(count(Field::guestNetworks), 3u);
    EXPECT_TRUE(sent("guestInfo").empty());
    EXPECT_FALSE(library->guestIPAddress(*library->record(kSuspended)));
}

TEST_F(GuestInformationTest, ALiveReplyIsStoredOnceAndAnEqualOneNotifiesNobody)
{
    reply(report(true, true, {nic("52:54:00:ab:cd:0e", {"192.168.64.5"})}, std::string("1.4")));
    ask();
    EXPECT_EQ(sent("guestInfo").at(0).arguments, (Json{{"selector", kRunning.string()}}));
    EXPECT_EQ(sent("guestInfo").at(0).timeout, 15.0);
    ASSERT_TRUE(library->guestNetwork(kRunning));
    EXPECT_EQ(count(Field::guestNetworks), 1u);
    // The same reply compares equal to the entry, so it is not stored again and the count stays at
    // one.
    ask();
    EXPECT_EQ(count(Field::guestNetworks), 1u);
    EXPECT_EQ(library->guestIPAddress(*library->record(kRunning)), "192.168.64.5");
}

TEST_F(GuestInformationTest, AReplyNotLiveWithToolsDisconnectedKeepsOnlyAddresses)
{
    library->setGuestNetworks({{kRunning, report(true, true, {nic("52:54:00:ab:cd:0e", {"192.168.64.5"})})}});
    reply(report(false, false, {nic("52:54:00:ab:cd:0e", {})}));
    ask();
    EXPECT_FALSE(library->guestNetwork(kRunning));

    // A single IPv6 address is enough for a disconnected reply to be kept.
    const auto ipv6Only = report(false, false, {nic("52:54:00:ab:cd:0e", {}, {"fe80::1"})});
    reply(ipv6Only);
    ask();
    EXPECT_EQ(library->guestNetwork(kRunning), ipv6Only);
}

TEST_F(GuestInformationTest, ToolsBackWithoutAReportKeepTheKnownInterfaces)
{
    // The outdated flag equals that of the coming reply, so it is the change of the tools flag
    // from false to true that causes the merge.
    const auto known = report(true, false, {nic("52:54:00:ab:cd:0e", {"192.168.64.5"})}, std::string("1.3"), false);
    library->setGuestNetworks({{kRunning, known}});
    changes.clear();
    reply(report(false, true, {}, std::string("1.4"), false));
    ask();
    auto expected = known;
    expected.toolsConnected = true;
    expected.agentBuild = "1.4";
    expected.agentOutdated = false;
    EXPECT_EQ(library->guestNetwork(kRunning), expected);
    EXPECT_EQ(count(Field::guestNetworks), 1u);

    // Connected already with the same outdated flag: another build changes nothing.
    reply(report(false, true, {}, std::string("1.5"), false));
    ask();
    EXPECT_EQ(library->guestNetwork(kRunning), expected);
    EXPECT_EQ(count(Field::guestNetworks), 1u);

    // Without a stored entry the reply is stored; without a tools flag nothing changes.
    library->setGuestNetworks({});
    // The outdated flag is left unset here, and with no entry to merge into, the reply is stored
    // whole.
    const auto bare = report(false, true, {}, std::string("1.5"));
    reply(bare);
    ask();
    EXPECT_EQ(library->guestNetwork(kRunning), bare);
    changes.clear();
    reply(report(false, std::nullopt, {}));
    ask();
    EXPECT_EQ(library->guestNetwork(kRunning), bare);
    EXPECT_EQ(count(Field::guestNetworks), 0u);
}

TEST_F(GuestInformationTest, FailuresAreSilentAndLeaveTheEntry)
{
    const auto known = report(true, true, {nic("52:54:00:ab:cd:0e", {"192.168.64.5"})});
    library->setGuestNetworks({{kRunning, known}});
    // The answers fail in different ways; {"ok":true}, for example, reports success but brings no
    // result to decode. guestInfo() treats them alike, without an error for the user.
    for (const auto& answer : {Answer::failure("No agent."), Answer::response(CorvaneResponse{}),
                               Answer::raw(R"({"ok":true})"), Answer::closing()}) {
        service.answer("guestInfo", answer);
        ask();
        EXPECT_EQ(library->guestNetwork(kRunning), known);
        EXPECT_FALSE(library->currentError());
    }
}

TEST_F(GuestInformationTest, MACTextsMatchWhateverTheirCaseAndSpaces)
{
    library->setGuestNetworks({{kRunning, report(true, true, {nic("52:54:00:AB:CD:0E", {"192.168.64.5"})})}});
    // The last text drops leading zeros: "0" is read as "00" and "e" as "0e", which gives
    // 52:54:00:ab:cd:0e again.
    for (const char* mac : {"52:54:00:ab:cd:0e", "  52:54:00:Ab:cD:0e\t", "52:54:0:ab:cd:e"}) {
        SCOPED_TRACE(mac);
        const auto found = library->guestNetworkEntry(mac);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ipv4.at(0).address, "192.168.64.5");
    }
    EXPECT_FALSE(library->guestNetworkEntry("52:54:00:ab:cd:0f"));
}

TEST_F(GuestInformationTest, AnIPv6OnlyGuestIsShownByTheHostInventoryOrNotAtAll)
{
    library->setGuestNetworks({{kRunning, report(true, true, {nic("52:54:00:ab:cd:0e", {}, {"fe80::5"})})}});
    const auto running = *library->record(kRunning);
    EXPECT_FALSE(library->guestIPAddress(running));
    // The key is in small letters because guestIPAddress() normalizes the record's MAC address,
    // written in capitals, before it asks the host.
    hostAddresses["52:54:00:ab:cd:0e"] = "192.168.64.77";
    EXPECT_EQ(library->guestIPAddress(running), "192.168.64.77");
}

TEST_F(GuestInformationTest, GuestToolsForAStoppedVMAreSwitchedOnForTheNextBoot)
{
    run(library->attachGuestTools(kStopped));
    // An assertion that stops the test, since the next lines read saved[0].
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, kStopped);
    EXPECT_TRUE(saved[0].guestTools.enabled);
    EXPECT_TRUE(saved[0].guestTools.attachInstallerOnBoot);
    EXPECT_TRUE(sent("attachAgentImage").empty());
    EXPECT_FALSE(library->currentError());
}

TEST_F(GuestInformationTest, ARunningVMThatForbidsRuntimeAttachIsRefusedHere)
{
    auto running = listed(kRunning, "Debian", false, "running");
    running.config.guestTools.allowRuntimeUSBAttach = false;
    serve({running});
    run(library->attachGuestTools(kRunning));
    // The whole message is compared, so a change of its wording has to be made here as well.
    EXPECT_EQ(library->currentError(),
              "Runtime guest tools attach is disabled for this VM. The agent image will be available on next boot.");
    EXPECT_TRUE(sent("attachAgentImage").empty());
    EXPECT_TRUE(saved.empty());
}

TEST_F(GuestInformationTest, ARunningVMGetsTheDiscAtOnce)
{
    run(library->attachGuestTools(kRunning));
    EXPECT_EQ(sent("attachAgentImage").size(), 1u);
    EXPECT_FALSE(library->currentError());
    // The stopped VM is accepted because installMacOS() asks only for a known record. The path is
    // passed on as text.
    run(library->installMacOS(kStopped, "/Users/test/UniversalMac.ipsw"));
    EXPECT_EQ(sent("installMacOS").size(), 1u);
    EXPECT_FALSE(library->currentError());
    EXPECT_TRUE(library->activeOperations().empty());
}

}  // namespace
}  // namespace corvane::app
