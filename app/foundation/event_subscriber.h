// The application's one long-lived connection to the background service:
// it subscribes to the service's events, receives each on the listener it
// exports, and hands it to every consumer. A 3 s watchdog subscribes anew
// whenever the connection was lost; it runs only while there is none, so a
// subscribed application sleeps.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "protocol/records/service_event.h"

namespace corvane::xpc {
class Connection;
}

namespace corvane::app {

class CorvaneEventSubscriber : public std::enable_shared_from_this<CorvaneEventSubscriber> {
public:
    static std::shared_ptr<CorvaneEventSubscriber> create();
    ~CorvaneEventSubscriber();

    // One consumer's endless stream of events, buffered without limit. Each
    // stream is registered under a fresh id; every call makes sure that the
    // watchdog runs and asks for a connection at once (neither is duplicated).
    class Stream {
    public:
        Stream(Stream&&) noexcept;
        Stream& operator=(Stream&&) noexcept;
        ~Stream();  // ends the registration
        // The next event; waits (cancellably) while none is buffered.
        asio::awaitable<ServiceEvent> next();
        // The next event if one is buffered, without waiting: a consumer
        // takes what came together in one turn.
        std::optional<ServiceEvent> tryNext();

        struct Buffer;

    private:
        friend class CorvaneEventSubscriber;
        Stream(std::weak_ptr<CorvaneEventSubscriber> owner, UUID id, std::shared_ptr<Buffer> buffer);
        std::weak_ptr<CorvaneEventSubscriber> owner_;
        UUID id_;
        std::shared_ptr<Buffer> buffer_;
    };
    Stream events();

    // The exported listener method's body: decodes one event and hands it to
    // every consumer; data that doesn't decode is dropped silently.
    void deliver(const std::string& data);
    // Makes and subscribes the connection if there is none.
    void connect();
    // Forgets `connection` if it is still the current one.
    void connectionDropped(const std::shared_ptr<xpc::Connection>& connection);

    // Whether a connection is held (tests).
    bool isConnected() const;

private:
    CorvaneEventSubscriber();
    void armWatchdog();
    void unregister(const UUID& id);
    void forget(const xpc::Connection* connection);

    mutable std::mutex lock_;
    std::shared_ptr<xpc::Connection> connection_;
    std::vector<std::pair<UUID, std::shared_ptr<Stream::Buffer>>> continuations_;
    bool watchdogStarted_ = false;
    bool tickPending_ = false;
    dispatch::ScheduledWork watchdog_;
    dispatch::Queue queue_;
};

}  // namespace corvane::app
