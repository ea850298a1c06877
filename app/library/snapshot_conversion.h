// The service's description of a snapshot turned into the application's
// snapshot value: identifiers and the creation time travel as text and are
// parsed here. No I/O and no state; any thread.
#pragma once

#include <optional>

#include "base/date.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/runtime/snapshot.h"

namespace corvane::app {

// None when `id` or `vmID` is not UUID text. A creation time that reads
// neither with nor without fractional seconds becomes `now`; the captured
// configuration is never taken over.
std::optional<runtime::Snapshot> snapshotFromServicePayload(const SnapshotSummaryPayload& payload,
                                                            Date now = Date::now());

}  // namespace corvane::app
