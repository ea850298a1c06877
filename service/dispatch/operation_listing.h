// listOperations and purgeTaskHistory on the operation store: the live
// (normally unfinished) operation records, of every VM or of one, and the
// removal of the task history of finished ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records/operation_payloads.h"
#include "service/core/library_scan.h"
#include "service/core/operation_store.h"

namespace corvane::service {

// The live records, most recently updated first; with a selector only the
// records whose vmID is that VM's. The selector is resolved before any file
// is read, and its error is the request's.
std::vector<DurableOperationPayload> handleListOperations(const std::optional<std::string>& selector,
                                                          const LibraryScan& scan, OperationStore& store);

// Removes "history.jsonl" and "history.1.jsonl" under the store's lock and
// answers how many non-empty lines they held. Record files stay. Never fails.
std::int64_t handlePurgeTaskHistory(OperationStore& store);

// "Purged task history (<n> record(s))." for the service log.
std::string purgedTaskHistoryLogLine(std::int64_t count);

}  // namespace corvane::service
