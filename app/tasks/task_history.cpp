/*
 * Turns a task history window's filters into the arguments of a fetch, keeps what the fetch brings
 * back and writes the loaded tasks as CSV. The setters store a filter, notify the observers and
 * report whether a reload is due, but start none: the caller runs reload(). That builds the
 * arguments with currentQuery(), awaits fetch_ and stores the page, from which content() and the
 * CSV export read. Day limits go through the local calendar helpers, so they follow the process's
 * time zone. No lock guards the members, so the setters and the resumed reload must not run at the
 * same time.
 */
#include "app/tasks/task_history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/library/task_table.h"

namespace corvane::app {

std::string_view rawValue(HistoryDateRange range)
{
    switch (range) {
    case HistoryDateRange::today: return "today";
    case HistoryDateRange::sevenDays: return "sevenDays";
    case HistoryDateRange::thirtyDays: return "thirtyDays";
    case HistoryDateRange::all: return "all";
    case HistoryDateRange::custom: return "custom";
    }
    // Reached only by a value outside the enumerators; it then reads as the widest range.
    return "all";
}

std::string_view label(HistoryDateRange range)
{
    switch (range) {
    case HistoryDateRange::today: return "Today";
    case HistoryDateRange::sevenDays: return "7 Days";
    case HistoryDateRange::thirtyDays: return "30 Days";
    case HistoryDateRange::all: return "All";
    case HistoryDateRange::custom: return "Custom";
    }
    return "All";
}

std::string_view rawValue(HistoryStateFilter filter)
{
    switch (filter) {
    case HistoryStateFilter::all: return "all";
    case HistoryStateFilter::completed: return "completed";
    case HistoryStateFilter::failed: return "failed";
    case HistoryStateFilter::cancelled: return "cancelled";
    }
    return "all";
}

std::string_view label(HistoryStateFilter filter)
{
    switch (filter) {
    case HistoryStateFilter::all: return "All";
    case HistoryStateFilter::completed: return "Completed";
    case HistoryStateFilter::failed: return "Failed";
    case HistoryStateFilter::cancelled: return "Cancelled";
    }
    return "All";
}

const std::vector<DurableOperationKind>& longRunningOperationKinds()
{
    using K = DurableOperationKind;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. K::unknown is in the list, so leaving out events does not leave out tasks of
    // that kind.
    static const std::vector<K> kinds{K::snapshot,        K::fileTransfer, K::snapshotRevert, K::snapshotDelete,
                                      K::migrate,         K::installMacOS, K::createVM,       K::clone,
                                      K::linkedClone,     K::cloneFromSnapshot, K::importVM,  K::exportVM,
                                      K::diskResize,      K::diskConvert,  K::guestToolsBuild, K::imagePull,
                                      K::diskFlatten,     K::unknown};
    return kinds;
}

namespace {

std::tm localParts(Date date)
{
    // floor, not a plain cast, which rounds towards zero: half a second before 1970 is -0.5 and
    // must become second -1, not 0.
    const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970()));
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    return parts;
}

// Relies on mktime to bring fields that are out of range back into the calendar, which is how the
// callers move by days: 32 January becomes 1 February. Without the reset of tm_isdst, the flag of
// the day the parts came from would stay: in Berlin, 1 April 2025 15:30 less seven days would give
// 14:30 on 25 March, across the clock change.
Date fromLocalParts(std::tm parts, double fraction)
{
    parts.tm_isdst = -1;  // the zone's rule for that day
    const std::time_t seconds = ::mktime(&parts);
    return Date::fromSecondsSince1970(static_cast<double>(seconds) + fraction);
}

}  // namespace

Date startOfLocalDay(Date date)
{
    auto parts = localParts(date);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    return fromLocalParts(parts, 0);
}

Date startOfNextLocalDay(Date date)
{
    auto parts = localParts(date);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // A calendar step rather than 86400 seconds, because a day on which the clocks change lasts 23
    // or 25 hours.
    parts.tm_mday += 1;
    return fromLocalParts(parts, 0);
}

Date addingLocalDays(Date date, int days)
{
    const double seconds = date.secondsSince1970();
    auto parts = localParts(date);
    parts.tm_mday += days;
    // The parts hold whole seconds only, so the fraction cut off by localParts is added back and
    // the time of day survives exactly.
    return fromLocalParts(parts, seconds - std::floor(seconds));
}

std::string csvField(std::string_view value)
{
    // A lone carriage return is quoted too: readers that split rows on it
    // would otherwise break the row in two.
    if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
    std::string field = "\"";
    for (const char c : value) {
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

std::string taskHistoryCSV(const std::vector<TaskRecord>& tasks, Date now)
{
    // The column order here must match the order of `fields` below; nothing else ties the two
    // together.
    std::string text = "Started,Duration (s),Type,Activity,Detail,Target,Origin,State,Error";
    for (const auto& task : tasks) {
        // A task without an end counts as still going, so its duration runs up to `now`.
        const Date end = task.completedAt.value_or(now);
        char duration[64];
        std::snprintf(duration, sizeof duration, "%.1f", end.secondsSince1970() - task.createdAt.secondsSince1970());
        const std::string fields[] = {formatISO8601Plain(task.createdAt),
                                      duration,
                                      std::string(operationKindLabel(task.kind)),
                                      task.title,
                                      task.detail.value_or(""),
                                      task.vmName.value_or(""),
                                      std::string(callerLabel(task.origin)),
                                      std::string(enumName(task.state)),
                                      task.errorMessage.value_or("")};
        // The break goes before a row rather than after it, so the text ends without one and an
        // empty list gives the header alone.
        text += '\n';
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0) text += ',';
            text += csvField(fields[i]);
        }
    }
    return text;
}

std::string taskHistoryExportFileName(Date now)
{
    // The first ten characters of the ISO form are the date. As it is in UTC, it can differ from
    // the local date around midnight.
    return "Corvane-Activity-" + formatISO8601Plain(now).substr(0, 10) + ".csv";
}

std::string taskCountText(std::size_t count)
{
    return std::to_string(count) + " task" + (count == 1 ? "" : "s");
}

TaskHistoryModel::TaskHistoryModel(Fetch fetch, std::function<Date()> now) : fetch_(std::move(fetch)), now_(std::move(now))
{
    // Reads the clock through the member, as the parameter has been moved from by now. One reading
    // serves both dates, so they lie exactly 30 calendar days apart.
    const Date start = now_();
    customSince_ = addingLocalDays(start, -30);
    customUntil_ = start;
}

void TaskHistoryModel::setSearchText(std::string text)
{
    if (text == searchText_) return;
    searchText_ = std::move(text);
    observers_.notify(Change::filters);
}

bool TaskHistoryModel::setRange(HistoryDateRange range)
{
    if (range == range_) return false;
    range_ = range;
    observers_.notify(Change::filters);
    return true;
}

bool TaskHistoryModel::setStateFilter(HistoryStateFilter filter)
{
    if (filter == stateFilter_) return false;
    stateFilter_ = filter;
    observers_.notify(Change::filters);
    return true;
}

bool TaskHistoryModel::setIncludeEvents(bool include)
{
    if (include == includeEvents_) return false;
    includeEvents_ = include;
    observers_.notify(Change::filters);
    return true;
}

bool TaskHistoryModel::setCustomSince(Date date)
{
    // The date is stored and announced under any range, but it enters the query only under the
    // custom one, hence the return value.
    if (date == customSince_) return false;
    customSince_ = date;
    observers_.notify(Change::filters);
    return range_ == HistoryDateRange::custom;
}

bool TaskHistoryModel::setCustomUntil(Date date)
{
    if (date == customUntil_) return false;
    customUntil_ = date;
    observers_.notify(Change::filters);
    return range_ == HistoryDateRange::custom;
}

void TaskHistoryModel::clearSearch() { setSearchText({}); }

// Tells no observer and fetches nothing; the new limit counts from the next reload. Changing a
// filter does not bring it back down.
void TaskHistoryModel::loadMore() { limit_ += 200; }

void TaskHistoryModel::applyFocus(const UUID& taskID)
{
    // The members are set directly, not through the setters, so observers hear of one change
    // instead of up to four. The id stays set afterwards, so later reloads look for the task too.
    focusedTaskID_ = taskID;
    range_ = HistoryDateRange::all;
    stateFilter_ = HistoryStateFilter::all;
    includeEvents_ = true;
    searchText_.clear();
    observers_.notify(Change::filters);
}

TaskHistoryModel::Content TaskHistoryModel::content() const
{
    // Loading shows only while there is nothing to display: a refresh leaves the present table up,
    // and a retry after an error with no tasks shows loading instead of the old error.
    if (isLoading() && tasks_.empty()) return Content::loading;
    if (loadError_) return Content::error;
    if (tasks_.empty()) return Content::empty;
    return Content::table;
}

std::optional<Date> TaskHistoryModel::sinceDate() const
{
    const Date now = now_();
    switch (range_) {
    case HistoryDateRange::today: return startOfLocalDay(now);
    // Counts back from the present time of day, unlike today and custom, which begin at midnight.
    case HistoryDateRange::sevenDays: return addingLocalDays(now, -7);
    case HistoryDateRange::thirtyDays: return addingLocalDays(now, -30);
    case HistoryDateRange::all: return std::nullopt;
    case HistoryDateRange::custom: return startOfLocalDay(customSince_);
    }
    return std::nullopt;
}

std::optional<Date> TaskHistoryModel::untilDate() const
{
    if (range_ != HistoryDateRange::custom) return std::nullopt;
    // Takes in the whole of the last day: a stored 10 January 09:00 gives 11 January 00:00.
    return startOfNextLocalDay(customUntil_);
}

HistoryQuery TaskHistoryModel::currentQuery() const
{
    HistoryQuery query;
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = searchText_.find_first_not_of(blanks);
    // Text of blanks alone leaves the query unset. For "  web vm\n" the first kept character is at
    // 2 and the last at 7, so 7 - 2 + 1 = 6 characters remain.
    if (first != std::string::npos)
        query.query = searchText_.substr(first, searchText_.find_last_not_of(blanks) - first + 1);
    query.since = sinceDate();
    query.until = untilDate();
    if (!includeEvents_) query.kinds = longRunningOperationKinds();
    switch (stateFilter_) {
    case HistoryStateFilter::all: break;
    case HistoryStateFilter::completed: query.states = std::vector{DurableOperationState::completed}; break;
    case HistoryStateFilter::failed: query.states = std::vector{DurableOperationState::failed}; break;
    case HistoryStateFilter::cancelled: query.states = std::vector{DurableOperationState::cancelled}; break;
    }
    query.limit = limit_;
    return query;
}

// The coroutine uses the model's members after each wait, so the model must outlive it.
asio::awaitable<void> TaskHistoryModel::reload()
{
    const auto generation = ++reloadGeneration_;
    // A count rather than a flag, since reloads may overlap and the first to end must not hide
    // that another is running.
    ++loadingCount_;
    observers_.notify(Change::loading);
    auto page = co_await fetch_(currentQuery());
    // Widens only if that can help: the focused task is missing, the service has more and the
    // limit is still below 2000. The new limit is kept in the model, so later reloads use it and
    // skip this step. The second query is built afresh and so takes in filters changed during the
    // first wait.
    if (focusedTaskID_ && page.hasMore && limit_ < 2000 &&
        std::none_of(page.tasks.begin(), page.tasks.end(),
                     [this](const TaskRecord& task) { return task.id == *focusedTaskID_; })) {
        limit_ = 2000;
        page = co_await fetch_(currentQuery());
    }
    --loadingCount_;
    // An earlier reload that ends after a later one started keeps nothing:
    // the newest filters win.
    if (generation == reloadGeneration_) {
        tasks_ = std::move(page.tasks);
        hasMore_ = page.hasMore;
        loadError_ = std::move(page.error);
    }
    // Sent even when the page was dropped, because the loading count has changed as well.
    observers_.notify(Change::results);
}

}  // namespace corvane::app
