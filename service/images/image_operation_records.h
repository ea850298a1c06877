// The durable records of the image work that runs in the service without a
// VM (downloads, imports, the runtime archive): one running record at the
// start, the same record finished completed, cancelled or failed. Storing
// or finishing a record never changes the work's outcome.
#pragma once

#include <optional>
#include <string>

#include "base/uuid.h"
#include "protocol/records/durable_operation.h"

namespace corvane::service {

class OperationUpdates;

// A running imagePull record, fraction 0, stamped now, with the running
// request's origin (gui outside a request); `subject` none leaves it absent.
DurableOperationRecord runningImageRecord(std::string title, const std::string& detail,
                                          std::optional<std::string> subject);

// Stores a record; a record that can't be stored doesn't stop the work.
void storeIgnoringFailure(OperationUpdates& updates, DurableOperationRecord record);

// Ends an operation's record: completed with `completedDetail` and all of
// its fraction, cancelled with "Cancelled", or failed with "Failed" and the
// error's text. A record that is gone or can't be written is left as it is.
void finishImageRecord(OperationUpdates& updates, const UUID& id, DurableOperationState state,
                       const std::string& completedDetail, const std::optional<std::string>& errorText = std::nullopt);

}  // namespace corvane::service
