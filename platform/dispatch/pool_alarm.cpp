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

ProbeVerdict judgeProbe(const ProbeFindings& found, int probesBehindStream, bool growsForStreams)
{
    ProbeVerdict verdict;
    // Twice in a row, so that one probe that a loaded machine kept off a
    // core doesn't count.
    verdict.probesBehindStream = found.waitedBehindStream ? probesBehindStream + 1 : 0;
    // The older rule reads "held" from two moments at which every thread was
    // in work, which a stream's threads, in work for most of the time, show
    // just as often. So where the look found every thread kept in work by a
    // stream, no thread was held by one item, and the stream rule alone
    // judges it: on a loaded machine every probe is late, and the older rule
    // took every stream for held threads. Likewise until a monitor woken for
    // a stream sleeps again: a late probe may have waited for a core while
    // one client's requests kept the thread in work.
    const bool lookedLikeAStream = found.watchingStream || found.everyThreadKept;
    verdict.heldByAnItem = (!lookedLikeAStream || found.everyThreadOnOneItem) && found.late &&
                           (found.everyThreadInWork || found.coresMostlyUsed);
    verdict.grownForStream =
        growsForStreams && !verdict.heldByAnItem && verdict.probesBehindStream >= kProbesBehindStream;
    if (verdict.heldByAnItem || verdict.grownForStream) verdict.probesBehindStream = 0;
    return verdict;
}

}  // namespace corvane::dispatch::detail
