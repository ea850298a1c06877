/*
 * Serves one HTTP request per connection, each on a thread of its own. The acceptor hands a
 * connection to hostConnected, whose new thread runs serve, handleConnection, handleRequest and
 * dispatch in turn; the route's reply is written back and the connection let go. The list of
 * workers and the stopping flag are shared under one mutex, while a semaphore limits how many
 * connections are handled at a time. Routes and the token are read by those threads without a
 * lock, so they have to be set before start(). The end of the file builds the replies and the head
 * text.
 */
#include "agents/macos/server/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <list>
#include <mutex>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "agents/macos/payloads/agent_log.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::macagent {

namespace {

// Used for both tables: path is the whole path in routes and only its beginning in prefixRoutes.
struct Route {
    HTTPMethod method;
    std::string path;
    RouteHandler handler;
};

std::string methodText(HTTPMethod method) { return std::string(agent::methodName(method)); }

// The pieces a drain reads at a time: the declared body is never held whole.
constexpr std::size_t kDrainChunk = 1 << 20;

// Reads and drops a body no route claimed. The caller makes sure that length is at least 1, as a
// negative one would turn into a huge unsigned count.
void drain(int fd, std::int64_t length)
{
    std::string chunk(kDrainChunk, '\0');
    auto left = static_cast<std::uint64_t>(length);
    while (left > 0) {
        // The last piece is cut to what is left, so nothing beyond the declared body is taken.
        // recv may return less than asked, hence the count by n.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const auto n = ::recv(fd, chunk.data(), want, 0);
        // The end of the stream or an error just ends the drain; the caller still goes on to its
        // reply.
        if (n <= 0) return;
        left -= static_cast<std::uint64_t>(n);
    }
}

// Sends the head first, then the body: text in one go, or a stream that writes to the descriptor
// itself. Once the head is out the status can't be changed, so a failure from here on can only be
// logged.
void writeResponse(int fd, const AgentHTTPResponse& response)
{
    agent::sendAll(fd, writeResponseHead(response.head));
    if (const auto* data = std::get_if<std::string>(&response.body)) {
        agent::sendAll(fd, *data);
    } else if (const auto* stream = std::get_if<AgentHTTPResponse::Stream>(&response.body)) {
        (*stream)(fd);
    }
}

}  // namespace

// The state behind the server object. The acceptor's handlers and the worker threads hold plain
// pointers to it, so it must outlive them; the destructor's stop() sees to that.
struct AgentHTTPServer::Impl {
    Impl(std::uint32_t p, int maxConnections) : port(p), slots(maxConnections) {}

    // A connection and the thread that serves it. The server owns both: the
    // connection until its thread is done with it (then it is released, which
    // closes it), the thread until it is joined, by the next connection's
    // arrival once it is done, or by stop().
    struct Worker {
        // Reset by serve under the mutex, so stop() has to check it for null before closing.
        std::shared_ptr<agent::Conn> conn;
        std::thread thread;
        // Set under the mutex as the thread's last act. Once it is seen true, joining the thread
        // is short.
        bool done = false;
    };

    std::uint32_t port;
    // Exact routes are tried before prefix routes, each table in the order of adding.
    std::vector<Route> routes, prefixRoutes;
    std::optional<std::string> authToken;
    // Holds as many permits as there may be connections handled at once. The maximum given to the
    // constructor must lie between 0 and 1024, the bound of the type; with 0 no connection would
    // ever be handled.
    std::counting_semaphore<1024> slots;
    VsockAcceptor acceptor;
    std::mutex workersMutex;  // workers, stopping
    std::list<Worker> workers;
    bool stopping = false;

    void hostConnected(std::shared_ptr<agent::Conn> conn);
    void serve(std::list<Worker>::iterator worker, std::shared_ptr<agent::Conn> conn);
    void stop();
    std::size_t connectionCount();
    void handleConnection(const std::shared_ptr<agent::Conn>& conn);
    void handleRequest(int fd, const std::string& id, const HTTPRequestHead& head);
    AgentHTTPResponse dispatch(const HTTPRequestHead& head, int fd);
};

void AgentHTTPServer::Impl::hostConnected(std::shared_ptr<agent::Conn> conn)
{
    // Finished workers are moved here under the lock and joined after it is released, so serve and
    // connectionCount aren't held up by the joins.
    std::list<Worker> finished;
    {
        std::lock_guard guard(workersMutex);
        for (auto it = workers.begin(); it != workers.end();) {
            // splice takes the node out of workers, so the next position has to be fetched first.
            const auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), workers, it);
            it = next;
        }
        // While stopping, no worker is made and the connection is dropped when conn goes out of
        // scope.
        if (!stopping) {
            // A list keeps its iterators valid while other workers come and go, so the thread can
            // hold on to its own entry.
            const auto worker = workers.emplace(workers.end());
            worker->conn = conn;
            // Started with the mutex held: even a thread that ends at once can't set done before
            // its handle has been stored here, so the entry is never joined without one.
            worker->thread = std::thread(&Impl::serve, this, worker, std::move(conn));
        }
    }
    // A done thread has nothing left to run but its end.
    for (auto& worker : finished) worker.thread.join();
}

void AgentHTTPServer::Impl::serve(std::list<Worker>::iterator worker, std::shared_ptr<agent::Conn> conn)
{
    // The slot is taken here, not in the accept loop, so accepting never waits.
    slots.acquire();
    // No exception may leave this call, or the permit would be lost and the process ended, as this
    // is the thread's top function.
    handleConnection(conn);
    slots.release();
    // This thread's own reference goes first, so that the reset of worker->conn below drops the
    // last one the server holds.
    conn.reset();
    std::lock_guard guard(workersMutex);
    // The last holder lets the connection go: the host sees it close now.
    worker->conn.reset();
    worker->done = true;
}

// The order matters: first no new connections, then the flag and the wake-up under the lock, then
// the joins without it, because each thread takes the same mutex to finish. A second call, as from
// the destructor after stop(), finds an empty list and does nothing more.
void AgentHTTPServer::Impl::stop()
{
    acceptor.stop();
    {
        std::lock_guard guard(workersMutex);
        stopping = true;
        // Wakes every read and write of the connections; their descriptors
        // stay theirs until their threads let them go.
        for (auto& worker : workers)
            if (worker.conn) worker.conn->close();
    }
    // No connection comes in any more, so the list is this thread's.
    for (auto& worker : workers)
        if (worker.thread.joinable()) worker.thread.join();
    // All threads have been joined, as a std::thread that is still joinable would end the process
    // when destroyed.
    std::lock_guard guard(workersMutex);
    workers.clear();
}

// Counts connections that wait for a permit as well as those being handled; finished workers not
// yet joined are left out.
std::size_t AgentHTTPServer::Impl::connectionCount()
{
    std::lock_guard guard(workersMutex);
    return static_cast<std::size_t>(
        std::count_if(workers.begin(), workers.end(), [](const Worker& worker) { return !worker.done; }));
}

// Expects one marker byte, then the session's id, then the HTTP request. A peer that closes early
// is dropped without a word, and a wrong marker is logged but gets no HTTP reply, since it may not
// speak HTTP at all.
void AgentHTTPServer::Impl::handleConnection(const std::shared_ptr<agent::Conn>& conn)
{
    const int fd = blockingDescriptor(*conn);
    unsigned char marker = 0;
    if (::recv(fd, &marker, 1, 0) <= 0) return;
    if (marker != agent::kSyncSentinelMarker) {
        agentLog("[AgentHTTPServer] Rejecting connection: missing Sync Sentinel");
        return;
    }
    unsigned char idBytes[agent::kSyncSentinelIDBytes];
    if (!receiveExactly(fd, idBytes, sizeof idBytes)) return;
    const auto id = agent::sentinelSessionID(idBytes);
    agentLog(fmt::format("[AgentHTTPServer][Session:{}] Received Sync Sentinel", id));

    HTTPRequestHead head;
    try {
        // Only the head is read here. The body stays in the socket for the route, which is why
        // handlers are given the descriptor.
        head = HTTPRequestHead::read(fd);
    } catch (const platform::Error& error) {
        try {
            writeResponse(fd, AgentHTTPResponse::badRequest("Could not parse request: " + error.localizedDescription()));
        } catch (const std::exception&) {
            // The host went away; nothing to tell.
        }
        return;
    }
    try {
        // Failures of the route already became a 500 inside, so what arrives here is mostly a
        // reply that couldn't be written. It is logged, as the host can't be told.
        handleRequest(fd, id, head);
    } catch (const std::exception& error) {
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        agentLog(fmt::format("[AgentHTTPServer][Session:{}] Response for {} {} failed: {}", id, methodText(head.method),
                             head.path, platformError ? platformError->localizedDescription() : std::string(error.what())));
    }
}

void AgentHTTPServer::Impl::handleRequest(int fd, const std::string& id, const HTTPRequestHead& head)
{
    // Without a token every request passes. With one, a missing header counts as an empty string,
    // which can't equal "Bearer " plus the token, so it is refused like a wrong one, before any
    // route runs.
    if (authToken) {
        const auto it = head.headers.find("authorization");
        const std::string given = it == head.headers.end() ? std::string() : it->second;
        if (given != "Bearer " + *authToken) {
            agentLog(fmt::format("[AgentHTTPServer][Session:{}] Unauthorized request: {} {}", id, methodText(head.method), head.path));
            writeResponse(fd, AgentHTTPResponse::unauthorized("Invalid Bearer Token"));
            return;
        }
    }
    agentLog(fmt::format("[AgentHTTPServer][Session:{}] Handling {} {}", id, methodText(head.method), head.path));
    AgentHTTPResponse response;
    // Both kinds of exception end as a 500 with their message. The first clause comes first
    // because platform::Error has a text of its own to show.
    try {
        response = dispatch(head, fd);
    } catch (const platform::Error& error) {
        response = AgentHTTPResponse::internalServerError(error.localizedDescription());
    } catch (const std::exception& error) {
        response = AgentHTTPResponse::internalServerError(error.what());
    }
    writeResponse(fd, response);
}

// The first match wins, so an exact route beats a prefix that also fits, and of two overlapping
// prefixes the one added earlier is taken. The method has to match too: a known path with another
// method ends as a 404.
AgentHTTPResponse AgentHTTPServer::Impl::dispatch(const HTTPRequestHead& head, int fd)
{
    for (const auto& route : routes)
        if (route.method == head.method && route.path == head.path) return route.handler(head, fd);
    for (const auto& route : prefixRoutes)
        if (route.method == head.method && head.path.starts_with(route.path)) return route.handler(head, fd);
    // No handler will read the body, so it is taken off the socket before the 404. Closing with
    // unread data could reset the connection and lose the reply.
    if (const auto length = contentLength(head.headers); length >= 1) drain(fd, length);
    return AgentHTTPResponse::notFound(fmt::format("No handler for {} {}", methodText(head.method), head.path));
}

AgentHTTPServer::AgentHTTPServer(std::uint32_t port, int maxConnections)
    : impl_(std::make_shared<Impl>(port, maxConnections))
{
}

AgentHTTPServer::~AgentHTTPServer() { impl_->stop(); }

void AgentHTTPServer::stop() { impl_->stop(); }

std::size_t AgentHTTPServer::connectionCount() const { return impl_->connectionCount(); }

void AgentHTTPServer::addRoute(HTTPMethod method, std::string path, RouteHandler handler)
{
    impl_->routes.push_back({method, std::move(path), std::move(handler)});
}

void AgentHTTPServer::addPrefixRoute(HTTPMethod method, std::string prefix, RouteHandler handler)
{
    impl_->prefixRoutes.push_back({method, std::move(prefix), std::move(handler)});
}

void AgentHTTPServer::setAuthToken(std::optional<std::string> token) { impl_->authToken = std::move(token); }

const std::optional<std::string>& AgentHTTPServer::authToken() const { return impl_->authToken; }

// Clears stopping before the acceptor runs; the other way round, a connection that arrived at once
// could be dropped. This also lets a stopped server be started again.
void AgentHTTPServer::start()
{
    Impl* impl = impl_.get();
    {
        std::lock_guard guard(impl->workersMutex);
        impl->stopping = false;
    }
    VsockAcceptor::Handlers handlers;
    // Captures the plain pointer and not impl_: a shared one kept inside the acceptor, which Impl
    // owns, would be a cycle that keeps Impl alive.
    handlers.onHost = [impl](std::shared_ptr<agent::Conn> conn) { impl->hostConnected(std::move(conn)); };
    handlers.onOtherPeer = [](std::uint32_t cid) {
        agentLog(fmt::format("[AgentHTTPServer] Rejected connection from unauthorized CID {}", cid));
    };
    handlers.onAcceptFailed = [](const std::exception& error) {
        if (const auto* failure = dynamic_cast<const agent::SystemError*>(&error))
            agentLog(fmt::format("[AgentHTTPServer] accept() failed errno={} \u2014 exiting", failure->code()));
    };
    impl_->acceptor.start("AgentHTTPServer", impl_->port, 8, std::move(handlers));
}

bool AgentHTTPServer::isRunning() const { return impl_->acceptor.running(); }

std::uint32_t AgentHTTPServer::port() const { return impl_->port; }

// The base of the plain text replies. The length counts bytes, not characters, as content-length
// requires; an empty message leaves that header out.
AgentHTTPResponse AgentHTTPResponse::text(int status, std::string reason, const std::string& message)
{
    AgentHTTPResponse response;
    response.head.status = status;
    response.head.reason = std::move(reason);
    response.head.headers["content-type"] = "text/plain";
    if (!message.empty()) response.head.headers["content-length"] = std::to_string(message.size());
    response.body = message;
    return response;
}

AgentHTTPResponse AgentHTTPResponse::badRequest(const std::string& m) { return text(400, "Bad Request", m); }
AgentHTTPResponse AgentHTTPResponse::unauthorized(const std::string& m) { return text(401, "Unauthorized", m); }
AgentHTTPResponse AgentHTTPResponse::forbidden(const std::string& m) { return text(403, "Forbidden", m); }
AgentHTTPResponse AgentHTTPResponse::notFound(const std::string& m) { return text(404, "Not Found", m); }
AgentHTTPResponse AgentHTTPResponse::payloadTooLarge(const std::string& m) { return text(413, "Payload Too Large", m); }
AgentHTTPResponse AgentHTTPResponse::unprocessableEntity(const std::string& m) { return text(422, "Unprocessable Entity", m); }
AgentHTTPResponse AgentHTTPResponse::internalServerError(const std::string& m)
{
    return text(500, "Internal Server Error", m);
}

AgentHTTPResponse AgentHTTPResponse::jsonBody(int status, std::string body)
{
    AgentHTTPResponse response;
    response.head.status = status;
    // Knows only two reasons, so this is for successful replies: 201 is "Created" and any other
    // status reads "OK".
    response.head.reason = status == 201 ? "Created" : "OK";
    response.head.headers["content-type"] = "application/json";
    if (!body.empty()) response.head.headers["content-length"] = std::to_string(body.size());
    response.body = std::move(body);
    return response;
}

// Ends with the blank line that separates head from body. With status 200, reason "OK" and no
// headers the text is "HTTP/1.1 200 OK", followed by two line ends. Names and values go out as
// they are, so they must not contain line breaks.
std::string writeResponseHead(const HTTPResponseHead& head)
{
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", head.status, head.reason);
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    return text;
}

// Gives all count bytes or throws, never a part. The whole buffer is allocated up front, so
// callers with a length from the host limit it first or read in pieces.
std::string readExactly(int fd, std::size_t count)
{
    std::string bytes(count, '\0');
    if (!receiveExactly(fd, reinterpret_cast<unsigned char*>(bytes.data()), count)) throw HTTPCodecError::eof();
    return bytes;
}

}  // namespace corvane::macagent
