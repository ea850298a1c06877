// The agent's HTTP/1.1 server on vsock port 1100: host connections only, the
// sync sentinel, one request per connection, at most eight served at once,
// the bearer check, exact routes before prefix routes, and the plain-text
// and JSON replies every route builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/macos/server/request_head.h"
#include "agents/macos/server/vsock_server.h"

namespace corvane::macagent {

using agent::HTTPResponseHead;

struct AgentHTTPResponse {
    struct None {};
    // Writes the body to the connection itself; its length is in the head already.
    using Stream = std::function<void(int fd)>;
    using Body = std::variant<std::string, Stream, None>;

    HTTPResponseHead head;
    Body body = None{};

    // Plain-text replies: "content-type" "text/plain", "content-length" only
    // for a message of one byte or more, the message as the body.
    static AgentHTTPResponse text(int status, std::string reason, const std::string& message);
    static AgentHTTPResponse badRequest(const std::string& message);
    static AgentHTTPResponse unauthorized(const std::string& message);
    static AgentHTTPResponse forbidden(const std::string& message);
    static AgentHTTPResponse notFound(const std::string& message);
    static AgentHTTPResponse payloadTooLarge(const std::string& message);
    static AgentHTTPResponse unprocessableEntity(const std::string& message);
    static AgentHTTPResponse internalServerError(const std::string& message);

    // A JSON reply of an encoded body (200 "OK" or 201 "Created"), "{}" when
    // encoding failed; see json_reply.h.
    static AgentHTTPResponse jsonBody(int status, std::string body);
};

// The head's bytes: the status line, one line per header, the blank line.
std::string writeResponseHead(const HTTPResponseHead& head);

using RouteHandler = std::function<AgentHTTPResponse(const HTTPRequestHead& head, int fd)>;

// Exactly `count` bytes from the connection; throws HTTPCodecError eof when
// the peer closes first or a receive fails.
std::string readExactly(int fd, std::size_t count);

class AgentHTTPServer {
public:
    explicit AgentHTTPServer(std::uint32_t port = 1100, int maxConnections = 8);
    ~AgentHTTPServer();
    AgentHTTPServer(const AgentHTTPServer&) = delete;
    AgentHTTPServer& operator=(const AgentHTTPServer&) = delete;

    // Before start only.
    void addRoute(HTTPMethod method, std::string path, RouteHandler handler);
    void addPrefixRoute(HTTPMethod method, std::string prefix, RouteHandler handler);
    void setAuthToken(std::optional<std::string> token);
    const std::optional<std::string>& authToken() const;

    // Listens (backlog 8) and accepts on a thread of its own; throws AgentHTTPServerError.
    void start();
    // Ends accepting, ends every connection (a blocked read or write of one
    // fails) and waits for the threads that serve them. The destructor stops.
    void stop();
    bool isRunning() const;
    std::uint32_t port() const;
    // The connections being served or waiting for a slot.
    std::size_t connectionCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::macagent
