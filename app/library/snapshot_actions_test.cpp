// The snapshot actions against the scripted service under a temporary HOME:
// each action's request, arguments and time-out, its messages with and
// without the service's error, the progress entries and the list refresh's
// ordering rule (the delete, the clone and the revert are in
// snapshot_revert_test.cpp).
#include "app/library/snapshot_actions_fixture.h"

namespace corvane::app {
namespace {

using namespace snapshot_testing;
using namespace std::chrono_literals;
using Answer = ScriptedService::Answer;

// ---- Requests, arguments and time-outs ----------------------------------------

TEST_F(SnapshotActionsTest, EachActionSendsItsRequestWithItsArgumentsAndTimeOut)
{
    // Each row names an action, the request it must send and the time-out. The expected arguments
    // are a function of those sent, so that a row can take over a value generated during the
    // action.
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* kind;
        std::function<Json(const Json& sent)> expected;  // from the arguments sent (for generated ids)
        double timeout;
    };
    const std::string vmText = kVM;
    const auto target = snapshotOf(kTarget, "clean install");
    const UUID operation = *UUID::parse("ABCDEF01-2345-4678-89AB-CDEF01234567");
    // The rows share one library and one service, and the checks after the loop count requests
    // over all of them. Another row that takes a snapshot or resumes a VM would change those
    // counts.
    const Case cases[] = {
        {"list", [&] { run(library->refreshSnapshots(vm)); }, "listSnapshots",
         [&](const Json&) { return Json{{"selector", vmText}}; }, 10},
        {"take", [&] { run(library->takeSnapshot(vm, "first", "notes", SnapshotCaptureMode::diskOnly)); },
         "takeSnapshot",
         [&](const Json& sent) {
             // The generated id is copied from the request itself, so this comparison says nothing
             // about its value. The check after the loop parses it as a UUID.
             return Json{{"selector", vmText}, {"name", "first"}, {"notes", "notes"}, {"mode", "diskOnly"},
                         {"operationID", sent["operationID"]}};
         },
         300},
        {"cancel", [&] { run(library->cancelSnapshot(vm, operation)); }, "cancelSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"operationID", operation.string()}}; }, 10},
        {"cancel without id", [&] { run(library->cancelSnapshot(vm, std::nullopt)); }, "cancelSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}}; }, 10},
        {"delete", [&] { run(library->deleteSnapshot(target)); }, "deleteSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"snapshotID", kTarget}}; }, 30},
        {"export", [&] { run(library->exportSnapshot(target, "/Users/test/Exports")); }, "exportSnapshot",
         [&](const Json&) {
             return Json{{"selector", vmText}, {"snapshotID", kTarget}, {"destinationFolder", "/Users/test/Exports"}};
         },
         21600},
        {"clone", [&] { run(library->cloneFromSnapshot(target, "Web 2")); }, "cloneFromSnapshot",
         [&](const Json&) { return Json{{"vmID", vmText}, {"snapshotID", kTarget}, {"newName", "Web 2"}}; }, 21600},
        {"revert", [&] { run(library->revertSnapshot(target, false, false)); }, "revertSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"snapshotID", kTarget}, {"resume", false}}; }, 300},
        {"revert and resume", [&] { run(library->revertSnapshot(target, true, false)); }, "revertSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"snapshotID", kTarget}, {"resume", true}}; }, 300},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Counted per kind and before the action, because earlier rows may have sent the same
        // kind. The second cancel row starts at 1 and must end at 2.
        const std::size_t before = service.received(row.kind).size();
        row.act();
        const auto sent = service.received(row.kind);
        ASSERT_EQ(sent.size(), before + 1);
        // Whole objects are compared, so a surplus key fails too: the cancel without an id must
        // leave operationID out rather than send it as null.
        EXPECT_EQ(sent.back().arguments, row.expected(sent.back().arguments));
        EXPECT_EQ(sent.back().timeout, row.timeout);
    }
    const auto taken = service.received("takeSnapshot");
    ASSERT_EQ(taken.size(), 1u);
    // Makes up for the row that accepted whatever id was sent.
    EXPECT_TRUE(UUID::parse(taken[0].arguments["operationID"].get<std::string>()));
    const auto shown = service.received("showWindow");
    ASSERT_EQ(shown.size(), 1u) << "only the resumed revert asks for the window";
    EXPECT_EQ(shown[0].arguments, (Json{{"selector", vmText}}));
    EXPECT_EQ(shown[0].timeout, 10.0);
    EXPECT_EQ(yielded, (std::vector<std::string>{"com.halvorn.corvane.runner"}));
}

TEST_F(SnapshotActionsTest, ARefusalShowsTheServicesErrorElseTheActionsOwnText)
{
    // The kind names the request to refuse, which isn't always the action's main one: in the last
    // row a revert is stopped by the refusal of the safety snapshot it takes first.
    struct Case {
        const char* name;
        const char* kind;
        std::function<void()> act;
        const char* fallback;
    };
    const auto target = snapshotOf(kTarget, "clean install");
    const Case cases[] = {
        {"take", "takeSnapshot", [&] { run(library->takeSnapshot(vm, "a", "", SnapshotCaptureMode::diskOnly)); },
         "CorvaneService snapshot failed."},
        {"cancel", "cancelSnapshot", [&] { run(library->cancelSnapshot(vm, std::nullopt)); },
         "CorvaneService snapshot cancel failed."},
        {"delete", "deleteSnapshot", [&] { run(library->deleteSnapshot(target)); },
         "CorvaneService delete snapshot failed."},
        {"export", "exportSnapshot", [&] { run(library->exportSnapshot(target, "/tmp/out")); },
         "CorvaneService export snapshot failed."},
        {"clone", "cloneFromSnapshot", [&] { run(library->cloneFromSnapshot(target, "Web 2")); },
         "CorvaneService returned an error."},
        {"revert", "revertSnapshot", [&] { run(library->revertSnapshot(target, false, false)); },
         "CorvaneService revert failed."},
        {"revert and resume", "revertSnapshot", [&] { run(library->revertSnapshot(target, true, false)); },
         "CorvaneService revert/resume failed."},
        {"safety snapshot", "takeSnapshot", [&] { run(library->revertSnapshot(target, false, true)); },
         "CorvaneService snapshot failed."},
    };
    for (const Case& row : cases) {
        for (const bool withError : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (withError ? " with error" : " without error"));
            // Both answers are refusals. The first carries a text, which must be shown as it is,
            // and the second carries none, which calls for the action's fallback.
            service.answer(row.kind, withError ? Answer::failure("The disk is full.")
                                               : Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
            row.act();
            // The list must hold exactly one message, so an action that reported the same failure
            // twice would fail here.
            EXPECT_EQ(shownMessages(), (std::vector<std::string>{withError ? "The disk is full." : row.fallback}));
            // Clears the message, or it would be counted in the next round.
            library->presentError(std::nullopt);
            // Puts an accepting answer back, so that this refusal doesn't meet a request sent by a
            // later row.
            service.answer(row.kind, Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
        }
    }
}

// ---- The list refresh ------------------------------------------------------------

TEST_F(SnapshotActionsTest, AnOlderRefreshsReplyArrivingLastIsDropped)
{
    // The first request is held without a reply and the second is answered at once, which turns
    // the order of arrival round.
    service.answerInTurn("listSnapshots",
                         {Answer::silence(), listOf({summary(kOther, "newer list", "2025-01-02T10:00:00Z")})});
    // Spawned and not run to its end, since it can't finish while its reply is held.
    auto older = dispatch::spawn(dispatch::Queue::main(), library->refreshSnapshots(vm));
    // Waiting for the held request makes sure that the older refresh has taken number 1 and the
    // silent answer before the newer one starts.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    run(library->refreshSnapshots(vm));
    EXPECT_EQ(names(), (std::vector<std::string>{"newer list"}));
    EXPECT_EQ(library->snapshotRefreshAppliedGeneration.at(vm), 2u);

    // Releases the older reply. It carries number 1 while 2 is already applied, so its list must
    // not replace the newer one.
    ASSERT_TRUE(service.answerHeld(0, listOf({summary(kTarget, "older list", "2025-01-01T10:00:00Z")})));
    dispatch::runUntilReady(older, 30s);
    EXPECT_EQ(names(), (std::vector<std::string>{"newer list"}));
    EXPECT_EQ(library->snapshotRefreshRequestGeneration.at(vm), 2u);
    EXPECT_EQ(library->snapshotRefreshAppliedGeneration.at(vm), 2u);
}

TEST_F(SnapshotActionsTest, AMalformedElementIsSkippedAndTheOthersKeepTheReplysOrder)
{
    // The middle element is an object, so it passes the check on the whole list and fails only
    // when decoded by itself. The older snapshot stands first on purpose: upsertSnapshot would
    // move it behind the newer one, a refresh must not.
    Json reply = Json::object();
    reply["snapshots"] = Json::array({parseJSON(encodeJSON(summary(kOther, "older", "2025-01-01T10:00:00Z"))),
                                      Json{{"id", "not a uuid"}, {"name", "broken"}},
                                      parseJSON(encodeJSON(summary(kTarget, "newer", "2025-01-02T10:00:00Z")))});
    service.answer("listSnapshots", Answer::response(CorvaneResponse::success(Bytes(reply.dump()))));
    run(library->refreshSnapshots(vm));
    EXPECT_EQ(names(), (std::vector<std::string>{"older", "newer"})) << "kept unsorted, as replied";
}

TEST_F(SnapshotActionsTest, AFailedOrUnusableRefreshKeepsTheListAndShowsNothing)
{
    // Seeded through upsertSnapshot and not by a refresh, so the VM has no applied number yet and
    // the last check can show that none was added.
    library->upsertSnapshot(snapshotOf(kTarget, "kept"), vm);
    // The answers are a refusal, a closing, a success without data, a top-level array and a
    // "snapshots" value that isn't a list. Each must end in nullopt and leave the record alone.
    for (const Answer& answer : {Answer::failure("busy"), Answer::closing(),
                                 Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}),
                                 Answer::response(CorvaneResponse::success(Bytes(std::string("[1, 2]")))),
                                 Answer::response(CorvaneResponse::success(Bytes(std::string(R"({"snapshots": 3})"))))}) {
        service.answer("listSnapshots", answer);
        run(library->refreshSnapshots(vm));
        EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    }
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
    // Five refreshes have taken a number by now, and none was applied.
    EXPECT_FALSE(library->snapshotRefreshAppliedGeneration.contains(vm));
}

TEST_F(SnapshotActionsTest, ARefreshWithoutARecordLeavesTheAppliedGenerationForALaterOne)
{
    // No record has this id, so the list arrives and decodes but has nowhere to go.
    const UUID stranger = UUID::random();
    service.answer("listSnapshots", listOf({summary(kTarget, "one", "2025-01-01T10:00:00Z")}));
    run(library->refreshSnapshots(stranger));
    // The request is counted before the record is looked up, so its number rises even though
    // nothing is applied.
    EXPECT_EQ(library->snapshotRefreshRequestGeneration.at(stranger), 1u);
    EXPECT_FALSE(library->snapshotRefreshAppliedGeneration.contains(stranger));

    // Adds the missing record beside the first one; the same scripted answer can now be stored.
    LibraryRecord record;
    record.config.id = stranger;
    auto records = library->records();
    records.push_back(record);
    library->setRecords(records);
    run(library->refreshSnapshots(stranger));
    // The applied number goes straight from absent to 2, since the first refresh left no mark.
    EXPECT_EQ(library->snapshotRefreshAppliedGeneration.at(stranger), 2u);
    EXPECT_EQ(library->record(stranger)->snapshots.size(), 1u);
}

TEST_F(SnapshotActionsTest, AnInsertedSnapshotReplacesItsIdAndTheListIsNewestFirst)
{
    // The dates are 1, 3 and 5 January, and the third insert reuses the first one's id. It must
    // replace "a" and, being the newest, stand before "b".
    library->upsertSnapshot(*snapshotFromServicePayload(summary(kTarget, "a", "2025-01-01T10:00:00Z")), vm);
    library->upsertSnapshot(*snapshotFromServicePayload(summary(kOther, "b", "2025-01-03T10:00:00Z")), vm);
    library->upsertSnapshot(*snapshotFromServicePayload(summary(kTarget, "a again", "2025-01-05T10:00:00Z")), vm);
    EXPECT_EQ(names(), (std::vector<std::string>{"a again", "b"}));
    library->removeSnapshotFromRecord(*UUID::parse(kTarget), vm);
    EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
    // An unknown VM updates no record, and the known VM's list must not pick the snapshot up
    // either.
    library->upsertSnapshot(snapshotOf(kTarget, "elsewhere"), UUID::random());
    EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
}

TEST_F(SnapshotActionsTest, TheScreenshotLiesInTheSnapshotsFolderOfTheBundle)
{
    const UUID snapshot = *UUID::parse(kTarget);
    EXPECT_EQ(library->snapshotScreenshotURL(vm, snapshot),
              std::filesystem::path("/Users/test/VMs/dev.corvane/snapshots/" + std::string(kTarget) + "/screenshot.png"));
    // A VM without a record has no bundle, so there is no path to build on.
    EXPECT_EQ(library->snapshotScreenshotURL(UUID::random(), snapshot), std::nullopt);
}

// ---- Take, cancel, delete ---------------------------------------------------------

TEST_F(SnapshotActionsTest, ATakenSnapshotShowsAtOnceAndItsEntryLeavesAfterNineTenths)
{
    service.answer("takeSnapshot", mutation(summary(kTarget, "first", "2025-01-04T10:00:00.000Z")));
    // Holding the list reply stops the take between inserting the replied snapshot and finishing
    // the refresh, so that the state in between can be examined.
    service.answer("listSnapshots", Answer::silence());
    auto task = dispatch::spawn(dispatch::Queue::main(),
                                library->takeSnapshot(vm, "first", "n", SnapshotCaptureMode::diskAndMemory));
    // The list request goes out only after the take's reply was handled, so once it is held the
    // snapshot must already be in the record.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    EXPECT_EQ(names(), (std::vector<std::string>{"first"})) << "before the refreshed list arrives";
    ASSERT_EQ(library->activeOperations().size(), 1u);
    // This copy of the shared pointer keeps the entry readable whatever happens to the library's
    // list.
    const auto entry = library->activeOperations()[0];
    EXPECT_EQ(entry->title(), "Creating snapshot");
    EXPECT_EQ(entry->detail(), "first");
    EXPECT_TRUE(entry->canCancel());
    EXPECT_EQ(entry->nonCancelableReason(), std::nullopt);
    EXPECT_EQ(entry->vmID(), vm);
    // The service and the entry must know the take by the same id, because a cancel started from
    // the entry sends this one.
    EXPECT_EQ(entry->externalID()->string(), service.received("takeSnapshot")[0].arguments["operationID"]);

    service.answerHeld(0, listOf({summary(kTarget, "first", "2025-01-04T10:00:00.000Z")}));
    EXPECT_TRUE(dispatch::runUntilReady(task, 30s));
    EXPECT_TRUE(entry->isComplete());
    EXPECT_EQ(entry->detail(), "Snapshot created");
    // The order matters: the take first, then the snapshot list, and the VM states last.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"takeSnapshot", "listSnapshots", "list"}));
    // The removal has only been scheduled so far, and the entry stays listed until the stored work
    // runs.
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 0.9);
    // Runs the stored work by hand. The entry is complete, so it passes the check made at that
    // moment and is removed.
    delayed[0].second();
    EXPECT_TRUE(library->activeOperations().empty());
}

TEST_F(SnapshotActionsTest, ATakeWithoutARecordSendsNothingAndARefusedOneFailsItsEntry)
{
    // The missing record is noticed before an entry is made or a request sent, so both lists stay
    // empty.
    EXPECT_FALSE(run(library->takeSnapshot(UUID::random(), "x", "", SnapshotCaptureMode::diskOnly)));
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(library->activeOperations().empty());

    service.answer("takeSnapshot", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    EXPECT_FALSE(run(library->takeSnapshot(vm, "x", "", SnapshotCaptureMode::diskOnly)));
    // The failed entry is still listed and carries the same text as the message shown.
    ASSERT_EQ(library->activeOperations().size(), 1u);
    EXPECT_EQ(library->activeOperations()[0]->errorMessage(), "CorvaneService snapshot failed.");
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService snapshot failed."}));
    EXPECT_TRUE(delayed.empty()) << "a failed entry stays";
}

TEST_F(SnapshotActionsTest, TheEntrysCancelSendsTheCancelAndARefusedCancelFailsIt)
{
    // The take gets no reply, so its entry stays active while the cancel is sent and refused.
    service.answer("takeSnapshot", Answer::silence());
    service.answer("cancelSnapshot", Answer::failure("Too late to cancel."));
    auto task = dispatch::spawn(dispatch::Queue::main(),
                                library->takeSnapshot(vm, "first", "", SnapshotCaptureMode::diskOnly));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    const auto entry = library->activeOperations().at(0);
    // The first call returns the handler and the second runs it. It only starts the cancel on the
    // main queue, so the result has to be waited for.
    entry->cancelHandler()();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return entry->errorMessage().has_value(); }, 20s));
    const auto cancels = service.received("cancelSnapshot");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].arguments["operationID"], entry->externalID()->string());
    EXPECT_EQ(entry->errorMessage(), "Too late to cancel.");
    // Only the cancel has reported by now, because the take's own reply is still held.
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Too late to cancel."}));
    // Lets the take finish, so that its coroutine doesn't stay suspended when the fixture is torn
    // down. It was refused, hence the false.
    service.answerHeld(0, Answer::failure("Snapshot cancelled."));
    EXPECT_FALSE(dispatch::runUntilReady(task, 30s));
}

TEST_F(SnapshotActionsTest, ACancelWithoutAnIdFailsNoEntry)
{
    // The entry belongs to the same VM, so a cancel that picked entries by VM instead of by
    // operation id would wrongly fail it.
    auto entry = std::make_shared<VMOperationProgress>(UUID::random(), vm, "Creating snapshot", "x", std::nullopt, true,
                                                       std::nullopt, nullptr);
    library->trackOperationProgress(entry);
    service.answer("cancelSnapshot", Answer::failure("Nothing to cancel."));
    run(library->cancelSnapshot(vm, std::nullopt));
    // The key has to be missing altogether, as no operation was named.
    EXPECT_FALSE(service.received("cancelSnapshot")[0].arguments.contains("operationID"));
    // The refusal is still shown as a message, but no entry is blamed for it.
    EXPECT_EQ(entry->errorMessage(), std::nullopt);
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Nothing to cancel."}));
}

}  // namespace
}  // namespace corvane::app
