/*
 * Tests record updates against a real store in a temporary home, comparing what reaches the disk
 * with what is announced. The fixture's listener collects each announcement in announced_, and
 * onDisk reads the stored record back, so a skipped write shows up as a difference between the
 * two. Time-dependent cases move the remembered write time instead of sleeping. The last test goes
 * through the history file, since finished records are no longer found in the store.
 */
#include "service/dispatch/operation_updates.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

// Builds an unsaved record with a fresh identifier and no vmID, detail or completion date. Tests
// adjust the copy they need and put it through update, which is what creates it on disk.
DurableOperationRecord runningRecord()
{
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = DurableOperationKind::imagePull;
    record.state = DurableOperationState::running;
    record.title = "Get Cloud Image";
    record.createdAt = record.updatedAt = Date::now();
    record.origin = TaskOrigin::gui;
    return record;
}

class OperationUpdatesTest : public ::testing::Test {
protected:
    OperationUpdatesTest()
    {
        // The listener captures this, and may do so here because all members, announced_ included,
        // are built before the constructor body runs.
        store_.setOnChange([this](const DurableOperationRecord& record) { announced_.push_back(record); });
    }

    std::optional<DurableOperationRecord> onDisk(const UUID& id) { return store_.load(id); }

    // Members are built in this order and destroyed in reverse. updates_ keeps a reference to
    // store_, so store_ must be declared before it, and home_ outlives both.
    testing::TempHome home_;
    OperationStore store_;
    // Shared ownership is needed because reportOperationProgress takes a weak pointer.
    std::shared_ptr<OperationUpdates> updates_ = std::make_shared<OperationUpdates>(store_);
    std::vector<DurableOperationRecord> announced_;
};

TEST_F(OperationUpdatesTest, PutKeepsTheStoredCreationDateAndTakesTheNextSequence)
{
    auto record = runningRecord();
    record.createdAt = Date::fromSecondsSince1970(1'000'000);
    const auto first = updates_->update(record);
    record.createdAt = Date::fromSecondsSince1970(2'000'000);
    // Read between the two puts, so that the second must take exactly the next number.
    const std::uint64_t before = store_.lastSequence();
    const auto second = updates_->update(record);
    EXPECT_EQ(second.createdAt, Date::fromSecondsSince1970(1'000'000));
    EXPECT_EQ(second.sequence, before + 1);
    EXPECT_EQ(onDisk(record.id)->createdAt, Date::fromSecondsSince1970(1'000'000));
    EXPECT_EQ(updates_->lastPersisted(record.id), second.updatedAt);
    ASSERT_EQ(announced_.size(), 2U);

    // Finished without a completion date: it gets its updatedAt; with one, keeps it.
    auto done = runningRecord();
    done.state = DurableOperationState::completed;
    const auto stored = updates_->update(done);
    EXPECT_EQ(stored.completedAt, stored.updatedAt);
    // A record that is finished at its first put never gets a remembered write time.
    EXPECT_FALSE(updates_->lastPersisted(done.id));
    auto dated = runningRecord();
    dated.state = DurableOperationState::completed;
    dated.completedAt = Date::fromSecondsSince1970(5);
    EXPECT_EQ(updates_->update(dated).completedAt, Date::fromSecondsSince1970(5));
}

TEST_F(OperationUpdatesTest, ProgressIsWrittenAtMostOnceASecondButAlwaysAnnounced)
{
    const auto record = updates_->update(runningRecord());
    const auto report = reportOperationProgress(updates_, record.id);
    // The put above has just noted a write, so without moving it two seconds back the first report
    // would fall within the one-second window and be skipped.
    updates_->setLastPersistedForTesting(record.id, Date::now().addingSeconds(-2));
    // Drops the announcement of the initial put, so that indexes 0 and 1 below are the two
    // reports.
    announced_.clear();

    report("Downloading", 0.25);
    EXPECT_EQ(onDisk(record.id)->detail, "Downloading");
    const auto firstWrite = updates_->lastPersisted(record.id);

    report("Downloading more", 0.5);
    EXPECT_EQ(onDisk(record.id)->detail, "Downloading") << "the second report is coalesced";
    EXPECT_EQ(updates_->lastPersisted(record.id), firstWrite);
    ASSERT_EQ(announced_.size(), 2U);
    EXPECT_EQ(announced_[1].detail, "Downloading more");
    // The skipped write still took a new sequence number, which lets a listener order the two
    // reports.
    EXPECT_GT(*announced_[1].sequence, *announced_[0].sequence);

    // A second after the first write, the next report reaches the disk.
    updates_->setLastPersistedForTesting(record.id, firstWrite->addingSeconds(-1));
    report("Converting", 0.75);
    EXPECT_EQ(onDisk(record.id)->detail, "Converting");
    EXPECT_EQ(onDisk(record.id)->fractionCompleted, 0.75);

    // A state or an error message is written at once.
    updates_->mutate(record.id, [](DurableOperationRecord& r) { r.errorMessage = "Disk full."; });
    EXPECT_EQ(onDisk(record.id)->errorMessage, "Disk full.");
    updates_->mutate(record.id, [](DurableOperationRecord& r) { r.state = DurableOperationState::failed; });
    // load finds live records only, so an empty result here means the record has left them.
    EXPECT_FALSE(onDisk(record.id)) << "a finished record leaves for the history";
    EXPECT_FALSE(updates_->lastPersisted(record.id));
}

TEST_F(OperationUpdatesTest, FractionsAreClamped)
{
    const auto record = updates_->update(runningRecord());
    const auto report = reportOperationProgress(updates_, record.id);
    for (const auto& [given, stored] : std::vector<std::pair<double, double>>{{1.5, 1.0}, {-0.5, 0.0}, {NAN, 1.0}}) {
        // These reports follow the put closely and may not be written, so the check reads the
        // announcement and not the disk. A stored NaN would fail it, as NaN equals nothing, itself
        // included.
        report("step", given);
        EXPECT_EQ(announced_.back().fractionCompleted, stored) << given;
    }
}

TEST_F(OperationUpdatesTest, AChangeOfAMissingRecordFailsAndAnnouncesNothing)
{
    const UUID id = UUID::random();
    try {
        // The change is empty because it must not be reached: the load before it finds no record
        // and throws.
        updates_->mutate(id, [](DurableOperationRecord&) {});
        FAIL() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_EQ(std::string(error.localizedDescription()), "Operation not found: " + id.string());
    }
    EXPECT_TRUE(announced_.empty());
    // A progress report for it is dropped quietly, also once the updates are gone.
    reportOperationProgress(updates_, id)("x", 0.5);
    // An empty weak pointer stands for updates that are already destroyed; the callback returns
    // before it touches a store.
    auto orphan = reportOperationProgress(std::weak_ptr<OperationUpdates>(), id);
    orphan("x", 0.5);
    EXPECT_TRUE(announced_.empty());
}

TEST_F(OperationUpdatesTest, UpdateFieldsChangesOnlyTheGivenFields)
{
    auto record = runningRecord();
    // Set beforehand so that a field overwritten by an absent change would show.
    record.errorMessage = "kept";
    record.completedBytes = 10;
    record = updates_->update(record);
    const auto changed = updates_->updateFields(record.id, {.detail = "Verifying"});
    EXPECT_EQ(changed.detail, "Verifying");
    EXPECT_EQ(changed.state, DurableOperationState::running);
    EXPECT_EQ(changed.errorMessage, "kept");
    EXPECT_EQ(changed.completedBytes, 10);
    // Two fields in one call: 3.0 is clamped to 1.0, and the failed state brings a completion date
    // that the call does not give.
    const auto failed = updates_->updateFields(record.id, {.state = DurableOperationState::failed,
                                                           .fractionCompleted = 3.0});
    EXPECT_EQ(failed.fractionCompleted, 1.0);
    EXPECT_TRUE(failed.completedAt);
}

TEST_F(OperationUpdatesTest, NetworkActivityIsAFinishedInstantEntry)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Build";
    const std::vector<LibraryItem> library{{config, home_.home() / "Build.corvane"}};
    // The scan refers to library, which therefore has to outlive it.
    const LibraryScan scan = [&] { return std::optional(library); };

    // No VM has this name, so resolving throws inside the call and nothing is announced.
    recordNetworkActivity(*updates_, scan, "Nothing", "Added a port-forwarding rule");
    EXPECT_TRUE(announced_.empty());
    recordNetworkActivity(*updates_, scan, "Build", "Added a port-forwarding rule");
    ASSERT_EQ(announced_.size(), 1U);
    const auto& entry = announced_[0];
    EXPECT_EQ(entry.kind, DurableOperationKind::networkChange);
    EXPECT_EQ(entry.state, DurableOperationState::completed);
    EXPECT_EQ(entry.title, "Network \u2014 \"Build\"");
    EXPECT_EQ(entry.detail, "Added a port-forwarding rule");
    EXPECT_EQ(entry.vmID, config.id.string());
    // No request is running in the test, so the origin falls back to gui.
    EXPECT_EQ(entry.origin, TaskOrigin::gui);
    EXPECT_TRUE(entry.isInstantaneous);
    EXPECT_TRUE(entry.completedAt);
    // Looks for the detail text alone, which keeps the check independent of how the history line
    // is laid out.
    const auto history = platform::readFile(OperationStore::historyPath());
    EXPECT_NE(history.find("Added a port-forwarding rule"), std::string::npos);
}

}  // namespace
}  // namespace corvane::service
