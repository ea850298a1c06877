// The snapshot requests' task records: the running record a request starts
// with, and writes of them on which a request's outcome never depends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/uuid.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_scan.h"

namespace corvane::service {

class OperationUpdates;

// A running task record of `kind` for `vm` with a fresh id, made now, that
// a request from `origin` started.
DurableOperationRecord runningTaskRecord(const VMItem& vm, DurableOperationKind kind, std::string title,
                                         std::string detail, TaskOrigin origin);

// Stores a whole record (nothing without `updates`); a store that fails
// never changes the request.
void putRecordQuietly(const std::shared_ptr<OperationUpdates>& updates, DurableOperationRecord record);

// Changes a stored record (nothing without `updates`); a record that has
// left the open ones, or a write that fails, never changes the request.
void changeRecordQuietly(const std::shared_ptr<OperationUpdates>& updates, const UUID& id,
                         const std::function<void(DurableOperationRecord&)>& edit);

}  // namespace corvane::service
