// The snapshot requests' writes of their task records: a request's outcome
// never depends on whether its record could be written.
#pragma once

#include <functional>
#include <memory>

#include "base/uuid.h"
#include "protocol/records/durable_operation.h"

namespace corvane::service {

class OperationUpdates;

// Stores a whole record (nothing without `updates`); a store that fails
// never changes the request.
void putRecordQuietly(const std::shared_ptr<OperationUpdates>& updates, DurableOperationRecord record);

// Changes a stored record (nothing without `updates`); a record that has
// left the open ones, or a write that fails, never changes the request.
void changeRecordQuietly(const std::shared_ptr<OperationUpdates>& updates, const UUID& id,
                         const std::function<void(DurableOperationRecord&)>& edit);

}  // namespace corvane::service
