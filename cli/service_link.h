// The tool's line to CorvaneService: one XPC connection per request, as the
// application's requests go, and the event subscription that a command
// following a long request (create's progress) watches meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "protocol/records/service_event.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::cli {

// No reply came: the service isn't there or didn't answer in time. The text
// is the sentence for the user.
class ServiceUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kServiceNotRunningMessage =
    "CorvaneService isn't running; start it with `corvane service start` or open Corvane.";

// The service turned this program away: the tool is reaching the wrong
// service, or isn't the one it serves. Asking again doesn't help.
class ServiceRefused : public ServiceUnreachable {
public:
    using ServiceUnreachable::ServiceUnreachable;
};

// Its sentence.
inline constexpr std::string_view kServiceRefusedMessage =
    "CorvaneService refused this program's connection; run the corvane installed with Corvane "
    "(Corvane.app/Contents/Helpers/corvane), as the user who runs Corvane.";

// Sends one request and waits up to `limit` for its reply; throws
// ServiceUnreachable (ServiceRefused when turned away). `envelopeTimeout`
// is what the envelope asks of the service (none: its own default).
CorvaneResponse sendRequest(const CorvaneRequest& request, std::chrono::milliseconds limit = std::chrono::seconds(60),
                            std::optional<double> envelopeTimeout = std::nullopt);

// The payload of an ok reply; a failure's text (the service's sentence, as
// it is) as a CorvaneResponseError.
template <class Payload>
Payload requestPayload(const CorvaneRequest& request, std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::optional<double> envelopeTimeout = std::nullopt) {
    return sendRequest(request, limit, envelopeTimeout).template decodeResult<Payload>();
}

// The service's events while it lives: each event on the subscription's own
// thread. Ends (and stops calling) when destroyed.
class EventSubscription {
public:
    using Handler = std::function<void(const ServiceEvent&)>;
    static std::unique_ptr<EventSubscription> start(Handler handler);
    virtual ~EventSubscription() = default;
};

}  // namespace corvane::cli
