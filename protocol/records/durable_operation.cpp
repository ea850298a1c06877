/*
 * Gives durable operations their display titles, their finished test and their JSON field table.
 * The table serves both reading and writing a record, and its order is also the key order of
 * encodeInFieldOrder, so moving a row changes the text that function produces.
 */
#include "protocol/records/durable_operation.h"

#include "base/field_table.h"

namespace corvane {

// The titles are separate from the JSON names in EnumTraits: migrate is stored as "migrate" but
// shown as "Move VM". The views refer to string literals, so they stay valid for the life of the
// program.
std::string_view displayTitle(DurableOperationKind kind) {
    using K = DurableOperationKind;
    // Without a default label, a compiler with switch warnings on can point out a kind that has no
    // title.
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

// A record in cancelling is not finished yet. A state added to the enum counts as unfinished until
// it is listed here.
bool isFinished(DurableOperationState state) {
    return state == DurableOperationState::completed || state == DurableOperationState::failed ||
           state == DurableOperationState::cancelled;
}

// orDefault covers a missing key, whereas the fallback in EnumTraits is for an unrecognised name;
// kind has only the latter, and state has neither.
CORVANE_DEFINE_RECORD(DurableOperationRecord,
    field("id", &DurableOperationRecord::id),
    field("vmID", &DurableOperationRecord::vmID),
    field("kind", &DurableOperationRecord::kind),
    field("state", &DurableOperationRecord::state),
    field("title", &DurableOperationRecord::title),
    field("detail", &DurableOperationRecord::detail),
    field("mode", &DurableOperationRecord::mode),
    field("fractionCompleted", &DurableOperationRecord::fractionCompleted),
    field("runnerPID", &DurableOperationRecord::runnerPID),
    field("errorMessage", &DurableOperationRecord::errorMessage),
    field("resultID", &DurableOperationRecord::resultID),
    field("createdAt", &DurableOperationRecord::createdAt),
    field("updatedAt", &DurableOperationRecord::updatedAt),
    field("completedAt", &DurableOperationRecord::completedAt),
    field("origin", &DurableOperationRecord::origin).orDefault(TaskOrigin::unknown),
    field("vmName", &DurableOperationRecord::vmName),
    field("isInstantaneous", &DurableOperationRecord::isInstantaneous).orDefault(false),
    field("completedBytes", &DurableOperationRecord::completedBytes),
    field("totalBytes", &DurableOperationRecord::totalBytes),
    field("subject", &DurableOperationRecord::subject),
    field("sequence", &DurableOperationRecord::sequence))

std::string encodeInFieldOrder(const DurableOperationRecord& record) {
    std::string out;
    // The empty type_identity argument carries only the type, which picks this record's table by
    // overload.
    fields::writeCompact<fields::KeyOrder::table>(fieldsOf(std::type_identity<DurableOperationRecord>{}),
                                                  record, out);
    return out;
}

}  // namespace corvane
