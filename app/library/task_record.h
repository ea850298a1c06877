// One task as the application shows it: a durable operation of the service
// or an activity entry it wrote already finished. Built from the reply form
// (listOperations, activityHistory) or from the typed record an
// "activityChanged" event carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/uuid.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/operation_payloads.h"

namespace corvane::app {

struct TaskRecord {
    UUID id;
    std::optional<UUID> vmID;
    std::optional<std::string> vmName;
    DurableOperationKind kind = DurableOperationKind::unknown;
    DurableOperationState state = DurableOperationState::queued;
    std::string title;
    std::optional<std::string> detail;
    std::optional<double> fractionCompleted;
    std::optional<std::string> errorMessage;
    TaskOrigin origin = TaskOrigin::unknown;
    bool isInstantaneous = false;
    std::optional<std::int64_t> completedBytes;
    std::optional<std::int64_t> totalBytes;
    std::optional<std::string> subject;
    Date createdAt;
    Date updatedAt;
    std::optional<Date> completedAt;
    std::optional<std::uint64_t> sequence;

    // None when the payload's id is not a UUID or its state is not one of the
    // six state texts (matched exactly). `now` stands in for a missing or
    // unreadable creation date.
    static std::optional<TaskRecord> initFromOperation(const DurableOperationPayload& payload,
                                                       Date now = Date::now());
    static TaskRecord initFromActivityEvent(const DurableOperationRecord& record);

    // queued, running or cancelling.
    bool isActive() const;
    bool isFinished() const { return !isActive(); }
    // completedAt, else updatedAt.
    Date finishTime() const;

    // Equality and hashing over all the fields above, in their order.
    CORVANE_RECORD(TaskRecord)
};

}  // namespace corvane::app
