/*
 * Feeds hand-built service events into a VMLibrary and checks what becomes of its records, its
 * running operations and the callbacks it was given. The fixture builds the library with two
 * stopped VMs and an environment whose callbacks mostly just note that they were called. An event
 * goes in through applyServiceEvent, and its effect is read back from the VM's record, from those
 * notes or from the observer's list of changed fields. Delayed work waits in a list until a test
 * runs it by hand. Order matters within a test: a state event numbered below the last one applied
 * to its VM is dropped.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/operation_progress.h"
#include "app/library/task_center.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/service_event.h"

namespace corvane::app {
namespace {

using Field = VMLibrary::Field;
using runtime::VMRuntimeState;

// The VM most tests drive. The upper-case letters matter: the transfer test sends the same id in
// lower case and expects that event to be dropped.
const char* const kVM = "AAAAAAAA-1111-2222-3333-444444444444";
// The second VM, there to show that an event for the first leaves other records alone. It keeps a
// default configuration apart from its id.
const char* const kOther = "BBBBBBBB-1111-2222-3333-444444444444";

struct EventsFixture : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.events-test"};
    // Each entry is a delay in seconds and the work to run after it. Nothing here runs by itself,
    // so a test can check the delay first and then call the work.
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    int stateRefreshes = 0;
    // One entry per reload, in call order, holding the flag that says whether snapshots are to be
    // read too.
    std::vector<bool> reloads;
    std::vector<UUID> startChecks, snapshotRefreshes, bootFlags;
    int firewallRefreshes = 0;
    std::vector<std::optional<UUID>> networkChanges;
    std::vector<DurableOperationRecord> notified;
    // The fields the library's observers were told of, in order. Tests clear it just before the
    // step they check, so that earlier steps don't count.
    std::vector<Field> changes;
    // Declared last so that it is destroyed first: its callbacks and its observer point into the
    // members above, which must still be alive then.
    std::unique_ptr<VMLibrary> library;

    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // Keeps the work instead of starting a timer, so tests neither wait nor depend on the
        // speed of the machine.
        environment.after = [this](double seconds, std::function<void()> work) {
            scheduled.emplace_back(seconds, std::move(work));
        };
        environment.refreshVMStates = [this] { ++stateRefreshes; };
        environment.reloadLibrary = [this](bool snapshots) { reloads.push_back(snapshots); };
        environment.checkStart = [this](const UUID& id) { startChecks.push_back(id); };
        environment.refreshSnapshots = [this](const UUID& id) { snapshotRefreshes.push_back(id); };
        environment.markBootedOnce = [this](const UUID& id) { bootFlags.push_back(id); };
        environment.refreshFirewallStatuses = [this] { ++firewallRefreshes; };
        environment.networksChanged = [this](std::optional<UUID> id) { networkChanges.push_back(id); };
        environment.notifyTaskFinished = [this](const DurableOperationRecord& r) { notified.push_back(r); };
        // A fixed clock, later than the timestamps the events below carry.
        environment.now = [] { return Date::fromMillisecondsSince1970(1'800'000'000'000); };
        library = std::make_unique<VMLibrary>(std::move(environment));
        LibraryRecord vm;
        vm.config.id = *UUID::parse(kVM);
        vm.config.name = "Debian";
        LibraryRecord other;
        other.config.id = *UUID::parse(kOther);
        library->setRecords({vm, other});
        // Added after setRecords, so the first load isn't in the list and a test starts with no
        // changes noted.
        library->observers().add([this](Field f) { changes.push_back(f); });
    }
    // Removes what the library may have stored under this test domain, so that no test starts with
    // the settings of the one before.
    void TearDown() override { defaults.removeDomain(); }

    // Builds an event that names no runner. The state is passed on as raw text, so a test can send
    // a misspelt one, and a sequence of nullopt stands for an event without a number.
    static ServiceEvent stateEvent(const char* vm, const char* state, std::optional<std::uint64_t> sequence)
    {
        ServiceEvent event;
        event.kind = "vmStateChanged";
        event.vmID = vm;
        event.state = state;
        event.sequence = sequence;
        return event;
    }
    // Reads the record afresh at each call. The VM must be in the library, since the result of the
    // lookup is dereferenced unchecked.
    VMRuntimeState stateOf(const char* vm) { return library->record(*UUID::parse(vm))->state; }
};

// A VM started from the command line: the state events bring its runner, as
// a library load would, and a stop takes it away again.
TEST_F(EventsFixture, AStateEventBringsItsRunnerIntoTheRecordAndAStopTakesItAway)
{
    ServiceEvent running = stateEvent(kVM, "running", 20);
    running.runnerPID = 4242;
    running.runnerStartedAt = "2026-12-19T09:41:07.123Z";
    running.runnerVersion = "1.4.2 (812)";
    library->applyServiceEvent(running);
    // A copy, which later events don't change; it has to be fetched again after each event whose
    // effect is checked through it.
    auto record = *library->record(*UUID::parse(kVM));
    EXPECT_EQ(record.state, VMRuntimeState::running);
    EXPECT_EQ(record.runnerPID, 4242);
    ASSERT_TRUE(record.runnerStartedAt);
    // The start time is accepted with fractions of a second, as here, and without them, as in the
    // restart below. Each form has its own parser to compare with.
    EXPECT_EQ(record.runnerStartedAt->millisecondsSince1970(), parseISO8601Fractional("2026-12-19T09:41:07.123Z")->millisecondsSince1970());
    EXPECT_EQ(record.runnerVersion, "1.4.2 (812)");
    EXPECT_FALSE(library->record(*UUID::parse(kOther))->runnerPID);

    // A live state from a service that doesn't name the runner keeps it.
    library->applyServiceEvent(stateEvent(kVM, "paused", 21));
    EXPECT_EQ(library->record(*UUID::parse(kVM))->runnerPID, 4242);

    // Another runner (a restart from the command line) replaces it.
    ServiceEvent again = stateEvent(kVM, "running", 22);
    // This event gives no version. The runner's fields are replaced as a set, so the old version
    // must go and not end up beside process 5151.
    again.runnerPID = 5151;
    again.runnerStartedAt = "2026-12-19T10:00:00Z";
    library->applyServiceEvent(again);
    record = *library->record(*UUID::parse(kVM));
    EXPECT_EQ(record.runnerPID, 5151);
    ASSERT_TRUE(record.runnerStartedAt);
    EXPECT_EQ(record.runnerStartedAt->millisecondsSince1970(), parseISO8601Plain("2026-12-19T10:00:00Z")->millisecondsSince1970());
    EXPECT_FALSE(record.runnerVersion);

    // Like the paused event, this one names no runner, but a stopped VM has none to keep, so all
    // three fields are cleared.
    library->applyServiceEvent(stateEvent(kVM, "stopped", 23));
    record = *library->record(*UUID::parse(kVM));
    EXPECT_EQ(record.state, VMRuntimeState::stopped);
    EXPECT_FALSE(record.runnerPID);
    EXPECT_FALSE(record.runnerStartedAt);
    EXPECT_FALSE(record.runnerVersion);
}

// The runner's note on why the guest didn't boot comes with the state event
// the runner sends once it noted it (the service carries the record's note),
// goes with the next event of that runner that has none (the guest booted),
// and with the stop.
TEST_F(EventsFixture, TheRunnersBootNoteComesAndGoesWithItsStateEvents)
{
    const std::string note = "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key the "
                             "firmware trusts has signed. Turn Secure Boot off in the virtual machine's settings, or "
                             "install a boot loader signed for Secure Boot, then start it again.";
    ServiceEvent running = stateEvent(kVM, "running", 30);
    running.runnerPID = 4242;
    running.runnerStartedAt = "2026-12-19T09:41:07.123Z";
    library->applyServiceEvent(running);
    EXPECT_FALSE(library->record(*UUID::parse(kVM))->runnerBootNote);
    // Leaves only what the next event causes, so the check for changes can't be met by the first
    // running event.
    changes.clear();

    // The same process and start time as before, so this is news from the same runner. State and
    // runner stay equal and only the note is new.
    ServiceEvent refused = running;
    refused.sequence = 31;
    refused.runnerBootNote = note;
    library->applyServiceEvent(refused);
    EXPECT_EQ(library->record(*UUID::parse(kVM))->runnerBootNote, std::optional<std::string>(note));
    EXPECT_FALSE(changes.empty()) << "the library's observers hear of it: the VM page redraws";
    EXPECT_FALSE(library->record(*UUID::parse(kOther))->runnerBootNote);

    // A live state from a service that doesn't name the runner keeps it.
    library->applyServiceEvent(stateEvent(kVM, "running", 32));
    EXPECT_EQ(library->record(*UUID::parse(kVM))->runnerBootNote, std::optional<std::string>(note));

    // Names the runner but has no note, which clears the note. The event before had no note
    // either, but it named no runner, so its silence said nothing about the boot.
    ServiceEvent booted = running;
    booted.sequence = 33;
    library->applyServiceEvent(booted);
    EXPECT_FALSE(library->record(*UUID::parse(kVM))->runnerBootNote) << "the guest booted";

    // Needs a new number: with its old 31 it would fall below the 33 already applied and be
    // dropped.
    refused.sequence = 34;
    library->applyServiceEvent(refused);
    ASSERT_TRUE(library->record(*UUID::parse(kVM))->runnerBootNote);
    library->applyServiceEvent(stateEvent(kVM, "stopped", 35));
    EXPECT_FALSE(library->record(*UUID::parse(kVM))->runnerBootNote) << "the VM stopped";
}

// The runner of a VM on a custom network records itself in the network list
// as the network's creator: the state event has the library read the list
// again, so the network's State row follows without a reload.
TEST_F(EventsFixture, AStateEventOfAVMOnACustomNetworkReadsTheNetworkListAgain)
{
    // Held to the end of the test, so that both writes of the network list and the library's reads
    // of it happen while it exists.
    corvane::testing::TempHome home;
    CustomNetworkConfig network = CustomNetworkConfig::defaultNetwork();
    CustomNetworkLibrary::writeNetworks({network});
    library->reloadCustomNetworks();
    ASSERT_EQ(library->customNetworks().size(), 1u);
    EXPECT_FALSE(library->customNetworks()[0].serializedByPID);
    // Ties the VM to the network by mode and id. The other VM keeps its default mode, which makes
    // it the counter-example below.
    library->updateRecord(*UUID::parse(kVM), [&](LibraryRecord& r) {
        r.config.primaryNetworkMode = NICConfig::Mode::vmnet;
        r.config.primaryNetworkID = network.id;
    });

    // Changes the written list only. The library still holds the copy it read earlier, without a
    // process, until something makes it read the list again.
    network.serializedByPID = 4242;
    CustomNetworkLibrary::writeNetworks({network});
    // A VM on NAT doesn't touch the list.
    library->applyServiceEvent(stateEvent(kOther, "running", 30));
    EXPECT_FALSE(library->customNetworks()[0].serializedByPID);
    // The event itself carries no runner process, so the 4242 found afterwards can only have come
    // from the list.
    library->applyServiceEvent(stateEvent(kVM, "running", 31));
    ASSERT_EQ(library->customNetworks().size(), 1u);
    EXPECT_EQ(library->customNetworks()[0].serializedByPID, 4242);
}

// With 12 applied, 11 is late and dropped, so the VM stays running and doesn't stop. A second 12
// is not older and passes, which pauses it.
TEST_F(EventsFixture, TheSequenceGuardDropsOlderEventsAndPassesEqualOnes)
{
    library->applyServiceEvent(stateEvent(kVM, "starting", 10));
    library->applyServiceEvent(stateEvent(kVM, "running", 12));
    library->applyServiceEvent(stateEvent(kVM, "stopped", 11));
    EXPECT_EQ(stateOf(kVM), VMRuntimeState::running);
    library->applyServiceEvent(stateEvent(kVM, "paused", 12));
    EXPECT_EQ(stateOf(kVM), VMRuntimeState::paused);
    // An event without a number can't be ordered, so it is applied, and the highest number seen
    // stays at 12.
    library->applyServiceEvent(stateEvent(kVM, "running", std::nullopt));
    EXPECT_EQ(stateOf(kVM), VMRuntimeState::running);
    EXPECT_EQ(library->latestVMStateEventSequence().at(*UUID::parse(kVM)), 12u);
    // Per VM: a low number for another VM is applied.
    library->applyServiceEvent(stateEvent(kOther, "running", 1));
    EXPECT_EQ(stateOf(kOther), VMRuntimeState::running);
}

// Three events leave three separate refreshes waiting; they are not merged into one.
TEST_F(EventsFixture, EachAppliedStateEventRefreshesAllStatesAfterThreeQuartersOfASecond)
{
    library->applyServiceEvent(stateEvent(kVM, "starting", 1));
    library->applyServiceEvent(stateEvent(kVM, "running", 2));
    library->applyServiceEvent(stateEvent(kVM, "stopped", 3));
    ASSERT_EQ(scheduled.size(), 3u);
    for (auto& [delay, work] : scheduled) {
        EXPECT_EQ(delay, 0.75);
        work();
    }
    EXPECT_EQ(stateRefreshes, 3);
}

// State names are matched by exact case, so "Running" is as unusable as a malformed VM id. Both
// ask for a refresh at once, not through the delayed work. Neither leaves a sequence number
// behind, so a later good event isn't measured against 5.
TEST_F(EventsFixture, AnUnusableStateEventReloadsEveryState)
{
    library->applyServiceEvent(stateEvent(kVM, "Running", 5));
    library->applyServiceEvent(stateEvent("not-a-uuid", "running", 5));
    EXPECT_EQ(stateRefreshes, 2);
    EXPECT_EQ(stateOf(kVM), VMRuntimeState::stopped);
    EXPECT_TRUE(library->latestVMStateEventSequence().empty());
}

TEST_F(EventsFixture, ANewServiceInstanceStartsTheOrderingAfresh)
{
    CorvaneServiceStatus status;
    status.isReachable = true;
    status.pid = 100;
    status.startedAt = "2026-12-17T20:00:00.000Z";
    library->setServiceStatus(status);
    library->applyServiceEvent(stateEvent(kVM, "running", 5000));
    // The service restarted with its clock set back: smaller numbers.
    status.pid = 200;
    // The start time goes back by an hour, so a new instance can't be recognised by a later start.
    // Without the fresh ordering, 10 would be dropped as older than 5000 and the VM would stay
    // running.
    status.startedAt = "2026-12-17T19:00:00.000Z";
    library->setServiceStatus(status);
    library->applyServiceEvent(stateEvent(kVM, "stopped", 10));
    EXPECT_EQ(stateOf(kVM), VMRuntimeState::stopped);
}

TEST_F(EventsFixture, ListConfigAndSnapshotEvents)
{
    ServiceEvent list;
    list.kind = "vmListChanged";
    library->applyServiceEvent(list);
    ServiceEvent config;
    config.kind = "vmConfigChanged";
    library->applyServiceEvent(config);
    config.vmID = kVM;
    library->applyServiceEvent(config);
    ServiceEvent snapshots;
    snapshots.kind = "snapshotListChanged";
    snapshots.vmID = kVM;
    library->applyServiceEvent(snapshots);
    snapshots.vmID.reset();
    library->applyServiceEvent(snapshots);
    // In order: the list event reloads with snapshots, the two configuration events without, and
    // the snapshot event that names no VM reloads with them. The snapshot event that names a VM
    // adds no entry, as it refreshes that VM's snapshots alone. Only the configuration event with
    // a VM asks for a start check.
    EXPECT_EQ(reloads, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(startChecks, std::vector<UUID>{*UUID::parse(kVM)});
    EXPECT_EQ(snapshotRefreshes, std::vector<UUID>{*UUID::parse(kVM)});
    ServiceEvent unknown;
    // Differs from a known kind only in case, and is ignored: there are still four reloads.
    unknown.kind = "VMListChanged";
    library->applyServiceEvent(unknown);
    EXPECT_EQ(reloads.size(), 4u);
}

TEST_F(EventsFixture, ThePostInstallPromptComesOnceAfterTheFirstRun)
{
    // Sets up what the prompt needs: a VM that never booted, an installer attached, and a running
    // state for the stop to end.
    library->updateRecord(*UUID::parse(kVM), [](LibraryRecord& r) {
        r.config.hasBootedOnce = false;
        r.config.installerPath = "/isos/debian.iso";
        r.state = VMRuntimeState::running;
    });
    library->setRecordState(*UUID::parse(kVM), VMRuntimeState::stopped);
    ASSERT_TRUE(library->postInstallPrompt());
    EXPECT_EQ(library->postInstallPrompt()->vmName, "Debian");
    EXPECT_EQ(library->postInstallPrompt()->installerPath, "/isos/debian.iso");
    EXPECT_EQ(bootFlags.size(), 1u);

    library->setPostInstallPrompt(std::nullopt);
    // Puts the VM back into a live state, so that the next stop is a real change and the missing
    // prompt isn't due to a repeated state.
    library->updateRecord(*UUID::parse(kVM), [](LibraryRecord& r) { r.state = VMRuntimeState::stopping; });
    library->setRecordState(*UUID::parse(kVM), VMRuntimeState::stopped);
    EXPECT_FALSE(library->postInstallPrompt());
    changes.clear();
    library->setRecordState(*UUID::parse(kVM), VMRuntimeState::stopped);
    EXPECT_EQ(changes, std::vector<Field>{Field::records});
    // No record has this id, so the write has no effect and observers aren't told.
    library->setRecordState(*UUID::parse("CCCCCCCC-1111-2222-3333-444444444444"), VMRuntimeState::stopped);
    EXPECT_EQ(changes.size(), 1u);
}

// The state refresh writes every VM's state each pass: a write of the state
// a VM already has still notifies, but only a change counts in the records'
// revision, which observers read to skip the recomputing.
TEST_F(EventsFixture, OnlyAChangedRecordAdvancesTheRevision)
{
    const UUID vm = *UUID::parse(kVM);
    library->setRecordState(vm, VMRuntimeState::stopped);
    // Taken as a baseline, as setting up the records may already have advanced it. The checks
    // below count from here.
    const auto start = library->recordsRevision();
    changes.clear();
    library->setRecordState(vm, VMRuntimeState::stopped);
    EXPECT_EQ(changes, std::vector<Field>{Field::records});
    EXPECT_EQ(library->recordsRevision(), start);
    library->setRecordState(vm, VMRuntimeState::running);
    EXPECT_EQ(library->recordsRevision(), start + 1);
    library->updateRecord(vm, [](LibraryRecord& r) { r.config.name = "Debian 13"; });
    EXPECT_EQ(library->recordsRevision(), start + 2);
    // The same records again notify nothing and count nothing.
    changes.clear();
    library->setRecords(library->records().values());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(library->recordsRevision(), start + 2);
    // A copy, so the new name reaches the library only through setRecords. One of the two records
    // differs, and the whole call adds one to the revision.
    auto renamed = library->records().values();
    renamed.front().config.name = "Debian 14";
    library->setRecords(renamed);
    EXPECT_EQ(changes, std::vector<Field>{Field::records});
    EXPECT_EQ(library->recordsRevision(), start + 3);
}

TEST_F(EventsFixture, NoPromptForMacOSOrABootedVM)
{
    // Meets the other conditions for the prompt, never booted, an installer and a run that ends,
    // so it is the system that holds it back.
    library->updateRecord(*UUID::parse(kVM), [](LibraryRecord& r) {
        r.config.os = OSKind::macOS;
        r.config.hasBootedOnce = false;
        r.config.installerPath = "/isos/x.ipsw";
        r.state = VMRuntimeState::running;
    });
    library->setRecordState(*UUID::parse(kVM), VMRuntimeState::stopped);
    EXPECT_FALSE(library->postInstallPrompt());
}

TEST_F(EventsFixture, TransferProgressFollowsItsEntry)
{
    const UUID operation = *UUID::parse("DDDDDDDD-1111-2222-3333-444444444444");
    // The library gets this same shared object, so the test can read progress from its own
    // pointer. Events find it by the operation id in their detail.
    auto entry = std::make_shared<VMOperationProgress>(operation, *UUID::parse(kVM), "Send files", "", std::nullopt,
                                                       false, std::nullopt, nullptr);
    library->setActiveOperations({entry});
    ServiceEvent event;
    event.kind = "transferProgress";
    event.vmID = kVM;
    event.detail = R"({"state":"started","operationID":"DDDDDDDD-1111-2222-3333-444444444444","name":"a.txt"})";
    library->applyServiceEvent(event);
    EXPECT_EQ(entry->detail(), "a.txt");
    // The byte counts win over the fraction sent with them: 50 of 100 gives 0.5, not 0.9.
    event.detail = R"({"state":"progress","operationID":"DDDDDDDD-1111-2222-3333-444444444444","fraction":0.9,)"
                   R"("completedBytes":50,"totalBytes":100})";
    library->applyServiceEvent(event);
    EXPECT_EQ(entry->fractionCompleted(), 0.5);
    // Without a total the bytes say nothing about the share done, so the fraction sent, 0.7, is
    // used.
    event.detail = R"({"state":"progress","operationID":"DDDDDDDD-1111-2222-3333-444444444444","fraction":0.7,)"
                   R"("completedBytes":60})";
    library->applyServiceEvent(event);
    EXPECT_EQ(entry->fractionCompleted(), 0.7);
    // A lower-case VM id is not the service's form: dropped.
    event.vmID = "aaaaaaaa-1111-2222-3333-444444444444";
    event.detail = R"({"state":"failed","operationID":"DDDDDDDD-1111-2222-3333-444444444444"})";
    library->applyServiceEvent(event);
    EXPECT_FALSE(entry->isComplete());
    event.vmID = kVM;
    event.detail = R"({"state":"completed","operationID":"DDDDDDDD-1111-2222-3333-444444444444"})";
    library->applyServiceEvent(event);
    EXPECT_EQ(entry->detail(), "Transfer complete");
    // The finished entry is not removed at once. Its removal is the one piece of work scheduled,
    // and running it empties the list.
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 0.9);
    scheduled[0].second();
    EXPECT_TRUE(library->activeOperations().empty());
}

TEST_F(EventsFixture, GuestReportsChangeRecordsOnlyWhenDifferent)
{
    ServiceEvent event;
    event.kind = "provisioningChanged";
    event.vmID = kVM;
    event.detail = R"({"state":"running"})";
    library->applyServiceEvent(event);
    EXPECT_EQ(library->record(*UUID::parse(kVM))->provisioning->state, "running");
    changes.clear();
    // The same report again equals what the record holds, so observers hear nothing.
    library->applyServiceEvent(event);
    EXPECT_TRUE(changes.empty());
    event.kind = "autoForwardsChanged";
    // An empty list matches the record, which has no forwards yet. The text after it isn't JSON
    // and causes no change either.
    event.detail = "[]";
    library->applyServiceEvent(event);
    EXPECT_TRUE(changes.empty());
    event.detail = "not json";
    library->applyServiceEvent(event);
    EXPECT_TRUE(changes.empty());
}

TEST_F(EventsFixture, ActivityReachesTheTaskCenterAndTheNotifier)
{
    ServiceEvent event;
    event.kind = "activityChanged";
    // One timestamp has fractions of a second and the other has none; the record is accepted with
    // both forms.
    event.detail = R"({"id":"EEEEEEEE-1111-2222-3333-444444444444","kind":"clone","state":"completed",)"
                   R"("title":"Clone Debian","createdAt":"2026-12-17T20:00:00.000Z",)"
                   R"("updatedAt":"2026-12-17T20:00:05Z","origin":"gui","isInstantaneous":false})";
    library->applyServiceEvent(event);
    ASSERT_EQ(library->taskCenter().tasks().size(), 1u);
    EXPECT_EQ(library->taskCenter().tasks()[0].title, "Clone Debian");
    EXPECT_EQ(notified.size(), 1u);
    // Valid JSON, but without the fields of an operation, so the notifier isn't called again.
    event.detail = "{}";
    library->applyServiceEvent(event);
    EXPECT_EQ(notified.size(), 1u);
}

TEST_F(EventsFixture, NetworkAndFirewallEvents)
{
    ServiceEvent event;
    event.kind = "networksChanged";
    event.vmID = kOther;
    library->applyServiceEvent(event);
    event.kind = "firewallChanged";
    library->applyServiceEvent(event);
    // Both events refresh the firewall statuses, which makes two, but only the first counts as a
    // network change and passes on its VM.
    EXPECT_EQ(networkChanges, std::vector<std::optional<UUID>>{UUID::parse(kOther)});
    EXPECT_EQ(firewallRefreshes, 2);
}

}  // namespace
}  // namespace corvane::app
