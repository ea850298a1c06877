// The live task list of the task pane: the service's active operations and
// recently finished tasks, merged from seeds (history plus active operations,
// fetched when the library connects) and from pushed "activityChanged"
// records, with the pane's state that outlives a launch. Main queue only.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "app/library/task_record.h"
#include "base/date.h"
#include "base/observer_list.h"

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

inline constexpr std::size_t kTaskListLimit = 300;
inline constexpr double kTaskPaneMinimumHeight = 105;
inline constexpr double kTaskPaneMaximumHeight = 600;
inline constexpr double kTaskPaneDefaultHeight = 220;
// How many cleared tasks the center remembers (the service replays its last
// 256 events to each new subscription).
inline constexpr std::size_t kClearedIDLimit = 1024;

// Whether `incoming` takes the place of `stored`, a version of the same task:
// a finished task never becomes active again, an active one always gives way
// to its finished version, otherwise the later sequence (or, without both
// sequences, the later update) wins, ties going to the incoming one.
bool replacesStoredVersion(const TaskRecord& stored, const TaskRecord& incoming);

class TaskCenter {
public:
    enum class Field { tasks, isExpanded, paneHeight, hasUnseenFailure, clearedBefore };

    // Restores the pane's state from `defaults`, which must outlive it.
    // `clock` gives the current time (tests pass their own).
    explicit TaskCenter(platform::UserDefaults& defaults, std::function<Date()> clock = &Date::now);
    TaskCenter(const TaskCenter&) = delete;
    TaskCenter& operator=(const TaskCenter&) = delete;

    const std::vector<TaskRecord>& tasks() const { return tasks_; }
    bool isExpanded() const { return isExpanded_; }
    double paneHeight() const { return paneHeight_; }
    bool hasUnseenFailure() const { return hasUnseenFailure_; }
    const std::optional<Date>& clearedBefore() const { return clearedBefore_; }

    // Each writes its user default on every call, changed or not.
    void setIsExpanded(bool value);
    void setPaneHeight(double value);
    void setClearedBefore(std::optional<Date> value);
    void setHasUnseenFailure(bool value);

    void apply(const TaskRecord& record);
    void seedActiveOperations(const std::vector<TaskRecord>& records);
    void clearFinished();
    void toggleExpanded();

    std::vector<TaskRecord> activeTasks() const;
    std::optional<TaskRecord> headlineTask() const;
    bool isHiddenByClear(const TaskRecord& record) const;

    ObserverList<Field>& observers() { return observers_; }

private:
    void trimToLimit();
    void sortNewestFirst(std::vector<TaskRecord>& list) const;
    // A task known finished and cleared: none of its versions is shown
    // again, an active one least of all.
    void rememberCleared(const UUID& id);
    bool isCleared(const UUID& id) const { return clearedIDs_.contains(id); }

    platform::UserDefaults& defaults_;
    std::function<Date()> clock_;
    std::vector<TaskRecord> tasks_;
    bool isExpanded_ = true;
    double paneHeight_ = kTaskPaneDefaultHeight;
    bool hasUnseenFailure_ = false;
    std::optional<Date> clearedBefore_;
    // The tasks cleared since launch, oldest first, at most kClearedIDLimit.
    std::deque<UUID> clearedOrder_;
    std::unordered_set<UUID> clearedIDs_;
    ObserverList<Field> observers_;
};

}  // namespace corvane::app
