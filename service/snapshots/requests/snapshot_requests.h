// The requests that take, delete and export one snapshot of one VM. Each
// runs under the VM's lock (the intake takes it) and tracks its work as a
// durable operation; the dispatch table's rows publish the changed snapshot
// list after a success.
//
// A snapshot of a VM with a live runner is the runner's to write: the
// service asks it and waits up to 290 s. A VM without one is captured by the
// service itself, straight from its bundle. When the runner doesn't answer
// in time the operation stays open and the save wait follows it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/uuid.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/library_scan.h"
#include "service/core/runner_registry.h"
#include "service/library/library_context.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

class OperationUpdates;

inline constexpr double kTakeSnapshotRunnerTimeoutSeconds = 290;
// How long a runner that is on its way out gets to end before the service
// decides who takes the snapshot.
inline constexpr double kStoppingRunnerExitWaitSeconds = 20;

// What the snapshot requests stand on; the dispatch fills it from the
// serving control server, tests with their own parts.
struct SnapshotRequestContext {
    // The scan, the resolution, the live runner, the request's origin.
    LibraryContext library;
    // Every record change goes through it (none: no records).
    std::shared_ptr<OperationUpdates> updates;
    ServiceSnapshotStore store;
    // The state a runner reports ("state", 2 s): its state, "running" or
    // "unresponsive". Blocking.
    std::function<std::string(const RunnerRecord&)> runnerState;
    // Whether the process ended within the time (waitForProcessExit when empty).
    std::function<asio::awaitable<bool>(pid_t pid, double seconds)> waitForExit;
    // The service's own capture of a VM without a live runner, blocking;
    // the snapshot's id is the operation id's text.
    std::function<ServiceSnapshot(const VMItem& vm, const std::string& name, const std::string& notes,
                                  bool includeMemoryState, const UUID& snapshotID)>
        captureDiskSnapshot;
    // Starts the background wait for a live snapshot the runner hasn't
    // answered for; returns at once.
    std::function<void(const UUID& operationID, const VMItem& vm, const RunnerRecord& runner)> startSaveWait;
    // Reclaims the VM's disk layers that nothing reads any more; never throws.
    std::function<void(const std::string& vmID)> collectUnusedLayers;
};

// takeSnapshot: the snapshot, by the runner or by the service. Throws the
// resolution's error, the capture's error, the runner's refusal, or, when
// the runner gave no answer, "The snapshot of "<VM>" hasn't finished yet
// (<error>). It carries on in the background; Tasks shows when it's done."
asio::awaitable<SnapshotMutationPayload> handleTakeSnapshot(SnapshotRequestContext context,
                                                            requests::TakeSnapshot arguments);

// deleteSnapshot: removes the snapshot's folder, files a finished
// "snapshotDelete" record, then collects the VM's unused layers. Blocking.
VMMutationPayload handleDeleteSnapshot(const SnapshotRequestContext& context, const requests::DeleteSnapshot& arguments);

// exportSnapshot: the snapshot as a "<VM>-<snapshot>.corvane-snapshot"
// package in the destination folder, tracked as an "exportVM" operation.
// Blocking.
SnapshotMutationPayload handleExportSnapshot(const SnapshotRequestContext& context,
                                             const requests::ExportSnapshot& arguments);

// The package for a snapshot in `destination`: "<base>.corvane-snapshot",
// or the first free of "<base>-2.corvane-snapshot", "<base>-3...", where
// base is the VM's and the snapshot's names joined by "-" and made safe for
// a file name.
std::filesystem::path snapshotPackagePath(const std::filesystem::path& destination, const std::string& vmName,
                                          const std::string& snapshotName);

// A snapshot as the replies show it: without its captured configuration.
SnapshotSummaryPayload snapshotReplySummary(const ServiceSnapshot& snapshot);

}  // namespace corvane::service
