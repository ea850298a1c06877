// The service's client of a runner's control socket: one command with its
// text arguments over one fresh connection, the whole reply read until the
// runner closes, decoded as one JSON object. Around it the per-command
// timeouts, the asynchronous form on the runner I/O queue, and the small
// readers of a reply that every handler uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "protocol/payloads/runner_payloads.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

inline constexpr std::size_t kMaxRunnerReplyBytes = 67'108'864;

class RunnerClient {
public:
    explicit RunnerClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    const std::string& socketPath() const { return socketPath_; }

    // Blocking. Sends {"command", "arguments"}, closes the writing side,
    // reads the reply. Throws ServiceError socket with the system's words
    // ("connect() failed: ...", "read() failed: ...", "Socket path is too
    // long: <path>", "Runner reply exceeded 67108864 bytes."), the JSON
    // reader's error for a reply that isn't JSON, and ServiceError
    // invalidRequest for an array. `timeoutSeconds` bounds each socket call
    // when above 0; otherwise calls may block as long as the runner takes.
    Json send(const std::string& command, const std::vector<std::string>& arguments, double timeoutSeconds) const;

    // The same on the runner I/O queue; the calling task waits without a thread.
    asio::awaitable<Json> sendAsync(std::string command, std::vector<std::string> arguments,
                                    double timeoutSeconds) const;

private:
    std::string socketPath_;
};

// The timeout a command forwarded for a request gets, by exact name.
double runnerCommandTimeout(std::string_view command);

// ok (a Boolean, else false), result (when present, null included) and error (when text).
RunnerEnvelope decodeRunnerReply(const Json& reply);

// The text `state` of an object result, else none.
std::optional<std::string> runnerReplyState(const std::optional<JSONValue>& result);

// {"--operation-id", id}, or nothing for no id or an empty one.
std::vector<std::string> operationIDArguments(const std::optional<std::string>& operationID);

// Asks a runner for its state ("state", 2 s): the state it reports,
// "running" when its result names none, or "unresponsive". Never throws.
std::string queryRunnerState(const RunnerRecord& record);

// The state text a runner reports within `timeoutSeconds`; none when it
// can't be reached or its reply names none. Never throws.
std::optional<std::string> runnerReportedState(const RunnerRecord& record, double timeoutSeconds);

}  // namespace corvane::service
