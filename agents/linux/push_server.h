// The push channel (vsock port 1102): the agent numbers each message and
// queues it under one lock, so lines leave in the order of their numbers
// (the host drops any number not above the last it saw), and one delivery
// task writes every line to every registered host connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/common/conn.h"
#include "agents/linux/logger.h"

namespace corvane::agent {

class PushServer : public std::enable_shared_from_this<PushServer> {
public:
    PushServer(std::unique_ptr<Listener> listener, Logger& log, std::size_t capacity = 256);

    // Called on the registering task for the first host connection, and by
    // whichever task dropped the last one.
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;

    // Numbers the envelope ("sequence"), encodes it and queues the line;
    // never waits. A full queue drops the message (its number stays used).
    void push(nlohmann::json envelope);
    // The accept loop (also starts delivery); returns after close().
    void serve();
    void close();
    std::size_t connectionCount();
    // Messages waiting for the delivery task.
    std::size_t queuedCount();

private:
    void registerConnection(const std::shared_ptr<Conn>& conn);
    void deliver();
    void drop(const std::shared_ptr<Conn>& conn);
    enum class Enqueued { queued, full, unencodable };
    // Under mu_: numbers, encodes and queues.
    Enqueued enqueue(nlohmann::json& envelope);
    // After mu_ is released: wakes delivery, or logs the drop.
    void notifyQueued(Enqueued outcome, const nlohmann::json& envelope);

    // A connection hears only what was pushed from its own "hello" on:
    // a message queued before it registered went to the hosts of then.
    struct Registered {
        std::shared_ptr<Conn> conn;
        long long joinedAt = 0;
    };
    struct Queued {
        long long sequence = 0;
        std::string line;
    };

    std::unique_ptr<Listener> listener_;
    Logger& log_;
    std::size_t capacity_;
    std::mutex mu_;  // conns_, sequence_ and outbox_
    std::condition_variable queued_;
    std::vector<Registered> conns_;
    long long sequence_ = 0;
    std::deque<Queued> outbox_;
    StopSignal closed_;
};

}  // namespace corvane::agent
