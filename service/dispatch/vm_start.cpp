/*
 * Takes a start request from a selector to a running runner process in one blocking call.
 * handleStart resolves the VM, answers early if the registry already has a runner for it, and
 * otherwise waits for the bundle's lock, launches the runner and waits for it to report. The two
 * processes meet through files: the registry record, the lock, the saved session's configuration
 * and the failure notes read after an unsuccessful wait. handleCheckStart shares the scan, reports
 * the preflight's issues as data and launches nothing.
 */
#include "service/dispatch/vm_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/files.h"
#include "platform/vmnet/vmnet.h"
#include "service/core/bundle_permissions.h"
#include "service/core/config_store.h"
#include "service/core/control_server.h"
#include "service/core/library_scan.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/core/service_log_paths.h"
#include "service/core/start_preflight.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/runner_launch.h"

namespace corvane::service {

namespace fs = std::filesystem;

// Example: {"bootDiskLayers": {"overlayUntouched": true, "a": 1}} becomes {"bootDiskLayers": {"a":
// 1}}. Erasing a key that isn't there does nothing, so a second pass changes nothing.
void clearOverlayUntouched(Json& document) {
    if (!document.is_object()) return;
    const auto layers = document.find("bootDiskLayers");
    if (layers == document.end() || !layers->is_object()) return;
    layers->erase("overlayUntouched");
}

// Probes with a shared, non-blocking lock, which an exclusive holder makes fail at once and other
// shared holders don't. The probe's lock is released before returning, so the answer describes
// that moment and reserves nothing.
bool bundleLockIsFree(const fs::path& bundle) {
    const int file = ::open((bundle / ".runner.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return true;
    if (::flock(file, LOCK_SH | LOCK_NB) == 0) {
        ::flock(file, LOCK_UN);
        ::close(file);
        return true;
    }
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(file);
    return error != EWOULDBLOCK;
}

std::vector<std::string> runnerArguments(const std::string& vmID, const fs::path& bundle, bool headless,
                                         bool recovery) {
    // Each argument is its own element, so a bundle path with spaces stays one argument. The flag
    // is the inverse of headless: true gives "0".
    std::vector<std::string> arguments{"run", "--vm-id", vmID, "--bundle-path", bundle.string(),
                                       "--show-window", headless ? "0" : "1"};
    if (recovery) arguments.emplace_back("--recovery");
    return arguments;
}

// Interfaces in vmnet mode without a network ID are skipped. Duplicates stay: a network used by
// one additional interface and by the primary one is listed twice.
std::vector<UUID> customNetworksOf(const VMConfig& config) {
    std::vector<UUID> networks;
    for (const NICConfig& nic : config.additionalNICs)
        if (nic.mode == NICConfig::Mode::vmnet && nic.networkID) networks.push_back(*nic.networkID);
    if (config.primaryNetworkMode == NICConfig::Mode::vmnet && config.primaryNetworkID)
        networks.push_back(*config.primaryNetworkID);
    return networks;
}

fs::path runnerLogURL(const std::string& vmID) {
    const fs::path folder = serviceLogsFolderURL();
    // Does nothing when the folder exists and throws when it can't be made, which ends a start
    // before its runner is launched.
    fs::create_directories(folder);
    return folder / (vmID + "-runner.log");
}

namespace {

std::string quotedName(const std::string& name) { return "\"" + name + "\""; }

// The first eight characters in lower case, for the commands suggested in messages: "3F2A91BC-..."
// gives "3f2a91bc". The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string shortID(const std::string& vmID) {
    std::string id = vmID.substr(0, 8);
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

// The configuration a suspended session resumes with, else the stored one.
VMConfig effectiveConfig(const LibraryItem& item) {
    // A missing or unreadable state.config.json falls back to the stored configuration, so this
    // step alone doesn't stop a resume.
    if (savedSessionState(item.bundle) != "suspended") return item.config;
    const auto bytes = platform::tryReadFile(item.bundle / "state.config.json");
    if (!bytes) return item.config;
    try {
        return readVMConfigJSON(*bytes);
    } catch (const std::exception&) {
        return item.config;
    }
}

dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

LifecyclePayload handleStart(const std::string& selector, bool headless, bool recovery, const VMStartSeams& seams) {
    const auto sleep = seams.sleep ? seams.sleep : blockingSleep;
    const LibraryItem item = resolveScannedVM(selector, seams.scan);
    const std::string vmID = item.config.id.string();
    // A reference into item, which lives until the function returns.
    const std::string& name = item.config.name;

    if (item.config.isTemplate)
        throw ServiceError::usage(quotedName(name) + " is a template and can't be started. Make a VM from it instead "
                                  "(create " + name + " <name>), or turn it back into a VM.");

    const RunnerRegistry registry;
    // A VM with a runner record skips this refusal: it is answered further down as already
    // running, and the recovery flag then has no effect.
    if (recovery && !registry.record(vmID) && fs::exists(item.bundle / "state.vzsave"))
        throw ServiceError::usage(quotedName(name) + " is suspended. Resume it and shut it down, or discard its "
                                  "saved session (tarn start " + shortID(vmID) + " --discard-state, or Discard "
                                  "Saved State in the app), before starting it into Recovery.");

    // Testing the flag first spares the configuration file a rewrite at starts where there is
    // nothing to clear.
    if (item.config.bootDiskLayers && item.config.bootDiskLayers->overlayUntouched.value_or(false)) {
        ConfigStore& store = seams.configStore ? *seams.configStore : ConfigStore::shared();
        try {
            store.editDocument(item.bundle / "config.json", clearOverlayUntouched);
        } catch (const std::exception&) {
            // The flag only stays set; the start goes on.
        }
    }

    const VMConfig effective = effectiveConfig(item);
    const auto helpers = [&] { return seams.helpersFolder ? seams.helpersFolder() : ControlServer::helpersFolder(); };
    // Where networks carry packets a NAT adapter is a port of the Default
    // Corvane Network, which the network host lends as it lends the others.
    const auto natOnSharedNetwork = [&] {
        if (effective.primaryNetworkMode == NICConfig::Mode::nat) return vmnet::fabricAvailable();
        for (const auto& nic : effective.additionalNICs)
            if (nic.mode == NICConfig::Mode::nat) return vmnet::fabricAvailable();
        return false;
    };
    // Comes before the launch, so a network host that can't run ends the start with its error
    // while no runner exists yet.
    if ((usesCustomNetwork(effective) || natOnSharedNetwork()) && seams.ensureNetworkHost)
        seams.ensureNetworkHost(helpers());

    if (const auto running = registry.record(vmID)) {
        if (!headless) {
            try {
                if (seams.sendCommand) seams.sendCommand(*running, "show", 10);
                else (void)RunnerClient(running->socketPath).send("show", {}, 10);
            } catch (const std::exception&) {
                // Bringing the window forward is a courtesy.
            }
        }
        LifecyclePayload payload;
        payload.state = seams.queryRunnerState ? seams.queryRunnerState(*running) : queryRunnerState(*running);
        payload.runner = runnerRecordPayload(*running);
        return payload;
    }

    // Placed after the answer for a running VM, so the preflight can't refuse a request that needs
    // no launch.
    if (seams.requireStartable) seams.requireStartable(item);

    if (seams.bundleHousekeeping) {
        seams.bundleHousekeeping(item.bundle);
    } else {
        restrictBundlePermissions(item.bundle);
    }

    // Gives a runner that is just closing time to let go of the bundle. The lock is probed before
    // the deadline is tested, so a free one costs no delay; a held one is probed about every 0.2 s
    // for 5 s, roughly 25 times.
    const dispatch::TimePoint lockDeadline = dispatch::now() + seconds(kBundleLockWaitSeconds);
    while (!bundleLockIsFree(item.bundle)) {
        if (dispatch::now() >= lockDeadline) {
            std::string message = quotedName(name) + " is still open in another Corvane VM Runner";
            if (const auto holder = RunnerRegistry::bundleLockHolder(item.bundle))
                message += " (pid " + std::to_string(*holder) + ")";
            throw ServiceError::usage(message + " that isn't answering. Try again in a moment, or power the VM off.");
        }
        sleep(seconds(kBundleLockProbeSeconds));
    }

    const fs::path app = runnerAppURL(helpers());
    const std::vector<std::string> arguments = runnerArguments(vmID, item.bundle, headless, recovery);
    const fs::path log = runnerLogURL(vmID);
    const auto process = launchRunnerProcess(app, arguments, log);
    // Removes the note of an earlier failed start before superviseRunner starts the process, so
    // the error handling below can't take it for this one's.
    RunnerRegistry::clearStartFailure(vmID, log.parent_path());
    const Date launchedAt = Date::now();
    if (!seams.superviseRunner)
        throw ServiceError::usage("Corvane's background service can't start runners in this build.");
    seams.superviseRunner(vmID, name, process, log);

    // Without the callback the child counts as running, so its early exit can't cut the wait
    // short.
    const std::function<bool()> running = [&] { return seams.processRunning ? seams.processRunning(vmID) : true; };
    RunnerRecord record;
    try {
        record = seams.waitForStart ? seams.waitForStart(vmID, running, log, kRunnerStartTimeoutSeconds)
                                    : waitForRunnerStart(vmID, running, log, kRunnerStartTimeoutSeconds);
    } catch (const ServiceError&) {
        // The restore failure is looked at first because its advice differs: the saved session is
        // kept, and the user may retry or discard it. With a locked session the reason stands
        // alone, without the advice to start from the disk.
        if (const auto restore = readRestoreFailure(item.bundle, launchedAt)) {
            if (restore->sessionLocked.value_or(false))
                throw ServiceError::usage("Couldn't resume " + quotedName(name) + ": " + restore->reason);
            const std::string hint = restore->incompatible.value_or(false)
                                         ? "Start it from its disk"
                                         : "Try again, or start from the disk as it is now";
            throw ServiceError::usage("Couldn't resume " + quotedName(name) + ": " + restore->reason +
                                      " The saved session was kept. " + hint + ": tarn start " + shortID(vmID) +
                                      " --discard-state (or Start from Disk in the app).");
        }
        const fs::path failurePath = log.parent_path() / (vmID + "-start-error.json");
        if (const auto bytes = platform::tryReadFile(failurePath)) {
            std::optional<RunnerStartFailure> failure;
            try {
                failure = decodeJSON<RunnerStartFailure>(*bytes);
            } catch (const std::exception&) {
            }
            // A second of slack allows for a timestamp that lost its fraction. With a launch at
            // 100.4, a note stamped 100.0 counts and one stamped 99.3 is ignored as older. An
            // undecodable note or an empty message falls through to the wait's own error.
            if (failure && !(failure->at < launchedAt.addingSeconds(-1)) && !failure->message.empty())
                throw ServiceError::socket(runnerStartFailureMessage(
                    name, savedSessionState(item.bundle) == "suspended", log, *failure));
        }
        throw;
    }

    // The runner notes its network before its machine runs: the record as
    // it is now carries that note.
    if (const auto fresh = registry.record(vmID); fresh && fresh->pid == record.pid) record = *fresh;
    if (seams.scheduleMacAgentSetup) seams.scheduleMacAgentSetup(item);
    // Uses the effective configuration, so a resumed VM is listed with the networks of its saved
    // session, even if the stored configuration has changed since.
    if (seams.refreshFirewall) seams.refreshFirewall(customNetworksOf(effective));
    LifecyclePayload payload;
    payload.state = "running";
    payload.runner = runnerRecordPayload(record);
    return payload;
}

PreflightSeams preflightSeamsOf(LibraryScan scan) {
    PreflightSeams seams;
    seams.scan = std::move(scan);
    seams.customNetworkIDs = [] {
        std::set<UUID> ids;
        for (const CustomNetworkConfig& network : CustomNetworkLibrary::loadNetworks()) ids.insert(network.id);
        // The optional is always filled, so a library without networks gives an empty set and not
        // a missing value.
        return std::optional(std::move(ids));
    };
    return seams;
}

StartPreflightPayload handleCheckStart(const std::string& selector, const LibraryScan& scan,
                                       const StartPreflight& preflight) {
    const LibraryItem item = resolveScannedVM(selector, scan);
    StartPreflightPayload payload;
    payload.vmID = item.config.id.string();
    // Issues are returned, not thrown, so a VM that can't start still gets a normal answer.
    payload.issues = preflight.startPreflightIssues(item);
    return payload;
}

}  // namespace corvane::service
