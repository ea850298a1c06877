/*
 * Runs a small HTTP/1.1 server, plain or over TLS, on a port the system picks. An acceptor thread
 * gives each connection a worker thread, which does any TLS handshake, reads one request head,
 * records it and lets the test's handler answer through a Connection that closes afterwards. One
 * mutex guards the recorded requests, the workers and the open sockets; the destructor shuts those
 * sockets down to unblock workers before joining them. serveResource is a ready answer for
 * handlers, with support for ranges and for breaking off a body early.
 */
#include "platform/testsupport/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Owns the socket and, when there is one, the TLS session; its destructor ends both. `ssl` is null
// for plain HTTP.
class Connection final : public HTTPResponder {
public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Connection() override {
        if (ssl_) {
            // The closing alert has to go out while the socket is still open, so the descriptor is
            // closed last.
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    // Goes on after partial writes until everything is sent. False means the connection failed,
    // and some of the bytes may have gone out by then.
    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            int n;
            // SSL_write takes its length as an int, so each call offers at most 1 MiB and the loop
            // sends the rest.
            if (ssl_) n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            else n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (n <= 0) {
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads up to the end of the request head; none when the client went.
    std::optional<std::string> readHead() {
        std::string head;
        char buffer[4096];
        // A read can end anywhere, even inside the blank line, so the whole text is searched again
        // each time. It may also bring bytes from beyond the head, which stay in the result.
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n;
            if (ssl_) n = SSL_read(ssl_, buffer, sizeof buffer);
            else n = static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
            if (n <= 0) return std::nullopt;
            head.append(buffer, static_cast<std::size_t>(n));
            if (head.size() > 64 * 1024) return std::nullopt;
        }
        return head;
    }

    void sendHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::optional<std::int64_t> contentLength) override {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        // Without a length, the client knows the end of the body only by the connection closing,
        // which the next header announces.
        if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
        head += "Connection: close\r\n\r\n";
        writeAll(head);
    }

    bool sendBody(std::string_view bytes) override { return writeAll(bytes); }

    int fd() const { return fd_; }

private:
    int fd_;
    SSL* ssl_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return std::nullopt;
}

// Answers 200 with the whole body, 206 from the requested offset to the end, or 416. For 1000
// bytes and "bytes=400-" it sends 600 bytes with "bytes 400-999/1000".
void serveResource(const RecordedRequest& request, HTTPResponder& responder, const ServedResource& resource) {
    const auto size = static_cast<std::int64_t>(resource.body.size());
    std::int64_t from = 0;
    bool partial = false;
    if (resource.honourRange) {
        if (auto range = request.header("Range"); range && range->rfind("bytes=", 0) == 0) {
            const auto ifRange = request.header("If-Range");
            // A range without If-Range is honoured as it is. With one, the value must equal the
            // current ETag or date exactly; otherwise the resource is taken to have changed and
            // goes out whole with 200.
            const bool validatorHolds =
                !ifRange || *ifRange == resource.etag || (resource.lastModified && *ifRange == *resource.lastModified);
            if (validatorHolds) {
                // stoll stops at the dash, so "bytes=400-" gives 400.
                from = std::stoll(range->substr(6));
                partial = true;
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", resource.etag}};
    if (resource.lastModified) headers.emplace_back("Last-Modified", *resource.lastModified);
    // An offset equal to the size is already past the last byte, so an empty resource answers even
    // "bytes=0-" with 416.
    if (partial && from >= size) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        responder.sendHead(416, headers, 0);
        return;
    }
    std::string_view body(resource.body);
    if (partial) {
        headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
        body.remove_prefix(static_cast<std::size_t>(from));
    }
    responder.sendHead(partial ? 206 : 200, headers, static_cast<std::int64_t>(body.size()));
    // Comes after the head, so Content-Length still promises the full part and the client sees the
    // transfer break off. The count starts at the first byte sent: with 600 bytes to send and a
    // cut at 100, 100 arrive.
    if (resource.cutAfter && *resource.cutAfter < static_cast<std::int64_t>(body.size()))
        body = body.substr(0, static_cast<std::size_t>(*resource.cutAfter));
    constexpr std::size_t kPiece = 256 * 1024;
    while (!body.empty()) {
        const auto piece = body.substr(0, std::min(kPiece, body.size()));
        // The client has gone, so the remaining pieces are pointless.
        if (!responder.sendBody(piece)) return;
        body.remove_prefix(piece.size());
    }
}

struct LoopbackHTTPServer::Impl {
    Options options;
    Handler handler;
    int listenFD = -1;
    int wakePipe[2] = {-1, -1};
    int port = 0;
    SSL_CTX* tls = nullptr;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::vector<std::thread> workers;
    // Sockets whose workers are still busy with them, kept so that the destructor can interrupt
    // blocked reads and writes.
    std::vector<int> openSockets;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopping{false};

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFD, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A byte in the wake pipe means the server is going away, which takes precedence over
            // a waiting client.
            if (fds[1].revents) return;
            const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the TLS handshake, so a client that rejects the certificate counts as
            // a connection though it leaves no request.
            connections.fetch_add(1);
            // The socket and its thread are listed under one lock, so the destructor can't find
            // one without the other, and a quick worker can't forget its socket before it is
            // listed.
            std::lock_guard guard(mutex);
            openSockets.push_back(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            // The handshake runs on the worker, so a slow client doesn't keep the acceptor from
            // others.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                forget(fd);
                ::close(fd);
                return;
            }
        }
        {
            Connection connection(fd, ssl);
            if (auto head = connection.readHead()) {
                RecordedRequest request;
                request.receivedAt = std::chrono::steady_clock::now();
                std::size_t lineEnd = head->find("\r\n");
                const std::string line = head->substr(0, lineEnd);
                const auto space1 = line.find(' ');
                const auto space2 = line.find(' ', space1 + 1);
                request.method = line.substr(0, space1);
                // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
                // characters from 4 on, "/x".
                request.target = line.substr(space1 + 1, space2 - space1 - 1);
                std::size_t at = lineEnd + 2;
                while (at < head->size()) {
                    const auto end = head->find("\r\n", at);
                    // Two line ends in a row mark the end of the headers; anything read beyond
                    // them is ignored.
                    if (end == std::string::npos || end == at) break;
                    const std::string header = head->substr(at, end - at);
                    const auto colon = header.find(':');
                    if (colon != std::string::npos) {
                        std::string value = header.substr(colon + 1);
                        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                        request.headers.emplace_back(header.substr(0, colon), value);
                    }
                    at = end + 2;
                }
                {
                    // Recorded before the handler runs, so a test can see the request while its
                    // answer is still being sent. The lock is released first, leaving other
                    // workers free during a long answer.
                    std::lock_guard guard(mutex);
                    requests.push_back(request);
                }
                if (!stopping) handler(request, connection);
            }
            // Must come before the Connection closes the socket at the end of this block.
            // Otherwise the destructor could shut down a number already reused for something else.
            forget(fd);
        }
    }

    void forget(int fd) {
        std::lock_guard guard(mutex);
        std::erase(openSockets, fd);
    }
};

LoopbackHTTPServer::LoopbackHTTPServer(Options options, Handler handler) : impl_(std::make_shared<Impl>()) {
    // TLS writes to a client that has gone would raise SIGPIPE; the write's error is what the handler sees.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);
    if (impl_->options.tls) {
        impl_->tls = SSL_CTX_new(TLS_server_method());
        const fs::path folder = fs::path(CORVANE_TESTSUPPORT_TESTDATA);
        if (!impl_->tls ||
            SSL_CTX_use_certificate_chain_file(impl_->tls, (folder / "test-server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->tls, (folder / "test-server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test server's certificate couldn't be loaded");
    }
    impl_->listenFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free one, which getsockname reads back below, so servers in
    // parallel tests don't collide.
    address.sin_port = 0;
    ::inet_pton(AF_INET, impl_->options.address.c_str(), &address.sin_addr);
    if (::bind(impl_->listenFD, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listenFD, 64) != 0)
        throw std::runtime_error("the test server couldn't listen: " + std::string(std::strerror(errno)));
    socklen_t length = sizeof address;
    ::getsockname(impl_->listenFD, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    if (::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("the test server couldn't make a pipe");
    // The thread gets a plain pointer, which stays valid because the destructor joins it before
    // impl_ goes.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

// The acceptor is joined first, so no socket or worker can be added afterwards. Then the open
// sockets are shut down, which makes blocked workers' calls return.
LoopbackHTTPServer::~LoopbackHTTPServer() {
    impl_->stopping = true;
    const char byte = 0;
    (void)::write(impl_->wakePipe[1], &byte, 1);
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(impl_->mutex);
        for (int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
        workers.swap(impl_->workers);
    }
    // Joined without the lock, since each worker needs it in forget before it can finish.
    for (auto& worker : workers) worker.join();
    ::close(impl_->listenFD);
    ::close(impl_->wakePipe[0]);
    ::close(impl_->wakePipe[1]);
    if (impl_->tls) SSL_CTX_free(impl_->tls);
}

int LoopbackHTTPServer::port() const { return impl_->port; }

std::string LoopbackHTTPServer::baseURL() const {
    return std::string(impl_->options.tls ? "https://" : "http://") + impl_->options.address + ":" +
           std::to_string(impl_->port);
}

std::vector<RecordedRequest> LoopbackHTTPServer::requests() const {
    std::lock_guard guard(impl_->mutex);
    // Returns a copy made under the lock, so the caller can go through it while workers add more.
    return impl_->requests;
}

std::size_t LoopbackHTTPServer::connections() const { return impl_->connections.load(); }

fs::path LoopbackHTTPServer::testCACertificate() { return fs::path(CORVANE_TESTSUPPORT_TESTDATA) / "test-ca.pem"; }

void LoopbackHTTPServer::trustTestCA(const fs::path& systemRoot) {
    const fs::path folder = systemRoot / "etc" / "corvane";
    fs::create_directories(folder);
    // Replaces any certificate file already under `systemRoot`, so calling it again does no harm.
    fs::copy_file(testCACertificate(), folder / "ca-certificates.pem", fs::copy_options::overwrite_existing);
}

}  // namespace corvane::testing
