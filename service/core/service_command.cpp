#include "service/core/service_command.h"

#include <malloc.h>
#include <signal.h>

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json_coding.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/control_server.h"
#include "service/core/launch_agent.h"
#include "service/core/service_error.h"
#include "service/core/xpc_control_endpoint.h"

namespace corvane::service {

CorvaneResponse sendServiceCommandRequest(const CorvaneRequest& request, std::chrono::milliseconds limit,
                                          std::optional<double> envelopeTimeout) {
    // The bytes first: a request that can't be encoded sends nothing.
    const std::string envelope = CorvaneProtocolCoder::encodeRequest(request, envelopeTimeout);

    // The caller's thread waits for the reply anyway, so it does the
    // connection's work itself: no other thread is woken for it, and the
    // connection needs no handlers (its outcome is the call's).
    auto connection = xpc::Connection::toService(std::string(kControlServiceName));
    // The thread's reply buffer, kept from one request to the next: a reply
    // of megabytes (a large library's) is then read into memory already
    // mapped instead of pages the system has to find and clear for each
    // request. Its payload is decoded from it once, into the response.
    thread_local xpc::Data tReplyBuffer;
    xpc::Data& reply = tReplyBuffer;
    bool answered = false;
    try {
        answered = connection->callSynchronously(std::string(kSendRequestMethod),
                                                 xpc::Data(envelope.begin(), envelope.end()), limit, reply);
    } catch (const platform::Error& error) {
        // A service that can't be reached ends the connection before the call
        // is made, so the invalidation handler would be first to answer; a
        // call under way learns its failure (an interruption included) first.
        if (error.is(xpc::XPCErrorCode::connectionInvalid)) throw ServiceError::socket("XPC connection invalidated.");
        throw;
    }
    if (!answered) throw ServiceError::socket("CorvaneService XPC request timed out.");
    return decodeResponse(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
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

ServiceCommand parseServiceCommand(const std::vector<std::string>& arguments) {
    ServiceCommand command;
    if (arguments.size() < 2) return command;
    command.word = arguments[1];
    command.rest.assign(arguments.begin() + 2, arguments.end());
    static const std::pair<std::string_view, ServiceMode> kModes[] = {
        {"serve", ServiceMode::serve},
        {"ping", ServiceMode::ping},
        {"status", ServiceMode::status},
        {"install-agent", ServiceMode::installAgent},
        {"uninstall-agent", ServiceMode::uninstallAgent},
        {"agent-status", ServiceMode::agentStatus},
        {"self-test", ServiceMode::selfTest},
        {"nvram-op", ServiceMode::nvramOp},
        {"help", ServiceMode::help},
        {"--help", ServiceMode::help},
        {"-h", ServiceMode::help},
    };
    command.mode = ServiceMode::unknown;
    for (const auto& [word, mode] : kModes)
        if (command.word == word) command.mode = mode;
    return command;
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

int runMode(const ServiceCommand& command, const std::function<ControlServerSeams()>& serveSeams) {
    const std::string& mode = command.word;
    if (command.mode == ServiceMode::serve) {
        ::signal(SIGPIPE, SIG_IGN);
        // Lives as long as the process.
        static ControlServer* server = new ControlServer(serveSeams ? serveSeams() : ControlServerSeams::standard());
        server->start();
    }
    if (command.mode == ServiceMode::ping) {
        printReplyOf(CorvaneRequest::make<RequestKind::ping>({}));
        return 0;
    }
    if (command.mode == ServiceMode::status) {
        printReplyOf(CorvaneRequest::make<RequestKind::status>({}));
        return 0;
    }
    if (command.mode == ServiceMode::installAgent) {
        registerLaunchAgent();
        std::cout << "LaunchAgent installed. CorvaneService will start at login.\n";
        return 0;
    }
    if (command.mode == ServiceMode::uninstallAgent) {
        unregisterLaunchAgent();
        std::cout << "LaunchAgent removed.\n";
        return 0;
    }
    if (command.mode == ServiceMode::agentStatus) {
        std::cout << "LaunchAgent installed: " << (launchAgentIsInstalled() ? "true" : "false") << "\n"
                  << "Plist path: " << launchAgentPlistPath().string() << "\n";
        return 0;
    }
    if (command.mode == ServiceMode::selfTest || command.mode == ServiceMode::nvramOp) {
        // The self-tests and the NVRAM child come with their subsystems.
        throw ServiceError::usage("The " + mode + " mode isn't part of this build of CorvaneService yet.");
    }
    if (command.mode == ServiceMode::help) {
        std::cout << serviceUsageText();
        return 0;
    }
    throw ServiceError::usage("Unknown command: " + mode);
}

}  // namespace

void configureAllocatorForLargeMessages() {
    // The largest threshold the allocator takes (half its 64 MiB heap): a
    // reply's buffers are below it even for 10,000 VMs, so none is mapped
    // on its own. Freed memory stays until a few large replies' worth lies
    // unused at the top of a heap.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

int serviceMain(const std::vector<std::string>& arguments, const std::function<ControlServerSeams()>& serveSeams) {
    if (!arguments.empty()) setProgramArgument(arguments.front());
    const ServiceCommand command = parseServiceCommand(arguments);
    try {
        const int status = runMode(command, serveSeams);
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
