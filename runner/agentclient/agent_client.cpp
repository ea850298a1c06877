/*
 * Carries out HTTP calls to the guest agent over vsock connections opened on the main queue, with
 * the blocking reads and writes moved to the pool. Small calls go through requestRaw and exchange,
 * which hold the whole reply in memory under a size cap; upload and download stream in pieces
 * through runTransfer, so that they can be cancelled midway. Both routes send the sentinel before
 * the request head and close the descriptor when the blocking half ends. That half catches its
 * exceptions into an Outcome, and the awaiting coroutine rethrows them. A download gets its final
 * name only after its length and digest have matched.
 */
#include "runner/agentclient/agent_client.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/quarantine.h"
#include "platform/foundation/unique_fd.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/security/digests.h"
#include "runner/agentclient/runtime_log.h"
#include "protocol/agentwire/sentinel.h"
#include "runner/agentclient/text_util.h"
#include "runner/agentclient/tunnel.h"
#include "runner/agentclient/vsock_descriptor.h"

namespace corvane::agent {



namespace {

// Transfers hold one piece of at most 1 MiB in memory at a time, whatever the size of the file.
constexpr std::size_t kTransferChunk = 1048576;
// Seconds a single receive may block. Transfers have no limit on their total time, so a long one
// goes on as long as bytes keep arriving.
constexpr int kTransferReceiveTimeout = 30;
// Bytes (512 MiB) that must stay free on the volume once the download is stored.
constexpr std::int64_t kDownloadReserve = 536870912;

// The limit applies to each receive separately and leaves sends alone. Zero seconds would mean no
// time-out at all.
void setReceiveTimeout(int fd, int seconds)
{
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// The time-out is set before the connection is handed back, so no read can start without one.
asio::awaitable<vz::VirtioSocketConnectionPtr> connectOnMain(vz::VirtioSocketDevicePtr device, int receiveTimeout)
{
    auto connection = device->connectNow(kAgentAPIPort);
    setReceiveTimeout(connection->fileDescriptor(), receiveTimeout);
    co_return connection;
}

asio::awaitable<vz::VirtioSocketConnectionPtr> connectAPI(vz::VirtioSocketDevicePtr device, int receiveTimeout)
{
    co_return co_await dispatch::runOn(dispatch::Queue::main(), connectOnMain(std::move(device), receiveTimeout));
}

// Replaces the value in place when the name is already there, so a header isn't sent twice. The
// comparison is case-sensitive: names must be lower case, or "Connection" would be added next to
// "connection".
void setHeader(HeaderList& headers, std::string name, std::string value)
{
    for (auto& [existing, old] : headers) {
        if (existing == name) {
            old = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

class Sha256 {
public:
    // The digest runs on pool threads, which outlive every transfer: the
    // per-thread state OpenSSL keeps (its error queue) is released here
    // instead of lingering on the thread; the next use makes it again.
    ~Sha256() {
        { const security::Digest ended = std::move(digest_); }
        // The block above destroys the digest first. As a member it would otherwise go only after
        // this body, and its cleanup could touch the per-thread state again.
        security::releaseThreadState();
    }
    void update(std::string_view bytes) { digest_.update(bytes); }
    // Finishes the digest, so it is called once, after the last update.
    std::string hex() { return security::lowerHex(digest_.finish()); }

private:
    security::Digest digest_{security::DigestAlgorithm::sha256};
};

// A code of zero or below is no errno value and becomes EIO, so the error can't read as a success.
platform::Error posixFromErrno(int code, std::string description)
{
    return platform::Error::posix(code > 0 ? code : EIO, std::move(description),
                                  "Check the destination folder and try again.");
}

// The outcome of a blocking half, carried back to the coroutine.
template <class T>
struct Outcome {
    // Once the blocking half has run, one of the two is set: the value after a normal return, the
    // error after a throw. The optional also spares T a default constructor.
    std::optional<T> value;
    std::exception_ptr error;
};

}  // namespace

// ----- Errors ---------------------------------------------------------------

CorvaneAgentClientError::CorvaneAgentClientError(CorvaneAgentClientErrorCode code, std::string description,
                                                 std::int64_t status)
    : platform::Error(std::string(kAgentClientErrorDomain), static_cast<long>(code), std::move(description)),
      status_(status)
{
}

// The status is kept as a number beside the text, so callers can test status() instead of parsing
// "HTTP 404 Not Found".
CorvaneAgentClientError CorvaneAgentClientError::httpError(std::int64_t status, const std::string& reason)
{
    return {CorvaneAgentClientErrorCode::httpError, fmt::format("HTTP {} {}", status, reason), status};
}

// Both values carry their "sha256:" prefix, as they are compared with it.
CorvaneAgentClientError CorvaneAgentClientError::checksumMismatch(const std::string& expected, const std::string& actual)
{
    return {CorvaneAgentClientErrorCode::checksumMismatch,
            "Checksum mismatch! Expected " + expected + ", got " + actual};
}

// The first number is the size the caller expected and the second the length the reply declared;
// neither counts bytes actually received.
CorvaneAgentClientError CorvaneAgentClientError::unexpectedLength(std::int64_t offered, std::int64_t sent)
{
    return {CorvaneAgentClientErrorCode::unexpectedLength,
            fmt::format("The guest offered {} bytes but sent {}; the file may have changed. Send it again.", offered,
                        sent)};
}

// The available figure is the raw free space, before the reserve is taken off. The message can
// therefore show far more free space than the file needs.
CorvaneAgentClientError CorvaneAgentClientError::insufficientSpace(std::int64_t needed, std::int64_t available)
{
    return {CorvaneAgentClientErrorCode::insufficientSpace,
            "Not enough space: the file needs " + platform::formatByteCount(needed) + " and " + platform::formatByteCount(available) +
                " is free."};
}

// The length is the one declared in the reply's head; none of the body has been read by then.
CorvaneAgentClientError CorvaneAgentClientError::responseTooLarge(std::int64_t length)
{
    return {CorvaneAgentClientErrorCode::responseTooLarge,
            fmt::format("The guest's response is too large ({} bytes).", length)};
}

CorvaneAgentClientError CorvaneAgentClientError::missingChecksum()
{
    return {CorvaneAgentClientErrorCode::missingChecksum, "The guest didn't send a checksum for the file."};
}

// ----- Exchanges --------------------------------------------------------------

CorvaneAgentClient::CorvaneAgentClient(vz::VirtioSocketDevicePtr device, std::uint32_t sessionID,
                                       std::optional<std::string> token)
    : device_(std::move(device)), sessionID_(sessionID), token_(std::move(token))
{
}

// Later steps win: the caller's headers replace the two defaults, then the token and the body size
// replace whatever the caller passed. An extra "connection: keep" thus overrides "close", while an
// extra "authorization" loses to a held token. An empty token still counts as held.
HeaderList CorvaneAgentClient::requestHeaders(const HeaderList& extraHeaders,
                                              const std::optional<std::string>& body) const
{
    HeaderList headers{{"host", std::string(kAgentHostName)}, {"connection", "close"}};
    for (const auto& [name, value] : extraHeaders) setHeader(headers, name, value);
    if (token_) setHeader(headers, "authorization", "Bearer " + *token_);
    if (body) setHeader(headers, "content-length", std::to_string(body->size()));
    return headers;
}

// Runs on the calling thread and blocks. The descriptor stays the caller's: it is neither closed
// nor given a time-out here.
AgentRawReply CorvaneAgentClient::exchange(int fd, HTTPMethod method, const std::string& path,
                                           const HeaderList& extraHeaders, const std::optional<std::string>& body,
                                           std::int64_t maxResponseBytes) const
{
    // The agent expects the sentinel ahead of the request, so it must be the first thing on the
    // connection.
    sendAll(fd, syncSentinel(sessionID_));
    sendAll(fd, writeRequestHead(method, path, requestHeaders(extraHeaders, body)));
    if (body) sendAll(fd, *body);
    HTTPResponseHead head = parseResponseHead(readResponseHead(fd));
    std::int64_t length = head.contentLength();
    // Refused before any of the body is read, so an oversized reply costs
    // no memory.
    if (length > maxResponseBytes) throw CorvaneAgentClientError::responseTooLarge(length);
    AgentRawReply reply{head.status, head.reason, std::move(head.headers), {}};
    // A declared length of zero or below reads nothing. Without this test, -4 would turn into a
    // huge unsigned count.
    if (length >= 1) reply.body = readExactly(fd, static_cast<std::size_t>(length));
    return reply;
}

// The time-out serves twice: as the limit of each receive on the socket, and as the watchdog's
// limit for the whole exchange. The watchdog starts with the blocking half, so the time spent
// connecting isn't counted.
asio::awaitable<AgentRawReply> CorvaneAgentClient::requestRaw(HTTPMethod method, std::string path,
                                                              HeaderList extraHeaders, std::optional<std::string> body,
                                                              int receiveTimeout, std::int64_t maxResponseBytes) const
{
    auto connection = co_await connectAPI(device_, receiveTimeout);
    // Shared by the blocking half and the watchdog, either of which may still hold it after this
    // coroutine has gone.
    auto descriptor = std::make_shared<VsockDescriptor>(connection);
    // A copy of the client: the blocking half may outlive a cancelled caller.
    auto work = [client = *this, descriptor, method, path, extraHeaders, body, receiveTimeout,
                 maxResponseBytes]() -> Outcome<AgentRawReply> {
        // The watchdog bounds the whole exchange: it wakes a blocked read
        // or write by shutting the socket down.
        auto watchdog = dispatch::asyncAfter(dispatch::Queue::global(), std::chrono::seconds(receiveTimeout),
                                             [descriptor] { descriptor->shutdown(); });
        // Catching everything here lets the watchdog be cancelled and the descriptor closed on
        // success and failure alike.
        Outcome<AgentRawReply> outcome;
        try {
            outcome.value = client.exchange(descriptor->fd(), method, path, extraHeaders, body, maxResponseBytes);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        // Cancelled before the close, so that a finished exchange leaves no shutdown pending on a
        // descriptor it has given up.
        watchdog.cancel();
        descriptor->close();
        return outcome;
    };
    Outcome<AgentRawReply> outcome = co_await dispatch::runBlocking(std::move(work));
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

// The status is looked at only after the whole body has been read. A failed call therefore keeps
// the status and reason but drops the body, and an error reply over the cap ends as
// responseTooLarge rather than httpError.
asio::awaitable<std::string> CorvaneAgentClient::requestJSONBody(HTTPMethod method, std::string path,
                                                                 std::optional<std::string> body,
                                                                 int receiveTimeout) const
{
    HeaderList headers;
    headers.emplace_back("accept", "application/json");
    if (body) headers.emplace_back("content-type", "application/json");
    AgentRawReply reply = co_await requestRaw(method, std::move(path), std::move(headers), std::move(body),
                                              receiveTimeout, kMaxJSONReplyBytes);
    if (reply.status < 200 || reply.status > 299) throw CorvaneAgentClientError::httpError(reply.status, reply.reason);
    co_return std::move(reply.body);
}

namespace {
// Translates the codec's own exception, so that callers meet a malformed reply as a platform
// error, like the other failures of a call.
template <class T>
T decodeReply(const std::string& body)
{
    try {
        return decodeJSON<T>(body);
    } catch (const DecodingError& error) {
        throw platform::fromDecodingError(error);
    }
}
}  // namespace

asio::awaitable<GuestEnvironmentPayload> CorvaneAgentClient::environment() const
{
    co_return decodeReply<GuestEnvironmentPayload>(
        co_await requestJSONBody(HTTPMethod::get, "/api/v1/environment", std::nullopt, 30));
}

// Waits up to 840 seconds (14 minutes), far longer than the other calls. The reply comes back in
// one piece, so a single receive may have to wait nearly that long.
asio::awaitable<AgentTrimResponsePayload> CorvaneAgentClient::trim() const
{
    co_return decodeReply<AgentTrimResponsePayload>(
        co_await requestJSONBody(HTTPMethod::post, "/api/v1/fs/trim", std::nullopt, 840));
}

asio::awaitable<AgentVersionPayload> CorvaneAgentClient::version() const
{
    co_return decodeReply<AgentVersionPayload>(
        co_await requestJSONBody(HTTPMethod::get, "/api/v1/version", std::nullopt, 10));
}

asio::awaitable<AgentFileQueuePayload> CorvaneAgentClient::fileQueue() const
{
    co_return decodeReply<AgentFileQueuePayload>(
        co_await requestJSONBody(HTTPMethod::get, "/api/v1/files", std::nullopt, 30));
}

asio::awaitable<AgentHealthPayload> CorvaneAgentClient::clearFileQueue() const
{
    co_return decodeReply<AgentHealthPayload>(
        co_await requestJSONBody(HTTPMethod::del, "/api/v1/files", std::nullopt, 30));
}

asio::awaitable<AgentClockResponsePayload> CorvaneAgentClient::syncClock() const
{
    // Sent as seconds since the epoch with the fraction kept: 1,500 ms after the epoch would go
    // out as 1.5.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    AgentClockRequestPayload request{std::chrono::duration<double>(now).count()};
    std::string body = encodeJSON(request);
    co_return decodeReply<AgentClockResponsePayload>(
        co_await requestJSONBody(HTTPMethod::post, "/api/v1/clock", std::move(body), 30));
}

// The data goes out as raw bytes, with the type carried only in "content-type". Empty data is
// still a body and is sent with a length of 0.
asio::awaitable<void> CorvaneAgentClient::setClipboard(std::string type, std::string data) const
{
    HeaderList headers;
    headers.emplace_back("content-type", type);
    AgentRawReply reply = co_await requestRaw(HTTPMethod::post, "/api/v1/clipboard", std::move(headers),
                                              std::move(data), 30, kMaxJSONReplyBytes);
    if (reply.status < 200 || reply.status > 299) throw CorvaneAgentClientError::httpError(reply.status, reply.reason);
}

// A body longer than the limit fails with responseTooLarge before it is read, whatever the status.
asio::awaitable<std::optional<ClipboardContent>> CorvaneAgentClient::getClipboard(std::int64_t limit) const
{
    AgentRawReply reply =
        co_await requestRaw(HTTPMethod::get, "/api/v1/clipboard", HeaderList(), std::nullopt, 30, limit);
    auto type = reply.headers.find("x-type");
    // Content without a type is of no use to the caller, so a 200 that lacks "x-type" falls
    // through to the error below and reads "HTTP 200 OK".
    if (reply.status == 200 && type != reply.headers.end())
        co_return ClipboardContent{type->second, std::move(reply.body)};
    if (reply.status == 204) co_return std::nullopt;
    throw CorvaneAgentClientError::httpError(reply.status, reply.reason);
}

// Returns once the agent has accepted the request; it doesn't wait for the guest to go down.
asio::awaitable<void> CorvaneAgentClient::requestShutdown() const
{
    std::string body = encodeJSON(AgentPowerRequestPayload{"shutdown"});
    HeaderList headers;
    headers.emplace_back("content-type", "application/json");
    AgentRawReply reply = co_await requestRaw(HTTPMethod::post, "/api/v1/power", std::move(headers), std::move(body),
                                              10, kMaxJSONReplyBytes);
    if (reply.status < 200 || reply.status > 299) throw CorvaneAgentClientError::httpError(reply.status, reply.reason);
}

// The short limit of 3 seconds keeps a silent agent from holding up the caller, who gets false
// instead.
asio::awaitable<bool> CorvaneAgentClient::flushFilesystems() const
{
    try {
        AgentRawReply reply = co_await requestRaw(HTTPMethod::post, "/api/v1/fs/flush", HeaderList(), std::nullopt,
                                                  3, kMaxJSONReplyBytes);
        co_return reply.status >= 200 && reply.status <= 299;
    } catch (const std::system_error& error) {
        // Cancellation is the one failure that passes through. Turning it into false would let a
        // cancelled caller carry on as if the flush had merely failed.
        if (dispatch::isCancellation(error)) throw;
        co_return false;
    } catch (const std::exception&) {
        co_return false;
    }
}

// ----- Transfers ----------------------------------------------------------------

std::filesystem::path storeDownloadedFile(const std::filesystem::path& folder,
                                          const std::filesystem::path& temporaryFile, const std::string& guestName)
{
    std::string name = guestName;
    // Keeps only what follows the last slash, so the file lands directly in the folder:
    // "a/report.pdf" becomes "report.pdf". A name ending in a slash becomes empty and then
    // "Untitled".
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "Untitled";
    std::string base = name, ext;
    // Splits at the last dot, and only with text on both sides: "archive.tar.gz" gives
    // "archive.tar" and "gz". ".profile" and "name." stay whole, so their first numbered names are
    // ".profile 1" and "name. 1".
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot + 1 < name.size() && dot > 0) {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    // Round 0 tries the plain name. The rename itself finds out whether a name is free, so another
    // process can't take it between a check and the move.
    for (int i = 0; i <= 9999; ++i) {
        std::string candidate = i == 0 ? name : base + " " + std::to_string(i) + (ext.empty() ? "" : "." + ext);
        int result = platform::renameExclusive(temporaryFile, folder / candidate);
        if (result == 0) return folder / candidate;
        // Only a taken name is worth another round; other errors end the search at once. The
        // temporary file is left for the caller to remove.
        if (result != EEXIST) throw posixFromErrno(result, "Couldn't store the file from the guest in " + folder.string() + ".");
    }
    throw posixFromErrno(EEXIST, "Couldn't store the file from the guest: every free name in " + folder.string() +
                                     " is taken.");
}

namespace {

// Shared by the awaiting coroutine and the blocking half, which run on different threads, hence
// the atomic.
struct TransferState {
    std::atomic<bool> cancelled{false};
};

// Called between blocking steps. The flag covers the time spent on local files, where shutting the
// socket down wakes nothing.
void checkTransferCancelled(const TransferState& state)
{
    if (state.cancelled.load()) throw dispatch::cancellationError();
}

// Runs a transfer's blocking half as a task of its own on the pool, so that a
// cancellation of the caller shuts the socket down at once (waking a blocked
// send or receive) instead of waiting for the exchange.
template <class T, class Work>
asio::awaitable<T> runTransfer(std::shared_ptr<VsockDescriptor> descriptor, std::shared_ptr<TransferState> state,
                               Work work)
{
    // The job is passed as a parameter because the coroutine's frame owns its parameters. A
    // capture would live in this lambda, which is gone once a cancelled caller has left while the
    // job still runs.
    auto body = [](Work job) -> asio::awaitable<Outcome<T>> {
        Outcome<T> outcome;
        try {
            outcome.value = job();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    };
    auto task = dispatch::spawn(dispatch::Queue::global(), body(std::move(work)));
    try {
        // Notices a cancellation that came before the wait. The job has already been started by
        // now, so this check has to sit inside the try for the handler to stop it.
        dispatch::checkCancellation();
        co_await task.finished();
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) {
            // Set before the shutdown, so that the blocking half finds the flag as soon as it
            // wakes. The caller gets its error right away; the job unwinds by itself and does its
            // own closing and removing.
            state->cancelled = true;
            descriptor->shutdown();
        }
        throw;
    }
    Outcome<T> outcome = task.takeValue();
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace

// Reads the file twice: the checksum belongs in the request head, so the digest must be complete
// before the first byte of the body is sent.
asio::awaitable<void> CorvaneAgentClient::upload(std::filesystem::path file, std::string to, Progress progress) const
{
    auto connection = co_await connectAPI(device_, kTransferReceiveTimeout);
    auto descriptor = std::make_shared<VsockDescriptor>(connection);
    auto state = std::make_shared<TransferState>();
    // The blocking half may outlive a cancelled caller (and the client): it
    // keeps copies of what it needs.
    auto work = [sessionID = sessionID_, token = token_, descriptor, state, file, to, progress]() -> bool {
        // Declared first and so destroyed last, on a return as on a throw: the socket closes after
        // the local files.
        struct Closer {
            VsockDescriptor& descriptor;
            ~Closer() { descriptor.close(); }
        } closer{*descriptor};
        const int fd = descriptor->fd();
        sendAll(fd, syncSentinel(sessionID));
        auto attributes = platform::fileAttributes(file);
        if (!attributes) throw platform::FileError::fromErrno(ENOENT, file, "read");
        const std::int64_t size = static_cast<std::int64_t>(attributes->size);
        Sha256 digest;
        {
            // The inner scope closes this descriptor and frees its buffer before the sending pass
            // opens the file afresh from the start.
            platform::UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!input) throw platform::FileError::fromErrno(errno, file, "open");
            std::string piece(kTransferChunk, '\0');
            for (;;) {
                ssize_t got = ::read(input.get(), piece.data(), piece.size());
                // A read interrupted by a signal has moved nothing and is simply repeated.
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw platform::FileError::fromErrno(errno, file, "read");
                if (got == 0) break;
                digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            }
        }
        platform::UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!input) throw platform::FileError::fromErrno(errno, file, "open");
        HeaderList headers{{"host", std::string(kAgentHostName)},
                           {"connection", "close"},
                           {"content-type", "application/octet-stream"},
                           {"content-length", std::to_string(size)},
                           {"x-checksum", "sha256:" + digest.hex()}};
        if (token) headers.emplace_back("authorization", "Bearer " + *token);
        // Slashes stay as they are, so "dir/a b.txt" goes out as "dir/a%20b.txt" and keeps its
        // folders.
        sendAll(fd, writeRequestHead(HTTPMethod::put, "/api/v1/files/" + percentEncode(to, "!$&'()*+,;=:@/"), headers));
        std::string piece(kTransferChunk, '\0');
        std::int64_t sent = 0;
        for (;;) {
            checkTransferCancelled(*state);
            ssize_t got = ::read(input.get(), piece.data(), piece.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw platform::FileError::fromErrno(errno, file, "read");
            if (got == 0) break;
            sendAll(fd, std::string_view(piece.data(), static_cast<std::size_t>(got)));
            sent += got;
            // Runs on the pool thread, not on the caller's queue. The number counts bytes handed
            // to the socket, not bytes the agent has confirmed.
            if (progress) progress(sent);
        }
        // A cancellation during the last piece ends here instead of waiting for the agent's reply.
        checkTransferCancelled(*state);
        HTTPResponseHead head = parseResponseHead(readResponseHead(fd));
        if (head.status != 201) throw CorvaneAgentClientError::httpError(head.status, head.reason);
        // The value means nothing; Outcome needs a type it can hold, and void isn't one.
        return true;
    };
    co_await runTransfer<bool>(descriptor, state, std::move(work));
}

// Checks that need no file come first, so a refused reply leaves no temporary file. The guest's
// path is used only in the request; the stored name comes from guestName.
asio::awaitable<std::filesystem::path> CorvaneAgentClient::download(std::string path, std::int64_t expectedSize,
                                                                    std::filesystem::path into, std::string guestName,
                                                                    std::string quarantineAgent,
                                                                    Progress progress) const
{
    auto connection = co_await connectAPI(device_, kTransferReceiveTimeout);
    auto descriptor = std::make_shared<VsockDescriptor>(connection);
    auto state = std::make_shared<TransferState>();
    auto work = [sessionID = sessionID_, token = token_, descriptor, state, path, expectedSize, into, guestName,
                 quarantineAgent, progress]() -> std::filesystem::path {
        struct Closer {
            VsockDescriptor& descriptor;
            ~Closer() { descriptor.close(); }
        } closer{*descriptor};
        const int fd = descriptor->fd();
        sendAll(fd, syncSentinel(sessionID));
        HeaderList headers{{"host", std::string(kAgentHostName)}, {"connection", "close"}};
        if (token) headers.emplace_back("authorization", "Bearer " + *token);
        // Only the slash stays unencoded here, because "&", "=", "+" or "#" in a file name would
        // change the meaning of the query: "r&p" goes out as "r%26p".
        sendAll(fd, writeRequestHead(HTTPMethod::get, "/api/v1/files?path=" + percentEncode(path, "/"), headers));
        HTTPResponseHead head = parseResponseHead(readResponseHead(fd));
        if (head.status != 200) throw CorvaneAgentClientError::httpError(head.status, head.reason);
        std::int64_t length = head.contentLength();
        // Compared before any of the body is read. A negative size is refused even if the reply
        // declares the same number.
        if (length != expectedSize || expectedSize < 0)
            throw CorvaneAgentClientError::unexpectedLength(expectedSize, length);
        const std::string* checksum = head.header("x-checksum");
        // Tests for the prefix at position 0, with case: "md5:abc" and "SHA256:..." both count as
        // no checksum.
        if (!checksum || checksum->rfind("sha256:", 0) != 0) throw CorvaneAgentClientError::missingChecksum();
        const std::string expectedChecksum = *checksum;
        std::error_code created;
        std::filesystem::create_directories(into, created);
        if (created) throw platform::FileError::fromErrno(created.value(), into, "create");
        // The folder is created first, so that there is something to ask the capacity of. If the
        // capacity can't be found out, the check is skipped.
        if (auto capacity = platform::availableCapacityForImportantUsage(into)) {
            // Less free space than the reserve makes the difference negative, which refuses even
            // an empty file.
            if (*capacity - kDownloadReserve < expectedSize)
                throw CorvaneAgentClientError::insufficientSpace(expectedSize, *capacity);
        }
        // Placed in the destination folder, so the final move is a rename within one folder and
        // not a copy. The random part keeps simultaneous downloads apart.
        const std::filesystem::path temporary = into / (".Corvane-" + UUID::random().string() + ".download");
        // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link, so the bytes
        // go into a file made by this call.
        platform::UniqueFd output(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!output) throw posixFromErrno(errno, "Couldn't create a file for the download in " + into.string() + ".");
        // From here on the temporary file exists, so whatever throws must pass through the outer
        // handler, which removes it.
        try {
            try {
                // Marked while the file is still empty, so the mark is in place before any guest
                // data. A failure is logged and the download goes on.
                platform::setQuarantine(temporary, quarantineAgent);
            } catch (const platform::Error& error) {
                logRuntime(LogLevel::error,
                           "[GuestAgent] Couldn't quarantine a file from the guest: " + error.localizedDescription());
            }
            Sha256 digest;
            std::int64_t received = 0;
            while (received < expectedSize) {
                checkTransferCancelled(*state);
                // The last piece is whatever remains: 2.5 MiB arrives as 1 MiB, 1 MiB and 512 KiB.
                // Asking for more would wait for bytes that never come.
                std::size_t want = static_cast<std::size_t>(
                    std::min<std::int64_t>(expectedSize - received, static_cast<std::int64_t>(kTransferChunk)));
                std::string piece = readExactly(fd, want);
                checkTransferCancelled(*state);
                std::size_t offset = 0;
                // A write may take only part of the piece, so it continues from the offset until
                // all of it is stored.
                while (offset < piece.size()) {
                    ssize_t put = ::write(output.get(), piece.data() + offset, piece.size() - offset);
                    if (put < 0 && errno == EINTR) continue;
                    if (put < 0) throw platform::FileError::fromErrno(errno, temporary, "write");
                    offset += static_cast<std::size_t>(put);
                }
                digest.update(piece);
                received += static_cast<std::int64_t>(piece.size());
                if (progress) progress(received);
            }
            std::string actual = "sha256:" + digest.hex();
            // Compared as text including the prefix. The computed digits are lower case, so a
            // checksum sent in upper case wouldn't match.
            if (actual != expectedChecksum) throw CorvaneAgentClientError::checksumMismatch(expectedChecksum, actual);
            // Flushed before the rename, so a write error that shows up late still fails the
            // download instead of appearing under the final name.
            if (::fsync(output.get()) != 0) throw platform::FileError::fromErrno(errno, temporary, "write");
            output.reset();
            // Still inside the try: if no name can be taken, the temporary file is removed as
            // well. After a successful move its old name no longer exists.
            return storeDownloadedFile(into, temporary, guestName);
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    };
    co_return co_await runTransfer<std::filesystem::path>(descriptor, state, std::move(work));
}

}  // namespace corvane::agent
