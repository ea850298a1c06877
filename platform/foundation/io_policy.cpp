/*
 * Keeps the disk I/O policies and a log of process activities in memory, under one mutex. A get or
 * set first uses up a pending injected failure, then checks its arguments, then touches the
 * process's value or the calling thread's own. Each activity goes into two lists: one loses it
 * when it ends, the other keeps it until a reset.
 */
#include "platform/foundation/io_policy.h"

#include <cerrno>
#include <mutex>

namespace corvane::platform {
namespace {

std::mutex gMutex;
int gProcessPolicy = kIOPolicyImportant;
int gFailGets = 0, gFailGetsErrno = 0;
int gFailSets = 0, gFailSetsErrno = 0;
std::uint64_t gNextActivity = 1;
std::vector<ProcessActivity> gActive;
std::vector<ProcessActivity> gRecorded;

// The thread scope's value: a thread starts with the default, as on the
// platform.
thread_local int tThreadPolicy = kIOPolicyImportant;

// Relies on the policy constants running without a gap from 1 to 5, so 0 and 99 are refused.
bool knownPolicy(int policy) { return policy >= kIOPolicyImportant && policy <= kIOPolicyStandard; }

}  // namespace

int getIOPolicy(int type, IOPolicyScope scope)
{
    std::lock_guard lock(gMutex);
    // Comes before the argument check, so even a get with a bad type uses up a failure. After
    // failNextGets(2, EPERM) two gets answer -1 and the third works again.
    if (gFailGets > 0) {
        --gFailGets;
        errno = gFailGetsErrno;
        return -1;
    }
    if (type != kIOPolicyTypeDisk || (scope != IOPolicyScope::process && scope != IOPolicyScope::thread)) {
        errno = EINVAL;
        return -1;
    }
    return scope == IOPolicyScope::process ? gProcessPolicy : tThreadPolicy;
}

int setIOPolicy(int type, IOPolicyScope scope, int policy)
{
    std::lock_guard lock(gMutex);
    if (gFailSets > 0) {
        --gFailSets;
        errno = gFailSetsErrno;
        return -1;
    }
    if (type != kIOPolicyTypeDisk || !knownPolicy(policy) ||
        (scope != IOPolicyScope::process && scope != IOPolicyScope::thread)) {
        errno = EINVAL;
        return -1;
    }
    if (scope == IOPolicyScope::process) gProcessPolicy = policy;
    else tThreadPolicy = policy;
    return 0;
}

std::uint64_t beginActivity(std::uint64_t options, std::string reason)
{
    std::lock_guard lock(gMutex);
    ProcessActivity activity{gNextActivity++, options, std::move(reason)};
    gActive.push_back(activity);
    gRecorded.push_back(std::move(activity));
    // Read back from the list because the local was moved from; the lock keeps this entry the last
    // one.
    return gActive.back().id;
}

void endActivity(std::uint64_t id)
{
    std::lock_guard lock(gMutex);
    // An unknown or already ended id matches nothing and is ignored.
    std::erase_if(gActive, [id](const ProcessActivity& activity) { return activity.id == id; });
}

namespace io_policy_testing {

void failNextGets(int count, int errnoValue)
{
    std::lock_guard lock(gMutex);
    gFailGets = count;
    gFailGetsErrno = errnoValue;
}

void failNextSets(int count, int errnoValue)
{
    std::lock_guard lock(gMutex);
    gFailSets = count;
    gFailSetsErrno = errnoValue;
}

std::vector<ProcessActivity> activeActivities()
{
    std::lock_guard lock(gMutex);
    return gActive;
}

std::vector<ProcessActivity> recordedActivities()
{
    std::lock_guard lock(gMutex);
    return gRecorded;
}

void reset()
{
    std::lock_guard lock(gMutex);
    gProcessPolicy = kIOPolicyImportant;
    tThreadPolicy = kIOPolicyImportant;
    gFailGets = gFailSets = 0;
    // gNextActivity runs on, so a token from before the reset can't end a later activity.
    gActive.clear();
    gRecorded.clear();
}

}  // namespace io_policy_testing
}  // namespace corvane::platform
