// The snapshot commands of the control socket: takeSnapshot waits for the
// snapshot operation it starts, cancelSnapshot asks it to stop, and
// operationStatus lists what runs.
#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "runner/process/runner_controller.h"
#include "runner/runtime/snapshot.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runner {

namespace {

// Prefers the record's own coding. If that throws or yields something other than an object, the
// reply is built by hand from the fields below, so a finished snapshot is still reported as one.
Json snapshotJSON(const runtime::Snapshot& snapshot) {
    try {
        Json json = parseJSON(encodeJSON(snapshot));
        if (json.is_object()) return json;
    } catch (const std::exception&) {
    }
    Json json = Json::object();
    json["id"] = snapshot.id.string();
    json["vmID"] = snapshot.vmID.string();
    json["name"] = snapshot.name;
    json["notes"] = snapshot.notes;
    json["includesMemoryState"] = snapshot.includesMemoryState;
    json["sizeBytes"] = snapshot.sizeBytes;
    return json;
}

// "Snapshot 12/17/26, 06:25": the default name, in the short date and
// time of the host's local time.
std::string defaultSnapshotName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills the local struct, so other threads converting times can't change it
    // before it is formatted.
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%m/%d/%y, %H:%M", &local);
    return std::string("Snapshot ") + text;
}

bool isCancellationError(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return dispatch::isCancellation(*system);
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
        // Follows the first-cause links to the end, since the cancellation code may lie several
        // wrappers deep.
        for (const platform::Error* e = platformError; e; e = e->underlyingError())
            if (e->is(std::errc::operation_canceled)) return true;
        // The runtime wraps every failure after its first check; a cancelled
        // operation's wrapper says so in its cause's domain.
        if (const platform::Error* cause = platformError->underlyingError())
            if (cause->domain() == "asio.system" || cause->domain() == "system") return true;
    }
    return false;
}

// Failures carry the operation's ID too, so a client that let the runner choose one can still
// match the reply.
Json failureWithOperation(const std::string& message, const UUID& operation) {
    Json reply = runnerErrorReply(message);
    reply["operationID"] = operation.string();
    return reply;
}

// Reaches the controller through a shared cell rather than `this`, because the operation may run
// on after the controller has gone; a null cell then means there is nobody to report to. The other
// parameters are copies for the same reason.
asio::awaitable<void> snapshotOperation(std::shared_ptr<RunnerController*> self, VMConfig config, std::string name,
                                        std::string notes, bool includesMemory, UUID operation) {
    RunnerController* controller = *self;
    if (!controller) co_return;
    Json reply;
    try {
        const runtime::Snapshot snapshot =
            co_await controller->vmRuntime().takeSnapshot(config, name, notes, includesMemory, operation);
        Json result = Json::object();
        result["state"] = "snapshotted";
        result["operationID"] = operation.string();
        result["snapshot"] = snapshotJSON(snapshot);
        reply = Json::object();
        reply["ok"] = true;
        reply["result"] = std::move(result);
    } catch (const std::exception& error) {
        // Asking the task as well catches a cancellation that surfaced as some unrelated error.
        reply = failureWithOperation(isCancellationError(error) || dispatch::isCancelled() ? "Snapshot cancelled."
                                                                                           : error.what(),
                                     operation);
    }
    // The cell is read again instead of reusing the earlier pointer, which may have gone stale
    // while the snapshot was being taken.
    if (RunnerController* still = *self) still->reportSnapshotResult(std::move(reply));
}

}  // namespace

// The operation's coroutine returns nothing, so its reply is left here for handleSnapshotCommand
// to collect once the task has finished.
void RunnerController::reportSnapshotResult(Json reply) { activeSnapshotResponse_ = std::make_shared<Json>(std::move(reply)); }

// Without a filter both kinds of operation are listed; a filter that matches neither gives an
// empty array, not an error.
Json RunnerController::runningOperations(const std::optional<UUID>& filter) const {
    Json list = Json::array();
    auto entry = [&](const UUID& id, const char* kind, const char* state) {
        Json item = Json::object();
        item["id"] = id.string();
        item["vmID"] = options_.vmID.string();
        item["kind"] = kind;
        item["state"] = state;
        list.push_back(std::move(item));
    };
    if (activeSnapshotOperationID_ && (!filter || *filter == *activeSnapshotOperationID_))
        entry(*activeSnapshotOperationID_, "snapshot",
              activeSnapshotTask_ && activeSnapshotTask_->isCancelled() ? "cancelling" : "running");
    if (activeTransferOperationID_ && (!filter || *filter == *activeTransferOperationID_))
        entry(*activeTransferOperationID_, "fileTransfer", "running");
    return list;
}

// A nullopt result is kept for names not handled here; failures of a known command come back as
// error replies.
asio::awaitable<std::optional<Json>> RunnerController::handleSnapshotCommand(const std::string& name,
                                                                              const std::vector<std::string>& arguments) {
    if (name == "takeSnapshot") {
        if (!config_) co_return runnerErrorReply("VM config is not loaded.");
        const std::string snapshotName = arguments.empty() ? defaultSnapshotName() : arguments[0];
        const std::string notes = arguments.size() > 1 ? arguments[1] : std::string();
        // The name and the notes are the user's own text, so a name that reads
        // like a flag must never set the mode or the operation.
        const std::vector<std::string> options(arguments.begin() + std::min<std::size_t>(2, arguments.size()),
                                               arguments.end());
        // Memory is included unless the mode is exactly "diskOnly"; a missing or unknown mode also
        // gives a live snapshot.
        const bool includesMemory = argumentValue("--mode", options) != std::optional<std::string>("diskOnly");
        const auto given = argumentValue("--operation-id", options);
        const auto parsed = given ? UUID::parse(*given) : std::nullopt;
        // An ID that is missing or doesn't parse is replaced by a random one, which the reply then
        // reports.
        const UUID operation = parsed ? *parsed : UUID::random();
        // No co_await lies between this check and the assignment of the task below, so another
        // command on the same queue can't start a second snapshot in between.
        if (activeSnapshotTask_) co_return runnerErrorReply("A snapshot operation is already running.");
        activeSnapshotOperationID_ = operation;
        // Cleared before the task starts, so that a reply found after the wait can only come from
        // this operation.
        activeSnapshotResponse_.reset();
        activeSnapshotTask_ = dispatch::spawn(
            dispatch::Queue::main(), snapshotOperation(self_, *config_, snapshotName, notes, includesMemory, operation));
        // The wait uses a local copy of the handle, so it doesn't depend on the optional member
        // during the suspension.
        const dispatch::TaskHandle task = *activeSnapshotTask_;
        window_->showOperationProgress(includesMemory ? "Creating live snapshot\u2026" : "Creating disk snapshot\u2026",
                                       true);
        window_->refreshToolbar();
        co_await task.finished();
        // No response is stored when the operation ended without reporting; the client still gets
        // an error reply.
        Json reply = activeSnapshotResponse_ ? std::move(*activeSnapshotResponse_)
                                             : runnerErrorReply("Snapshot operation disappeared.");
        // These members are cleared together: the empty task lets the next takeSnapshot in, and
        // the empty ID takes the operation off the operationStatus list.
        activeSnapshotTask_.reset();
        activeSnapshotOperationID_.reset();
        activeSnapshotResponse_.reset();
        if (reply.value("ok", false)) {
            window_->showOperationFinished("Snapshot created", true);
        } else {
            const Json* error = reply.contains("error") && reply["error"].is_string() ? &reply["error"] : nullptr;
            window_->showOperationFinished(error ? error->get<std::string>() : std::string("Snapshot failed"), false);
        }
        window_->refreshToolbar();
        co_return reply;
    }
    if (name == "cancelSnapshot") {
        const auto given = argumentValue("--operation-id", arguments);
        const auto requested = given ? UUID::parse(*given) : std::nullopt;
        // The ID is compared only when a snapshot is active. Without an ID the request applies to
        // whatever runs, and with nothing running the reply is still ok.
        if (requested && activeSnapshotOperationID_ && *requested != *activeSnapshotOperationID_)
            co_return runnerErrorReply("No active snapshot operation with id " + requested->string() + ".");
        if (activeSnapshotTask_) {
            // This only asks the task to stop. The task and its ID stay set until the waiting
            // takeSnapshot resumes and clears them, and until then operationStatus reports
            // "cancelling".
            activeSnapshotTask_->cancel();
            window_->showOperationProgress("Cancelling snapshot\u2026", false);
        }
        Json result = Json::object();
        result["state"] = "cancelling";
        Json reply = Json::object();
        reply["ok"] = true;
        reply["result"] = std::move(result);
        co_return reply;
    }
    if (name == "operationStatus") {
        std::optional<UUID> filter;
        if (const auto given = argumentValue("--operation-id", arguments)) filter = UUID::parse(*given);
        // The ID may also come as a plain first argument. If neither form parses, the filter stays
        // empty and everything running is listed.
        if (!filter && !arguments.empty()) filter = UUID::parse(arguments[0]);
        Json result = Json::object();
        result["operations"] = runningOperations(filter);
        Json reply = Json::object();
        reply["ok"] = true;
        reply["result"] = std::move(result);
        co_return reply;
    }
    co_return std::nullopt;
}

}  // namespace corvane::runner
