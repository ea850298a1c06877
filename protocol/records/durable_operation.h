// The record of one durable operation of the control service: a snapshot, a
// file transfer, a clone, an import, a lifecycle action and the like, kept so
// that it survives a restart of the service and can be shown, cancelled or
// finished afterwards. The same JSON form is the live file
// "operations/<UUID>.json", one line of "history.jsonl" and the detail of an
// "activityChanged" event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/uuid.h"

namespace corvane {

enum class DurableOperationKind {
    snapshot,
    fileTransfer,
    snapshotRevert,
    snapshotDelete,
    migrate,
    installMacOS,
    createVM,
    clone,
    linkedClone,
    cloneFromSnapshot,
    importVM,
    exportVM,
    diskResize,
    diskConvert,
    guestToolsBuild,
    imagePull,
    diskFlatten,
    lifecycle,
    configChange,
    templateChange,
    networkChange,
    storageChange,
    unknown,
};

// Every kind, in declaration order.
inline constexpr std::array<DurableOperationKind, 23> kAllDurableOperationKinds{
    DurableOperationKind::snapshot,        DurableOperationKind::fileTransfer,
    DurableOperationKind::snapshotRevert,  DurableOperationKind::snapshotDelete,
    DurableOperationKind::migrate,         DurableOperationKind::installMacOS,
    DurableOperationKind::createVM,        DurableOperationKind::clone,
    DurableOperationKind::linkedClone,     DurableOperationKind::cloneFromSnapshot,
    DurableOperationKind::importVM,        DurableOperationKind::exportVM,
    DurableOperationKind::diskResize,      DurableOperationKind::diskConvert,
    DurableOperationKind::guestToolsBuild, DurableOperationKind::imagePull,
    DurableOperationKind::diskFlatten,     DurableOperationKind::lifecycle,
    DurableOperationKind::configChange,    DurableOperationKind::templateChange,
    DurableOperationKind::networkChange,   DurableOperationKind::storageChange,
    DurableOperationKind::unknown,
};

// The title the task list shows for a kind ("Snapshot", "Move VM", "Task").
std::string_view displayTitle(DurableOperationKind kind);

enum class DurableOperationState { queued, running, cancelling, completed, failed, cancelled };

// completed, failed and cancelled: the record belongs in the history.
bool isFinished(DurableOperationState state);

enum class TaskOrigin { gui, cli, runner, automatic, service, unknown };

template <>
struct EnumTraits<DurableOperationKind> {
    using K = DurableOperationKind;
    static constexpr std::array<std::pair<K, std::string_view>, 23> names{{
        {K::snapshot, "snapshot"},
        {K::fileTransfer, "fileTransfer"},
        {K::snapshotRevert, "snapshotRevert"},
        {K::snapshotDelete, "snapshotDelete"},
        {K::migrate, "migrate"},
        {K::installMacOS, "installMacOS"},
        {K::createVM, "createVM"},
        {K::clone, "clone"},
        {K::linkedClone, "linkedClone"},
        {K::cloneFromSnapshot, "cloneFromSnapshot"},
        {K::importVM, "importVM"},
        {K::exportVM, "exportVM"},
        {K::diskResize, "diskResize"},
        {K::diskConvert, "diskConvert"},
        {K::guestToolsBuild, "guestToolsBuild"},
        {K::imagePull, "imagePull"},
        {K::diskFlatten, "diskFlatten"},
        {K::lifecycle, "lifecycle"},
        {K::configChange, "configChange"},
        {K::templateChange, "templateChange"},
        {K::networkChange, "networkChange"},
        {K::storageChange, "storageChange"},
        {K::unknown, "unknown"},
    }};
    // Records written by a newer build may name kinds this one lacks.
    static constexpr K fallback = K::unknown;
};

template <>
struct EnumTraits<DurableOperationState> {
    using S = DurableOperationState;
    static constexpr std::array<std::pair<S, std::string_view>, 6> names{{
        {S::queued, "queued"},
        {S::running, "running"},
        {S::cancelling, "cancelling"},
        {S::completed, "completed"},
        {S::failed, "failed"},
        {S::cancelled, "cancelled"},
    }};
};

template <>
struct EnumTraits<TaskOrigin> {
    using O = TaskOrigin;
    static constexpr std::array<std::pair<O, std::string_view>, 6> names{{
        {O::gui, "gui"},
        {O::cli, "cli"},
        {O::runner, "runner"},
        {O::automatic, "automatic"},
        {O::service, "service"},
        {O::unknown, "unknown"},
    }};
    static constexpr O fallback = O::unknown;
};

struct DurableOperationRecord {
    UUID id;
    std::optional<std::string> vmID;
    DurableOperationKind kind = DurableOperationKind::unknown;
    DurableOperationState state = DurableOperationState::queued;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> mode;
    std::optional<double> fractionCompleted;
    std::optional<std::int64_t> runnerPID;
    std::optional<std::string> errorMessage;
    std::optional<std::string> resultID;
    Date createdAt;
    Date updatedAt;
    std::optional<Date> completedAt;
    TaskOrigin origin = TaskOrigin::unknown;
    std::optional<std::string> vmName;
    bool isInstantaneous = false;
    std::optional<std::int64_t> completedBytes;
    std::optional<std::int64_t> totalBytes;
    std::optional<std::string> subject;
    std::optional<std::uint64_t> sequence;

    // `id`, `kind`, `state`, `title`, `createdAt` and `updatedAt` are
    // required; a missing `origin` reads as unknown and a missing
    // `isInstantaneous` as false.
    CORVANE_RECORD(DurableOperationRecord)
};

// The record on one line with its keys in the order of the fields above, the
// form of a line of "history.jsonl"; the wire and the live file have them in
// byte order. Fails like the wire writer (a fraction that is not finite).
std::string encodeInFieldOrder(const DurableOperationRecord& record);

// The protocol's date reader: ISO 8601 with fractional seconds, then without.
namespace CorvaneProtocolCoder {
inline std::optional<Date> parseDate(std::string_view text) { return corvane::parseDate(text); }
}  // namespace CorvaneProtocolCoder

}  // namespace corvane
