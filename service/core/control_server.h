// The service's central object: request intake, the dispatch of the requests
// this build serves, the shutdown drain, SIGTERM, and the supervision of
// runners through their launcher children. Not an actor: each group of
// fields has its own lock, never held across a wait, a runner query, a
// library scan, a store write or an event delivery.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/date.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/signal_source.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/keyed_async_lock.h"
#include "service/core/library_item.h"
#include "service/core/operation_recovery.h"
#include "service/core/operation_store.h"
#include "service/core/runner_launch.h"
#include "service/core/runner_registry.h"
#include "service/core/xpc_control_endpoint.h"

namespace corvane::service {

// "CorvaneService is restarting once its current work finishes; try again in a moment."
extern const std::string_view kDrainingRefusal;

class ControlServer;

// What status reports of the library.
struct LibraryCounts {
    std::int64_t vms = 0;      // bundles loaded, templates included
    std::int64_t invalid = 0;  // the scan's load issues
};

// One start-up step of a subsystem above the core, given the server and the
// service's folder. A step deals with its own failures; one that throws
// anyway is logged and the sequence goes on.
using StartupStep = std::function<void(ControlServer& server, const std::filesystem::path& serviceFolder)>;

// The start-up steps that other subsystems fill, in the order the sequence
// runs them between its own. The program's assembly fills every one; a step
// left empty is skipped.
struct StartupStepSeams {
    // First of all: what an earlier run left unfinished in the storage
    // locations, each location only once its probe has cleared it.
    StartupStep removeStaleWorkFolders;
    StartupStep startNetworkHostHealthTimer;       // after the network host
    StartupStep createDefaultNetworkOnFirstRun;    // after the runners
    StartupStep connectFirewallEvents;
    StartupStep startFirewall;
    StartupStep relocateInstallerCache;
    // -- the durable operations --
    StartupStep moveTemplatesIntoTemplatesFolder;
    StartupStep collectLayersAtStartup;
    StartupStep trashSupersededInstallers;
    StartupStep removeStaleDownloads;
    // -- the stale runner sockets --
    StartupStep cleanUpLogs;
    StartupStep restrictLibraryBundlePermissions;
    // -- the SSH files --
    StartupStep startDNSResponder;
    // -- the auto-start at login --

    // Every step returning at once.
    static StartupStepSeams returningAtOnce();
};

// Fills one step with work that needs neither the server nor its folder.
void installStandardStartupStep(StartupStepSeams& steps, StartupStep StartupStepSeams::*step,
                                std::function<void()> work);

// What the recovery of durable operations hands to the libraries above the
// core: following a macOS installation's worker again, watching a snapshot
// save a live runner is still writing, looking for a snapshot among a
// bundle's, and asking what became of an interrupted revert. Unset, they do
// nothing (no snapshot is found, nothing is known of a revert).
struct RecoveryFollowUps {
    std::function<void(ControlServer& server, const DurableOperationRecord& record, const std::string& vmID)>
        resumeInstallFollowing;
    std::function<void(ControlServer& server, const UUID& operationID, const std::filesystem::path& bundle,
                       const RunnerRecord& runner)>
        followSnapshotSave;
    // Whether the bundle lists a snapshot with this id, ignoring case; a
    // listing that fails finds none.
    std::function<bool(const std::string& snapshotID, const std::filesystem::path& bundle)> hasSnapshot;
    // What became of a revert of the bundle that a stop of the service cut
    // short, once the leftovers are dealt with; none when nothing can be told.
    std::function<std::optional<RevertOutcome>(const std::filesystem::path& bundle)> interruptedRevertOutcome;
    // What an interrupted image download was fetching, worked out from its
    // record; none when it can't be resumed.
    std::function<std::optional<InterruptedDownload>(const DurableOperationRecord& record)> interruptedDownload;
    // Starts that download again as a new operation, on the blocking queue;
    // its failure is logged, not reported.
    std::function<void(ControlServer& server, const InterruptedDownload& download,
                       const DurableOperationRecord& interrupted)>
        resumeImagePull;
};

// What the control server reaches through seams: the parts of the service
// that land with the libraries above the core, and the process exit, which
// tests catch. The program fills every field in its one assembly
// (service/main); standard() gives only what the core provides itself.
struct ControlServerSeams {
    // The library: every VM of every storage root, none when it can't be scanned.
    LibraryScan scanLibrary;
    // For status: the VMs a fresh scan finds and the bundles it can't load,
    // none when the scan fails (none set: the VMs of scanLibrary, no
    // invalid ones).
    std::function<std::optional<LibraryCounts>()> countLibrary;
    // Storage roots whose access probe is still pending.
    std::function<std::vector<std::string>()> pendingStorageRoots;
    // Asks a runner for its state ("state", 2 s): its state, "running", or "unresponsive".
    std::function<std::string(const RunnerRecord&)> queryRunnerState;
    // The start-up housekeeping, run on the blocking queue after the endpoint
    // is up (none: runStartupSequence).
    std::function<void(const std::filesystem::path& helpers)> startupSequence;
    // Ends the process with a status (default: at once, without unwinding).
    std::function<void(int status)> exitProcess;
    // Ends the process by SIGTERM's default action (the hard stop).
    std::function<void()> dieOfSIGTERM;
    // Whether a macOS install with a live worker runs for the VM on this
    // server; a record whose worker is gone is marked failed on the way
    // (none: no install check refuses).
    std::function<bool(ControlServer& server, const std::string& vmID)> installInProgress;
    // Brings the network host up (start-up step 1); throws when it can't.
    std::function<void(const std::filesystem::path& helpers)> ensureNetworkHost;
    // Starts (or resumes) a VM headless, blocking, throwing the start error;
    // none: no VM starts at login.
    std::function<void(ControlServer& server, const std::string& vmID)> startVM;
    // The ids of the custom networks, for the start preflight of the VMs the
    // service resumes at login; none when the network library can't be read.
    std::function<std::optional<std::set<UUID>>()> customNetworkIDs;
    // Queues a rewrite of the SSH files from the library (at start-up and when
    // a VM runs).
    std::function<void(const LibraryScan& scan, const std::filesystem::path& toolFolder)> scheduleSSHConfigRefresh;
    // The start-up steps of later subsystems.
    StartupStepSeams startupSteps;
    // Settles the durable operations an earlier run left live.
    std::function<void(ControlServer& server, OperationStore& store, std::uint64_t startSequence)>
        recoverDurableOperations;
    // What that recovery hands on to the libraries above the core.
    RecoveryFollowUps recoveryFollowUps;
    // Runs a request that passed the origin gate: the dispatch table of the
    // library above the core, which falls back to coreCaseResponse for the
    // cases the core serves itself (none: the core's own cases only).
    std::function<asio::awaitable<CorvaneResponse>(ControlServer& server, CorvaneRequest request)>
        dispatchCase;

    // What the core provides itself: the library scan and counts, the
    // pending storage roots, runner queries, the process exits, the SSH
    // files and the recovery of durable operations. Every other field is
    // empty.
    static ControlServerSeams standard();
};

class ControlServer final : public ControlRequestHandler {
public:
    // Builds the fields; starts nothing, opens no file, sends nothing.
    explicit ControlServer(ControlServerSeams seams = ControlServerSeams::standard());
    ~ControlServer() override;
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // The serve mode: startServing(), then the main loop. Never returns.
    [[noreturn]] void start();
    // Steps before the main loop: the start line, SIGTERM, the endpoint, the
    // operation store's events, the start-up sequence queued. Main thread.
    void startServing();
    // Stops listening (tests).
    void stopServing();

    // ----- Requests -----
    asio::awaitable<CorvaneResponse> handleRequest(CorvaneRequest request, std::optional<double> timeout) override;
    std::vector<ServiceEvent> currentVMStateEvents() override;

    ServiceInfoPayload handlePing() const;
    ServiceInfoPayload handleStatus() const;
    // The reply to a case the core serves itself (service, agent, endpoint
    // and runner-event rows); "not available yet" for every other case.
    CorvaneResponse coreCaseResponse(const CorvaneRequest& request) { return dispatchCase(request); }
    const ControlServerSeams& seams() const { return seams_; }

    // ----- Drain -----
    ServiceInfoPayload beginShutdown(bool restart);
    void handleSIGTERM();
    void scheduleExitCheck(dispatch::Duration delay);
    void exitIfIdle();
    bool isDraining() const;
    std::int64_t inFlightWork() const;
    // Work that runs outside any request (a download resumed after a
    // restart) is in flight from the first call to the second, so that a
    // drain waits for it as for a request's.
    void beginWorkOutsideRequests();
    void endWorkOutsideRequests();

    // ----- Runners -----
    void handleUnexpectedRunnerExit(const std::string& vmID, const std::string& vmName,
                                    const std::filesystem::path& runnerLog);
    std::string effectiveRunnerState(const RunnerRecord& record);
    void setRunnerState(const std::string& vmID, std::optional<std::string> state);
    // How many times the VM's runner state was set (a report from the runner
    // or the service's own note) since this server began.
    std::uint64_t runnerReportCount(const std::string& vmID) const;
    // A start heard "running" from the runner itself, in answer to a
    // question asked after `reportsBefore` reports: its own report of it may
    // still be on its way, and until then this server would go on showing
    // the state before. Taken in place of the state kept from the runners'
    // reports when no report came during the question (what is kept is then
    // older than the answer), or when the report that came is one of a
    // start's ("starting", "restoring"), which never follow "running". With
    // no state kept nothing is taken. Not counted as a report.
    void noteRunnerRunning(const std::string& vmID, std::uint64_t reportsBefore);
    // Blocks the calling thread until the VM's runner state was set more
    // than `seen` times, or `limit` has passed on the dispatch clock; answers
    // the count then. A wait that polls the runner sleeps here, so that the
    // runner's report cuts its pause short.
    std::uint64_t awaitRunnerReport(const std::string& vmID, std::uint64_t seen, dispatch::Duration limit);
    // Starts a runner's launcher child and keeps it in `processes` while it
    // runs; its end is the only way the service learns the runner is gone.
    void superviseRunner(const std::string& vmID, const std::string& vmName,
                         const std::shared_ptr<RunnerProcess>& process, const std::filesystem::path& runnerLog);
    // The launcher child of the VM's current runner ended (its entry is
    // already forgotten): prune a dead runner's files, check for an
    // unexpected stop, then forget the state.
    void runnerProcessExited(const std::string& vmID, const std::string& vmName,
                             const std::filesystem::path& runnerLog);
    bool hasRunnerProcess(const std::string& vmID) const;

    // ----- Start-up -----
    // The housekeeping after the endpoint is up, on the blocking queue.
    void runStartupSequence(const std::filesystem::path& serviceFolder);
    // Pings every registered runner, prunes the dead, powers off orphans.
    void reconcileRunners();
    std::optional<std::string> runnerState(const std::string& vmID) const;

    // ----- Parts other code reaches -----
    OperationStore& operationStore() { return operationStore_; }
    KeyedAsyncLock& vmLocks() { return *vmLocks_; }
    const std::shared_ptr<XPCControlEndpoint>& xpcEndpoint() const { return xpcEndpoint_; }
    // Publishes an event through the endpoint (nothing without one).
    void publish(ServiceEvent event);
    // Runs `work` on the blocking queue after `delay`, unless the server is
    // gone by then; the server's end waits for such work that runs.
    void scheduleBlockingWork(dispatch::Duration delay, std::function<void(ControlServer&)> work);
    Date startedAt() const { return startedAt_; }
    // The store's sequence when this server was made.
    std::uint64_t startSequence() const { return startSequence_; }
    // The folder of the running executable (the helpers folder).
    static std::filesystem::path helpersFolder();

private:
    asio::awaitable<CorvaneResponse> handleAdmitted(CorvaneRequest request, std::optional<double> timeout);
    // A request that names a VM: served holding that VM's lock.
    asio::awaitable<CorvaneResponse> handleUnderVMLock(CorvaneRequest request, std::string key,
                                                      std::optional<double> timeout);
    asio::awaitable<CorvaneResponse> dispatchRequest(CorvaneRequest request);
    CorvaneResponse dispatchCase(const CorvaneRequest& request);
    bool admitRequest(bool countsAsWork, bool acceptedWhileDraining);
    void endRequest(bool countsAsWork);
    std::optional<std::string> checkRequestOrigin(const CorvaneRequest& request) const;
    std::vector<LibraryItem> scanOrEmpty() const;
    std::optional<LibraryCounts> countLibrary() const;
    void runStartupStep(const char* name, const StartupStep& step, const std::filesystem::path& serviceFolder);
    void installSignalHandlers();
    // The start of the VMs marked to start at login (start-up step 18).
    // `scan` is the library scan the start and its preflight use.
    void startAutoStartAtLogin(const LibraryScan& scan);

    ControlServerSeams seams_;
    const pid_t pid_;
    const Date startedAt_;
    // The ping's reply names nothing that changes while the service runs:
    // encoded once, not for every ping.
    const CorvaneResponse pingResponse_;
    // Before startSequence_, which is read from it.
    OperationStore operationStore_;
    // The store's first sequence number of this start: newer records were
    // made by this run and are not recovered.
    std::uint64_t startSequence_ = 0;
    // Shared with the login auto-start, whose run can outlast the server.
    std::shared_ptr<KeyedAsyncLock> vmLocks_ = std::make_shared<KeyedAsyncLock>();
    std::shared_ptr<XPCControlEndpoint> xpcEndpoint_;
    std::unique_ptr<dispatch::SignalSource> terminationSource_;
    std::shared_ptr<class LoginAutoStart> loginAutoStart_;
    // Scheduled exit checks and hard stops: cancelled when the server goes.
    std::mutex timersLock_;
    std::vector<dispatch::ScheduledWork> timers_;

    mutable std::mutex drainLock_;
    std::int64_t inFlightRequests_ = 0;
    std::int64_t inFlightWork_ = 0;
    // Set once startServing made the Default Corvane Network, before it
    // answered anyone; the start-up sequence then leaves that step out.
    std::atomic<bool> defaultNetworkMade_ = false;
    bool draining_ = false;
    bool restartAfterDrain_ = false;
    dispatch::TimePoint drainStartedAt_{};

    mutable std::mutex processesLock_;
    std::map<std::string, std::shared_ptr<RunnerProcess>> processes_;

    mutable std::mutex runnerStatesLock_;
    std::map<std::string, std::string> runnerStates_;
    std::map<std::string, std::uint64_t> runnerReports_;
    // VMs a start saw running before any report of theirs came in: the
    // runner's "starting" (or "restoring") report still on its way is then
    // older than what the start answered, and is taken as "running".
    std::set<std::string> runningBeforeReports_;
    struct ReportWaiter;
    std::multimap<std::string, std::shared_ptr<ReportWaiter>> reportWaiters_;
    std::map<std::string, dispatch::TimePoint> unresponsiveAt_;

    // Work that outlives a call (timers, a launcher child's end) runs only
    // while the server exists, and the server waits for such work that runs.
    struct Lifetime {
        std::recursive_mutex lock;
        bool alive = true;
        // Long work started while alive that runs without the lock (so that
        // what it announces meanwhile can take it); the server's end waits
        // for it.
        int longWork = 0;
        std::condition_variable_any longWorkEnded;
    };
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
    // Runs `work` unless the server is gone, holding it meanwhile.
    static void whileAlive(const std::shared_ptr<Lifetime>& lifetime, const std::function<void()>& work);
    // Runs `work` unless the server is gone, without the lock: the server's
    // end waits for it instead.
    // False when the server is gone and `work` didn't run.
    static bool asLongWork(const std::shared_ptr<Lifetime>& lifetime, const std::function<void()>& work);
};

// A successful response with the payload's JSON, or the encoding failure.
template <class Payload>
CorvaneResponse encodeSuccessResponse(const Payload& payload) {
    return CorvaneResponse::encoding(payload);
}

// The failure for an error a handler threw: a ServiceError's text, or the
// error's description for the user.
CorvaneResponse failureResponse(const std::exception& error);

// "This build of CorvaneService can't serve “<kind>” requests yet; ..." for
// the request kinds whose handlers land later.
std::string notAvailableYetMessage(std::string_view kind);

}  // namespace corvane::service
