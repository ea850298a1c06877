// The agent's small HTTP/1.1 server on vsock port 1100: one request per
// connection, a sync sentinel first, a bearer token when one is loaded,
// exact routes before prefix routes, and at most eight connections at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/common/conn.h"
#include "agents/linux/logger.h"

namespace corvane::agent {

inline constexpr std::size_t kMaxRequestHead = 16384;

struct Request {
    std::string method;  // as sent; matching is case-sensitive
    std::string path;    // the target up to the first "?", not decoded
    std::map<std::string, std::string> query;    // values percent-decoded
    std::map<std::string, std::string> headers;  // names lower-cased

    // The "content-length" header; 0 when missing, unparsable or negative.
    long long contentLength() const;
    // The header's value, or empty.
    std::string header(const std::string& lowerName) const;
};

// What a handler sees of its connection: exactly the request body, and the
// reply writer (each write with a 120 s idle deadline).
class HTTPConn {
public:
    HTTPConn(Reader& body, Writer& reply) : body(body), reply(reply) {}
    // Reads and discards up to n bytes of the body.
    void drain(long long n);

    Reader& body;
    Writer& reply;
};

struct Response {
    int status = 200;
    std::map<std::string, std::string> headers;  // sorted by name when written
    std::optional<std::string> body;
    // Writes the body itself (and sets its own content-length); throws on failure.
    std::function<void(Writer&)> streamer;
    // Runs once the reply was written or failed.
    std::function<void()> done;
};

using Handler = std::function<std::optional<Response>(const Request&, HTTPConn&)>;

Response jsonResponse(int status, const nlohmann::json& value);
Response textResponse(int status, std::string text);
// The reason phrase of the status line ("OK" for a status outside the table).
std::string_view statusText(int status);

// Parses a request head (the blank line included). Throws std::runtime_error
// with "empty request" or "invalid request line \"...\"".
Request parseRequestHead(std::string_view head);
// Reads a head line by line; over 16,384 bytes fails with "header section too large".
Request readRequestHead(BufferedReader& reader);
// The head text of a response as written: status line, sorted headers, blank line.
std::string responseHead(Response& response);

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
public:
    HTTPServer(std::unique_ptr<Listener> listener, Logger& log);

    void setAuthToken(std::string token);
    void handle(std::string method, std::string path, Handler fn);
    void handlePrefix(std::string method, std::string prefix, Handler fn);
    // The accept loop; returns after shutdown().
    void serve();
    void shutdown();
    // Connections still being served; they finish under their own time-outs
    // after shutdown().
    int activeConnections() const { return active_.load(); }
    // Time from acceptance for the sentinel and the whole head; tests shorten it.
    std::chrono::milliseconds headDeadline{std::chrono::seconds(15)};

private:
    struct Route {
        std::string method, path;
        bool prefix;
        Handler fn;
    };
    void serveConnection(const std::shared_ptr<Conn>& conn);
    Response dispatch(const Request& request, HTTPConn& conn);
    void writeResponse(std::optional<Response> response, Writer& writer);

    std::unique_ptr<Listener> listener_;
    Logger& log_;
    std::shared_mutex mu_;
    std::vector<Route> routes_;
    std::string authToken_;
    std::counting_semaphore<8> slots_{8};
    std::atomic<int> active_{0};
    StopSignal closed_;
};

}  // namespace corvane::agent
