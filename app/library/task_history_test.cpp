// The library's task-history methods against the scripted service under a
// temporary HOME: the history query's guard, filters and skipped records,
// the purge and cancel messages, the seeding with a failing operation list,
// and which running operation blocks replacing the application.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/operation_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using Kind = DurableOperationKind;
using State = DurableOperationState;

// Builds an operation as the service would send it, with the four parts the tests vary. All of
// them are plain text, so a test can pass an id or state that can't be read. The two dates are
// fixed five seconds apart, and what isn't set here keeps the payload's defaults.
DurableOperationPayload operation(std::string id, std::string kind, std::string state, std::string title)
{
    DurableOperationPayload payload;
    payload.id = std::move(id);
    payload.kind = std::move(kind);
    payload.state = std::move(state);
    payload.title = std::move(title);
    payload.createdAt = "2026-12-17T10:00:00.000Z";
    payload.updatedAt = "2026-12-17T10:00:05.000Z";
    return payload;
}

// Pads the number to twelve digits in the last group, so 3 gives
// "00000000-0000-4000-8000-000000000003", which parses as a UUID. The text is 36 characters plus
// the terminator, which fits the 40-byte buffer.
std::string idNumber(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Scripted reply to "activityHistory". hasMore travels beside the records, so a test can set it
// whatever the list holds.
Answer history(std::vector<DurableOperationPayload> tasks, bool hasMore = false)
{
    TaskHistoryPayload payload;
    payload.tasks = std::move(tasks);
    payload.hasMore = hasMore;
    return Answer::payload(payload);
}

// Scripted reply to "listOperations", the message that both seeding and the check for a blocking
// operation send.
Answer operations(std::vector<DurableOperationPayload> list)
{
    OperationListPayload payload;
    payload.operations = std::move(list);
    return Answer::payload(payload);
}

// Members are built in this order and destroyed in reverse. The temporary HOME therefore exists
// before the log is measured and the defaults are opened, and the defaults outlive the library
// that is given a pointer to them.
struct TaskHistoryTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.task-history-test"};
    std::unique_ptr<VMLibrary> library;
    // Length of the log before the test acts, zero when there is no log yet. newLog() skips this
    // much, so lines written earlier can't satisfy a check.
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();

    TaskHistoryTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // The launcher's three callbacks are stubs with fixed replies, so the client's launcher
        // calls nothing beyond them.
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
        // Has to follow the creation of the library, which it dereferences. Tests start out
        // reachable because the history query and the seeding send nothing otherwise.
        reachable(true);
    }
    // The body runs before the members are destroyed, so the defaults are still there to be
    // emptied and no setting is left for the next test.
    ~TaskHistoryTest() override { defaults.removeDomain(); }

    // Reads the current status, changes the one flag and sets it back, so the other parts of the
    // status stay as they were.
    void reachable(bool value)
    {
        CorvaneServiceStatus status = library->serviceStatus();
        status.isReachable = value;
        library->setServiceStatus(status);
    }
    // Lets a test call a coroutine like an ordinary function and check the library's state right
    // after it, with a limit of 30 seconds.
    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 30s);
    }
    // Short form for tests that care only about kinds and states: the search text and both dates
    // stay unset and the limit is 50.
    VMLibrary::ActivityHistoryResult query(std::optional<std::vector<Kind>> kinds = std::nullopt,
                                           std::optional<std::vector<State>> states = std::nullopt)
    {
        return run(library->activityHistory(std::nullopt, std::nullopt, std::nullopt, std::move(kinds),
                                            std::move(states), 50));
    }
    std::vector<std::string> titles(const std::vector<TaskRecord>& records) const
    {
        std::vector<std::string> list;
        for (const auto& record : records) list.push_back(record.title);
        return list;
    }
    // With 120 bytes at the start and 180 now, this returns the last 60. It relies on the log only
    // growing, since substr throws when the start lies past the end.
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart); }
    // The closing newline is part of the search, so a message with more text after it doesn't
    // match.
    bool logged(const std::string& line) const
    {
        return newLog().find("[ControlPlane] " + line + "\n") != std::string::npos;
    }
    // The error on display comes first and the waiting ones follow in queue order, so one
    // comparison covers both what was shown and in which order. An empty list means the user saw
    // nothing.
    std::vector<std::string> shownMessages() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& queued : library->pendingErrors()) shown.push_back(queued);
        return shown;
    }
};

// ---- The history query -----------------------------------------------------------

TEST_F(TaskHistoryTest, AQueryWhileTheServiceIsUnreachableSendsNothing)
{
    reachable(false);
    const auto result = query();
    EXPECT_TRUE(result.tasks.empty());
    EXPECT_FALSE(result.hasMore);
    EXPECT_EQ(result.error, "The control plane isn't running.");
    // Without a kind, received() covers requests of every kind, so this also rules out some other
    // message being sent in place of the query.
    EXPECT_TRUE(service.received().empty());
}

TEST_F(TaskHistoryTest, TheFiltersTravelByTheirNamesAndAnEmptyListStaysAList)
{
    // 2025-12-06 05:46:40 UTC; the end of the range below is 2025-12-17 19:33:20 UTC.
    const Date since = Date::fromMillisecondsSince1970(1'765'000'000'000);
    const Date until = Date::fromMillisecondsSince1970(1'766'000'000'000);
    run(library->activityHistory(std::string("clone"), since, until,
                                 std::vector<Kind>{Kind::snapshotRevert, Kind::cloneFromSnapshot, Kind::unknown},
                                 std::vector<State>{State::cancelling, State::completed}, 25));
    // The second query tells an empty list from an unset filter: kinds is given but empty, states
    // isn't given at all.
    query(std::vector<Kind>{}, std::nullopt);
    const auto sent = service.received("activityHistory");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].arguments["query"], "clone");
    // The kinds keep the caller's order, and unknown is sent like any other kind rather than
    // dropped.
    EXPECT_EQ(sent[0].arguments["kinds"], (Json{"snapshotRevert", "cloneFromSnapshot", "unknown"}));
    EXPECT_EQ(sent[0].arguments["states"], (Json{"cancelling", "completed"}));
    EXPECT_EQ(sent[0].arguments["limit"], 25);
    EXPECT_EQ(sent[0].arguments["since"], formatISO8601Fractional(since));
    EXPECT_EQ(sent[0].arguments["until"], formatISO8601Fractional(until));
    EXPECT_EQ(sent[0].timeout, 60.0);
    // An empty list arrives as an empty array. Were it left out like an unset filter, the message
    // would no longer say that the caller had given a list.
    EXPECT_EQ(sent[1].arguments["kinds"], Json::array());
    // Unset filters have no key in the message at all, not even one with a null value.
    EXPECT_FALSE(sent[1].arguments.contains("states"));
    EXPECT_FALSE(sent[1].arguments.contains("query"));
}

TEST_F(TaskHistoryTest, EveryKindAndStateIsSentAsItsCaseName)
{
    // Taken from the shared list of kinds, so a kind added or moved there fails the comparison
    // below until its name is entered at the same place. The states are written out by hand.
    const std::vector<Kind> allKinds(kAllDurableOperationKinds.begin(), kAllDurableOperationKinds.end());
    query(allKinds, std::vector<State>{State::queued, State::running, State::cancelling, State::completed,
                                       State::failed, State::cancelled});
    // at(0) throws when no query was sent, which ends the test instead of reading a request that
    // isn't there.
    const auto sent = service.received("activityHistory").at(0).arguments;
    EXPECT_EQ(sent["kinds"],
              (Json{"snapshot", "fileTransfer", "snapshotRevert", "snapshotDelete", "migrate", "installMacOS",
                    "createVM", "clone", "linkedClone", "cloneFromSnapshot", "importVM", "exportVM", "diskResize",
                    "diskConvert", "guestToolsBuild", "imagePull", "diskFlatten", "lifecycle", "configChange",
                    "templateChange", "networkChange", "storageChange", "unknown"}));
    EXPECT_EQ(sent["states"], (Json{"queued", "running", "cancelling", "completed", "failed", "cancelled"}));
}

TEST_F(TaskHistoryTest, ARecordWhoseIdIsNoUUIDIsLeftOutAndTheOthersKeepTheirOrder)
{
    // Three records go in and the middle one has an id that can't be parsed, so two should come
    // out, in their original order.
    service.answer("activityHistory",
                   history({operation(idNumber(1), "clone", "completed", "Clone dev"),
                            operation("not-a-uuid", "exportVM", "failed", "Export dev"),
                            operation(idNumber(3), "snapshot", "running", "Create disk snapshot")},
                           true));
    const auto result = query();
    EXPECT_EQ(titles(result.tasks), (std::vector<std::string>{"Clone dev", "Create disk snapshot"}));
    // hasMore is passed on from the reply, whatever was skipped, and a skipped record doesn't
    // count as an error.
    EXPECT_TRUE(result.hasMore);
    EXPECT_EQ(result.error, std::nullopt);
}

TEST_F(TaskHistoryTest, AFailedQueryIsLoggedAndItsTextReturnedNotShown)
{
    // First form of failure: the service gives a text, which is returned unchanged and logged
    // behind a fixed prefix.
    service.answer("activityHistory", Answer::failure("The history file is damaged."));
    auto result = query();
    EXPECT_TRUE(result.tasks.empty());
    EXPECT_EQ(result.error, "The history file is damaged.");
    EXPECT_TRUE(logged("Task history query failed: The history file is damaged.")) << newLog();

    // Second form: a response marked as not successful that carries nothing else. With no text to
    // pass on, the library supplies its own.
    service.answer("activityHistory", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    result = query();
    EXPECT_EQ(result.error, "CorvaneService returned an error.");
    // Checked after both failures: the caller receives the text in the result, and neither one
    // reaches the error display.
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
}

// ---- Purge and cancel ----------------------------------------------------------------

TEST_F(TaskHistoryTest, APurgeClearsTheFinishedTasksAndARefusalKeepsThem)
{
    // Both ids and states can be read, so the conversion yields a record and dereferencing the
    // results below is valid.
    auto finished = TaskRecord::initFromOperation(operation(idNumber(1), "clone", "completed", "Clone dev"));
    auto running = TaskRecord::initFromOperation(operation(idNumber(2), "exportVM", "running", "Export dev"));
    // Fills the task center directly, without a request to the service, so the purge messages are
    // the only traffic in this test.
    library->taskCenter().seedActiveOperations({*finished, *running});
    ASSERT_EQ(library->taskCenter().tasks().size(), 2u);

    struct Case {
        Answer answer;
        const char* message;
    };
    // The first refusal has no text and ends in the fallback "Purge failed."; the second carries
    // its own. Both get the same prefix.
    const Case refusals[] = {
        {Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}),
         "Could not purge task history: Purge failed."},
        {Answer::failure("The history is locked."), "Could not purge task history: The history is locked."},
    };
    for (const Case& row : refusals) {
        SCOPED_TRACE(row.message);
        service.answer("purgeTaskHistory", row.answer);
        EXPECT_FALSE(run(library->purgeTaskHistory()));
        EXPECT_EQ(shownMessages(), (std::vector<std::string>{row.message}));
        // The local list may only shrink once the service has agreed, so after a refusal the
        // finished clone is still there.
        EXPECT_EQ(library->taskCenter().tasks().size(), 2u);
        // Clears the display before the next round. Otherwise the second refusal would be listed
        // behind the first and the comparison with a single message would fail.
        library->presentError(std::nullopt);
    }

    service.answer("purgeTaskHistory", Answer::payload(AckPayload::purged()));
    EXPECT_TRUE(run(library->purgeTaskHistory()));
    // Only the finished clone goes; the running export stays, since it isn't history yet.
    EXPECT_EQ(titles(library->taskCenter().tasks()), (std::vector<std::string>{"Export dev"}));
    EXPECT_TRUE(library->taskCenter().clearedBefore());
    const auto sent = service.received("purgeTaskHistory");
    // Three purges have been sent by now, and back() is the accepted one.
    EXPECT_EQ(sent.back().arguments, Json::object());
    EXPECT_EQ(sent.back().timeout, 30.0);
}

TEST_F(TaskHistoryTest, ACancelNamesTheOperationAndARefusalShowsItsText)
{
    // Parsed from lower case on purpose: the message below carries the same id in upper case.
    const UUID id = *UUID::parse("abcdef01-2345-4678-89ab-cdef01234567");
    // No answer is scripted for this first cancel; it goes out once and shows nothing.
    run(library->cancelOperation(id));
    const auto sent = service.received("cancelOperation");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arguments, (Json{{"operationID", "ABCDEF01-2345-4678-89AB-CDEF01234567"}}));
    EXPECT_EQ(sent[0].timeout, 30.0);
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});

    service.answer("cancelOperation", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    run(library->cancelOperation(id));
    service.answer("cancelOperation", Answer::failure("That operation has already finished."));
    run(library->cancelOperation(id));
    // The display isn't cleared between the two refusals, so the first is current and the second
    // waits behind it. Unlike a purge, a cancel shows the text without a prefix, and "Cancel
    // failed." is the fallback when there is none.
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Cancel failed.", "That operation has already finished."}));
}

// ---- Seeding --------------------------------------------------------------------------

TEST_F(TaskHistoryTest, SeedingPutsTheHistoryFirstThenTheRunningOperations)
{
    service.answer("activityHistory", history({operation(idNumber(1), "clone", "completed", "Clone dev")}));
    // The second entry has an unreadable id and must not turn up among the seeded tasks, although
    // it is running.
    service.answer("listOperations", operations({operation(idNumber(2), "exportVM", "running", "Export dev"),
                                                 operation("bad", "exportVM", "running", "Ghost")}));
    run(library->seedActiveOperations());
    const auto asked = service.received("activityHistory");
    ASSERT_EQ(asked.size(), 1u);
    // Seeding uses the history query without filters, so the limit of 100 is the only argument.
    EXPECT_EQ(asked[0].arguments, (Json{{"limit", 100}}));
    EXPECT_EQ(asked[0].timeout, 60.0);
    const auto listed = service.received("listOperations");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].arguments, Json::object());
    EXPECT_EQ(listed[0].timeout, 30.0);
    std::vector<std::string> seeded = titles(library->taskCenter().tasks());
    // Sorted because this test fixes which tasks are seeded, not the order in which the task
    // center lists them.
    std::sort(seeded.begin(), seeded.end());
    EXPECT_EQ(seeded, (std::vector<std::string>{"Clone dev", "Export dev"}));
    std::vector<std::string> order;
    // received() without a kind keeps the order of sending across kinds, which shows that the
    // history is asked for before the running operations.
    for (const auto& request : service.received()) order.push_back(request.kind);
    EXPECT_EQ(order, (std::vector<std::string>{"activityHistory", "listOperations"}));
}

TEST_F(TaskHistoryTest, SeedingWithAFailedOperationListKeepsTheHistory)
{
    service.answer("activityHistory", history({operation(idNumber(1), "clone", "completed", "Clone dev")}));
    service.answer("listOperations", Answer::failure("The operation store is busy."));
    run(library->seedActiveOperations());
    EXPECT_TRUE(logged("Could not seed active operations: The operation store is busy.")) << newLog();
    // The history was already in place when the list failed, so the clone remains.
    EXPECT_EQ(titles(library->taskCenter().tasks()), (std::vector<std::string>{"Clone dev"}));

    // Now the other way round: the history fails and the list succeeds. Neither failure stops the
    // other half of the seeding.
    service.answer("activityHistory", Answer::failure("The history file is damaged."));
    service.answer("listOperations", operations({operation(idNumber(2), "exportVM", "running", "Export dev")}));
    run(library->seedActiveOperations());
    EXPECT_TRUE(logged("Task history query failed: The history file is damaged."));
    // The export joins the clone left from the first seeding, which makes two: a failed history
    // query doesn't empty the task center.
    EXPECT_EQ(library->taskCenter().tasks().size(), 2u);
}

TEST_F(TaskHistoryTest, SeedingWhileUnreachableSendsNothingAndLeavesTheTaskCenter)
{
    reachable(false);
    run(library->seedActiveOperations());
    // Neither of the two requests goes out, so the guard covers the operation list as well as the
    // history.
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(library->taskCenter().tasks().empty());
}

// ---- The running operation that blocks replacing the application ----------------------------

TEST_F(TaskHistoryTest, DownloadsSnapshotsAndTransfersDontBlockButAnyOtherUnfinishedOperationDoes)
{
    // None of these may block. The first three are unfinished but of spared kinds; the last is a
    // clone, a kind that does block, but it has completed.
    const std::vector<DurableOperationPayload> spared{
        operation(idNumber(1), "imagePull", "running", "Download Debian"),
        operation(idNumber(2), "snapshot", "running", "Create disk snapshot"),
        operation(idNumber(3), "fileTransfer", "queued", "Copy files to dev"),
        operation(idNumber(4), "clone", "completed", "Clone old"),
    };
    struct Case {
        const char* name;
        std::vector<DurableOperationPayload> list;
        std::optional<std::string> expected;
    };
    // Puts the extra operation last, so it is found only if the search goes on past the spared
    // ones.
    auto with = [&](DurableOperationPayload extra) {
        auto list = spared;
        list.push_back(std::move(extra));
        return list;
    };
    // The expected value is the title of the blocking operation, or none. Queued and cancelling
    // count as unfinished just like running. The migration would block by kind and state, but its
    // id can't be read, so it is skipped.
    const Case cases[] = {
        {"only spared kinds", spared, std::nullopt},
        {"a queued clone behind them", with(operation(idNumber(5), "clone", "queued", "Clone dev")), "Clone dev"},
        {"a cancelling export", with(operation(idNumber(6), "exportVM", "cancelling", "Export dev")), "Export dev"},
        {"a running one without a readable id", with(operation("nope", "migrate", "running", "Move dev")),
         std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        service.answer("listOperations", operations(row.list));
        EXPECT_EQ(run(library->runningOperations()), row.expected);
    }
    // The same message is sent with 30 when seeding; this check gives up sooner.
    EXPECT_EQ(service.received("listOperations").back().timeout, 10.0);

    // A list that can't be fetched gives the same result as one without a blocking operation, and
    // the user isn't told.
    service.answer("listOperations", Answer::failure("busy"));
    EXPECT_EQ(run(library->runningOperations()), std::nullopt);
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::app
