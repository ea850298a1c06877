/*
 * Keeps the task list newest first and merges two sources into it: single pushed records through
 * apply, and whole fetched lists through seedActiveOperations. Both first drop what a clearing
 * hides, then let replacesStoredVersion choose between two versions of a task. Clearing leaves two
 * traces, a stored time that hides finished tasks and a set of ids, kept in memory, that stops
 * their late active versions. The setters write the user default where there is one, and notify
 * observers only when the value differs.
 */
#include "app/library/task_center.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

// The pane's stored state is found under these names; with another name it would start from the
// default again.
constexpr std::string_view kExpandedKey = "Corvane.taskPaneExpanded";
constexpr std::string_view kHeightKey = "Corvane.taskPaneHeight";
constexpr std::string_view kClearedBeforeKey = "Corvane.taskPaneClearedBefore";

}  // namespace

bool replacesStoredVersion(const TaskRecord& stored, const TaskRecord& incoming)
{
    if (stored.isFinished() && incoming.isActive()) return false;
    if (stored.isActive() && incoming.isFinished()) return true;
    // Sequences outrank times: with 4 stored, an incoming 3 is dropped even if it was updated
    // later.
    if (stored.sequence && incoming.sequence) return *incoming.sequence >= *stored.sequence;
    return incoming.updatedAt >= stored.updatedAt;
}

TaskCenter::TaskCenter(platform::UserDefaults& defaults, std::function<Date()> clock)
    : defaults_(defaults), clock_(std::move(clock))
{
    isExpanded_ = defaults_.boolForKey(kExpandedKey).value_or(true);
    const double height = defaults_.doubleForKey(kHeightKey).value_or(0);
    // Absent, zero and negative heights give the default 220; others are brought into range, so 50
    // becomes 105 and 1000 becomes 600.
    if (height > 0)
        paneHeight_ = std::clamp(height, kTaskPaneMinimumHeight, kTaskPaneMaximumHeight);
    else
        paneHeight_ = kTaskPaneDefaultHeight;
    const double cleared = defaults_.doubleForKey(kClearedBeforeKey).value_or(0);
    // Goes through the setter, so the value is written back at once; no observer can be registered
    // yet.
    setClearedBefore(cleared > 0 ? std::optional<Date>(Date::fromSecondsSince1970(cleared)) : std::nullopt);
}

void TaskCenter::setIsExpanded(bool value)
{
    defaults_.setBool(kExpandedKey, value);
    if (isExpanded_ == value) return;
    isExpanded_ = value;
    observers_.notify(Field::isExpanded);
}

void TaskCenter::setPaneHeight(double value)
{
    defaults_.setDouble(kHeightKey, value);
    if (paneHeight_ == value) return;
    paneHeight_ = value;
    observers_.notify(Field::paneHeight);
}

void TaskCenter::setClearedBefore(std::optional<Date> value)
{
    // None is stored as the integer 0, an instant as seconds since 1970.
    if (value)
        defaults_.setDouble(kClearedBeforeKey, value->secondsSince1970());
    else
        defaults_.setInteger(kClearedBeforeKey, 0);
    if (clearedBefore_ == value) return;
    clearedBefore_ = value;
    observers_.notify(Field::clearedBefore);
}

void TaskCenter::setHasUnseenFailure(bool value)
{
    if (hasUnseenFailure_ == value) return;
    hasUnseenFailure_ = value;
    observers_.notify(Field::hasUnseenFailure);
}

bool TaskCenter::isHiddenByClear(const TaskRecord& record) const
{
    // A task that finished exactly at the clearing time is hidden too; an active one never is.
    return clearedBefore_ && record.isFinished() && record.finishTime() <= *clearedBefore_;
}

void TaskCenter::sortNewestFirst(std::vector<TaskRecord>& list) const
{
    // Stable, so tasks created at the same instant keep their order.
    std::stable_sort(list.begin(), list.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.createdAt > b.createdAt; });
}

void TaskCenter::trimToLimit()
{
    while (tasks_.size() > kTaskListLimit) tasks_.pop_back();
}

void TaskCenter::rememberCleared(const UUID& id)
{
    // The set and the queue hold the same ids. One already known keeps its place in the queue; the
    // 1025th pushes out the oldest.
    if (!clearedIDs_.insert(id).second) return;
    clearedOrder_.push_back(id);
    while (clearedOrder_.size() > kClearedIDLimit) {
        clearedIDs_.erase(clearedOrder_.front());
        clearedOrder_.pop_front();
    }
}

void TaskCenter::apply(const TaskRecord& record)
{
    const auto found =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const TaskRecord& task) { return task.id == record.id; });
    // A finished version the clearing hides still ends the task: the active
    // version in the list (a running event the service replays to a new
    // subscription comes before it) goes, and no later active one returns.
    if (isHiddenByClear(record)) {
        rememberCleared(record.id);
        if (found != tasks_.end() && found->isActive()) {
            tasks_.erase(found);
            observers_.notify(Field::tasks);
        }
        return;
    }
    if (record.isActive() && isCleared(record.id)) return;
    if (found != tasks_.end()) {
        if (!replacesStoredVersion(*found, record)) return;
        // Read before the assignment below overwrites it: a further update of a failed task must
        // not mark the failure again.
        const bool wasFailed = found->state == DurableOperationState::failed;
        *found = record;
        // A replaced task keeps its position even if its creation time differs; the list isn't
        // sorted again here.
        observers_.notify(Field::tasks);
        if (record.state == DurableOperationState::failed && !wasFailed && !isExpanded_) setHasUnseenFailure(true);
        return;
    }
    tasks_.push_back(record);
    // Sorting comes before trimming, which cuts from the end: in a full list the oldest task goes,
    // and that can be the new one.
    sortNewestFirst(tasks_);
    trimToLimit();
    observers_.notify(Field::tasks);
    if (record.state == DurableOperationState::failed && !isExpanded_) setHasUnseenFailure(true);
}

void TaskCenter::seedActiveOperations(const std::vector<TaskRecord>& records)
{
    std::unordered_map<UUID, TaskRecord> byID;
    for (const auto& task : tasks_) byID.insert_or_assign(task.id, task);
    std::unordered_map<UUID, bool> listed;
    // The same task may come twice, from the history and from the active list; the second copy
    // then meets the first in `byID`.
    for (const auto& record : records) {
        listed.emplace(record.id, true);
        // A finished version hidden by clearing ends the task, whatever
        // active version the list or the other fetch holds.
        if (isHiddenByClear(record)) {
            rememberCleared(record.id);
            byID.erase(record.id);
            continue;
        }
        if (record.isActive() && isCleared(record.id)) continue;
        const auto entry = byID.find(record.id);
        if (entry == byID.end())
            byID.emplace(record.id, record);
        else if (replacesStoredVersion(entry->second, record))
            entry->second = record;
    }
    // An active task the fetch doesn't list is taken as over, unless it was created within the
    // last 15 s and the reply may predate it. One created 60 s ago goes, one created 5 s ago
    // stays.
    const Date cutoff = clock_().addingSeconds(-15);
    std::vector<TaskRecord> merged;
    merged.reserve(byID.size());
    for (auto& [id, task] : byID) {
        if (task.isActive() && !listed.contains(id) && task.createdAt < cutoff) continue;
        merged.push_back(std::move(task));
    }
    // The map has no order of its own, so the list is sorted anew before the oldest are cut.
    sortNewestFirst(merged);
    while (merged.size() > kTaskListLimit) merged.pop_back();
    // Seeding the same records again notifies nobody.
    if (merged == tasks_) return;
    tasks_ = std::move(merged);
    observers_.notify(Field::tasks);
}

void TaskCenter::clearFinished()
{
    // Read once, so that the stored time and the tasks removed below agree.
    const Date now = clock_();
    setClearedBefore(now);
    std::erase_if(tasks_, [&](const TaskRecord& task) {
        // A finish time ahead of the clock keeps its task, as in isHiddenByClear.
        if (!task.isFinished() || task.finishTime() > now) return false;
        rememberCleared(task.id);
        return true;
    });
    observers_.notify(Field::tasks);
    setHasUnseenFailure(false);
}

void TaskCenter::toggleExpanded()
{
    setIsExpanded(!isExpanded_);
    if (isExpanded_ && hasUnseenFailure_) setHasUnseenFailure(false);
}

std::vector<TaskRecord> TaskCenter::activeTasks() const
{
    std::vector<TaskRecord> active;
    for (const auto& task : tasks_)
        if (task.isActive()) active.push_back(task);
    return active;
}

std::optional<TaskRecord> TaskCenter::headlineTask() const
{
    // The list is newest first, so the first active task is the newest one; without any, the
    // newest task of all is shown.
    for (const auto& task : tasks_)
        if (task.isActive()) return task;
    if (tasks_.empty()) return std::nullopt;
    return tasks_.front();
}

}  // namespace corvane::app
