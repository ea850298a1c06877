/*
 * Checks the sidebar's list model against literal expected values, from the form of the list to
 * the texts of its dialogs. Tests that need a library share a fixture that builds a new one over a
 * defaults domain of its own; the others pass hand-made records straight to the functions. Many
 * tests walk a table of cases, so a new rule usually means a new row. Menus are first flattened
 * into titles, disabled titles and help texts, which lets one comparison cover a whole menu. The
 * texts compared here are repeated word for word, so a changed wording fails until its expectation
 * changes too.
 */
#include "app/mainwindow/vm_list_model.h"

#include <map>

#include <gtest/gtest.h>

#include "app/library/vm_library_environment.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;

// GoogleTest makes a new fixture object for each TEST_F and calls SetUp before the body and
// TearDown after it. FormsByLoadErrorServiceAndSearch also calls both by hand, so they have to
// stay repeatable on one object.
struct VMListFixture : ::testing::Test {
    // Declared before `library` because the library's environment holds a pointer to it. Members
    // are destroyed in reverse order, so the library goes first and the pointer never outlives its
    // target.
    platform::UserDefaults defaults{"com.halvorn.corvane.vm-list-test"};
    std::unique_ptr<VMLibrary> library;

    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    // Removes what the library saved, such as a dragged order, so that it can't leak into the next
    // test through the shared domain name.
    void TearDown() override { defaults.removeDomain(); }

    // Adds one record to the library and returns a copy of it. Later changes to the copy don't
    // reach the library; use updateRecord for that.
    LibraryRecord add(std::string name, OSKind os = OSKind::linux, bool isTemplate = false, int createdAt = 0)
    {
        LibraryRecord record;
        record.config.id = UUID::random();
        record.config.name = std::move(name);
        record.config.os = os;
        record.config.isTemplate = isTemplate;
        // Only the distance between two dates matters, not the base. Tests that check the order
        // give the highest offset to the VM added first, so insertion order and newest-first agree
        // there.
        record.config.createdAt = Date::fromSecondsSince1970(1'700'000'000.0 + createdAt);
        // setRecords replaces the whole list, so the existing records are read, extended and
        // written back. Passing just the new record would drop the earlier ones.
        auto records = library->records();
        records.push_back(record);
        library->setRecords(records);
        return record;
    }
    // Reduces records to their names in list order, so a failed comparison prints something
    // readable.
    std::vector<std::string> names(const RecordList& records)
    {
        std::vector<std::string> out;
        for (const auto& record : records) out.push_back(record.config.name);
        return out;
    }
};

TEST_F(VMListFixture, FormsByLoadErrorServiceAndSearch)
{
    // The four flags set up the library, `search` is the raw text of the search field, and the
    // last two are the expected result.
    struct Case {
        bool vm, templateOnly, loadError, starting;
        const char* search;
        VMListContent::Form form;
        const char* placeholder;
    };
    // The rows pin the precedence. A load error takes over only when the library holds no record:
    // one VM gives rows, and a lone template gives the "No virtual machines yet." placeholder. The
    // starting text needs an untouched search field, since three spaces give "No matches."
    // instead. With a VM present, two spaces still show the rows, because the filter trims them
    // away.
    const Case cases[] = {
        {false, false, true, false, "", VMListContent::Form::error, ""},
        {false, false, true, false, "zzz", VMListContent::Form::error, ""},
        {false, true, true, false, "", VMListContent::Form::placeholder, "No virtual machines yet."},
        {true, false, true, false, "", VMListContent::Form::rows, ""},
        {false, false, false, true, "", VMListContent::Form::placeholder,
         "Waiting for Corvane\u2019s background service to start\u2026"},
        {false, false, false, false, "", VMListContent::Form::placeholder, "No virtual machines yet."},
        {false, false, false, true, "   ", VMListContent::Form::placeholder, "No matches."},
        {true, false, false, false, "nothing here", VMListContent::Form::placeholder, "No matches."},
        {true, false, false, false, "  ", VMListContent::Form::rows, ""},
    };
    for (const auto& c : cases) {
        // Replaces the library, so records, load error and flags of the previous case are gone. In
        // the first round it also replaces the one GoogleTest's own SetUp call made.
        SetUp();
        if (c.vm) add("Dev box");
        if (c.templateOnly) add("Base", OSKind::linux, true);
        if (c.loadError) library->setLibraryLoadError("The service didn't answer.");
        library->setServiceIsStarting(c.starting);
        const auto content = vmListContent(*library, c.search);
        EXPECT_EQ(content.form, c.form) << c.search;
        EXPECT_EQ(content.placeholder, c.placeholder) << c.search;
        // The reason is only checked for the error form; the other forms are judged by their
        // placeholder.
        if (c.form == VMListContent::Form::error) {
            EXPECT_EQ(content.errorText, "The service didn't answer.");
        }
        // Clears the defaults between rounds. After the last one GoogleTest calls TearDown again,
        // on a domain that is already removed.
        TearDown();
    }
}

TEST_F(VMListFixture, RetryIsDisabledWhileARefreshRuns)
{
    library->setLibraryLoadError("Nope.");
    // The error is set and no refresh runs yet, so this is the baseline that the flag below has to
    // flip.
    EXPECT_TRUE(vmListContent(*library, "").retryEnabled);
    library->setIsRefreshingLibrary(true);
    EXPECT_FALSE(vmListContent(*library, "").retryEnabled);
    EXPECT_EQ(kLoadErrorTitle, "Couldn't load your library");
    EXPECT_EQ(kRetryTitle, "Retry");
}

TEST_F(VMListFixture, TheFilterMatchesNameOrOSLabelTrimmed)
{
    add("Dev box", OSKind::linux, false, 3);
    add("Sonoma", OSKind::macOS, false, 2);
    add("Builder", OSKind::linux, false, 1);
    // A template never shows up in the expected names, not even for the empty query or "LINUX",
    // because orderedVMs leaves templates out before the filter runs.
    add("Base", OSKind::linux, true, 0);
    // "mac" finds Sonoma through its OS label and "son" through its name. "LINUX" matches no name
    // at all, so its two hits come from the label alone. "\ndev" finds nothing: the line break
    // survives the trim and stays part of the query.
    const struct {
        const char* search;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"Dev box", "Sonoma", "Builder"}},
        {"LINUX", {"Dev box", "Builder"}},
        {"mac", {"Sonoma"}},
        {"  dev\t", {"Dev box"}},
        {"son", {"Sonoma"}},
        {"\ndev", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(filteredRecords(library->orderedVMs(), c.search)), c.names) << c.search;
    EXPECT_TRUE(isSearchEmpty(" \t "));
    // A line break counts as search text, so this field isn't empty although it looks blank.
    EXPECT_FALSE(isSearchEmpty("\n"));
}

TEST_F(VMListFixture, NoDragWhileSearchingAndAMoveSurvivesInTheDefaults)
{
    add("A", OSKind::linux, false, 3);
    add("B", OSKind::linux, false, 2);
    add("C", OSKind::linux, false, 1);
    // "a" matches the VM "A", so the list shows a row and the drag is refused because of the
    // search, not for lack of rows.
    EXPECT_FALSE(vmListContent(*library, "a").reorderable);
    // Offsets index the displayed rows. Under a filter, row 2 would not be row 2 of the library,
    // so the call returns false and the order checked next is unchanged.
    EXPECT_FALSE(moveVMRows(*library, "a", {2}, 0));
    EXPECT_EQ(names(library->orderedVMs()), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(vmListContent(*library, "").reorderable);
    // Takes the row at index 2, "C", to the front: A, B, C becomes C, A, B.
    EXPECT_TRUE(moveVMRows(*library, "", {2}, 0));
    EXPECT_EQ(names(library->orderedVMs()), (std::vector<std::string>{"C", "A", "B"}));
    // The saved order lists all three VMs, not just the one that moved.
    EXPECT_EQ(library->vmOrder().size(), 3u);
}

TEST_F(VMListFixture, MenuOnlyForExactlyOneKnownIdAndWindowOnlyForLive)
{
    auto vm = add("Dev");
    auto other = add("Other");
    // One known id gives a record. No id, two ids, or an id the library doesn't hold give none, so
    // no menu is built for them.
    EXPECT_TRUE(menuRecord(*library, {vm.id()}));
    EXPECT_FALSE(menuRecord(*library, {}));
    EXPECT_FALSE(menuRecord(*library, {vm.id(), other.id()}));
    EXPECT_FALSE(menuRecord(*library, {UUID::random()}));
    // A window opens only for a machine the runner owns. Suspending, installing and error count as
    // not live, while paused and unresponsive do.
    const struct {
        VMRuntimeState state;
        bool opens;
    } cases[] = {
        {VMRuntimeState::running, true},    {VMRuntimeState::paused, true},     {VMRuntimeState::unresponsive, true},
        {VMRuntimeState::stopped, false},   {VMRuntimeState::suspended, false}, {VMRuntimeState::installing, false},
        {VMRuntimeState::suspending, false}, {VMRuntimeState::error, false},
    };
    for (const auto& c : cases) {
        // The state has to change inside the library, since primaryActionRecord looks the id up
        // there. The local `vm` keeps its old state and serves only for its id.
        library->updateRecord(vm.id(), [&](LibraryRecord& record) { record.state = c.state; });
        EXPECT_EQ(primaryActionRecord(*library, {vm.id()}).has_value(), c.opens) << static_cast<int>(c.state);
    }
    EXPECT_FALSE(primaryActionRecord(*library, {}));
}

// ---- The context menu ----

struct Shown {
    // Dividers appear as "-", so their positions are compared along with the items.
    std::vector<std::string> titles;
    std::set<std::string> disabled;
    // Holds only items that have a help text. Comparing the whole map therefore also proves that
    // the other items have none.
    std::map<std::string, std::string> help;
};

// Flattens a menu for comparison. Disabled items are collected by title, so a divider that came
// out disabled would add its own title and break the exact set comparisons.
Shown shown(const std::vector<VMMenuItem>& items)
{
    Shown s;
    for (const auto& item : items) {
        s.titles.push_back(item.command == VMMenuCommand::divider ? "-" : item.title);
        if (!item.enabled) s.disabled.insert(item.title);
        if (!item.help.empty()) s.help[item.title] = item.help;
    }
    return s;
}

// Builds a record without a library, for functions that take records directly. The raw default
// disk keeps Linked Clone disabled; pass ASIF where the disk shouldn't matter.
LibraryRecord recordIn(VMRuntimeState state, OSKind os = OSKind::linux, DiskFormat format = DiskFormat::raw)
{
    LibraryRecord record;
    record.config.id = UUID::random();
    record.config.name = "Dev";
    record.config.os = os;
    record.config.diskFormat = format;
    record.state = state;
    return record;
}

TEST(VMContextMenu, TheSeventeenSlotsByState)
{
    using S = VMRuntimeState;
    // The part that follows the lifecycle items in every state. Flatten Disk and Move to Location
    // are missing because these records have no disk layers and the location list is empty.
    const std::vector<std::string> tail = {"-", "Open in Window", "Clone\u2026", "Linked Clone\u2026",
                                           "Convert to Template", "Export\u2026", "Reveal in Finder", "-",
                                           "Move to Trash\u2026"};
    // `cloneDisabled` stands for both Clone and Export, `stoppedOnlyDisabled` for both Linked
    // Clone and Convert to Template. The two differ for suspending, suspended and error, where a
    // full clone is allowed but the stopped-only items aren't.
    const struct {
        S state;
        std::vector<std::string> lifecycle;
        bool openDisabled, cloneDisabled, stoppedOnlyDisabled;
    } cases[] = {
        {S::stopped, {"Start", "Boot to Recovery"}, true, false, false},
        {S::starting, {}, false, true, true},
        {S::running, {"Shut Down", "Power Off", "Suspend", "Restart"}, false, true, true},
        {S::pausing, {}, false, true, true},
        {S::paused, {"Resume", "Suspend", "Power Off"}, false, true, true},
        {S::resuming, {}, false, true, true},
        {S::suspending, {}, true, false, true},
        {S::suspended, {"Start", "Resume", "Discard Saved State"}, true, false, true},
        {S::restoring, {}, false, true, true},
        {S::installing, {}, true, true, true},
        {S::stopping, {}, false, true, true},
        {S::snapshotting, {}, false, true, true},
        {S::reverting, {}, false, true, true},
        {S::error, {"Start", "Boot to Recovery"}, true, false, true},
        {S::unresponsive, {"Power Off"}, false, true, true},
    };
    for (const auto& c : cases) {
        // macOS with an ASIF disk, so only the state disables.
        const auto menu = shown(vmContextMenu(recordIn(c.state, OSKind::macOS, DiskFormat::asif), {}));
        // Running gives 4 lifecycle titles and the 9 of the tail, 13 in all. Starting has no
        // lifecycle items, so its menu begins with the divider.
        auto expected = c.lifecycle;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(menu.titles, expected) << static_cast<int>(c.state);
        // The count in a set is 0 or 1, so comparing it with 1 gives a bool to hold against the
        // table.
        EXPECT_EQ(menu.disabled.count("Open in Window") == 1, c.openDisabled) << static_cast<int>(c.state);
        EXPECT_EQ(menu.disabled.count("Clone\u2026") == 1, c.cloneDisabled) << static_cast<int>(c.state);
        EXPECT_EQ(menu.disabled.count("Export\u2026") == 1, c.cloneDisabled) << static_cast<int>(c.state);
        EXPECT_EQ(menu.disabled.count("Linked Clone\u2026") == 1, c.stoppedOnlyDisabled);
        EXPECT_EQ(menu.disabled.count("Convert to Template") == 1, c.stoppedOnlyDisabled);
        // Reveal in Finder and Move to Trash stay enabled in each listed state, even while the
        // machine is live. The trash dialog then says that the VM gets turned off.
        EXPECT_EQ(menu.disabled.count("Reveal in Finder"), 0u);
        EXPECT_EQ(menu.disabled.count("Move to Trash\u2026"), 0u);
    }
}

TEST(VMContextMenu, AStoppedLinuxVMWithARawDisk)
{
    // One registered location leaves nowhere to move to, so no Move to Location item appears. Boot
    // to Recovery is missing as well, since this is a Linux guest.
    const auto items = vmContextMenu(recordIn(VMRuntimeState::stopped), {StorageLocation{}});
    const auto menu = shown(items);
    EXPECT_EQ(menu.titles, (std::vector<std::string>{"Start", "-", "Open in Window", "Clone\u2026",
                                                     "Linked Clone\u2026", "Convert to Template", "Export\u2026",
                                                     "Reveal in Finder", "-", "Move to Trash\u2026"}));
    // Open in Window is off because the VM is stopped, Linked Clone because the disk is raw.
    EXPECT_EQ(menu.disabled, (std::set<std::string>{"Open in Window", "Linked Clone\u2026"}));
    EXPECT_EQ(menu.help, (std::map<std::string, std::string>{
                             {"Linked Clone\u2026", "Linked clones need an ASIF boot disk. Convert this VM's disk in "
                                                    "Settings \u2192 Storage first."}}));
    EXPECT_TRUE(items.back().destructive);
}

TEST(VMContextMenu, LinkedCloneAndLayeredDisk)
{
    auto linked = recordIn(VMRuntimeState::stopped, OSKind::linux, DiskFormat::asif);
    // The layer stack is optional, so it has to be given a value before a base can be added to it.
    linked.config.bootDiskLayers = DiskLayerStack{};
    DiskLayerRef foreign;
    // An owner id that differs from the record's own is what makes this VM a linked clone.
    foreign.vmID = UUID::random();
    linked.config.bootDiskLayers->bases.push_back(foreign);
    auto menu = shown(vmContextMenu(linked, {}));
    // Index 5 follows Start, the divider, Open in Window, Clone and Linked Clone.
    EXPECT_EQ(menu.titles[5], "Flatten Disk");
    // A linked clone can be forked again but not fully cloned or turned into a template. Flatten
    // Disk is enabled, since the VM is stopped and has no snapshots.
    EXPECT_EQ(menu.disabled, (std::set<std::string>{"Open in Window", "Clone\u2026", "Convert to Template"}));
    EXPECT_EQ(menu.help["Flatten Disk"], "Copies the shared disk layers this VM reads into its own single disk file. "
                                         "The VM must be stopped and have no snapshots.");
    EXPECT_EQ(menu.help["Linked Clone\u2026"], "Fork this VM without copying its disk. Both VMs share the current "
                                               "disk state and store only their own changes.");

    // Bases of its own, or without an owner, are no linked clone.
    auto own = linked;
    own.config.bootDiskLayers->bases[0].vmID = own.config.id;
    own.config.bootDiskLayers->bases.push_back(DiskLayerRef{});
    menu = shown(vmContextMenu(own, {}));
    EXPECT_EQ(menu.disabled, (std::set<std::string>{"Open in Window"}));
    // The item depends on the disk having layers, not on who owns them, so it stays after the VM
    // stops counting as a linked clone.
    EXPECT_EQ(menu.titles[5], "Flatten Disk");

    // One snapshot is enough to disable flattening, while the item and its help stay visible to
    // tell the user why.
    own.snapshots.push_back(runtime::Snapshot{});
    menu = shown(vmContextMenu(own, {}));
    EXPECT_TRUE(menu.disabled.count("Flatten Disk"));
    // Indexing the map adds an empty string for a missing title, so this fails both for a missing
    // and for an empty help text.
    EXPECT_FALSE(menu.help["Flatten Disk"].empty());
}

TEST(VMContextMenu, MoveToLocationFromTwoLocations)
{
    StorageLocation a;
    a.id = UUID::random();
    a.name = "Internal";
    StorageLocation b;
    b.id = UUID::random();
    b.name = "External";
    // Ten titles is the same menu as for a stopped Linux VM without this item; the eleventh would
    // be Move to Location.
    EXPECT_EQ(shown(vmContextMenu(recordIn(VMRuntimeState::stopped), {a})).titles.size(), 10u);
    const auto items = vmContextMenu(recordIn(VMRuntimeState::stopped), {a, b});
    const auto move = std::find_if(items.begin(), items.end(),
                                   [](const auto& item) { return item.command == VMMenuCommand::moveToLocation; });
    // Stops the test here if the item is missing, because the lines below dereference the
    // iterator.
    ASSERT_NE(move, items.end());
    EXPECT_EQ(move->title, "Move to Location");
    ASSERT_EQ(move->locations.size(), 2u);
    EXPECT_EQ(move->locations[0].name, "Internal");
    EXPECT_EQ(move->locations[1].name, "External");
    // Fixes the item's place directly after Convert to Template; stepping back from it is valid
    // since it isn't the first item.
    EXPECT_EQ(std::prev(move)->command, VMMenuCommand::convertToTemplate);
}

// ---- Row actions ----

TEST_F(VMListFixture, CommandsLeadToTheirActionsAndPresets)
{
    using K = VMRowAction::Kind;
    auto suspended = add("Ubuntu");
    // Changes the local copy only. The command reads the state from the record it is given, so the
    // test can switch states without touching the library.
    suspended.state = VMRuntimeState::suspended;
    VMListSheetState state;
    EXPECT_EQ(performVMMenuCommand(*library, state, suspended, VMMenuCommand::start).kind, K::start);
    EXPECT_FALSE(performVMMenuCommand(*library, state, suspended, VMMenuCommand::start).recovery);
    EXPECT_EQ(performVMMenuCommand(*library, state, suspended, VMMenuCommand::resume).kind, K::resume);
    EXPECT_TRUE(performVMMenuCommand(*library, state, suspended, VMMenuCommand::bootToRecovery).recovery);
    EXPECT_EQ(performVMMenuCommand(*library, state, suspended, VMMenuCommand::powerOff).kind, K::requestPowerOff);

    StorageLocation there;
    there.id = UUID::random();
    there.name = "External";
    // A VM that isn't live moves at once: the action carries the target's id and no confirmation
    // is left pending.
    auto action = performVMMenuCommand(*library, state, suspended, VMMenuCommand::moveToLocation, there);
    EXPECT_EQ(action.kind, K::migrate);
    EXPECT_EQ(action.locationID, there.id);
    EXPECT_FALSE(state.pendingWarmMigration);

    auto running = suspended;
    running.state = VMRuntimeState::running;
    action = performVMMenuCommand(*library, state, running, VMMenuCommand::moveToLocation, there);
    // The same command on a live VM only fills the confirmation, copying the location's name and
    // id for the dialog. Nothing is moved yet.
    EXPECT_EQ(action.kind, K::presentWarmMigration);
    ASSERT_TRUE(state.pendingWarmMigration);
    EXPECT_EQ(state.pendingWarmMigration->locationName, "External");
    EXPECT_EQ(state.pendingWarmMigration->locationID, there.id);

    EXPECT_EQ(performVMMenuCommand(*library, state, running, VMMenuCommand::moveToTrash).kind, K::presentTrash);
    ASSERT_TRUE(state.pendingDelete);
    // The whole record is kept for the trash dialog, which builds its text from the name, kind and
    // state.
    EXPECT_EQ(state.pendingDelete->id(), running.id());

    // Linked, then plain: every opener sets the flag.
    performVMMenuCommand(*library, state, suspended, VMMenuCommand::linkedClone);
    EXPECT_TRUE(state.cloneIsLinked);
    auto other = add("Other");
    performVMMenuCommand(*library, state, other, VMMenuCommand::clone);
    // The linked flag outlives a sheet, so an opener that didn't reset it would turn this plain
    // clone into a linked one.
    EXPECT_FALSE(state.cloneIsLinked);
    EXPECT_EQ(state.cloneName, "Copy of Other");
    // The picker starts at the location that already holds the source, not at the library's
    // default.
    EXPECT_EQ(state.cloneLocationID, library->storageLocationOf(other));
    ASSERT_TRUE(state.cloneSource);
    EXPECT_EQ(state.cloneSource->id(), other.id());
}

TEST(CloneNames, FromAVMAndFromATemplate)
{
    EXPECT_EQ(cloneNameForVM("Ubuntu"), "Copy of Ubuntu");
    // The name isn't trimmed here, so its leading space follows the one in "Copy of " and two
    // spaces result.
    EXPECT_EQ(cloneNameForVM(" Dev "), "Copy of  Dev ");
    // Each occurrence is removed, and only the ends are trimmed. "My Template Base" therefore
    // keeps both inner spaces, and "TemplateTemplate" becomes empty and falls back to the full
    // name plus " VM". Lowercase "template" isn't matched and stays as it is.
    const struct {
        const char* name;
        const char* proposed;
    } cases[] = {
        {"Ubuntu 24.04 Template", "Ubuntu 24.04"},
        {"My Template Base", "My  Base"},
        {"Template", "Template VM"},
        {"template", "template"},
        {"Ubuntu Template", "Ubuntu"},
        {"TemplateTemplate", "TemplateTemplate VM"},
        {"\tTemplate Kali\t", "Kali"},
    };
    for (const auto& c : cases) EXPECT_EQ(cloneNameForTemplate(c.name), c.proposed) << c.name;
}

// ---- The clone sheet ----

TEST_F(VMListFixture, TheCloneSheetsThreeModes)
{
    auto vm = add("Dev");
    // Differs from `vm` in OS and template flag, so the table can tell that the OS label and the
    // mode come from the source record.
    auto base = add("Ubuntu Template", OSKind::macOS, true);
    const struct {
        bool linked, fromTemplate;
        const char* title;
        const char* primary;
        const char* sourceLabel;
        const char* os;
    } cases[] = {
        {true, false, "Linked Clone", "Create Linked Clone", "Source", "Linux"},
        {false, true, "Create VM from Template", "Create VM", "Template", "macOS"},
        {false, false, "Clone Virtual Machine", "Clone", "Source", "Linux"},
    };
    for (const auto& c : cases) {
        // With a single location there is nothing to pick, so the picker stays hidden in each
        // mode.
        const auto content = cloneSheetContent(c.fromTemplate ? base : vm, c.linked, 1);
        EXPECT_EQ(content.title, c.title);
        EXPECT_EQ(content.primaryButton, c.primary);
        EXPECT_EQ(content.sourceLabel, c.sourceLabel);
        EXPECT_EQ(content.osLabel, c.os);
        EXPECT_FALSE(content.showsLocationPicker);
    }
    EXPECT_EQ(cloneSheetContent(vm, false, 1).explanation,
              "APFS clonefile is used to copy the disk \u2014 the copy is near-instant and uses ~0 extra disk space "
              "until it diverges from the original.");
    EXPECT_EQ(cloneSheetContent(vm, true, 1).explanation,
              "The clone shares \u201cDev\u201d's current disk and stores only its own changes \u2014 nothing is "
              "copied, whatever the disk's size. That shared state becomes read-only for both VMs, so \u201cDev\u201d "
              "can't be deleted while the clone exists, and the clone can't be snapshotted, exported, or made into a "
              "template.");
    EXPECT_TRUE(cloneSheetContent(vm, false, 2).showsLocationPicker);
}

TEST_F(VMListFixture, ABlankNameCantBeSentAndANameIsSentTrimmed)
{
    auto vm = add("Dev");
    VMListSheetState state;
    // Leaves the linked flag set, which is the state the template's opener has to overwrite.
    beginClone(*library, state, vm, true);
    // Cancel after a linked clone, then the template's opener: a plain copy.
    state.cloneSource.reset();
    auto base = add("Base Template", OSKind::linux, true);
    beginCloneFromTemplate(*library, state, base);
    EXPECT_FALSE(state.cloneIsLinked);
    EXPECT_EQ(state.cloneName, "Base");

    state.cloneName = " \t ";
    EXPECT_FALSE(clonePrimaryEnabled(state.cloneName));
    // A blank name gives no request and keeps `cloneSource`, so the sheet stays open for another
    // try.
    EXPECT_FALSE(submitCloneSheet(state));
    EXPECT_TRUE(state.cloneSource);

    state.cloneName = "  New one\t";
    const auto request = submitCloneSheet(state);
    // Ends the test when there is no request, since the checks below read through the optional.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->name, "New one");
    // The mode isn't stored in the sheet state; it follows from the source being a template and
    // the linked flag being off.
    EXPECT_EQ(request->mode, CloneSheetContent::Mode::fromTemplate);
    EXPECT_EQ(request->sourceID, base.id());
    EXPECT_FALSE(state.cloneSource);
    // The next opener overwrites; closing cleared nothing else.
    EXPECT_EQ(state.cloneName, "  New one\t");

    // A state without a chosen location falls back to the default passed in.
    const auto other = UUID::random();
    EXPECT_EQ(clonePickerLocation(VMListSheetState{}, other), other);
}

// ---- Confirmations ----

TEST(TrashDialog, MoveFormsByKindAndState)
{
    auto dev = recordIn(VMRuntimeState::stopped);
    auto dialog = trashDialog(dev, {});
    EXPECT_EQ(dialog.title, "Move VM to Trash?");
    EXPECT_EQ(dialog.message, "\"Dev\" and its whole bundle go to the Trash.");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Move to Trash", "Cancel"}));
    EXPECT_TRUE(dialog.destructive);
    // Paused counts as live, so the text warns that the VM gets turned off. Suspended doesn't, and
    // gets the plain text again.
    dev.state = VMRuntimeState::paused;
    EXPECT_EQ(trashDialog(dev, {}).message,
              "\"Dev\" is running. It's turned off, and its whole bundle goes to the Trash.");
    dev.state = VMRuntimeState::suspended;
    EXPECT_EQ(trashDialog(dev, {}).message, "\"Dev\" and its whole bundle go to the Trash.");
    auto base = recordIn(VMRuntimeState::stopped);
    base.config.name = "Base";
    base.config.isTemplate = true;
    EXPECT_EQ(trashDialog(base, {}).title, "Move Template to Trash?");
    EXPECT_EQ(trashDialog(base, {}).message, "The template \"Base\" and its disk go to the Trash.");
    // Without a pending record the title is neutral, since there is no kind to name.
    EXPECT_EQ(trashDialog(std::nullopt, {}).title, "Move to Trash?");
}

TEST(TrashDialog, RefusalWithOneThreeAndFiveDependents)
{
    auto base = recordIn(VMRuntimeState::stopped);
    base.config.name = "Base";
    // Makes one stopped record per name, in the given order, which is the order the message lists
    // them in.
    auto named = [](std::vector<const char*> names) {
        std::vector<LibraryRecord> out;
        for (const auto* name : names) {
            out.push_back(recordIn(VMRuntimeState::stopped));
            out.back().config.name = name;
        }
        return out;
    };
    // Up to three names are quoted and the rest are counted: four dependents give "and 1 more",
    // five give "and 2 more". A single one switches the sentence to the singular, with "was",
    // "reads" and "it".
    const struct {
        std::vector<const char*> dependents;
        const char* message;
    } cases[] = {
        {{"Dev-1"}, "\"Dev-1\" was made from \"Base\" and reads its disk. Flatten or delete it first."},
        {{"A", "B", "C"}, "\"A\", \"B\", \"C\" were made from \"Base\" and read its disk. Flatten or delete them first."},
        {{"A", "B", "C", "D"},
         "\"A\", \"B\", \"C\" and 1 more were made from \"Base\" and read its disk. Flatten or delete them first."},
        {{"A", "B", "C", "D", "E"},
         "\"A\", \"B\", \"C\" and 2 more were made from \"Base\" and read its disk. Flatten or delete them first."},
    };
    for (const auto& c : cases) {
        const auto dialog = trashDialog(base, named(c.dependents));
        EXPECT_EQ(dialog.title, "Can't Move VM to Trash");
        EXPECT_EQ(dialog.message, c.message);
        // A refusal offers no way to go on: the trash button is gone and nothing is marked
        // destructive.
        EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"OK"}));
        EXPECT_TRUE(dialog.refusal);
        EXPECT_FALSE(dialog.destructive);
    }
    base.config.isTemplate = true;
    EXPECT_EQ(trashDialog(base, named({"A"})).title, "Can't Move Template to Trash");
}

TEST(Confirmations, WarmMoveAndInstallerSize)
{
    // Filled in declaration order: the VM's id, its record, the target location's id, then its
    // name. Both ids have the same type, so the compiler won't notice if they are swapped.
    PendingWarmMigration pending{UUID::random(), recordIn(VMRuntimeState::running), UUID::random(), "External"};
    const auto warm = warmMigrationDialog(pending);
    EXPECT_EQ(warm.title, "Move while running?");
    EXPECT_EQ(warm.buttons.front(), "Suspend, Move, and Resume");
    EXPECT_EQ(warm.message,
              "\"Dev\" is running. It will be suspended, moved to External, and resumed there; the guest is paused "
              "while the copy runs. Moving to another volume copies snapshots in full, so the VM takes more space "
              "there.");
    // Sizes use decimal units: 999 stays in bytes, 1000 is already 1 KB, and 15,300,000,000
    // divided by 1,000,000,000 gives 15.3 GB.
    const struct {
        std::uint64_t bytes;
        const char* size;
    } cases[] = {{999, "999 bytes"}, {1000, "1 KB"}, {15'300'000'000, "15.3 GB"}};
    for (const auto& c : cases) {
        const auto dialog = installerTrashDialog("macOS Sequoia 15.1", c.bytes);
        EXPECT_EQ(dialog.title, "Move Installer to Trash?");
        // The installer's name appears without quotation marks, unlike the VM names in the other
        // dialogs.
        EXPECT_EQ(dialog.message, std::string("macOS Sequoia 15.1 (") + c.size +
                                      ") goes to the Trash. VMs already installed from it are unaffected; it's "
                                      "downloaded again the next time it's needed.");
        EXPECT_TRUE(dialog.destructive);
        EXPECT_EQ(dialog.buttons.front(), "Move to Trash");
    }
}

}  // namespace
}  // namespace corvane::app
