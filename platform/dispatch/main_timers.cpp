#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/steady_timer.hpp>

#include "platform/dispatch/internal.h"

namespace corvane::dispatch::detail {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// A pending timer of the main thread. The callback stays here, not in the
// asio timer's handler, so that a timer withdrawn from another thread gives
// its callback back at once although its asio timer still waits.
struct Pending {
    std::function<void()> fire;
    // Set once its wait has begun; the handler owns the timer.
    std::weak_ptr<asio::steady_timer> timer;
};

// Ordered by (deadline, scheduling order), so that timers due together fire
// in the order they were scheduled, whichever asio timer completes first.
struct MainTimers {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::pair<Deadline, std::uint64_t>, Pending> pending;
    std::unordered_map<std::uint64_t, Deadline> deadlines;
};

MainTimers& mainTimers()
{
    static auto* timers = new MainTimers();
    return *timers;
}

std::optional<Pending> take(std::uint64_t id)
{
    auto& timers = mainTimers();
    std::lock_guard lock(timers.mutex);
    const auto found = timers.deadlines.find(id);
    if (found == timers.deadlines.end()) return std::nullopt;
    auto node = timers.pending.extract(std::pair(found->second, id));
    timers.deadlines.erase(found);
    return std::move(node.mapped());
}

// The earliest pending timer when it is due by `limit`, taken out.
std::optional<Pending> takeFirstDue(Deadline limit)
{
    auto& timers = mainTimers();
    std::lock_guard lock(timers.mutex);
    if (timers.pending.empty() || timers.pending.begin()->first.first > limit) return std::nullopt;
    auto node = timers.pending.extract(timers.pending.begin());
    timers.deadlines.erase(node.key().second);
    return std::move(node.mapped());
}

}  // namespace

std::uint64_t scheduleMainTimer(std::chrono::steady_clock::time_point deadline, std::function<void()> fire)
{
    auto& timers = mainTimers();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(timers.mutex);
        id = timers.next++;
        timers.pending.emplace(std::pair(deadline, id), Pending{std::move(fire), {}});
        timers.deadlines.emplace(id, deadline);
    }
    // Armed on the main io_context's own timer descriptor, which the main
    // loop (or the external loop watching its reactor) waits on: the main
    // thread wakes once, at the deadline, and no other thread with it. The
    // handler keeps the timer, so it ends on the main thread.
    auto timer = std::make_shared<asio::steady_timer>(mainContext(), deadline);
    timer->async_wait([deadline, timer](const std::error_code& error) {
        if (error) return;
        // Every timer due by this one's deadline, earliest first.
        while (auto due = takeFirstDue(deadline)) due->fire();
    });
    {
        std::lock_guard lock(timers.mutex);
        const auto found = timers.deadlines.find(id);
        if (found != timers.deadlines.end()) timers.pending.at(std::pair(found->second, id)).timer = timer;
    }
    return id;
}

bool cancelMainTimer(std::uint64_t id)
{
    auto withdrawn = take(id);
    if (!withdrawn) return false;
    // On the main thread the timer stops waiting now. Elsewhere it is left to
    // lapse (touching it would race with the main thread running it): at its
    // deadline it finds nothing to do.
    if (isMainThread())
        if (const auto timer = withdrawn->timer.lock()) timer->cancel();
    return true;
}

}  // namespace corvane::dispatch::detail
