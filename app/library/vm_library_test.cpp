/*
 * Checks the library model from outside, through hooks that count, record or hold back what it
 * asks of its surroundings. A test makes a library on a defaults domain of the fixture, hands it
 * records or phases, then compares what it reports, the fields it notified and the keys it stored.
 * Stored orders and categories are written before the library is made, because it starts from
 * them. Delayed work and the bootstrap's end don't happen by themselves: the hook keeps the
 * callback and the test calls it to take the next step.
 */
#include "app/library/vm_library.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/library/vm_library_environment.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using Field = VMLibrary::Field;

// Gives the same id for the same number, so that a test can name a record's id without keeping the
// record. Just the last byte carries the number, so ids differ for 0 to 255 and 256 would give the
// id of 0 again.
UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xA0;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// The creation date is an offset in seconds from one fixed moment, so two records with equal
// offsets have equal dates and a larger offset means a newer VM. No bundle path is set; tests that
// look up folders add their own.
LibraryRecord vm(int n, double createdSeconds, bool isTemplate = false)
{
    LibraryRecord record;
    record.config.id = idNumber(n);
    record.config.name = "VM " + std::to_string(n);
    record.config.createdAt = Date::fromSecondsSince1970(1'700'000'000 + createdSeconds);
    record.config.isTemplate = isTemplate;
    return record;
}

// Keeps the records' order, so that comparing the names checks the sorting as well as the
// membership.
std::vector<std::string> names(const RecordList& records)
{
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.config.name);
    return out;
}

// The hooks and the observer hold `this`, so a library must be gone before its fixture is. Tests
// ensure this by keeping the library in a local variable.
struct LibraryFixture : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.library-test"};
    // Notified fields in the order they came, repeats included. Tests clear it after their
    // preparation so that just the step under test is counted.
    std::vector<Field> changes;
    // Delay and work of each `after` call, in the order of the calls. No clock runs them.
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    int terminations = 0;
    std::optional<int> exitStatus;
    int networkRefreshes = 0;

    // The observer is added once the library exists, so `changes` holds nothing from its
    // construction. Hooks not set here stay empty functions; a test that needs another one fills
    // its own environment.
    std::unique_ptr<VMLibrary> make(bool needsEULA = false)
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.needsEULAAcceptance = [needsEULA] { return needsEULA; };
        environment.terminate = [this] { ++terminations; };
        environment.exitProcess = [this](int status) { exitStatus = status; };
        environment.after = [this](double seconds, std::function<void()> work) {
            scheduled.emplace_back(seconds, std::move(work));
        };
        environment.refreshNetworkSnapshot = [this] { ++networkRefreshes; };
        auto library = std::make_unique<VMLibrary>(std::move(environment));
        library->observers().add([this](Field f) { changes.push_back(f); });
        return library;
    }
    // The domain outlives the fixture object, so without this an order or category stored by one
    // test would be found by the next.
    void TearDown() override { defaults.removeDomain(); }
};

// One error is shown and the others wait in order. A message equal to the shown one or to a
// waiting one is dropped, so five calls leave "First." shown and two waiting. Presenting nothing
// dismisses the shown error and brings up the next; with none waiting it leaves nothing shown, and
// doing it again is harmless.
TEST_F(LibraryFixture, ThreeErrorsAreShownInTurn)
{
    auto library = make();
    library->presentError("First.");
    library->presentError("Second.");
    library->presentError("Third.");
    library->presentError("Second.");
    library->presentError("First.");
    EXPECT_EQ(library->currentError(), "First.");
    EXPECT_EQ(library->pendingErrors(), (std::vector<std::string>{"Second.", "Third."}));
    library->presentError(std::nullopt);
    EXPECT_EQ(library->currentError(), "Second.");
    library->presentError(std::nullopt);
    EXPECT_EQ(library->currentError(), "Third.");
    library->presentError(std::nullopt);
    EXPECT_FALSE(library->currentError());
    library->presentError(std::nullopt);
    EXPECT_FALSE(library->currentError());
}

TEST_F(LibraryFixture, AnEqualAssignmentNotifiesNobody)
{
    auto library = make();
    library->setRecords({vm(1, 0)});
    changes.clear();
    library->setRecords({vm(1, 0)});
    // A new library already has these two phases, which is why setting them counts as no change.
    library->setConnectionPhase(ControlPlaneConnectionPhase::connecting);
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
    EXPECT_TRUE(changes.empty());
    // The failure's message is part of the comparison: the first "A" notifies, the second is equal
    // and doesn't, "B" notifies again, which makes two.
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::failed("A"));
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::failed("A"));
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::failed("B"));
    EXPECT_EQ(changes, (std::vector<Field>{Field::controlPlaneSetupPhase, Field::controlPlaneSetupPhase}));
    changes.clear();
    // The active operations are the exception: assigning an empty list notifies although no
    // operation was ever set.
    library->setActiveOperations({});
    EXPECT_EQ(changes, std::vector<Field>{Field::activeOperations});
}

// Two records share an id here, and the lookup has to settle for the one that comes first in the
// list instead of the newer one.
TEST_F(LibraryFixture, RecordLookupTakesTheFirstMatch)
{
    auto library = make();
    auto twin = vm(1, 5);
    twin.config.name = "Twin";
    library->setRecords({vm(1, 0), twin});
    EXPECT_EQ(library->record(idNumber(1))->config.name, "VM 1");
    EXPECT_FALSE(library->record(idNumber(9)));
}

// A record without a bundle path and an id without a record both give no folder, since this
// environment has no storage registry to work one out from.
TEST_F(LibraryFixture, TheBundleFolderComesFromTheRecordElseNothingWithoutAStore)
{
    auto library = make();
    auto record = vm(1, 0);
    record.bundlePath = "/Volumes/VMs/One.corvane";
    library->setRecords({record, vm(2, 0)});
    EXPECT_EQ(library->bundleURL(idNumber(1)), std::filesystem::path("/Volumes/VMs/One.corvane"));
    EXPECT_FALSE(library->bundleURL(idNumber(2)));
    EXPECT_FALSE(library->bundleURL(idNumber(3)));
}

TEST_F(LibraryFixture, TheRecordOfABundleComparesStandardisedFolders)
{
    auto library = make();
    auto first = vm(1, 0);
    first.bundlePath = "/Volumes/VMs/One.corvane";
    auto twin = vm(2, 0);
    twin.bundlePath = "/Volumes/VMs/One.corvane/";
    auto other = vm(3, 0);
    other.bundlePath = "/Volumes/VMs/Two.corvane";
    // The record without a bundle path comes first to show that an empty path matches none of the
    // folders. The twin differs from the first by its trailing slash alone, so both match
    // "One.corvane" and the earlier record, 1, is taken.
    library->setRecords({vm(4, 0), first, twin, other});
    struct Case {
        const char* url;
        std::optional<int> found;
    };
    // Dots and slashes are resolved before comparing: "/Volumes/VMs/./Sub/../Two.corvane" becomes
    // "/Volumes/VMs/Two.corvane" and finds 3. The folder that contains the bundles is no match for
    // what lies in it.
    for (const Case& c : {Case{"/Volumes/VMs/One.corvane", 1}, Case{"/Volumes/VMs/One.corvane/", 1},
                          Case{"/Volumes/VMs/./Sub/../Two.corvane", 3}, Case{"/Volumes/VMs/Three.corvane", std::nullopt},
                          Case{"/Volumes/VMs", std::nullopt}}) {
        const auto record = library->recordForBundle(c.url);
        EXPECT_EQ(record.has_value(), c.found.has_value()) << c.url;
        // A failed EXPECT doesn't stop the test, so both sides are checked again before they are
        // dereferenced.
        if (record && c.found) {
            EXPECT_EQ(record->id(), idNumber(*c.found)) << c.url;
        }
    }
}

TEST_F(LibraryFixture, OpeningAKnownBundleSelectsItInItsCategory)
{
    auto library = make();
    auto machine = vm(1, 0);
    machine.bundlePath = "/VMs/Debian.corvane";
    auto preset = vm(2, 0, true);
    preset.bundlePath = "/VMs/Base.corvane";
    library->setRecords({machine, preset});

    // Starts from a category that belongs to neither record, so that the switch to templates is
    // visible.
    library->setSidebarCategory(SidebarCategory::networks);
    EXPECT_TRUE(library->selectRecordForBundle("/VMs/Base.corvane"));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library->selectedTemplateID(), idNumber(2));

    EXPECT_TRUE(library->selectRecordForBundle("/VMs/Debian.corvane/"));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), idNumber(1));

    // An unknown bundle answers false and leaves both the category and the selection as the last
    // match set them.
    EXPECT_FALSE(library->selectRecordForBundle("/VMs/Unknown.corvane"));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), idNumber(1));
}

// The two stored orders fail in different ways. An element that isn't a string, the 7, makes the
// whole VM order unusable and it reads as empty. A string that isn't a UUID is dropped alone, and
// the repeated id 3 is kept: reading doesn't remove duplicates.
TEST_F(LibraryFixture, StoredOrdersAreReadStrictly)
{
    defaults.setObject("Corvane.vmOrder", nlohmann::json::array({idNumber(1).string(), 7, idNumber(2).string()}));
    defaults.setObject("Corvane.templateOrder",
                       nlohmann::json::array({idNumber(3).string(), "not-a-uuid", idNumber(4).string(),
                                              idNumber(3).string()}));
    auto library = make();
    EXPECT_TRUE(library->vmOrder().empty());
    EXPECT_EQ(library->templateOrder(), (std::vector<UUID>{idNumber(3), idNumber(4), idNumber(3)}));
}

TEST_F(LibraryFixture, NewVMsGoOnTopNewestFirst)
{
    defaults.setStringArray("Corvane.vmOrder", {idNumber(1).string()});
    auto library = make();
    // VM 1 is the one the stored order knows. The others were created 10, 11 and 12 hours after
    // it, so they go above it as 12, 11, 10, and the result is written back to the defaults.
    library->setRecords({vm(1, 0), vm(10, 36000), vm(11, 39600), vm(12, 43200)});
    library->reconcileOrders();
    EXPECT_EQ(names(library->orderedVMs()), (std::vector<std::string>{"VM 12", "VM 11", "VM 10", "VM 1"}));
    EXPECT_EQ(defaults.stringArrayForKey("Corvane.vmOrder"),
              (std::vector<std::string>{idNumber(12).string(), idNumber(11).string(), idNumber(10).string(),
                                        idNumber(1).string()}));
}

// Before reconciling, VMs missing from the order come in the order of the records. Reconciling
// then puts VM 2 above VM 1, as adding them to the top one after the other would. A second pass
// finds no id missing and must notify nobody, or each load would look like a reordering.
TEST_F(LibraryFixture, EqualDatesMissingFromTheOrder)
{
    auto library = make();
    library->setRecords({vm(1, 0), vm(2, 0)});
    EXPECT_EQ(names(library->orderedVMs()), (std::vector<std::string>{"VM 1", "VM 2"}));
    library->reconcileOrders();
    EXPECT_EQ(names(library->orderedVMs()), (std::vector<std::string>{"VM 2", "VM 1"}));
    changes.clear();
    library->reconcileOrders();
    EXPECT_TRUE(changes.empty());
}

// The stored order still has id 9, which no record has, and VM 4 is a template and so belongs to
// the other list.
TEST_F(LibraryFixture, DeletedIdsAreSkippedAndDroppedByTheNextDrag)
{
    defaults.setStringArray("Corvane.vmOrder", {idNumber(9).string(), idNumber(1).string(), idNumber(2).string(),
                                                idNumber(3).string()});
    auto library = make();
    library->setRecords({vm(1, 0), vm(2, 0), vm(3, 0), vm(4, 0, true)});
    EXPECT_EQ(names(library->orderedVMs()), (std::vector<std::string>{"VM 1", "VM 2", "VM 3"}));
    EXPECT_EQ(names(library->orderedTemplates()), std::vector<std::string>{"VM 4"});
    // Positions count in the list as shown, without the deleted id: index 2 is VM 3, not VM 2. The
    // new order is built from the shown list, which is how id 9 disappears.
    library->moveVMs({2}, 0);
    EXPECT_EQ(library->vmOrder(), (std::vector<UUID>{idNumber(3), idNumber(1), idNumber(2)}));
    // The target is a position in the list before the move. Taking index 0 out of three and aiming
    // at 3 puts it after the last one.
    library->moveVMs({0}, 3);
    EXPECT_EQ(library->vmOrder(), (std::vector<UUID>{idNumber(1), idNumber(2), idNumber(3)}));
}

TEST_F(LibraryFixture, MoveToTheTopLeavesOneOccurrence)
{
    auto library = make();
    library->setVMOrder({idNumber(1), idNumber(2), idNumber(3), idNumber(4), idNumber(4)});
    changes.clear();
    // Both occurrences of 4 go and one comes back at the top. The move notifies twice, so an
    // observer can't take the first notification for the final order.
    library->moveInVMOrder(idNumber(4));
    EXPECT_EQ(library->vmOrder(), (std::vector<UUID>{idNumber(4), idNumber(1), idNumber(2), idNumber(3)}));
    EXPECT_EQ(changes, (std::vector<Field>{Field::vmOrder, Field::vmOrder}));
    EXPECT_EQ(defaults.stringArrayForKey("Corvane.vmOrder")->front(), idNumber(4).string());
    changes.clear();
    // Removing an id that isn't in the order still notifies.
    library->removeFromTemplateOrder(idNumber(7));
    EXPECT_EQ(changes, std::vector<Field>{Field::templateOrder});
}

TEST_F(LibraryFixture, TheSidebarCategoryIsRestoredAndWrittenOnEveryAssignment)
{
    // A stored name that is no category falls back to the VMs.
    defaults.setString("Corvane.sidebarCategory", "photos");
    EXPECT_EQ(make()->sidebarCategory(), SidebarCategory::vms);
    defaults.setString("Corvane.sidebarCategory", "storage");
    auto library = make();
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::storage);
    // With the key gone, assigning the current category shows the two effects apart: observers
    // hear nothing, yet the key is written again.
    defaults.remove("Corvane.sidebarCategory");
    changes.clear();
    library->setSidebarCategory(SidebarCategory::storage);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(defaults.stringForKey("Corvane.sidebarCategory"), "storage");
    // Entering the networks category refreshes the host network inventory; assigning it again
    // while it is selected doesn't.
    library->setSidebarCategory(SidebarCategory::networks);
    library->setSidebarCategory(SidebarCategory::networks);
    EXPECT_EQ(networkRefreshes, 1);
}

TEST_F(LibraryFixture, DecliningTheAgreementQuitsAndEndsTheProcessAfterAPause)
{
    auto library = make(false);
    library->declineEULA();
    // Declining makes the agreement required even though the hook said it wasn't.
    EXPECT_TRUE(library->needsEULAAcceptance());
    // ASSERT, not EXPECT, because the lines below index both entries.
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[0].first, 0.0);
    EXPECT_EQ(scheduled[1].first, 0.4);
    // The polite termination is due at once and the hard exit with status 0 after 0.4 seconds.
    // Running them by hand shows that the first doesn't end the process itself.
    scheduled[0].second();
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(exitStatus);
    scheduled[1].second();
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(make(true)->needsEULAAcceptance());
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// Has its own environment for the setup sheet, without an observer, so `changes` stays empty here.
// `active` is read through `this` at each question, which lets a test send the application to the
// background after the library is made.
struct SetupSheetFixture : LibraryFixture {
    bool active = true;
    int opened = 0;
    std::vector<std::string> lines;

    std::unique_ptr<VMLibrary> makeSheet()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.isApplicationActive = [this] { return active; };
        environment.openLoginItems = [this] { ++opened; };
        environment.log = [this](std::string_view line) { lines.emplace_back(line); };
        return std::make_unique<VMLibrary>(std::move(environment));
    }
};

// Needing approval and being stuck are separate causes, and each may open the settings once: four
// calls give two openings and two log lines. While still registering there is no cause, so the
// fifth call does nothing.
TEST_F(SetupSheetFixture, LoginItemsOpensOncePerCause)
{
    auto library = makeSheet();
    library->setPresentControlPlaneSetup(true);
    library->controlPlaneSetupOnScreen = true;
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::needsApproval));
    library->openLoginItemsSettings();
    library->openLoginItemsSettings();
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::stuck));
    library->openLoginItemsSettings();
    library->openLoginItemsSettings();
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"Opening Login Items: the background item needs approval.",
                                                "Opening Login Items: the background item is switched on but won't start."}));
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
    library->openLoginItemsSettings();
    EXPECT_EQ(opened, 2);
}

// The first attempt fails because the sheet is presented but not on screen, the second because the
// application isn't active. Neither uses up the one opening for approval, so the flag must still
// be false.
TEST_F(SetupSheetFixture, LoginItemsNeverOpensInTheBackgroundOrOffScreen)
{
    auto library = makeSheet();
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::needsApproval));
    library->setPresentControlPlaneSetup(true);
    library->openLoginItemsSettings();
    library->controlPlaneSetupOnScreen = true;
    active = false;
    library->openLoginItemsSettings();
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(library->openedLoginItemsForApproval);
}

TEST_F(SetupSheetFixture, ResetAndDismiss)
{
    auto library = makeSheet();
    int cancelled = 0;
    library->cancelControlPlaneSetupTask = [&] { ++cancelled; };
    // A copy taken before the reset, to compare with the new run's id.
    const UUID run = library->controlPlaneSetupRun();
    library->setControlPlaneSetupIsRepair(true);
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::failed("No."));
    // Resetting calls the cancel function once and then empties it, so a later reset can't cancel
    // the same task twice. The new run id sets what follows apart from the cancelled run.
    library->resetControlPlaneSetup();
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(library->cancelControlPlaneSetupTask);
    EXPECT_NE(library->controlPlaneSetupRun(), run);
    EXPECT_EQ(library->controlPlaneSetupPhase(), ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
    EXPECT_FALSE(library->controlPlaneSetupIsRepair());

    library->setPresentControlPlaneSetup(true);
    library->setControlPlaneSetupActive(true);
    library->setControlPlaneSetupIsRepair(true);
    // Dismissing takes down the sheet and also ends the active and repair states, so none of the
    // three carries over to the next presentation.
    library->dismissControlPlaneSetup();
    EXPECT_FALSE(library->presentControlPlaneSetup());
    EXPECT_FALSE(library->controlPlaneSetupActive());
    EXPECT_FALSE(library->controlPlaneSetupIsRepair());
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

TEST_F(LibraryFixture, EveryCallerAwaitsTheOneBootstrap)
{
    int started = 0;
    std::function<void()> finish;
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    // Keeps `done` instead of calling it, which holds the bootstrap open while a second caller
    // joins.
    environment.bootstrap = [&](std::function<void()> done) {
        ++started;
        finish = std::move(done);
    };
    VMLibrary library(std::move(environment));
    int ended = 0;
    library.bootstrapIfNeeded([&] { ++ended; });
    library.bootstrapIfNeeded([&] { ++ended; });
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ended, 0);
    // One end releases both waiting callers. A caller that comes afterwards is answered at once,
    // without a second start: `ended` goes to 3 and `started` stays 1.
    finish();
    EXPECT_EQ(ended, 2);
    library.bootstrapIfNeeded([&] { ++ended; });
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace corvane::app
