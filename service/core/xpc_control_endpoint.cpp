#include "service/core/xpc_control_endpoint.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/process_info.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/request_origin.h"
#include "service/core/request_peer.h"
#include "service/core/request_table.h"
#include "service/core/rotating_file_log.h"
#include "service/core/shared_replies.h"

#ifndef CORVANE_TEAM_IDENTIFIER
#define CORVANE_TEAM_IDENTIFIER "T7QKDM4RZP"
#endif

namespace corvane::service {

namespace fs = std::filesystem;

std::string_view makerTeamIdentifier() { return CORVANE_TEAM_IDENTIFIER; }

const std::vector<std::string>& controlClientIdentifiers() {
    static const std::vector<std::string> identifiers{"com.halvorn.corvane", "corvane", "com.halvorn.corvane.cli",
                                                      "com.halvorn.corvane.runner", "com.halvorn.corvane.service"};
    return identifiers;
}

const std::string& controlClientRequirement() {
    static const std::string text = [] {
        std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"";
        requirement += makerTeamIdentifier();
        requirement += "\" and (";
        bool first = true;
        for (const std::string& identifier : controlClientIdentifiers()) {
            if (!first) requirement += " or ";
            first = false;
            requirement += "identifier \"" + identifier + "\"";
        }
        return requirement + ")";
    }();
    return text;
}

namespace {

// A connection that may subscribe to events. It holds its connection weakly:
// the connection's exported interface holds the subscriber.
class XPCEventSubscriber final : public EventSubscriber {
public:
    XPCEventSubscriber(std::weak_ptr<xpc::Connection> connection, long pid)
        : connection_(std::move(connection)), pid_(pid) {}

    long processID() const override { return pid_; }

    bool sendEvent(const std::string& json) override {
        const auto connection = connection_.lock();
        if (!connection || connection->isInvalidated()) return false;
        connection->send(std::string(kDidReceiveEventMethod), xpc::Data(json.begin(), json.end()));
        return true;
    }

private:
    std::weak_ptr<xpc::Connection> connection_;
    long pid_;
};

std::uint64_t millisecondsSince1970() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

XPCControlEndpoint::XPCControlEndpoint(ControlRequestHandler& handler) : handler_(handler) {}

XPCControlEndpoint::~XPCControlEndpoint() { stop(); }

std::shared_ptr<XPCControlEndpoint> XPCControlEndpoint::start(ControlRequestHandler& handler) {
    std::shared_ptr<XPCControlEndpoint> endpoint(new XPCControlEndpoint(handler));
    ControlRequestHandler* server = &handler;
    endpoint->events_ = std::make_unique<EventFanout>(
        millisecondsSince1970(), [server] { return server->currentVMStateEvents(); },
        [](const std::string& line) { logService(line); });
    endpoint->listener_ = xpc::Listener::forService(endpoint->serviceName_);
    // The listener and its connections serve sockets: on the socket queues'
    // pool, whose one calm thread accepts, reads, runs a request's task and
    // sends its reply without handing any of it to another thread.
    endpoint->listener_->setQueue(dispatch::Queue::socketSerial("com.halvorn.corvane.service.xpc"));
    std::weak_ptr<XPCControlEndpoint> weak = endpoint;
    endpoint->listener_->setDelegate([weak](const std::shared_ptr<xpc::Connection>& connection) {
        const auto self = weak.lock();
        return self && self->validateClient(connection);
    });
    endpoint->listener_->resume();
    logService("XPC listener resumed for " + endpoint->serviceName_ + ".");
    return endpoint;
}

void XPCControlEndpoint::stop() {
    if (listener_) listener_->invalidate();
}

void XPCControlEndpoint::publish(ServiceEvent event) { events_->publish(std::move(event)); }

// ----- Peers ---------------------------------------------------------------------

namespace {

TaskOrigin originForExecutableName(const std::string& name) {
    if (name == "corvane" || name == "tarn") return TaskOrigin::cli;
    if (name == "CorvaneVMRunner") return TaskOrigin::runner;
    if (name == "Corvane") return TaskOrigin::gui;
    return TaskOrigin::unknown;
}

}  // namespace

TaskOrigin XPCControlEndpoint::originForExecutable(const fs::path& executable) {
    const fs::path resolved = platform::resolvingSymlinks(executable).value_or(executable);
    return originForExecutableName(resolved.filename().string());
}

TaskOrigin XPCControlEndpoint::clientOrigin(pid_t pid) {
    // The process table names the executable with its links already
    // resolved, so every request is spared walking the path again.
    const auto path = platform::processExecutablePath(pid);
    if (!path || path->empty()) return TaskOrigin::unknown;
    return originForExecutableName(path->filename().string());
}

std::optional<security::SigningInformation> XPCControlEndpoint::signingInformation(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return security::signingInformation(pid);
}

namespace {

// The command-line tool is one program under two names, and a bare tool is
// signed with the name it has: run as `tarn` (a copy or a hard link, which
// the kernel doesn't resolve to `corvane`), it is the tool all the same.
constexpr std::string_view kToolOtherName = "tarn";

bool hasTeamSignature(const security::SigningInformation* information) {
    if (!information || information->teamIdentifier != makerTeamIdentifier()) return false;
    if (information->identifier == kToolOtherName) return true;
    const auto& identifiers = controlClientIdentifiers();
    return std::find(identifiers.begin(), identifiers.end(), information->identifier) != identifiers.end();
}

// The requirement pinned on the tool's connection under its other name: the
// team, and that name, so the peer stays the tool on every message.
const security::Requirement& toolOtherNameRequirement() {
    static const security::Requirement requirement = security::Requirement::compile(
        "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(makerTeamIdentifier()) +
        "\" and identifier \"" + std::string(kToolOtherName) + "\"");
    return requirement;
}

}  // namespace

bool XPCControlEndpoint::clientHasTeamSignature(pid_t pid) {
    const auto information = signingInformation(pid);
    return hasTeamSignature(information ? &*information : nullptr);
}

bool XPCControlEndpoint::serviceIsTeamSigned() {
    const auto information = signingInformation(::getpid());
    return information && information->teamIdentifier == makerTeamIdentifier();
}

bool XPCControlEndpoint::validateClient(const std::shared_ptr<xpc::Connection>& connection) {
    const auto peer = connection->peer();
    const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
    const pid_t pid = peer ? peer->pid : 0;
    // The peer's identity is read once for the connection: its signature
    // decides whether it is served, and its executable (the path the kernel
    // gives for the pid, links resolved) names the origin of every request it
    // makes. Its socket is close-on-exec, so a peer that becomes another
    // program loses the connection; a pinned requirement still checks the
    // peer anew on every message.
    // The service never changes its user: asked once, not per connection.
    static const uid_t serviceUser = ::getuid();
    const bool sameUser = peer && uid == serviceUser;
    // Read as remembered for the peer's executable, not copied: the checks
    // behind it are the same.
    const auto information =
        sameUser && pid > 0 ? security::sharedSigningInformation(pid) : nullptr;
    if (!sameUser || !hasTeamSignature(information.get())) {
        logService("Rejected XPC client pid=" + std::to_string(pid) + " uid=" + std::to_string(uid) + ".");
        return false;
    }
    int teamSigned = teamSigned_.load();
    if (teamSigned == 0) {
        teamSigned = serviceIsTeamSigned() ? 2 : 1;
        teamSigned_.store(teamSigned);
    }
    if (teamSigned == 2) {
        // The same for every connection: compiled once.
        static const security::Requirement requirement = security::Requirement::compile(controlClientRequirement());
        connection->setCodeSigningRequirement(information->identifier == kToolOtherName ? toolOtherNameRequirement()
                                                                                          : requirement);
    }

    const auto subscriber = std::make_shared<XPCEventSubscriber>(connection, pid);
    std::weak_ptr<XPCControlEndpoint> weak = weak_from_this();
    // Each connection has a queue of its own, and its requests' tasks run on
    // it: connections proceed side by side, and a request's start and its
    // reply need no hop to another thread. A request that blocks or computes
    // for long holds that pool's thread only until the pool adds another.
    const dispatch::Queue queue = dispatch::Queue::socketSerial("com.halvorn.corvane.service.connection");
    connection->setQueue(queue);
    xpc::Interface interface;
    const RequestPeer requester{originForExecutableName(information->executable.filename().string()), pid};
    interface.addCall(std::string(kSendRequestMethod), [weak, queue, requester](xpc::Data data, xpc::Reply reply) {
        if (const auto self = weak.lock()) self->beginRequest(std::move(data), std::move(reply), queue, requester);
    });
    interface.addCall(std::string(kSubscribeMethod), [weak, subscriber](xpc::Data, xpc::Reply reply) {
        const auto self = weak.lock();
        if (!self) return;
        self->events_->addSubscriber(subscriber, [reply] { reply.send({}); });
    });
    connection->setExportedInterface(std::move(interface));
    connection->setInvalidationHandler([weak, subscriber] {
        if (const auto self = weak.lock()) self->events_->removeSubscriber(subscriber.get());
    });
    return true;
}

// ----- Requests ------------------------------------------------------------------

void XPCControlEndpoint::beginRequest(xpc::Data data, xpc::Reply reply, const dispatch::Queue& queue,
                                      RequestPeer requester) {
    const TaskOrigin origin = requester.origin;
    const pid_t peerPID = requester.pid;
    std::string bytes(data.begin(), data.end());
    // The task owns the reply until the request is finished; the endpoint is
    // kept alive by it, so a request whose peer went away still ends and
    // still replies once.
    // The peer's pid goes with the task, so that a runner's report can be
    // checked against the runner that serves the VM it names.
    // Bound in the body's own frame: a coroutine less per request.
    auto body = [](std::shared_ptr<XPCControlEndpoint> self, std::string bytes, TaskOrigin origin, pid_t peerPID,
                   xpc::Reply reply) -> asio::awaitable<void> {
        const auto boundPeer = currentTaskPeerPID.bind(peerPID > 0 ? std::optional<pid_t>(peerPID) : std::nullopt);
        auto handling = self->answerRequest(std::move(bytes), origin);
        ReplyText answer = co_await std::move(handling);
        if (answer.shared) reply.sendShared(std::move(answer.shared));
        else reply.sendText(std::move(answer.own));
    };
    dispatch::spawnDetached(queue, body(shared_from_this(), std::move(bytes), origin, peerPID, std::move(reply)));
}

asio::awaitable<std::string> XPCControlEndpoint::handleRequestData(std::string bytes, TaskOrigin origin) {
    auto answering = answerRequest(std::move(bytes), origin);
    ReplyText answer = co_await std::move(answering);
    co_return answer.shared ? answer.shared->bytes() : std::move(answer.own);
}

asio::awaitable<ReplyText> XPCControlEndpoint::answerRequest(std::string bytes, TaskOrigin origin) {
    std::optional<CorvaneProtocolCoder::DecodedRequest> decoded;
    std::string refusal;
    try {
        decoded = CorvaneProtocolCoder::decodeRequest(bytes);
    } catch (const std::exception& error) {
        refusal = CorvaneProtocolCoder::describeUndecodableRequest(bytes, error);
    }
    if (!decoded) {
        logService("Rejected undecodable XPC request (" + std::to_string(bytes.size()) + " bytes): " + refusal);
        co_return ReplyText{encodeResponse(CorvaneResponse::failure(refusal)), nullptr};
    }

    const std::string kind(decoded->request.caseName());
    const bool quiet = isQuietRequestKind(kind);
    const auto started = dispatch::now();
    if (!quiet) logService("→ " + kind);
    CorvaneResponse response;
    // A reply shared with other requests is sent from its one wire text.
    SharedReplyRecord shared;
    {
        const auto boundOrigin = currentTaskOrigin.bind(origin);
        const auto boundRecord = currentSharedReplyRecord.bind(
            repliesMayBeShared(decoded->request.kind()) ? std::optional<SharedReplyRecord*>(&shared) : std::nullopt);
        auto handling = handler_.handleRequest(std::move(decoded->request), decoded->timeout);
        response = co_await std::move(handling);
    }

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(dispatch::now() - started).count();
    if (!response.ok)
        logService("← " + kind + " FAILED after " + std::to_string(elapsed) +
                   "ms: " + response.error.value_or("no message"));
    else if (!quiet || elapsed >= 2000)
        logService("← " + kind + " ok in " + std::to_string(elapsed) + "ms");
    co_return encodeReply(response, shared);
}

}  // namespace corvane::service
