#include "protocol/payloads/snapshot_payloads.h"

#include "platform/foundation/files.h"

namespace corvane {

Json SnapshotSummaryPayload::toJSON() const {
    ObjectWriter w;
    w.set("id", id)
        .set("vmID", vmID)
        .set("name", name)
        .set("notes", notes)
        .set("createdAt", createdAt)
        .set("includesMemoryState", includesMemoryState)
        .set("sizeBytes", sizeBytes)
        .set("privateSizeBytes", privateSizeBytes)
        .set("capturedConfig", capturedConfig);
    return w.take();
}

SnapshotSummaryPayload SnapshotSummaryPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    SnapshotSummaryPayload s;
    s.id = r.required<std::string>("id");
    s.vmID = r.required<std::string>("vmID");
    s.name = r.required<std::string>("name");
    s.notes = r.required<std::string>("notes");
    s.createdAt = r.required<std::string>("createdAt");
    s.includesMemoryState = r.required<bool>("includesMemoryState");
    s.sizeBytes = r.required<std::uint64_t>("sizeBytes");
    s.privateSizeBytes = r.optional<std::uint64_t>("privateSizeBytes");
    s.capturedConfig = r.optional<std::map<std::string, JSONValue>>("capturedConfig");
    return s;
}

Json SnapshotsListPayload::toJSON() const {
    ObjectWriter w;
    w.set("snapshots", snapshots);
    return w.take();
}

SnapshotsListPayload SnapshotsListPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required<std::vector<SnapshotSummaryPayload>>("snapshots")};
}

Json SnapshotMutationPayload::toJSON() const {
    ObjectWriter w;
    w.set("state", state)
        .set("operationID", operationID)
        .set("snapshotID", snapshotID)
        .set("snapshot", snapshot)
        .set("path", path)
        .set("runner", runner)
        .set("runnerResponse", runnerResponse)
        .set("warning", warning);
    return w.take();
}

SnapshotMutationPayload SnapshotMutationPayload::fromJSON(const Json& json,
                                                          const CodingPath& codingPath) {
    const ObjectReader r(json, codingPath);
    SnapshotMutationPayload p;
    p.state = r.required<std::string>("state");
    p.operationID = r.optional<std::string>("operationID");
    p.snapshotID = r.optional<std::string>("snapshotID");
    p.snapshot = r.optional<SnapshotSummaryPayload>("snapshot");
    p.path = r.optional<std::string>("path");
    p.runner = r.optional<RunnerRecordPayload>("runner");
    p.runnerResponse = r.optional<RunnerEnvelope>("runnerResponse");
    p.warning = r.optional<std::string>("warning");
    return p;
}

Json RestoreFailurePayload::toJSON() const {
    ObjectWriter w;
    w.set("at", at)
        .set("reason", reason)
        .set("detail", detail)
        .set("attempts", attempts)
        .set("sessionLocked", sessionLocked)
        .set("incompatible", incompatible);
    return w.take();
}

RestoreFailurePayload RestoreFailurePayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    RestoreFailurePayload f;
    f.at = r.required<Date>("at");
    f.reason = r.required<std::string>("reason");
    f.detail = r.optional<std::string>("detail");
    f.attempts = r.required<std::int64_t>("attempts");
    f.sessionLocked = r.optional<bool>("sessionLocked");
    f.incompatible = r.optional<bool>("incompatible");
    return f;
}

namespace {

// A restore failure record is a few hundred bytes; anything far larger is
// not one, and is not worth reading.
constexpr std::uint64_t kMaxRestoreFailureBytes = 1024 * 1024;

}  // namespace

std::optional<RestoreFailurePayload> readRestoreFailure(const std::filesystem::path& bundlePath) {
    try {
        const std::string bytes =
            platform::readFile(bundlePath / kRestoreFailureFileName, kMaxRestoreFailureBytes);
        return decodeJSON<RestoreFailurePayload>(bytes);
    } catch (const platform::FileError&) {
        return std::nullopt;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

void writeRestoreFailure(const std::filesystem::path& bundlePath,
                         const RestoreFailurePayload& failure) {
    platform::writeFileAtomically(bundlePath / kRestoreFailureFileName,
                                  encodeJSON(failure, JSONStyle::pretty));
}

}  // namespace corvane
