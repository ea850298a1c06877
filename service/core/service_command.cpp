#include "service/core/service_command.h"

#include <signal.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <variant>

#include "base/json_coding.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/control_server.h"
#include "service/core/launch_agent.h"
#include "service/core/service_error.h"
#include "service/core/xpc_control_endpoint.h"

namespace corvane::service {

namespace {

// The first outcome of one call; later ones are dropped.
struct Slot {
    std::mutex lock;
    std::condition_variable signalled;
    bool filled = false;
    std::variant<std::monostate, xpc::Data, platform::Error> outcome;

    void fill(std::variant<std::monostate, xpc::Data, platform::Error> value) {
        {
            std::lock_guard guard(lock);
            if (filled) return;
            filled = true;
            outcome = std::move(value);
        }
        signalled.notify_all();
    }
};

}  // namespace

CorvaneResponse sendServiceCommandRequest(const CorvaneRequest& request, std::chrono::milliseconds limit,
                                          std::optional<double> envelopeTimeout) {
    // The bytes first: a request that can't be encoded sends nothing.
    const std::string envelope = CorvaneProtocolCoder::encodeRequest(request, envelopeTimeout);

    auto slot = std::make_shared<Slot>();
    auto connection = xpc::Connection::toService(std::string(kControlServiceName));
    // The caller's thread waits below, so the handlers must not need it.
    connection->setQueue(dispatch::Queue::serial("com.halvorn.corvane.service.command"));
    connection->setInvalidationHandler(
        [slot] { slot->fill(ServiceError::socket("XPC connection invalidated.")); });
    connection->setInterruptionHandler(
        [slot] { slot->fill(ServiceError::socket("XPC connection interrupted.")); });
    connection->resume();
    connection->call(
        std::string(kSendRequestMethod), xpc::Data(envelope.begin(), envelope.end()),
        [slot](xpc::Data reply) { slot->fill(std::move(reply)); },
        [slot](const platform::Error& error) { slot->fill(error); });

    bool timedOut = false;
    std::variant<std::monostate, xpc::Data, platform::Error> outcome;
    {
        std::unique_lock guard(slot->lock);
        timedOut = !slot->signalled.wait_for(guard, limit, [&] { return slot->filled; });
        outcome = slot->outcome;
    }
    connection->invalidate();
    if (timedOut) throw ServiceError::socket("CorvaneService XPC request timed out.");
    if (auto* error = std::get_if<platform::Error>(&outcome)) throw *error;
    auto* bytes = std::get_if<xpc::Data>(&outcome);
    if (!bytes) throw ServiceError::socket("CorvaneService XPC request produced no response.");
    return decodeResponse(std::string(bytes->begin(), bytes->end()));
}

void printJSONObject(const Json& object, std::ostream& out) {
    try {
        if (object.is_object()) {
            out << writeJSON(object, JSONStyle::pretty) << '\n';
            return;
        }
    } catch (const std::exception&) {
    }
    out << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

std::string serviceUsageText() {
    return "CorvaneService - local Corvane control plane\n"
           "\n"
           "Usage:\n"
           "  CorvaneService serve\n"
           "  CorvaneService ping\n"
           "  CorvaneService status\n"
           "  CorvaneService install-agent\n"
           "  CorvaneService uninstall-agent\n"
           "  CorvaneService agent-status\n";
}

namespace {

// ping and status: the reply's payload when it is a JSON object, else {}.
void printReplyOf(const CorvaneRequest& request) {
    const CorvaneResponse response = sendServiceCommandRequest(request);
    Json object = Json::object();
    if (response.resultData) {
        try {
            Json parsed = parseJSON(response.resultData->data);
            if (parsed.is_object()) object = std::move(parsed);
        } catch (const std::exception&) {
        }
    }
    printJSONObject(object, std::cout);
}

int runMode(const std::string& mode, const std::vector<std::string>& arguments) {
    if (mode == "serve") {
        ::signal(SIGPIPE, SIG_IGN);
        static ControlServer* server = new ControlServer();  // lives as long as the process
        server->start();
    }
    if (mode == "ping") {
        printReplyOf(CorvaneRequest::make<RequestKind::ping>({}));
        return 0;
    }
    if (mode == "status") {
        printReplyOf(CorvaneRequest::make<RequestKind::status>({}));
        return 0;
    }
    if (mode == "install-agent") {
        registerLaunchAgent();
        std::cout << "LaunchAgent installed. CorvaneService will start at login.\n";
        return 0;
    }
    if (mode == "uninstall-agent") {
        unregisterLaunchAgent();
        std::cout << "LaunchAgent removed.\n";
        return 0;
    }
    if (mode == "agent-status") {
        std::cout << "LaunchAgent installed: " << (launchAgentIsInstalled() ? "true" : "false") << "\n"
                  << "Plist path: " << launchAgentPlistPath().string() << "\n";
        return 0;
    }
    if (mode == "self-test" || mode == "nvram-op") {
        // The self-tests and the NVRAM child come with their subsystems.
        (void)arguments;
        throw ServiceError::usage("The " + mode + " mode isn't part of this build of CorvaneService yet.");
    }
    if (mode == "help" || mode == "--help" || mode == "-h") {
        std::cout << serviceUsageText();
        return 0;
    }
    throw ServiceError::usage("Unknown command: " + mode);
}

}  // namespace

int serviceMain(const std::vector<std::string>& arguments) {
    if (!arguments.empty()) setProgramArgument(arguments.front());
    const std::string mode = arguments.size() > 1 ? arguments[1] : "serve";
    try {
        const int status = runMode(mode, arguments);
        std::cout.flush();
        return status;
    } catch (const std::exception& error) {
        std::cout.flush();
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        std::cerr << "CorvaneService: " << (platformError ? platformError->localizedDescription() : error.what())
                  << "\n";
        std::cerr.flush();
        return 1;
    }
}

}  // namespace corvane::service
