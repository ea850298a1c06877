// The layer's in-process hooks (vz_testing.h) and how the layer reads them:
// the profiles tests set, injected faults and latencies.
#include <deque>
#include <map>
#include <mutex>

#include "platform/vz/internal.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {

namespace {

// One mutex guards all the fields. The functions below lock it for each access and hand out
// copies, so no reference into this state outlives the lock.
struct Hooks {
    std::mutex mutex;
    std::optional<HostProfile> host;
    std::map<std::string, GuestProfile> guests;  // "" for every VM
    // Queued faults by operation: each pair holds the number of calls still to let through and the
    // error that follows them.
    std::map<std::string, std::deque<std::pair<unsigned, platform::Error>>> faults;
    std::map<std::string, dispatch::Duration> latencies;
};

Hooks& hooks()
{
    // A local static is constructed once, on first use, even when several threads arrive together.
    static Hooks instance;
    return instance;
}

}  // namespace

namespace detail {

std::optional<HostProfile> hookedHostProfile()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.host;
}

std::optional<GuestProfile> hookedGuestProfile(const std::string& vmID)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // A profile set for this very ID wins over the one for every VM; the two are never merged.
    if (auto it = h.guests.find(vmID); it != h.guests.end()) return it->second;
    if (auto it = h.guests.find(""); it != h.guests.end()) return it->second;
    return std::nullopt;
}


// Queued faults come before the profile's and are used up one by one, while a fault in the guest
// profile is answered again on each call that reaches it. A call that only counts down a skip
// still goes on to the profile.
std::optional<platform::Error> takeFault(const std::string& operation, const GuestProfile* guest)
{
    {
        auto& h = hooks();
        std::lock_guard lock(h.mutex);
        auto it = h.faults.find(operation);
        if (it != h.faults.end() && !it->second.empty()) {
            auto& next = it->second.front();
            if (next.first > 0) {
                --next.first;
            } else {
                // Copied before the pop, because `next` refers to the element that pop_front
                // destroys.
                platform::Error error = next.second;
                it->second.pop_front();
                return error;
            }
        }
    }
    if (guest) {
        if (auto it = guest->faults.find(operation); it != guest->faults.end()) return it->second;
    }
    return std::nullopt;
}

// The hook's latency and the profile's add up: 1 second from the one and 2 from the other give 3.
// The result is only a length of time; nothing waits here.
dispatch::Duration latency(const std::string& operation, const GuestProfile* guest)
{
    dispatch::Duration total{0};
    {
        auto& h = hooks();
        std::lock_guard lock(h.mutex);
        if (auto it = h.latencies.find(operation); it != h.latencies.end()) total += it->second;
    }
    if (guest) {
        if (auto it = guest->latency.find(operation); it != guest->latency.end())
            total += std::chrono::duration_cast<dispatch::Duration>(it->second);
    }
    return total;
}

}  // namespace detail

namespace testing {

void setHostProfile(std::optional<HostProfile> profile)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.host = std::move(profile);
}

// An empty profile removes the entry, so the VM falls back to the profile for every VM if one is
// set.
void setGuestProfile(const std::string& vmID, std::optional<GuestProfile> profile)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (profile) h.guests.insert_or_assign(vmID, std::move(*profile));
    else h.guests.erase(vmID);
}

// Only the front of the queue counts down, so a skip starts after the earlier faults are used up.
// Queued with skips 0 and 1, two faults hit calls 1 and 3, and call 2 passes.
void failNext(const std::string& operation, platform::Error error, unsigned skip)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.faults[operation].emplace_back(skip, std::move(error));
}

void setLatency(const std::string& operation, dispatch::Duration value)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // Replaces the operation's earlier latency and stays in force until changed or reset.
    h.latencies[operation] = value;
}

void reset()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.host.reset();
    h.guests.clear();
    h.faults.clear();
    h.latencies.clear();
}

}  // namespace testing
}  // namespace corvane::vz
