/*
 * Checks the history model, its date arithmetic and its CSV text against a fixed clock, in the
 * Berlin time zone where local days matter. The fixture hands the model a fetch that records the
 * query it gets and answers from a queue, so a test queues pages, runs reload() and then looks at
 * both the queries and the model's state. Expected dates come from local(), which works them out
 * separately from the helpers under test. The CSV tests call the free functions directly and
 * depend on no time zone.
 */
#include "app/tasks/task_history.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using K = DurableOperationKind;
using S = DurableOperationState;

// 2025-03-07T15:30:00 in Central European Time (UTC+1).
constexpr std::int64_t kNow = 1741357800000;

// Offsets are seconds from the fixed clock, negative for the past.
Date at(double secondsFromNow) { return Date::fromMillisecondsSince1970(kNow).addingSeconds(secondsFromNow); }

UUID idOf(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    // Only the last byte carries the number, so ids differ for 0 to 255 and repeat from 256 on.
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// A finished task that ran ten seconds, from 100 to 90 seconds before the clock. Detail, machine
// name and error are left as the record has them by default; tests set what they need.
TaskRecord task(int n)
{
    TaskRecord record;
    record.id = idOf(n);
    record.title = "Task " + std::to_string(n);
    record.kind = K::snapshot;
    record.state = S::completed;
    record.origin = TaskOrigin::gui;
    record.createdAt = at(-100);
    record.updatedAt = record.createdAt;
    record.completedAt = at(-90);
    return record;
}

// Sets the zone around each test, since the expected dates hold only for Berlin's offset and clock
// changes. `queries` grows by one per fetch, while `answers` is used up from the front.
class TaskHistoryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    // tzset has to follow here as well, or the C library could go on using Berlin for the tests
    // that come after.
    void TearDown() override
    {
        ::unsetenv("TZ");
        ::tzset();
    }

    // The fetch captures the fixture, and its coroutine reaches that capture through the function
    // object stored in the model. Both must therefore live until a reload has ended; the tests
    // keep the model as a local variable and run each reload to its end.
    TaskHistoryModel makeModel()
    {
        return TaskHistoryModel(
            [this](HistoryQuery query) -> asio::awaitable<HistoryPage> {
                queries.push_back(query);
                HistoryPage page;
                // With no answer queued, the default page goes back: no tasks, nothing more and no
                // error, which counts as a successful empty result.
                if (!answers.empty()) {
                    page = answers.front();
                    answers.pop_front();
                }
                co_return page;
            },
            [] { return Date::fromMillisecondsSince1970(kNow); });
    }

    void reload(TaskHistoryModel& model) { dispatch::runUntilReady(model.reload(), 20s); }

    std::vector<HistoryQuery> queries;
    std::deque<HistoryPage> answers;
};

// Needs the fixture's zone, as mktime reads the parts as local time. Years count from 1900 and
// months from 0, so March 2025 is stored as 125 and 2.
Date local(int year, int month, int day, int hour = 0, int minute = 0)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(::mktime(&parts)));
}

TEST(TaskHistoryLabels, RangesAndStatesInDeclarationOrder)
{
    std::vector<std::string> ranges;
    // Joining the stored name and the label lets one comparison check both, along with the order
    // of the array.
    for (const auto range : kHistoryDateRanges) ranges.emplace_back(std::string(rawValue(range)) + "=" + std::string(label(range)));
    EXPECT_EQ(ranges, (std::vector<std::string>{"today=Today", "sevenDays=7 Days", "thirtyDays=30 Days", "all=All",
                                                 "custom=Custom"}));
    std::vector<std::string> states;
    for (const auto state : kHistoryStateFilters) states.emplace_back(label(state));
    EXPECT_EQ(states, (std::vector<std::string>{"All", "Completed", "Failed", "Cancelled"}));
}

TEST_F(TaskHistoryFixture, ANewWindowAsksOnceForSevenDaysOfEverything)
{
    auto model = makeModel();
    EXPECT_EQ(model.range(), HistoryDateRange::sevenDays);
    EXPECT_EQ(model.stateFilter(), HistoryStateFilter::all);
    EXPECT_TRUE(model.includeEvents());
    EXPECT_FALSE(model.showsCustomRange());
    // 30 days back from 7 March: seven reach 28 February, as 2025 is no leap year, and 23 more
    // reach 5 February, at the same time of day.
    EXPECT_EQ(model.customSince(), local(2025, 2, 5, 15, 30));
    EXPECT_EQ(model.customUntil(), at(0));
    reload(model);
    // ASSERT rather than EXPECT, because the lines below index into the list and must not run if
    // it is empty.
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].limit, 200);
    EXPECT_FALSE(queries[0].query);
    EXPECT_FALSE(queries[0].kinds);
    EXPECT_FALSE(queries[0].states);
    // Seven days before 15:30, not midnight.
    EXPECT_EQ(queries[0].since, local(2025, 2, 28, 15, 30));
    EXPECT_FALSE(queries[0].until);
}

TEST_F(TaskHistoryFixture, FetchArgumentsPerRange)
{
    struct Case {
        HistoryDateRange range;
        std::optional<Date> since;
        std::optional<Date> until;
    };
    const Case cases[] = {
        {HistoryDateRange::today, local(2025, 3, 7), std::nullopt},
        {HistoryDateRange::sevenDays, local(2025, 2, 28, 15, 30), std::nullopt},
        {HistoryDateRange::thirtyDays, local(2025, 2, 5, 15, 30), std::nullopt},
        {HistoryDateRange::all, std::nullopt, std::nullopt},
        // The stored custom dates: 30 days ago to today, whole days.
        {HistoryDateRange::custom, local(2025, 2, 5), local(2025, 3, 8)},
    };
    for (const auto& c : cases) {
        // A fresh model per case, so no range carries over from the one before. No reload is
        // needed, as currentQuery() works from the filters alone.
        auto model = makeModel();
        model.setRange(c.range);
        const auto query = model.currentQuery();
        EXPECT_EQ(query.since, c.since) << rawValue(c.range);
        EXPECT_EQ(query.until, c.until) << rawValue(c.range);
    }
}

TEST_F(TaskHistoryFixture, ACustomRangeOfOneDayEndsAtTheNextDaysStart)
{
    auto model = makeModel();
    EXPECT_FALSE(model.setCustomSince(local(2025, 1, 10, 18)));  // not custom yet: no reload
    EXPECT_TRUE(model.setRange(HistoryDateRange::custom));
    // The time, 09:00, is earlier than the 18:00 set as the start on the same day. The range still
    // covers that whole day, since both ends are moved to day starts.
    EXPECT_TRUE(model.setCustomUntil(local(2025, 1, 10, 9)));
    EXPECT_EQ(model.sinceDate(), local(2025, 1, 10));
    EXPECT_EQ(model.untilDate(), local(2025, 1, 11));
    // A "From" after "To" goes through unchanged.
    model.setCustomSince(local(2025, 1, 12));
    EXPECT_EQ(model.sinceDate(), local(2025, 1, 12));
}

TEST_F(TaskHistoryFixture, EventsAreLeftOutBySendingTheEighteenOtherKinds)
{
    auto model = makeModel();
    EXPECT_TRUE(model.setIncludeEvents(false));
    const auto kinds = model.currentQuery().kinds;
    ASSERT_TRUE(kinds);
    // Compares order as well as content, so a kind added to the list or moved within it must be
    // changed here too.
    EXPECT_EQ(*kinds, (std::vector<K>{K::snapshot, K::fileTransfer, K::snapshotRevert, K::snapshotDelete, K::migrate,
                                      K::installMacOS, K::createVM, K::clone, K::linkedClone, K::cloneFromSnapshot,
                                      K::importVM, K::exportVM, K::diskResize, K::diskConvert, K::guestToolsBuild,
                                      K::imagePull, K::diskFlatten, K::unknown}));
    for (const auto event : {K::lifecycle, K::configChange, K::templateChange, K::networkChange, K::storageChange})
        EXPECT_EQ(std::count(kinds->begin(), kinds->end(), event), 0);
}

TEST_F(TaskHistoryFixture, StatesAndTrimmedSearch)
{
    auto model = makeModel();
    EXPECT_FALSE(model.currentQuery().states);
    model.setStateFilter(HistoryStateFilter::failed);
    EXPECT_EQ(model.currentQuery().states, std::vector<S>{S::failed});
    model.setSearchText(" \n \t");
    // The two look at different things: the button goes by the raw text, which is not empty, while
    // the query goes by the trimmed text, of which nothing is left.
    EXPECT_TRUE(model.showsClearSearch());
    EXPECT_FALSE(model.currentQuery().query);
    model.setSearchText("  web vm\n");
    EXPECT_EQ(model.currentQuery().query, "web vm");
}

TEST_F(TaskHistoryFixture, TypingAloneDoesNotReloadButTheNextReloadUsesIt)
{
    auto model = makeModel();
    model.setSearchText("dev");
    EXPECT_TRUE(queries.empty());
    // Returns true and so asks for a reload; the one run next carries the typed text along with
    // the new state.
    EXPECT_TRUE(model.setStateFilter(HistoryStateFilter::completed));
    reload(model);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].query, "dev");
    model.clearSearch();
    EXPECT_EQ(model.searchText(), "");
    EXPECT_FALSE(model.showsClearSearch());
}

TEST_F(TaskHistoryFixture, ContentStates)
{
    auto model = makeModel();
    // Before the first reload nothing is loading, listed or failed, which already counts as empty.
    EXPECT_EQ(model.content(), TaskHistoryModel::Content::empty);
    answers.push_back({{}, false, "The control plane isn't running."});
    reload(model);
    EXPECT_EQ(model.content(), TaskHistoryModel::Content::error);
    EXPECT_EQ(model.loadError(), "The control plane isn't running.");
    // A good page after a failed one must also remove the error, because content() looks at the
    // error before the tasks.
    answers.push_back({{task(1)}, false, std::nullopt});
    reload(model);
    EXPECT_EQ(model.content(), TaskHistoryModel::Content::table);
    EXPECT_FALSE(model.loadError());
    EXPECT_EQ(model.footerCountText(), "1 task");
    EXPECT_TRUE(model.exportEnabled());
    answers.push_back({});
    reload(model);
    EXPECT_EQ(model.content(), TaskHistoryModel::Content::empty);
    EXPECT_EQ(model.footerCountText(), "0 tasks");
    EXPECT_FALSE(model.exportEnabled());
}

TEST_F(TaskHistoryFixture, LoadMoreAddsTwoHundredAndAsksForTheLongerPrefix)
{
    auto model = makeModel();
    model.loadMore();
    EXPECT_EQ(model.limit(), 400);
    reload(model);
    EXPECT_EQ(queries.back().limit, 400);
    // Changing a filter never lowers it.
    model.setRange(HistoryDateRange::all);
    EXPECT_EQ(model.currentQuery().limit, 400);
}

TEST_F(TaskHistoryFixture, AFocusRequestResetsTheFiltersAndWidensOnceTo2000)
{
    auto model = makeModel();
    // Moves all four filters off their starting values first; otherwise the checks after the focus
    // request would pass without any reset.
    model.setRange(HistoryDateRange::thirtyDays);
    model.setStateFilter(HistoryStateFilter::failed);
    model.setIncludeEvents(false);
    model.setSearchText("x");
    model.applyFocus(idOf(9));
    EXPECT_EQ(model.range(), HistoryDateRange::all);
    EXPECT_EQ(model.stateFilter(), HistoryStateFilter::all);
    EXPECT_TRUE(model.includeEvents());
    EXPECT_EQ(model.searchText(), "");
    // The first page lacks task 9 and says there is more, which sets off the second fetch; the
    // second page holds it.
    answers.push_back({{task(1)}, true, std::nullopt});
    answers.push_back({{task(1), task(9)}, false, std::nullopt});
    reload(model);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].limit, 200);
    EXPECT_FALSE(queries[0].since);
    EXPECT_EQ(queries[1].limit, 2000);
    EXPECT_EQ(model.tasks().size(), 2u);
    // At 2000 the check no longer widens.
    answers.push_back({{task(1)}, true, std::nullopt});
    reload(model);
    // One more query, from two to three: the limit already stands at 2000, so the missing task
    // brings no second fetch.
    EXPECT_EQ(queries.size(), 3u);
}

TEST_F(TaskHistoryFixture, NoWideningWhenTheServiceHasNoMoreOrTheTaskIsListed)
{
    auto model = makeModel();
    model.applyFocus(idOf(9));
    // Task 9 is missing, but the service has no more, so a higher limit could not find it.
    answers.push_back({{task(1)}, false, std::nullopt});
    reload(model);
    EXPECT_EQ(queries.size(), 1u);
    // Now there is more, but the task is already on the page. Each reload adds just one query, and
    // the limit stays at 200.
    answers.push_back({{task(9)}, true, std::nullopt});
    reload(model);
    EXPECT_EQ(queries.size(), 2u);
    EXPECT_EQ(model.limit(), 200);
}

// Three rows for different edges. The first has a comma, double quotes and a duration of 12.34 cut
// to one decimal. The second is unfinished, with a line feed and a lone carriage return. The third
// starts and ends at the same moment and has no detail or target.
TEST(TaskHistoryCSV, ByteForByte)
{
    TaskRecord a = task(1);
    a.createdAt = Date::fromMillisecondsSince1970(1741356309000);  // 2025-03-07T14:05:09Z
    a.completedAt = a.createdAt.addingSeconds(12.34);
    a.title = "Snapshot, nightly";
    a.detail = "said \"hi\"";
    a.vmName = "dev";
    TaskRecord b = task(2);
    b.createdAt = Date::fromMillisecondsSince1970(1741356309000);
    b.completedAt.reset();
    b.state = S::running;
    b.origin = TaskOrigin::unknown;
    b.detail = "line\nbreak";
    b.errorMessage = "cr\ronly";
    TaskRecord c = task(3);
    c.origin = TaskOrigin::cli;
    c.kind = K::createVM;
    c.createdAt = Date::fromMillisecondsSince1970(1741356309000);
    c.completedAt = c.createdAt;
    // Five seconds after the common start, which gives the unfinished task its 5.0; the finished
    // ones take no notice of it.
    const auto now = Date::fromMillisecondsSince1970(1741356309000 + 5000);
    // The escaped bytes in the second row are the label of the unknown origin. A hex escape takes
    // in every hex digit that follows, so the comma after the last one also ends it. The closing
    // commas stand before an empty error field.
    const std::string expected =
        "Started,Duration (s),Type,Activity,Detail,Target,Origin,State,Error\n"
        "2025-03-07T14:05:09Z,12.3,Snapshot,\"Snapshot, nightly\",\"said \"\"hi\"\"\",dev,Corvane,completed,\n"
        "2025-03-07T14:05:09Z,5.0,Snapshot,Task 2,\"line\nbreak\",,\xE2\x80\x94,running,\"cr\ronly\"\n"
        "2025-03-07T14:05:09Z,0.0,Create VM,Task 3,,,tarn,completed,";
    EXPECT_EQ(taskHistoryCSV({a, b, c}, now), expected);
    EXPECT_EQ(taskHistoryCSV({}, now), "Started,Duration (s),Type,Activity,Detail,Target,Origin,State,Error");
}

TEST(TaskHistoryCSV, FieldQuoting)
{
    // Pairs of input and expected field. A quote inside is doubled and the field wrapped, so a"b
    // with three characters becomes six; line breaks stay as they are within the quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"plain", "plain"}, {"a,b", "\"a,b\""}, {"a\"b", "\"a\"\"b\""}, {"a\nb", "\"a\nb\""},
        {"a\rb", "\"a\rb\""},
    };
    for (const auto& [value, field] : cases) EXPECT_EQ(csvField(value), field) << value;
}

TEST(TaskHistoryCSV, FileNameIsTheUTCDate)
{
    // The instant is 14:05:09 in UTC. No zone is set here, as the name must come out the same in
    // any.
    EXPECT_EQ(taskHistoryExportFileName(Date::fromMillisecondsSince1970(1741356309000)),
              "Corvane-Activity-2025-03-07.csv");
    EXPECT_EQ(taskCountText(200), "200 tasks");
}

}  // namespace
}  // namespace corvane::app
