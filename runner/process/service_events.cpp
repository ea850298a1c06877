#include "runner/process/service_events.h"

#include <condition_variable>
#include <mutex>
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

constexpr const char* kSendRequestMethod = "sendRequest";

// The first outcome of one call: a reply or an error; later ones are dropped.
struct Outcome {
    std::mutex lock;
    std::condition_variable signalled;
    bool filled = false;
    std::variant<std::monostate, xpc::Data, platform::Error> value;

    void fill(std::variant<std::monostate, xpc::Data, platform::Error> outcome) {
        {
            std::lock_guard guard(lock);
            if (filled) return;
            filled = true;
            value = std::move(outcome);
        }
        signalled.notify_all();
    }
    // Waits at most `limit`; the outcome, or monostate after the time.
    std::variant<std::monostate, xpc::Data, platform::Error> wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        signalled.wait_for(guard, limit, [&] { return filled; });
        return value;
    }
};

// One call of the service's sendRequest over a connection of its own.
std::variant<std::monostate, xpc::Data, platform::Error> callService(const std::string& envelope,
                                                                   std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<Outcome>();
    auto connection = xpc::Connection::toService(kServiceMachName);
    // This thread waits below, so the handlers run elsewhere.
    connection->setQueue(dispatch::Queue::serial("com.halvorn.corvane.runner.events.connection"));
    connection->setInvalidationHandler([outcome] {
        outcome->fill(platform::Error("com.halvorn.corvane.xpc", 4097, "The connection to CorvaneService ended."));
    });
    connection->setInterruptionHandler([outcome] {
        outcome->fill(platform::Error("com.halvorn.corvane.xpc", 4097, "The connection to CorvaneService was interrupted."));
    });
    connection->resume();
    connection->call(
        kSendRequestMethod, xpc::Data(envelope.begin(), envelope.end()),
        [outcome](xpc::Data reply) { outcome->fill(std::move(reply)); },
        [outcome](const platform::Error& error) { outcome->fill(error); });
    auto result = outcome->wait(limit);
    connection->invalidate();
    return result;
}

std::optional<std::string> runnerEventEnvelope(const std::string& vmID, const ServiceEvent& event) {
    try {
        return CorvaneProtocolCoder::encodeRequest(CorvaneRequest(requests::RunnerEvent{vmID, event}));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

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
asio::awaitable<bool> postOnEventsQueue(ServiceEvent event, std::chrono::milliseconds timeout) {
    co_return postAcknowledgedBlocking(event, timeout);
}
}  // namespace

dispatch::Queue runnerEventsQueue() {
    static const dispatch::Queue queue = dispatch::Queue::serial("com.halvorn.corvane.runner.events");
    return queue;
}

void sendServiceEventBlocking(const std::string& vmID, const ServiceEvent& event) {
    const auto envelope = runnerEventEnvelope(vmID, event);
    if (!envelope) return;
    (void)callService(*envelope, kServiceEventWait);
}

void queueServiceEvent(const std::string& vmID, ServiceEvent event) {
    runnerEventsQueue().post([vmID, event = std::move(event)] { sendServiceEventBlocking(vmID, event); });
}

asio::awaitable<bool> sendAcknowledged(ServiceEvent event, std::chrono::milliseconds timeout) {
    if (!event.vmID) co_return false;
    auto body = postOnEventsQueue(std::move(event), timeout);
    co_return co_await dispatch::runOn(runnerEventsQueue(), std::move(body));
}

void sendServiceRequest(const CorvaneRequest& request, std::string label) {
    std::string envelope;
    try {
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
        if (!bytes) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                "[Service] " + label + " failed (XPC error): no reply within 10 s.");
            return;
        }
        try {
            const auto response = CorvaneProtocolCoder::decode<CorvaneResponse>(std::string(bytes->begin(), bytes->end()));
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
