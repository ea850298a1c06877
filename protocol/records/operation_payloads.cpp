/*
 * Turns a durable operation record into its reply form and ties the reply structs to their JSON
 * keys. operationPayload copies the record member by member, giving the id, the enumerations and
 * the dates as texts, and the field tables then drive both writing and reading. Members that are
 * not optional must be present on reading, and empty optionals are left out on writing.
 */
#include "protocol/records/operation_payloads.h"

#include <algorithm>

#include "base/field_table.h"

namespace corvane {

// A member added to the struct needs a line here and a copy in operationPayload, or it never
// reaches the reply.
CORVANE_DEFINE_RECORD(DurableOperationPayload,
    field("id", &DurableOperationPayload::id),
    field("vmID", &DurableOperationPayload::vmID),
    field("kind", &DurableOperationPayload::kind),
    field("state", &DurableOperationPayload::state),
    field("title", &DurableOperationPayload::title),
    field("detail", &DurableOperationPayload::detail),
    field("mode", &DurableOperationPayload::mode),
    field("fractionCompleted", &DurableOperationPayload::fractionCompleted),
    field("runnerPID", &DurableOperationPayload::runnerPID),
    field("errorMessage", &DurableOperationPayload::errorMessage),
    field("resultID", &DurableOperationPayload::resultID),
    field("createdAt", &DurableOperationPayload::createdAt),
    field("updatedAt", &DurableOperationPayload::updatedAt),
    field("completedAt", &DurableOperationPayload::completedAt),
    field("origin", &DurableOperationPayload::origin),
    field("vmName", &DurableOperationPayload::vmName),
    field("isInstantaneous", &DurableOperationPayload::isInstantaneous),
    field("completedBytes", &DurableOperationPayload::completedBytes),
    field("totalBytes", &DurableOperationPayload::totalBytes),
    field("sequence", &DurableOperationPayload::sequence))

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
    // An empty completedAt must not be dereferenced; skipping it leaves the payload's optional
    // empty and so the key out of the JSON.
    if (record.completedAt) p.completedAt = formatISO8601Fractional(*record.completedAt);
    p.origin = std::string(enumName(record.origin));
    p.vmName = record.vmName;
    p.isInstantaneous = record.isInstantaneous;
    p.completedBytes = record.completedBytes;
    p.totalBytes = record.totalBytes;
    p.sequence = record.sequence;
    return p;
}

// The members of the wrappers are not optional, so reading {} fails; hasMore is required too,
// although the struct gives it a default.
CORVANE_DEFINE_RECORD(OperationListPayload,
    field("operations", &OperationListPayload::operations))

CORVANE_DEFINE_RECORD(TaskHistoryPayload,
    field("tasks", &TaskHistoryPayload::tasks),
    field("hasMore", &TaskHistoryPayload::hasMore))

std::int64_t clampedHistoryLimit(std::int64_t requested) {
    // The explicit type lets the int literals convert; deduction from mixed types would not
    // compile. -3 gives 1, 50 stays 50, 5000 gives 2000.
    return std::clamp<std::int64_t>(requested, 1, 2000);
}

CORVANE_DEFINE_RECORD(OperationStatusPayload,
    field("operation", &OperationStatusPayload::operation))

}  // namespace corvane
