/*
 * Turns the command line into one of two exchanges over XPC and an exit status. The arguments
 * become either a command or a sentence naming the problem, and a problem ends the run before any
 * connection is made. A send decodes the request text locally, waits for one reply and prints it
 * as one JSON line. A watch subscribes and prints events from the connection's queue while the
 * calling thread sleeps on a condition variable; the two sides meet in a shared, locked state.
 * Both give 2 when the exchange itself fails.
 */
#include "service/tools/request_driver.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include "base/json_coding.h"
#include "platform/foundation/error.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/service_command.h"
#include "service/core/xpc_control_endpoint.h"

namespace corvane::service {

namespace {

using namespace std::chrono_literals;

// The text for standard error: an error's description and, for the
// platform's connection errors, the reason naming the service.
std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
        std::string text = platformError->localizedDescription();
        if (const auto& reason = platformError->failureReason()) text += " " + *reason;
        return text;
    }
    return error.what();
}

// A number of seconds: finite and not negative.
std::optional<double> parseSeconds(const std::string& text) {
    // strtod leaves its end pointer at the start of an empty string, which is also its end, so
    // without this check empty text would read as 0 seconds.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "5s" is refused while "7.5" gives 7.5. "inf" and "nan"
    // do convert, which is why finiteness is tested separately.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

int usageFailure(std::ostream& err, const std::string& problem) {
    err << "corvane-request: " << problem << "\n" << requestDriverUsage();
    return 2;
}

// The reply as one line: ok, the error when there is one, the payload parsed
// as JSON when there is one (as text when it isn't JSON).
std::string replyLine(const CorvaneResponse& response) {
    Json line = Json::object();
    line["ok"] = response.ok;
    if (response.error) line["error"] = *response.error;
    if (response.resultData) {
        try {
            line["result"] = parseJSON(response.resultData->data);
        } catch (const std::exception&) {
            line["result"] = response.resultData->data;
        }
    }
    return writeJSON(line, JSONStyle::compact);
}

// Gives 0 for a reply that is ok, 1 for a reply that isn't, and 2 when the text doesn't decode or
// no reply arrives. Standard output stays empty in the last two cases.
int sendOne(const std::string& requestText, std::optional<double> timeout, std::ostream& out, std::ostream& err) {
    std::optional<CorvaneRequest> request;
    try {
        request = readDriverRequest(requestText);
    } catch (const std::exception& error) {
        err << "corvane-request: The request isn't one CorvaneService knows: " << describe(error) << "\n";
        return 2;
    }
    // The service may take the whole timeout; the reply gets 30 s more.
    const auto limit = std::chrono::milliseconds(std::llround((timeout.value_or(0) + 30) * 1000));
    std::optional<CorvaneResponse> response;
    try {
        // With a timeout of 7.5 the limit is (7.5 + 30) * 1000 = 37500 ms; with none it is 30000
        // ms. The optional itself is passed on too, so that no timeout stays distinct from a
        // timeout of 0.
        response = sendServiceCommandRequest(*request, limit, timeout);
    } catch (const std::exception& error) {
        err << "corvane-request: No reply from CorvaneService: " << describe(error) << "\n";
        return 2;
    }
    out << replyLine(*response) << "\n";
    out.flush();
    return response->ok ? 0 : 1;
}

// What the watch's handlers share with the waiting thread. Once `done` is
// set nothing more is written, so no handler touches the streams after the
// driver returned.
struct WatchState {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::optional<std::string> failure;

    // Keeps the first reason and drops later ones, since one broken connection can report itself
    // through several handlers. The lock is released before notifying, so the woken thread needn't
    // wait for it.
    void fail(std::string reason) {
        {
            std::lock_guard guard(lock);
            if (done || failure) return;
            failure = std::move(reason);
        }
        changed.notify_all();
    }
};

std::string eventLine(const xpc::Data& data) {
    const std::string bytes(data.begin(), data.end());
    try {
        return writeJSON(parseJSON(bytes), JSONStyle::compact);
    } catch (const std::exception&) {
        return bytes;
    }
}

int watch(double seconds, std::ostream& out, std::ostream& err) {
    // Shared ownership lets a handler that runs after watch() has returned still find the lock and
    // the flag.
    auto state = std::make_shared<WatchState>();
    auto connection = xpc::Connection::toService(std::string(kControlServiceName));
    // This thread waits below; the handlers run on their own queue.
    connection->setQueue(dispatch::Queue::serial("com.halvorn.corvane.request-driver"));
    xpc::Interface listener;
    listener.addOneWay(std::string(kDidReceiveEventMethod), [state, &out](xpc::Data data) {
        const std::string line = eventLine(data);
        // The check and the write happen under one lock. An event is therefore either written in
        // full before `done` is set or dropped, and `out` isn't used after that.
        std::lock_guard guard(state->lock);
        if (state->done) return;
        out << line << "\n";
        out.flush();
    });
    connection->setExportedInterface(std::move(listener));
    connection->setInvalidationHandler([state] { state->fail("XPC connection invalidated."); });
    connection->setInterruptionHandler([state] { state->fail("XPC connection interrupted."); });
    // The queue, the exported interface and both handlers are set before this, so an early event
    // or failure finds them in place.
    connection->resume();
    connection->call(
        std::string(kSubscribeMethod), {}, [](xpc::Data) {},
        [state](const platform::Error& error) { state->fail(describe(error)); });

    std::optional<std::string> failure;
    {
        std::unique_lock guard(state->lock);
        // Returns early on a failure, otherwise after the given seconds. The predicate keeps a
        // spurious wakeup from ending the watch too soon.
        state->changed.wait_for(guard, std::chrono::duration<double>(seconds),
                                [&] { return state->failure.has_value(); });
        state->done = true;
        failure = state->failure;
    }
    // Comes after `done` is set: the invalidation handler may run because of this call, and fail()
    // then ignores it, so a normal end isn't reported as a failure.
    connection->invalidate();
    if (failure) {
        err << "corvane-request: Watching CorvaneService's events failed: " << *failure << "\n";
        return 2;
    }
    return 0;
}

}  // namespace

std::string requestDriverUsage() {
    return "Usage:\n"
           "  corvane-request [--timeout S] '<request JSON>'\n"
           "  corvane-request --watch S\n";
}

std::variant<RequestDriverCommand, std::string> parseRequestDriverArguments(const std::vector<std::string>& arguments) {
    RequestDriverCommand command;
    if (!arguments.empty() && arguments[0] == "--watch") {
        const auto seconds = arguments.size() == 2 ? parseSeconds(arguments[1]) : std::nullopt;
        if (!seconds) return std::string("--watch needs a number of seconds.");
        command.kind = RequestDriverCommand::Kind::watch;
        command.seconds = *seconds;
        return command;
    }
    std::size_t next = 0;
    if (arguments.size() >= 1 && arguments[0] == "--timeout") {
        // The condition tests whether the optional holds a value, not the value itself, so
        // "--timeout 0" is accepted and stored as 0.
        if (arguments.size() < 2 || !(command.timeout = parseSeconds(arguments[1])))
            return std::string("--timeout needs a number of seconds.");
        next = 2;
    }
    // Exactly one argument must remain: 1 in total without a timeout, 3 with one. The size is
    // compared first, so arguments[next] exists when it is read. A leading "--" is refused as an
    // option, as in "--timeout 5 --watch".
    if (arguments.size() != next + 1 || arguments[next].rfind("--", 0) == 0)
        return std::string("Give one request as its JSON.");
    command.request = arguments[next];
    return command;
}

CorvaneRequest readDriverRequest(const std::string& text) { return CorvaneRequest::fromJSON(parseJSON(text), CodingPath{}); }

int runRequestDriver(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    const auto parsed = parseRequestDriverArguments(arguments);
    if (const auto* problem = std::get_if<std::string>(&parsed)) return usageFailure(err, *problem);
    const auto& command = std::get<RequestDriverCommand>(parsed);
    if (command.kind == RequestDriverCommand::Kind::watch) return watch(command.seconds, out, err);
    return sendOne(command.request, command.timeout, out, err);
}

}  // namespace corvane::service
