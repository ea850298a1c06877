/*
 * Lets one instance own a per-user service name and passes later launches' paths to it. claim
 * tries to serve the name and, if that fails, calls handOver, which sends the paths as a JSON
 * array. On the serving side readHandedPaths decodes them, and the open handler runs on the main
 * queue.
 */
#include "app/shell/single_instance.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"

namespace corvane::app {

using namespace std::chrono_literals;

bool SingleInstance::handOver(const std::vector<std::string>& paths) {
    const std::string bytes = Json(paths).dump();
    try {
        auto connection = xpc::Connection::toService(kServiceName);
        // Blocks the caller for up to five seconds. Only whether a reply came matters; its content
        // is ignored.
        return connection->callSynchronously(kOpenMethod, xpc::Data(bytes.begin(), bytes.end()), 5000ms).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> SingleInstance::readHandedPaths(std::string_view argument) {
    // Declared outside the try, so unreadable input yields an empty list rather than an exception.
    std::vector<std::string> handed;
    try {
        const Json list = parseJSON(std::string(argument));
        if (list.is_array())
            for (const auto& item : list)
                if (item.is_string()) handed.push_back(item.get<std::string>());
    } catch (const std::exception&) {
    }
    return handed;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::vector<std::string>& paths, OpenHandler open) {
    auto listener = xpc::Listener::forService(kServiceName);
    // Queue and delegate are set before resume, so the first connection already meets the user
    // check and the handler.
    listener->setQueue(dispatch::Queue::serial("single instance"));
    listener->setDelegate([open](const std::shared_ptr<xpc::Connection>& connection) {
        const auto peer = connection->peer();
        // A peer whose identity can't be read is refused, like one of another user.
        if (!peer || peer->uid != ::geteuid()) return false;
        xpc::Interface interface;
        interface.addCall(kOpenMethod, [open](xpc::Data argument, xpc::Reply reply) {
            std::vector<std::string> handed = readHandedPaths(
                std::string_view(reinterpret_cast<const char*>(argument.data()), argument.size()));
            // Replying before the handler runs frees the waiting launch without making it wait for
            // the bundles to open.
            reply.sendText("[]");
            if (open) dispatch::Queue::main().post([open, handed = std::move(handed)] { open(handed); });
        });
        connection->setExportedInterface(std::move(interface));
        return true;
    });
    try {
        listener->resume();
    } catch (const platform::Error&) {
        // Null tells the caller that another instance took the paths.
        if (handOver(paths)) return nullptr;
        // Nobody took the hand-over: the instance that served the name was
        // ending. Its socket is left to nobody now, so this launch is the
        // first one, rather than ending without a window.
        try {
            listener->resume();
        } catch (const platform::Error&) {
            return nullptr;
        }
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener)));
}

SingleInstance::~SingleInstance() {
    if (listener_) listener_->invalidate();
}

}  // namespace corvane::app
