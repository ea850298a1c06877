/*
 * Talks to a runner over its Unix socket, with one connection per command. A send sets the
 * timeouts, connects, writes the request as JSON, closes its writing side and collects the reply
 * until the runner closes; the asynchronous form runs that same blocking call on a queue. Socket
 * failures surface as ServiceError with the system's text. The two functions that ask a runner for
 * its state turn exceptions into plain answers instead, while the envelope helpers only pick apart
 * a reply already received.
 */
#include "service/core/runner_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/unique_fd.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace {

// Callers pass errno as an argument, so it is captured before the string building here can change
// it.
[[noreturn]] void throwSystem(const char* what, int error) {
    throw ServiceError::socket(std::string(what) + " failed: " + std::strerror(error));
}

void applyTimeouts(int fd, double timeoutSeconds) {
    // Written as a negation so that NaN, like zero and negative values, leaves the socket without
    // a time limit.
    if (!(timeoutSeconds > 0)) return;
    timeval interval{};
    // 2.5 seconds becomes tv_sec 2 and tv_usec 500000; anything finer than a microsecond is cut
    // off.
    const double whole = std::trunc(timeoutSeconds);
    interval.tv_sec = static_cast<time_t>(whole);
    interval.tv_usec = static_cast<suseconds_t>((timeoutSeconds - whole) * 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval) != 0)
        throwSystem("setsockopt(SO_RCVTIMEO)", errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &interval, sizeof interval) != 0)
        throwSystem("setsockopt(SO_SNDTIMEO)", errno);
}

sockaddr_un socketAddress(const std::string& path) {
    // A path of 103 bytes still leaves one zero byte of the zero-initialized address as its
    // terminator, which memcpy doesn't add; 104 bytes would fill sun_path.
    if (path.size() >= 104) throw ServiceError::socket("Socket path is too long: " + path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

void writeRequest(int fd, const std::string& command, const std::vector<std::string>& arguments) {
    const std::string bytes = writeJSON(Json{{"command", command}, {"arguments", arguments}});
    std::size_t done = 0;
    // A stream socket may take only part of the bytes, so the next pass continues at done; an
    // interrupted call is repeated from the same place.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwSystem("write()", errno);
        done += static_cast<std::size_t>(n);
    }
}

std::string readReply(int fd, std::size_t limit) {
    std::string reply;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwSystem("read()", errno);
        // End of input is the only sign that the reply is complete, as no length or end marker is
        // read.
        if (n == 0) return reply;
        reply.append(buffer, static_cast<std::size_t>(n));
        // Checked after the append, so a reply of exactly limit bytes passes and the text
        // overshoots by at most one 8192-byte chunk.
        if (reply.size() > limit)
            throw ServiceError::socket("Runner reply exceeded " + std::to_string(limit) + " bytes.");
    }
}

dispatch::Queue runnerIOQueue() {
    // Concurrent: commands to different runners (or the same) run side by side.
    static const dispatch::Queue queue = dispatch::Queue::global();
    return queue;
}

}  // namespace

Json RunnerClient::send(const std::string& command, const std::vector<std::string>& arguments,
                        double timeoutSeconds) const {
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throwSystem("socket()", errno);
    // Set before connect so the later calls on this socket have the limit too. It applies to each
    // call separately: a runner that keeps sending small pieces can take longer in total.
    applyTimeouts(socket.get(), timeoutSeconds);
    const sockaddr_un address = socketAddress(socketPath_);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throwSystem("connect()", errno);
    writeRequest(socket.get(), command, arguments);
    ::shutdown(socket.get(), SHUT_WR);
    // The shutdown before this gives the runner its end of input while this side can still read.
    const std::string bytes = readReply(socket.get(), kMaxRunnerReplyBytes);
    Json reply = parseJSON(bytes);
    if (!reply.is_object()) throw ServiceError::invalidRequest();
    return reply;
}

asio::awaitable<Json> RunnerClient::sendAsync(std::string command, std::vector<std::string> arguments,
                                              double timeoutSeconds) const {
    // The coroutine body reads this object only here, so the client must still exist when the
    // coroutine starts. From then on the work owns copies of all it needs and doesn't depend on
    // the caller's object.
    RunnerClient client = *this;
    auto work = [client, command = std::move(command), arguments = std::move(arguments), timeoutSeconds] {
        return client.send(command, arguments, timeoutSeconds);
    };
    co_return co_await dispatch::runOn(runnerIOQueue(), dispatch::detail::invoke(std::move(work)));
}

double runnerCommandTimeout(std::string_view command) {
    if (command == "captureFrame") return 4;
    for (std::string_view name : {"guestInfo", "show", "hide", "state", "ping"})
        if (command == name) return 10;
    for (std::string_view name : {"stop", "powerOff", "suspend", "resume", "restart"})
        if (command == name) return 60;
    if (command == "transferFiles") return 120;
    if (command == "trim") return 900;
    return 30;
}

RunnerEnvelope decodeRunnerReply(const Json& reply) {
    RunnerEnvelope envelope;
    if (const auto it = reply.find("ok"); it != reply.end() && it->is_boolean()) envelope.ok = it->get<bool>();
    if (const auto it = reply.find("result"); it != reply.end()) envelope.result = JSONValue::initFromAny(*it);
    if (const auto it = reply.find("error"); it != reply.end() && it->is_string())
        envelope.error = it->get<std::string>();
    return envelope;
}

std::optional<std::string> runnerReplyState(const std::optional<JSONValue>& result) {
    if (!result) return std::nullopt;
    // Wrapped in an envelope so the state is read by the same rule as in a full reply.
    RunnerEnvelope envelope;
    envelope.result = result;
    return envelope.reportedState();
}

std::vector<std::string> operationIDArguments(const std::optional<std::string>& operationID) {
    if (!operationID || operationID->empty()) return {};
    return {"--operation-id", *operationID};
}

// Doesn't look at ok: {"ok":false,"result":{"state":"paused"}} gives "paused" here but
// "unresponsive" from queryRunnerState.
std::optional<std::string> runnerReportedState(const RunnerRecord& record, double timeoutSeconds) {
    try {
        const Json reply = RunnerClient(record.socketPath).send("state", {}, timeoutSeconds);
        if (!reply.is_object()) return std::nullopt;
        const auto result = reply.find("result");
        if (result == reply.end() || !result->is_object()) return std::nullopt;
        const auto state = result->find("state");
        if (state == result->end() || !state->is_string()) return std::nullopt;
        return state->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string queryRunnerState(const RunnerRecord& record) {
    try {
        const Json reply = RunnerClient(record.socketPath).send("state", {}, 2.0);
        const auto ok = reply.find("ok");
        if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return "unresponsive";
        const auto result = reply.find("result");
        if (result == reply.end() || !result->is_object()) return "unresponsive";
        const auto state = result->find("state");
        if (state != result->end() && state->is_string()) return state->get<std::string>();
        // Reached for an empty result and for a state that isn't text, such as 3: the runner
        // answered ok, so it counts as running.
        return "running";
    } catch (const std::exception&) {
        // A failed connection, an expired timeout and a reply that doesn't parse all end here.
        return "unresponsive";
    }
}

}  // namespace corvane::service
