// The task history window as plain values: its filters, what one history
// fetch asks the service for, the reload with the widening for a focused
// task, the footer and the CSV export of the loaded tasks. The view renders
// this state and hands the user's changes back; the fetch itself is the
// library's, handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/task_record.h"
#include "base/observer_list.h"

namespace corvane::app {

inline constexpr std::string_view kTaskHistoryScene = "activity-history";

enum class HistoryDateRange { today, sevenDays, thirtyDays, all, custom };
enum class HistoryStateFilter { all, completed, failed, cancelled };

inline constexpr HistoryDateRange kHistoryDateRanges[] = {HistoryDateRange::today, HistoryDateRange::sevenDays,
                                                          HistoryDateRange::thirtyDays, HistoryDateRange::all,
                                                          HistoryDateRange::custom};
inline constexpr HistoryStateFilter kHistoryStateFilters[] = {HistoryStateFilter::all, HistoryStateFilter::completed,
                                                              HistoryStateFilter::failed, HistoryStateFilter::cancelled};

std::string_view rawValue(HistoryDateRange range);
std::string_view label(HistoryDateRange range);
std::string_view rawValue(HistoryStateFilter filter);
std::string_view label(HistoryStateFilter filter);

// The arguments of one history request.
struct HistoryQuery {
    std::optional<std::string> query;
    std::optional<Date> since;
    std::optional<Date> until;
    std::optional<std::vector<DurableOperationKind>> kinds;
    std::optional<std::vector<DurableOperationState>> states;
    std::int64_t limit = 200;
    friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

// What the service answered: an empty list, no more and the error text when
// it failed.
struct HistoryPage {
    std::vector<TaskRecord> tasks;
    bool hasMore = false;
    std::optional<std::string> error;
};

// Every kind but the instantaneous event kinds, in declaration order (18).
const std::vector<DurableOperationKind>& longRunningOperationKinds();

// Start of the local calendar day of `date`, and of the day after.
Date startOfLocalDay(Date date);
Date startOfNextLocalDay(Date date);
// `date` moved by whole calendar days in the local calendar, same time of day.
Date addingLocalDays(Date date, int days);

// The CSV file: header, one line per task, "\n" between lines and none after
// the last. A field holding a comma, a double quote, a line feed or a
// carriage return is quoted with its double quotes doubled.
std::string csvField(std::string_view value);
std::string taskHistoryCSV(const std::vector<TaskRecord>& tasks, Date now);
// "Corvane-Activity-2025-03-07.csv", the date in UTC.
std::string taskHistoryExportFileName(Date now);

// "0 tasks", "1 task", "200 tasks".
std::string taskCountText(std::size_t count);

class TaskHistoryModel {
public:
    using Fetch = std::function<asio::awaitable<HistoryPage>(HistoryQuery)>;
    enum class Content { loading, error, empty, table };
    enum class Change { filters, results, loading };

    // `now` is the clock of the fetch arguments and the export (tests pass
    // their own).
    explicit TaskHistoryModel(Fetch fetch, std::function<Date()> now = &Date::now);

    // ---- State (Part of the window, dropped with it) ----
    const std::vector<TaskRecord>& tasks() const { return tasks_; }
    bool hasMore() const { return hasMore_; }
    bool isLoading() const { return loadingCount_ > 0; }
    const std::string& searchText() const { return searchText_; }
    HistoryDateRange range() const { return range_; }
    Date customSince() const { return customSince_; }
    Date customUntil() const { return customUntil_; }
    HistoryStateFilter stateFilter() const { return stateFilter_; }
    bool includeEvents() const { return includeEvents_; }
    std::int64_t limit() const { return limit_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    const std::optional<UUID>& focusedTaskID() const { return focusedTaskID_; }

    // ---- The user's changes: each returns whether it asks for a reload ----
    // Typing changes the text only; a submit or Clear Search reloads.
    void setSearchText(std::string text);
    bool setRange(HistoryDateRange range);
    bool setStateFilter(HistoryStateFilter filter);
    bool setIncludeEvents(bool include);
    // Reload only while the range is custom.
    bool setCustomSince(Date date);
    bool setCustomUntil(Date date);
    // Clear Search: the text emptied, then a reload.
    void clearSearch();
    // Load More: 200 more; the longer prefix is fetched anew.
    void loadMore();
    // A focus request taken over: the filters show everything.
    void applyFocus(const UUID& taskID);

    // ---- What the view shows ----
    Content content() const;
    bool showsCustomRange() const { return range_ == HistoryDateRange::custom; }
    bool refreshEnabled() const { return !isLoading(); }
    bool exportEnabled() const { return !tasks_.empty(); }
    std::string footerCountText() const { return taskCountText(tasks_.size()); }
    bool showsClearSearch() const { return !searchText_.empty(); }

    // The arguments of a fetch at this moment.
    HistoryQuery currentQuery() const;
    std::optional<Date> sinceDate() const;
    std::optional<Date> untilDate() const;

    // One reload: the fetch, once more at 2000 for a focused task not yet
    // reached; only the most recently started reload stores its result.
    asio::awaitable<void> reload();

    std::string csv() const { return taskHistoryCSV(tasks_, now_()); }
    std::string exportFileName() const { return taskHistoryExportFileName(now_()); }

    ObserverList<Change>& observers() { return observers_; }

private:
    Fetch fetch_;
    std::function<Date()> now_;
    std::vector<TaskRecord> tasks_;
    bool hasMore_ = false;
    int loadingCount_ = 0;
    std::string searchText_;
    HistoryDateRange range_ = HistoryDateRange::sevenDays;
    Date customSince_;
    Date customUntil_;
    HistoryStateFilter stateFilter_ = HistoryStateFilter::all;
    bool includeEvents_ = true;
    std::int64_t limit_ = 200;
    std::optional<std::string> loadError_;
    std::optional<UUID> focusedTaskID_;
    std::uint64_t reloadGeneration_ = 0;
    ObserverList<Change> observers_;
};

}  // namespace corvane::app
