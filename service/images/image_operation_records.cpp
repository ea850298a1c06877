/*
 * Makes the record of a piece of image work, stores it, and ends it when the work is over. The id
 * given at the start is the link between these steps, since finishImageRecord looks the record up
 * by it. Both functions that write swallow exceptions derived from std::exception.
 */
#include "service/images/image_operation_records.h"

#include <exception>
#include <utility>

#include "base/date.h"
#include "service/core/request_origin.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

DurableOperationRecord runningImageRecord(std::string title, const std::string& detail,
                                          std::optional<std::string> subject) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = DurableOperationKind::imagePull;
    record.state = DurableOperationState::running;
    record.title = std::move(title);
    record.detail = detail;
    record.subject = std::move(subject);
    record.fractionCompleted = 0;
    record.createdAt = Date::now();
    // Copied rather than read from the clock again, so a fresh record has two equal stamps.
    record.updatedAt = record.createdAt;
    record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    return record;
}

void storeIgnoringFailure(OperationUpdates& updates, DurableOperationRecord record) {
    try {
        updates.update(std::move(record));
    } catch (const std::exception&) {
    }
}

void finishImageRecord(OperationUpdates& updates, const UUID& id, DurableOperationState state,
                       const std::string& completedDetail, const std::optional<std::string>& errorText) {
    try {
        updates.mutate(id, [&](DurableOperationRecord& record) {
            record.state = state;
            if (state == DurableOperationState::completed) {
                record.detail = completedDetail;
                record.fractionCompleted = 1.0;
            } else if (state == DurableOperationState::cancelled) {
                record.detail = "Cancelled";
            } else {
                // Any state other than completed or cancelled ends up here. Like a cancelled
                // record, a failed one keeps the fraction it had reached, and only this branch
                // sets errorMessage.
                record.detail = "Failed";
                record.errorMessage = errorText;
            }
        });
    } catch (const std::exception&) {
    }
}

}  // namespace corvane::service
