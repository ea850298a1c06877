#include "protocol/records/operation_payloads.h"

#include <algorithm>

namespace corvane {

Json DurableOperationPayload::toJSON() const {
    ObjectWriter w;
    w.set("id", id)
        .set("vmID", vmID)
        .set("kind", kind)
        .set("state", state)
        .set("title", title)
        .set("detail", detail)
        .set("mode", mode)
        .set("fractionCompleted", fractionCompleted)
        .set("runnerPID", runnerPID)
        .set("errorMessage", errorMessage)
        .set("resultID", resultID)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .set("completedAt", completedAt)
        .set("origin", origin)
        .set("vmName", vmName)
        .set("isInstantaneous", isInstantaneous)
        .set("completedBytes", completedBytes)
        .set("totalBytes", totalBytes)
        .set("sequence", sequence);
    return w.take();
}

DurableOperationPayload DurableOperationPayload::fromJSON(const Json& json,
                                                          const CodingPath& path) {
    ObjectReader r(json, path);
    DurableOperationPayload p;
    p.id = r.required<std::string>("id");
    p.vmID = r.optional<std::string>("vmID");
    p.kind = r.required<std::string>("kind");
    p.state = r.required<std::string>("state");
    p.title = r.required<std::string>("title");
    p.detail = r.optional<std::string>("detail");
    p.mode = r.optional<std::string>("mode");
    p.fractionCompleted = r.optional<double>("fractionCompleted");
    p.runnerPID = r.optional<std::int64_t>("runnerPID");
    p.errorMessage = r.optional<std::string>("errorMessage");
    p.resultID = r.optional<std::string>("resultID");
    p.createdAt = r.optional<std::string>("createdAt");
    p.updatedAt = r.optional<std::string>("updatedAt");
    p.completedAt = r.optional<std::string>("completedAt");
    p.origin = r.optional<std::string>("origin");
    p.vmName = r.optional<std::string>("vmName");
    p.isInstantaneous = r.optional<bool>("isInstantaneous");
    p.completedBytes = r.optional<std::int64_t>("completedBytes");
    p.totalBytes = r.optional<std::int64_t>("totalBytes");
    p.sequence = r.optional<std::uint64_t>("sequence");
    return p;
}

DurableOperationPayload operationPayload(const DurableOperationRecord& record) {
    DurableOperationPayload p;
    p.id = record.id.string();
    p.vmID = record.vmID;
    p.kind = std::string(enumName(record.kind));
    p.state = std::string(enumName(record.state));
    p.title = record.title;
    p.detail = record.detail;
    p.mode = record.mode;
    p.fractionCompleted = record.fractionCompleted;
    p.runnerPID = record.runnerPID;
    p.errorMessage = record.errorMessage;
    p.resultID = record.resultID;
    p.createdAt = formatISO8601Fractional(record.createdAt);
    p.updatedAt = formatISO8601Fractional(record.updatedAt);
    if (record.completedAt) p.completedAt = formatISO8601Fractional(*record.completedAt);
    p.origin = std::string(enumName(record.origin));
    p.vmName = record.vmName;
    p.isInstantaneous = record.isInstantaneous;
    p.completedBytes = record.completedBytes;
    p.totalBytes = record.totalBytes;
    p.sequence = record.sequence;
    return p;
}

Json OperationListPayload::toJSON() const {
    ObjectWriter w;
    w.set("operations", operations);
    return w.take();
}

OperationListPayload OperationListPayload::fromJSON(const Json& json, const CodingPath& path) {
    ObjectReader r(json, path);
    return OperationListPayload{r.required<std::vector<DurableOperationPayload>>("operations")};
}

Json TaskHistoryPayload::toJSON() const {
    ObjectWriter w;
    w.set("tasks", tasks).set("hasMore", hasMore);
    return w.take();
}

TaskHistoryPayload TaskHistoryPayload::fromJSON(const Json& json, const CodingPath& path) {
    ObjectReader r(json, path);
    TaskHistoryPayload p;
    p.tasks = r.required<std::vector<DurableOperationPayload>>("tasks");
    p.hasMore = r.required<bool>("hasMore");
    return p;
}

std::int64_t clampedHistoryLimit(std::int64_t requested) {
    return std::clamp<std::int64_t>(requested, 1, 2000);
}

Json OperationStatusPayload::toJSON() const {
    ObjectWriter w;
    w.set("operation", operation);
    return w.take();
}

OperationStatusPayload OperationStatusPayload::fromJSON(const Json& json, const CodingPath& path) {
    ObjectReader r(json, path);
    return OperationStatusPayload{r.required<DurableOperationPayload>("operation")};
}

}  // namespace corvane
