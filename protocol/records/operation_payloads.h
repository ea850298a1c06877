// The reply forms of durable operations: the record with its kind, state,
// origin and dates as plain texts, and the wrappers of the replies to
// listOperations, activityHistory and operationStatus.
//
// The texts are not checked against the enumerations on either side, so an
// application reads the reply of a newer service that knows more kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/records/durable_operation.h"

namespace corvane {

struct DurableOperationPayload {
    std::string id;
    std::optional<std::string> vmID;
    std::string kind;
    std::string state;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> mode;
    std::optional<double> fractionCompleted;
    std::optional<std::int64_t> runnerPID;
    std::optional<std::string> errorMessage;
    std::optional<std::string> resultID;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    std::optional<std::string> completedAt;
    std::optional<std::string> origin;
    std::optional<std::string> vmName;
    std::optional<bool> isInstantaneous;
    std::optional<std::int64_t> completedBytes;
    std::optional<std::int64_t> totalBytes;
    std::optional<std::uint64_t> sequence;

    // `id`, `kind`, `state` and `title` are required.
    CORVANE_RECORD(DurableOperationPayload)
};

// The reply form of a record: upper-case id text, raw enumeration texts,
// dates as ISO 8601 with fractional seconds; `subject` is not carried.
DurableOperationPayload operationPayload(const DurableOperationRecord& record);

// Reply of listOperations.
struct OperationListPayload {
    std::vector<DurableOperationPayload> operations;

    CORVANE_RECORD(OperationListPayload)
};

// Reply of activityHistory.
struct TaskHistoryPayload {
    std::vector<DurableOperationPayload> tasks;
    // More matching records exist than the reply carries.
    bool hasMore = false;

    CORVANE_RECORD(TaskHistoryPayload)
};

// The number of tasks an activityHistory reply may carry for a requested
// limit: at least 1, at most 2000.
std::int64_t clampedHistoryLimit(std::int64_t requested);

// Reply of operationStatus.
struct OperationStatusPayload {
    DurableOperationPayload operation;

    CORVANE_RECORD(OperationStatusPayload)
};

}  // namespace corvane
