// Reports to the control service: every send opens its own XPC connection to
// "com.halvorn.corvane.service", sends one request and ends the connection.
// State reports leave one at a time, in order, on the runner-events queue.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/dispatch/queue.h"
#include "protocol/records/service_event.h"
#include "protocol/requests/control_interface.h"

namespace corvane {
class CorvaneRequest;
}

namespace corvane::runner {

inline constexpr std::chrono::seconds kServiceEventWait{10};

// "com.halvorn.corvane.runner.events": serial, created once.
dispatch::Queue runnerEventsQueue();

// Sends one `runnerEvent` and blocks for at most 10 s for any reply; nothing
// is reported back. Called from work on the events queue.
void sendServiceEventBlocking(const std::string& vmID, const ServiceEvent& event);

// Queues sendServiceEventBlocking on the events queue; returns at once.
void queueServiceEvent(const std::string& vmID, ServiceEvent event);

// Sends the event on the events queue after what was queued before it: true
// only when the service answered `ok` within `timeout`. An event without a
// vmID is false at once.
asio::awaitable<bool> sendAcknowledged(ServiceEvent event, std::chrono::milliseconds timeout);

// The same, blocking the calling thread (work on the events queue).
bool postAcknowledgedBlocking(const ServiceEvent& event, std::chrono::milliseconds timeout);

// Sends a request in the background, unordered; failures are logged under
// the label ("[Service] <label> failed (XPC error): ...", "... rejected: ...").
void sendServiceRequest(const CorvaneRequest& request, std::string label);

// {kind "vmStateChanged", vmID, state}.
ServiceEvent vmStateChangedEvent(const std::string& vmID, const std::string& state);

}  // namespace corvane::runner
