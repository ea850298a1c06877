/*
 * Carries the tool's requests to the service over XPC and listens for its events. A request gets
 * its own connection, blocks its caller until the reply or the limit, and has transport failures
 * and unreadable replies turned into exceptions whose text the user can read. A subscription keeps
 * one connection open and hands decoded events to its handler from a serial queue. Its state is
 * shared with the event callback, so that destroying the subscription can stop deliveries cleanly.
 */
#include "cli/service_link.h"

#include <mutex>

#include "base/json_coding.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::cli {

CorvaneResponse sendRequest(const CorvaneRequest& request, std::chrono::milliseconds limit,
                            std::optional<double> envelopeTimeout) {
    // Encoding stands outside the try blocks: an exception from it reaches the caller as it is,
    // not as ServiceUnreachable.
    const std::string envelope = CorvaneProtocolCoder::encodeRequest(request, envelopeTimeout);
    // This thread waits for the reply anyway, so it does the connection's
    // work itself.
    auto connection = xpc::Connection::toService(std::string(kControlServiceName));
    xpc::Data reply;
    bool answered = false;
    try {
        answered = connection->callSynchronously(std::string(kSendRequestMethod),
                                                 xpc::Data(envelope.begin(), envelope.end()), limit, reply);
    } catch (const platform::Error& error) {
        // ServiceRefused derives from ServiceUnreachable, so a caller that tells them apart must
        // catch it first.
        if (xpc::isRefusal(error)) throw ServiceRefused(std::string(kServiceRefusedMessage));
        if (error.is(xpc::XPCErrorCode::connectionInvalid)) throw ServiceUnreachable(std::string(kServiceNotRunningMessage));
        if (error.is(xpc::XPCErrorCode::connectionInterrupted))
            throw ServiceUnreachable("CorvaneService ended before it answered; run the command again, or "
                                     "`corvane logs --service` to see why.");
        throw ServiceUnreachable("CorvaneService couldn't be asked: " + error.localizedDescription());
    }
    // Running out of time comes back as false, not as an exception, and would otherwise leave an
    // empty reply to decode.
    if (!answered)
        throw ServiceUnreachable("CorvaneService didn't answer in time; run `corvane service status` to see whether it is busy.");
    try {
        return decodeResponse(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    } catch (const std::exception&) {
        throw ServiceUnreachable("CorvaneService's answer isn't one this tool reads; update Corvane so its parts match.");
    }
}

namespace {

class XPCEventSubscription final : public EventSubscription {
public:
    explicit XPCEventSubscription(Handler handler) : state_(std::make_shared<State>()) {
        state_->handler = std::move(handler);
        connection_ = xpc::Connection::toService(std::string(kControlServiceName));
        connection_->setQueue(dispatch::Queue::serial("com.halvorn.corvane.cli.events"));
        xpc::Interface listener;
        // The callback holds the state weakly: an event that arrives after the subscription is
        // gone finds nothing to lock and returns.
        std::weak_ptr<State> weak = state_;
        listener.addOneWay(std::string(kDidReceiveEventMethod), [weak](xpc::Data data) {
            const auto state = weak.lock();
            if (!state) return;
            std::optional<ServiceEvent> event;
            try {
                event = decodeJSON<ServiceEvent>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            } catch (const std::exception&) {
                return;
            }
            // The handler runs under the lock, so it must not destroy its own subscription: the
            // destructor takes the same lock and would wait for itself. Decoding comes before the
            // lock, and an undecodable event is skipped.
            std::lock_guard guard(state->lock);
            if (!state->ended) state->handler(*event);
        });
        // The interface goes in before resume and the subscribe call, so the first event already
        // has a receiver. Reply and error of that call are ignored; a failed subscription shows as
        // silence, not as an exception.
        connection_->setExportedInterface(std::move(listener));
        connection_->resume();
        connection_->call(std::string(kSubscribeMethod), {}, [](xpc::Data) {}, [](const platform::Error&) {});
    }
    ~XPCEventSubscription() override {
        {
            // Waits for a handler in progress; once ended is set, no further call starts, and what
            // the handler refers to may go. The lock is released before invalidate, so an event
            // waiting for it can return.
            std::lock_guard guard(state_->lock);
            state_->ended = true;
        }
        connection_->invalidate();
    }

private:
    // Shared ownership keeps the mutex alive for a callback that has already locked its weak
    // pointer while the subscription is being destroyed.
    struct State {
        std::mutex lock;
        bool ended = false;
        Handler handler;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<xpc::Connection> connection_;
};

}  // namespace

// The handler may be called before this returns, so whatever it uses must be ready beforehand.
std::unique_ptr<EventSubscription> EventSubscription::start(Handler handler) {
    return std::make_unique<XPCEventSubscription>(std::move(handler));
}

}  // namespace corvane::cli
