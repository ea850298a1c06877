// What every library request handler stands on: the storage roots and the
// library scan, the runner registry and the running macOS installations,
// the operation store for the task history, the live-setting pushes to a
// running runner, the network host and the host's bridgeable interfaces.
// Each is a seam so that tests and the dispatch can give their own; the
// standard context uses the service's real parts.
//
// Also the small routines the handlers share: resolving the VM a request
// names, the shut-down-first guard, filing a task-history record, and the
// disposal of a removed file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/vm_config.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_scan.h"
#include "service/core/runner_registry.h"
#include "service/core/vm_state_guards.h"

namespace corvane::service {

class OperationStore;

// Hands live settings to the runner of a running VM. Each call queues its
// delivery on the VM's own serial queue and returns at once, so deliveries
// reach the runner in the order of the calls; a VM without a live runner
// gets nothing, and a failed delivery is only logged.
class RunnerPush {
public:
    virtual ~RunnerPush() = default;
    // `forwardsJSON`: the whole list as compact JSON with sorted keys.
    virtual void pushPortForwards(const std::string& vmID, const std::string& forwardsJSON) = 0;
    virtual void pushTrustPolicy(const std::string& vmID, const VMTrustPolicy& policy) = 0;
};

// The sentence the network host's seam fails with in a context the
// service's assembly didn't give the network-host supervisor (unit tests').
inline constexpr const char* kNetworkHostNotBuilt =
    "This CorvaneService wasn't given the Corvane network host, so Corvane can't start shared networks; reinstall Corvane, then try again.";

struct LibraryContext {
    // The storage roots, the default location's first.
    std::function<std::vector<std::filesystem::path>()> roots;
    // One scan of the given roots.
    std::function<LibraryScanResult(const std::vector<std::filesystem::path>&)> scan;
    // The VM's record while a live runner serves it.
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner;
    // Whether a macOS installation into the VM is still running.
    std::function<bool(const std::string& vmID)> installInProgress;
    // Where task-history records go; none files nothing.
    OperationStore* operations = nullptr;
    // Live-setting pushes; none pushes nothing.
    std::shared_ptr<RunnerPush> runnerPush;
    // Makes sure the network host runs, launching it from the helpers
    // folder; throws when it can't.
    std::function<void(const std::filesystem::path& helpers)> ensureNetworkHost;
    // The identifiers of the host interfaces a VM can bridge to.
    std::function<std::set<std::string>()> bridgeableInterfaces;
    // One "[Service]" line of the service log.
    std::function<void(std::string_view message)> log;

    // The service's real parts; the network host seam is the one the
    // program set with useNetworkHost, and fails with kNetworkHostNotBuilt
    // while none is set.
    static LibraryContext standard(OperationStore* operations = nullptr);
    // The process's network host, which standard() contexts reach (the
    // program's assembly sets it once; empty: back to the refusal).
    static void useNetworkHost(std::function<void(const std::filesystem::path& helpers)> ensureNetworkHost);

    // A scan of every storage root.
    LibraryScanResult scanLibrary() const;
    // The one VM the selector names in a fresh scan (the resolver's errors).
    VMItem resolve(const std::string& selector) const;
    // The origin of the request being served; gui outside a request.
    TaskOrigin origin() const;
    // Files a record with the operation store; a failure is dropped.
    // Answers the stored record (the given one when nothing was stored).
    DurableOperationRecord file(DurableOperationRecord record) const;
    void writeLog(std::string_view message) const;
};

// The VM's id as upper-case UUID text.
std::string vmIDOf(const VMConfig& config);
// The text between two straight double quotes.
std::string inQuotes(std::string_view text);

// A finished, instantaneous record of a one-step change, stamped now.
DurableOperationRecord instantaneousRecord(const LibraryContext& context, DurableOperationKind kind,
                                           std::string title);

// Refuses (ServiceError usage) while a runner serves the VM:
// "<action> needs "<name>" to be shut down first."; else while macOS is
// being installed on it: "<action> has to wait until macOS finishes
// installing on "<name>"."
void requireLinkedBasesStopped(const LibraryContext& context, const VMItem& vm, const std::string& action);

// Refuses (ServiceError usage) when the bundle holds "state.vzsave":
// ""<name>" has a suspended session. Resume and shut it down, or discard
// the saved state, before <action>."
void requireNoSavedSession(const VMItem& vm, const std::string& action);

// The bundle of the VM that owns a base layer of `vm`'s boot disk, in a
// fresh scan; ServiceError notFound when that VM is gone.
std::filesystem::path ownerBundle(const LibraryContext& context, const VMItem& vm, const UUID& owner);

// This context's scans as the core's routines take them.
LibraryScan libraryScanOf(const LibraryContext& context);

// The core's state guards over this context's scans.
VMStateGuards stateGuards(const LibraryContext& context);

// Moves a removed file to the Trash; deletes it when that fails; leaves it
// when that fails too. Never throws.
void trashOrDelete(const std::filesystem::path& file);

}  // namespace corvane::service
