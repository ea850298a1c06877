// Test fixture: a stand-in for the control service on its XPC name, which
// answers every sendRequest ok (or never, when silent) and keeps the states
// of the runner events it received, in arrival order.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/corvane_response.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::runner::testing {

// The event of a runnerEvent envelope, wherever the envelope keeps it.
inline std::optional<Json> findEvent(const Json& json) {
    if (json.is_object()) {
        if (const auto it = json.find("event"); it != json.end() && it->is_object()) return *it;
        for (const auto& item : json.items())
            if (auto found = findEvent(item.value())) return found;
    }
    return std::nullopt;
}

// One control command over a fresh connection to a runner's control
// socket, as the service sends it: the reply, or null when nothing listens
// or nothing comes back.
inline Json controlCommand(const std::filesystem::path& socket, const std::string& name,
                           const std::vector<std::string>& arguments = {}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    Json envelope = Json::object();
    envelope["command"] = name;
    envelope["arguments"] = arguments;
    const std::string request = writeJSON(envelope);
    (void)!::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.empty() ? Json(nullptr) : parseJSON(reply);
}

// Stands in for the control service: answers every sendRequest ok (or
// never, when `silent`) and keeps the events' states in arrival order.
class FakeService {
public:
    explicit FakeService(bool silent = false) : state_(std::make_shared<State>()) {
        state_->silent = silent;
        xpc::Interface interface;
        // Connections accepted before the end may still deliver calls: they
        // reach the shared state, never the ended fixture.
        auto state = state_;
        interface.addCall("sendRequest", [state](xpc::Data data, xpc::Reply reply) {
            const Json envelope = parseJSON(std::string(data.begin(), data.end()));
            const auto event = findEvent(envelope);
            {
                std::lock_guard guard(state->lock);
                state->envelopes.push_back(envelope);
                if (event) {
                    state->states.push_back(event->value("kind", "") + ":" + event->value("state", ""));
                    if (state->onEvent) state->onEvent(state->states.back());
                    state->details.push_back(event->value("detail", ""));
                }
                if (state->silent) {
                    state->held.push_back(reply);
                    return;
                }
            }
            CorvaneResponse response;
            response.ok = true;
            const std::string bytes = CorvaneProtocolCoder::encode(response);
            reply(xpc::Data(bytes.begin(), bytes.end()));
        });
        listener_ = xpc::Listener::forService("com.halvorn.corvane.service");
        listener_->setQueue(dispatch::Queue::serial("fake service"));
        listener_->setDelegate([interface](const std::shared_ptr<xpc::Connection>& connection) {
            connection->setExportedInterface(interface);
            return true;
        });
        listener_->resume();
    }
    ~FakeService() {
        listener_->invalidate();
        // Unanswered replies go unsent; they must not keep their connections.
        std::lock_guard guard(state_->lock);
        state_->held.clear();
    }
    // Called on the service's queue with each event's "kind:state" as it
    // arrives, before it is answered: what the runner had done by then.
    void onEvent(std::function<void(const std::string&)> hook) {
        std::lock_guard guard(state_->lock);
        state_->onEvent = std::move(hook);
    }
    std::vector<std::string> states() {
        std::lock_guard guard(state_->lock);
        return state_->states;
    }
    // Every request envelope received, in arrival order.
    std::vector<Json> envelopes() {
        std::lock_guard guard(state_->lock);
        return state_->envelopes;
    }
    // The arguments of every request of `kind` received, in arrival order.
    std::vector<Json> received(const std::string& kind) {
        std::vector<Json> found;
        for (const Json& envelope : envelopes()) {
            const auto request = envelope.find("request");
            if (request == envelope.end() || !request->is_object()) continue;
            if (const auto it = request->find(kind); it != request->end()) found.push_back(*it);
        }
        return found;
    }
    // The `detail` texts of the events, in the same order.
    std::vector<std::string> details() {
        std::lock_guard guard(state_->lock);
        return state_->details;
    }

private:
    struct State {
        std::mutex lock;
        bool silent = false;
        std::function<void(const std::string&)> onEvent;
        std::vector<std::string> states;
        std::vector<std::string> details;
        std::vector<Json> envelopes;
        std::vector<xpc::Reply> held;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<xpc::Listener> listener_;
};


}  // namespace corvane::runner::testing
