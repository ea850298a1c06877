// Stands in for the disk I/O policy calls (getiopolicy_np / setiopolicy_np
// with IOPOL_TYPE_DISK) and for process activities. Linux has neither in
// this form: the policy is a store of ours per scope (the process's one
// value, and one per thread), which changes nothing about real I/O; an
// activity is recorded and has no effect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform {

enum class IOPolicyScope : int { process = 0, thread = 1 };

inline constexpr int kIOPolicyTypeDisk = 0;
inline constexpr int kIOPolicyImportant = 1;  // the default of both scopes
inline constexpr int kIOPolicyPassive = 2;
inline constexpr int kIOPolicyThrottle = 3;
inline constexpr int kIOPolicyUtility = 4;
inline constexpr int kIOPolicyStandard = 5;

// The policy of `scope`, or -1 with errno set (EINVAL for a type other than
// disk, or an injected failure).
int getIOPolicy(int type, IOPolicyScope scope);
// 0, or -1 with errno set (EINVAL for an unknown type or policy, or an
// injected failure).
int setIOPolicy(int type, IOPolicyScope scope, int policy);

// Process activities (beginActivity with options and a reason).
struct ProcessActivity {
    std::uint64_t id = 0;
    std::uint64_t options = 0;
    std::string reason;
};
inline constexpr std::uint64_t kActivityUserInitiated = 0x00FFFFFFull;
inline constexpr std::uint64_t kActivityLatencyCritical = 0xFF00000000ull;
// Records the activity and returns its token (id never 0).
std::uint64_t beginActivity(std::uint64_t options, std::string reason);
void endActivity(std::uint64_t id);

namespace io_policy_testing {
// The next `count` gets (or sets) fail with `errnoValue`.
void failNextGets(int count, int errnoValue);
void failNextSets(int count, int errnoValue);
// Activities begun and not ended, oldest first.
std::vector<ProcessActivity> activeActivities();
// Every activity begun since the last reset.
std::vector<ProcessActivity> recordedActivities();
// Back to IMPORTANT in the process scope and this thread, no failures, no
// recorded activities.
void reset();
}  // namespace io_policy_testing

}  // namespace corvane::platform
