/*
 * Holds one connection to the control service and hands each event it receives to every open
 * stream. events() registers a buffer and then posts connect() to the queue; connect() exports a
 * listener and subscribes, and deliver() decodes each message and pushes it into the buffers,
 * where next() or tryNext() picks it up. A lost connection goes through forget(), which arms a
 * delayed tick that connects again. lock_ guards the subscriber's state and each buffer has its
 * own lock; callbacks hold weak pointers, so none keeps the subscriber alive.
 */
#include "app/foundation/event_subscriber.h"

#include <deque>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/signing_identity.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"

namespace corvane::app {

namespace {

using namespace std::chrono_literals;
// With the service away since a failed attempt at 0 s, the next attempts come at about 3 s and 6
// s.
constexpr dispatch::Duration kWatchdogPeriod = 3s;

}  // namespace

// Queued events and a waiter never exist together: push() queues only when nobody waits, and
// next() waits only when the queue is empty. There is room for one waiter, so only one next() may
// be pending on a stream.
struct CorvaneEventSubscriber::Stream::Buffer {
    using Waiter = std::function<void(std::exception_ptr, ServiceEvent)>;
    std::mutex lock;
    std::deque<ServiceEvent> events;
    Waiter waiter;

    void push(ServiceEvent event) {
        Waiter taken;
        {
            std::lock_guard guard(lock);
            if (!waiter) {
                events.push_back(std::move(event));
                return;
            }
            taken = std::exchange(waiter, nullptr);
        }
        // Called after the lock is released, so the waiter's code never runs under it.
        taken(nullptr, std::move(event));
    }
};

CorvaneEventSubscriber::Stream::Stream(std::weak_ptr<CorvaneEventSubscriber> owner, UUID id,
                                       std::shared_ptr<Buffer> buffer)
    : owner_(std::move(owner)), id_(id), buffer_(std::move(buffer)) {}

// The source's buffer becomes null, which tells its destructor that there is nothing left to
// unregister.
CorvaneEventSubscriber::Stream::Stream(Stream&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), buffer_(std::move(other.buffer_)) {}

CorvaneEventSubscriber::Stream& CorvaneEventSubscriber::Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // The stream held until now is unregistered first; otherwise its buffer would stay in the
        // subscriber's list and go on collecting events nobody reads.
        if (auto owner = owner_.lock(); owner && buffer_) owner->unregister(id_);
        owner_ = std::move(other.owner_);
        id_ = other.id_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

CorvaneEventSubscriber::Stream::~Stream() {
    if (!buffer_) return;
    if (auto owner = owner_.lock()) owner->unregister(id_);
}

// Takes the oldest event without waiting. The stream must not have been moved from, since its
// buffer is used unchecked.
std::optional<ServiceEvent> CorvaneEventSubscriber::Stream::tryNext() {
    std::lock_guard guard(buffer_->lock);
    if (buffer_->events.empty()) return std::nullopt;
    ServiceEvent event = std::move(buffer_->events.front());
    buffer_->events.pop_front();
    return event;
}

asio::awaitable<ServiceEvent> CorvaneEventSubscriber::Stream::next() {
    // The wait holds its own reference, so the buffer outlives a stream that is moved or destroyed
    // meanwhile.
    auto buffer = buffer_;
    auto initiation = [buffer](auto handler) {
        // Read before the handler is moved away on the next line.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // A std::function must be copyable and a handler may be move-only, so the handler is held
        // through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Buffer::Waiter complete = [shared](std::exception_ptr error, ServiceEvent event) {
            auto executor = asio::get_associated_executor(*shared);
            // Posting resumes the waiting coroutine on its own executor, not inside push() or the
            // cancellation. The slot is cleared first so that a later cancellation can't reach a
            // finished wait.
            asio::post(executor, [shared, error, event = std::move(event)]() mutable {
                auto cancellation = asio::get_associated_cancellation_slot(*shared);
                if (cancellation.is_connected()) cancellation.clear();
                (*shared)(error, std::move(event));
            });
        };
        // The queue check and the storing of the waiter happen under one lock; an event arriving
        // between them would otherwise be queued while the waiter slept on.
        std::unique_lock guard(buffer->lock);
        if (!buffer->events.empty()) {
            ServiceEvent event = std::move(buffer->events.front());
            buffer->events.pop_front();
            guard.unlock();
            complete(nullptr, std::move(event));
            return;
        }
        buffer->waiter = std::move(complete);
        guard.unlock();
        if (slot.is_connected()) {
            std::weak_ptr<Buffer> weak = buffer;
            slot.assign([weak](asio::cancellation_type) {
                auto alive = weak.lock();
                if (!alive) return;
                Buffer::Waiter taken;
                {
                    std::lock_guard guard(alive->lock);
                    // Whoever takes the waiter out completes it: if push() was first, this finds
                    // null and does nothing, so the handler runs once.
                    taken = std::exchange(alive->waiter, nullptr);
                }
                if (taken) taken(std::make_exception_ptr(dispatch::cancellationError()), ServiceEvent{});
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, ServiceEvent)>(
        std::move(initiation), asio::use_awaitable);
}

// A socket queue, like a request's: an event wakes one thread, which reads it
// and hands it on.
CorvaneEventSubscriber::CorvaneEventSubscriber()
    : queue_(dispatch::Queue::socketSerial("com.halvorn.corvane.events")) {}

std::shared_ptr<CorvaneEventSubscriber> CorvaneEventSubscriber::create() {
    return std::shared_ptr<CorvaneEventSubscriber>(new CorvaneEventSubscriber());
}

CorvaneEventSubscriber::~CorvaneEventSubscriber() {
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard guard(lock_);
        watchdog_.cancel();
        // Moved out so that invalidate() is called without lock_ held.
        connection = std::move(connection_);
    }
    if (connection) connection->invalidate();
}

CorvaneEventSubscriber::Stream CorvaneEventSubscriber::events() {
    const UUID id = UUID::random();
    auto buffer = std::make_shared<Stream::Buffer>();
    {
        std::lock_guard guard(lock_);
        // Registered before connecting is requested, so the stream misses no event of the
        // connection it sets off.
        continuations_.emplace_back(id, buffer);
    }
    {
        std::lock_guard guard(lock_);
        watchdogStarted_ = true;
    }
    std::weak_ptr<CorvaneEventSubscriber> weak = weak_from_this();
    // Posted for each new stream; connect() returns at once when a connection is already held.
    queue_.post([weak] {
        if (auto alive = weak.lock()) alive->connect();
    });
    return Stream(weak_from_this(), id, std::move(buffer));
}

void CorvaneEventSubscriber::unregister(const UUID& id) {
    std::lock_guard guard(lock_);
    std::erase_if(continuations_, [&](const auto& entry) { return entry.first == id; });
}

// One tick a period after the connection was lost (or couldn't be made),
// which connects anew; an attempt that fails arms the next, so the ticks
// keep their rhythm while the service is away. Nothing is scheduled while a
// connection is held.
void CorvaneEventSubscriber::armWatchdog() {
    {
        std::lock_guard guard(lock_);
        if (!watchdogStarted_ || tickPending_ || connection_) return;
        // Set under the same lock as the check, so two callers can't both schedule a tick.
        tickPending_ = true;
    }
    std::weak_ptr<CorvaneEventSubscriber> weak = weak_from_this();
    auto work = dispatch::asyncAfter(queue_, kWatchdogPeriod, [weak] {
        auto alive = weak.lock();
        if (!alive) return;
        {
            std::lock_guard guard(alive->lock_);
            // Cleared before connecting, or a failed attempt would find a tick still pending and
            // arm no other.
            alive->tickPending_ = false;
        }
        alive->connect();
    });
    std::lock_guard guard(lock_);
    watchdog_ = std::move(work);
}

void CorvaneEventSubscriber::deliver(const std::string& data) {
    ServiceEvent event;
    try {
        event = decodeJSON<ServiceEvent>(data);
    } catch (const std::exception&) {
        // A message that can't be decoded is dropped for all streams, and the connection stays.
        return;
    }
    std::vector<std::shared_ptr<Stream::Buffer>> buffers;
    {
        std::lock_guard guard(lock_);
        // The buffers are copied so that the pushes run without lock_; the shared pointers keep a
        // buffer valid if its stream is unregistered meanwhile.
        for (const auto& entry : continuations_) buffers.push_back(entry.second);
    }
    for (const auto& buffer : buffers) buffer->push(event);
}

void CorvaneEventSubscriber::connect() {
    std::shared_ptr<xpc::Connection> connection;
    try {
        std::lock_guard guard(lock_);
        if (connection_) return;
        connection = xpc::Connection::toService(std::string(kControlServiceName));
        // Stored before the setup below, so another connect() sees it and makes no second
        // connection.
        connection_ = connection;
    } catch (const std::exception&) {
        // The guard was released on leaving the try block, so armWatchdog() can take lock_ here.
        armWatchdog();
        return;
    }
    std::weak_ptr<CorvaneEventSubscriber> weak = weak_from_this();
    // Serves only to tell connections apart and is never dereferenced; capturing the shared
    // pointer would make the connection's own handlers keep it alive.
    const xpc::Connection* identity = connection.get();
    auto dropped = [weak, identity] {
        if (auto alive = weak.lock()) alive->forget(identity);
    };
    connection->setQueue(queue_);
    xpc::Interface listener;
    listener.addOneWay(std::string(kDidReceiveEventMethod), [weak](xpc::Data data) {
        if (auto alive = weak.lock()) alive->deliver(std::string(data.begin(), data.end()));
    });
    connection->setExportedInterface(std::move(listener));
    connection->setInvalidationHandler(dropped);
    connection->setInterruptionHandler(dropped);
    // A copy signed by the maker takes events only from the maker's service.
    if (isSignedByMakerTeam()) connection->setCodeSigningRequirement(serviceRequirement());
    connection->resume();
    // Subscribing comes last, when the listener and the handlers are in place for whatever the
    // service sends. A failed subscription is treated as a lost connection and so leads to a new
    // attempt.
    connection->call(
        std::string(kSubscribeMethod), {}, [](xpc::Data) { controlPlaneLog("Subscribed to control-plane events."); },
        [dropped](const platform::Error&) { dropped(); });
}

void CorvaneEventSubscriber::connectionDropped(const std::shared_ptr<xpc::Connection>& connection) {
    forget(connection.get());
}

void CorvaneEventSubscriber::forget(const xpc::Connection* connection) {
    {
        std::lock_guard guard(lock_);
        // Invalidation, interruption and a failed subscription can all report the same connection.
        // Only the first report counts; a late one finds null or a newer connection and leaves it
        // alone.
        if (connection_.get() != connection) return;
        connection_.reset();
    }
    armWatchdog();
}

// True as soon as connect() has stored a connection, which is before the service has answered the
// subscription.
bool CorvaneEventSubscriber::isConnected() const {
    std::lock_guard guard(lock_);
    return connection_ != nullptr;
}

}  // namespace corvane::app
