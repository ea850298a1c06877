#include "protocol/records/durable_operation.h"

namespace corvane {

std::string_view displayTitle(DurableOperationKind kind) {
    using K = DurableOperationKind;
    switch (kind) {
    case K::snapshot: return "Snapshot";
    case K::fileTransfer: return "File Transfer";
    case K::snapshotRevert: return "Restore Snapshot";
    case K::snapshotDelete: return "Delete Snapshot";
    case K::migrate: return "Move VM";
    case K::installMacOS: return "Install macOS";
    case K::createVM: return "Create VM";
    case K::clone: return "Clone";
    case K::linkedClone: return "Linked Clone";
    case K::cloneFromSnapshot: return "Clone from Snapshot";
    case K::importVM: return "Import";
    case K::exportVM: return "Export";
    case K::diskResize: return "Resize Disk";
    case K::diskConvert: return "Convert Disk";
    case K::guestToolsBuild: return "Build Guest Tools";
    case K::imagePull: return "Get Cloud Image";
    case K::diskFlatten: return "Flatten Disk";
    case K::lifecycle: return "Power";
    case K::configChange: return "Settings";
    case K::templateChange: return "Template";
    case K::networkChange: return "Network";
    case K::storageChange: return "Storage";
    case K::unknown: return "Task";
    }
    return "Task";
}

bool isFinished(DurableOperationState state) {
    return state == DurableOperationState::completed || state == DurableOperationState::failed ||
           state == DurableOperationState::cancelled;
}

Json DurableOperationRecord::toJSON() const {
    ObjectWriter w;
    w.set("id", id)
        .set("vmID", vmID)
        .set("kind", kind)
        .set("state", state)
        .set("title", title)
        .set("detail", detail)
        .set("mode", mode)
        .set("fractionCompleted", fractionCompleted)
        .set("runnerPID", runnerPID)
        .set("errorMessage", errorMessage)
        .set("resultID", resultID)
        .set("createdAt", createdAt)
        .set("updatedAt", updatedAt)
        .set("completedAt", completedAt)
        .set("origin", origin)
        .set("vmName", vmName)
        .set("isInstantaneous", isInstantaneous)
        .set("completedBytes", completedBytes)
        .set("totalBytes", totalBytes)
        .set("subject", subject)
        .set("sequence", sequence);
    return w.take();
}

DurableOperationRecord DurableOperationRecord::fromJSON(const Json& json, const CodingPath& path) {
    ObjectReader r(json, path);
    DurableOperationRecord record;
    record.id = r.required<UUID>("id");
    record.vmID = r.optional<std::string>("vmID");
    record.kind = r.required<DurableOperationKind>("kind");
    record.state = r.required<DurableOperationState>("state");
    record.title = r.required<std::string>("title");
    record.detail = r.optional<std::string>("detail");
    record.mode = r.optional<std::string>("mode");
    record.fractionCompleted = r.optional<double>("fractionCompleted");
    record.runnerPID = r.optional<std::int64_t>("runnerPID");
    record.errorMessage = r.optional<std::string>("errorMessage");
    record.resultID = r.optional<std::string>("resultID");
    record.createdAt = r.required<Date>("createdAt");
    record.updatedAt = r.required<Date>("updatedAt");
    record.completedAt = r.optional<Date>("completedAt");
    record.origin = r.value<TaskOrigin>("origin", TaskOrigin::unknown);
    record.vmName = r.optional<std::string>("vmName");
    record.isInstantaneous = r.value<bool>("isInstantaneous", false);
    record.completedBytes = r.optional<std::int64_t>("completedBytes");
    record.totalBytes = r.optional<std::int64_t>("totalBytes");
    record.subject = r.optional<std::string>("subject");
    record.sequence = r.optional<std::uint64_t>("sequence");
    return record;
}

}  // namespace corvane
