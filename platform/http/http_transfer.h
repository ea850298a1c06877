// HTTP GETs on libcurl, in the shape the downloads need: one transfer object
// per attempt, its callbacks run one at a time on the transfer's own thread
// (the response before the body, the body in chunks as it arrives, then the
// completion), cancellable from any callback or thread.
//
// Redirects are followed here, at most 16, each hop with the same headers; a
// hop to plain http fails with kURLErrorSecureConnectionRequired unless its
// host is a loopback name. A first request to plain http is the caller's
// business. No proxy is ever used. Trust is the system's certificate store,
// or <system root>/etc/corvane/ca-certificates.pem when that file exists.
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

#include "platform/foundation/error.h"
#include "platform/http/url.h"

namespace corvane::platform {

// The domain of transfer failures and the codes callers tell apart.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
enum class URLErrorCode : long {
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    secureConnectionRequired = -1022,
    cannotWriteToFile = -3003,
    secureConnectionFailed = -1200,
    unknown = -1,
};
constexpr std::string_view errorDomain(URLErrorCode) { return kURLErrorDomain; }

struct HTTPResponse {
    long status = 0;
    // The URL of the hop that answered (after redirects).
    std::string url;
    // Headers of the final response, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // Content-Length, or -1 when the server didn't state it.
    std::int64_t expectedContentLength = -1;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HTTPRequest {
    URL url;
    std::vector<std::pair<std::string, std::string>> headers;
    // No byte for this long ends the transfer with timedOut.
    std::chrono::milliseconds silenceLimit = std::chrono::seconds(60);
    // The whole transfer may last this long.
    std::chrono::milliseconds totalLimit = std::chrono::seconds(21600);
};

enum class ResponseDisposition { allow, cancel };

struct HTTPTransferCallbacks {
    std::function<ResponseDisposition(const HTTPResponse&)> onResponse;
    std::function<void(std::string_view chunk)> onData;
    // Last; none on success. After it the transfer's thread ends.
    std::function<void(const std::optional<Error>&)> onComplete;
};

class HTTPTransfer {
public:
    HTTPTransfer(HTTPRequest request, HTTPTransferCallbacks callbacks);
    // Waits for the transfer's thread (cancelling it first when it runs).
    ~HTTPTransfer();
    HTTPTransfer(const HTTPTransfer&) = delete;
    HTTPTransfer& operator=(const HTTPTransfer&) = delete;

    // Starts the transfer on its own thread. Once only.
    void resume();
    // From any thread or callback: the transfer ends and completes with
    // URLErrorCode::cancelled (unless it had already completed).
    void cancel();
    // Blocks until onComplete has returned.
    void wait();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// One GET of a small resource through the shared client, blocking: the
// response and its whole body (at most `maxBytes`), or the transfer error.
struct FetchedData {
    HTTPResponse response;
    std::string body;
};
FetchedData fetchData(const URL& url, std::chrono::milliseconds timeout,
                      std::size_t maxBytes = 16u * 1024 * 1024);

// The trust file that replaces the system store when it exists.
std::filesystem::path trustedCertificatesFile();

namespace http_testing {
// Counts the requests the layer has sent (every hop), for tests that check
// that a refusal came before any traffic.
std::uint64_t requestsSent();
}  // namespace http_testing

}  // namespace corvane::platform
