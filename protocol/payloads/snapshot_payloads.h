// Replies of the snapshot requests, and the record of a failed restore of a
// VM's saved machine state (also the file state.restore-failed.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_coding.h"
#include "protocol/payloads/payload_hash.h"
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

    Json toJSON() const;
    static SnapshotSummaryPayload fromJSON(const Json& json, const CodingPath& path);
    friend bool operator==(const SnapshotSummaryPayload&, const SnapshotSummaryPayload&) = default;
};

// Reply of listSnapshots.
struct SnapshotsListPayload {
    std::vector<SnapshotSummaryPayload> snapshots;

    Json toJSON() const;
    static SnapshotsListPayload fromJSON(const Json& json, const CodingPath& path);
    friend bool operator==(const SnapshotsListPayload&, const SnapshotsListPayload&) = default;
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

    Json toJSON() const;
    static SnapshotMutationPayload fromJSON(const Json& json, const CodingPath& path);
    friend bool operator==(const SnapshotMutationPayload&, const SnapshotMutationPayload&) = default;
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

    Json toJSON() const;
    static RestoreFailurePayload fromJSON(const Json& json, const CodingPath& path);
    friend bool operator==(const RestoreFailurePayload&, const RestoreFailurePayload&) = default;
};

inline constexpr std::string_view kRestoreFailureFileName = "state.restore-failed.json";

// The restore failure recorded in a VM bundle; none when the file is
// missing, unreadable or does not decode.
std::optional<RestoreFailurePayload> readRestoreFailure(const std::filesystem::path& bundlePath);

// Records a restore failure in a VM bundle, replacing the file atomically.
// Throws platform::FileError when the file cannot be written.
void writeRestoreFailure(const std::filesystem::path& bundlePath,
                         const RestoreFailurePayload& failure);

}  // namespace corvane

CORVANE_PAYLOAD_HASH(corvane::SnapshotSummaryPayload);
CORVANE_PAYLOAD_HASH(corvane::SnapshotsListPayload);
CORVANE_PAYLOAD_HASH(corvane::SnapshotMutationPayload);
CORVANE_PAYLOAD_HASH(corvane::RestoreFailurePayload);
