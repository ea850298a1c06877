/*
 * Stamps events, keeps a bounded history plus the newest state of each VM, and sends events as
 * JSON to subscribers. publish and addSubscriber both change the kept data and copy what they need
 * under lock_, then call deliver with the lock released. A failed send leads from deliver to
 * removeSubscriber, which takes lock_ itself, so deliver must not run while the lock is held.
 * recordEvent and replayEvents take no lock and rely on their caller holding it.
 */
#include "service/core/event_fanout.h"

#include <algorithm>
#include <set>

#include "base/json_coding.h"

namespace corvane::service {

EventFanout::EventFanout(std::uint64_t startMilliseconds, CurrentStates currentStates, LogLine log)
    : currentStates_(std::move(currentStates)), log_(std::move(log)),
      nextSequence_(startMilliseconds) {}

// Call with lock_ held. Replaces a sequence the caller set but keeps a given generatedAt. The
// stamped copy is returned so that publish sends the same numbers a later replay shows.
ServiceEvent EventFanout::recordEvent(ServiceEvent event) {
    event.sequence = nextSequence_++;
    if (!event.generatedAt) event.generatedAt = formatISO8601Fractional(Date::now());
    // State events are kept twice, so a VM's last state outlives its place in recent_: after 256
    // further events it is gone from there but still replayed from this map.
    if (event.kind == ServiceEventKind::vmStateChanged && event.vmID && event.state)
        latestVMStates_[*event.vmID] = event;
    recent_.push_back(event);
    while (recent_.size() > kMaxRecentEvents) recent_.pop_front();
    return event;
}

void EventFanout::publish(ServiceEvent event) {
    std::vector<std::shared_ptr<EventSubscriber>> subscribers;
    ServiceEvent stamped;
    {
        const std::lock_guard guard(lock_);
        stamped = recordEvent(std::move(event));
        // A copy, so deliver can walk it while removeSubscriber changes subscribers_; its shared
        // pointers keep the subscribers alive until the sends end.
        subscribers = subscribers_;
    }
    deliver({stamped}, subscribers);
}

void EventFanout::deliver(const std::vector<ServiceEvent>& events,
                          const std::vector<std::shared_ptr<EventSubscriber>>& subscribers) {
    for (const auto& subscriber : subscribers) {
        for (const auto& event : events) {
            std::string bytes;
            try {
                bytes = encodeJSON(event);
            } catch (const std::exception&) {
                continue;  // this one event can't go out; the others still do
            }
            if (!subscriber->sendEvent(bytes)) {
                removeSubscriber(subscriber.get());
                break;
            }
        }
    }
}

std::vector<ServiceEvent> EventFanout::replayEvents() const {
    std::vector<ServiceEvent> replay;
    for (const auto& [id, event] : latestVMStates_) replay.push_back(event);
    // The map yields events by vmID; sorting puts them in the order they were recorded.
    std::stable_sort(replay.begin(), replay.end(), [](const auto& a, const auto& b) {
        return a.sequence.value_or(0) < b.sequence.value_or(0);
    });
    // recent_ can hold the same state events, so those already listed are skipped by sequence.
    // Superseded states stay: with 5 replaced by 8 for one VM, 8 is replayed first and 5 later.
    std::set<std::uint64_t> replayed;
    for (const auto& event : replay)
        if (event.sequence) replayed.insert(*event.sequence);
    for (const auto& event : recent_)
        if (!event.sequence || !replayed.contains(*event.sequence)) replay.push_back(event);
    return replay;
}

void EventFanout::addSubscriber(const std::shared_ptr<EventSubscriber>& subscriber,
                                const std::function<void()>& reply) {
    if (!subscriber) {
        if (reply) reply();
        return;
    }
    // Computed before the lock: it scans the library and may ask runners.
    const auto current = currentStates_ ? currentStates_() : std::vector<ServiceEvent>{};
    std::vector<ServiceEvent> replay;
    std::size_t total = 0;
    {
        const std::lock_guard guard(lock_);
        for (const auto& event : current) {
            if (event.kind != ServiceEventKind::vmStateChanged || !event.vmID || !event.state)
                continue;
            auto known = latestVMStates_.find(*event.vmID);
            // A runner started again in the same state is news: its pid differs.
            if (known != latestVMStates_.end() && known->second.state == event.state &&
                known->second.runnerPID == event.runnerPID)
                continue;
            // Must precede replayEvents below, or the new subscriber would miss the seeded state.
            // Being recorded, it also counts as known for a repeated entry in `current`.
            recordEvent(event);
        }
        if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end())
            subscribers_.push_back(subscriber);
        total = subscribers_.size();
        replay = replayEvents();
    }
    if (log_)
        log_("Event subscriber added (pid=" + std::to_string(subscriber->processID()) +
             ", total=" + std::to_string(total) + ").");
    if (reply) reply();
    deliver(replay, {subscriber});
}

// Compares the address without dereferencing it, so a null or unlisted pointer removes nothing.
void EventFanout::removeSubscriber(const EventSubscriber* subscriber) {
    std::size_t total = 0;
    std::size_t removed = 0;
    {
        const std::lock_guard guard(lock_);
        removed = std::erase_if(subscribers_, [&](const auto& s) { return s.get() == subscriber; });
        total = subscribers_.size();
    }
    // Every request comes on a connection of its own, which ends here too: a
    // line for each would bury the log's other lines.
    if (removed && log_) log_("Event subscriber removed (total=" + std::to_string(total) + ").");
}

std::vector<ServiceEvent> EventFanout::recentEvents() const {
    const std::lock_guard guard(lock_);
    return {recent_.begin(), recent_.end()};
}

std::map<std::string, ServiceEvent> EventFanout::latestVMStates() const {
    const std::lock_guard guard(lock_);
    return latestVMStates_;
}

std::size_t EventFanout::subscriberCount() const {
    const std::lock_guard guard(lock_);
    return subscribers_.size();
}

}  // namespace corvane::service
