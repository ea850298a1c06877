/*
 * Binds the snapshot and restore failure records to their JSON keys and codes the restore failure
 * as the text of a file in the VM bundle. Encoding and decoding use the same field table, so what
 * one writes the other reads. Decoding turns damaged content into an empty result, while file
 * access stays with the caller.
 */
#include "protocol/payloads/snapshot_payloads.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(SnapshotSummaryPayload,
    field("id", &SnapshotSummaryPayload::id),
    field("vmID", &SnapshotSummaryPayload::vmID),
    field("name", &SnapshotSummaryPayload::name),
    field("notes", &SnapshotSummaryPayload::notes),
    field("createdAt", &SnapshotSummaryPayload::createdAt),
    field("includesMemoryState", &SnapshotSummaryPayload::includesMemoryState),
    field("sizeBytes", &SnapshotSummaryPayload::sizeBytes),
    field("privateSizeBytes", &SnapshotSummaryPayload::privateSizeBytes),
    field("capturedConfig", &SnapshotSummaryPayload::capturedConfig))

CORVANE_DEFINE_RECORD(SnapshotsListPayload,
    field("snapshots", &SnapshotsListPayload::snapshots))

CORVANE_DEFINE_RECORD(SnapshotMutationPayload,
    field("state", &SnapshotMutationPayload::state),
    field("operationID", &SnapshotMutationPayload::operationID),
    field("snapshotID", &SnapshotMutationPayload::snapshotID),
    field("snapshot", &SnapshotMutationPayload::snapshot),
    field("path", &SnapshotMutationPayload::path),
    field("runner", &SnapshotMutationPayload::runner),
    field("runnerResponse", &SnapshotMutationPayload::runnerResponse),
    field("warning", &SnapshotMutationPayload::warning))

CORVANE_DEFINE_RECORD(RestoreFailurePayload,
    field("at", &RestoreFailurePayload::at),
    field("reason", &RestoreFailurePayload::reason),
    field("detail", &RestoreFailurePayload::detail),
    field("attempts", &RestoreFailurePayload::attempts),
    field("sessionLocked", &RestoreFailurePayload::sessionLocked),
    field("incompatible", &RestoreFailurePayload::incompatible))

std::string encodeRestoreFailure(const RestoreFailurePayload& failure) {
    // The file uses the same keys as a reply, so renaming one in the table above also makes files
    // already stored unreadable.
    return encodeJSON(failure, JSONStyle::pretty);
}

std::optional<RestoreFailurePayload> decodeRestoreFailure(std::string_view bytes) {
    try {
        return decodeJSON<RestoreFailurePayload>(bytes);
    } catch (const DecodingError&) {
        // Covers broken JSON as well as a valid text that lacks a required key, such as
        // "attempts". Other exceptions, such as a failed allocation, still reach the caller.
        return std::nullopt;
    }
}

}  // namespace corvane
