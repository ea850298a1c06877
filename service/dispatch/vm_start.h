// Starting a VM: the refusals that come before anything is launched, the
// one-time clearing of a linked clone's untouched-overlay flag, the runner
// launch with its log, the wait until the runner reports the VM running,
// and the wording of a failed start from what the runner left behind.
// Blocking: runs on the blocking queue, never on a request's executor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "base/date.h"
#include "platform/dispatch/clock.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "service/core/library_item.h"
#include "service/core/runner_launch.h"
#include "service/core/runner_registry.h"
#include "service/core/start_preflight.h"

namespace corvane::service {

class ConfigStore;

inline constexpr double kRunnerStartTimeoutSeconds = 20;
inline constexpr double kBundleLockWaitSeconds = 5;
inline constexpr double kBundleLockProbeSeconds = 0.2;

// Removes "overlayUntouched" from the document's "bootDiskLayers" object;
// leaves every other key, and documents without such an object, as they are.
void clearOverlayUntouched(Json& document);

// Whether no process holds the bundle's ".runner.lock" (a file that can't
// be opened, or a lock error other than would-block, counts as free).
bool bundleLockIsFree(const std::filesystem::path& bundle);

// The runner's arguments: run --vm-id <ID> --bundle-path <bundle>
// --show-window 0|1, and --recovery last when asked.
std::vector<std::string> runnerArguments(const std::string& vmID, const std::filesystem::path& bundle,
                                         bool headless, bool recovery);

// What the start reaches of the rest of the service. Members left empty do
// nothing (the network host, the preflight, the guest-agent set-up, the
// firewall) or take the real routine (the others).
struct VMStartSeams {
    LibraryScan scan;
    // The configuration store (ConfigStore::shared() when null).
    ConfigStore* configStore = nullptr;
    // Throws the preflight's "can't start yet" refusal.
    std::function<void(const LibraryItem&)> requireStartable;
    // Makes sure the network host runs; throws when it can't.
    std::function<void(const std::filesystem::path& helpers)> ensureNetworkHost;
    // The helpers folder of the running service.
    std::function<std::filesystem::path()> helpersFolder;
    // The bundle's permissions and backup exclusion (errors ignored).
    std::function<void(const std::filesystem::path& bundle)> bundleHousekeeping;
    // The runner's state as the service sees it ("unresponsive" when it
    // doesn't answer).
    std::function<std::string(const RunnerRecord&)> queryRunnerState;
    // Sends a command to a running runner (used for "show", 10 s).
    std::function<void(const RunnerRecord&, const std::string& command, double timeout)> sendCommand;
    // Attaches the termination handler, files the child under the VM's id
    // and starts it; throws the launch error.
    std::function<void(const std::string& vmID, const std::string& vmName, const std::shared_ptr<RunnerProcess>&,
                       const std::filesystem::path& log)>
        superviseRunner;
    // Whether the launched child for the VM still runs.
    std::function<bool(const std::string& vmID)> processRunning;
    // The start wait (waitForRunnerStart when empty).
    std::function<RunnerRecord(const std::string& vmID, const std::function<bool()>& processRunning,
                               const std::filesystem::path& log, double timeout)>
        waitForStart;
    // After a start: the macOS guest-agent set-up, and the firewall refresh
    // with the custom networks the VM joined.
    std::function<void(const LibraryItem&)> scheduleMacAgentSetup;
    std::function<void(const std::vector<UUID>& networkIDs)> refreshFirewall;
    // Blocks for a delay on the dispatch clock.
    std::function<void(dispatch::Duration)> sleep;
};

// The custom networks a started VM joins: each additional interface's
// network in order, then the primary one.
std::vector<UUID> customNetworksOf(const VMConfig& config);

// start (selector, headless, recovery): the VM's LifecyclePayload with the
// state "running" and the runner's record, or, for a VM that runs already,
// the state it reports. Throws the scan's and selector's errors, the
// refusals (ServiceError usage), the runner's start failure (ServiceError
// socket) and the launch errors.
LifecyclePayload handleStart(const std::string& selector, bool headless, bool recovery, const VMStartSeams& seams);

// The preflight over this scan, with the custom networks read from
// networks.json at each check (without its lock; an unreadable file counts
// as no networks).
PreflightSeams preflightSeamsOf(LibraryScan scan);

// checkStart (selector): the VM's id and what keeps it from starting (empty
// when nothing does). Throws the scan's and selector's errors only.
StartPreflightPayload handleCheckStart(const std::string& selector, const LibraryScan& scan,
                                       const StartPreflight& preflight);

// The log a VM's runner writes: "<support>/logs/<ID>-runner.log", making
// the folder when needed.
std::filesystem::path runnerLogURL(const std::string& vmID);

}  // namespace corvane::service
