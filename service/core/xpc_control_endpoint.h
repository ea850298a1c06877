// The only door through which requests reach the service: the listener of
// "com.halvorn.corvane.service". It accepts only peers of this user that
// carry the maker's team and one of the product's signing identifiers, tells
// from the peer's executable which kind of client sent a request, runs each
// request as a task of its own with that origin bound, replies exactly once,
// and feeds events to the subscribers (through EventFanout).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/security/security.h"
#include "platform/xpc/xpc.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/event_fanout.h"
#include "service/core/shared_replies.h"

namespace corvane::service {

// The maker's team identifier, the one value every deliverable is signed with.
std::string_view makerTeamIdentifier();

// The signing identifiers of the product's programs that may talk to the service.
const std::vector<std::string>& controlClientIdentifiers();

// "anchor apple generic and certificate leaf[subject.OU] = \"<team>\" and
// (identifier \"com.halvorn.corvane\" or ... )", pinned on accepted connections.
const std::string& controlClientRequirement();

// What serves the requests the endpoint decodes.
class ControlRequestHandler {
public:
    virtual ~ControlRequestHandler() = default;
    // Never throws: every outcome is a response.
    virtual asio::awaitable<CorvaneResponse> handleRequest(CorvaneRequest request,
                                                           std::optional<double> timeout) = 0;
    // One "vmStateChanged" event per VM, for a new subscriber.
    virtual std::vector<ServiceEvent> currentVMStateEvents() = 0;
};

class XPCControlEndpoint : public std::enable_shared_from_this<XPCControlEndpoint> {
public:
    // Creates the endpoint, resumes its listener and logs "XPC listener
    // resumed for com.halvorn.corvane.service.". The handler must outlive it.
    // Throws platform::Error when another process serves the name.
    static std::shared_ptr<XPCControlEndpoint> start(ControlRequestHandler& handler);
    ~XPCControlEndpoint();

    const std::string& serviceName() const { return serviceName_; }
    EventFanout& events() { return *events_; }

    // Stamps and sends an event to every subscriber.
    void publish(ServiceEvent event);

    // Stops listening (tests end one endpoint before starting the next).
    void stop();

    // ----- Peer checks and origins (pure queries of the system) -----

    // gui, cli, runner or unknown from the last component of the pid's
    // executable path (links resolved), compared exactly.
    static TaskOrigin clientOrigin(pid_t pid);
    static TaskOrigin originForExecutable(const std::filesystem::path& executable);
    static std::optional<security::SigningInformation> signingInformation(pid_t pid);
    // The maker's team and one of the listed identifiers.
    static bool clientHasTeamSignature(pid_t pid);
    // The service's own process carries the maker's team.
    static bool serviceIsTeamSigned();

    // The whole decision about a new connection, configuring it when accepted.
    bool validateClient(const std::shared_ptr<xpc::Connection>& connection);

    // One request's bytes in, the reply's bytes out (empty when even the
    // response can't be encoded). Binds the origin while the handler runs.
    asio::awaitable<std::string> handleRequestData(std::string bytes, TaskOrigin origin);

private:
    explicit XPCControlEndpoint(ControlRequestHandler& handler);
    // handleRequestData's work, with a shared reply's text left shared.
    asio::awaitable<ReplyText> answerRequest(std::string bytes, TaskOrigin origin);
    // Who sends a connection's requests, as read when it was accepted.
    struct RequestPeer {
        TaskOrigin origin;
        pid_t pid;
    };
    void beginRequest(xpc::Data data, xpc::Reply reply, const dispatch::Queue& queue, RequestPeer requester);
    void subscribe(xpc::Reply reply);

    ControlRequestHandler& handler_;
    std::string serviceName_{kControlServiceName};
    std::shared_ptr<xpc::Listener> listener_;
    std::unique_ptr<EventFanout> events_;
    // Whether this service is team-signed, and so pins the requirement on its
    // connections: read at the first connection, as the running program
    // stays what it is (0 unknown, 1 no, 2 yes).
    std::atomic<int> teamSigned_{0};
};

}  // namespace corvane::service
