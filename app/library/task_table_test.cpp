/*
 * Checks the values behind the task table without drawing a widget. Most tests walk a literal list
 * of inputs and expected results; the others build one record and change it step by step, so the
 * order of the assignments matters within them. Records come from a small builder and times are
 * offsets from one fixed instant, which keeps durations and rates exact. The date test is the only
 * one that changes process state: it sets the time zone and puts it back at its end.
 */
#include "app/library/task_table.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using State = DurableOperationState;
using ui::NamedColour;

// Milliseconds since 1970, which is 2027-01-15 08:00:00 UTC. No test here reads the real clock for
// the current time.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Negative offsets lie in the past: at(-10) is ten seconds before kNow.
Date at(double secondsFromNow) { return Date::fromMillisecondsSince1970(kNow).addingSeconds(secondsFromNow); }

// Only the last byte varies, so ids are distinct for numbers from 0 to 255; 256 would give the
// same id as 0.
UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// A record with just an id, a state, a title and its times. Tests add the error, detail, byte
// counts, fraction or VM id they are about. Creation lies 10 s before kNow, so a rate measured at
// at(0) is the byte count divided by ten.
TaskRecord task(int n, State state)
{
    TaskRecord record;
    record.id = idNumber(n);
    record.state = state;
    record.title = "Task " + std::to_string(n);
    record.createdAt = at(-10);
    record.updatedAt = record.createdAt;
    return record;
}

TEST(TaskTable, DurationTexts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The values sit on both sides of each change of format: 59.9 must stay "59s" and not round up
    // to a minute, 3599.9 stays in minutes, and 3600 is the first to drop the seconds. The last
    // one shows that hours run on past 24.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-1, "\u2014"}, {nan, "\u2014"}, {infinity, "\u2014"}, {-infinity, "\u2014"}, {0, "<1s"}, {0.4, "<1s"},
        {0.5, "<1s"},   {1, "1s"},       {59, "59s"},         {59.9, "59s"},         {60, "1m 0s"}, {61, "1m 1s"},
        {3599.9, "59m 59s"}, {3600, "1h 0m"}, {3661, "1h 1m"}, {90061, "25h 1m"},
    };
    for (const auto& c : cases) {
        // Names the input in a failure message, since several inputs share one expected text.
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(taskDurationText(c.seconds), c.text);
    }
}

TEST(TaskTable, PercentagesAreTruncatedNotRoundedOrClamped)
{
    EXPECT_EQ(percentText(0.999), "99%");
    EXPECT_EQ(percentText(1.0), "100%");
    EXPECT_EQ(percentText(1.5), "150%");
    EXPECT_EQ(percentText(0), "0%");
    // Rounding would give 43 here, and 100 for the first case; truncation keeps a task from
    // reading "100%" before it is done.
    EXPECT_EQ(percentText(0.426), "42%");
    EXPECT_EQ(percentText(std::numeric_limits<double>::quiet_NaN()), "\u2014");
}

TEST(DashboardBlocks, PercentsAreTruncated)
{
    EXPECT_EQ(percentText(0.457), "45%");
    EXPECT_EQ(percentText(0.999), "99%");
    EXPECT_EQ(percentText(1.2), "120%");
    EXPECT_EQ(percentText(0), "0%");
}

TEST(TaskTable, TheEightColumnsAndTheirWidths)
{
    const auto& columns = taskTableColumns();
    // A second copy of the column table, on purpose independent of the code: changing a width or
    // the order there must be repeated here.
    const struct {
        const char* header;
        double minimum, ideal;
        std::optional<double> maximum;
    } expected[] = {
        {"Started", 62, 74, 150}, {"Ended", 62, 74, 150}, {"Status", 110, 145, 260}, {"Task", 170, 300, std::nullopt},
        {"Type", 60, 82, 130},    {"Target", 70, 100, 180}, {"Caller", 50, 62, 90},  {"Duration", 50, 62, 90},
    };
    // Fatal on a mismatch, because the loop below indexes `expected` by the column count.
    ASSERT_EQ(std::size(expected), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        SCOPED_TRACE(expected[i].header);
        EXPECT_EQ(columns[i].header, expected[i].header);
        EXPECT_EQ(columns[i].minimumWidth, expected[i].minimum);
        EXPECT_EQ(columns[i].idealWidth, expected[i].ideal);
        EXPECT_EQ(columns[i].maximumWidth, expected[i].maximum);
    }
}

TEST(TaskTable, TheTaskColumnTakesTheFreeWidth)
{
    using Widths = std::array<double, 8>;
    using Optional = std::array<std::optional<double>, 8>;
    // Positions in the column table; they must move along if the columns are reordered.
    constexpr std::size_t caller = 6, target = 5, type = 4;
    Optional none{};
    // Callers and targets whose cells need more than their ideal width.
    Optional content{};
    // Caller wants 70 - 62 = 8 points and Target, held to 180, wants 80. Together that is the 88
    // the narrower cases below share out.
    content[caller] = 70;
    content[target] = 200;  // above the column's maximum of 180
    content[type] = 40;     // below its ideal: the column stays at 82
    Optional user{};
    // The three columns sized here are the same three that have content needs, so the last case
    // also shows that a user width switches off growth toward the content.
    user[caller] = 40;   // below the minimum of 50
    user[target] = 500;  // above the maximum of 180
    user[type] = 120;
    // Expected widths follow the column order, with Task fourth. When cells grow, the others add
    // up to 599 + 88 = 687, so Task gets 1500 - 687 = 813, or 943 - 687 = 256. With the user's
    // widths the others add up to 705, which leaves 295 of 1000.
    const struct {
        const char* name;
        double available;
        Optional content, user;
        Widths expected;
    } cases[] = {
        // The ideal widths of the others add up to 599 points.
        {"ideal widths, Task takes the rest", 1000, none, none, {74, 74, 145, 401, 82, 100, 62, 62}},
        {"a wide table", 1920, none, none, {74, 74, 145, 1321, 82, 100, 62, 62}},
        {"too narrow: Task keeps its minimum", 700, none, none, {74, 74, 145, 170, 82, 100, 62, 62}},
        {"cells that need more grow to fit", 1500, content, none, {74, 74, 145, 813, 82, 180, 70, 62}},
        // Task gives up room down to its minimum before a cell is cut.
        {"Task yields from its ideal", 943, content, none, {74, 74, 145, 256, 82, 180, 70, 62}},
        // 599 + 170 for Task + 44 left: half of the 88 points wanted.
        {"room for half of what they want", 813, content, none, {74, 74, 145, 170, 82, 140, 66, 62}},
        {"no room beyond Task's minimum", 769, content, none, {74, 74, 145, 170, 82, 100, 62, 62}},
        {"user widths held to their bounds", 1000, content, user, {74, 74, 145, 295, 120, 180, 50, 62}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Widths widths = taskColumnWidths(c.available, c.content, c.user);
        // The comparison allows for tiny floating-point differences, as shares are multiplied and
        // summed. The index is printed to tell which column is off.
        for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_DOUBLE_EQ(widths[i], c.expected[i]) << i;
    }
}

TEST(TaskTable, StateSymbolsAndColours)
{
    // Queued and cancelled share a colour and differ by symbol alone, so both parts of the style
    // are checked for each state.
    const struct {
        State state;
        const char* symbol;
        NamedColour colour;
    } cases[] = {
        {State::queued, "clock", NamedColour::secondaryLabel},
        {State::running, "arrow.triangle.2.circlepath", NamedColour::accent},
        {State::cancelling, "stop.circle", NamedColour::systemOrange},
        {State::completed, "checkmark.circle.fill", NamedColour::systemGreen},
        {State::failed, "xmark.octagon.fill", NamedColour::systemRed},
        {State::cancelled, "minus.circle.fill", NamedColour::secondaryLabel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(taskStateStyle(c.state).symbol, c.symbol);
        EXPECT_EQ(taskStateStyle(c.state).colour, c.colour);
    }
}

TEST(TaskTable, KindAndCallerLabels)
{
    using K = DurableOperationKind;
    // Several labels differ from the enumerator's name, such as "Restore Snapshot" for
    // snapshotRevert or "Power" for lifecycle, so the wording is pinned pair by pair. An unknown
    // kind still gets a readable label, while an unknown origin below gets the placeholder.
    const std::pair<K, const char*> kinds[] = {
        {K::snapshot, "Snapshot"}, {K::fileTransfer, "File Transfer"}, {K::snapshotRevert, "Restore Snapshot"},
        {K::snapshotDelete, "Delete Snapshot"}, {K::migrate, "Move VM"}, {K::installMacOS, "Install macOS"},
        {K::createVM, "Create VM"}, {K::clone, "Clone"}, {K::linkedClone, "Linked Clone"},
        {K::cloneFromSnapshot, "Clone from Snapshot"}, {K::importVM, "Import"}, {K::exportVM, "Export"},
        {K::diskResize, "Resize Disk"}, {K::diskConvert, "Convert Disk"}, {K::guestToolsBuild, "Build Guest Tools"},
        {K::imagePull, "Get Cloud Image"}, {K::diskFlatten, "Flatten Disk"}, {K::lifecycle, "Power"},
        {K::configChange, "Settings"}, {K::templateChange, "Template"}, {K::networkChange, "Network"},
        {K::storageChange, "Storage"}, {K::unknown, "Task"},
    };
    for (const auto& [kind, label] : kinds) EXPECT_EQ(operationKindLabel(kind), label);
    const std::pair<TaskOrigin, const char*> origins[] = {
        {TaskOrigin::gui, "Corvane"}, {TaskOrigin::cli, "tarn"}, {TaskOrigin::runner, "VM Runner"},
        {TaskOrigin::automatic, "Automatic"}, {TaskOrigin::service, "Service"}, {TaskOrigin::unknown, "\u2014"},
    };
    for (const auto& [origin, label] : origins) EXPECT_EQ(callerLabel(origin), label);
}

TEST(TaskTable, ProgressTextOfByteCounts)
{
    // The same record is changed throughout, so each expectation builds on the counts set before
    // it.
    TaskRecord record = task(1, State::running);
    // Neither count is set yet, which is a different case from counts of zero.
    EXPECT_EQ(progressText(record, at(0)), std::nullopt);
    record.completedBytes = 0;
    record.totalBytes = 0;
    EXPECT_EQ(progressText(record, at(0)), std::nullopt) << "a total below 1";
    record.totalBytes = 1000;
    // Nothing has moved: the rate is 0, so only the counts.
    EXPECT_EQ(progressText(record, at(0)), "0 bytes of 1 KB");
    // 10 s since creation, 2 MB of 12 MB: 200 KB/s, 50 s left.
    record.completedBytes = 2'000'000;
    record.totalBytes = 12'000'000;
    EXPECT_EQ(progressText(record, at(0)), "2 MB of 12 MB \u00B7 200 KB/s \u00B7 50s left");
    // More done than the total: nothing is left.
    record.completedBytes = 13'000'000;
    // The difference of -1 MB is clamped to 0 bytes. Without that the time left would be negative
    // and show as the placeholder. The rate still uses all 13 MB over 10 s.
    EXPECT_EQ(progressText(record, at(0)), "13 MB of 12 MB \u00B7 1.3 MB/s \u00B7 <1s left");
    // A task created this instant counts 0.001 s.
    record.createdAt = at(0);
    record.completedBytes = 1000;
    record.totalBytes = 2000;
    // 1000 bytes in 0.001 s make 1 MB/s, and the other 1000 bytes then need 0.001 s, which falls
    // under "<1s".
    EXPECT_EQ(progressText(record, at(0)), "1 KB of 2 KB \u00B7 1 MB/s \u00B7 <1s left");
}

TEST(TaskTable, StatusCellByStateAndProgress)
{
    using Form = TaskStatusCell::Form;
    EXPECT_EQ(taskStatusCell(task(1, State::completed), at(0)).text, "Completed");
    EXPECT_EQ(taskStatusCell(task(1, State::failed), at(0)).style.symbol, "xmark.octagon.fill");
    EXPECT_EQ(taskStatusCell(task(1, State::cancelled), at(0)).text, "Cancelled");
    // Instantaneous tasks are the only ones whose label tells queued, running and cancelling apart
    // in words.
    const struct {
        State state;
        const char* text;
        const char* symbol;
    } instantaneous[] = {
        {State::queued, "Queued", "clock"},
        {State::running, "In Progress", "arrow.triangle.2.circlepath"},
        {State::cancelling, "Cancelling", "stop.circle"},
    };
    for (const auto& c : instantaneous) {
        TaskRecord record = task(1, c.state);
        record.isInstantaneous = true;
        record.fractionCompleted = 0.5;  // never a bar
        const auto cell = taskStatusCell(record, at(0));
        EXPECT_EQ(cell.form, Form::label);
        EXPECT_EQ(cell.text, c.text);
        EXPECT_EQ(cell.style.symbol, c.symbol);
    }
    // With neither byte counts nor a fraction, all three active states fall through to the
    // indeterminate bar with the same text.
    for (const State state : {State::queued, State::running, State::cancelling}) {
        const auto cell = taskStatusCell(task(1, state), at(0));
        EXPECT_EQ(cell.form, Form::indeterminate);
        EXPECT_EQ(cell.text, "In Progress");
        EXPECT_EQ(cell.fraction, std::nullopt);
    }
    TaskRecord record = task(1, State::running);
    record.fractionCompleted = 0.999;
    auto cell = taskStatusCell(record, at(0));
    EXPECT_EQ(cell.form, Form::percentage);
    EXPECT_EQ(cell.text, "99%");
    // The cell's fraction keeps the exact value for the bar while the text is truncated.
    EXPECT_EQ(cell.fraction, 0.999);
    // The fraction of 0.999 is still set, so this shows that byte counts take precedence. A
    // completed count of 0 is a known count and is enough for the text form.
    record.completedBytes = 0;
    record.totalBytes = 1000;
    cell = taskStatusCell(record, at(0));
    EXPECT_EQ(cell.form, Form::progressWithText);
    EXPECT_EQ(cell.text, "0 bytes of 1 KB");
    record.fractionCompleted.reset();
    cell = taskStatusCell(record, at(0));
    EXPECT_EQ(cell.form, Form::progressWithText);
    EXPECT_EQ(cell.fraction, std::nullopt) << "the bar over the text is indeterminate";
}

TEST(TaskTable, TitleCellPrefersTheError)
{
    TaskRecord record = task(1, State::failed);
    // Detail and error are both set, so the check below proves which one wins rather than which
    // one exists.
    record.detail = "Copying disk";
    record.errorMessage = "The disk is full.";
    auto cell = taskTitleCell(record);
    // No subject has been set yet, so the help text falls back to the title.
    EXPECT_EQ(cell.titleHelp, "Task 1");
    EXPECT_EQ(cell.trailing, "The disk is full.");
    EXPECT_TRUE(cell.trailingIsError);
    record.errorMessage.reset();
    record.subject = "/Users/me/VMs/Dev.corvane";
    cell = taskTitleCell(record);
    EXPECT_EQ(cell.titleHelp, "/Users/me/VMs/Dev.corvane");
    EXPECT_EQ(cell.trailing, "\u00B7 Copying disk");
    // The help text carries the detail without the leading separator.
    EXPECT_EQ(cell.trailingHelp, "Copying disk");
    EXPECT_FALSE(cell.trailingIsError);
    // An empty detail counts as none; otherwise the cell would end in a bare separator.
    record.detail = "";
    EXPECT_EQ(taskTitleCell(record).trailing, std::nullopt);
}

TEST(TaskTable, DurationOfRowsRunsToTheEndOrNow)
{
    TaskRecord record = task(1, State::running);
    EXPECT_EQ(rowDurationText(record, at(0)), "10s");
    record.state = State::completed;
    // The end is 10 s earlier than the creation at at(-10), so the length is -10 s.
    record.completedAt = at(-20);  // before its creation
    EXPECT_EQ(rowDurationText(record, at(0)), "\u2014");
    // From at(-10) to at(3651) are 3661 s, that is 1h 1m with the last second dropped. The `now`
    // passed in is ignored once an end is set.
    record.completedAt = at(3651);
    EXPECT_EQ(rowDurationText(record, at(0)), "1h 1m");
}

TEST(TaskTable, TodaysDatesShowTheTimeAlone)
{
    const char* previous = std::getenv("TZ");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2027-01-15 10:20:30 UTC.
    const Date noon = Date::fromMillisecondsSince1970(1'800'008'430'000);
    // UTC has no daylight saving shift, so going back 86,400 s lands on the previous day at the
    // same clock time.
    const Date yesterday = noon.addingSeconds(-86'400);
    // The texts are searched for fragments, so the check does not depend on what else the
    // formatter puts around the time.
    const std::string time = dateText(noon, false, noon);
    EXPECT_EQ(time.find("2027"), std::string::npos) << time;
    EXPECT_NE(time.find("10:20:30"), std::string::npos) << time;
    const std::string older = dateText(yesterday, false, noon);
    EXPECT_NE(older.find("Jan 14, 2027"), std::string::npos) << older;
    EXPECT_NE(older.find("10:20:30"), std::string::npos) << older;
    // The same date and `now` as the first case; only the flag brings the date back.
    const std::string absolute = dateText(noon, true, noon);
    EXPECT_NE(absolute.find("Jan 15, 2027"), std::string::npos) << absolute;
    EXPECT_NE(absolute.find("10:20:30"), std::string::npos) << absolute;
    const std::string help = dateHelpText(noon);
    EXPECT_NE(help.find("Friday, January 15, 2027"), std::string::npos) << help;
    EXPECT_NE(help.find("10:20:30"), std::string::npos) << help;
    if (previous) ::setenv("TZ", previous, 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(TaskTable, ContextMenuOfTheFirstId)
{
    // A task that is being cancelled still counts as active, so "Cancel Task" is expected for it.
    TaskRecord running = task(1, State::cancelling);
    running.vmID = idNumber(50);
    TaskRecord failed = task(2, State::failed);
    failed.errorMessage = "No space left.";
    failed.vmName = "Dev";  // a name but no id: no "Reveal VM"
    const std::vector<TaskRecord> tasks{running, failed};
    // Copies the titles into strings so that a whole menu, including its order, can be compared at
    // once.
    auto titles = [&](const std::vector<UUID>& ids) {
        std::vector<std::string> out;
        for (const auto& item : taskContextMenu(tasks, ids)) out.emplace_back(item.title);
        return out;
    };
    EXPECT_EQ(titles({running.id}), (std::vector<std::string>{"Cancel Task", "Reveal VM"}));
    // The running task is selected too, but neither its cancel nor its reveal item appears: the
    // menu is not merged over the selection.
    EXPECT_EQ(titles({failed.id, running.id}), (std::vector<std::string>{"Copy Error"}));
    EXPECT_TRUE(titles({}).empty());
    // A well-formed id that no row carries, as after a row has gone while still selected.
    EXPECT_TRUE(titles({idNumber(9)}).empty());
    EXPECT_TRUE(taskContextMenu({}, {}).empty());
}

TEST(TaskTable, PrimaryActionAndInitialSelection)
{
    const std::vector<TaskRecord> tasks{task(1, State::running), task(2, State::completed)};
    EXPECT_EQ(primaryActionTask(tasks, {idNumber(2)})->id, idNumber(2));
    // Both ids exist, so it is the count alone that leaves nothing to open.
    EXPECT_EQ(primaryActionTask(tasks, {idNumber(1), idNumber(2)}), std::nullopt);
    EXPECT_EQ(primaryActionTask(tasks, {}), std::nullopt);
    EXPECT_EQ(primaryActionTask(tasks, {idNumber(7)}), std::nullopt);
    EXPECT_EQ(resolvedInitialSelection(tasks, idNumber(2)), idNumber(2));
    // A selection whose row is absent is dropped rather than kept for later.
    EXPECT_EQ(resolvedInitialSelection(tasks, idNumber(7)), std::nullopt);
    EXPECT_EQ(resolvedInitialSelection(tasks, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvane::app
