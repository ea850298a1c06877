/*
 * Binds the runner and lifecycle records to their JSON keys and works out the state that a
 * lifecycle reply shows. LifecyclePayload::make asks the envelope for the state named in its
 * result and falls back on the caller's word. The record and the envelope then travel on unchanged
 * inside the reply.
 */
#include "protocol/payloads/runner_payloads.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(RunnerRecordPayload,
    field("vmID", &RunnerRecordPayload::vmID),
    field("pid", &RunnerRecordPayload::pid),
    field("socketPath", &RunnerRecordPayload::socketPath),
    field("startedAt", &RunnerRecordPayload::startedAt),
    field("version", &RunnerRecordPayload::version),
    field("networkNote", &RunnerRecordPayload::networkNote),
    field("bootNote", &RunnerRecordPayload::bootNote),
    field("bootPending", &RunnerRecordPayload::bootPending))

std::optional<std::string> RunnerEnvelope::reportedState() const {
    // Gives none, without throwing, for a failed command with no result, a result without "state",
    // or a "state" that is not text, such as {"state":3}.
    if (!result) return std::nullopt;
    const JSONValue* state = result->member("state");
    if (state == nullptr) return std::nullopt;
    if (const std::string* text = state->asString()) return *text;
    return std::nullopt;
}

CORVANE_DEFINE_RECORD(RunnerEnvelope,
    field("ok", &RunnerEnvelope::ok),
    field("result", &RunnerEnvelope::result),
    field("error", &RunnerEnvelope::error))

LifecyclePayload LifecyclePayload::make(std::string_view stateWithoutReport,
                                        std::optional<RunnerRecordPayload> runner,
                                        std::optional<RunnerEnvelope> runnerResponse) {
    LifecyclePayload p;
    std::optional<std::string> reported;
    // Has to come before runnerResponse is moved into the reply below. The reported text is a
    // copy, so it outlives that move.
    if (runnerResponse) reported = runnerResponse->reportedState();
    // With {"state":"paused"} in the result and "running" from the caller, the reply says
    // "paused"; without an envelope it says "running".
    p.state = reported ? std::move(*reported) : std::string(stateWithoutReport);
    p.runner = std::move(runner);
    p.runnerResponse = std::move(runnerResponse);
    return p;
}

CORVANE_DEFINE_RECORD(LifecyclePayload,
    field("state", &LifecyclePayload::state),
    field("runner", &LifecyclePayload::runner),
    field("runnerResponse", &LifecyclePayload::runnerResponse))

CORVANE_DEFINE_RECORD(AutoPortForward,
    field("guestPort", &AutoPortForward::guestPort),
    field("hostPort", &AutoPortForward::hostPort),
    field("process", &AutoPortForward::process),
    field("active", &AutoPortForward::active),
    field("error", &AutoPortForward::error),
    field("transport", &AutoPortForward::transport))

}  // namespace corvane
