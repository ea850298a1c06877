// The runner's client of the guest agent's HTTP API on port 1100: a fresh
// connection per call, the sync sentinel first, "connection: close", a
// receive time-out per call and a watchdog that shuts the socket down when
// the whole exchange takes longer. Blocking socket work runs on the pool;
// the connect and the close run on the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/foundation/error.h"
#include "platform/vz/socket_device.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/agentwire/agent_payloads.h"
#include "protocol/agentwire/http_codec.h"

namespace corvane::agent {

inline constexpr std::int64_t kMaxJSONReplyBytes = 1048576;
inline constexpr std::int64_t kMaxClipboardBytes = 10485760;
// The internal host name sent in "host"; the agents ignore it.
inline constexpr std::string_view kAgentHostName = "corvane-agent.internal";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AgentRawReply {
    std::int64_t status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

inline constexpr std::string_view kAgentClientErrorDomain = "com.halvorn.corvane.AgentClient";
enum class CorvaneAgentClientErrorCode : long {
    httpError = 1,
    checksumMismatch,
    unexpectedLength,
    insufficientSpace,
    responseTooLarge,
    missingChecksum,
};
constexpr std::string_view errorDomain(CorvaneAgentClientErrorCode) { return kAgentClientErrorDomain; }

class CorvaneAgentClientError : public platform::Error {
public:
    static CorvaneAgentClientError httpError(std::int64_t status, const std::string& reason);
    static CorvaneAgentClientError checksumMismatch(const std::string& expected, const std::string& actual);
    static CorvaneAgentClientError unexpectedLength(std::int64_t offered, std::int64_t sent);
    static CorvaneAgentClientError insufficientSpace(std::int64_t needed, std::int64_t available);
    static CorvaneAgentClientError responseTooLarge(std::int64_t length);
    static CorvaneAgentClientError missingChecksum();

    std::int64_t status() const { return status_; }

private:
    CorvaneAgentClientError(CorvaneAgentClientErrorCode code, std::string description, std::int64_t status = 0);
    std::int64_t status_ = 0;
};

struct ClipboardContent {
    std::string type;
    std::string data;
};

class CorvaneAgentClient {
public:
    CorvaneAgentClient(vz::VirtioSocketDevicePtr device, std::uint32_t sessionID,
                       std::optional<std::string> token);

    std::uint32_t sessionID() const { return sessionID_; }
    const std::optional<std::string>& token() const { return token_; }

    // One exchange; never looks at the status. An absent body sends no
    // "content-length", an empty one sends "0".
    asio::awaitable<AgentRawReply> requestRaw(HTTPMethod method, std::string path, HeaderList extraHeaders,
                                              std::optional<std::string> body, int receiveTimeout,
                                              std::int64_t maxResponseBytes) const;

    // A JSON call: "accept: application/json" (and the content type with a
    // body), a 1 MiB cap, 200..299 or httpError; returns the reply body.
    asio::awaitable<std::string> requestJSONBody(HTTPMethod method, std::string path,
                                                 std::optional<std::string> body, int receiveTimeout) const;

    asio::awaitable<GuestEnvironmentPayload> environment() const;
    asio::awaitable<AgentTrimResponsePayload> trim() const;
    asio::awaitable<AgentVersionPayload> version() const;
    asio::awaitable<AgentFileQueuePayload> fileQueue() const;
    asio::awaitable<AgentHealthPayload> clearFileQueue() const;
    asio::awaitable<AgentClockResponsePayload> syncClock() const;
    asio::awaitable<void> setClipboard(std::string type, std::string data) const;
    // None for 204; (type, bytes) for 200 with "x-type"; httpError otherwise.
    asio::awaitable<std::optional<ClipboardContent>> getClipboard(std::int64_t limit) const;
    asio::awaitable<void> requestShutdown() const;
    // True on 200..299; false for any other status or failure, never an error.
    asio::awaitable<bool> flushFilesystems() const;

    using Progress = std::function<void(std::int64_t)>;
    // PUT /api/v1/files/<to> with "x-checksum"; succeeds only on 201.
    asio::awaitable<void> upload(std::filesystem::path file, std::string to, Progress progress) const;
    // GET /api/v1/files?path=<path>: length, checksum and free-space checks,
    // a hidden temporary file, then an exclusive move to a free name.
    asio::awaitable<std::filesystem::path> download(std::string path, std::int64_t expectedSize,
                                                    std::filesystem::path into, std::string guestName,
                                                    std::string quarantineAgent, Progress progress) const;

    // The blocking exchange on a connected descriptor (exposed for tests and
    // the harness's raw call).
    AgentRawReply exchange(int fd, HTTPMethod method, const std::string& path, const HeaderList& extraHeaders,
                           const std::optional<std::string>& body, std::int64_t maxResponseBytes) const;

private:
    HeaderList requestHeaders(const HeaderList& extraHeaders, const std::optional<std::string>& body) const;
    vz::VirtioSocketDevicePtr device_;
    std::uint32_t sessionID_;
    std::optional<std::string> token_;
};

using CorvaneAgentClientPtr = std::shared_ptr<const CorvaneAgentClient>;

// Where a download is stored: the offered name's last component ("Untitled"
// for an empty name, "." or ".."), then "base N.ext" for N = 1 ... 9,999,
// moved with an exclusive rename so nothing is ever replaced.
std::filesystem::path storeDownloadedFile(const std::filesystem::path& folder,
                                          const std::filesystem::path& temporaryFile, const std::string& guestName);

}  // namespace corvane::agent
