// Replies of the snapshot requests, and the record of a failed restore of a
// VM's saved machine state (also the file state.restore-failed.json).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/records/json_value.h"

namespace corvane {

// One snapshot, wherever one is shown.
struct SnapshotSummaryPayload {
    std::string id;
    std::string vmID;
    std::string name;
    std::string notes;      // empty when there are none
    std::string createdAt;  // date text carried as plain text, never parsed
    bool includesMemoryState = false;
    std::uint64_t sizeBytes = 0;
    std::optional<std::uint64_t> privateSizeBytes;
    // The configuration document captured with the snapshot, without the
    // stored password of the automatic macOS set-up account.
    std::optional<std::map<std::string, JSONValue>> capturedConfig;

    CORVANE_RECORD(SnapshotSummaryPayload)
};

// Reply of listSnapshots.
struct SnapshotsListPayload {
    std::vector<SnapshotSummaryPayload> snapshots;

    CORVANE_RECORD(SnapshotsListPayload)
};

// Reply of the requests that create, change or move snapshots.
struct SnapshotMutationPayload {
    // One word naming what was done ("snapshotted", "deleted", "exported");
    // readers take it as an opaque confirmation.
    std::string state;
    std::optional<std::string> operationID;
    std::optional<std::string> snapshotID;
    std::optional<SnapshotSummaryPayload> snapshot;
    std::optional<std::string> path;
    std::optional<RunnerRecordPayload> runner;
    std::optional<RunnerEnvelope> runnerResponse;
    std::optional<std::string> warning;

    CORVANE_RECORD(SnapshotMutationPayload)
};

// A failed restore of a saved machine state.
struct RestoreFailurePayload {
    Date at;
    std::string reason;  // a sentence for the user
    std::optional<std::string> detail;
    std::int64_t attempts = 0;
    // The user was not logged in at the Mac or it was locked; the saved state
    // is intact and a later resume may succeed.
    std::optional<bool> sessionLocked;
    // The saved state cannot be restored with the present configuration or host.
    std::optional<bool> incompatible;

    CORVANE_RECORD(RestoreFailurePayload)
};

// The file of a VM bundle that holds one RestoreFailurePayload. Reading and
// writing it is the bundle store's; this layer only codes its content.
inline constexpr std::string_view kRestoreFailureFileName = "state.restore-failed.json";

// A restore failure record is a few hundred bytes; a file far larger is not
// one, and is not worth reading.
inline constexpr std::uint64_t kMaxRestoreFailureBytes = 1024 * 1024;

// The content of the file: the record pretty-printed with sorted keys.
std::string encodeRestoreFailure(const RestoreFailurePayload& failure);

// The record the file's bytes hold; none when they do not decode, which
// readers take as no restore failure.
std::optional<RestoreFailurePayload> decodeRestoreFailure(std::string_view bytes);

}  // namespace corvane
