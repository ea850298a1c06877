/*
 * Stands in for a privileged XPC service: it listens under that service's name, records the calls
 * it gets and answers with JSON set beforehand. The callbacks share one State with the object and
 * hold it weakly, so calls that arrive after its end are dropped. Answers and delays have to be
 * set before the call they are meant for.
 */
#include "app/testsupport/fake_admin_helper.h"

#include <utility>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace corvane::app::testing {

// lock guards the other fields. stopped goes from false to true once and stays there.
struct FakeAdminHelper::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<std::string, Json> answers;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::vector<Received> received;
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    bool stopped = false;
};

namespace {

// Only these selectors are exported; an answer stored under another name is never used.
constexpr const char* kSelectors[] = {
    "helperVersionWithReply:",        "applyFirewallWithPolicyData:withReply:",  "removeFirewallWithReply:",
    "firewallReportWithReply:",       "createVLANWithName:tag:parentBSD:withReply:",
    "deleteVLANWithBsdName:withReply:", "installCLISymlinkWithReply:",        "removeCLISymlinkWithReply:",
    "setCorvaneResolverWithEnabled:withReply:", "shutdownForUpgradeWithReply:",
    "setBridgedInterfacesWithNames:withReply:",
};

}  // namespace

FakeAdminHelper::FakeAdminHelper() : state_(std::make_shared<State>()) {
    listener_ = xpc::Listener::forService("com.halvorn.corvane.adminhelper", xpc::ServiceScope::privileged);
    listener_->setQueue(dispatch::Queue::serial("fake admin helper"));
    // Holding the State strongly in the callbacks would make a cycle, since it keeps the
    // connections whose interfaces hold them.
    std::weak_ptr<State> weak = state_;
    listener_->setDelegate([weak](const std::shared_ptr<xpc::Connection>& connection) {
        auto state = weak.lock();
        if (!state) return false;
        xpc::Interface interface;
        for (const char* selector : kSelectors) {
            interface.addCall(selector, [weak, name = std::string(selector)](xpc::Data argument, xpc::Reply reply) {
                auto state = weak.lock();
                if (!state) return;
                Json arguments;
                try {
                    arguments = parseJSON(std::string(argument.begin(), argument.end()));
                } catch (const std::exception&) {
                }
                // Without a set answer the reply is an empty array. Input that does not parse is
                // still recorded, with arguments left at its default.
                Json answer = Json::array();
                std::chrono::milliseconds wait{0};
                {
                    std::lock_guard guard(state->lock);
                    state->received.push_back({name, arguments});
                    if (auto found = state->answers.find(name); found != state->answers.end()) answer = found->second;
                    if (auto found = state->delays.find(name); found != state->delays.end()) wait = found->second;
                }
                state->changed.notify_all();
                const std::string bytes = answer.dump();
                auto send = [weak, reply, bytes]() mutable {
                    // A delay may run out after stop(), so the state is checked again and the
                    // reply is then left unsent.
                    auto state = weak.lock();
                    if (!state) return;
                    {
                        std::lock_guard guard(state->lock);
                        if (state->stopped) return;
                    }
                    reply.send(xpc::Data(bytes.begin(), bytes.end()));
                };
                // A delayed reply leaves from the global queue, so a later call without delay can
                // be answered first.
                if (wait.count() == 0) send();
                else dispatch::asyncAfter(dispatch::Queue::global(), wait, std::move(send));
            });
        }
        connection->setExportedInterface(std::move(interface));
        std::lock_guard guard(state->lock);
        state->connections.push_back(connection);
        return true;
    });
    listener_->resume();
}

FakeAdminHelper::~FakeAdminHelper() { stop(); }

void FakeAdminHelper::answer(const std::string& selector, Json reply) {
    std::lock_guard guard(state_->lock);
    state_->answers[selector] = std::move(reply);
}

void FakeAdminHelper::delay(const std::string& selector, std::chrono::milliseconds delay) {
    std::lock_guard guard(state_->lock);
    state_->delays[selector] = delay;
}

void FakeAdminHelper::stop() {
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopped) return;
        state_->stopped = true;
        // Moved out so that the connections are invalidated without the lock; a callback that
        // takes it could otherwise block.
        connections = std::move(state_->connections);
    }
    listener_->invalidate();
    for (auto& connection : connections) connection->invalidate();
}

std::vector<FakeAdminHelper::Received> FakeAdminHelper::received() const {
    std::lock_guard guard(state_->lock);
    return state_->received;
}

std::vector<std::string> FakeAdminHelper::selectors() const {
    std::vector<std::string> names;
    for (const auto& call : received()) names.push_back(call.selector);
    return names;
}

// Calls recorded earlier count, so this returns true at once if the selector has already come in,
// and a second wait does not prove a second call. On timeout the result is false.
bool FakeAdminHelper::waitFor(const std::string& selector, std::chrono::milliseconds limit) const {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, limit, [&] {
        for (const auto& call : state_->received)
            if (call.selector == selector) return true;
        return false;
    });
}

}  // namespace corvane::app::testing
