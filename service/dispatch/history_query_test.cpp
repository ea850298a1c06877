/*
 * Writes history files into a temporary home and checks what the history search, the purge and the
 * operation listing return for them. Each search test builds finished records, encodes them one
 * per line in finishing order, and compares the titles that come back, so the expected lists read
 * in the reverse of the written order. The last two tests also put running records through the
 * store itself, because the purge and the listing treat those apart from the files.
 */
#include "service/dispatch/history_query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/dispatch/operation_listing.h"

namespace corvane::service {
namespace {

// Only the creation time moves with `createdSecondsAgo`; the update and completion times stay at
// now. That lets a record be created 91 days ago and still have finished just now. A test that
// needs a running record must change the state and clear `completedAt` itself.
DurableOperationRecord finished(std::string title, DurableOperationKind kind = DurableOperationKind::clone,
                                double createdSecondsAgo = 60)
{
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = kind;
    record.state = DurableOperationState::completed;
    record.title = std::move(title);
    record.createdAt = Date::now().addingSeconds(-createdSecondsAgo);
    record.updatedAt = Date::now();
    record.completedAt = record.updatedAt;
    record.origin = TaskOrigin::gui;
    return record;
}

class HistoryQueryTest : public ::testing::Test {
protected:
    // Lines in the order of finishing: the last one is the newest.
    void writeHistory(const std::vector<DurableOperationRecord>& records, const std::filesystem::path& path,
                      const std::string& tail = "")
    {
        std::string text;
        for (const auto& record : records) text += encodeJSON(record) + "\n";
        std::filesystem::create_directories(path.parent_path());
        // The tail follows the last record's newline, so a tail without a newline of its own
        // stands as an unfinished last line. The file is replaced whole: a second call in the same
        // test drops the earlier records.
        platform::writeFileAtomically(path, text + tail, 0644);
    }

    std::vector<std::string> titles(const ActivityHistoryQuery& query, bool* hasMore = nullptr)
    {
        const auto result = handleActivityHistory(store_, query);
        if (hasMore) *hasMore = result.hasMore;
        std::vector<std::string> out;
        for (const auto& record : result.records) out.push_back(record.title);
        return out;
    }

    // Goes to the search without the request's clamping, so the limit given here must already lie
    // in 1...2000.
    static ActivityHistoryQuery page(std::int64_t limit) { return ActivityHistoryQuery{.limit = limit}; }

    // Declared before the store, so the temporary home is set up first and torn down last.
    testing::TempHome home_;
    OperationStore store_;
};

TEST_F(HistoryQueryTest, PagesNewestFirstAcrossBothFiles)
{
    writeHistory({finished("old A"), finished("old B")}, OperationStore::rotatedHistoryPath());
    writeHistory({finished("one"), finished("two"), finished("three")}, OperationStore::historyPath());
    bool more = false;
    EXPECT_EQ(titles(page(2), &more), (std::vector<std::string>{"three", "two"}));
    EXPECT_TRUE(more);
    // The page is exactly full with five of five records, yet `hasMore` is false: it tells of a
    // further match, not of a full page.
    EXPECT_EQ(titles(page(5), &more), (std::vector<std::string>{"three", "two", "one", "old B", "old A"}));
    EXPECT_FALSE(more);

    // A missing current file doesn't end the search; the rotated one is still read.
    std::filesystem::remove(OperationStore::historyPath());
    EXPECT_EQ(titles(page(5)), (std::vector<std::string>{"old B", "old A"}));
}

TEST_F(HistoryQueryTest, TheRequestClampsTheLimit)
{
    std::vector<DurableOperationRecord> records;
    // Five records more than the largest page, so `hasMore` stays true even where 5000 is clamped
    // to 2000.
    for (int i = 0; i < 2005; ++i) records.push_back(finished("t" + std::to_string(i)));
    writeHistory(records, OperationStore::historyPath());
    for (const auto& [limit, count] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 1}, {-5, 1}, {5000, 2000}}) {
        const auto payload = activityHistoryPayload(store_, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, limit);
        EXPECT_EQ(payload.tasks.size(), count) << limit;
        EXPECT_TRUE(payload.hasMore);
    }
}

TEST_F(HistoryQueryTest, TextSearchCoversFieldsAndKindTitles)
{
    auto withDetail = finished("Clone \"a\"");
    withDetail.detail = "from Snapshot 3";
    auto withError = finished("Export \"b\"", DurableOperationKind::exportVM);
    withError.errorMessage = "The snapshot is gone.";
    auto byName = finished("Export \"c\"", DurableOperationKind::exportVM);
    byName.vmName = "snapshot-lab";
    // The titles "Take", "Drop" and "Back" don't contain the searched word, so these three can
    // match only through their kind. The records with a detail, an error message and a VM name
    // each cover one further field.
    writeHistory({finished("Take", DurableOperationKind::snapshot), finished("Drop", DurableOperationKind::snapshotDelete),
                  finished("Back", DurableOperationKind::snapshotRevert), withDetail, withError, byName,
                  finished("Unrelated", DurableOperationKind::exportVM)},
                 OperationStore::historyPath());
    auto query = page(50);
    // Surrounding white space is trimmed and case is ignored.
    query.query = "   SNAPSHOT\n";
    EXPECT_EQ(titles(query), (std::vector<std::string>{"Export \"c\"", "Export \"b\"", "Clone \"a\"", "Back", "Drop",
                                                       "Take"}));
    // A text that is blank once trimmed filters nothing, so all seven records return, "Unrelated"
    // included.
    query.query = "   ";
    EXPECT_EQ(titles(query).size(), 7U);
}

TEST_F(HistoryQueryTest, KindsAndStatesMatchNamesExactly)
{
    auto failed = finished("f");
    failed.state = DurableOperationState::failed;
    writeHistory({finished("c", DurableOperationKind::clone), finished("l", DurableOperationKind::linkedClone),
                  finished("s", DurableOperationKind::cloneFromSnapshot), failed},
                 OperationStore::historyPath());
    auto query = page(50);
    // The linked clone and the clone from a snapshot must not match on a part of their names.
    query.kinds = std::set<std::string>{"clone"};
    EXPECT_EQ(titles(query), (std::vector<std::string>{"f", "c"}));
    // An empty set matches no record, whereas an absent one leaves the kind unchecked.
    query.kinds = std::set<std::string>{};
    EXPECT_TRUE(titles(query).empty());
    query.kinds.reset();
    query.states = std::set<std::string>{"Failed"};
    EXPECT_TRUE(titles(query).empty());
    query.states = std::set<std::string>{"failed"};
    EXPECT_EQ(titles(query), (std::vector<std::string>{"f"}));
}

TEST_F(HistoryQueryTest, RecordsOutsideTheWindowAreSkippedNotAnEnd)
{
    // A long operation created 91 days ago finished after a newer one that
    // lies behind it in the file.
    writeHistory({finished("older but inside"), finished("ancient", DurableOperationKind::clone, 91 * 86400.0),
                  finished("new")},
                 OperationStore::historyPath());
    // Starts as true so that the false below must have been written by the search; the ancient
    // record doesn't count as a further match.
    bool more = true;
    EXPECT_EQ(titles(page(10), &more), (std::vector<std::string>{"new", "older but inside"}));
    EXPECT_FALSE(more);

    writeHistory({finished("inside", DurableOperationKind::clone, 30), finished("early", DurableOperationKind::clone, 7200),
                  finished("at since", DurableOperationKind::clone, 600)},
                 OperationStore::historyPath());
    // The bounds are taken from records read back, not from the ones written, so they equal the
    // stored times exactly whatever precision the JSON form keeps. Newest first, index 0 is "at
    // since" (600 seconds old), 1 is "early" (7200) and 2 is "inside" (30).
    const auto records = handleActivityHistory(store_, page(10)).records;
    ASSERT_EQ(records.size(), 3U);
    auto query = page(10);
    query.since = records[0].createdAt;  // "at since", inclusive
    query.until = records[2].createdAt;  // "inside", inclusive
    EXPECT_EQ(titles(query), (std::vector<std::string>{"at since", "inside"}));
    // A window whose start lies after its end gives an empty answer, not an error.
    query.since = Date::now();
    query.until = Date::now().addingSeconds(-10);
    EXPECT_TRUE(titles(query).empty());
}

TEST_F(HistoryQueryTest, BrokenLinesAreSkipped)
{
    writeHistory({finished("first"), finished("second")}, OperationStore::historyPath(), "\n\n{\"id\":\"trunc");
    EXPECT_EQ(titles(page(10)), (std::vector<std::string>{"second", "first"}));
}

TEST_F(HistoryQueryTest, PurgeCountsNonEmptyLinesAndKeepsLiveRecords)
{
    EXPECT_EQ(handlePurgeTaskHistory(store_), 0);
    // The extra newline leaves an empty line that the purge must not count: 3 records here and 2
    // in the rotated file make 5.
    writeHistory({finished("a"), finished("b"), finished("c")}, OperationStore::historyPath(), "\n");
    writeHistory({finished("d"), finished("e")}, OperationStore::rotatedHistoryPath());
    auto live = finished("live");
    live.state = DurableOperationState::running;
    live.completedAt.reset();
    store_.update(live);

    EXPECT_EQ(handlePurgeTaskHistory(store_), 5);
    EXPECT_FALSE(std::filesystem::exists(OperationStore::historyPath()));
    EXPECT_FALSE(std::filesystem::exists(OperationStore::rotatedHistoryPath()));
    EXPECT_TRUE(titles(page(10)).empty());
    const LibraryScan none;
    const auto listed = handleListOperations(std::nullopt, none, store_);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].title, "live");
    EXPECT_EQ(purgedTaskHistoryLogLine(5), "Purged task history (5 record(s)).");
}

TEST_F(HistoryQueryTest, ListingFiltersByTheSelectedVM)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Build";
    // Copied from the first configuration, so it needs its own id; otherwise both VMs would own
    // the same operations.
    VMConfig other = config;
    other.id = UUID::random();
    other.name = "Other";
    const std::vector<LibraryItem> library{{config, home_.home() / "Build.corvane"},
                                           {other, home_.home() / "Other.corvane"}};
    const LibraryScan scan = [&] { return std::optional(library); };
    // A VM that exists but has no operations gives an empty list, while an unknown name throws, as
    // the last check shows.
    EXPECT_TRUE(handleListOperations("Build", scan, store_).empty());

    auto record = [&](std::string title, std::optional<std::string> vmID) {
        auto r = finished(std::move(title));
        r.state = DurableOperationState::running;
        r.completedAt.reset();
        r.vmID = std::move(vmID);
        store_.update(r);
        // Keeps the times of successive records apart, so that the newest-first order expected
        // below doesn't hang on a tie.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    record("first", config.id.string());
    record("unowned", std::nullopt);
    record("other", other.id.string());
    record("second", config.id.string());
    const auto listed = handleListOperations("Build", scan, store_);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].title, "second");
    EXPECT_EQ(listed[1].title, "first");
    EXPECT_EQ(handleListOperations(std::nullopt, scan, store_).size(), 4U);
    EXPECT_ANY_THROW(handleListOperations("Nothing", scan, store_));
}

}  // namespace
}  // namespace corvane::service
