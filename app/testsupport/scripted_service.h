// A stand-in for the control service on its XPC name under the test's HOME:
// it records every request with its arguments and time-out, answers from a
// table by request kind (ok with no payload when the table has no entry),
// keeps subscribers and pushes events to them, and can be stopped and
// started again like a service that restarts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "platform/xpc/xpc.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/records/service_event.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app::testing {

class ScriptedService {
public:
    // What the service does with a request of one kind.
    struct Answer {
        enum class Action {
            reply,      // sends `bytes`
            silent,     // never answers (the reply is held until stop())
            drop,       // closes the connection without an answer
        };
        Action action = Action::reply;
        std::string bytes;

        static Answer response(const CorvaneResponse& response) { return {Action::reply, encodeResponse(response)}; }
        template <class Payload>
        static Answer payload(const Payload& value) { return response(CorvaneResponse::encoding(value)); }
        static Answer failure(std::string error) { return response(CorvaneResponse::failure(std::move(error))); }
        static Answer raw(std::string bytes) { return {Action::reply, std::move(bytes)}; }
        static Answer silence() { return {Action::silent, {}}; }
        static Answer closing() { return {Action::drop, {}}; }
    };

    // One request as it arrived.
    struct Received {
        std::string kind;  // the request's case name; "" when the envelope didn't read
        Json arguments;    // the case's value
        std::optional<double> timeout;
        Json envelope;
    };

    // Starts listening at once (start() again after stop()).
    ScriptedService();
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    void start();
    // Stops listening and closes every connection (subscribers see an
    // interruption or an invalidation), as a service that exits.
    void stop();

    // The answer for every later request of `kind`; a list answers the
    // requests in turn and repeats its last entry.
    void answer(const std::string& kind, Answer answer);
    void answerInTurn(const std::string& kind, std::vector<Answer> answers);
    // Called with each request before the table is consulted; an answer it
    // gives wins.
    void setResponder(std::function<std::optional<Answer>(const Received&)> responder);

    // The events replayed to each new subscriber after its subscription is
    // answered.
    void setReplay(std::vector<ServiceEvent> events);
    // Sends one event (or raw bytes) to every subscriber.
    void push(const ServiceEvent& event);
    void pushRaw(std::string bytes);

    // The requests answered with silence() so far are held in arrival
    // order; one of them is answered now (an out-of-order reply). False when
    // there is no such held request.
    std::size_t heldCount() const;
    bool answerHeld(std::size_t index, const Answer& answer);

    std::vector<Received> received() const;
    std::vector<Received> received(const std::string& kind) const;
    std::size_t subscriberCount() const;
    std::size_t subscriptionCount() const;  // subscriptions answered so far

    // Waits (real time) until `done` holds, re-checked whenever a request or
    // subscription arrives; false when `limit` passed first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::app::testing
