/*
 * Performs an HTTP request with libcurl on a thread of its own and reports the response, the body
 * and the end through the caller's callbacks. resume() starts the thread in Impl::run, which calls
 * perform once per hop and follows redirects itself; libcurl calls onHeader, onBody and onProgress
 * on that same thread. Other threads reach it through the atomic cancel flag, while started and
 * finished are guarded by the mutex that wait() sleeps on. fetchData wraps all this into one
 * blocking call.
 */
#include "platform/http/http_transfer.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <strings.h>
#include <thread>

#include "platform/foundation/folders.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// Counts hops, not transfers: one answered after two redirects adds 3. A hop that fails to connect
// counts too.
std::atomic<std::uint64_t> gRequestsSent{0};

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first request comes on top, so a transfer sends at most 17.
constexpr int kMaxRedirects = 16;

Error urlError(URLErrorCode code, std::string description) {
    return Error(std::string(kURLErrorDomain), static_cast<long>(code), std::move(description));
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The sizes are compared first because strncasecmp looks only at the given length, so a longer key
// would match on its beginning. Of repeated headers the first wins.
std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return std::nullopt;
}

fs::path trustedCertificatesFile() { return systemPath("/etc/corvane/ca-certificates.pem"); }

// Shared by the HTTPTransfer and the lambda its thread runs, so it stays alive until both have let
// go.
struct HTTPTransfer::Impl {
    Impl(HTTPRequest r, HTTPTransferCallbacks c) : request(std::move(r)), callbacks(std::move(c)) {}
    HTTPRequest request;
    HTTPTransferCallbacks callbacks;
    std::atomic<bool> cancelRequested{false};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool started = false;
    bool finished = false;

    // State of the hop being received, touched only on the transfer's thread.
    HTTPResponse hop;
    bool headersDone = false;
    bool redirecting = false;
    // Tells a refusal by onResponse from a real write error, since libcurl sees the same short
    // return for both.
    bool refusedByCaller = false;

    void run();
    std::optional<Error> perform(CURL* curl, const std::string& url, std::string* redirectTo);

    static size_t onHeader(char* data, size_t size, size_t count, void* context);
    static size_t onBody(char* data, size_t size, size_t count, void* context);
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

// libcurl hands over one whole header line per call, and a return other than its length aborts the
// transfer; the zeros below rely on that.
size_t HTTPTransfer::Impl::onHeader(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<Impl*>(context);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (self->cancelRequested) return 0;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after an interim 1xx, or the first one).
        self->hop.headers.clear();
        self->hop.expectedContentLength = -1;
        self->headersDone = false;
        const auto space = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 206 Partial Content" gives
        // 206, and text that isn't a number gives 0. The copy gives atol the terminating zero a
        // view lacks.
        self->hop.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        // An interim response isn't reported; the next status line clears its headers.
        if (self->hop.status >= 100 && self->hop.status < 200) return length;
        self->headersDone = true;
        if (auto value = self->hop.header("Content-Length")) {
            try {
                // stoll throws on text and on numbers beyond 64 bits; the length then stays -1 and
                // the transfer goes on.
                self->hop.expectedContentLength = std::stoll(*value);
            } catch (...) {
                self->hop.expectedContentLength = -1;
            }
        }
        // A redirect is kept from the caller, as perform may still follow it. A 3xx without a
        // Location is an ordinary answer.
        if (isRedirectStatus(self->hop.status) && self->hop.header("Location")) {
            self->redirecting = true;
            return length;
        }
        self->redirecting = false;
        if (self->callbacks.onResponse &&
            self->callbacks.onResponse(self->hop) == ResponseDisposition::cancel) {
            self->refusedByCaller = true;
            return 0;
        }
        return self->cancelRequested ? 0 : length;
    }
    // Only the first colon splits, so "Date: 10:20:30" keeps "10:20:30" as its value. A line
    // without a colon is passed over.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        self->hop.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return length;
}

size_t HTTPTransfer::Impl::onBody(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<Impl*>(context);
    const size_t length = size * count;
    if (self->cancelRequested) return 0;
    // The body of a redirect is dropped but reported as taken, so that libcurl can finish the hop.
    if (self->redirecting) return length;
    if (self->callbacks.onData) self->callbacks.onData(std::string_view(data, length));
    return self->cancelRequested ? 0 : length;
}

// libcurl also calls this while no data arrives, so a cancel is noticed during a silence too. A
// non-zero return aborts.
int HTTPTransfer::Impl::onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(context)->cancelRequested ? 1 : 0;
}

// Fetches one hop. An error ends the transfer; no error with redirectTo filled means another hop,
// and no error with it left empty means this hop was the answer.
std::optional<Error> HTTPTransfer::Impl::perform(CURL* curl, const std::string& url, std::string* redirectTo) {
    hop = HTTPResponse();
    hop.url = url;
    headersDone = false;
    redirecting = false;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    gRequestsSent.fetch_add(1);
    const CURLcode result = curl_easy_perform(curl);
    // Comes before the result is looked at: an abort from a callback reaches us as a write or
    // callback error, which would otherwise be reported as unknown.
    if (cancelRequested || refusedByCaller) return urlError(URLErrorCode::cancelled, "cancelled");
    if (result != CURLE_OK) {
        const std::string text = errorText[0] ? trimmed(errorText) : curl_easy_strerror(result);
        switch (result) {
        // The connect, silence and whole-request limits all end in this code.
        case CURLE_OPERATION_TIMEDOUT:
            return urlError(URLErrorCode::timedOut, "The request timed out.");
        case CURLE_COULDNT_RESOLVE_HOST:
            return urlError(URLErrorCode::cannotFindHost, text);
        case CURLE_COULDNT_CONNECT:
            return urlError(URLErrorCode::cannotConnectToHost, text);
        case CURLE_URL_MALFORMAT:
            return urlError(URLErrorCode::badURL, text);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return urlError(URLErrorCode::unsupportedURL, text);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return urlError(URLErrorCode::secureConnectionFailed, text);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return urlError(URLErrorCode::networkConnectionLost, text);
        default:
            return urlError(URLErrorCode::unknown, text);
        }
    }
    if (redirecting) {
        char* location = nullptr;
        // libcurl resolves a relative Location against the hop's URL. The string belongs to the
        // handle, so it is copied before run() frees that.
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location) {
            *redirectTo = location;
            return std::nullopt;
        }
        // A Location libcurl can't resolve: the 3xx is the answer.
        redirecting = false;
        // onHeader held this response back, so it is reported here for the first time, after its
        // body was dropped.
        if (callbacks.onResponse && callbacks.onResponse(hop) == ResponseDisposition::cancel)
            return urlError(URLErrorCode::cancelled, "cancelled");
    }
    return std::nullopt;
}

// Each way out of the loop is a break, so onComplete is called once whether the transfer
// succeeded, failed or was cancelled.
void HTTPTransfer::Impl::run() {
    initialiseCurl();
    std::optional<Error> failure;
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers)
        headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    const fs::path trust = trustedCertificatesFile();
    std::error_code ignored;
    const std::string trustPath = trust.string();
    const bool haveTrust = fs::exists(trust, ignored);
    const long silence = static_cast<long>(request.silenceLimit.count());

    // A fresh handle for every hop: libcurl 7.88 reads freed memory when one
    // handle performs again after a malformed redirect response, so no state
    // of an earlier hop's answer is carried into the next request.
    std::string url = request.url.absoluteString();
    for (int hops = 0;; ++hops) {
        CURL* curl = curl_easy_init();
        if (!curl) {
            failure = urlError(URLErrorCode::unknown, "The HTTP client couldn't start.");
            break;
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
        // Redirects are left to the loop below, which checks each target before requesting it.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        // The star matches every host, so proxy settings in the environment have no effect.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        // Keeps libcurl from using signals for timeouts, which doesn't suit a program with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
        if (haveTrust) curl_easy_setopt(curl, CURLOPT_CAINFO, trustPath.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, silence);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl counts whole seconds and takes 0 as "no limit", so 2500 ms becomes 2 and 400 ms
        // becomes 1.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, silence / 1000));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalLimit.count()));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // Progress calls are off by default; without this onProgress would not run.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

        std::string next;
        failure = perform(curl, url, &next);
        curl_easy_cleanup(curl);
        if (failure || next.empty()) break;
        // With hops at 15 the sixteenth redirect is still followed; at 16 the next one fails.
        if (hops + 1 > kMaxRedirects) {
            failure = urlError(URLErrorCode::httpTooManyRedirects, "There were too many redirects.");
            break;
        }
        auto target = URL::parse(next);
        if (!target) {
            failure = urlError(URLErrorCode::badURL, "The server redirected to an address that isn't a URL.");
            break;
        }
        std::string scheme = target->scheme();
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Plain http is followed only to a loopback host. Schemes other than http and https get
        // past this test but fail in the next perform, through the protocol list set above.
        if (scheme == "http" && !isLoopbackHTTPHost(target->host())) {
            failure = urlError(URLErrorCode::secureConnectionRequired,
                               "The resource could not be loaded because a secure connection is required.");
            break;
        }
        url = next;
    }
    curl_slist_free_all(headerList);
    // Called without the lock and before finished is set, so wait() returns only after the
    // callback has. A callback must therefore not call wait() itself.
    if (callbacks.onComplete) callbacks.onComplete(failure);
    {
        std::lock_guard guard(mutex);
        finished = true;
    }
    finishedChanged.notify_all();
}

HTTPTransfer::HTTPTransfer(HTTPRequest request, HTTPTransferCallbacks callbacks)
    : impl_(std::make_shared<Impl>(std::move(request), std::move(callbacks))) {}

// If a callback destroys the transfer, this runs on the transfer's own thread, which can't join
// itself; it is detached and the lambda's copy of impl_ keeps the state alive. On another thread
// it cancels and joins, so no callback runs after it returns.
HTTPTransfer::~HTTPTransfer() {
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id()) {
            impl_->thread.detach();
        } else {
            impl_->cancelRequested = true;
            impl_->thread.join();
        }
    }
}

void HTTPTransfer::resume() {
    std::lock_guard guard(impl_->mutex);
    // A transfer runs once; later calls do nothing.
    if (impl_->started) return;
    impl_->started = true;
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

// Only sets the flag and returns at once, so callbacks may still run for a while. It is never
// cleared, so a cancel before resume() still counts.
void HTTPTransfer::cancel() { impl_->cancelRequested = true; }

void HTTPTransfer::wait() {
    std::unique_lock guard(impl_->mutex);
    // Without a started thread nothing would ever set finished.
    if (!impl_->started) return;
    impl_->finishedChanged.wait(guard, [&] { return impl_->finished; });
}

FetchedData fetchData(const URL& url, std::chrono::milliseconds timeout, std::size_t maxBytes) {
    FetchedData fetched;
    std::optional<Error> failure;
    bool tooLarge = false;
    HTTPRequest request{url, {}, timeout, timeout};
    // The callbacks are built before the transfer exists, so they reach it through this pointer,
    // which is set before resume() starts the thread.
    HTTPTransfer* self = nullptr;
    HTTPTransfer transfer(std::move(request),
                          {[&](const HTTPResponse& response) {
                               fetched.response = response;
                               return ResponseDisposition::allow;
                           },
                           [&](std::string_view chunk) {
                               // Tested before appending: with a limit of 10 and 8 bytes held, a
                               // chunk of 2 fits and one of 3 cancels the transfer.
                               if (fetched.body.size() + chunk.size() > maxBytes) {
                                   tooLarge = true;
                                   self->cancel();
                                   return;
                               }
                               fetched.body.append(chunk);
                           },
                           [&](const std::optional<Error>& error) { failure = error; }});
    self = &transfer;
    transfer.resume();
    transfer.wait();
    // Goes first because the cancel has also set failure, which would hide the real reason.
    if (tooLarge) throw urlError(URLErrorCode::unknown, "The server sent more than this request takes.");
    if (failure) throw *failure;
    // The status isn't examined here, so a 404 is returned like any other answer.
    return fetched;
}

namespace http_testing {
std::uint64_t requestsSent() { return gRequestsSent.load(); }
}  // namespace http_testing

}  // namespace corvane::platform
