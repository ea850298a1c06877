// The snapshot actions that change the list or the VM against the scripted
// service under a temporary HOME: a delete, a clone from a snapshot, the
// revert with its safety snapshot on a fixed clock, and the delayed removal
// of a finished entry.
#include "app/library/snapshot_actions_fixture.h"

namespace corvane::app {
namespace {

using namespace snapshot_testing;
using namespace std::chrono_literals;
using Answer = ScriptedService::Answer;

// Holds the refresh open to prove that the delete itself removes the snapshot from the list,
// without waiting for the service's next answer.
TEST_F(SnapshotActionsTest, ADeletedSnapshotIsGoneBeforeTheRefreshedListArrives)
{
    library->upsertSnapshot(snapshotOf(kTarget, "doomed"), vm);
    library->upsertSnapshot(snapshotOf(kOther, "kept"), vm);
    service.answer("listSnapshots", Answer::silence());
    // Spawned instead of run to the end, because the checks below look at the library while the
    // task is still waiting.
    auto task = dispatch::spawn(dispatch::Queue::main(), library->deleteSnapshot(snapshotOf(kTarget, "doomed")));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    service.answerHeld(0, listOf({summary(kOther, "kept", "2025-01-01T10:00:00.000Z")}));
    dispatch::runUntilReady(task, 30s);
    // Both refreshes follow the delete; had the list been asked for first, it could still contain
    // the deleted snapshot.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"deleteSnapshot", "listSnapshots", "list"}));
    EXPECT_TRUE(library->activeOperations().empty());
    EXPECT_EQ(library->lastNotice(), std::nullopt);
}

// ---- Clone ---------------------------------------------------------------------------

TEST_F(SnapshotActionsTest, ACloneWithWarningsIsNoticedSelectedAndFirstInTheOrder)
{
    VMMutationPayload payload;
    payload.state = "cloned";
    payload.vmID = kClone;
    payload.warnings = std::vector<std::string>{"The memory state was not copied.", "Shared folders were removed."};
    service.answer("cloneFromSnapshot", Answer::payload(payload));
    // The reloaded library contains the clone, as the real one would, so the selection refers to a
    // listed VM.
    LibraryPayload reload;
    reload.vms = {vmSummary(kVM, "dev"), vmSummary(kClone, "Web 2")};
    service.answer("library", Answer::payload(reload));
    // Starting in another section makes the switch to the VMs visible.
    library->setSidebarCategory(SidebarCategory::templates);

    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    // The clone reloads with snapshots, unlike the reload after a revert.
    EXPECT_EQ(service.received("library").at(0).arguments["includeSnapshots"], true);
    EXPECT_EQ(library->lastNotice(),
              (LibraryNotice{"“Web 2” starts from the snapshot's disk",
                             "The memory state was not copied.\nShared folders were removed."}));
    EXPECT_EQ(library->selectedVMID(), UUID::parse(kClone));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    ASSERT_FALSE(library->vmOrder().empty());
    EXPECT_EQ(library->vmOrder().front(), *UUID::parse(kClone));
}

// Three clones in turn: a malformed id, a failed reload and a reply without a result. None of them
// may select anything.
TEST_F(SnapshotActionsTest, ACloneWhoseIdIsNoUUIDOrWhoseReloadFailsChangesNoSelection)
{
    VMMutationPayload payload;
    payload.state = "cloned";
    payload.vmID = "not-a-uuid";
    service.answer("cloneFromSnapshot", Answer::payload(payload));
    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    // The reload ran even though the id was unusable, because the id is parsed only afterwards.
    EXPECT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(library->selectedVMID(), std::nullopt);
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});

    // Now the id is valid and there is a warning, so only the failed reload can be what holds back
    // the selection and the notice.
    payload.vmID = kClone;
    payload.warnings = std::vector<std::string>{"w"};
    service.answer("cloneFromSnapshot", Answer::payload(payload));
    service.answer("library", Answer::failure("The library is being rebuilt."));
    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The library is being rebuilt."}));
    EXPECT_EQ(library->selectedVMID(), std::nullopt);
    EXPECT_EQ(library->lastNotice(), std::nullopt);

    // Clears the earlier message, so the next check sees only the text of the third clone.
    library->presentError(std::nullopt);
    // The reply succeeds but carries no payload. The library is still set to fail, so the decoding
    // text below also proves that the clone stopped before its reload.
    service.answer("cloneFromSnapshot", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService returned an empty response payload."}));
}

// ---- Revert ------------------------------------------------------------------------

TEST_F(SnapshotActionsTest, ASafetySnapshotNamedByTheLocalMinuteIsTakenBeforeTheRevert)
{
    // Both requests are held, which lets the test stop once during the safety snapshot and once
    // during the revert.
    service.answer("takeSnapshot", Answer::silence());
    service.answer("revertSnapshot", Answer::silence());
    const auto target = snapshotOf(kTarget, "clean install");
    auto task = dispatch::spawn(dispatch::Queue::main(), library->revertSnapshot(target, false, true));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    ASSERT_EQ(library->activeOperations().size(), 1u);
    const auto entry = library->activeOperations()[0];
    EXPECT_EQ(entry->title(), "Reverting snapshot");
    EXPECT_EQ(entry->detail(), "Snapshotting current state…");
    EXPECT_FALSE(entry->canCancel());
    EXPECT_EQ(entry->nonCancelableReason(), "Revert cannot be cancelled once disk restore starts.");
    // The entry carries no id although the request does, as checked further down: that id is not
    // meant for cancelling this entry.
    EXPECT_EQ(entry->externalID(), std::nullopt);
    // The revert must wait until the safety snapshot has been answered.
    EXPECT_TRUE(service.received("revertSnapshot").empty());

    // Name and time agree in a zone one hour ahead of UTC: 13:05:30Z is 14:05 there, with the
    // seconds cut off.
    service.answerHeld(0, mutation(summary(kSafety, "Before revert — 2025-03-02 14:05", "2025-03-02T13:05:30Z")));
    // The count goes on to 2 although the first request was answered, so the revert is held at
    // index 1.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 2; }, 20s));
    EXPECT_EQ(entry->detail(), "clean install") << "the target's name again while the revert runs";
    EXPECT_EQ(names(), (std::vector<std::string>{"Before revert — 2025-03-02 14:05"}));
    service.answerHeld(1, mutation(std::nullopt));
    dispatch::runUntilReady(task, 30s);

    const auto safety = service.received("takeSnapshot");
    ASSERT_EQ(safety.size(), 1u);
    EXPECT_EQ(safety[0].arguments["name"], "Before revert — 2025-03-02 14:05");
    EXPECT_EQ(safety[0].arguments["notes"],
              "Automatic safety snapshot captured before reverting to “clean install”.");
    EXPECT_EQ(safety[0].arguments["mode"], "diskAndMemory");
    EXPECT_EQ(safety[0].timeout, 300.0);
    EXPECT_TRUE(UUID::parse(safety[0].arguments["operationID"].get<std::string>()));
    // The list and the VM states are refreshed twice, after the safety snapshot and after the
    // revert; the library reload comes once, at the end.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"takeSnapshot", "listSnapshots", "list", "revertSnapshot",
                                                 "listSnapshots", "list", "library"}));
    EXPECT_EQ(service.received("library")[0].arguments["includeSnapshots"], false);
    EXPECT_EQ(entry->detail(), "Snapshot reverted");
    EXPECT_TRUE(entry->isComplete());
    EXPECT_EQ(library->lastNotice(), std::nullopt);
    EXPECT_TRUE(service.received("showWindow").empty());
    // The removal is only recorded here with its delay and not carried out, so the finished entry
    // can still be examined.
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 0.9);
}

// A revert without the safety snapshot the user asked for could lose the current state, so a
// refusal ends the whole action before the revert is sent.
TEST_F(SnapshotActionsTest, ARefusedSafetySnapshotStopsTheRevert)
{
    service.answer("takeSnapshot", Answer::failure("Not enough free space for a snapshot."));
    run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), true, true));
    EXPECT_TRUE(service.received("revertSnapshot").empty());
    // The failed entry stays in the list and holds the same text as the shown error.
    const auto entry = library->activeOperations().at(0);
    EXPECT_EQ(entry->title(), "Reverting and resuming");
    EXPECT_EQ(entry->errorMessage(), "Not enough free space for a snapshot.");
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Not enough free space for a snapshot."}));
}

TEST_F(SnapshotActionsTest, TheRevertsWarningNamesTheNoticeAndAResumedRevertShowsTheWindow)
{
    struct Case {
        bool resume;
        const char* warning;
        const char* title;
        const char* detail;
    };
    // The first warning contains the phrase that selects the title about booting from disk; the
    // second lacks it and gets the general one.
    const Case cases[] = {
        {true, "The saved memory didn't match, so “dev” booted from the snapshot's disk instead.",
         "“dev” booted from the snapshot's disk", "Snapshot restored"},
        {false, "\"clean install\" is a disk-only snapshot, so \"dev\" was left stopped.", "“dev” was reverted",
         "Snapshot reverted"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.warning);
        service.answer("revertSnapshot", mutation(std::nullopt, std::string(row.warning)));
        // Received requests add up over the rows, so each row compares with the count before its
        // own revert: one more when resuming, none otherwise.
        const std::size_t windows = service.received("showWindow").size();
        run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), row.resume, false));
        EXPECT_EQ(library->lastNotice(), (LibraryNotice{row.title, row.warning}));
        EXPECT_EQ(service.received("showWindow").size(), windows + (row.resume ? 1 : 0));
        // The first row's finished entry is still listed because its delayed removal never runs,
        // so the newest one is taken from the back.
        EXPECT_EQ(library->activeOperations().back()->detail(), row.detail);
        // Without this, a second row that set no notice would be compared with the first row's
        // leftover.
        library->setLastNotice(std::nullopt);
    }
}

TEST_F(SnapshotActionsTest, AWindowThatCantBeShownStillCompletesTheResumedRevert)
{
    // A refusal without an error text, so the fallback text is what must appear.
    service.answer("showWindow", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), true, false));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService open failed."}));
    // The revert itself succeeded; the missing window is reported separately and does not fail the
    // entry.
    EXPECT_EQ(library->activeOperations().at(0)->detail(), "Snapshot restored");
    EXPECT_TRUE(library->activeOperations().at(0)->isComplete());
}

// The user gets no message, since the VM was reverted; the log line is the only trace of the
// failed reload, and the entry completes as usual.
TEST_F(SnapshotActionsTest, AFailedPostRevertReloadIsOnlyLogged)
{
    service.answer("library", Answer::failure("The library is being rebuilt."));
    run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), false, false));
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
    EXPECT_NE(newLog().find("[ControlPlane] Post-revert library reload failed (revert itself succeeded): The library "
                            "is being rebuilt.\n"),
              std::string::npos)
        << newLog();
    EXPECT_TRUE(library->activeOperations().at(0)->isComplete());
}

TEST_F(SnapshotActionsTest, ARevertWithoutARecordDoesNothing)
{
    auto elsewhere = snapshotOf(kTarget, "clean install");
    // A random VM id has no record in the library, so all three actions return before sending a
    // request, tracking an entry or showing an error.
    elsewhere.vmID = UUID::random();
    run(library->revertSnapshot(elsewhere, true, true));
    run(library->deleteSnapshot(elsewhere));
    run(library->exportSnapshot(elsewhere, "/tmp"));
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(library->activeOperations().empty());
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
}

TEST_F(SnapshotActionsTest, TheDelayedRemovalLeavesAFailedEntryAndEndsWithTheLibrary)
{
    // A finished snapshot leaves one removal waiting in the recorded list, which the test then
    // triggers by hand.
    run(library->takeSnapshot(vm, "first", "", SnapshotCaptureMode::diskOnly));
    ASSERT_EQ(delayed.size(), 1u);
    // An unrelated entry that fails; it has to be tracked before the removal runs to show that it
    // is spared.
    auto failed = std::make_shared<VMOperationProgress>(UUID::random(), UUID::random(), "Creating snapshot", "x",
                                                        std::nullopt, true, std::nullopt, nullptr);
    failed->fail("no");
    library->trackOperationProgress(failed);
    // Two entries are listed at this point; the removal takes out the finished one and leaves the
    // failed one for the user to read.
    delayed[0].second();
    ASSERT_EQ(library->activeOperations().size(), 1u);
    EXPECT_EQ(library->activeOperations()[0], failed);

    run(library->takeSnapshot(vm, "second", "", SnapshotCaptureMode::diskOnly));
    ASSERT_EQ(delayed.size(), 2u);
    // The second removal is still pending when the library is destroyed, as happens when it goes
    // away within the delay.
    library.reset();
    delayed[1].second();  // the library is gone: nothing is touched
}

}  // namespace
}  // namespace corvane::app
