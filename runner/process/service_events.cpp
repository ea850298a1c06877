/*
 * Encodes events and requests, sends each over its own connection, and turns the outcome (reply
 * bytes, connection error or no answer) into a bool, a log line or nothing. Events queued here go
 * through one serial queue, where each blocking call ends before the next begins. General requests
 * go to the global queue instead and keep no order among themselves.
 */
#include "runner/process/service_events.h"

#include <optional>
#include <variant>

#include "platform/dispatch/task.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "protocol/requests/protocol_coder.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {

namespace {

// One call of the service's sendRequest over a connection of its own: the
// reply, the connection's error, or nothing when the service didn't answer
// within `limit`. The calling thread does the socket's work itself.
std::variant<std::monostate, xpc::Data, platform::Error> callService(const std::string& envelope,
                                                                   std::chrono::milliseconds limit) {
    auto connection = xpc::Connection::toService(std::string(kControlServiceName));
    try {
        auto reply = connection->callSynchronously(std::string(kSendRequestMethod), xpc::Data(envelope.begin(), envelope.end()), limit);
        if (reply) return std::move(*reply);
        return std::monostate{};
    } catch (const platform::Error& error) {
        return error;
    }
}

// An event that can't be encoded becomes nullopt instead of an exception, so callers give up
// before opening a connection and nothing is thrown out of queued work.
std::optional<std::string> runnerEventEnvelope(const std::string& vmID, const ServiceEvent& event) {
    try {
        return CorvaneProtocolCoder::encodeRequest(CorvaneRequest(requests::RunnerEvent{vmID, event}));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// False covers a missing vmID, failed encoding, a connection error, a timeout, an undecodable
// reply and a refusal alike; the caller can't tell them apart.
bool postAcknowledgedBlocking(const ServiceEvent& event, std::chrono::milliseconds timeout) {
    if (!event.vmID) return false;
    const auto envelope = runnerEventEnvelope(*event.vmID, event);
    if (!envelope) return false;
    const auto outcome = callService(*envelope, timeout);
    const auto* bytes = std::get_if<xpc::Data>(&outcome);
    if (!bytes) return false;
    try {
        return CorvaneProtocolCoder::decode<CorvaneResponse>(std::string(bytes->begin(), bytes->end())).ok;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// Takes the event by value because the coroutine starts later, on the queue; its frame must own
// what it reads by then.
asio::awaitable<bool> postOnEventsQueue(ServiceEvent event, std::chrono::milliseconds timeout) {
    co_return postAcknowledgedBlocking(event, timeout);
}
}  // namespace

dispatch::Queue runnerEventsQueue() {
    // Each report waits for the service's answer (up to 10 s).
    static const dispatch::Queue queue = dispatch::Queue::serialForBlockingWork("com.halvorn.corvane.runner.events");
    return queue;
}

void sendServiceEventBlocking(const std::string& vmID, const ServiceEvent& event) {
    const auto envelope = runnerEventEnvelope(vmID, event);
    if (!envelope) return;
    (void)callService(*envelope, kServiceEventWait);
}

void queueServiceEvent(const std::string& vmID, ServiceEvent event) {
    // The closure holds its own copies, since it runs after this call has returned.
    runnerEventsQueue().post([vmID, event = std::move(event)] { sendServiceEventBlocking(vmID, event); });
}

asio::awaitable<bool> sendAcknowledged(ServiceEvent event, std::chrono::milliseconds timeout) {
    // Checked before queuing, so an event that can't be sent doesn't wait behind earlier reports.
    if (!event.vmID) co_return false;
    auto body = postOnEventsQueue(std::move(event), timeout);
    // The timeout starts when the event's turn comes, not at this call. With two unanswered
    // reports ahead, each waiting 10 s, about 20 s pass before this send begins.
    co_return co_await dispatch::runOn(runnerEventsQueue(), std::move(body));
}

void sendServiceRequest(const CorvaneRequest& request, std::string label) {
    std::string envelope;
    try {
        // Encoding happens on the calling thread, so the background work needs only the bytes and
        // the caller's request may end with this call.
        envelope = CorvaneProtocolCoder::encodeRequest(request);
    } catch (const std::exception& error) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            "[Service] " + label + " failed to encode: " + error.what());
        return;
    }
    dispatch::Queue::global().post([envelope = std::move(envelope), label = std::move(label)] {
        const auto outcome = callService(envelope, kServiceEventWait);
        if (const auto* error = std::get_if<platform::Error>(&outcome)) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                "[Service] " + label + " failed (XPC error): " + error->localizedDescription());
            return;
        }
        const auto* bytes = std::get_if<xpc::Data>(&outcome);
        // The error case has returned above, so missing bytes can only mean that the time limit
        // ran out.
        if (!bytes) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                "[Service] " + label + " failed (XPC error): no reply within 10 s.");
            return;
        }
        try {
            const auto response = CorvaneProtocolCoder::decode<CorvaneResponse>(std::string(bytes->begin(), bytes->end()));
            // An accepted request logs nothing; a refusal is logged with the service's own error
            // text when it gave one.
            if (!response.ok)
                runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                    "[Service] " + label + " rejected: " + response.error.value_or("unknown error"));
        } catch (const std::exception&) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                "[Service] " + label + ": undecodable reply (" + std::to_string(bytes->size()) +
                                    " bytes)");
        }
    });
}

ServiceEvent vmStateChangedEvent(const std::string& vmID, const std::string& state) {
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.vmID = vmID;
    event.state = state;
    return event;
}

}  // namespace corvane::runner
