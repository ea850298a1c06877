/*
 * Checks the page's values and actions at two levels. Plain tests build a record by hand and
 * compare the text, buttons and flags computed from it. The fixture tests drive a real library
 * object against a scripted service: they set an answer, run the action, then look at which
 * requests were sent and in what order. Because pressed actions are tasks on the main queue, those
 * tests run the main loop until a condition holds, or for a short while to show that nothing
 * happens. The polling tests replace the clock, so that five seconds pass without waiting for
 * them.
 */
#include "app/detail/vm_page.h"

#include <gtest/gtest.h>

#include "app/library/task_center.h"
#include "app/library/vm_actions_fixture.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/tick.h"
#include "platform/dispatch/task.h"
#include "platform/ui/models/alert.h"
#include "protocol/payloads/snapshot_payloads.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using runtime::VMRuntimeState;
using A = LifecycleAction;
using G = LifecycleControls::Group;

// A record with no runner start time, version, boot note or restore failure set here; a test adds
// just the field whose effect it checks.
LibraryRecord record(VMRuntimeState state, OSKind os = OSKind::linux, bool isTemplate = false)
{
    LibraryRecord r;
    r.config.id = idOf(kVM);
    r.config.name = "Build 1";
    r.config.os = os;
    r.config.isTemplate = isTemplate;
    r.state = state;
    return r;
}

// Keeps the order of the buttons, so comparing the result checks their sequence as well as their
// presence.
std::vector<std::string> titles(const LifecycleControls& controls)
{
    std::vector<std::string> out;
    for (const auto& b : controls.buttons) out.push_back(b.title);
    return out;
}

TEST(DetailTabs, TitlesRoundTripAndATemplateShowsSettingsWithoutChangingTheStoredTab)
{
    for (const auto tab : {VMDetailTab::overview, VMDetailTab::snapshots, VMDetailTab::settings})
        EXPECT_EQ(detailTabFromTitle(detailTabTitle(tab)), tab);
    // The lookup is case-sensitive, so the lower-case word is no tab.
    EXPECT_FALSE(detailTabFromTitle("overview"));
    EXPECT_EQ(detailTabTitle(VMDetailTab::snapshots), "Snapshots");

    const auto templ = record(VMRuntimeState::stopped, OSKind::linux, true);
    const auto vm = record(VMRuntimeState::stopped);
    // Overview is the only stored tab that is replaced, and only for a template; the two lines
    // below check each half of that.
    EXPECT_EQ(visibleTab(templ, VMDetailTab::overview), VMDetailTab::settings);
    EXPECT_EQ(visibleTab(templ, VMDetailTab::snapshots), VMDetailTab::snapshots);
    EXPECT_EQ(visibleTab(vm, VMDetailTab::overview), VMDetailTab::overview);

    EXPECT_EQ(tabPicker(templ).minimumWidth, 200);
    // The missing overview is the reason visibleTab has to replace it: the tab shown must be one
    // that the picker holds.
    EXPECT_EQ(tabPicker(templ).tabs, (std::vector<VMDetailTab>{VMDetailTab::snapshots, VMDetailTab::settings}));
    EXPECT_EQ(tabPicker(vm).minimumWidth, 280);
    EXPECT_EQ(tabPicker(vm).tabs.size(), 3u);
}

TEST_F(VMActionsTest, ChoosingTheStoredTabSendsNoChange)
{
    // Drops whatever was recorded before, so the comparisons below see only what chooseDetailTab
    // causes.
    changes.clear();
    // Relies on overview being the stored tab at the start of the test; the call must then not
    // write at all.
    chooseDetailTab(*library, VMDetailTab::overview);
    EXPECT_TRUE(changes.empty());
    chooseDetailTab(*library, VMDetailTab::snapshots);
    EXPECT_EQ(library->vmDetailTab(), VMDetailTab::snapshots);
    EXPECT_EQ(changes, (std::vector<VMLibrary::Field>{VMLibrary::Field::vmDetailTab}));
}

TEST(DetailHeader, TemplateMarkUptimeAndTheUpdateNoteOnlyWhenLiveWithAnotherBuild)
{
    // A fixed moment instead of the real time, so the uptime text comes out the same on every run.
    const Date now = Date::fromSecondsSince1970(1'800'000'000);
    auto live = record(VMRuntimeState::running);
    // 2 * 3600 + 5 * 60 is 7500 seconds, which the header has to word as "2 hr, 5 min".
    live.runnerStartedAt = now.addingSeconds(-(2 * 3600 + 5 * 60));
    live.runnerVersion = "41";
    auto header = detailHeader(live, now, "42");
    EXPECT_EQ(header.stateText, "Running");
    EXPECT_FALSE(header.templateMark);
    EXPECT_EQ(header.uptime, "\u00B7 up 2 hr, 5 min");
    EXPECT_EQ(header.updateNote, "\u00B7 restart to finish updating");
    EXPECT_EQ(header.updateHelp, "This VM is still running the previous Corvane build (41). Shut it down and start "
                                 "it again to use the updated version.");
    // The same live record, now with equal builds: the note hangs on the difference, not on being
    // live alone.
    EXPECT_FALSE(detailHeader(live, now, "41").updateNote);
    // Without a known version there is nothing to compare, so an unknown build isn't reported as
    // an outdated one.
    live.runnerVersion.reset();
    EXPECT_FALSE(detailHeader(live, now, "42").updateNote);

    // Both runner fields are set on purpose. Only the state can be what hides the uptime and the
    // note here.
    auto stopped = record(VMRuntimeState::stopped);
    stopped.runnerStartedAt = now;
    stopped.runnerVersion = "41";
    header = detailHeader(stopped, now, "42");
    EXPECT_FALSE(header.uptime);
    EXPECT_FALSE(header.updateNote);

    auto templ = record(VMRuntimeState::stopped, OSKind::linux, true);
    // The flag is set while the record is a template, and the second half clears only the template
    // mark, so the badge's return is due to that mark alone.
    templ.config.autoStart = true;
    header = detailHeader(templ, now, "42");
    EXPECT_TRUE(header.templateMark);
    EXPECT_FALSE(header.showsAutoStartBadge);
    templ.config.isTemplate = false;
    EXPECT_TRUE(detailHeader(templ, now, "42").showsAutoStartBadge);
}

TEST(LifecycleControls, TheFirstMatchingSetPerState)
{
    // One row per state, with the expected titles in display order. The last three rows stand for
    // the states that fall through to the progress line and have no buttons.
    const struct {
        VMRuntimeState state;
        G group;
        std::vector<std::string> titles;
    } cases[] = {
        {VMRuntimeState::stopped, G::startControls, {"Start"}},
        {VMRuntimeState::error, G::startControls, {"Start"}},
        {VMRuntimeState::running, G::stateButtons, {"Pause", "Shut Down", "Power Off", "Suspend", "Restart"}},
        {VMRuntimeState::paused, G::stateButtons, {"Resume", "Suspend", "Power Off"}},
        {VMRuntimeState::suspended, G::stateButtons, {"Resume", "Discard Saved State"}},
        {VMRuntimeState::unresponsive, G::notResponding, {"Power Off"}},
        {VMRuntimeState::suspending, G::progress, {}},
        {VMRuntimeState::installing, G::progress, {}},
        {VMRuntimeState::restoring, G::progress, {}},
    };
    for (const auto& c : cases) {
        const auto controls = lifecycleControls(record(c.state));
        // The state's text is added to a failure message, since the line number is the same for
        // every row of the loop.
        EXPECT_EQ(controls.group, c.group) << runtime::runtimeStateText(c.state);
        EXPECT_EQ(titles(controls), c.titles) << runtime::runtimeStateText(c.state);
    }
    EXPECT_EQ(lifecycleControls(record(VMRuntimeState::suspending)).progressText, "Suspending\u2026");
    // A template's controls, whatever its state.
    EXPECT_EQ(lifecycleControls(record(VMRuntimeState::running, OSKind::linux, true)).group, G::templateControls);

    // The indexes below follow the button order checked in the table: 0 is Pause, 1 is Shut Down,
    // 3 is Suspend. Reordering the buttons means changing them too.
    const auto running = lifecycleControls(record(VMRuntimeState::running));
    EXPECT_EQ(running.buttons[0].help, "Pause the VM in memory (instant resume)");
    EXPECT_EQ(running.buttons[0].symbol, "pause.fill");
    // Help is optional, and a button with a plain title leaves it unset rather than empty.
    EXPECT_FALSE(running.buttons[1].help);
    EXPECT_EQ(running.buttons[3].help, "Save memory to disk and free RAM");
    const auto paused = lifecycleControls(record(VMRuntimeState::paused));
    EXPECT_EQ(paused.buttons[0].help, "Resume the paused VM (kept in memory \u2014 instant)");
    EXPECT_EQ(paused.buttons[1].help, "Save the paused VM's memory to disk and free RAM");
    const auto suspended = lifecycleControls(record(VMRuntimeState::suspended));
    // Resume explains itself only for a paused VM; for a suspended one the same title comes
    // without help.
    EXPECT_FALSE(suspended.buttons[0].help);
    EXPECT_EQ(suspended.buttons[1].help, "Delete the saved memory state so the next Start cold-boots from disk");
    EXPECT_EQ(suspended.buttons[1].symbol, "trash");
}

TEST(LifecycleControls, StartButtonsBySystemTemplateAndCloudImage)
{
    auto mac = record(VMRuntimeState::stopped, OSKind::macOS);
    auto controls = lifecycleControls(mac);
    EXPECT_EQ(titles(controls), (std::vector<std::string>{"Start", "Boot to Recovery", "Attach Guest Tools Image",
                                                          "Erase and Install macOS\u2026"}));
    // With no layer stack in the configuration the erase button can be pressed, and its help
    // describes the erasure.
    EXPECT_TRUE(controls.buttons[3].enabled);
    EXPECT_EQ(controls.buttons[3].help, "Erase this VM and install macOS from an IPSW, to retry a failed install. To "
                                        "update macOS, use Software Update inside the VM.");
    // An empty stack is enough: its presence disables the button, whatever it contains. The button
    // keeps its place at index 3.
    mac.config.bootDiskLayers = DiskLayerStack{};
    controls = lifecycleControls(mac);
    EXPECT_FALSE(controls.buttons[3].enabled);
    EXPECT_EQ(controls.buttons[3].help, "This VM shares its disk with linked clones. Flatten its disk (or make a full "
                                        "clone) before installing macOS.");

    auto templ = record(VMRuntimeState::stopped, OSKind::linux, true);
    EXPECT_EQ(titles(lifecycleControls(templ)), std::vector<std::string>{"Clone as VM"});
    // Here too an empty value counts as set. It replaces the clone button; it doesn't add a second
    // one.
    templ.config.cloudImage = CloudImageSource{};
    EXPECT_EQ(titles(lifecycleControls(templ)), std::vector<std::string>{"New VM\u2026"});
}

TEST_F(VMActionsTest, NewVMFromATemplateSetsTheImageThenOpensTheSheet)
{
    std::vector<VMLibrary::Field> order;
    // Records only the two fields of interest, in the order their changes are announced, so other
    // changes can't disturb the comparison.
    library->observers().add([&](VMLibrary::Field field) {
        if (field == VMLibrary::Field::createSheetImage || field == VMLibrary::Field::presentCreateSheet)
            order.push_back(field);
    });
    const auto templ = *library->record(idOf(kTemplate));
    EXPECT_EQ(performLifecycleAction(*library, templ, A::newVMFromTemplate), LifecycleFollowUp::none);
    EXPECT_EQ(library->createSheetImage(), std::string(kTemplate));
    EXPECT_TRUE(library->presentCreateSheet());
    // The order matters because the sheet reads the image when the flag opens it; with the flag
    // first it could open without this template's image.
    EXPECT_EQ(order, (std::vector<VMLibrary::Field>{VMLibrary::Field::createSheetImage,
                                                     VMLibrary::Field::presentCreateSheet}));
    // The answer depends on the action alone, so the template record serves here as well. The
    // caller is told to ask for an image.
    EXPECT_EQ(performLifecycleAction(*library, templ, A::eraseAndInstall), LifecycleFollowUp::pickRestoreImage);
    // Neither press may reach the service: one only sets values in the library, the other only
    // returns a follow-up.
    EXPECT_TRUE(service.received().empty());
}

// "Clone as VM" asks for no name: the runnable copy is made at once as
// "Copy of " and the template's name, even when a VM of that name exists.
TEST_F(VMActionsTest, CloneAsVMClonesAtOnceAsCopyOfTheTemplatesName)
{
    auto templ = *library->record(idOf(kTemplate));
    // The expected copy name below is built on this one, so a changed fixture stops the test here
    // and not at a puzzling mismatch later.
    ASSERT_EQ(templ.config.name, "Base");
    // A failure is scripted because it leaves a visible mark: the library's error tells the test
    // when the spawned task is through.
    service.answer("cloneVM", Answer::failure("There isn't enough space for the copy; free some space and try again."));
    // The call returns none although the copy is going to fail, since the outcome of a spawned
    // action isn't part of the result.
    EXPECT_EQ(performLifecycleAction(*library, templ, A::cloneAsVM), LifecycleFollowUp::none);
    // The copy's task ends with the service's answer, shown by the library.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library->currentError().has_value(); }, 30s));
    EXPECT_EQ(library->currentError(), "There isn't enough space for the copy; free some space and try again.");
    const auto sent = service.received("cloneVM");
    // The failed copy must not be tried a second time; the check also guards the access to the
    // first element below.
    ASSERT_EQ(sent.size(), 1u);
    const auto& arguments = sent[0].arguments;
    EXPECT_EQ(arguments["sourceID"], idOf(kTemplate).string());
    EXPECT_EQ(arguments["newName"], "Copy of Base");
    EXPECT_EQ(arguments["asVM"], true);
    // Location and icon are passed as nullopt, and an unset value has to be left out of the
    // request altogether.
    EXPECT_FALSE(arguments.contains("locationID"));
    EXPECT_FALSE(arguments.contains("iconName"));
}

TEST_F(VMActionsTest, PowerOffAndDiscardAskFirstAndACancelSendsNothing)
{
    const auto vm = *library->record(idOf(kVM));
    performLifecycleAction(*library, vm, A::powerOff);
    performLifecycleAction(*library, vm, A::discardSavedState);
    // Both presses must have raised their question by now, and neither may have sent anything yet.
    ASSERT_EQ(alerts.size(), 2u);
    // The second button is the cancel of both questions.
    for (auto& answer : answers) answer(ui::kAlertSecondButtonReturn);
    // The condition is never true, so this runs the main loop for the full 50 ms. A request sent
    // by mistake gets its chance to show up before the check.
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_TRUE(actionKinds().empty());
}

TEST(EraseAndInstall, TextsNameTheImageFileExactly)
{
    // The title uses curly quotation marks around the name, written as escapes in both the code
    // and this expectation.
    EXPECT_EQ(eraseInstallTitle("Build 1"), "Erase \u201CBuild 1\u201D and install macOS?");
    EXPECT_EQ(eraseInstallMessage("Universal Mac 27.ipsw"),
              "Everything on this VM's disk is erased (apps, files and accounts) and macOS is installed fresh from "
              "Universal Mac 27.ipsw. This doesn't upgrade an existing system: to update macOS, use Software Update "
              "inside the VM.");
    EXPECT_EQ(safetySnapshotNotes("Universal Mac 27.ipsw"),
              "Taken automatically before erasing the VM to install Universal Mac 27.ipsw.");
}

TEST_F(VMActionsTest, TheSafetySnapshotIsDiskOnlyAndTheInstallFollowsOnlyWhenItWasTaken)
{
    const std::filesystem::path image = "/Users/test/Downloads/Mac 27.ipsw";
    // The snapshot fails first. The list of actions must then end with it, since an installation
    // would erase a disk that has no snapshot.
    service.answer("takeSnapshot", Answer::failure("The disk is full; free some space and try again."));
    run(snapshotThenInstall(*library, idOf(kVM), image));
    EXPECT_EQ(actionKinds(), std::vector<std::string>{"takeSnapshot"});
    const auto snapshot = service.received("takeSnapshot").at(0).arguments;
    // Searches the whole argument text instead of single fields, so the check holds wherever the
    // name, the mode and the notes are placed in it.
    EXPECT_EQ(snapshot.dump().find("Before installing macOS") != std::string::npos, true) << snapshot.dump();
    EXPECT_NE(snapshot.dump().find("diskOnly"), std::string::npos) << snapshot.dump();
    // The image was given as a full path, yet the notes carry only its file name.
    EXPECT_NE(snapshot.dump().find("Taken automatically before erasing the VM to install Mac 27.ipsw."),
              std::string::npos);

    // Now the snapshot succeeds, and the same call has to go on to the installation.
    service.answer("takeSnapshot", Answer::response(CorvaneResponse::success(Bytes(std::string("{}")))));
    run(snapshotThenInstall(*library, idOf(kVM), image));
    const auto kinds = actionKinds();
    // The list still holds the first run: index 0 is the failed snapshot, index 1 the second one,
    // and the installation comes last. Other actions may stand in between, hence the minimum count
    // and the look at the end.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds[1], "takeSnapshot");
    EXPECT_EQ(kinds.back(), "installMacOS");
    EXPECT_NE(service.received("installMacOS").at(0).arguments.dump().find("Mac 27.ipsw"), std::string::npos);
}

TEST_F(VMActionsTest, AStopTheGuestIgnoresIsShownWhileTheVMIsStopping)
{
    auto vm = *library->record(idOf(kVM));
    vm.state = VMRuntimeState::stopping;
    // This run of the VM begins at second 1000; the tasks below lie before or after it through
    // their creation times.
    vm.runnerStartedAt = Date::fromSecondsSince1970(1000);
    // Being in the stopping state isn't enough: without a failed task there is no notice.
    EXPECT_FALSE(stopIgnoredNotice(*library, vm));

    // The runner's record of the stop's end, as the service announces it.
    const auto task = [&](double at, std::string title, DurableOperationState state, UUID vmID) {
        TaskRecord record;
        record.id = UUID::random();
        record.vmID = vmID;
        record.vmName = "Debian";
        record.kind = DurableOperationKind::lifecycle;
        record.state = state;
        record.isInstantaneous = true;
        record.title = std::move(title);
        // The detail and the error message differ on purpose, so the comparison further down shows
        // which of them the notice takes.
        record.detail = "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards "
                        "anything it hasn't saved.";
        record.errorMessage = "\u201CDebian\u201D is still shutting down. Wait for the guest to finish, or force it "
                              "off with Power Off.";
        record.createdAt = record.updatedAt = Date::fromSecondsSince1970(at);
        return record;
    };
    // Another VM's, an earlier run's, and a completed one say nothing.
    library->taskCenter().apply(task(2000, "Shut down \"Debian\"", DurableOperationState::failed, idOf(kUnknown)));
    // Created at 500, before the run began at 1000, so it belongs to an earlier stop although the
    // title, state and VM all fit.
    library->taskCenter().apply(task(500, "Shut down \"Debian\"", DurableOperationState::failed, idOf(kVM)));
    // Fits in everything but its state: a stop that completed is no reason for a notice.
    library->taskCenter().apply(task(2000, "Shut down \"Debian\"", DurableOperationState::completed, idOf(kVM)));
    // Failed and of this run, but with another title, so it concerns a different action.
    library->taskCenter().apply(task(2000, "Paused \"Debian\"", DurableOperationState::failed, idOf(kVM)));
    EXPECT_FALSE(stopIgnoredNotice(*library, vm));

    // The first task that passes every test: this VM, failed, the right title, and 2100 is after
    // 1000.
    library->taskCenter().apply(task(2100, "Shut down \"Debian\"", DurableOperationState::failed, idOf(kVM)));
    const auto notice = stopIgnoredNotice(*library, vm);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "\u201CDebian\u201D is still shutting down");
    // This is the detail; the error message would be used only if the detail were missing.
    EXPECT_EQ(notice->message,
              "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards anything it "
              "hasn't saved.");
    EXPECT_EQ(kForcePowerOffTitle, "Force Power Off");
    // Once it has stopped (or runs again) the notice goes.
    for (const auto state : {VMRuntimeState::stopped, VMRuntimeState::running}) {
        // The failed task stays in the task centre, so only the changed state can make the notice
        // disappear.
        vm.state = state;
        EXPECT_FALSE(stopIgnoredNotice(*library, vm));
    }
}

// Why the guest of a running VM didn't boot shows on its page as its runner
// noted it, while the VM runs; not once it stopped, nor without the note.
TEST_F(VMActionsTest, TheRunnersBootNoteShowsWhileTheVMRuns)
{
    const std::string note = "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key the "
                             "firmware trusts has signed. Turn Secure Boot off in the virtual machine's settings, or "
                             "install a boot loader signed for Secure Boot, then start it again.";
    auto vm = *library->record(idOf(kVM));
    vm.state = VMRuntimeState::running;
    // Running alone shows nothing; the runner has to have left a note.
    EXPECT_FALSE(bootRefusedNotice(vm));
    vm.runnerBootNote = note;
    const auto notice = bootRefusedNotice(vm);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "\u201C" + vm.config.name + "\u201D didn't boot");
    EXPECT_EQ(notice->message, note);
    // The note remains set throughout, which proves that a leftover note is ignored once the VM
    // isn't live.
    for (const auto state : {VMRuntimeState::stopped, VMRuntimeState::error, VMRuntimeState::suspended}) {
        vm.state = state;
        EXPECT_FALSE(bootRefusedNotice(vm)) << static_cast<int>(state);
    }
}

TEST_F(VMActionsTest, TheBannerShowsOnlyWhenNotLiveAndNotATemplate)
{
    StartPreflightPayload preflight;
    preflight.vmID = kVM;
    preflight.issues = {"The disk is missing.", "The installer image can't be read."};
    // The issues enter through a real start check, since the banner reads what the library stored
    // from the service's answer.
    service.answer("checkStart", Answer::payload(preflight));
    run(library->checkStart(idOf(kVM)));
    auto vm = *library->record(idOf(kVM));
    vm.state = VMRuntimeState::stopped;
    const auto banner = startIssuesBanner(*library, vm);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, "\u201CDebian\u201D can't start yet");
    EXPECT_EQ(banner->issues, (std::vector<std::string>{"The disk is missing.", "The installer image can't be read."}));
    // A suspended VM isn't live, so the stored issues still show.
    vm.state = VMRuntimeState::suspended;
    EXPECT_TRUE(startIssuesBanner(*library, vm));
    // The issues are still stored here; being live is what hides the banner.
    vm.state = VMRuntimeState::running;
    EXPECT_FALSE(startIssuesBanner(*library, vm));
    vm.state = VMRuntimeState::stopped;
    vm.config.isTemplate = true;
    EXPECT_FALSE(startIssuesBanner(*library, vm));
    // Copied from a record that is a template by now, so that mark is cleared first. The unknown
    // id is then the only reason left for having no banner.
    auto other = vm;
    other.config.isTemplate = false;
    other.config.id = idOf(kUnknown);
    EXPECT_FALSE(startIssuesBanner(*library, other));
}

TEST(SavedStateNotice, TitlesButtonsAndAttemptsWording)
{
    const Date now = Date::fromSecondsSince1970(1'800'000'000);
    auto vm = record(VMRuntimeState::suspended);
    // Suspended without a failed resume is the ordinary case and gives no notice.
    EXPECT_FALSE(savedStateNotice(vm, now));
    RestoreFailurePayload failure;
    // 300 seconds before now, which has to read as "5 min".
    failure.at = now.addingSeconds(-300);
    failure.reason = "The saved state was written by another host.";
    failure.attempts = 1;
    // The two optional flags are left unset, so this first notice shows the defaults: not locked,
    // not incompatible, both buttons offered.
    vm.restoreFailure = failure;
    auto notice = savedStateNotice(vm, now);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Couldn't resume from the saved state");
    EXPECT_EQ(notice->reason, failure.reason);
    EXPECT_EQ(notice->savedLine, "Saved 5 min ago \u00B7 1 attempt");
    EXPECT_TRUE(notice->showsTryAgain);
    EXPECT_TRUE(notice->showsStartFromDisk);

    // One attempt was checked above; zero and three both take the plural.
    for (const auto& [attempts, line] : {std::pair{0, "Saved 5 min ago \u00B7 0 attempts"},
                                          std::pair{3, "Saved 5 min ago \u00B7 3 attempts"}}) {
        vm.restoreFailure->attempts = attempts;
        EXPECT_EQ(savedStateNotice(vm, now)->savedLine, line);
    }
    // While the session is locked the title changes and the start from disk is withheld, but
    // trying again stays possible.
    vm.restoreFailure->sessionLocked = true;
    notice = savedStateNotice(vm, now);
    EXPECT_EQ(notice->title, "Waiting for the Mac to be unlocked");
    EXPECT_FALSE(notice->showsStartFromDisk);
    EXPECT_TRUE(notice->showsTryAgain);
    // Set to false rather than cleared: an explicit false has to behave like a missing flag.
    vm.restoreFailure->sessionLocked = false;
    vm.restoreFailure->incompatible = true;
    notice = savedStateNotice(vm, now);
    EXPECT_FALSE(notice->showsTryAgain);
    EXPECT_TRUE(notice->showsStartFromDisk);
    // Both flags at once leave the notice with its text and no button.
    vm.restoreFailure->sessionLocked = true;
    notice = savedStateNotice(vm, now);
    EXPECT_FALSE(notice->showsTryAgain || notice->showsStartFromDisk);

    // The failure is still in the record, so the state alone removes the notice.
    vm.state = VMRuntimeState::running;
    EXPECT_FALSE(savedStateNotice(vm, now));
    EXPECT_EQ(startFromDiskTitle("Build 1"), "Start \u201CBuild 1\u201D from its disk?");
}

TEST_F(VMActionsTest, StartFromDiskStartsOnlyAfterTheDiscardWentThrough)
{
    // The discard fails: its message shows and nothing starts.
    listedState = "suspended";
    answerLibrary();
    // Brings the suspended state into the library before the action runs, since startFromDisk
    // decides by the library's own record.
    run(library->reloadLibrary(false));
    service.answer("discardSavedState", Answer::failure("The saved state is in use; try again in a moment."));
    run(startFromDisk(*library, idOf(kVM)));
    // No "start" may follow, because starting a VM that is still suspended would resume the very
    // session the user wanted to discard.
    EXPECT_EQ(actionKinds(), std::vector<std::string>{"discardSavedState"});
    EXPECT_EQ(shownMessages(), std::vector<std::string>{"The saved state is in use; try again in a moment."});

    // It goes through: the reload shows the VM stopped, then it starts.
    listedState = "stopped";
    answerLibrary();
    service.answer("discardSavedState", Answer::response(CorvaneResponse::success(Bytes(std::string("{}")))));
    run(startFromDisk(*library, idOf(kVM)));
    const auto kinds = actionKinds();
    // The list also holds the failed discard of the first half, so only its last entry tells that
    // the start came after the discard.
    EXPECT_EQ(kinds.back(), "start") << ::testing::PrintToString(kinds);
}

TEST(StartCheck, KeyFollowsIdConfigurationAndLiveFlag)
{
    auto vm = record(VMRuntimeState::stopped);
    const auto key = startCheckKey(vm);
    EXPECT_EQ(startCheckKey(vm), key);
    // Stopped and error are both not live, so the key stays the same and gives no reason for a new
    // check.
    vm.state = VMRuntimeState::error;
    EXPECT_EQ(startCheckKey(vm), key);
    vm.state = VMRuntimeState::running;
    EXPECT_NE(startCheckKey(vm), key);
    // The live flag is the last part of the key, after the id and the hash of the configuration.
    EXPECT_TRUE(startCheckKey(vm).ends_with("|true"));
    vm.state = VMRuntimeState::stopped;
    // Back to the first state with one field changed by one: the difference in the key can then
    // come only from the configuration.
    vm.config.memoryMB += 1;
    EXPECT_NE(startCheckKey(vm), key);
}

TEST_F(VMActionsTest, ALiveVMIsAskedEveryFiveSecondsAndAStoppedOneNever)
{
    // On a whole second, as the loop's shared ticks are.
    auto clock = std::make_shared<dispatch::ManualClock>(dispatch::nextTick(std::chrono::steady_clock::now()));
    // From here on, timers follow the manual clock, so the polling's sleep ends only when the test
    // moves the time forward.
    dispatch::ScopedClock scoped(clock);
    const auto started = clock->now();
    auto polling = dispatch::spawn(dispatch::Queue::main(), pollGuestInfo(*library, idOf(kVM), VMRuntimeState::running));
    const auto asked = [&] { return service.received("guestInfo").size(); };
    // The first question comes without any advance of the clock, as the loop asks before it
    // sleeps.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return asked() == 1; }, 5s));
    // The 5 s sleep begins once the answer is in.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == started + 5s; }, 5s));
    // 4.9 seconds is just short of the interval; together with the 200 ms further down it makes
    // 5.1 seconds, past the deadline at 5.
    clock->advance(std::chrono::milliseconds(4900));
    // Gives an early second question 50 ms to appear, so the count below means more than that the
    // loop hasn't run yet.
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_EQ(asked(), 1u);
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return asked() == 2; }, 5s));
    // Cancelled in the middle of a sleep. The task has to end although the clock isn't moved
    // again.
    polling.cancel();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return polling.isDone(); }, 5s));

    // A state that isn't live returns before the first question: the task finishes by itself and
    // the count stays at 2.
    auto stopped = dispatch::spawn(dispatch::Queue::main(), pollGuestInfo(*library, idOf(kVM), VMRuntimeState::stopped));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return stopped.isDone(); }, 5s));
    EXPECT_EQ(asked(), 2u);
}

// Begun between two seconds, the polling keeps to the whole seconds that the
// state refresh of the same period keeps to: each question 5 s after the
// last, to the nearest second, so that both wake the program at once.
TEST_F(VMActionsTest, TheGuestIsAskedOnTheWholeSecondsOfTheRefresh)
{
    const auto second = dispatch::nextTick(std::chrono::steady_clock::now());
    // Starts 300 ms after a whole second. A plain sleep of five seconds would end at second + 5.3;
    // on the shared ticks it ends at second + 5.
    auto clock = std::make_shared<dispatch::ManualClock>(second + 300ms);
    dispatch::ScopedClock scoped(clock);
    auto polling = dispatch::spawn(dispatch::Queue::main(), pollGuestInfo(*library, idOf(kVM), VMRuntimeState::running));
    const auto asked = [&] { return service.received("guestInfo").size(); };
    // The question's own time limit is a timer too, later than the sleep
    // that follows the answer: the sleep is waited for, whenever a busy
    // machine gets the answer in.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return asked() == 1; }, 5s));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == second + 5s; }, 5s));
    // Moves exactly to the tick and no further, so a deadline that lay even slightly later would
    // leave the second question unasked.
    clock->advanceTo(second + 5s);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return asked() == 2; }, 5s));
    // The next deadline is a full five seconds after the last tick, which shows that the 300 ms
    // offset at the start doesn't come back.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == second + 10s; }, 5s));
    polling.cancel();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return polling.isDone(); }, 5s));
}

}  // namespace
}  // namespace corvane::app
