/*
 * Checks how task records are made from both forms of an operation and how they compare. A fully
 * filled payload serves as the base; each test of the reply form spoils or removes a few of its
 * parts and looks at what is refused, defaulted or left empty. The event form is built by hand
 * from typed values. The last tests cover equality, hashing, the split into active and finished
 * states, and the finish time.
 */
#include "app/library/task_record.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// In upper case because it is compared with the text the parsed UUID gives back.
const char* const kID = "8F0C2A4E-1B2D-4C3E-9F10-AABBCCDDEEFF";
const char* const kVM = "11111111-2222-3333-4444-555555555555";

// Values differ from field to field, so a copy into the wrong member shows. The mode, runnerPID
// and resultID have no place in TaskRecord and must simply not disturb the conversion. The error
// message is set although the operation is running, since the text is copied whatever the state.
DurableOperationPayload payload()
{
    DurableOperationPayload p;
    p.id = kID;
    p.vmID = kVM;
    p.kind = "fileTransfer";
    p.state = "running";
    p.title = "Copy files";
    p.detail = "3 of 5";
    p.mode = "warm";
    p.fractionCompleted = 0.6;
    p.runnerPID = 4242;
    p.errorMessage = "Nothing went wrong.";
    p.resultID = "result";
    p.createdAt = "2025-03-04T05:06:07.890Z";
    p.updatedAt = "2025-03-04T05:06:08.000Z";
    p.completedAt = "2025-03-04T05:06:09.001Z";
    p.origin = "cli";
    p.vmName = "Builder";
    p.isInstantaneous = true;
    p.completedBytes = 10;
    p.totalBytes = 20;
    p.sequence = 7;
    return p;
}

TEST(TaskRecordFromOperation, CopiesEveryFieldOfTheWireForm)
{
    const auto record = TaskRecord::initFromOperation(payload());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id.string(), kID);
    EXPECT_EQ(record->vmID->string(), kVM);
    EXPECT_EQ(record->vmName, "Builder");
    EXPECT_EQ(record->kind, DurableOperationKind::fileTransfer);
    EXPECT_EQ(record->state, DurableOperationState::running);
    EXPECT_EQ(record->title, "Copy files");
    EXPECT_EQ(record->detail, "3 of 5");
    EXPECT_EQ(record->fractionCompleted, 0.6);
    EXPECT_EQ(record->errorMessage, "Nothing went wrong.");
    EXPECT_EQ(record->origin, TaskOrigin::cli);
    EXPECT_TRUE(record->isInstantaneous);
    EXPECT_EQ(record->completedBytes, 10);
    EXPECT_EQ(record->totalBytes, 20);
    // The conversion from a reply leaves the subject empty.
    EXPECT_FALSE(record->subject);
    // 1741064767890 is 2025-03-04 05:06:07.890 UTC, so the milliseconds survive the parsing.
    EXPECT_EQ(record->createdAt, Date::fromMillisecondsSince1970(1741064767890));
    EXPECT_EQ(record->updatedAt, Date::fromMillisecondsSince1970(1741064768000));
    EXPECT_EQ(record->completedAt, Date::fromMillisecondsSince1970(1741064769001));
    EXPECT_EQ(record->sequence, 7u);
}

TEST(TaskRecordFromOperation, RefusesAnUnreadableIdOrState)
{
    struct Case {
        const char* id;
        const char* state;
        bool made;
    };
    // Either part alone is enough to refuse the record. The state rows show that case matters, and
    // that neither an empty text nor a word outside the six states gets a default.
    const Case cases[] = {
        {kID, "running", true},      {"not-a-uuid", "running", false}, {"", "running", false},
        {kID, "Running", false},     {kID, "RUNNING", false},          {kID, "done", false},
        {kID, "cancelled", true},    {kID, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.state);
        // A fresh payload in each round, so nothing but the id and state differs between the rows.
        auto p = payload();
        p.id = c.id;
        p.state = c.state;
        EXPECT_EQ(TaskRecord::initFromOperation(p).has_value(), c.made);
    }
}

TEST(TaskRecordFromOperation, DefaultsForUnknownKindsOriginsAndDates)
{
    auto p = payload();
    p.kind = "teleport";
    p.origin.reset();
    p.isInstantaneous.reset();
    // An empty id counts as none, while the VM's name is copied independently and stays.
    p.vmID = "";
    // The unreadable creation date becomes now, and the missing update date then takes over that
    // value, so both equal 1800000000000 below.
    p.createdAt = "yesterday";
    p.updatedAt.reset();
    // A space instead of the "T" makes the date unreadable. No date stands in for this one, so the
    // task doesn't appear to have a completion time.
    p.completedAt = "2025-03-04 05:06:09";
    const Date now = Date::fromMillisecondsSince1970(1800000000000);
    const auto record = TaskRecord::initFromOperation(p, now);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, DurableOperationKind::unknown);
    EXPECT_EQ(record->origin, TaskOrigin::unknown);
    EXPECT_FALSE(record->isInstantaneous);
    EXPECT_FALSE(record->vmID);
    EXPECT_EQ(record->vmName, "Builder");
    EXPECT_EQ(record->createdAt, now);
    EXPECT_EQ(record->updatedAt, now);
    EXPECT_FALSE(record->completedAt);

    // An origin that is present but doesn't match ends as unknown, just like the missing one
    // above.
    p.origin = "Gui";
    EXPECT_EQ(TaskRecord::initFromOperation(p, now)->origin, TaskOrigin::unknown);
}

TEST(TaskRecordFromOperation, UpdatedAtFallsBackToTheParsedCreation)
{
    auto p = payload();
    // Only the update date is spoiled. The expected value is the payload's own creation date,
    // which shows that the fallback is the parsed date and not the current time.
    p.updatedAt = "not a date";
    const auto record = TaskRecord::initFromOperation(p);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->updatedAt, Date::fromMillisecondsSince1970(1741064767890));
}

TEST(TaskRecordFromOperation, ReadsDatesWithAndWithoutFractions)
{
    auto p = payload();
    // The fraction may be left out: this gives 1741064769000, and ".500" below adds exactly 500
    // milliseconds.
    p.completedAt = "2025-03-04T05:06:09Z";
    EXPECT_EQ(TaskRecord::initFromOperation(p)->completedAt, Date::fromMillisecondsSince1970(1741064769000));
    p.completedAt = "2025-03-04T05:06:09.500Z";
    EXPECT_EQ(TaskRecord::initFromOperation(p)->completedAt, Date::fromMillisecondsSince1970(1741064769500));
}

TEST(TaskRecordFromEvent, CopiesTheRecordAndReadsItsVMID)
{
    DurableOperationRecord source;
    source.id = *UUID::parse(kID);
    // An unreadable VM id doesn't refuse the record here; it only leaves vmID empty, and the name
    // is still copied.
    source.vmID = "not a uuid";
    source.vmName = "Builder";
    source.kind = DurableOperationKind::imagePull;
    source.state = DurableOperationState::failed;
    source.title = "Download image";
    source.errorMessage = "The download failed.";
    source.subject = "ubuntu-24.04";
    source.origin = TaskOrigin::automatic;
    source.createdAt = Date::fromMillisecondsSince1970(1000);
    source.updatedAt = Date::fromMillisecondsSince1970(2000);
    source.sequence = 99;
    // Has no counterpart in TaskRecord, as with the reply form.
    source.runnerPID = 17;
    const auto record = TaskRecord::initFromActivityEvent(source);
    EXPECT_EQ(record.id, source.id);
    EXPECT_FALSE(record.vmID);
    EXPECT_EQ(record.vmName, "Builder");
    EXPECT_EQ(record.kind, DurableOperationKind::imagePull);
    EXPECT_EQ(record.state, DurableOperationState::failed);
    EXPECT_EQ(record.subject, "ubuntu-24.04");
    EXPECT_EQ(record.origin, TaskOrigin::automatic);
    EXPECT_EQ(record.sequence, 99u);
    EXPECT_TRUE(record.isFinished());
    // The source has no completion date, so the finish time is the update date, 2000.
    EXPECT_EQ(record.finishTime(), Date::fromMillisecondsSince1970(2000));

    source.vmID = kVM;
    EXPECT_EQ(TaskRecord::initFromActivityEvent(source).vmID->string(), kVM);
}

TEST(TaskRecordIdentity, RecordsThatDifferInOneFieldAreUnequalButShareTheirId)
{
    const auto a = *TaskRecord::initFromOperation(payload());
    auto b = a;
    EXPECT_EQ(a, b);
    // Equal records have to hash alike, or a hashed container would not find them again.
    EXPECT_EQ(std::hash<TaskRecord>{}(a), std::hash<TaskRecord>{}(b));
    // Changes 7 to 8 and nothing else: the records now differ while the id still marks them as the
    // same task, so a changed task can be told from a different one.
    b.sequence = 8;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
    auto c = a;
    // The subject was empty in both, so a value against none also makes records unequal.
    c.subject = "ubuntu";
    EXPECT_NE(a, c);
}

TEST(TaskRecordStates, ActiveAndFinishedSets)
{
    auto record = *TaskRecord::initFromOperation(payload());
    // Together the two loops go through all six states, and each must fall on exactly one side.
    // Cancelling still counts as active, because the operation hasn't ended yet.
    for (const auto state : {DurableOperationState::queued, DurableOperationState::running,
                             DurableOperationState::cancelling}) {
        record.state = state;
        EXPECT_TRUE(record.isActive());
    }
    for (const auto state : {DurableOperationState::completed, DurableOperationState::failed,
                             DurableOperationState::cancelled}) {
        record.state = state;
        EXPECT_TRUE(record.isFinished());
    }
    // The base payload has a completion date, so it has to be removed before the fallback to
    // updatedAt can show.
    record.completedAt.reset();
    EXPECT_EQ(record.finishTime(), record.updatedAt);
}

}  // namespace
}  // namespace corvane::app
