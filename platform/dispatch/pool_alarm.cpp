#include "platform/dispatch/pool_alarm.h"

namespace corvane::dispatch::detail {

void MonitorAlarm::everyThreadTaken(bool queued)
{
    // A new stretch of taken threads: it counts from now, whatever rang for before.
    ringAt(timer_.now() + (queued ? std::chrono::nanoseconds(kQueuedWait) : std::chrono::nanoseconds(kHeldLook)));
}

void MonitorAlarm::queuedBehindTakenThreads()
{
    // Work queued before rings first; later work doesn't put that off.
    const auto due = timer_.now() + kQueuedWait;
    if (deadline_ && *deadline_ <= due) return;
    ringAt(due);
}

void MonitorAlarm::withdraw()
{
    // Nothing set, nothing to call: most items end before any alarm is set.
    if (!deadline_) return;
    ringAt(std::nullopt);
}

void MonitorAlarm::ringAt(std::optional<TimePoint> deadline)
{
    deadline_ = deadline;
    timer_.set(deadline);
}

}  // namespace corvane::dispatch::detail
