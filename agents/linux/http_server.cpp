#include "agents/linux/http_server.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/common/text_util.h"
#include "base/json_coding.h"

namespace corvane::agent {

namespace {
constexpr auto kBodyIdle = std::chrono::seconds(120);

// Each write first moves the connection's deadline 120 s ahead.
class IdleWriter : public Writer {
public:
    explicit IdleWriter(Conn& conn) : conn_(conn) {}
    using Writer::write;
    void write(const void* data, std::size_t size) override {
        conn_.setDeadline(SteadyClock::now() + kBodyIdle);
        conn_.write(data, size);
    }

private:
    Conn& conn_;
};
}  // namespace

long long Request::contentLength() const {
    const auto it = headers.find("content-length");
    if (it == headers.end()) return 0;
    const auto value = parseInteger(it->second);
    return value && *value > 0 ? *value : 0;
}

std::string Request::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

void HTTPConn::drain(long long n) {
    char buffer[65536];
    while (n > 0) {
        const std::size_t got = body.read(buffer, static_cast<std::size_t>(std::min<long long>(n, sizeof buffer)));
        if (got == 0) return;
        n -= static_cast<long long>(got);
    }
}

Response jsonResponse(int status, const nlohmann::json& value) {
    Response response;
    try {
        response.body = writeJSON(value);
        response.status = status;
        response.headers["content-type"] = "application/json";
    } catch (const std::exception& e) {
        response = textResponse(500, std::string("encoding response: ") + e.what());
    }
    return response;
}

Response textResponse(int status, std::string text) {
    Response response;
    response.status = status;
    response.headers["content-type"] = "text/plain";
    response.body = std::move(text);
    return response;
}

std::string_view statusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

Request parseRequestHead(std::string_view head) {
    // Line ends as "\n": the carriage returns before each line feed dropped
    // in one pass.
    std::string text;
    text.reserve(head.size());
    for (const char c : head) {
        if (c == '\n')
            while (!text.empty() && text.back() == '\r') text.pop_back();
        text += c;
    }
    const auto lines = split(text, '\n');
    if (lines.empty() || lines[0].empty()) throw std::runtime_error("empty request");
    const auto parts = split(lines[0], ' ');
    if (parts.size() < 3) throw std::runtime_error("invalid request line " + quoteText(lines[0]));
    Request request;
    request.method = parts[0];
    const std::string& target = parts[1];
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) {
        for (const auto& piece : split(std::string_view(target).substr(question + 1), '&')) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string::npos) continue;
            const std::string raw = piece.substr(eq + 1);
            request.query[piece.substr(0, eq)] = percentDecode(raw).value_or(raw);
        }
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        request.headers[toLower(trimSpace(std::string_view(lines[i]).substr(0, colon)))] =
            std::string(trimSpace(std::string_view(lines[i]).substr(colon + 1)));
    }
    return request;
}

Request readRequestHead(BufferedReader& reader) {
    std::string head, line;
    for (;;) {
        const auto byte = reader.readByte();
        if (!byte) throw IOError(IOError::Kind::eof, "EOF");
        head += *byte;
        line += *byte;
        if (head.size() > kMaxRequestHead) throw std::runtime_error("header section too large");
        if (*byte != '\n') continue;
        if (line == "\n" || line == "\r\n") return parseRequestHead(head);
        line.clear();
    }
}

std::string responseHead(Response& response) {
    if (response.body) response.headers["content-length"] = std::to_string(response.body->size());
    response.headers.try_emplace("content-length", "0");
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(statusText(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

HTTPServer::HTTPServer(std::unique_ptr<Listener> listener, Logger& log) : listener_(std::move(listener)), log_(log) {}

void HTTPServer::setAuthToken(std::string token) {
    std::unique_lock lock(mu_);
    authToken_ = std::move(token);
}

void HTTPServer::handle(std::string method, std::string path, Handler fn) {
    std::unique_lock lock(mu_);
    routes_.push_back({std::move(method), std::move(path), false, std::move(fn)});
}

void HTTPServer::handlePrefix(std::string method, std::string prefix, Handler fn) {
    std::unique_lock lock(mu_);
    routes_.push_back({std::move(method), std::move(prefix), true, std::move(fn)});
}

void HTTPServer::shutdown() {
    closed_.fire();
    listener_->close();
}

void HTTPServer::serve() {
    for (;;) {
        Accepted accepted;
        try {
            accepted = listener_->accept();
        } catch (const std::exception& e) {
            if (closed_.fired() || isClosedError(e)) return;
            log_.warn("[HTTP] accept: {}", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (accepted.peerCID != kHostCID) {
            log_.warn("[HTTP] rejected connection from CID {}", accepted.peerCID);
            accepted.conn->close();
            continue;
        }
        // Nothing more is accepted while eight connections are being served.
        slots_.acquire();
        ++active_;
        auto self = shared_from_this();
        std::thread([self, conn = accepted.conn] {
            try {
                self->serveConnection(conn);
            } catch (const std::exception& e) {
                self->log_.error("[HTTP] handler panic: {}", e.what());
            } catch (...) {
                self->log_.error("[HTTP] handler panic: unknown failure");
            }
            conn->close();
            --self->active_;
            self->slots_.release();
        }).detach();
    }
}

void HTTPServer::serveConnection(const std::shared_ptr<Conn>& conn) {
    conn->setDeadline(SteadyClock::now() + headDeadline);
    std::string session;
    try {
        session = readSentinel(*conn);
    } catch (const std::exception& e) {
        log_.warn("[HTTP] rejecting connection: {}", e.what());
        return;
    }
    BufferedReader buffered(*conn, 65536);
    Request request;
    try {
        request = readRequestHead(buffered);
    } catch (const std::exception& e) {
        log_.warn("[HTTP][{}] bad request head: {}", session, e.what());
        return;
    }
    buffered.setIdleTimeout(kBodyIdle);
    LimitedReader body(buffered, request.contentLength());
    IdleWriter writer(*conn);
    HTTPConn httpConn(body, writer);
    std::string token;
    {
        std::shared_lock lock(mu_);
        token = authToken_;
    }
    if (!token.empty() && request.header("authorization") != "Bearer " + token) {
        log_.warn("[HTTP][{}] unauthorized {} {}", session, request.method, request.path);
        httpConn.drain(request.contentLength());
        writeResponse(textResponse(401, "Invalid Bearer Token"), writer);
        return;
    }
    log_.info("[HTTP][{}] {} {}", session, request.method, request.path);
    writeResponse(dispatch(request, httpConn), writer);
}

Response HTTPServer::dispatch(const Request& request, HTTPConn& conn) {
    std::vector<Route> routes;
    {
        std::shared_lock lock(mu_);
        routes = routes_;
    }
    std::optional<Response> response;
    bool found = false;
    for (const auto& route : routes) {
        if (!route.prefix && route.method == request.method && route.path == request.path) {
            response = route.fn(request, conn);
            found = true;
            break;
        }
    }
    if (!found) {
        for (const auto& route : routes) {
            if (route.prefix && route.method == request.method && startsWith(request.path, route.path)) {
                response = route.fn(request, conn);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        conn.drain(request.contentLength());
        return textResponse(404, "No handler for " + request.method + " " + request.path);
    }
    if (!response) return textResponse(500, "no response");
    return std::move(*response);
}

void HTTPServer::writeResponse(std::optional<Response> response, Writer& writer) {
    if (!response) response = textResponse(500, "no response");
    const std::string head = responseHead(*response);
    try {
        writer.write(head);
    } catch (const std::exception&) {
        if (response->done) response->done();
        return;
    }
    if (response->streamer) {
        try {
            response->streamer(writer);
        } catch (const std::exception& e) {
            log_.warn("[HTTP] streaming response: {}", e.what());
        }
    } else if (response->body && !response->body->empty()) {
        try {
            writer.write(*response->body);
        } catch (const std::exception&) {
        }
    }
    if (response->done) response->done();
}

}  // namespace corvane::agent
