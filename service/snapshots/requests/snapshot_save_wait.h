// The wait that follows a live snapshot its runner is still writing after
// the take-snapshot request gave up on the answer (or after a restart of the
// service): every 2 s, for up to an hour, it looks whether the snapshot is
// in the VM's list, whether the runner is still the same process and
// whether it still works on the operation. Then it finishes the operation
// once (completed, cancelled or failed) and, when the snapshot exists,
// announces the VM's changed snapshot list. It writes nothing while it
// polls, logs nothing and never fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "base/uuid.h"
#include "platform/dispatch/clock.h"
#include "protocol/records/service_event.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class OperationUpdates;

inline constexpr std::chrono::seconds kSnapshotSavePollInterval{2};
inline constexpr std::chrono::seconds kSnapshotSaveTimeLimit{3600};
inline constexpr double kSnapshotSaveRunnerTimeoutSeconds = 5;

inline constexpr const char* kSnapshotRunnerStoppedMessage =
    "The VM stopped saving this snapshot before it was written.";
inline constexpr const char* kSnapshotTimedOutMessage = "The snapshot still wasn't saved an hour later.";

struct SnapshotSaveWaitSeams {
    // A hold on the server the wait works for, for one step; null once the
    // server is gone, which ends the wait.
    std::function<std::shared_ptr<const void>()> holdServer;
    // The server's record changes; used only under a hold.
    std::shared_ptr<OperationUpdates> updates;
    // Whether the VM's snapshot list holds the id (ignoring case).
    std::function<bool(const std::string& snapshotID, const std::filesystem::path& bundle)> hasSnapshot;
    // The VM's live runner, if any.
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> runnerRecord;
    // Asks the runner whether it still works on the operation (the runner
    // command "operationStatus" with the id alone, 5 s): its whole reply.
    // Empty: over the runner's control socket.
    std::function<asio::awaitable<Json>(const RunnerRecord& runner, const std::string& operationID)> askRunner;
    // Announces an event to the server's subscribers (none: no event).
    std::function<void(ServiceEvent event)> publish;
};

// Follows the operation `operationID` of a live snapshot of `vm` that the
// runner `runner` writes. Sleeps on the dispatch clock, so a test's manual
// clock runs the hour in an instant.
asio::awaitable<void> waitForSnapshotSaved(SnapshotSaveWaitSeams seams, UUID operationID, LibraryItem vm,
                                           RunnerRecord runner);

}  // namespace corvane::service
