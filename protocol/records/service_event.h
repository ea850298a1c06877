// The event record that tells the application about changes it did not ask
// for, or that finished after the reply. Runners send their events inside
// "runnerEvent" requests; the service stamps `sequence` and `generatedAt` when
// it publishes an event and pushes its compact JSON to every subscriber.
//
// The record is a flat set of optional texts whose meaning depends on `kind`;
// payload-like content travels as a JSON text in `detail`. `kind` stays text so
// that an application can read (and ignore) kinds a newer service sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"
#include "protocol/records/durable_operation.h"

namespace corvane {

// The event kinds and who sends them.
namespace ServiceEventKind {
// Runner: its VM's run state (`state` a run-state name; with "error" from the
// run-state tracking also `reason` and `vmName`). Service: "changed" after a
// lifecycle request, "installing" after installMacOS, the state a runner
// command produced, or "stopped" when a runner exits while running.
inline constexpr std::string_view vmStateChanged = "vmStateChanged";
// Service, after VMs were created, cloned, imported, moved or trashed.
inline constexpr std::string_view vmListChanged = "vmListChanged";
// Service, after a VM's configuration changed; `vmID` the VM.
inline constexpr std::string_view vmConfigChanged = "vmConfigChanged";
// Service, after a VM's snapshots changed; `vmID` the VM.
inline constexpr std::string_view snapshotListChanged = "snapshotListChanged";
// Service, after a custom network changed; `vmID` the network's identifier.
inline constexpr std::string_view networksChanged = "networksChanged";
// Service, when the firewall enforcement status changed; nothing else set.
inline constexpr std::string_view firewallChanged = "firewallChanged";
// Service, whenever a durable operation record is created or changes.
inline constexpr std::string_view activityChanged = "activityChanged";
// Runner, during a file transfer; `detail` a TransferProgressDetail.
inline constexpr std::string_view transferProgress = "transferProgress";
// Runner, when the guest agent's provisioning status changes; `state` its
// state, `detail` the status as JSON.
inline constexpr std::string_view provisioningChanged = "provisioningChanged";
// Runner, when its automatic port forwards change; `detail` a JSON array.
inline constexpr std::string_view autoForwardsChanged = "autoForwardsChanged";
}  // namespace ServiceEventKind

struct ServiceEvent {
    std::string kind;
    std::optional<std::string> vmID;
    std::optional<std::string> state;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> sequence;
    // Publication time as ISO 8601 text with fractional seconds. Kept as the
    // text it arrived as; the record never parses it.
    std::optional<std::string> generatedAt;
    std::optional<std::string> reason;
    std::optional<std::string> vmName;
    // On a "vmStateChanged" event while a runner serves the VM: the runner's
    // pid, its start as ISO 8601 text with fractional seconds and its build,
    // what the library's summary of the VM carries. A peer that doesn't know
    // them passes them over.
    std::optional<std::int64_t> runnerPID;
    std::optional<std::string> runnerStartedAt;
    std::optional<std::string> runnerVersion;
    // With the runner's: why its guest didn't boot (its record's boot note),
    // while the machine runs on.
    std::optional<std::string> runnerBootNote;

    // The "activityChanged" event for a record: `vmID` the record's, `state`
    // the state's raw text, `detail` the record as compact JSON (absent when
    // the record cannot be encoded). Never fails.
    static ServiceEvent makeActivityChanged(const DurableOperationRecord& record);

    // Only `kind` is required.
    CORVANE_RECORD(ServiceEvent)
};

enum class TransferDirection { hostToGuest, guestToHost };

template <>
struct EnumTraits<TransferDirection> {
    static constexpr std::array<std::pair<TransferDirection, std::string_view>, 2> names{{
        {TransferDirection::hostToGuest, "hostToGuest"},
        {TransferDirection::guestToHost, "guestToHost"},
    }};
};

// The `detail` of a "transferProgress" event: one JSON object per report.
//   start:    state "started", name, direction, operationID
//   progress: state "progress", name, fraction, completedBytes, totalBytes, operationID
//   end:      state "completed" or "failed", name, fraction, success, operationID
// `operationID` is present when the transfer has a durable operation.
struct TransferProgressDetail {
    std::string state;
    std::string name;
    std::optional<TransferDirection> direction;
    std::optional<double> fraction;
    std::optional<std::int64_t> completedBytes;
    std::optional<std::int64_t> totalBytes;
    std::optional<bool> success;
    std::optional<std::string> operationID;

    static TransferProgressDetail started(std::string name, TransferDirection direction,
                                          std::optional<std::string> operationID);
    static TransferProgressDetail progress(std::string name, double fraction,
                                           std::int64_t completedBytes, std::int64_t totalBytes,
                                           std::optional<std::string> operationID);
    // state "completed" when `success`, else "failed".
    static TransferProgressDetail finished(std::string name, double fraction, bool success,
                                           std::optional<std::string> operationID);

    // The "transferProgress" event of a runner for its VM, with this detail.
    // Throws std::invalid_argument when `fraction` is not a finite number.
    ServiceEvent makeEvent(std::string vmID) const;

    // `state` and `name` are required.
    CORVANE_RECORD(TransferProgressDetail)
};

}  // namespace corvane
