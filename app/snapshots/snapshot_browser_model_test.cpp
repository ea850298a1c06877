/*
 * Checks the pure functions behind the snapshots tab by feeding them hand-built values and
 * comparing the exact texts, flags and orders they return. Small builders make snapshots,
 * operations, configurations and disks with plain defaults, and a test then sets just the fields
 * its case turns on. Table-driven loops print the case with a failure, so one run shows which rows
 * broke. The fixture fixes the ICU locale first, because dates and sizes are compared as English
 * text. User-visible wording is spelled out in full here, so a change of wording in the model
 * needs the same change in these expectations.
 */
#include "app/snapshots/snapshot_browser_model.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

namespace corvane::app {
namespace {

using runtime::Snapshot;
using runtime::VMRuntimeState;
using S = VMRuntimeState;

// Holds no data of its own; it exists so that the locale is in place before the body of a test
// runs.
class SnapshotBrowserModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ICU calls return without doing anything when the status passed in already holds a
        // failure, so it has to start at U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        // The ICU default locale is process-wide. Under another one, expectations such as "Dec 18,
        // 2026, " or "1.5 GB" could fail through a different month name, field order or decimal
        // mark.
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
};

// Builds a record with a size of 1 MB (1 << 20 bytes) unless told otherwise. It sets neither
// privateSizeBytes nor capturedConfig, so a test that needs one assigns it afterwards. createdAt
// counts seconds since 1970.
Snapshot snapshot(std::string name, bool live, double createdAt, std::uint64_t size = 1 << 20,
                  std::string notes = "")
{
    Snapshot s;
    s.id = UUID::random();
    // The literal is a well-formed UUID, which the dereference of the parse result relies on. The
    // snapshots built here share this one VM.
    s.vmID = *UUID::parse("D0D0D0D0-0000-4000-8000-000000000001");
    s.name = std::move(name);
    s.notes = std::move(notes);
    s.includesMemoryState = live;
    s.createdAt = Date::fromSecondsSince1970(createdAt);
    s.sizeBytes = size;
    return s;
}

// Builds an entry with no fraction and an empty detail, so banner tests that need a percentage
// construct theirs directly. The entry is shared because lookups are checked by pointer, not by
// content.
std::shared_ptr<VMOperationProgress> operation(const UUID& vm, std::string title, bool complete = false)
{
    auto entry = std::make_shared<VMOperationProgress>(std::nullopt, vm, std::move(title), "", std::nullopt, false,
                                                       std::nullopt, nullptr);
    if (complete) entry->succeed();
    return entry;
}

// Reduces a list to its names in order, so one comparison checks both which snapshots were kept
// and how they were sorted, and a failure prints readably.
std::vector<std::string> names(const std::vector<Snapshot>& list)
{
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

// The vectors run from oldest to newest, so the newest match is the one nearest the end.
TEST_F(SnapshotBrowserModelTest, TheActiveOperationIsTheNewestOfThisVMNamingSnapshotOrRevert)
{
    const UUID vm = UUID::random();
    const UUID other = UUID::random();
    const auto create = operation(vm, "Creating snapshot");
    const auto revert = operation(vm, "Reverting and RESUMING", true);
    const auto move = operation(vm, "Moving VM");
    const auto foreign = operation(other, "Creating snapshot");
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<VMOperationProgress>> operations;
        std::shared_ptr<VMOperationProgress> expected;
    };
    // In {create, move, foreign} the last two are passed over, one for its title and one for its
    // VM, which leaves create although it comes first. In {create, revert, move} both of the first
    // two qualify and the later one wins, even though it's complete and its title is in mixed
    // case.
    const Case cases[] = {
        {"none", {}, nullptr},
        {"another VM's snapshot doesn't count", {foreign}, nullptr},
        {"another action doesn't count", {move}, nullptr},
        {"the last passing entry wins", {create, move, foreign}, create},
        {"revert in any case, complete too", {create, revert, move}, revert},
    };
    // Comparing shared pointers checks identity: another entry with the same title and VM would
    // not pass.
    for (const auto& c : cases) EXPECT_EQ(activeSnapshotOperation(c.operations, vm), c.expected) << c.name;
}

// Each cause of the lock is tried with the other two absent, so a check can't pass because of a
// neighbouring cause.
TEST_F(SnapshotBrowserModelTest, TheActionLockHoldsWhileDeletingOrUnfinishedOrInNineStates)
{
    const UUID vm = UUID::random();
    const auto running = operation(vm, "Creating snapshot");
    const auto done = operation(vm, "Creating snapshot", true);
    EXPECT_TRUE(snapshotActionsDisabled(true, nullptr, S::stopped));
    EXPECT_TRUE(snapshotActionsDisabled(false, running.get(), S::stopped));
    // A finished operation may still be in the list to show its result, but it no longer holds the
    // lock.
    EXPECT_FALSE(snapshotActionsDisabled(false, done.get(), S::stopped));
    for (const S state : {S::starting, S::pausing, S::resuming, S::suspending, S::restoring, S::installing, S::stopping,
                          S::snapshotting, S::reverting})
        EXPECT_TRUE(snapshotActionsDisabled(false, nullptr, state)) << runtime::runtimeStateText(state);
    // The states that leave the actions free. Error and unresponsive belong here too, so a VM in
    // trouble can still be reverted. A state added to the enum has to be put in one of these two
    // lists by hand, as nothing here walks the enum itself.
    for (const S state : {S::stopped, S::running, S::paused, S::suspended, S::error, S::unresponsive})
        EXPECT_FALSE(snapshotActionsDisabled(false, nullptr, state)) << runtime::runtimeStateText(state);
}

TEST_F(SnapshotBrowserModelTest, HeaderTextsCountEverySnapshot)
{
    EXPECT_EQ(snapshotBrowserTitle("Dev"), "Snapshots — Dev");
    // Just a count of one takes the singular; zero takes the plural like three does.
    EXPECT_EQ(snapshotBrowserSubtitle(1, S::running), "1 snapshot · Current state: Running");
    EXPECT_EQ(snapshotBrowserSubtitle(3, S::running), "3 snapshots · Current state: Running");
    EXPECT_EQ(snapshotBrowserSubtitle(0, S::stopped), "0 snapshots · Current state: Stopped");
    EXPECT_EQ(snapshotBrowserSubtitle(2, S::paused), "2 snapshots · Current state: Paused");
}

TEST_F(SnapshotBrowserModelTest, TheBannerIsTheOperationsThenTheDeletionsThenNone)
{
    // The entry is already complete, which shows that the banner choice doesn't look at
    // completion: a finished operation keeps its banner and still outranks a deletion.
    const auto entry = operation(UUID::random(), "Creating snapshot", true);
    auto choice = chooseSnapshotBanner(entry, std::string("old"));
    EXPECT_EQ(choice.kind, SnapshotBannerChoice::Kind::operation);
    EXPECT_EQ(choice.operation, entry);
    choice = chooseSnapshotBanner(nullptr, std::string("old"));
    EXPECT_EQ(choice.kind, SnapshotBannerChoice::Kind::localActivity);
    EXPECT_EQ(choice.title, "Deleting snapshot");
    EXPECT_EQ(choice.detail, "old");
    EXPECT_EQ(chooseSnapshotBanner(nullptr, std::nullopt).kind, SnapshotBannerChoice::Kind::none);
}

TEST_F(SnapshotBrowserModelTest, TheDeleteAndCloneDialogs)
{
    const auto doomed = snapshot("Before update", false, 0);
    const ui::Alert remove = deleteSnapshotAlert(doomed);
    EXPECT_EQ(remove.messageText, "Delete this snapshot?");
    EXPECT_EQ(remove.informativeText, "Before update — this cannot be undone.");
    EXPECT_EQ(remove.buttonTitles, (std::vector<std::string>{"Delete", "Cancel"}));
    // The button roles are indices into buttonTitles, so reordering the titles means changing
    // these numbers with them.
    EXPECT_EQ(remove.destructiveButton, 0u);
    EXPECT_EQ(remove.cancelButton, 1u);

    const ui::Alert clone = cloneSnapshotAlert("Copy of Dev - Before update");
    EXPECT_EQ(clone.messageText, "Clone From Snapshot");
    EXPECT_EQ(clone.informativeText, "Create a new VM using the selected snapshot's disk and platform state.");
    EXPECT_EQ(clone.buttonTitles, (std::vector<std::string>{"Clone", "Cancel"}));
    ASSERT_TRUE(clone.textField);
    EXPECT_EQ(clone.textField->placeholder, "VM Name");
    EXPECT_EQ(clone.textField->text, "Copy of Dev - Before update");
    // The name is judged after trimming: " \n\t " shrinks to nothing and is refused, while "  Web
    // 2  " leaves "Web 2" and passes.
    const std::pair<const char*, bool> names[] = {
        {"", false}, {"   ", false}, {" \n\t ", false}, {"  Web 2  ", true}, {"x", true},
    };
    for (const auto& [name, enabled] : names) {
        // The typed text is handed in separately, so the rule is applied to what the field holds
        // at that moment and not to the name the alert was built with.
        EXPECT_EQ(ui::alertButtonEnabled(clone, 0, name), enabled) << "[" << name << "]";
        EXPECT_TRUE(ui::alertButtonEnabled(clone, 1, name)) << "Cancel always";
    }
}

TEST_F(SnapshotBrowserModelTest, FilterThenSearchThenNewestFirstAndStable)
{
    // 2026-12-18 12:00 UTC and a day before.
    const double day = 1797595200;
    // Two pairs share a time, beta with delta and alpha with gamma, so the order inside a pair
    // shows whether the sort is stable. Noon UTC keeps the calendar day the same in zones from
    // UTC-12 to just short of UTC+12, which the "dec 17" search needs. The four sizes differ so
    // that a search by size can single one out.
    const std::vector<Snapshot> record{
        snapshot("alpha", true, day - 86400, 3ull << 30, "kernel work"),
        snapshot("beta", false, day, 512 << 10),
        snapshot("gamma", false, day - 86400, 1 << 20),
        snapshot("delta", true, day, 2 << 20),
    };
    struct Case {
        SnapshotFilter filter;
        const char* search;
        std::vector<std::string> expected;
    };
    // A query is looked for in one joined, lower-cased text that also holds the kind, the date and
    // the size. With empty notes, "beta" + " " + "" + " " + "disk" puts two spaces between the
    // words, hence the query "beta  disk". The last row pairs a filter and a word that exclude
    // each other, so the result is empty.
    const Case cases[] = {
        {SnapshotFilter::all, "", {"beta", "delta", "alpha", "gamma"}},
        {SnapshotFilter::all, " \n ", {"beta", "delta", "alpha", "gamma"}},
        {SnapshotFilter::live, "", {"delta", "alpha"}},
        {SnapshotFilter::diskOnly, "", {"beta", "gamma"}},
        {SnapshotFilter::all, "LIVE", {"delta", "alpha"}},
        {SnapshotFilter::all, "ram", {"delta", "alpha"}},
        {SnapshotFilter::all, "stopped", {"beta", "gamma"}},
        {SnapshotFilter::all, "disk only", {"beta", "gamma"}},
        {SnapshotFilter::all, "Kernel", {"alpha"}},
        {SnapshotFilter::all, "gb", {"alpha"}},
        {SnapshotFilter::all, "512 kb", {"beta"}},
        {SnapshotFilter::all, "dec 17", {"alpha", "gamma"}},
        // Across the boundary of the name and the (empty) notes.
        {SnapshotFilter::all, "beta  disk", {"beta"}},
        {SnapshotFilter::live, "stopped", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(filteredSnapshots(record, c.filter, c.search)), c.expected)
            << c.search << " / " << static_cast<int>(c.filter);

    // The count of the whole record is looked at before the count of visible rows: 0 and 0 means
    // nothing was ever taken, while 4 and 0 means the search or filter hid everything.
    EXPECT_EQ(snapshotListContent(0, 0), SnapshotListContent::noSnapshots);
    EXPECT_EQ(snapshotListContent(4, 0), SnapshotListContent::noMatchingSnapshots);
    EXPECT_EQ(snapshotListContent(4, 1), SnapshotListContent::timeline);
    // Memory is mentioned for a running VM; the paused, suspended and stopped states below get the
    // disk-only wording.
    EXPECT_EQ(noSnapshotsDescription(S::running), "Take your first snapshot to capture the VM's disk and memory state.");
    for (const S state : {S::paused, S::suspended, S::stopped})
        EXPECT_EQ(noSnapshotsDescription(state), "Take your first snapshot to capture the VM's disk.");
    // The raw value and the title differ for this segment, so one can't stand in for the other.
    EXPECT_EQ(kSnapshotFilterSegments[2].rawValue, "diskOnly");
    EXPECT_EQ(kSnapshotFilterSegments[2].title, "Disk");
}

TEST_F(SnapshotBrowserModelTest, TimelineRowsClearTheirOuterRailsAndWordTheirSizes)
{
    // The ull suffix makes the shift 64-bit: 3 << 30 is 3,221,225,472, which doesn't fit a 32-bit
    // int.
    auto disk = snapshot("nightly", false, 1797595200, 3ull << 30);
    // The sole row is both first and last, so the rail is cleared above and below it.
    auto row = snapshotTimelineRow(disk, false, true, true);
    EXPECT_TRUE(row.topSegmentClear);
    EXPECT_TRUE(row.bottomSegmentClear);
    EXPECT_EQ(row.badge.text, "Disk");
    EXPECT_EQ(row.badge.symbol, "internaldrive");
    EXPECT_EQ(row.notesText, "No notes");
    EXPECT_EQ(row.sizeText, "3 GB");
    EXPECT_EQ(row.reclaimText, std::nullopt);

    // 1536 << 20 bytes is 1.5 × 2^30, which gives "1.5 GB" in binary units.
    auto live = snapshot("live one", true, 1797595200, 1536 << 20, "  ");
    // Zero is a known private size, unlike an empty optional, so the reclaim text appears and
    // reads "reclaim 0 KB".
    live.privateSizeBytes = 0;
    row = snapshotTimelineRow(live, true, false, true);
    EXPECT_FALSE(row.topSegmentClear);
    EXPECT_TRUE(row.bottomSegmentClear);
    EXPECT_TRUE(row.isSelected);
    EXPECT_EQ(row.badge.text, "Live");
    EXPECT_EQ(row.badge.fill, ui::NamedColour::accent);
    EXPECT_EQ(row.notesText, "  ") << "blank notes show as they are";
    EXPECT_EQ(row.sizeText, "1.5 GB");
    EXPECT_EQ(row.reclaimText, "reclaim 0 KB");
    row = snapshotTimelineRow(live, false, true, false);
    EXPECT_TRUE(row.topSegmentClear);
    EXPECT_FALSE(row.bottomSegmentClear);
}

TEST_F(SnapshotBrowserModelTest, TheDetailPaneRowsBadgeTooltipAndCloneName)
{
    EXPECT_EQ(kSnapshotDetailPaneWidth, 280);
    auto disk = snapshot("Before update", false, 1797595200, 10ull << 30);
    auto rows = snapshotDetailRows(disk);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "Created");
    // rfind with position 0 matches just at the start, so this is a prefix test. The time of day
    // is left out of it because it depends on the time zone.
    EXPECT_EQ(rows[0].value.rfind("Dec 18, 2026, ", 0), 0u) << rows[0].value;
    EXPECT_EQ(rows[1].label, "Size");
    EXPECT_EQ(rows[1].value, "10 GB");
    // A private size of zero still earns its row, placed between Size and Notes. That moves Notes
    // to index 3, so look rows up with both optional ones in mind.
    disk.privateSizeBytes = 0;
    disk.notes = "before the kernel update";
    rows = snapshotDetailRows(disk);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].label, "Private Size");
    EXPECT_EQ(rows[2].value, "0 KB");
    EXPECT_TRUE(rows[2].hasInfoButton);
    EXPECT_EQ(rows[3].label, "Notes");
    EXPECT_EQ(rows[3].value, "before the kernel update");

    EXPECT_EQ(snapshotDetailBadge(false).text, "Disk only");
    EXPECT_EQ(snapshotDetailBadge(false).fill, ui::NamedColour::systemGray);
    EXPECT_EQ(snapshotDetailBadge(true).text, "Live snapshot");
    EXPECT_EQ(snapshotDetailBadge(true).fill, ui::NamedColour::accent);
    EXPECT_EQ(revertButtonTooltip(false).rfind("Replace the VM's disk with this snapshot.", 0), 0u);
    EXPECT_EQ(revertButtonTooltip(true).rfind("Restore this snapshot's disk and memory state.", 0), 0u);
    EXPECT_EQ(proposedCloneName("Dev", "Before update"), "Copy of Dev - Before update");
    EXPECT_EQ(kExportPanelPrompt, "Export");
}

TEST_F(SnapshotBrowserModelTest, BannersShowTheirIndicatorAndATruncatedPercentWhileRunning)
{
    using I = SnapshotOperationBannerModel::Indicator;
    const UUID vm = UUID::random();
    // 0.428 × 100 is 42.8, which is cut down to 42.
    auto entry = std::make_shared<VMOperationProgress>(std::nullopt, vm, "Creating snapshot", "nightly", 0.428, true,
                                                       std::nullopt, nullptr);
    auto banner = snapshotOperationBanner(*entry);
    EXPECT_EQ(banner.indicator, I::bar);
    EXPECT_EQ(banner.percentText, "42%");
    EXPECT_EQ(banner.secondLine, "nightly");
    // 99.9 is cut to 99; rounding would announce 100% while work is still going on.
    entry->setFractionCompleted(0.999);
    EXPECT_EQ(snapshotOperationBanner(*entry).percentText, "99%");
    entry->setFractionCompleted(std::nullopt);
    banner = snapshotOperationBanner(*entry);
    EXPECT_EQ(banner.indicator, I::spinner);
    EXPECT_EQ(banner.percentText, std::nullopt);
    // A fraction is set before finishing, so the missing percentage below comes from completion
    // and not from an unknown fraction.
    entry->setFractionCompleted(0.5);
    entry->succeed("Snapshot created");
    banner = snapshotOperationBanner(*entry);
    EXPECT_EQ(banner.indicator, I::check);
    EXPECT_EQ(banner.percentText, std::nullopt) << "a finished operation shows no percentage";
    EXPECT_EQ(banner.secondLine, "Snapshot created");
    auto failed = operation(vm, "Reverting snapshot");
    // The failure message takes over the second line, and secondLineIsError tells the view to
    // treat it as an error.
    failed->fail("The disk is busy.");
    banner = snapshotOperationBanner(*failed);
    EXPECT_EQ(banner.indicator, I::warning);
    EXPECT_TRUE(banner.secondLineIsError);
    EXPECT_EQ(banner.secondLine, "The disk is busy.");
    // Turning a NaN into an integer is undefined behaviour in C++, so such a fraction has to be
    // caught before the conversion.
    EXPECT_EQ(bannerPercentText(std::nan("")), std::nullopt);
}

// A baseline whose id is random on every call. Tests that compare configurations copy one result
// instead of calling this twice.
VMConfig hardware()
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Dev";
    config.cpuCount = 4;
    config.memoryMB = 8192;
    return config;
}

// The size is in whole GB, as the disk labels print it. The file name is what ties a disk to its
// captured counterpart; the id is random.
DiskAttachment disk(std::string fileName, std::uint64_t sizeGB)
{
    DiskAttachment attachment;
    attachment.id = UUID::random();
    attachment.fileName = std::move(fileName);
    attachment.sizeGB = sizeGB;
    return attachment;
}

TEST_F(SnapshotBrowserModelTest, HardwareDiffersOnTheTwentyFieldsOnly)
{
    const VMConfig base = hardware();
    using Change = void (*)(VMConfig&);
    // Each entry alters a single field, so a failure names the comparison that is missing. Lambdas
    // without captures convert to the plain function pointer type, which keeps the table simple. A
    // field that joins the comparison needs a row here.
    const std::pair<const char*, Change> hardwareChanges[] = {
        {"cpuCount", [](VMConfig& c) { c.cpuCount = 8; }},
        {"memoryMB", [](VMConfig& c) { c.memoryMB = 4096; }},
        {"bootDiskBus", [](VMConfig& c) { c.bootDiskBus = "nvme"; }},
        {"additionalDisks", [](VMConfig& c) { c.additionalDisks.push_back(disk("data.img", 64)); }},
        {"storageImages", [](VMConfig& c) { c.storageImages.emplace_back(); }},
        {"additionalNICs", [](VMConfig& c) { c.additionalNICs.emplace_back(); }},
        {"displayWidth", [](VMConfig& c) { c.displayWidth = 1024; }},
        {"displayHeight", [](VMConfig& c) { c.displayHeight = 768; }},
        {"additionalDisplays", [](VMConfig& c) { c.additionalDisplays.emplace_back(); }},
        {"entropyDevice", [](VMConfig& c) { c.entropyDevice = !c.entropyDevice; }},
        {"audioOutputDevice", [](VMConfig& c) { c.audioOutputDevice = !c.audioOutputDevice; }},
        {"audioInputDevice", [](VMConfig& c) { c.audioInputDevice = !c.audioInputDevice; }},
        {"memoryBallooning", [](VMConfig& c) { c.memoryBallooning = !c.memoryBallooning; }},
        {"serialConsole", [](VMConfig& c) { c.serialConsole = !c.serialConsole; }},
        {"virtioSocket", [](VMConfig& c) { c.virtioSocket = !c.virtioSocket; }},
        {"rosettaShare", [](VMConfig& c) { c.rosettaShare = !c.rosettaShare; }},
        {"nestedVirtualization", [](VMConfig& c) { c.nestedVirtualization = !c.nestedVirtualization; }},
        {"trackpadDevice", [](VMConfig& c) { c.trackpadDevice = !c.trackpadDevice; }},
        {"macKeyboard", [](VMConfig& c) { c.macKeyboard = !c.macKeyboard; }},
    };
    EXPECT_FALSE(hardwareSettingsDiffer(base, base));
    for (const auto& [name, change] : hardwareChanges) {
        // Starts again from the base on every pass; otherwise an earlier change would keep the two
        // different and hide a field that isn't compared.
        VMConfig changed = base;
        change(changed);
        EXPECT_TRUE(hardwareSettingsDiffer(base, changed)) << name;
    }
    // Name and notes are labels, not hardware, so editing them must not bring up the hardware note
    // in the revert sheet.
    VMConfig renamed = base;
    renamed.name = "Other";
    renamed.notes = "changed";
    EXPECT_FALSE(hardwareSettingsDiffer(base, renamed));
    // A reordered list of adapters differs.
    VMConfig two = base;
    // The two adapters need distinct addresses, since swapping equal elements would leave the
    // lists equal.
    two.additionalNICs.resize(2);
    two.additionalNICs[0].macAddress = "02:00:00:00:00:01";
    two.additionalNICs[1].macAddress = "02:00:00:00:00:02";
    VMConfig swapped = two;
    std::swap(swapped.additionalNICs[0], swapped.additionalNICs[1]);
    EXPECT_TRUE(hardwareSettingsDiffer(two, swapped));
}

TEST_F(SnapshotBrowserModelTest, TheRevertSheetsNotesFollowTheVMAndTheChoices)
{
    auto live = snapshot("Before update", true, 0);
    VMConfig captured = hardware();
    captured.additionalDisks = {disk("old.img", 8)};
    live.capturedConfig = captured;
    // The current configuration equals the captured one, so the hardware and added-disk notes stay
    // away and the counts below concern the other notes alone.
    VMConfig current = captured;

    // Aggregate order: the snapshot, the VM's state, its configuration, resume, then safety
    // snapshot first.
    RevertSheetInputs in{live, S::running, current, true, true};
    auto sheet = revertSheet(in);
    EXPECT_EQ(sheet.title, "Revert to “Before update”");
    EXPECT_EQ(sheet.subtitle, "Live snapshot · disk + memory");
    EXPECT_TRUE(sheet.showsResumePicker);
    ASSERT_EQ(sheet.notes.size(), 3u);
    EXPECT_EQ(sheet.notes[0].text, "The VM's disk and saved memory state will be replaced with this snapshot.");
    EXPECT_EQ(sheet.notes[1].symbol, "bolt.slash");
    EXPECT_EQ(sheet.notes[1].text,
              "The VM is running now; its current memory state is discarded and replaced with the snapshot's.");
    EXPECT_EQ(sheet.notes[2].text,
              "Changes made since this snapshot are lost — but a safety snapshot of the current state is taken first.");

    // Both choices are flipped at once, as each drives its own note: resume the second, the safety
    // snapshot the third.
    in.resume = false;
    in.takeSafetyFirst = false;
    sheet = revertSheet(in);
    EXPECT_EQ(sheet.notes[1].text, "The VM is running now and will be powered off to revert.");
    EXPECT_EQ(sheet.notes[2].text, "Changes made since this snapshot are lost.");
    EXPECT_EQ(revertArguments(live, false, false), (RevertArguments{false, false}));
    EXPECT_EQ(revertArguments(live, true, true), (RevertArguments{true, true}));

    // Not live: no note 2, the picker still shown.
    for (const S state : {S::stopped, S::suspended, S::suspending, S::installing, S::error}) {
        // Two notes remain, what is replaced and what is lost. The picker depends on the snapshot
        // holding memory, not on the VM's present state, so it stays.
        in.state = state;
        sheet = revertSheet(in);
        EXPECT_EQ(sheet.notes.size(), 2u) << runtime::runtimeStateText(state);
        EXPECT_TRUE(sheet.showsResumePicker);
    }

    // A disk-only snapshot of a running VM never asks to resume.
    auto diskOnly = live;
    diskOnly.includesMemoryState = false;
    // Resume is passed as true on purpose. Without memory state it's ignored, so the note speaks
    // of powering off and the arguments below come out with resume false.
    sheet = revertSheet({diskOnly, S::running, current, true, true});
    EXPECT_FALSE(sheet.showsResumePicker);
    EXPECT_EQ(sheet.subtitle, "Disk-only snapshot");
    EXPECT_EQ(sheet.notes[0].text, "The VM's disk will be replaced with this snapshot.");
    EXPECT_EQ(sheet.notes[1].text, "The VM is running now and will be powered off to revert.");
    EXPECT_EQ(revertArguments(diskOnly, true, true), (RevertArguments{false, true}));
    EXPECT_EQ(revertSheetInitialChoices(diskOnly, current), (RevertArguments{false, true}));
    // With memory state the sheet opens on resuming, and in both cases the safety snapshot starts
    // switched on.
    EXPECT_EQ(revertSheetInitialChoices(live, current), (RevertArguments{true, true}));
}

TEST_F(SnapshotBrowserModelTest, AddedDisksAndChangedHardwareGetTheirNotes)
{
    auto s = snapshot("base", false, 0);
    VMConfig captured = hardware();
    captured.additionalDisks = {disk("old.img", 8)};
    s.capturedConfig = captured;

    VMConfig one = captured;
    one.additionalDisks.push_back(disk("data.img", 64));
    // The VM is stopped, so the running note is absent and the order is: disk replaced, changes
    // lost, hardware, added disks. One extra disk causes both of the last two, because the list of
    // additional disks is itself among the compared hardware fields.
    auto sheet = revertSheet({s, S::stopped, one, false, true});
    EXPECT_EQ(sheet.addedDiskLabels, (std::vector<std::string>{"data.img (64 GB)"}));
    ASSERT_EQ(sheet.notes.size(), 4u);
    EXPECT_EQ(sheet.notes[2].symbol, "cpu");
    EXPECT_EQ(sheet.notes[3].text, "This disk was added after the snapshot and is moved to the Trash: data.img (64 GB).");

    VMConfig two = one;
    two.additionalDisks.push_back(disk("logs.img", 2));
    // A second added disk switches the sentence to the plural; the labels are joined with commas
    // in the configuration's order.
    sheet = revertSheet({s, S::stopped, two, false, true});
    EXPECT_EQ(sheet.notes.back().text,
              "These disks were added after the snapshot and are moved to the Trash: data.img (64 GB), logs.img (2 GB).");

    // A disk the snapshot knew by file name isn't added, a resize is hardware.
    VMConfig resized = captured;
    // The file name stays old.img while the size goes from 8 to 16 GB. Matching by name finds the
    // disk, so it isn't listed for the Trash, yet the disk lists no longer compare equal and the
    // hardware note appears.
    resized.additionalDisks[0].sizeGB = 16;
    sheet = revertSheet({s, S::stopped, resized, false, true});
    EXPECT_TRUE(sheet.addedDiskLabels.empty());
    ASSERT_EQ(sheet.notes.size(), 3u);
    EXPECT_EQ(sheet.notes[2].text, "The VM's hardware settings changed since this snapshot; they go back to the snapshot's.");

    // Without a captured configuration: no hardware note, the general disk
    // note exactly while the VM has additional disks.
    auto bare = snapshot("bare", false, 0);
    // With nothing captured there is no telling which disks are new, so the note names none of
    // them and addresses the one.additionalDisks case in general terms.
    sheet = revertSheet({bare, S::stopped, one, false, true});
    ASSERT_EQ(sheet.notes.size(), 3u);
    EXPECT_EQ(sheet.notes[2].text, "Disks added after this snapshot are moved to the Trash.");
    VMConfig none = hardware();
    EXPECT_EQ(revertSheet({bare, S::stopped, none, false, true}).notes.size(), 2u);

    // The record gone: the notes that need it vanish.
    sheet = revertSheet({s, std::nullopt, std::nullopt, true, true});
    EXPECT_EQ(sheet.notes.size(), 2u);
}

TEST_F(SnapshotBrowserModelTest, TheNewSnapshotSheetFollowsTheStateAndTheMode)
{
    using M = SnapshotCaptureMode;
    struct Case {
        const char* name;
        std::optional<S> state;
        M mode;
        bool hasGuest;
        std::optional<bool> tools;
        bool memory, picker, warning;
        const char* descriptionStart;
    };
    // While running or paused, the chosen mode decides whether memory is captured. Suspended
    // always includes it, even with disk only chosen, and stopped or no record never does, so
    // those three hide the picker. The tools warning needs a running VM and appears unless the
    // tools are known to be connected: an absent value counts like false.
    const Case cases[] = {
        {"running live, tools", S::running, M::diskAndMemory, true, true, true, true, false, "Captures RAM contents"},
        {"running disk only, tools", S::running, M::diskOnly, true, true, false, true, false, "Flushes the guest"},
        {"running, no guest information", S::running, M::diskAndMemory, false, std::nullopt, true, true, true,
         "Captures RAM contents"},
        {"running, tools absent", S::running, M::diskOnly, true, std::nullopt, false, true, true, "Flushes the guest"},
        {"running, tools off", S::running, M::diskAndMemory, true, false, true, true, true, "Captures RAM contents"},
        {"paused live", S::paused, M::diskAndMemory, false, std::nullopt, true, true, false, "Captures the paused VM's"},
        {"paused disk only", S::paused, M::diskOnly, false, std::nullopt, false, true, false, "The VM is paused, so"},
        {"suspended", S::suspended, M::diskOnly, false, std::nullopt, true, false, false, "Includes the existing"},
        {"stopped", S::stopped, M::diskAndMemory, false, std::nullopt, false, false, false, "Captures only the disk"},
        {"no record", std::nullopt, M::diskAndMemory, false, std::nullopt, false, false, false, "Captures only the disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewSnapshotSheetInputs in;
        in.state = c.state;
        in.captureMode = c.mode;
        in.hasGuestInformation = c.hasGuest;
        in.toolsConnected = c.tools;
        auto sheet = newSnapshotSheet(in);
        EXPECT_EQ(sheet.capturesMemory, c.memory);
        EXPECT_EQ(sheet.showsModePicker, c.picker);
        EXPECT_EQ(sheet.showsGuestToolsWarning, c.warning);
        EXPECT_EQ(sheet.badge.text, c.memory ? "Live · RAM + Disk" : "Disk only");
        EXPECT_EQ(sheet.modeDescription.rfind(c.descriptionStart, 0), 0u) << sheet.modeDescription;
        // The inputs keep their default name "Snapshot", which is accepted, so the button's state
        // here turns on isTakingSnapshot alone.
        EXPECT_TRUE(sheet.takeEnabled);
        EXPECT_EQ(sheet.takeTitle, "Take Snapshot");
        EXPECT_EQ(sheet.progressText, std::nullopt);
        // The same inputs again with the capture under way: taking, cancelling and dismissing are
        // all blocked until it ends.
        in.isTakingSnapshot = true;
        sheet = newSnapshotSheet(in);
        EXPECT_FALSE(sheet.takeEnabled);
        EXPECT_FALSE(sheet.cancelEnabled);
        EXPECT_FALSE(sheet.dismissAllowed);
        EXPECT_EQ(sheet.takeTitle, "Taking Snapshot…");
        // The progress text follows what is really captured, not the chosen mode: the suspended
        // row asks for disk only and still reads "Capturing disk and memory…".
        EXPECT_EQ(sheet.progressText, c.memory ? "Capturing disk and memory…" : "Capturing disk…");
    }
    EXPECT_EQ(NewSnapshotSheetInputs().name, "Snapshot");
    EXPECT_EQ(NewSnapshotSheetInputs().captureMode, M::diskAndMemory);
}

TEST_F(SnapshotBrowserModelTest, ASnapshotNameNeedsMoreThanSpacesAndTabs)
{
    // U+00A0 and U+2003 are Unicode space separators and are trimmed. A line break is not, so "\n"
    // counts as a name here, whereas the clone dialog trims line breaks too and would refuse it.
    const std::pair<const char*, bool> cases[] = {
        {"", false},           {"   ", false},       {"\t \t", false},      {"\u00a0\u2003", false},
        {"\n", true},          {" nightly ", true},  {"a", true},
    };
    for (const auto& [name, accepted] : cases) EXPECT_EQ(snapshotNameAccepted(name), accepted) << "[" << name << "]";
}

}  // namespace
}  // namespace corvane::app
