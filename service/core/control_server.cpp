/*
 * Runs the service's control plane: it takes in requests, lets those that name a VM take turns
 * through a keyed lock, and turns exceptions into failure responses. A request passes from intake
 * through the optional VM lock to the dispatch, which an installed seam or the built-in switch
 * answers. Counters under the drain lock decide when a shutdown may end the process, and runner
 * reports update a shared state map and wake its waiters. Start-up housekeeping runs on the
 * blocking queue once requests can be served. Callbacks that may outlast the server hold its
 * shared lifetime and check it before they touch the server.
 */
#include "service/core/control_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <csignal>
#include <cstdlib>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/current_vm_states.h"
#include "service/core/launch_agent.h"
#include "service/core/library_scan.h"
#include "service/core/login_autostart.h"
#include "protocol/records/console_check.h"
#include "platform/foundation/files.h"
#include "platform/foundation/storage_root_access.h"
#include "service/core/operation_recovery.h"
#include "service/core/orphan_sweep.h"
#include "service/core/request_origin.h"
#include "service/core/request_table.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/core/ssh_config_refresh.h"
#include "service/core/start_preflight.h"
#include "service/core/start_tasks.h"
#include "service/core/vm_resolution.h"
#include "service/networking/network_host_client.h"

namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string_view kDrainingRefusal =
    "CorvaneService is restarting once its current work finishes; try again in a moment.";

namespace {

// A runner's exit in one of these states leaves no failure record and sends no event; an exit
// while "running", for instance, does both.
constexpr std::string_view kExpectedEndStates[] = {"stopped", "suspended", "error", "stopping", "suspending"};

bool isExpectedEndState(const std::string& state) {
    for (std::string_view expected : kExpectedEndStates)
        if (state == expected) return true;
    return false;
}

std::string vmIDText(const LibraryItem& item) { return item.config.id.string(); }

// The one VM a selector names among the scanned items, else none.
std::optional<LibraryItem> resolveAmong(const std::string& selector, const std::vector<LibraryItem>& items) {
    // Only ServiceError means "no such VM" here; other exceptions go on to the caller.
    try {
        return resolveVM(selector, items);
    } catch (const ServiceError&) {
        return std::nullopt;
    }
}

// What the recovery of durable operations asks, answered by what this build
// has: the runners through their sockets, the library through the scan, and
// installs, snapshot saves, the snapshots of a bundle and interrupted
// reverts through the follow-ups installed above the core; downloads have
// no follow-up here yet.
class StartupRecoverySeams final : public RecoverySeams {
public:
    // Keeps a reference to the server, so the object must not outlive it; the standard seam makes
    // one for the length of a single recovery call.
    StartupRecoverySeams(ControlServer& server, RecoveryFollowUps followUps)
        : server_(server), followUps_(std::move(followUps)) {}

    // A missing or failed scan, a text that is no UUID and an id that no VM has all give none, so
    // the caller can't tell them apart. Ids are compared as parsed values, not as text.
    std::optional<fs::path> findVM(const std::string& vmID) override {
        const auto& scan = server_.seams().scanLibrary;
        const auto items = scan ? scan() : std::nullopt;
        if (!items) return std::nullopt;
        const auto wanted = UUID::parse(vmID);
        if (!wanted) return std::nullopt;
        for (const LibraryItem& item : *items)
            if (item.config.id == *wanted) return item.bundle;
        return std::nullopt;
    }
    std::optional<RevertOutcome> interruptedRevertOutcome(const fs::path& bundle) override {
        if (!followUps_.interruptedRevertOutcome) return std::nullopt;
        return followUps_.interruptedRevertOutcome(bundle);
    }
    bool hasSnapshot(const std::string& snapshotID, const fs::path& bundle) override {
        // Without the follow-up, the answer is that the snapshot doesn't exist.
        return followUps_.hasSnapshot && followUps_.hasSnapshot(snapshotID, bundle);
    }
    std::optional<RunnerRecord> liveRunner(const std::string& vmID) override { return RunnerRegistry().record(vmID); }
    std::optional<std::string> sendToRunner(const RunnerRecord& runner, const std::string& command,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::duration<double> timeout) override {
        // The reply goes back as JSON text; a failed connection, a timeout or an unreadable reply
        // that throws becomes none.
        try {
            return RunnerClient(runner.socketPath).send(command, arguments, timeout.count()).dump();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<InterruptedDownload> interruptedDownload(const DurableOperationRecord& record) override {
        if (!followUps_.interruptedDownload) return std::nullopt;
        return followUps_.interruptedDownload(record);
    }
    void scheduleResumeImagePull(InterruptedDownload download, DurableOperationRecord listed,
                                 std::chrono::duration<double> delay) override {
        // Returns before the work is counted, so there is no count to take back.
        if (!followUps_.resumeImagePull) return;
        // Its old record says the download carries on: from here until the
        // new task ends, a stop must wait for it, or nothing would carry on.
        server_.beginWorkOutsideRequests();
        // The work is counted before the delay starts, so a drain that begins during the delay
        // waits too. Download and record are moved into the closure because this call has returned
        // long before they are used.
        server_.scheduleBlockingWork(
            std::chrono::duration_cast<dispatch::Duration>(delay),
            [resume = followUps_.resumeImagePull, download = std::move(download),
             listed = std::move(listed)](ControlServer& server) {
                // Lowers the count in a destructor, so that a resume that throws doesn't leave the
                // drain waiting for good.
                struct Ending {
                    ControlServer& server;
                    ~Ending() { server.endWorkOutsideRequests(); }
                } ending{server};
                resume(server, download, listed);
            });
    }
    void resumeInstallFollowing(const DurableOperationRecord& record, const std::string& vmID) override {
        if (followUps_.resumeInstallFollowing) followUps_.resumeInstallFollowing(server_, record, vmID);
    }
    void followSnapshotSave(const UUID& operationID, const fs::path& bundle, const RunnerRecord& runner) override {
        if (followUps_.followSnapshotSave) followUps_.followSnapshotSave(server_, operationID, bundle, runner);
    }
    void logServiceLine(const std::string& line) override { logService(line); }

private:
    ControlServer& server_;
    RecoveryFollowUps followUps_;
};

}  // namespace

// The member pointer chooses which step is filled; the wrapper drops the server and folder
// arguments for work that needs neither.
void installStandardStartupStep(StartupStepSeams& steps, StartupStep StartupStepSeams::*step,
                                std::function<void()> work) {
    steps.*step = [work = std::move(work)](ControlServer&, const fs::path&) { work(); };
}

StartupStepSeams StartupStepSeams::returningAtOnce() {
    // A callable that does nothing, rather than an unset step: code that tests whether a step is
    // set still finds one.
    const StartupStep nothing = [](ControlServer&, const fs::path&) {};
    StartupStepSeams steps;
    for (StartupStep StartupStepSeams::*step :
         {&StartupStepSeams::removeStaleWorkFolders, &StartupStepSeams::startNetworkHostHealthTimer,
          &StartupStepSeams::createDefaultNetworkOnFirstRun,
          &StartupStepSeams::connectFirewallEvents, &StartupStepSeams::startFirewall,
          &StartupStepSeams::relocateInstallerCache, &StartupStepSeams::moveTemplatesIntoTemplatesFolder,
          &StartupStepSeams::collectLayersAtStartup, &StartupStepSeams::trashSupersededInstallers,
          &StartupStepSeams::removeStaleDownloads, &StartupStepSeams::cleanUpLogs,
          &StartupStepSeams::restrictLibraryBundlePermissions, &StartupStepSeams::startDNSResponder})
        steps.*step = nothing;
    return steps;
}

// Seams not set here, such as dispatchCase, startVM and ensureNetworkHost, keep their defaults;
// the code that uses those three tests them first.
ControlServerSeams ControlServerSeams::standard() {
    ControlServerSeams seams;
    seams.scanLibrary = libraryScanOfStorageLocations();
    seams.countLibrary = []() -> std::optional<LibraryCounts> {
        // One scan for both numbers. A bundle the scan couldn't load is
        // invalid; a location it couldn't reach is no VM (its issue has no
        // config path), so a default folder not made yet counts nothing.
        const LibraryScanTally scan = service::tallyLibrary(StorageLocationStore::rootURLs());
        const auto invalid = std::count_if(scan.issues.begin(), scan.issues.end(),
                                           [](const VMLibraryLoadIssue& issue) { return issue.configPath.has_value(); });
        // With 5 loaded VMs and 3 issues, of which 2 have a config path, this gives 5 VMs and 2
        // invalid ones.
        return LibraryCounts{static_cast<std::int64_t>(scan.items), static_cast<std::int64_t>(invalid)};
    };
    seams.pendingStorageRoots = [] { return platform::StorageRootAccess::shared().pendingRoots(); };
    seams.queryRunnerState = [](const RunnerRecord& record) { return service::queryRunnerState(record); };
    // _exit skips static destructors and exit handlers, so objects that other threads still use
    // aren't torn down under them.
    seams.exitProcess = [](int status) { ::_exit(status); };
    // Restores the default action and unblocks the signal in this thread before raising it, so the
    // parent process sees a death by SIGTERM rather than a normal exit. The fallback status is 128
    // + 15 = 143.
    seams.dieOfSIGTERM = [] {
        ::signal(SIGTERM, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(SIGTERM);
        ::_exit(128 + SIGTERM);  // only if the signal was somehow held off
    };
    seams.scheduleSSHConfigRefresh = [](const LibraryScan& scan, const fs::path& toolFolder) {
        service::scheduleSSHConfigRefresh(scan, toolFolder);
    };
    // The follow-ups are the server's own, as its program filled them.
    seams.recoverDurableOperations = [](ControlServer& server, OperationStore& store, std::uint64_t startSequence) {
        StartupRecoverySeams recovery(server, server.seams().recoveryFollowUps);
        service::recoverDurableOperations(store, startSequence, recovery);
    };
    return seams;
}

// Members are initialised in the order the class declares them. The encoded ping answer reads
// pid_, and startSequence_ asks operationStore_, so pid_ and the store must stay declared ahead of
// them. The sequence is read before this server adds records of its own.
ControlServer::ControlServer(ControlServerSeams seams)
    : seams_(std::move(seams)), pid_(::getpid()), startedAt_(Date::now()),
      pingResponse_(encodeSuccessResponse(handlePing())), startSequence_(operationStore_.lastSequence()) {}

void ControlServer::whileAlive(const std::shared_ptr<Lifetime>& lifetime, const std::function<void()>& work) {
    // The lock is held for the whole of the work, so the destructor can't get past its first step
    // meanwhile. Work passed here should be short, since other threads' callbacks wait for it too;
    // when the server is gone it is skipped without a word.
    std::lock_guard guard(lifetime->lock);
    if (lifetime->alive) work();
}

// For work too long to hold the lifetime's lock: it is counted instead, and the destructor waits
// for the count to reach zero. The result tells whether the work ran, so a caller can report a
// start that never happened.
bool ControlServer::asLongWork(const std::shared_ptr<Lifetime>& lifetime, const std::function<void()>& work) {
    {
        std::lock_guard guard(lifetime->lock);
        if (!lifetime->alive) return false;
        // Counted under the same lock as the test above; otherwise the destructor could read zero
        // between the two and destroy the server under the work.
        ++lifetime->longWork;
    }
    // Lowers the count also when the work throws. It touches only the lifetime, which the caller's
    // shared pointer keeps, because the server may be gone as soon as the count is zero.
    struct Ended {
        const std::shared_ptr<Lifetime>& lifetime;
        ~Ended() {
            {
                std::lock_guard guard(lifetime->lock);
                --lifetime->longWork;
            }
            lifetime->longWorkEnded.notify_all();
        }
    } ended{lifetime};
    work();
    return true;
}

// Closes the server to callbacks first, then waits for long work, then cancels the timers. It must
// not run on a thread that is inside asLongWork, as it would wait for itself.
ControlServer::~ControlServer() {
    {
        std::unique_lock guard(lifetime_->lock);
        lifetime_->alive = false;
        // The wait gives up the lock, so running work can take it to lower its count; anything
        // that asks meanwhile finds the server no longer alive.
        lifetime_->longWorkEnded.wait(guard, [this] { return lifetime_->longWork == 0; });
    }
    {
        std::lock_guard guard(timersLock_);
        // A timer that fires before it is cancelled does no harm: its callback goes through the
        // lifetime, already marked as ended.
        for (const auto& timer : timers_) timer.cancel();
    }
    stopServing();
    // What the seams hold (the handlers' state of this server among them)
    // goes before the operation store it refers to.
    const ControlServerSeams released = std::move(seams_);
}

fs::path ControlServer::helpersFolder() {
    // The running program's own folder comes first; the service's expected path serves only when
    // the platform can't name the program.
    if (const auto own = platform::currentExecutablePath()) return own->parent_path();
    return executablePathOfService().parent_path();
}

void ControlServer::startServing() {
    const fs::path helpers = helpersFolder();
    logService("Starting CorvaneService control plane. pid=" + std::to_string(pid_) + " helpers=" + helpers.string());
    // Set up before the endpoint opens, so a SIGTERM that arrives during the start leads to a
    // drain rather than the default death.
    installSignalHandlers();
    // The Default Corvane Network is there before the first request is
    // answered: a VM started the moment the service answers (its NAT adapter
    // and the VMs on that network) must not be told it was deleted. Only a
    // few small file operations; the rest of the start-up runs after.
    runStartupStep("createDefaultNetworkOnFirstRun", seams_.startupSteps.createDefaultNetworkOnFirstRun, helpers);
    // Set even when the step failed, since runStartupStep logs and swallows its exceptions; the
    // start-up sequence then doesn't run the step a second time.
    defaultNetworkMade_ = true;
    xpcEndpoint_ = XPCControlEndpoint::start(*this);
    auto lifetime = lifetime_;
    // Installed after the endpoint was started, because publish drops events while there is none.
    operationStore_.setOnChange([this, lifetime](const DurableOperationRecord& record) {
        whileAlive(lifetime, [&] { publish(ServiceEvent::makeActivityChanged(record)); });
    });
    auto sequence = seams_.startupSequence;
    // Posted to the blocking queue, so requests are answered while the housekeeping still runs. A
    // startupSequence seam replaces the standard sequence as a whole.
    blockingQueue().post([this, lifetime, sequence, helpers] {
        if (sequence) sequence(helpers);
        // Not held across the sequence: runner pings may take seconds, and
        // the server of a serving process lives as long as the process.
        else if (lifetime->alive) runStartupSequence(helpers);
    });
}

void ControlServer::start() {
    startServing();
    const int status = dispatch::runMainLoop();
    // The seam is expected to end the process; _Exit is reached only if it returns.
    seams_.exitProcess(status);
    std::_Exit(status);
}

void ControlServer::stopServing() {
    if (xpcEndpoint_) xpcEndpoint_->stop();
}

void ControlServer::installSignalHandlers() {
    // The signal reaches the service only through its source: blocked, read
    // on the main queue.
    auto lifetime = lifetime_;
    terminationSource_ = std::make_unique<dispatch::SignalSource>(std::vector<int>{SIGTERM}, [this, lifetime](int) {
        whileAlive(lifetime, [&] { handleSIGTERM(); });
    });
}

void ControlServer::publish(ServiceEvent event) {
    if (!xpcEndpoint_) return;
    // Whoever reports a state (the runner, a lifecycle request, the exit of a
    // runner), the subscriber gets the runner behind it as a library load
    // shows it: a VM started from the command line has its pid and start in
    // the application at once.
    if (event.kind == ServiceEventKind::vmStateChanged && event.vmID && event.state && !event.runnerPID) {
        // An id that doesn't parse, or a VM without a runner record, leaves the event as it came;
        // an event that already has a runner pid skips the lookup.
        if (const auto id = UUID::parse(*event.vmID))
            if (const auto runner = RunnerRegistry().record(id->string())) carryRunner(event, *runner);
    }
    xpcEndpoint_->publish(std::move(event));
}

// No scan, a scan without result and a scan that throws all read as an empty library, so a request
// whose selector needs it goes on with no VM found.
std::vector<LibraryItem> ControlServer::scanOrEmpty() const {
    if (!seams_.scanLibrary) return {};
    try {
        return seams_.scanLibrary().value_or(std::vector<LibraryItem>{});
    } catch (const std::exception&) {
        return {};
    }
}

// ----- Intake ----------------------------------------------------------------------

bool ControlServer::admitRequest(bool work, bool whileDraining) {
    // Test and count are one step under the lock, so the exit check can't read zero for a request
    // that has just been let in.
    std::lock_guard guard(drainLock_);
    if (draining_ && !whileDraining) return false;
    ++inFlightRequests_;
    // Work is counted in both counters, so inFlightWork_ never exceeds inFlightRequests_. Each
    // admitted call needs one endRequest with the same `work` value, or the counts drift.
    if (work) ++inFlightWork_;
    return true;
}

void ControlServer::endRequest(bool work) {
    bool check = false;
    {
        std::lock_guard guard(drainLock_);
        --inFlightRequests_;
        if (work) --inFlightWork_;
        // Only the last piece of work to end during a drain asks for an exit check.
        check = draining_ && inFlightWork_ == 0;
    }
    // Called after the drain lock is released. The response hasn't been returned yet at this
    // point, and the 300 ms give it time to go out.
    if (check) scheduleExitCheck(300ms);
}

asio::awaitable<CorvaneResponse> ControlServer::handleRequest(CorvaneRequest request, std::optional<double> timeout) {
    // A shutdown is neither counted nor refused during a drain, so a later one can still change
    // whether the service restarts.
    if (request.kind() == RequestKind::shutdown)
        co_return encodeSuccessResponse(beginShutdown(request.as<RequestKind::shutdown>().restart.value_or(false)));
    const bool work = countsAsWork(request.kind());
    if (!admitRequest(work, acceptedWhileDraining(request.kind())))
        co_return CorvaneResponse::failure(std::string(kDrainingRefusal));
    std::optional<CorvaneResponse> response;
    // Exceptions end as a failure response here, so that the endRequest below runs on both paths
    // and the counters balance.
    try {
        response = co_await handleAdmitted(request, timeout);
    } catch (const std::exception& error) {
        response = failureResponse(error);
    }
    endRequest(work);
    co_return std::move(*response);
}

asio::awaitable<CorvaneResponse> ControlServer::handleAdmitted(CorvaneRequest request, std::optional<double> timeout) {
    // Most requests name no VM and go straight on. The locked path is a
    // coroutine of its own: its frame holds the library's items and the VM,
    // kilobytes that every other request would otherwise allocate too.
    auto key = vmLockKey(request);
    if (!key) co_return co_await dispatchRequest(std::move(request));
    co_return co_await handleUnderVMLock(std::move(request), std::move(*key), timeout);
}

asio::awaitable<CorvaneResponse> ControlServer::handleUnderVMLock(CorvaneRequest request, std::string key,
                                                                 std::optional<double> timeout) {
    // Scanned before the wait for the lock: the VM's id and name used below are those from before
    // the wait.
    const std::vector<LibraryItem> items = scanOrEmpty();
    // Refused before the lock is asked for, so there is no lock to release on this path.
    if (auto refusal = checkMutatingSelector(key, items)) co_return CorvaneResponse::failure(std::move(*refusal));
    const std::optional<LibraryItem> vm = resolveAmong(key, items);
    // Name, id and id prefix of one VM meet on its canonical id; a key that
    // resolves to nothing locks on its own text.
    const std::string lockKey = vm ? vmIDText(*vm) : key;

    // A power off doesn't queue behind a holder that yields to it: it runs beside the holder,
    // without the lock and so without a release. Behind other holders it waits like the rest.
    if (request.kind() == RequestKind::powerOff) {
        const auto holder = vmLocks_->holder(lockKey);
        if (holder && holder->yieldsToPowerOff) co_return co_await dispatchRequest(request);
    }

    const double wait = lockWaitSeconds(request.kind(), timeout);
    auto acquiring = vmLocks_->acquire(lockKey, lockActivity(request), wait);
    const std::optional<KeyedAsyncLock::Holder> blocking = co_await std::move(acquiring);
    // A holder in the result means the wait ended without the lock, so this returns without
    // releasing it; no holder means the lock is ours.
    if (blocking) {
        const std::string name = vm ? vm->config.name : key;
        co_return CorvaneResponse::failure("“" + name + "” is busy: " + blocking->activity +
                                           ". Try again when that has finished.");
    }

    std::optional<CorvaneResponse> response;
    try {
        // The install test runs with the lock held, so an install that the previous holder began
        // is seen. Stop, power off and nvramVariables requests go through even then.
        const bool neverRefused = request.kind() == RequestKind::stop || request.kind() == RequestKind::powerOff ||
                                  request.kind() == RequestKind::nvramVariables;
        if (vm && !neverRefused && seams_.installInProgress && seams_.installInProgress(*this, vmIDText(*vm)))
            response = CorvaneResponse::failure("macOS is still being installed on “" + vm->config.name +
                                                "”. Wait for the install to finish, or cancel it in Tasks.");
        else
            response = co_await dispatchRequest(request);
    } catch (const std::exception& error) {
        response = failureResponse(error);
    }
    // Reached after a response and after a caught exception alike; without it, later requests for
    // this VM would time out as busy.
    vmLocks_->release(lockKey);
    co_return std::move(*response);
}

std::optional<std::string> ControlServer::checkRequestOrigin(const CorvaneRequest& request) const {
    // A request without an origin passes unchecked. An origin that is present must match: a runner
    // event from the application is refused, while an activity record from it passes.
    const std::optional<TaskOrigin> origin = currentTaskOrigin.get();
    if (!origin) return std::nullopt;
    if (request.kind() == RequestKind::runnerEvent && *origin != TaskOrigin::runner)
        return std::string("Only a VM runner reports runner events.");
    if (request.kind() == RequestKind::recordActivity && *origin != TaskOrigin::gui && *origin != TaskOrigin::runner)
        return std::string("Only Corvane and its VM runners record activity.");
    return std::nullopt;
}

asio::awaitable<CorvaneResponse> ControlServer::dispatchRequest(CorvaneRequest request) {
    // Both the locked and the unlocked path end here, and so does the power off that skips the
    // lock, so the origin check covers them all.
    if (auto reason = checkRequestOrigin(request)) {
        const std::optional<TaskOrigin> origin = currentTaskOrigin.get();
        logService("Refused " + std::string(request.caseName()) + " from " +
                   std::string(originName(origin.value_or(TaskOrigin::unknown))) + ": " + *reason);
        co_return CorvaneResponse::failure(std::move(*reason));
    }
    // An installed seam takes over every kind of request; the built-in switch is used only without
    // one. What the seam throws before it hands back a coroutine is caught by the callers.
    if (seams_.dispatchCase) {
        auto dispatching = seams_.dispatchCase(*this, std::move(request));
        std::optional<CorvaneResponse> response;
        try {
            response = co_await std::move(dispatching);
        } catch (const std::exception& error) {
            response = failureResponse(error);
        }
        co_return std::move(*response);
    }
    try {
        co_return dispatchCase(request);
    } catch (const std::exception& error) {
        co_return failureResponse(error);
    }
}

// The built-in answers, given without suspending; an exception from a case becomes a failure
// response in dispatchRequest.
CorvaneResponse ControlServer::dispatchCase(const CorvaneRequest& request) {
    switch (request.kind()) {
    case RequestKind::ping:
        // Encoded once in the constructor, so a ping costs no encoding.
        return pingResponse_;
    case RequestKind::status:
        return encodeSuccessResponse(handleStatus());
    // handleRequest answers a shutdown before it gets this far; this case serves one that was
    // dispatched directly.
    case RequestKind::shutdown:
        return encodeSuccessResponse(beginShutdown(request.as<RequestKind::shutdown>().restart.value_or(false)));
    case RequestKind::installAgent: {
        registerLaunchAgent();
        AgentManagementPayload payload;
        payload.state = "installed";
        payload.plistPath = launchAgentPlistPath().string();
        return encodeSuccessResponse(payload);
    }
    case RequestKind::uninstallAgent: {
        unregisterLaunchAgent();
        AgentManagementPayload payload;
        payload.state = "uninstalled";
        return encodeSuccessResponse(payload);
    }
    case RequestKind::agentStatus: {
        AgentManagementPayload payload;
        payload.plistPath = launchAgentPlistPath().string();
        payload.installed = launchAgentIsInstalled();
        payload.status = launchAgentStatusText();
        return encodeSuccessResponse(payload);
    }
    case RequestKind::runnerEvent: {
        // The runner's report of its VM's state is remembered and passed on
        // to the subscribers; the rest of the runner events come with their
        // subsystems.
        const requests::RunnerEvent& report = request.as<RequestKind::runnerEvent>();
        if (report.event.kind == ServiceEventKind::vmStateChanged && report.event.state) {
            // The state is stored before the event goes out, so a subscriber that asks back on
            // receiving it finds the new state. An event without a state is passed on and leaves
            // the map alone.
            setRunnerState(report.vmID, *report.event.state);
            // A VM that runs now may have a host key the SSH files don't know yet.
            if (*report.event.state == "running" && seams_.scheduleSSHConfigRefresh)
                seams_.scheduleSSHConfigRefresh(seams_.scanLibrary, helpersFolder());
        }
        ServiceEvent event = report.event;
        // The event's own VM id wins; the report's id only fills the gap.
        if (!event.vmID) event.vmID = report.vmID;
        publish(std::move(event));
        return encodeSuccessResponse(AckPayload::accepted(report.vmID));
    }
    case RequestKind::xpcServiceName: {
        if (!xpcEndpoint_) return CorvaneResponse::failure("XPC endpoint is not available.");
        return encodeSuccessResponse(XPCServiceNamePayload{xpcEndpoint_->serviceName()});
    }
    default:
        return CorvaneResponse::failure(notAvailableYetMessage(request.caseName()));
    }
}

ServiceInfoPayload ControlServer::handlePing() const {
    ServiceInfoPayload payload;
    payload.service = std::string(kServiceProgramName);
    payload.pid = pid_;
    payload.protocolVersion = CorvaneProtocolCoder::protocolVersion;
    payload.buildVersion = CorvaneProtocolCoder::currentBuild();
    return payload;
}

std::optional<LibraryCounts> ControlServer::countLibrary() const {
    try {
        // The counting seam knows about invalid bundles. The plain scan below returns only loaded
        // items, so its fallback reports 0 invalid ones.
        if (seams_.countLibrary) return seams_.countLibrary();
        if (!seams_.scanLibrary) return std::nullopt;
        const auto items = seams_.scanLibrary();
        if (!items) return std::nullopt;
        return LibraryCounts{static_cast<std::int64_t>(items->size()), 0};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ServiceInfoPayload ControlServer::handleStatus() const {
    // A scan that fails shows as no VMs and no invalid ones.
    const LibraryCounts counts = countLibrary().value_or(LibraryCounts{});
    ServiceInfoPayload payload = handlePing();
    payload.executablePath = (helpersFolder() / std::string(kServiceProgramName)).string();
    payload.logPath = serviceLog().fileURL().string();
    payload.startedAt = CorvaneProtocolCoder::isoFractionalFormatter.string(startedAt_);
    payload.vmRoot = StorageLocationStore::defaultLocationURL().string();
    payload.vmCount = counts.vms;
    payload.invalidVMCount = counts.invalid;
    payload.runnerCount = static_cast<std::int64_t>(RunnerRegistry().liveRecords().size());
    // One look at the launch agent for both fields: asking launchd costs a
    // child process.
    const launchd::ServiceStatus agentStatus = launchAgentStatus();
    // The second question is asked only when the first answer is "not found", which saves its cost
    // in the other cases.
    const bool launchdKnows = agentStatus == launchd::ServiceStatus::notFound && launchdKnowsService();
    // Counts as installed when the agent is enabled, or when launchd knows the service although
    // the status lookup didn't find it.
    payload.launchAgentInstalled = agentStatus == launchd::ServiceStatus::enabled || launchdKnows;
    payload.launchAgentStatus = launchAgentStatusText(static_cast<int>(agentStatus), launchdKnows);
    payload.xpcServiceName = std::string(kServiceXPCName);
    if (seams_.pendingStorageRoots) {
        auto pending = seams_.pendingStorageRoots();
        // The field is left unset when no storage root is pending.
        if (!pending.empty()) payload.pendingStorageRoots = std::move(pending);
    }
    return payload;
}

// ----- Drain -----------------------------------------------------------------------

ServiceInfoPayload ControlServer::beginShutdown(bool restart) {
    std::int64_t work = 0;
    {
        std::lock_guard guard(drainLock_);
        // Only the first shutdown sets the start of the drain; repeating it doesn't extend the 5 s
        // that other requests are given.
        if (!draining_) drainStartedAt_ = dispatch::now();
        draining_ = true;
        // The last caller decides: a SIGTERM after a restart request turns the restart into a
        // plain exit.
        restartAfterDrain_ = restart;
        work = inFlightWork_;
    }
    if (work >= 1) logService("Shutdown requested; finishing " + std::to_string(work) + " request(s) first.");
    // Scheduled even while work runs: that check then returns without effect, and the end of the
    // last work schedules the next one.
    scheduleExitCheck(300ms);
    ServiceInfoPayload payload;
    payload.service = std::string(kServiceProgramName);
    payload.pid = pid_;
    payload.state = work >= 1 ? "draining" : "stopping";
    payload.activeRequests = work;
    return payload;
}

void ControlServer::scheduleBlockingWork(dispatch::Duration delay, std::function<void(ControlServer&)> work) {
    auto lifetime = lifetime_;
    auto timer = dispatch::asyncAfter(blockingQueue(), delay, [this, lifetime, work = std::move(work)] {
        // Runs as long work, so the destructor waits for it; if the server has ended before the
        // delay is over, the work is dropped.
        asLongWork(lifetime, [&] {
            try {
                // There is no caller left to receive an exception, so it stops here instead of
                // reaching the queue's thread.
                work(*this);
            } catch (...) {
            }
        });
    });
    // Kept so that the destructor can cancel it; timers are added from several threads, hence the
    // lock.
    std::lock_guard guard(timersLock_);
    timers_.push_back(std::move(timer));
}

void ControlServer::scheduleExitCheck(dispatch::Duration delay) {
    auto lifetime = lifetime_;
    auto timer = dispatch::asyncAfter(dispatch::Queue::global(), delay, [this, lifetime] {
        // `this` is used only inside whileAlive, since the check can come due after the server has
        // gone.
        whileAlive(lifetime, [&] { exitIfIdle(); });
    });
    std::lock_guard guard(timersLock_);
    timers_.push_back(std::move(timer));
}

void ControlServer::exitIfIdle() {
    std::unique_lock guard(drainLock_);
    if (inFlightRequests_ > 0) {
        // Work holds off the exit without a time limit. No new timer is needed, because the
        // endRequest of the last work schedules the next check.
        if (inFlightWork_ > 0) return;
        // Requests that don't count as work hold off the exit for about 5 s from the start of the
        // drain. With first checks at 0.3 s and then each second, one that never ends is given up
        // at about 5.3 s.
        if (dispatch::now() - drainStartedAt_ <= 5s) {
            // Unlocked first, so that the timers' lock isn't taken inside the drain lock.
            guard.unlock();
            scheduleExitCheck(1s);
            return;
        }
    }
    // The process ends with the lock held: nothing is admitted or ended in between.
    if (restartAfterDrain_) {
        logService("No work in flight; exiting for launchd to restart the service.");
        // Status 75 goes with a restart, 0 with a plain stop.
        seams_.exitProcess(75);
    } else {
        logService("No work in flight; exiting.");
        seams_.exitProcess(0);
    }
}

// Drains like a shutdown without restart, with a limit of 10 s. In practice only counted work
// reaches that limit, as other requests are given up after about 5 s.
void ControlServer::handleSIGTERM() {
    logService("SIGTERM received.");
    beginShutdown(false);
    // Copied into the timer's closure, which needs only the lifetime and this action and not the
    // server itself.
    auto die = seams_.dieOfSIGTERM;
    auto lifetime = lifetime_;
    auto timer = dispatch::asyncAfter(dispatch::Queue::global(), 10s, [die, lifetime] {
        whileAlive(lifetime, [&] {
            logService("Requests still running 10 s after SIGTERM; exiting anyway.");
            if (die) die();
        });
    });
    std::lock_guard guard(timersLock_);
    timers_.push_back(std::move(timer));
}

bool ControlServer::isDraining() const {
    std::lock_guard guard(drainLock_);
    return draining_;
}

std::int64_t ControlServer::inFlightWork() const {
    std::lock_guard guard(drainLock_);
    return inFlightWork_;
}

// Admission during a drain is allowed explicitly, so the call can't be refused and its result can
// be ignored. Each call needs one endWorkOutsideRequests.
void ControlServer::beginWorkOutsideRequests() { (void)admitRequest(true, true); }

// Takes the same path as a request's end, so the last such work also sets off the exit check of a
// drain.
void ControlServer::endWorkOutsideRequests() { endRequest(true); }

// ----- Runners ---------------------------------------------------------------------

struct ControlServer::ReportWaiter {
    // Belongs to a single wait in awaitRunnerReport. The waiting thread, the waiter map and the
    // timer share it, so whichever comes last finds it intact.
    std::mutex lock;
    std::condition_variable woken;
    // Tells a real wake from a spurious one and remembers a wake that came before the thread began
    // to wait.
    bool done = false;
    // Both a report and the time limit may call this; a second call changes nothing.
    void wake() {
        {
            const std::lock_guard guard(lock);
            done = true;
        }
        woken.notify_all();
    }
};

// Passing no state removes the entry but still counts as a report, so waiters also wake when a
// runner has ended.
void ControlServer::setRunnerState(const std::string& vmID, std::optional<std::string> state) {
    // The mark left by noteRunnerRunning is erased by the first report whatever it says, so it
    // corrects one report at most: a later "starting" is taken at its word.
    std::lock_guard guard(runnerStatesLock_);
    // The runner's reports come in order: the first after a start that saw
    // it running, if it says "starting" or "restoring", was sent before that.
    if (runningBeforeReports_.erase(vmID) && state && (*state == "starting" || *state == "restoring"))
        state = "running";
    if (state) runnerStates_[vmID] = std::move(*state);
    else runnerStates_.erase(vmID);
    // Raised before the waiters are woken and under the same lock, so each of them reads the new
    // count.
    ++runnerReports_[vmID];
    // All waiters of this VM are woken and removed in one step. Each waiter's own lock is taken
    // inside the states' lock; awaitRunnerReport never nests them the other way round.
    const auto [first, last] = reportWaiters_.equal_range(vmID);
    for (auto waiter = first; waiter != last; ++waiter) waiter->second->wake();
    reportWaiters_.erase(first, last);
}

// `reportsBefore` is the report count from before the runner was seen running. If it was 3 and
// still is, a kept "stopped" is out of date and becomes "running"; if it is now 4 and the state is
// "stopping", that newer report stands.
void ControlServer::noteRunnerRunning(const std::string& vmID, std::uint64_t reportsBefore) {
    std::lock_guard guard(runnerStatesLock_);
    const auto reports = runnerReports_.find(vmID);
    const std::uint64_t now = reports == runnerReports_.end() ? 0 : reports->second;
    // Only a state the runners reported is corrected: without one, the
    // service asks the runner when it needs to know, and a runner that
    // never reported isn't taken for one that ends unexpectedly.
    const auto kept = runnerStates_.find(vmID);
    if (kept == runnerStates_.end()) {
        // No state and no report since: the mark makes setRunnerState read a late "starting" or
        // "restoring" as "running".
        if (now == reportsBefore) runningBeforeReports_.insert(vmID);
        return;
    }
    const bool beforeRunning = kept->second == "starting" || kept->second == "restoring";
    // Even after a new report, "starting" and "restoring" are corrected, since the runner has been
    // seen past them.
    if (now == reportsBefore || beforeRunning) kept->second = "running";
}

// The count serves as a position: read it before an action, then hand it to awaitRunnerReport or
// noteRunnerRunning to learn whether a report came since. A VM without reports has 0.
std::uint64_t ControlServer::runnerReportCount(const std::string& vmID) const {
    std::lock_guard guard(runnerStatesLock_);
    const auto it = runnerReports_.find(vmID);
    return it == runnerReports_.end() ? 0 : it->second;
}

// Blocks the calling thread until the count differs from `seen` or the limit passes, and returns
// the count at that moment. A result equal to `seen` means that no report came in time.
std::uint64_t ControlServer::awaitRunnerReport(const std::string& vmID, std::uint64_t seen, dispatch::Duration limit) {
    const auto waiter = std::make_shared<ReportWaiter>();
    {
        // Comparing and registering happen under one lock; a report between the two would
        // otherwise be missed and the thread would wait out the full limit.
        std::lock_guard guard(runnerStatesLock_);
        const auto it = runnerReports_.find(vmID);
        if (it != runnerReports_.end() && it->second != seen) return it->second;
        reportWaiters_.emplace(vmID, waiter);
    }
    // Held in a variable so that the timer is cancelled on the same clock it was scheduled on.
    const auto clock = dispatch::currentClock();
    const auto timer = clock->schedule(clock->now() + limit, [waiter] { waiter->wake(); });
    {
        std::unique_lock guard(waiter->lock);
        // Waits on the waiter's own lock, with the states' lock free, so reports can come in.
        waiter->woken.wait(guard, [&] { return waiter->done; });
    }
    clock->cancel(timer);
    std::lock_guard guard(runnerStatesLock_);
    // A report has removed it already; the end of the pause has not.
    const auto [first, last] = reportWaiters_.equal_range(vmID);
    for (auto it = first; it != last; ++it)
        if (it->second == waiter) {
            // Removes only this call's waiter, as others may wait for the same VM. The loop must
            // stop here because the erase invalidates its iterator.
            reportWaiters_.erase(it);
            break;
        }
    const auto it = runnerReports_.find(vmID);
    return it == runnerReports_.end() ? 0 : it->second;
}

std::optional<std::string> ControlServer::runnerState(const std::string& vmID) const {
    std::lock_guard guard(runnerStatesLock_);
    if (auto it = runnerStates_.find(vmID); it != runnerStates_.end()) return it->second;
    return std::nullopt;
}

void ControlServer::handleUnexpectedRunnerExit(const std::string& vmID, const std::string& vmName,
                                               const fs::path& runnerLog) {
    // Read before the state is cleared, which is why runnerProcessExited calls this first. Without
    // a known state the exit isn't judged at all.
    const std::optional<std::string> state = runnerState(vmID);
    if (!state || isExpectedEndState(*state)) return;
    logService("Runner for " + vmID + " exited while reported state was '" + *state +
               "'; treating as an unexpected stop.");
    // If the VM can't be found any more, the record goes without its id and name; the title still
    // has the name given when the runner was started.
    const std::optional<LibraryItem> vm = resolveAmong(vmID, scanOrEmpty());

    DurableOperationRecord record;
    record.id = UUID::random();
    if (vm) {
        record.vmID = vmIDText(*vm);
        record.vmName = vm->config.name;
    }
    record.kind = DurableOperationKind::lifecycle;
    record.state = DurableOperationState::failed;
    record.title = "\"" + vmName + "\" stopped unexpectedly";
    record.detail = "The runner exited while the VM was " + *state;
    record.errorMessage =
        "The VM's runner process ended without shutting the guest down. Anything the guest hadn't written is lost. "
        "Runner log: " + runnerLog.string();
    // All three times are the same, since the record describes a moment and not a running
    // operation.
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    record.origin = TaskOrigin::automatic;
    record.isInstantaneous = true;
    try {
        operationStore_.update(record);
    } catch (const std::exception&) {
        // The record is dropped; the event below still goes out.
    }
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::vmStateChanged);
    event.vmID = vmID;
    event.state = "stopped";
    publish(std::move(event));
}

std::string ControlServer::effectiveRunnerState(const RunnerRecord& record) {
    {
        // Answers from the cheapest source first: the kept state, then a failed query less than 10
        // s old, then the runner itself. After a failure at 0 s, a call at 4 s returns
        // "unresponsive" at once and one at 12 s asks again.
        std::lock_guard guard(runnerStatesLock_);
        if (auto it = runnerStates_.find(record.vmID); it != runnerStates_.end()) return it->second;
        if (auto it = unresponsiveAt_.find(record.vmID);
            it != unresponsiveAt_.end() && dispatch::now() - it->second < 10s)
            return "unresponsive";
    }
    // Asked without the lock, so a slow runner doesn't hold up the reports of the others.
    const std::string answer = seams_.queryRunnerState ? seams_.queryRunnerState(record) : "unresponsive";
    std::lock_guard guard(runnerStatesLock_);
    if (answer == "unresponsive") {
        // Only the time is kept, not a state, so the silence expires by itself and a later report
        // takes precedence.
        unresponsiveAt_[record.vmID] = dispatch::now();
    } else {
        unresponsiveAt_.erase(record.vmID);
        runnerStates_[record.vmID] = answer;
    }
    return answer;
}

void ControlServer::superviseRunner(const std::string& vmID, const std::string& vmName,
                                    const std::shared_ptr<RunnerProcess>& process, const fs::path& runnerLog) {
    auto lifetime = lifetime_;
    // The process keeps this handler, so a shared pointer in it would be a cycle that keeps the
    // process object alive for good.
    std::weak_ptr<RunnerProcess> weak = process;
    process->setTerminationHandler([this, lifetime, weak, vmID, vmName, runnerLog](int) {
        whileAlive(lifetime, [&] {
            // A restart supervises the VM's next runner as soon as this one's
            // pid is gone, which can be before its launcher's end arrives
            // here: that end then concerns only the runner it launched.
            // The test and the removal are one step: a next runner supervised
            // in between must not lose its entry to this one's end.
            bool concernsCurrent = false;
            {
                const auto ended = weak.lock();
                std::lock_guard guard(processesLock_);
                const auto current = processes_.find(vmID);
                concernsCurrent = current == processes_.end() || current->second == ended;
                if (concernsCurrent && current != processes_.end()) processes_.erase(current);
            }
            // The exit of a replaced runner only clears its stale record; judging or clearing the
            // state here would hit the runner that took its place.
            if (!concernsCurrent) {
                RunnerRegistry().pruneIfStale(vmID);
                return;
            }
            runnerProcessExited(vmID, vmName, runnerLog);
        });
    });
    {
        // Entered before the start: a runner that exits at once must find its entry, or the entry
        // would be added after the exit and stay.
        std::lock_guard guard(processesLock_);
        processes_[vmID] = process;
    }
    try {
        // A failed start takes the entry back, so hasRunnerProcess doesn't report a runner that
        // never ran; the caller still gets the exception.
        process->start();
    } catch (...) {
        std::lock_guard guard(processesLock_);
        processes_.erase(vmID);
        throw;
    }
}

void ControlServer::runnerProcessExited(const std::string& vmID, const std::string& vmName, const fs::path& runnerLog) {
    // The order matters. The record is pruned first, so the "stopped" event doesn't pick up the
    // ended runner's details in publish; the exit is then judged by the last state, and only after
    // that is the state cleared.
    RunnerRegistry().pruneIfStale(vmID);
    handleUnexpectedRunnerExit(vmID, vmName, runnerLog);
    setRunnerState(vmID, std::nullopt);
    // A start whose firmware hadn't decided yet ends with its runner.
    settleStartTasks(operationStore(), vmID, [] { return std::optional<RunnerRecord>(); });
}

// Knows only the runners started through superviseRunner; one still running from an earlier
// service process has a registry record but no entry here.
bool ControlServer::hasRunnerProcess(const std::string& vmID) const {
    std::lock_guard guard(processesLock_);
    return processes_.contains(vmID);
}

void ControlServer::reconcileRunners() {
    RunnerRegistry registry;
    for (const RunnerRecord& record : registry.liveRecords()) {
        bool answered = false;
        try {
            // The runners are asked one after another with up to 5 s each, so several silent ones
            // can hold up the start-up sequence noticeably.
            const Json reply = RunnerClient(record.socketPath).send("ping", {}, 5.0);
            const auto ok = reply.find("ok");
            // Only a boolean true under "ok" counts; a missing key or a text such as "true" is no
            // answer.
            answered = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
        } catch (const std::exception&) {
            answered = false;
        }
        if (!answered) registry.pruneIfStale(record.vmID);
    }
    std::set<std::string> known;
    // Read again after the pruning, so the set holds only the records that survived it.
    for (const RunnerRecord& record : registry.liveRecords()) {
        std::string id = record.vmID;
        // Ids are compared in lower case. The parameter is an unsigned char because tolower is
        // undefined for negative values.
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        known.insert(id);
    }
    powerOffOrphanRunners(known);
}

namespace {

std::string errorText(const std::exception& error) {
    // Platform errors have a text meant for people; other exceptions offer only what().
    const auto* platformError = dynamic_cast<const platform::Error*>(&error);
    return platformError ? platformError->localizedDescription() : error.what();
}

}  // namespace

void ControlServer::runStartupStep(const char* name, const StartupStep& step, const fs::path& serviceFolder) {
    // An unset step is skipped without a log line.
    if (!step) return;
    // Steps never fail the sequence; one that throws all the same is noted.
    try {
        step(*this, serviceFolder);
    } catch (const std::exception& error) {
        logService(std::string("Start-up step ") + name + " failed: " + errorText(error));
    }
}

void ControlServer::runStartupSequence(const fs::path& serviceFolder) {
    const StartupStepSeams& steps = seams_.startupSteps;
    // The steps that look at every VM share one walk of the library while
    // nothing changes it.
    const ScanReuseScope sharedScans;
    runStartupStep("removeStaleWorkFolders", steps.removeStaleWorkFolders, serviceFolder);
    // A network host that fails to start is logged and the sequence goes on, so the runners are
    // still reconciled and operations recovered.
    try {
        if (seams_.ensureNetworkHost) seams_.ensureNetworkHost(serviceFolder);
    } catch (const std::exception& error) {
        logService("Initial CorvaneNetworkHost startup failed: " + errorText(error));
    }
    runStartupStep("startNetworkHostHealthTimer", steps.startNetworkHostHealthTimer, serviceFolder);
    // Comes before the recovery of operations, which looks up live runners in the registry that
    // this clears of stale records.
    reconcileRunners();
    // Already done when startServing ran; it is left to this place only when the sequence runs
    // without it.
    if (!defaultNetworkMade_)
        runStartupStep("createDefaultNetworkOnFirstRun", steps.createDefaultNetworkOnFirstRun, serviceFolder);
    runStartupStep("connectFirewallEvents", steps.connectFirewallEvents, serviceFolder);
    runStartupStep("startFirewall", steps.startFirewall, serviceFolder);
    runStartupStep("relocateInstallerCache", steps.relocateInstallerCache, serviceFolder);
    // Requests may have been served since the constructor, so records above startSequence_ can
    // belong to this run; the number lets the recovery tell them from older ones.
    if (seams_.recoverDurableOperations) seams_.recoverDurableOperations(*this, operationStore_, startSequence_);
    runStartupStep("moveTemplatesIntoTemplatesFolder", steps.moveTemplatesIntoTemplatesFolder, serviceFolder);
    runStartupStep("collectLayersAtStartup", steps.collectLayersAtStartup, serviceFolder);
    runStartupStep("trashSupersededInstallers", steps.trashSupersededInstallers, serviceFolder);
    runStartupStep("removeStaleDownloads", steps.removeStaleDownloads, serviceFolder);
    // The network host's socket may lie in the run folder too; it isn't a runner's.
    removeStaleRunnerSockets(networking::NetworkHostSession::socketURL());
    runStartupStep("cleanUpLogs", steps.cleanUpLogs, serviceFolder);
    runStartupStep("restrictLibraryBundlePermissions", steps.restrictLibraryBundlePermissions, serviceFolder);
    // The work handed to other queues shares the sweeps' walk too.
    if (seams_.scheduleSSHConfigRefresh)
        seams_.scheduleSSHConfigRefresh(sharedScans.sharing(seams_.scanLibrary), serviceFolder);
    runStartupStep("startDNSResponder", steps.startDNSResponder, serviceFolder);
    // The automatic starts come last, after recovery and clean-up. They run on another queue, so
    // the line below is logged without waiting for them.
    startAutoStartAtLogin(sharedScans.sharing(seams_.scanLibrary));
    logService("Startup housekeeping finished.");
}

void ControlServer::startAutoStartAtLogin(const LibraryScan& scan) {
    // Without a way to start VMs there is nothing to set up.
    if (!seams_.startVM) return;
    AutoStartSeams seams;
    seams.scan = scan;
    seams.hasLiveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID).has_value(); };
    // The login's starts can outlast this server (a test's, or the service's
    // own at its exit): what they call on it runs only while it is alive.
    const auto lifetime = lifetime_;
    seams.runnerState = [this, lifetime](const std::string& vmID) {
        // The answer that remains when the server has ended or the VM has no runner record.
        std::string state = "unresponsive";
        whileAlive(lifetime, [&] {
            if (const auto record = RunnerRegistry().record(vmID)) state = effectiveRunnerState(*record);
        });
        return state;
    };
    if (auto installing = seams_.installInProgress)
        seams.installInProgress = [this, lifetime, installing](const std::string& vmID) {
            // Reads as not installing once the server has ended; the start itself then fails in
            // startVM below.
            bool busy = false;
            whileAlive(lifetime, [&] { busy = installing(*this, vmID); });
            return busy;
        };
    seams.consoleReason = [] { return checkConsoleSession(); };
    seams.startVM = [this, lifetime, start = seams_.startVM](const std::string& vmID) {
        // A start may take long, so it runs as long work rather than under the lifetime's lock.
        // Work that was skipped becomes an exception, so that the caller doesn't take the VM for
        // started.
        if (!asLongWork(lifetime, [&] { start(*this, vmID); }))
            throw ServiceError::usage("CorvaneService is stopping, so the VM wasn't started; start it once the service is back.");
    };
    seams.readRestoreFailure = [](const LibraryItem& vm, Date since) -> std::optional<RestoreFailurePayload> {
        // A failure note counts only while the saved state it speaks of is still in the bundle.
        if (!fs::exists(vm.bundle / "state.vzsave")) return std::nullopt;
        const auto bytes = platform::tryReadFile(vm.bundle / "state.restore-failed.json");
        if (!bytes) return std::nullopt;
        try {
            auto failure = decodeJSON<RestoreFailurePayload>(*bytes);
            // Allows one second of slack: with `since` at 12:00:10, a failure noted at 12:00:09.5
            // counts and one at 12:00:08 is an old one.
            if (failure.at < since.addingSeconds(-1)) return std::nullopt;
            return failure;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Resumed VMs pass the start's own preflight, over this server's library.
    PreflightSeams preflightSeams;
    preflightSeams.scan = scan;
    preflightSeams.customNetworkIDs = seams_.customNetworkIDs;
    // Shared because two seams use the same preflight and std::function needs closures that can be
    // copied.
    auto preflight = std::make_shared<const StartPreflight>(std::move(preflightSeams));
    seams.startPreflightIssues = [preflight](const LibraryItem& vm) { return preflight->startPreflightIssues(vm); };
    seams.savedSessionMissingIssues = [preflight](const LibraryItem& vm) {
        return preflight->savedSessionOnlyIssues(vm);
    };
    seams.setSavedSessionAside = [](const LibraryItem& vm) { return moveSavedSessionToTrash(vm); };
    seams.record = [this, lifetime](DurableOperationRecord record) {
        whileAlive(lifetime, [&] { operationStore_.update(std::move(record)); });
    };
    seams.publish = [this, lifetime](ServiceEvent event) { whileAlive(lifetime, [&] { publish(std::move(event)); }); };
    seams.log = [](const std::string& line) { logService(line); };
    // Gets the same lock table as the requests, so an automatic start and a request for one VM can
    // exclude each other.
    loginAutoStart_ = std::make_shared<LoginAutoStart>(std::move(seams), vmLocks_);
    // The run holds its starter, which the server's end releases.
    dispatch::spawn(dispatch::Queue::global(),
                    [](std::shared_ptr<LoginAutoStart> starter) -> asio::awaitable<void> {
                        // The starter comes in as a parameter, which the coroutine's frame keeps.
                        // A capture would live in the lambda object, which is gone at the end of
                        // this statement while the coroutine still runs.
                        co_await starter->autoStartVMsAtLogin();
                    }(loginAutoStart_));
}

std::vector<ServiceEvent> ControlServer::currentVMStateEvents() {
    CurrentStateSeams seams;
    seams.scan = seams_.scanLibrary;
    seams.liveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
    // Captures the server without its lifetime, which is enough as long as the seams are used only
    // during the call below.
    seams.effectiveRunnerState = [this](const RunnerRecord& record) { return effectiveRunnerState(record); };
    return service::currentVMStateEvents(seams);
}

// ----- Responses -------------------------------------------------------------------

CorvaneResponse failureResponse(const std::exception& error) {
    // A platform error's own description is what the client shows; for other exceptions what() has
    // to do.
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return CorvaneResponse::failure(platformError->localizedDescription());
    return CorvaneResponse::failure(error.what());
}

std::string notAvailableYetMessage(std::string_view kind) {
    return "This build of CorvaneService can't serve “" + std::string(kind) +
           "” requests yet; update Corvane to a build that does.";
}

}  // namespace corvane::service
