/*
 * Feeds hand-built operation records to a notifier whose hooks are lambdas, and checks the
 * requests they collect. The fixture holds the permission answer back until answerPermission
 * delivers it, which tells the first notification, which waits for the answer, from later ones,
 * which are added at once. The replay test builds its own environment with a fixed start of the
 * run and an answer given within the call. The last test looks only at the start time of the
 * standard environment.
 */
#include "app/shell/task_notifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace corvane::app {
namespace {

using Kind = DurableOperationKind;
using State = DurableOperationState;

// Each call draws a new random id, so two records are two operations to the notifier; to test a
// repeat, the same object must be passed again.
DurableOperationRecord record(Kind kind, State state, std::optional<std::string> vmName = std::nullopt)
{
    DurableOperationRecord operation;
    operation.id = UUID::random();
    operation.kind = kind;
    operation.state = state;
    operation.title = "Clone “dev”";
    operation.vmName = std::move(vmName);
    return operation;
}

// The three lambdas fill the environment's first three members in their declared order;
// runStartedAt and isCleared stay empty, so neither dates nor clearing play a part in these tests.
// The notifier comes last because members are built in order and its hooks use the ones above it.
struct TaskNotifierTest : ::testing::Test {
    bool active = false;
    bool grant = true;
    int permissionRequests = 0;
    std::function<void(bool)> pendingAnswer;
    std::vector<notifications::NotificationRequest> posted;
    TaskNotifier notifier{TaskNotifier::Environment{
        [this] { return active; },
        [this](std::function<void(bool)> answer) {
            ++permissionRequests;
            pendingAnswer = std::move(answer);
        },
        [this](const notifications::NotificationRequest& request) { posted.push_back(request); },
    }};

    // The first notification waits for the permission answer.
    void answerPermission()
    {
        ASSERT_TRUE(pendingAnswer);
        // Taking the answer out leaves pendingAnswer empty, so a second call without a new request
        // fails the assertion above instead of answering twice.
        auto answer = std::exchange(pendingAnswer, nullptr);
        answer(grant);
    }
};

TEST_F(TaskNotifierTest, ACloneFinishedInTheBackgroundIsAnnouncedOnce)
{
    auto clone = record(Kind::clone, State::completed, "dev");
    clone.vmID = "0D0E0F10-1111-4222-8333-444455556666";
    notifier.notifyFinished(clone);
    EXPECT_TRUE(posted.empty()) << "waits for the permission";
    answerPermission();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].identifier, clone.id.string());
    EXPECT_EQ(posted[0].title, "Clone “dev”");
    EXPECT_EQ(posted[0].body, "Finished · dev");
    EXPECT_EQ(posted[0].sound, "default");
    EXPECT_EQ(posted[0].userInfo, (std::map<std::string, std::string>{{"vmID", *clone.vmID}}));

    // The id was marked at the first call, so the repeat neither posts nor asks for permission.
    notifier.notifyFinished(clone);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(permissionRequests, 1);
}

TEST_F(TaskNotifierTest, WhileActiveNothingIsPostedAndTheOperationIsNotRecorded)
{
    auto clone = record(Kind::clone, State::completed);
    active = true;
    notifier.notifyFinished(clone);
    EXPECT_EQ(permissionRequests, 0);
    active = false;
    // The same record passes now because the active check comes before the id is marked. Had the
    // first call marked it, this one would be dropped and no permission asked for.
    notifier.notifyFinished(clone);
    answerPermission();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, "Finished");
}

TEST_F(TaskNotifierTest, BodiesAndSoundsFollowTheEndState)
{
    struct Case {
        DurableOperationRecord operation;
        bool posts;
        const char* body;
        const char* sound;
    };
    auto failedStart = record(Kind::lifecycle, State::failed);
    failedStart.errorMessage = "The VM's disk is missing.";
    // Lifecycle posts only when it failed, while a listed kind such as snapshotRevert posts when
    // cancelled too. A failed file transfer stays silent: the exception for failures covers
    // lifecycle alone. The failed export carries no error message and so falls back to "Failed".
    Case cases[] = {
        {failedStart, true, "The VM's disk is missing.", "critical"},
        {record(Kind::lifecycle, State::completed), false, "", ""},
        {record(Kind::lifecycle, State::cancelled), false, "", ""},
        {record(Kind::exportVM, State::failed), true, "Failed", "critical"},
        {record(Kind::snapshotRevert, State::cancelled, "dev"), true, "Cancelled", "default"},
        {record(Kind::snapshot, State::running), false, "", ""},
        {record(Kind::clone, State::cancelling), false, "", ""},
        {record(Kind::configChange, State::completed), false, "", ""},
        {record(Kind::fileTransfer, State::failed), false, "", ""},
    };
    // Uses up the one request for permission, so that each row below is posted within its own
    // notifyFinished call. Without it the first posting row would still be waiting for an answer
    // when its count is checked.
    notifier.notifyFinished(record(Kind::guestToolsBuild, State::completed));
    answerPermission();
    posted.clear();
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(enumName(row.operation.kind)) + " " + std::string(enumName(row.operation.state)));
        notifier.notifyFinished(row.operation);
        ASSERT_EQ(posted.size(), row.posts ? 1u : 0u);
        if (row.posts) {
            EXPECT_EQ(posted[0].body, row.body);
            EXPECT_EQ(posted[0].sound, row.sound);
        }
        posted.clear();
    }
}

TEST_F(TaskNotifierTest, ARefusedPermissionDropsTheFirstAndLaterOnesAreAddedWithoutAsking)
{
    grant = false;
    notifier.notifyFinished(record(Kind::importVM, State::completed));
    answerPermission();
    EXPECT_TRUE(posted.empty());
    // A new id, so it isn't dropped as a repeat. Permission has been asked for already, and the
    // notifier hands the request to add without looking at the earlier refusal.
    notifier.notifyFinished(record(Kind::importVM, State::completed));
    EXPECT_EQ(posted.size(), 1u) << "the system decides about the later ones";
    EXPECT_EQ(permissionRequests, 1);
}


// The service replays its recent events to every new subscription: the end
// of a clone from an earlier run, replayed at this run's start, is old news;
// so is one the user cleared from the task pane. An end within the run is
// announced as before.
TEST(TaskNotifierReplay, AnEndFromBeforeTheRunOrClearedPostsNothing)
{
    const Date started = Date::fromSecondsSince1970(1'797'000'000);
    std::vector<notifications::NotificationRequest> posted;
    std::set<UUID> cleared;
    TaskNotifier::Environment environment;
    environment.isApplicationActive = [] { return false; };
    // Answers before returning, so even the first notification is in `posted` when notifyFinished
    // comes back and no row needs special treatment.
    environment.requestAuthorization = [](std::function<void(bool)> answer) { answer(true); };
    environment.add = [&](const notifications::NotificationRequest& request) { posted.push_back(request); };
    environment.runStartedAt = started;
    environment.isCleared = [&](const DurableOperationRecord& operation) { return cleared.contains(operation.id); };
    TaskNotifier notifier(std::move(environment));

    struct Case {
        const char* name;
        double endOffsetSeconds;
        bool completedAtKnown;
        bool cleared;
        bool posts;
    };
    // Offsets are seconds from the start of the run: -1 ends just before it and is dropped, 30
    // ends within it and is posted. Rows without a completion time make the notifier fall back to
    // updatedAt, and are judged the same way: -30 is dropped, 40 is posted.
    const Case cases[] = {
        {"ended a day before the run", -86'400, true, false, false},
        {"ended a second before the run", -1, true, false, false},
        {"failed before the run, no completion time", -30, false, false, false},
        {"ended within the run, cleared", 20, true, true, false},
        {"ended within the run", 30, true, false, true},
        {"ended within the run, no completion time", 40, false, false, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto clone = record(Kind::clone, row.completedAtKnown ? State::completed : State::failed, "dev");
        const Date end = started.addingSeconds(row.endOffsetSeconds);
        // Earlier than every end in the table, even the one a day before, so a clone that ends
        // within the run began before it. Only the end may decide.
        clone.createdAt = started.addingSeconds(-100'000);
        clone.updatedAt = end;
        if (row.completedAtKnown) clone.completedAt = end;
        if (row.cleared) cleared.insert(clone.id);
        notifier.notifyFinished(clone);
        // The same record replayed again (the next subscription) changes nothing.
        notifier.notifyFinished(clone);
        // Counts both calls together: a posting row must give exactly one request, not two.
        ASSERT_EQ(posted.size(), row.posts ? 1u : 0u);
        if (row.posts) {
            EXPECT_EQ(posted[0].identifier, clone.id.string());
        }
        posted.clear();
    }
}

// The process's own notifier counts this run from its start.
TEST(TaskNotifierReplay, TheStandardEnvironmentStartsTheRunNow)
{
    // Taken before and compared again after the call, so the start must lie between two readings
    // of the clock, with no tolerance to choose.
    const Date before = Date::now();
    const auto environment = TaskNotifier::Environment::standard();
    ASSERT_TRUE(environment.runStartedAt);
    EXPECT_GE(*environment.runStartedAt, before);
    EXPECT_LE(*environment.runStartedAt, Date::now());
}

}  // namespace
}  // namespace corvane::app
