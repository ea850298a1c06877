// The search behind activityHistory: finished operations from the task
// history files of the operation store, newest first, with a text search,
// a time window on when they were created, sets of kinds and states and a
// page size. Running operations are never part of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/date.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/operation_payloads.h"
#include "service/core/operation_store.h"

namespace corvane::service {

// Records created longer ago than this (90 days) are never returned.
inline constexpr double kActivityHistoryHorizonSeconds = 7'776'000;

struct ActivityHistoryQuery {
    std::optional<std::string> query;
    std::optional<Date> since;
    std::optional<Date> until;
    std::optional<std::set<std::string>> kinds;
    std::optional<std::set<std::string>> states;
    std::int64_t limit = 1;  // already clamped to 1...2000
};

struct ActivityHistoryResult {
    std::vector<DurableOperationRecord> records;
    bool hasMore = false;  // a further matching record was found
};

// Reads "history.jsonl" and then "history.1.jsonl", each from its last line
// to its first, under the store's lock. Lines that don't decode and records
// outside the window are skipped (a long operation created before the
// window doesn't hide the newer ones behind it); the window includes both
// ends. Never fails.
ActivityHistoryResult handleActivityHistory(OperationStore& store, const ActivityHistoryQuery& query);

// The request around it: the limit clamped, the lists made sets, the
// records in their reply form.
TaskHistoryPayload activityHistoryPayload(OperationStore& store, std::optional<std::string> query,
                                          std::optional<Date> since, std::optional<Date> until,
                                          const std::optional<std::vector<std::string>>& kinds,
                                          const std::optional<std::vector<std::string>>& states,
                                          std::int64_t limit);

}  // namespace corvane::service
