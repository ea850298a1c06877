/*
 * Runs VMLibrary against an environment made of recording hooks, so a network refresh needs
 * neither host tools nor guests. The hooks append a line to calls in the order the library awaits
 * them, and an observer appends each notified field to changes; the tests compare both lists
 * whole, so a missing, extra or misplaced step fails. The fixture builds the library anew for each
 * test. The later tests use the same library for the refresh depth, the count of VMs on a network
 * and the firewall statuses, which need no refresh.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Field = VMLibrary::Field;
using runtime::VMRuntimeState;

// The random ID matters: the guest information hook gets only an ID and finds the record's name by
// it.
LibraryRecord recordIn(VMRuntimeState state, std::string name)
{
    LibraryRecord record;
    record.config.id = UUID::random();
    record.config.name = std::move(name);
    record.state = state;
    return record;
}

// The library holds a pointer to defaults, so defaults is declared first: members end in reverse
// order, and the library goes before it.
struct NetworkSnapshotTest : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.network-snapshot-test"};
    std::unique_ptr<VMLibrary> library;
    std::vector<std::string> calls;
    std::vector<Field> changes;
    // Differs from the capturedAt of the canned snapshot, so a test can tell that
    // lastNetworkSnapshotAt comes from the now hook and not from the snapshot.
    Date clock = Date::fromSecondsSince1970(1'800'000'000);

    NetworkSnapshotTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.now = [this] { return clock; };
        // Captures nothing, since the refresh hands it to dispatch::runBlocking; it shares no
        // state with the fixture.
        environment.captureNetworkSnapshot = [] {
            HostNetworkSnapshot snapshot;
            snapshot.interfaces = HostNetworkSnapshot::parseIfconfig("bridge100: flags=8863<UP> mtu 1500\n");
            snapshot.capturedAt = Date::fromSecondsSince1970(1'700'000'000);
            return snapshot;
        };
        // Captures the fixture and not the library, which is still null here and is made only
        // after the environment is filled.
        environment.refreshGuestInfo = [this](UUID id) -> asio::awaitable<void> {
            for (const auto& record : library->records())
                if (record.id() == id) calls.push_back("guestInfo " + record.config.name);
            co_return;
        };
        environment.rememberFirewallSubnets = [this] { calls.push_back("remember"); };
        environment.refreshFirewallStatus = [this](bool enforce) -> asio::awaitable<void> {
            // Writes the flag into the entry: a refresh passes false and must leave "firewall", so
            // passing true would fail the comparisons.
            calls.push_back(enforce ? "firewall enforce" : "firewall");
            co_return;
        };
        library = std::make_unique<VMLibrary>(std::move(environment));
        // Added after construction, so changes holds nothing the constructor might have notified.
        library->observers().add([this](Field field) { changes.push_back(field); });
    }
    // Clears the stored domain so that no test leaves settings behind for the next one.
    ~NetworkSnapshotTest() override { defaults.removeDomain(); }

    void refresh() { dispatch::runUntilReady(library->refreshNetworkSnapshot(), 20s); }
};

TEST_F(NetworkSnapshotTest, WithoutALiveVMTheSnapshotIsStoredAndTheFirewallStillAsked)
{
    EXPECT_TRUE(library->networkSnapshot().interfaces.empty());
    EXPECT_EQ(library->lastNetworkSnapshotAt, std::nullopt);
    library->setRecords({recordIn(VMRuntimeState::stopped, "off")});
    // Drops what setRecords notified; only the refreshes count below.
    changes.clear();
    refresh();
    ASSERT_EQ(library->networkSnapshot().interfaces.size(), 1u);
    EXPECT_EQ(library->networkSnapshot().interfaces[0].bsdName, "bridge100");
    EXPECT_EQ(library->lastNetworkSnapshotAt, clock);
    // The stopped VM gets no guestInfo entry, yet both firewall hooks run: they stand after the
    // loop over the records and don't depend on it.
    EXPECT_EQ(calls, (std::vector<std::string>{"remember", "firewall"}));
    // Every capture notifies, also an equal one.
    refresh();
    // Two refreshes, two entries. lastNetworkSnapshotAt is assigned without a notification, so it
    // adds none.
    EXPECT_EQ(changes, (std::vector<Field>{Field::networkSnapshot, Field::networkSnapshot}));
}

TEST_F(NetworkSnapshotTest, OnlyLiveVMsAreAskedForTheirGuestInformationInOrder)
{
    struct Case {
        VMRuntimeState state;
        bool live;
    };
    // Suspending is not live although stopping and pausing are; installing and error are not live
    // either.
    const Case cases[] = {
        {VMRuntimeState::stopped, false},    {VMRuntimeState::starting, true},  {VMRuntimeState::running, true},
        {VMRuntimeState::pausing, true},     {VMRuntimeState::paused, true},    {VMRuntimeState::resuming, true},
        {VMRuntimeState::restoring, true},   {VMRuntimeState::stopping, true},  {VMRuntimeState::snapshotting, true},
        {VMRuntimeState::reverting, true},   {VMRuntimeState::unresponsive, true}, {VMRuntimeState::suspending, false},
        {VMRuntimeState::suspended, false},  {VMRuntimeState::installing, false}, {VMRuntimeState::error, false},
    };
    std::vector<LibraryRecord> records;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string name(enumName(c.state));
        records.push_back(recordIn(c.state, name));
        EXPECT_EQ(VMLibrary::isLiveRunState(c.state), c.live) << name;
        // Built from the table's flag and not from isLiveRunState, so a changed rule can't alter
        // the expectation along with the result.
        if (c.live) expected.push_back("guestInfo " + name);
    }
    library->setRecords(records);
    refresh();
    // Once each after the last VM, however many are live: ten guestInfo entries, then these two.
    expected.push_back("remember");
    expected.push_back("firewall");
    EXPECT_EQ(calls, expected);
}

TEST_F(NetworkSnapshotTest, TheLoadBracketNeverGoesBelowZero)
{
    // An end without a begin must leave 0. Were the depth to drop to -1, the two begins and one
    // end that follow would give 0 instead of 1.
    library->endLibraryRefresh();
    EXPECT_EQ(library->libraryRefreshDepth(), 0);
    EXPECT_FALSE(library->isRefreshingLibrary());
    library->beginLibraryRefresh();
    library->beginLibraryRefresh();
    library->endLibraryRefresh();
    EXPECT_EQ(library->libraryRefreshDepth(), 1);
    EXPECT_TRUE(library->isRefreshingLibrary());
    library->endLibraryRefresh();
    EXPECT_EQ(library->libraryRefreshDepth(), 0);
    EXPECT_FALSE(library->isRefreshingLibrary());
}

TEST_F(NetworkSnapshotTest, VMsOnANetworkCountOnceEach)
{
    const UUID network = UUID::random();
    const UUID other = UUID::random();
    // Matches the network three times, by its primary and two additional NICs, and still counts as
    // one VM.
    auto both = recordIn(VMRuntimeState::running, "both");
    both.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    both.config.primaryNetworkID = network;
    NICConfig extra;
    extra.mode = NICConfig::Mode::vmnet;
    extra.networkID = network;
    both.config.additionalNICs = {extra, extra};
    auto additional = recordIn(VMRuntimeState::stopped, "additional");
    additional.config.additionalNICs = {extra};
    // Carries the network's ID but in NAT mode, so the ID alone must not make it count.
    auto natWithID = recordIn(VMRuntimeState::stopped, "nat");
    natWithID.config.primaryNetworkMode = NICConfig::Mode::nat;
    natWithID.config.primaryNetworkID = network;
    auto elsewhere = recordIn(VMRuntimeState::stopped, "elsewhere");
    elsewhere.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    elsewhere.config.primaryNetworkID = other;
    library->setRecords({both, additional, natWithID, elsewhere});
    // The VMs named "both" and "additional"; the second is on the network only through an
    // additional NIC.
    EXPECT_EQ(library->countRecordsUsingNetwork(network), 2);
    EXPECT_EQ(library->countRecordsUsingNetwork(other), 1);
    EXPECT_EQ(library->countRecordsUsingNetwork(UUID::random()), 0);
}

TEST_F(NetworkSnapshotTest, FirewallStatusesNotifyOnlyWhenTheyDiffer)
{
    FirewallNetworkStatus status;
    status.networkID = UUID::random().string();
    status.name = "Lab";
    // The map is keyed by the UUID whose string form the status holds; parsing can be dereferenced
    // because the string came from a UUID.
    std::map<UUID, FirewallNetworkStatus> statuses{{*UUID::parse(status.networkID), status}};
    library->setFirewallStatuses(statuses);
    library->setFirewallStatuses(statuses);
    // The second, equal map returns before it is stored, so one entry remains.
    EXPECT_EQ(changes, (std::vector<Field>{Field::firewallStatuses}));
    EXPECT_EQ(library->firewallStatuses(), statuses);
}

}  // namespace
}  // namespace corvane::app
