/*
 * Plays the control service on its XPC name: each request is decoded, matched with an answer,
 * recorded, and then replied to, held or cut off. The listener's callbacks and the test's own
 * calls meet in one State, guarded by its lock. Callbacks hold it weakly, and user functions,
 * sends and invalidations run with the lock released. Subscribed connections first get the replay
 * events and then whatever is pushed. stop() ends the listener and its connections but keeps the
 * script and the records, so a later start() goes on with them.
 */
#include "app/testsupport/scripted_service.h"

#include "platform/dispatch/queue.h"
#include "protocol/requests/control_interface.h"

namespace corvane::app::testing {

struct ScriptedService::State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::vector<Answer>> table;
    // How many answers each kind has used from its list in `table`.
    std::map<std::string, std::size_t> served;
    std::function<std::optional<Answer>(const Received&)> responder;
    std::vector<ServiceEvent> replay;
    std::vector<Received> received;
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    std::vector<std::shared_ptr<xpc::Connection>> subscribers;
    // Replies of silent requests in order of arrival. An answered one stays in place, so indexes
    // remain valid until stop().
    std::vector<xpc::Reply> held;
    // Counts every subscribe call, repeats included, and never goes down, unlike the size of
    // `subscribers`.
    std::size_t subscriptions = 0;
    std::shared_ptr<xpc::Listener> listener;
    dispatch::Queue queue = dispatch::Queue::serial("scripted service");

    Answer answerFor(const Received& request) {
        std::function<std::optional<Answer>(const Received&)> custom;
        {
            std::lock_guard guard(lock);
            // Copied so that it runs without the lock: a responder may then call this service's
            // own methods, which take the lock, a mutex that can't be locked twice by one thread.
            custom = responder;
        }
        if (custom)
            if (auto given = custom(request)) return *given;
        std::lock_guard guard(lock);
        // A responder that gives nothing falls through to here. A kind without answers gets a
        // plain success, so a test scripts only what it cares about.
        auto entry = table.find(request.kind);
        if (entry == table.end() || entry->second.empty())
            return Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt});
        std::size_t& index = served[request.kind];
        // The last answer repeats once the list is used up: with two answers, three requests see
        // indexes 0, 1 and 2, clamped to 0, 1 and 1.
        const Answer answer = entry->second[std::min(index, entry->second.size() - 1)];
        ++index;
        return answer;
    }
};

namespace {

// Takes {"timeout": 5, "request": {"someKind": {...}}} apart into timeout 5, kind "someKind" and
// the inner value as arguments. Whatever doesn't fit this shape leaves its fields at their
// defaults, so a malformed request is still recorded and answered, under an empty kind.
ScriptedService::Received readEnvelope(const std::string& bytes) {
    ScriptedService::Received received;
    try {
        received.envelope = parseJSON(bytes);
    } catch (const std::exception&) {
        return received;
    }
    const Json& envelope = received.envelope;
    if (!envelope.is_object()) return received;
    if (auto timeout = envelope.find("timeout"); timeout != envelope.end() && timeout->is_number())
        received.timeout = timeout->get<double>();
    if (auto request = envelope.find("request"); request != envelope.end() && request->is_object() &&
                                                 request->size() == 1) {
        received.kind = request->begin().key();
        received.arguments = request->begin().value();
    }
    return received;
}

xpc::Data dataOf(const std::string& bytes) { return xpc::Data(bytes.begin(), bytes.end()); }

}  // namespace

ScriptedService::ScriptedService() : state_(std::make_shared<State>()) { start(); }

ScriptedService::~ScriptedService() { stop(); }

void ScriptedService::start() {
    // The interface and the delegate end up in the listener, which State owns. A strong pointer in
    // them would form a cycle that keeps State alive.
    std::weak_ptr<State> weak = state_;
    xpc::Interface interface;
    interface.addCall(std::string(kSendRequestMethod), [weak](xpc::Data data, xpc::Reply reply) {
        auto state = weak.lock();
        if (!state) return;
        Received request = readEnvelope(std::string(data.begin(), data.end()));
        auto connection = xpc::Connection::current();
        // Chosen before the request is recorded, because recording moves it away. A responder
        // therefore doesn't find the current request in received().
        const Answer answer = state->answerFor(request);
        {
            std::lock_guard guard(state->lock);
            // Recorded before any reply goes out, so a test that has its reply finds the request
            // in received().
            state->received.push_back(std::move(request));
        }
        state->changed.notify_all();
        switch (answer.action) {
        case Answer::Action::reply: reply.sendText(answer.bytes); break;
        case Answer::Action::silent: {
            std::lock_guard guard(state->lock);
            state->held.push_back(reply);
            break;
        }
        case Answer::Action::drop:
            // No reply is sent. The lock isn't held here, as the invalidation handler set below
            // takes it.
            if (connection) connection->invalidate();
            break;
        }
    });
    interface.addCall(std::string(kSubscribeMethod), [weak](xpc::Data, xpc::Reply reply) {
        auto state = weak.lock();
        if (!state) return;
        auto connection = xpc::Connection::current();
        std::vector<ServiceEvent> replay;
        {
            std::lock_guard guard(state->lock);
            // A connection that subscribes again is kept once, so a pushed event reaches it once,
            // but the call still counts as a subscription and gets the replay again.
            if (connection &&
                std::find(state->subscribers.begin(), state->subscribers.end(), connection) == state->subscribers.end())
                state->subscribers.push_back(connection);
            ++state->subscriptions;
            replay = state->replay;
        }
        // The subscribe call is answered before the replay events are sent.
        reply.send({});
        if (connection)
            for (const auto& event : replay)
                connection->send(std::string(kDidReceiveEventMethod), dataOf(encodeJSON(event, JSONStyle::compact)));
        state->changed.notify_all();
    });
    auto listener = xpc::Listener::forService(std::string(kControlServiceName));
    listener->setQueue(state_->queue);
    listener->setDelegate([weak, interface](const std::shared_ptr<xpc::Connection>& connection) {
        auto state = weak.lock();
        if (!state) return false;
        connection->setExportedInterface(interface);
        // Only compared, never dereferenced. A shared pointer in the connection's own handler
        // would keep the connection alive.
        const xpc::Connection* identity = connection.get();
        connection->setInvalidationHandler([weak, identity] {
            auto alive = weak.lock();
            if (!alive) return;
            std::lock_guard guard(alive->lock);
            std::erase_if(alive->subscribers, [&](const auto& c) { return c.get() == identity; });
            std::erase_if(alive->connections, [&](const auto& c) { return c.get() == identity; });
        });
        std::lock_guard guard(state->lock);
        state->connections.push_back(connection);
        return true;
    });
    // Resumed only after the queue and the delegate are set, so the first connection finds both.
    listener->resume();
    std::lock_guard guard(state_->lock);
    state_->listener = std::move(listener);
}

void ScriptedService::stop() {
    std::shared_ptr<xpc::Listener> listener;
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    {
        std::lock_guard guard(state_->lock);
        // Taken out under the lock and invalidated after it is released, since the invalidation
        // handlers lock too. A second call, such as the destructor's, finds nothing left to end.
        listener = std::move(state_->listener);
        connections = std::move(state_->connections);
        state_->subscribers.clear();
        state_->held.clear();
    }
    if (listener) listener->invalidate();
    for (const auto& connection : connections) connection->invalidate();
}

// A list of one, which answerFor repeats for every later request of the kind.
void ScriptedService::answer(const std::string& kind, Answer answer) { answerInTurn(kind, {std::move(answer)}); }

void ScriptedService::answerInTurn(const std::string& kind, std::vector<Answer> answers) {
    std::lock_guard guard(state_->lock);
    state_->table[kind] = std::move(answers);
    // Starts the new list at its first answer, however many the old one had served.
    state_->served[kind] = 0;
}

void ScriptedService::setResponder(std::function<std::optional<Answer>(const Received&)> responder) {
    std::lock_guard guard(state_->lock);
    state_->responder = std::move(responder);
}

// Reaches connections that subscribe from now on; those already subscribed get nothing from it.
void ScriptedService::setReplay(std::vector<ServiceEvent> events) {
    std::lock_guard guard(state_->lock);
    state_->replay = std::move(events);
}

void ScriptedService::push(const ServiceEvent& event) { pushRaw(encodeJSON(event, JSONStyle::compact)); }

// The bytes go out unchecked, so a test can also send text that isn't an event. Only the current
// subscribers get them; nothing is kept for later ones.
void ScriptedService::pushRaw(std::string bytes) {
    std::vector<std::shared_ptr<xpc::Connection>> subscribers;
    {
        std::lock_guard guard(state_->lock);
        subscribers = state_->subscribers;
    }
    for (const auto& connection : subscribers) connection->send(std::string(kDidReceiveEventMethod), dataOf(bytes));
}

std::size_t ScriptedService::heldCount() const {
    std::lock_guard guard(state_->lock);
    return state_->held.size();
}

// False only when nothing is held at `index`. An answer whose action isn't a reply sends nothing
// and still gives true.
bool ScriptedService::answerHeld(std::size_t index, const Answer& answer) {
    std::optional<xpc::Reply> reply;
    {
        std::lock_guard guard(state_->lock);
        if (index >= state_->held.size()) return false;
        reply = state_->held[index];
    }
    if (answer.action == Answer::Action::reply) reply->sendText(answer.bytes);
    return true;
}

std::vector<ScriptedService::Received> ScriptedService::received() const {
    std::lock_guard guard(state_->lock);
    return state_->received;
}

std::vector<ScriptedService::Received> ScriptedService::received(const std::string& kind) const {
    std::vector<Received> found;
    for (auto& request : received())
        if (request.kind == kind) found.push_back(std::move(request));
    return found;
}

std::size_t ScriptedService::subscriberCount() const {
    std::lock_guard guard(state_->lock);
    return state_->subscribers.size();
}

std::size_t ScriptedService::subscriptionCount() const {
    std::lock_guard guard(state_->lock);
    return state_->subscriptions;
}

bool ScriptedService::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock guard(state_->lock);
    while (true) {
        // `done` usually calls methods such as received(), which take the lock themselves, so it
        // must run without it.
        guard.unlock();
        if (done()) return true;
        guard.lock();
        // Wakes at least every 50 ms, because not every change is announced: a held reply is
        // stored after the notification, and `done` may look at state outside this service.
        if (state_->changed.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() +
                                                                     std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            guard.unlock();
            return done();
        }
    }
}

}  // namespace corvane::app::testing
