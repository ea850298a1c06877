// The request that puts a VM back to one of its snapshots. Everything that
// can refuse (the VM, linked clones reading its disk, the snapshot, the
// plan) is checked before anything changes; then the request becomes a
// "snapshotRevert" operation, stops the VM's runner (power off, then
// SIGUSR1, then SIGKILL), swaps the snapshot's files in through the store's
// journalled revert, and resumes the VM from the restored memory state,
// boots it from the restored disk when that state won't restore, or leaves
// it stopped or suspended, with a sentence saying which.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/library_item.h"
#include "service/library/library_context.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

class OperationUpdates;

// How long a runner that was told to power off gets to end, then how long
// after SIGUSR1, then after SIGKILL.
inline constexpr double kRevertPowerOffWaitSeconds = 15;
inline constexpr double kRevertSIGUSR1WaitSeconds = 5;
inline constexpr double kRevertSIGKILLWaitSeconds = 3;

// What the revert request stands on; the dispatch fills it from the serving
// control server, tests with their own parts. Members left empty take the
// real routine, except where said.
struct RevertRequestContext {
    // The scan, the resolution, the VM's runner record, the origin, the log.
    LibraryContext library;
    // Every record change goes through it (none: no records).
    std::shared_ptr<OperationUpdates> updates;
    ServiceSnapshotStore store;
    // The VMs whose layered disks read this VM's disk, or the guard's "has
    // to wait" refusal while storage that could hold such clones can't be
    // read (the library context's state guards when empty).
    std::function<std::vector<LibraryItem>(const LibraryItem& vm)> linkedClones;
    // Publishes the VM's state as a "vmStateChanged" event (none: no events).
    std::function<void(const std::string& vmID, const std::string& state)> publishState;
    // The power off of the powerOff request, its reply not wanted; throws
    // its failure. Required for a VM with a runner.
    std::function<asio::awaitable<void>(const std::string& vmID)> powerOff;
    // Notes that the VM's runner is meant to end stopped, before it is
    // signalled, so its end is not taken for a crash (none: nothing noted).
    std::function<void(const std::string& vmID)> markStopping;
    // Whether the process ended within the time (waitForProcessExit).
    std::function<asio::awaitable<bool>(pid_t pid, double seconds)> waitForExit;
    // Sends a signal (::kill).
    std::function<void(pid_t pid, int signal)> signal;
    // Whether the pid is still a runner process, checked right before each
    // signal (RunnerRegistry::isVerifiedRunnerProcess).
    std::function<bool(pid_t pid)> isRunnerProcess;
    // Drops the server's last reported state of the VM's runner (none:
    // nothing kept).
    std::function<void(const std::string& vmID)> forgetRunnerState;
    // Starts the VM as the start request does (not headless, not in
    // recovery), blocking; throws the start error. Required for a resume.
    std::function<LifecyclePayload(const std::string& vmID)> start;
    // Why a saved memory state can't be restored for this user now
    // (checkConsoleSession).
    std::function<std::optional<std::string>()> consoleSession;
};

// revertSnapshot: the reply's state is "stopped", "suspended" or the start
// reply's state; the reply names the snapshot and, when the VM was started,
// its runner; the warning says why a VM asked to resume didn't resume from
// the snapshot's memory state. Throws the resolution's, the selection's and
// the plan's errors before anything changes; the linked-clone refusal; the
// still-shutting-down refusal; the revert's, power off's or start's error.
asio::awaitable<SnapshotMutationPayload> handleRevertSnapshot(RevertRequestContext context,
                                                              requests::RevertSnapshot arguments);

// "<names> is a linked clone of "<VM>" and read its disk, so it can't be
// reverted. Delete it first." for one clone, the plural forms for more.
std::string linkedCloneRevertRefusal(const std::vector<std::string>& cloneNames, const std::string& vmName);

}  // namespace corvane::service
