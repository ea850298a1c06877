// The guest end of the push channel, vsock port 1102: host connections stay
// registered after their sync sentinel, and every pushed message goes to
// each of them as one JSON line with the next sequence number. Nothing is
// read from a connection after the sentinel; one whose write fails (or
// whose line isn't taken in full within 30 s, so one host that stopped
// reading can't hold up the others for ever) is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "agents/macos/payloads/agent_log.h"
#include "agents/macos/server/vsock_server.h"

namespace corvane::macagent {

// How long one line may take to reach a host's connection, from the moment
// its turn comes; a host that takes none of it for that long (it stopped
// reading and its buffer is full) is dropped, so the others get the line.
inline constexpr std::chrono::milliseconds kPushWriteTimeout = std::chrono::seconds(30);

class AgentPushServer {
public:
    // `writeTimeout` is kPushWriteTimeout in the agent; tests shorten it.
    explicit AgentPushServer(std::uint32_t port = 1102, std::chrono::milliseconds writeTimeout = kPushWriteTimeout);
    ~AgentPushServer();
    AgentPushServer(const AgentPushServer&) = delete;
    AgentPushServer& operator=(const AgentPushServer&) = delete;

    // Run after a host connection is registered (on its connection thread),
    // and when dropping failed connections leaves none (on the send queue).
    void setOnClientConnected(std::function<void()> callback);
    void setOnClientDisconnected(std::function<void()> callback);

    // Listens (backlog 5); throws AgentPushServerError.
    void start();
    // Closes the listener and every connection; no callback runs.
    void stop();

    // Stamps the next sequence number and queues the line for every host
    // connection; returns at once and never fails. The number is taken and
    // the line queued under one lock, so lines go out in sequence order.
    void push(AgentPushEnvelope envelope);

    std::uint32_t port() const;
    std::size_t connectionCount() const;
    // Returns once every line pushed before the call was written to the
    // connections of its turn (or failed there). For tests: a push reaches
    // the connections registered when its turn comes, not when it was made.
    void waitForQueuedWrites() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::macagent
