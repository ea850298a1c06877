#include "platform/dispatch/pool_alarm.h"

namespace corvane::dispatch::detail {

namespace {
std::chrono::nanoseconds lookFor(bool queued)
{
    return queued ? std::chrono::nanoseconds(MonitorAlarm::kQueuedWait) : std::chrono::nanoseconds(MonitorAlarm::kHeldLook);
}
}  // namespace

void MonitorAlarm::everyThreadTaken(bool queued)
{
    // A new stretch of taken threads counts from now, unless the alarm of
    // a stream of items before is still set: it rings no later than it was
    // going to, and the monitor then looks at the whole stream.
    ringNoLaterThan(timer_.now() + lookFor(queued));
}

void MonitorAlarm::queuedBehindTakenThreads()
{
    // Work queued before rings first; later work doesn't put that off.
    ringNoLaterThan(timer_.now() + kQueuedWait);
}

void MonitorAlarm::threadFreed()
{
    // Nothing set, nothing to call: most items end before any alarm is set.
    if (!deadline_) return;
    const auto now = timer_.now();
    if (!freedSince_ || now - *freedSince_ >= kHeldLook) {
        freedSince_ = now;
        freedInLook_ = 0;
    }
    // Items this frequent: one ring a look costs less than a timer call per item.
    if (freedInLook_ >= kWithdrawalsPerLook) {
        leftSet_ = true;
        return;
    }
    ++freedInLook_;
    ringAt(std::nullopt);
}

void MonitorAlarm::withdraw()
{
    if (!deadline_) return;
    ringAt(std::nullopt);
}

void MonitorAlarm::lookAgain(bool queued)
{
    leftSet_ = false;
    ringAt(timer_.now() + lookFor(queued));
}

void MonitorAlarm::lookSoon()
{
    leftSet_ = true;
    ringAt(timer_.now() + kQueuedWait);
}

void MonitorAlarm::ringNoLaterThan(TimePoint due)
{
    if (deadline_ && *deadline_ <= due) return;
    ringAt(due);
}

void MonitorAlarm::ringAt(std::optional<TimePoint> deadline)
{
    if (!deadline) leftSet_ = false;
    deadline_ = deadline;
    timer_.set(deadline);
}

}  // namespace corvane::dispatch::detail
