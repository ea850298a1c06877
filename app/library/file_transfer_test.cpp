/*
 * Runs file transfers and their cancellation through the library against a scripted service, and
 * checks both the request sent and the progress entry shown. The entry is filed before the request
 * goes out, so several tests look at it while the request is being answered. Its external ID is
 * the operation ID sent to the service, which ties replies, events and cancels to the entry.
 * Failures must reach both the entry and the library's current error.
 */
#include "app/library/copies_test_fixture.h"
#include "app/library/operation_progress.h"

namespace corvane::app {
namespace {

using namespace copies_testing;

const UUID kVM = *UUID::parse("AAAAAAAA-1111-2222-3333-444444444444");

struct FileTransferTest : CopiesTest {
    // transferFiles returns without sending when the library has no record of the VM, so one is
    // listed before each test.
    FileTransferTest() { serve({listed(kVM, "Debian", false, "running")}); }
};

TEST_F(FileTransferTest, OneFileIsNamedAndTheAcceptedEntryWaitsForProgress)
{
    // Filled in by the responder while the request is being answered. Read after the run, the
    // detail would already be the reply's text.
    std::optional<std::string> detailWhileSent;
    service.setResponder([&](const ScriptedService::Received& request) -> std::optional<Answer> {
        if (request.kind == "transferFiles" && !library->activeOperations().empty())
            detailWhileSent = library->activeOperations()[0]->detail();
        return std::nullopt;
    });
    run(library->transferFiles(kVM, {"/Users/test/Documents/notes.txt"}));
    // Filed before the request went out, named by the file.
    EXPECT_EQ(detailWhileSent, "notes.txt");
    ASSERT_EQ(library->activeOperations().size(), 1u);
    const auto entry = library->activeOperations()[0];
    EXPECT_EQ(entry->title(), "Sending to VM");
    EXPECT_EQ(entry->detail(), "Waiting for transfer progress...");
    EXPECT_FALSE(entry->isComplete());
    EXPECT_TRUE(entry->canCancel());
    // No fraction is known until the service reports progress.
    EXPECT_FALSE(entry->fractionCompleted());
    EXPECT_EQ(entry->vmID(), kVM);
    ASSERT_TRUE(entry->externalID());
    // The entry has an ID of its own; the external one is what the service receives.
    EXPECT_NE(*entry->externalID(), entry->id());
    const auto request = sent("transferFiles").at(0);
    EXPECT_EQ(request.arguments, (Json{{"selector", kVM.string()},
                                       {"paths", {"/Users/test/Documents/notes.txt"}},
                                       {"operationID", entry->externalID()->string()}}));
    EXPECT_EQ(request.timeout, 30.0);
}

// The runner reports a transfer as soon as it has answered, so its first
// event can reach the library before the service's reply does; the reply
// then leaves the event's word standing instead of "Waiting for transfer
// progress...".
TEST_F(FileTransferTest, AnEventThatComesBeforeTheReplyIsNotOverwrittenByIt)
{
    service.answer("transferFiles", Answer::silence());
    // Spawned, not run to its end, because the transfer stays suspended until the held reply is
    // given.
    auto sending = dispatch::spawn(dispatch::Queue::main(), library->transferFiles(kVM, {"/tmp/a.txt"}));
    // Once the request is held, the entry surely exists, since it is filed before sending.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    const auto entry = library->activeOperations().at(0);
    ServiceEvent event;
    event.kind = "transferProgress";
    event.vmID = kVM.string();
    // The detail is JSON written as text. Its operation ID must be the entry's external ID for the
    // event to find this transfer.
    event.detail = Json{{"state", "started"}, {"operationID", entry->externalID()->string()}, {"name", "a.txt"}}.dump();
    // The event has to be applied before the held reply is released, since that order is what the
    // test is about.
    library->applyServiceEvent(event);
    ASSERT_TRUE(service.answerHeld(0, Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt})));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return sending.isDone(); }, 20s));
    EXPECT_EQ(entry->detail(), "a.txt");
    EXPECT_FALSE(entry->isComplete());

    // Without an early event the reply's word shows, as for every transfer.
    service.answer("transferFiles", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    run(library->transferFiles(kVM, {"/tmp/b.txt"}));
    EXPECT_EQ(library->activeOperations().back()->detail(), "Waiting for transfer progress...");
}

TEST_F(FileTransferTest, SeveralFilesAreCountedAndAnEmptyListDoesNothing)
{
    std::optional<std::string> detailWhileSent;
    service.setResponder([&](const ScriptedService::Received& request) -> std::optional<Answer> {
        if (request.kind == "transferFiles") detailWhileSent = library->activeOperations().back()->detail();
        return std::nullopt;
    });
    run(library->transferFiles(kVM, {"/tmp/a", "/tmp/b", "/tmp/c"}));
    EXPECT_EQ(detailWhileSent, "3 items");
    EXPECT_EQ(sent("transferFiles").at(0).arguments["paths"], (Json{"/tmp/a", "/tmp/b", "/tmp/c"}));

    // The call returns before it files an entry or sends a request, so both counts stay at one
    // from the transfer above.
    run(library->transferFiles(kVM, {}));
    EXPECT_EQ(sent("transferFiles").size(), 1u);
    EXPECT_EQ(library->activeOperations().size(), 1u);
}

TEST_F(FileTransferTest, ARefusedTransferFailsTheEntryWithTheSameMessage)
{
    // The second round answers with neither success nor an error text, which brings up the
    // library's own message.
    for (const bool withText : {true, false}) {
        service.answer("transferFiles", withText ? Answer::failure("The guest agent isn't connected.")
                                                 : Answer::response(CorvaneResponse{}));
        run(library->transferFiles(kVM, {"/tmp/a"}));
        const std::string expected = withText ? "The guest agent isn't connected." : "CorvaneService file transfer failed.";
        // A failed entry stays in the list, so the second round finds its own at the end.
        const auto entry = library->activeOperations().back();
        EXPECT_TRUE(entry->isComplete());
        EXPECT_FALSE(entry->canCancel());
        EXPECT_EQ(entry->errorMessage(), expected);
        EXPECT_EQ(library->currentError(), expected);
        // Clears the message, so the next round can't pass on the one left over from this round.
        library->presentError(std::nullopt);
    }
}

TEST_F(FileTransferTest, TheEntrysCancelAsksTheServiceForThatTransfer)
{
    run(library->transferFiles(kVM, {"/tmp/a"}));
    const auto entry = library->activeOperations()[0];
    // The handler only queues a task and returns at once, so the main loop must run before the
    // request can be seen.
    entry->cancelHandler()();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !sent("cancelTransfer").empty(); }, 20s));
    const auto request = sent("cancelTransfer")[0];
    EXPECT_EQ(request.arguments, (Json{{"selector", kVM.string()}, {"operationID", entry->externalID()->string()}}));
    EXPECT_EQ(request.timeout, 10.0);
}

TEST_F(FileTransferTest, ARefusedCancelFailsTheEntryOrOnlyShowsTheMessage)
{
    run(library->transferFiles(kVM, {"/tmp/a"}));
    const auto entry = library->activeOperations()[0];
    service.answer("cancelTransfer", Answer::failure("The transfer already ended."));
    run(library->cancelTransfer(kVM, entry->externalID()));
    EXPECT_EQ(entry->errorMessage(), "The transfer already ended.");
    EXPECT_TRUE(entry->isComplete());
    EXPECT_EQ(library->currentError(), "The transfer already ended.");
    library->presentError(std::nullopt);

    // The entry was dropped meanwhile.
    library->setActiveOperations({});
    service.answer("cancelTransfer", Answer::response(CorvaneResponse{}));
    run(library->cancelTransfer(kVM, entry->externalID()));
    EXPECT_EQ(library->currentError(), "CorvaneService transfer cancel failed.");
}

TEST_F(FileTransferTest, CancellingAfterTheLibraryWasReleasedSendsNothing)
{
    run(library->transferFiles(kVM, {"/tmp/a"}));
    const auto entry = library->activeOperations()[0];
    // The test still holds the entry, and with it a cancel handler that points to the released
    // library. The handler's task checks the library's lifetime marker before it touches the
    // library.
    library.reset();
    entry->cancelHandler()();
    // Let the main queue run the cancel task, then check nothing went out.
    bool ran = false;
    // The inner post is queued only when the outer one runs, so the flag turns true a further turn
    // after the cancel task had its chance.
    dispatch::Queue::main().post([&] { dispatch::Queue::main().post([&] { ran = true; }); });
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return ran; }, 20s));
    EXPECT_TRUE(sent("cancelTransfer").empty());
}

}  // namespace
}  // namespace corvane::app
