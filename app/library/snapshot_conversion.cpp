#include "app/library/snapshot_conversion.h"

#include "base/uuid.h"

namespace corvane::app {

std::optional<runtime::Snapshot> snapshotFromServicePayload(const SnapshotSummaryPayload& payload, Date now)
{
    const auto id = UUID::parse(payload.id);
    if (!id) return std::nullopt;
    const auto vmID = UUID::parse(payload.vmID);
    if (!vmID) return std::nullopt;
    runtime::Snapshot snapshot;
    snapshot.id = *id;
    snapshot.vmID = *vmID;
    snapshot.name = payload.name;
    snapshot.notes = payload.notes;
    // A damaged date never hides the snapshot: the moment of conversion
    // stands in for it.
    snapshot.createdAt = parseDate(payload.createdAt).value_or(now);
    snapshot.includesMemoryState = payload.includesMemoryState;
    snapshot.sizeBytes = payload.sizeBytes;
    snapshot.privateSizeBytes = payload.privateSizeBytes;
    return snapshot;
}

}  // namespace corvane::app
