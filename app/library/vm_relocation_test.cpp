/*
 * Runs imports, storage moves and moves to the Trash against a scripted service, then checks the
 * requests sent and the selection, orders, notice, error and progress entries left in the library.
 * A test loads its records with serve, scripts the action's answer, and may use listNext to set
 * what the following reload lists, before run drives the coroutine to its end. The warm move is
 * spawned instead, because its answer never comes. Delayed callbacks are collected in a list, so a
 * test fires them by hand without waiting.
 */
#include "app/library/copies_test_fixture.h"
#include "app/library/operation_progress.h"

namespace corvane::app {
namespace {

using namespace copies_testing;

const UUID kFirst = *UUID::parse("AAAAAAAA-1111-2222-3333-444444444444");
const UUID kSecond = *UUID::parse("BBBBBBBB-1111-2222-3333-444444444444");
const UUID kTemplate = *UUID::parse("CCCCCCCC-1111-2222-3333-444444444444");
const UUID kOtherTemplate = *UUID::parse("C0C0C0C0-1111-2222-3333-444444444444");
const UUID kLocation = *UUID::parse("DDDDDDDD-1111-2222-3333-444444444444");
const UUID kImported = *UUID::parse("EEEEEEEE-1111-2222-3333-444444444444");

using RelocationTest = CopiesTest;

// The guard in importVM has to match by bundle, not by spelling, and has to work for templates as
// well as VMs.
TEST_F(RelocationTest, ABundleAlreadyInTheLibraryIsSelectedAndNothingIsSent)
{
    serve({listed(kFirst, "Debian"), listed(kTemplate, "Base", true)});
    // This path normalises to “/Users/test/VMs/Base.corvanevm/”, so the match must survive the dot
    // segments and the trailing separator.
    run(library->importVM("/Users/test/VMs/./Other/../Base.corvanevm/", std::nullopt, false));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library->selectedTemplateID(), kTemplate);
    // A target location and the move flag make no difference once the bundle is known: still no
    // request.
    run(library->importVM("/Users/test/VMs/Debian.corvanevm", kLocation, true));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), kFirst);
    EXPECT_TRUE(actionKinds().empty());
}

TEST_F(RelocationTest, AnImportWithWarningsSetsTheNoticeAndSelectsTheNewVM)
{
    serve({listed(kFirst, "Debian")});
    // Two warnings are the smallest case that shows the separator: one newline between the
    // bullets, none after the last.
    service.answer("importVM", mutation(kImported.string(), std::vector<std::string>{
                                                                "Shared folder “Projects” was removed.",
                                                                "Port forward 8080 now listens on this Mac only."}));
    // The reload has to list the new id, since its record decides between the VM and template
    // sidebars.
    listNext({listed(kFirst, "Debian"), listed(kImported, "Old VM")});
    run(library->importVM("/Volumes/USB/Old VM.corvanevm", kLocation, true));
    const auto request = sent("importVM").at(0);
    EXPECT_EQ(request.arguments, (Json{{"sourcePath", "/Volumes/USB/Old VM.corvanevm"},
                                       {"locationID", kLocation.string()},
                                       {"move", true}}));
    EXPECT_EQ(request.timeout, 21600.0);
    // The reload includes snapshots.
    EXPECT_EQ(sent("library").back().arguments["includeSnapshots"], true);
    ASSERT_TRUE(library->lastNotice());
    EXPECT_EQ(library->lastNotice()->title, "Imported with changes");
    EXPECT_EQ(library->lastNotice()->message,
              "Corvane imported Old VM and changed settings that reach outside the VM:\n\n"
              "• Shared folder “Projects” was removed.\n"
              "• Port forward 8080 now listens on this Mac only.");
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), kImported);
    // Showing the import also puts it at the front of the order, ahead of the VM that was there
    // before.
    EXPECT_EQ(library->vmOrder().front(), kImported);
}

TEST_F(RelocationTest, AnImportWithoutWarningsSetsNoNoticeAndATemplateGoesToTemplates)
{
    serve({listed(kFirst, "Debian")});
    // A missing list and an empty one take different halves of the condition in importVM, and
    // neither may set a notice.
    for (const auto& warnings : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
        service.answer("importVM", mutation(kImported.string(), warnings));
        listNext({listed(kFirst, "Debian"), listed(kImported, "Base", true)});
        run(library->importVM("/Volumes/USB/Base.corvanevm", std::nullopt, false));
        EXPECT_FALSE(library->lastNotice());
        // Without a chosen location the key is left out of the request altogether, not sent empty.
        EXPECT_FALSE(sent("importVM").back().arguments.contains("locationID"));
        EXPECT_EQ(library->sidebarCategory(), SidebarCategory::templates);
        EXPECT_EQ(library->selectedTemplateID(), kImported);
        EXPECT_EQ(library->templateOrder().front(), kImported);
        // Going back to the VM sidebar makes the second pass prove the switch to templates again.
        library->setSidebarCategory(SidebarCategory::vms);
    }
}

TEST_F(RelocationTest, AnImportedIDTheReloadDoesNotListIsStillSelectedAsAVM)
{
    serve({listed(kFirst, "Debian")});
    // No new listing is scripted, so the id comes back from the service but has no record after
    // the reload.
    service.answer("importVM", mutation(kImported.string()));
    run(library->importVM("/Volumes/USB/New.corvanevm", std::nullopt, false));
    EXPECT_EQ(library->selectedVMID(), kImported);
    EXPECT_EQ(library->vmOrder().front(), kImported);

    // Not a UUID: the selection stays.
    library->setSelectedVMID(kFirst);
    service.answer("importVM", mutation(std::string("nope")));
    run(library->importVM("/Volumes/USB/Other.corvanevm", std::nullopt, false));
    EXPECT_EQ(library->selectedVMID(), kFirst);
}

TEST_F(RelocationTest, AFailedReloadAfterAnImportShowsItsErrorAndNoNotice)
{
    serve({listed(kFirst, "Debian")});
    service.answer("importVM", mutation(kImported.string(), std::vector<std::string>{"Changed."}));
    // The import itself succeeds and carries a warning; only the load that follows fails. The
    // error path returns before the notice is built, so the warning is not shown.
    service.answer("library", Answer::failure("The library is locked."));
    library->setSelectedVMID(kFirst);
    run(library->importVM("/Volumes/USB/New.corvanevm", std::nullopt, false));
    EXPECT_EQ(library->currentError(), "The library is locked.");
    EXPECT_FALSE(library->lastNotice());
    EXPECT_EQ(library->selectedVMID(), kFirst);
}

// Follows one entry from the open request, through success, to its removal by the timer.
TEST_F(RelocationTest, AMoveFilesAnEntryThatCantBeCancelledAndRemovesItAfterSuccess)
{
    serve({listed(kFirst, "Debian")});
    StorageLocation location;
    location.id = kLocation;
    location.name = "External SSD";
    // The location is registered so that the move finds a name for the entry; the “Moved” checked
    // later replaces that name in the detail.
    library->setStorageLocations({location});
    std::shared_ptr<VMOperationProgress> entry;
    service.setResponder([&](const ScriptedService::Received& request) -> std::optional<Answer> {
        // The entry shows while the request is out.
        if (request.kind == "migrateVM") {
            // The count is taken inside the responder because only there is the request still
            // unanswered.
            EXPECT_EQ(library->activeOperations().size(), 1u);
        }
        return std::nullopt;
    });
    run(library->migrateVM(kFirst, kLocation, false));
    ASSERT_EQ(library->activeOperations().size(), 1u);
    entry = library->activeOperations()[0];
    EXPECT_EQ(entry->title(), "Moving VM");
    EXPECT_EQ(entry->detail(), "Moved");
    // The entry is tied to the VM's id and carries no external one.
    EXPECT_FALSE(entry->externalID());
    EXPECT_EQ(entry->vmID(), kFirst);
    EXPECT_FALSE(entry->canCancel());
    EXPECT_EQ(entry->nonCancelableReason(), "A storage migration cannot be cancelled once the copy starts.");
    EXPECT_TRUE(entry->isComplete());
    EXPECT_FALSE(entry->errorMessage());
    EXPECT_EQ(sent("migrateVM")[0].arguments,
              (Json{{"vmID", kFirst.string()}, {"destinationLocationID", kLocation.string()}, {"warm", false}}));
    // Unlike an import, a move reloads without snapshots.
    EXPECT_EQ(sent("library").back().arguments["includeSnapshots"], false);
    // Exactly one removal is scheduled, 0.9 seconds after success.
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 0.9);
    // Running the callback stands in for the elapsed time. The entry is complete and its id
    // matches, so it goes.
    delayed[0].second();
    EXPECT_TRUE(library->activeOperations().empty());
}

TEST_F(RelocationTest, AWarmMoveToAnUnknownLocationStillSendsWithAnEmptyDetail)
{
    serve({listed(kFirst, "Debian", false, "running")});
    // The service gives no answer, which holds the move open while its entry is checked.
    service.answer("migrateVM", Answer::silence());
    // A random id matches no storage location, so the destination name stays empty, yet the
    // request must still go out.
    auto task = dispatch::spawn(dispatch::Queue::main(), library->migrateVM(kFirst, UUID::random(), true));
    // Waiting for the request to arrive means the entry was tracked before the service answered
    // anything.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !sent("migrateVM").empty(); }, 20s));
    ASSERT_EQ(library->activeOperations().size(), 1u);
    EXPECT_EQ(library->activeOperations()[0]->title(), "Moving (warm)");
    EXPECT_EQ(library->activeOperations()[0]->detail(), "");
    EXPECT_FALSE(library->activeOperations()[0]->isComplete());
    // The coroutine is still suspended on its reply. It is cancelled, the service is stopped and
    // the loop runs on, so that it can finish before the test's objects go away.
    task.cancel();
    service.stop();
    dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20s);
}

TEST_F(RelocationTest, AFailedMoveKeepsItsFailedEntryAndAFailedReloadFailsIt)
{
    serve({listed(kFirst, "Debian")});
    service.answer("migrateVM", Answer::failure("The destination is full."));
    run(library->migrateVM(kFirst, kLocation, false));
    ASSERT_EQ(library->activeOperations().size(), 1u);
    EXPECT_EQ(library->activeOperations()[0]->errorMessage(), "The destination is full.");
    EXPECT_TRUE(library->activeOperations()[0]->isComplete());
    EXPECT_EQ(library->currentError(), "The destination is full.");
    // A failed move schedules no removal: its entry stays listed with the error.
    EXPECT_TRUE(delayed.empty());
    // The first error is cleared so that the last check can only see the one from the second move.
    library->presentError(std::nullopt);

    // An empty object is enough, since a move looks only at the ok flag and never decodes the
    // payload.
    service.answer("migrateVM", Answer::response(CorvaneResponse::success(Bytes(std::string("{}")))));
    service.answer("library", Answer::failure("The library is locked."));
    run(library->migrateVM(kFirst, kLocation, false));
    // The earlier finished entry of the VM made way for this one.
    ASSERT_EQ(library->activeOperations().size(), 1u);
    // The second move had succeeded before its reload failed, so this message has replaced a
    // success.
    EXPECT_EQ(library->activeOperations()[0]->errorMessage(), "The library is locked.");
    EXPECT_EQ(library->currentError(), "The library is locked.");
}

TEST_F(RelocationTest, TrashingTheSelectedVMSelectsTheFirstRemainingOne)
{
    serve({listed(kFirst, "Debian"), listed(kSecond, "Fedora"), listed(kTemplate, "Base", true)});
    // The stored order differs from the listing, with the other VM in front.
    library->setVMOrder({kSecond, kFirst});
    library->setSelectedVMID(kFirst);
    service.setResponder([&](const ScriptedService::Received& request) -> std::optional<Answer> {
        // Cleared before the request goes out.
        if (request.kind == "moveToTrash") {
            EXPECT_FALSE(library->selectedVMID());
        }
        return std::nullopt;
    });
    listNext({listed(kSecond, "Fedora"), listed(kTemplate, "Base", true)});
    run(library->moveToTrash(kFirst));
    EXPECT_EQ(sent("moveToTrash")[0].timeout, 30.0);
    // The trashed id leaves the order, and the first one remaining becomes the selection.
    EXPECT_EQ(library->vmOrder(), (std::vector<UUID>{kSecond}));
    EXPECT_EQ(library->selectedVMID(), kSecond);
    // A template is available, but trashing a VM fills only the VM selection.
    EXPECT_FALSE(library->selectedTemplateID());
    EXPECT_EQ(sent("library").back().arguments["includeSnapshots"], false);

    // The last VM: nothing is left to select.
    listNext({listed(kTemplate, "Base", true)});
    run(library->moveToTrash(kSecond));
    // The remaining template is no substitute for a VM, so the selection stays empty.
    EXPECT_FALSE(library->selectedVMID());
}

TEST_F(RelocationTest, TrashingAnUnselectedVMLeavesTheSelection)
{
    serve({listed(kFirst, "Debian"), listed(kSecond, "Fedora")});
    // The selection is on the other VM, so moveToTrash neither clears it nor finds it empty
    // afterwards.
    library->setSelectedVMID(kSecond);
    listNext({listed(kSecond, "Fedora")});
    run(library->moveToTrash(kFirst));
    EXPECT_EQ(library->selectedVMID(), kSecond);
}

TEST_F(RelocationTest, TrashingATemplateFillsOnlyTheTemplateSelection)
{
    serve({listed(kFirst, "Debian"), listed(kTemplate, "Base", true), listed(kOtherTemplate, "Alpine", true)});
    library->setTemplateOrder({kTemplate, kOtherTemplate});
    library->setSelectedTemplateID(kTemplate);
    listNext({listed(kFirst, "Debian"), listed(kOtherTemplate, "Alpine", true)});
    run(library->moveToTrash(kTemplate));
    EXPECT_EQ(library->selectedTemplateID(), kOtherTemplate);
    // A VM is listed and none is selected, but the kind noted before sending was a template, so
    // the VM selection is left empty.
    EXPECT_FALSE(library->selectedVMID());
    EXPECT_EQ(library->templateOrder(), (std::vector<UUID>{kOtherTemplate}));
}

TEST_F(RelocationTest, AFailedTrashKeepsTheClearedSelectionAndTheOrders)
{
    serve({listed(kFirst, "Debian"), listed(kSecond, "Fedora")});
    library->setSelectedVMID(kFirst);
    const auto order = library->vmOrder();
    // A default response is a refusal without text, which brings up the fallback message.
    service.answer("moveToTrash", Answer::response(CorvaneResponse{}));
    run(library->moveToTrash(kFirst));
    EXPECT_EQ(library->currentError(), "CorvaneService moveToTrash failed.");
    // The selection was cleared before sending and stays that way after a refusal, while the order
    // was never touched.
    EXPECT_FALSE(library->selectedVMID());
    EXPECT_EQ(library->vmOrder(), order);
}

}  // namespace
}  // namespace corvane::app
