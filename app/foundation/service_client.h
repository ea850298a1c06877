// The application's client of the background service: one request per XPC
// connection, a bounded wait for the one reply, the retries that carry a
// request across a service that is starting or restarting, and the service's
// status as the application shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "runner/runtime/run_state.h"

namespace corvane::platform {
class Error;
}

namespace corvane::app {

class VMStatesReader;

// How one exchange ended without a reply.
class XPCConnectionError : public std::runtime_error {
public:
    enum class Kind { invalidated, interrupted, timedOut };
    XPCConnectionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* message() const { return what(); }

private:
    Kind kind_;
};

// The background service as the application sees it; compared field by field.
struct CorvaneServiceStatus {
    bool isReachable = false;
    std::string service;
    std::optional<std::int64_t> pid;
    std::optional<std::string> executablePath;
    std::vector<std::string> pendingStorageRoots;
    std::string logPath;
    std::string guiLogPath;
    std::optional<std::string> vmRoot;
    std::int64_t vmCount = 0;
    std::int64_t runnerCount = 0;
    std::optional<std::string> startedAt;
    std::optional<std::string> lastError;
    bool launchAgentInstalled = false;
    std::string launchAgentStatus;
    std::string xpcServiceName;
    std::optional<std::int64_t> protocolVersion;
    std::optional<std::string> buildVersion;

    friend bool operator==(const CorvaneServiceStatus&, const CorvaneServiceStatus&) = default;
};

// The reply text of a service that can't read typed envelopes.
inline constexpr std::string_view kUntypedEnvelopeReply = "CorvaneService expects a typed request envelope.";

// A value without state: every call opens its own connection, any number may
// be in flight from any task. The three launcher checks are the launch
// agent's by default; tests give their own.
class CorvaneServiceClient {
public:
    struct Launcher {
        std::function<bool(bool settle)> launchIfNeeded;
        std::function<bool()> isAgentInstalled;
        std::function<std::string()> agentStatus;
    };
    CorvaneServiceClient();
    explicit CorvaneServiceClient(Launcher launcher);

    // The request with retries; a failure the service reports comes back as
    // a response with ok false. Throws XPCConnectionError, platform::Error
    // (the connection's error), std::invalid_argument for a time-out that is
    // not finite or too large to wait for, or a DecodingError of the reply.
    asio::awaitable<CorvaneResponse> send(CorvaneRequest request, double timeout) const;
    // The retry loop alone.
    asio::awaitable<CorvaneResponse> sendRetrying(CorvaneRequest request, double timeout) const;
    // One exchange on one new connection.
    asio::awaitable<CorvaneResponse> sendEnvelope(CorvaneRequest request, double timeout) const;

    // The status, or the local one with the failure's description.
    asio::awaitable<CorvaneServiceStatus> status(double timeout) const;
    // The same from one exchange, without the retries: what a periodic
    // check asks, which comes round again anyway and must tell at once that
    // the service has gone.
    asio::awaitable<CorvaneServiceStatus> statusOnce(double timeout) const;
    // The run state of every VM (`list`, 30 s); entries whose id is no UUID
    // are skipped, unknown states read as stopped.
    asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> vmStates() const;
    // The same, read by `reader`, which decodes only the summaries that
    // changed since the reply it read before (the periodic state refresh).
    asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> vmStates(std::shared_ptr<VMStatesReader> reader) const;
    // The same from one exchange, without the retries (the periodic refresh).
    asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> vmStatesOnce(std::shared_ptr<VMStatesReader> reader) const;

    // The record built without asking the service.
    CorvaneServiceStatus localStatus(std::optional<std::string> lastError) const;

    static std::string requestName(const CorvaneRequest& request);
    // The kinds that may be sent again after a lost connection.
    static bool isRepeatSafe(const CorvaneRequest& request);
    // Every XPCConnectionError (time-outs too) and the connection errors 4097, 4099.
    static bool isConnectionError(std::exception_ptr error);
    // Invalidated or interrupted, and 4097, 4099; never a time-out.
    static bool isLostConnection(std::exception_ptr error);
    // "<support>/Corvane/logs/CorvaneService.log".
    static std::string serviceLogPath();

private:
    Launcher launcher_;
};

}  // namespace corvane::app
