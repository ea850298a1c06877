// An HTTP/1.1 server for tests of HTTP clients: plain or TLS (a test CA's
// certificate for 127.0.0.1, 127.0.0.2 and localhost), on an ephemeral port
// of a loopback address, one thread per connection, every request recorded.
// Each response closes its connection. Stopped (and its threads joined) by
// its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // "/path?query"
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point receivedAt;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The handler's side of one connection.
class HTTPResponder {
public:
    virtual ~HTTPResponder() = default;
    // The status line and headers; Content-Length when given, and "Connection: close".
    virtual void sendHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::int64_t> contentLength) = 0;
    // Body bytes; false once the client has gone.
    virtual bool sendBody(std::string_view bytes) = 0;
};

// Answers a GET for `body` the way a file server does: 200 with the whole
// body, or 206 with "Content-Range: bytes <from>-<last>/<size>" for a
// "Range: bytes=<from>-" whose If-Range (when sent) equals `etag`, or 416
// with "bytes */<size>" for a start at or past the end. `cutAfter`: send only
// this many body bytes, then drop the connection.
struct ServedResource {
    std::string_view body;  // not copied: it must outlive the answer
    std::string etag = "\"v1\"";
    std::optional<std::string> lastModified;
    bool honourRange = true;
    std::optional<std::int64_t> cutAfter;
};
void serveResource(const RecordedRequest& request, HTTPResponder& responder, const ServedResource& resource);

class LoopbackHTTPServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        bool tls = true;
    };
    using Handler = std::function<void(const RecordedRequest&, HTTPResponder&)>;

    LoopbackHTTPServer(Options options, Handler handler);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>" (or http).
    std::string baseURL() const;
    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far, TLS handshakes failed or not.
    std::size_t connections() const;

    // The test CA's certificate.
    static std::filesystem::path testCACertificate();
    // Makes the HTTP layer and the curl stand-in trust the test CA:
    // copies it to <systemRoot>/etc/corvane/ca-certificates.pem.
    static void trustTestCA(const std::filesystem::path& systemRoot);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::testing
