// The service's event stream: stamps every published event with a sequence
// number (counting up from the service's start in milliseconds) and a time,
// keeps the last 256 events and the last VM-state event of each VM, replays
// them to a new subscriber and pushes each new event to every subscriber.
//
// One lock guards the subscriber list and the kept events; it is never held
// while encoding or sending, and the replay list and the new subscriber's
// entry are made in one hold of it, so each event reaches a subscriber once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/records/service_event.h"

namespace corvane::service {

// One connection that may subscribe; compared by identity.
class EventSubscriber {
public:
    virtual ~EventSubscriber() = default;
    virtual long processID() const = 0;
    // Sends one encoded event without waiting for the peer; false when the
    // connection reports an error, which removes the subscriber.
    virtual bool sendEvent(const std::string& json) = 0;
};

class EventFanout {
public:
    static constexpr std::size_t kMaxRecentEvents = 256;

    using CurrentStates = std::function<std::vector<ServiceEvent>()>;
    using LogLine = std::function<void(const std::string&)>;

    // `startMilliseconds`: the service's start, the first sequence number.
    EventFanout(std::uint64_t startMilliseconds, CurrentStates currentStates, LogLine log);

    // Records the event and delivers it to every current subscriber, on the caller's thread.
    void publish(ServiceEvent event);

    // Seeds the kept VM states from the library (recorded, not delivered),
    // lists the subscriber once, calls `reply`, then replays the kept events
    // to it: the latest state of each VM by sequence, then the rest in order.
    void addSubscriber(const std::shared_ptr<EventSubscriber>& subscriber,
                       const std::function<void()>& reply);

    // Logs "Event subscriber removed (total=N)." when the connection was a
    // subscriber; a connection that only carried requests leaves no line.
    void removeSubscriber(const EventSubscriber* subscriber);

    // Snapshots for tests and status.
    std::vector<ServiceEvent> recentEvents() const;
    std::map<std::string, ServiceEvent> latestVMStates() const;
    std::size_t subscriberCount() const;

private:
    ServiceEvent recordEvent(ServiceEvent event);
    std::vector<ServiceEvent> replayEvents() const;
    void deliver(const std::vector<ServiceEvent>& events,
                 const std::vector<std::shared_ptr<EventSubscriber>>& subscribers);

    CurrentStates currentStates_;
    LogLine log_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<EventSubscriber>> subscribers_;
    std::uint64_t nextSequence_;
    std::deque<ServiceEvent> recent_;
    std::map<std::string, ServiceEvent> latestVMStates_;
};

}  // namespace corvane::service
