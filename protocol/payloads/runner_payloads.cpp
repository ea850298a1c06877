#include "protocol/payloads/runner_payloads.h"

namespace corvane {

Json RunnerRecordPayload::toJSON() const {
    ObjectWriter w;
    w.set("vmID", vmID)
        .set("pid", pid)
        .set("socketPath", socketPath)
        .set("startedAt", startedAt)
        .set("version", version);
    return w.take();
}

RunnerRecordPayload RunnerRecordPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RunnerRecordPayload p;
    p.vmID = r.required<std::string>("vmID");
    p.pid = r.required<std::int64_t>("pid");
    p.socketPath = r.required<std::string>("socketPath");
    p.startedAt = r.optional<std::string>("startedAt");
    p.version = r.optional<std::string>("version");
    return p;
}

std::optional<std::string> RunnerEnvelope::reportedState() const {
    if (!result) return std::nullopt;
    const JSONValue* state = result->member("state");
    if (state == nullptr) return std::nullopt;
    if (const std::string* text = state->asString()) return *text;
    return std::nullopt;
}

Json RunnerEnvelope::toJSON() const {
    ObjectWriter w;
    w.set("ok", ok).set("result", result).set("error", error);
    return w.take();
}

RunnerEnvelope RunnerEnvelope::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RunnerEnvelope e;
    e.ok = r.required<bool>("ok");
    e.result = r.optional<JSONValue>("result");
    e.error = r.optional<std::string>("error");
    return e;
}

LifecyclePayload LifecyclePayload::make(std::string_view stateWithoutReport,
                                        std::optional<RunnerRecordPayload> runner,
                                        std::optional<RunnerEnvelope> runnerResponse) {
    LifecyclePayload p;
    std::optional<std::string> reported;
    if (runnerResponse) reported = runnerResponse->reportedState();
    p.state = reported ? std::move(*reported) : std::string(stateWithoutReport);
    p.runner = std::move(runner);
    p.runnerResponse = std::move(runnerResponse);
    return p;
}

Json LifecyclePayload::toJSON() const {
    ObjectWriter w;
    w.set("state", state).set("runner", runner).set("runnerResponse", runnerResponse);
    return w.take();
}

LifecyclePayload LifecyclePayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    LifecyclePayload p;
    p.state = r.required<std::string>("state");
    p.runner = r.optional<RunnerRecordPayload>("runner");
    p.runnerResponse = r.optional<RunnerEnvelope>("runnerResponse");
    return p;
}

Json AgentProvisioningStatus::toJSON() const {
    ObjectWriter w;
    w.set("state", state).set("detail", detail).set("errors", errors).set("logTail", logTail);
    return w.take();
}

AgentProvisioningStatus AgentProvisioningStatus::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    AgentProvisioningStatus s;
    s.state = r.required<std::string>("state");
    s.detail = r.optional<std::string>("detail");
    s.errors = r.optional<std::vector<std::string>>("errors");
    s.logTail = r.optional<std::string>("logTail");
    return s;
}

Json AutoPortForward::toJSON() const {
    ObjectWriter w;
    w.set("guestPort", guestPort)
        .set("hostPort", hostPort)
        .set("process", process)
        .set("active", active)
        .set("error", error)
        .set("transport", transport);
    return w.take();
}

AutoPortForward AutoPortForward::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    AutoPortForward f;
    f.guestPort = r.required<std::uint16_t>("guestPort");
    f.hostPort = r.required<std::uint16_t>("hostPort");
    f.process = r.optional<std::string>("process");
    f.active = r.required<bool>("active");
    f.error = r.optional<std::string>("error");
    f.transport = r.optional<std::string>("transport");
    return f;
}

}  // namespace corvane
