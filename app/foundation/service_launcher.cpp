/*
 * Registers, starts and restarts a launchd agent for the current user, and switches the
 * application's open-at-login item. Registration goes through AgentService, while the state of the
 * running job comes from launchctl's exit status and printed text; the two can disagree, so
 * isAgentInstalled may consult both. launchIfNeeded looks for the helper, then for a running job,
 * and kickstarts when there is none. Exceptions from registering the agent or running launchctl
 * become a logged or silent failure result, whereas setEnabled rethrows. The state kept here is
 * the login-launch flag and its run-once guard.
 */
#include "app/foundation/service_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <thread>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "base/utf8.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/session_environment.h"
#include "runner/agentclient/text_util.h"

namespace corvane::app {

namespace fs = std::filesystem;

std::string stringFromProcessOutput(std::string_view bytes) { return repairedUTF8(bytes); }

namespace {

std::string_view trimmed(std::string_view text) { return agent::trimWhitespace(text); }

// A decimal signed 32-bit integer: an optional sign, then digits only.
std::optional<pid_t> parsePid(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // from_chars takes a leading minus but no plus, so the sign comes off here and is applied at
    // the end: "+15" is parsed as "15".
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // This also turns away a second sign: "+-5" leaves "-5", which from_chars would accept.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int32_t value = 0;
    const bool negative = text.front() == '-';
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        // Only -2^31 overflows the positive reading; it is no pid either way.
        return std::nullopt;
    }
    // The parsed value lies between 0 and 2^31-1, so negating it can't overflow.
    return negative ? -value : value;
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    // The regular-file test matters because X_OK also succeeds on a directory that may be
    // searched.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Built anew for each call, so a changed main bundle path takes effect at the next operation.
launchd::AgentService agent() {
    return launchd::AgentService(std::string(ControlServiceLauncher::kAgentPlistName), mainBundlePath());
}

// Throws when the tool can't be started, as opposed to a non-zero exit status, so callers need
// both a try block and a status check.
platform::ProcessResult launchctl(const std::vector<std::string>& arguments) {
    return platform::runProcess(platform::toolPath(ControlServiceLauncher::kLaunchctlPath), arguments);
}

}  // namespace

// Counts open braces line by line and reads a pid at depth 1. With "t = {", "spawn = {", "pid =
// 9", "}", "pid = 10", the depth goes 1, 2, 2, 1, 1, so 9 is passed over and 10 is returned.
std::optional<pid_t> launchdJobPID(std::string_view printOutput) {
    int depth = 0;
    std::size_t start = 0;
    while (start <= printOutput.size()) {
        std::size_t end = printOutput.find('\n', start);
        // A last line without a newline is still read; start then becomes size + 1, which ends the
        // loop.
        if (end == std::string_view::npos) end = printOutput.size();
        const std::string_view raw = printOutput.substr(start, end - start);
        start = end + 1;
        if (raw.empty()) continue;
        const std::string_view line = trimmed(raw);
        constexpr std::string_view prefix = "pid = ";
        if (depth == 1 && line.starts_with(prefix)) {
            // A value that doesn't qualify doesn't end the search: after "pid = 0" a later "pid =
            // 812" is still found.
            if (auto pid = parsePid(trimmed(line.substr(prefix.size()))); pid && *pid > 0) return pid;
        }
        if (line.ends_with("{"))
            ++depth;
        else if (line == "}")
            --depth;
    }
    return std::nullopt;
}

namespace ControlServiceLauncher {

std::string launchdTarget() { return "gui/" + std::to_string(::getuid()) + "/" + std::string(kLabel); }

launchd::ServiceStatus agentServiceStatus() { return agent().status(); }

std::string agentStatusWord(launchd::ServiceStatus status) {
    switch (status) {
    case launchd::ServiceStatus::notRegistered: return "notRegistered";
    case launchd::ServiceStatus::enabled: return "enabled";
    case launchd::ServiceStatus::requiresApproval: return "requiresApproval";
    case launchd::ServiceStatus::notFound: return "notFound";
    }
    // Reached for a value outside the enumerators, which a status cast from a plain number can
    // hold.
    return "unknown";
}

std::string agentStatus() { return agentStatusWord(agentServiceStatus()); }

namespace {

// The job is looked up only for notFound, so the other statuses don't cost a launchctl run. An
// agent that is waiting for approval doesn't count as installed.
bool installedWithStatus(launchd::ServiceStatus status) {
    if (status == launchd::ServiceStatus::enabled) return true;
    return status == launchd::ServiceStatus::notFound && isJobLoaded();
}

}  // namespace

bool isAgentInstalled() { return installedWithStatus(agentServiceStatus()); }

bool isJobLoaded() {
    try {
        return launchctl({"print", launchdTarget()}).exitStatus == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// One print answers both questions: a non-zero exit means launchd has no such job, and a job
// printed without a usable pid is idle. A launchctl that can't be run reads as notLoaded.
LaunchdJobState jobState() {
    try {
        const auto result = launchctl({"print", launchdTarget()});
        if (result.exitStatus != 0) return LaunchdJobState::notLoaded();
        if (auto pid = launchdJobPID(stringFromProcessOutput(result.standardOutput)))
            return LaunchdJobState::running(*pid);
        return LaunchdJobState::idle();
    } catch (const std::exception&) {
        return LaunchdJobState::notLoaded();
    }
}

std::optional<fs::path> serviceExecutableURL() {
    const auto bundle = mainBundlePath();
    if (!bundle) return std::nullopt;
    // The helper's only place in this layout is Contents/Helpers, which is
    // also where the bundle's auxiliary executables are looked up.
    const fs::path helper = *bundle / "Contents" / "Helpers" / "CorvaneService";
    if (isExecutableFile(helper)) return helper;
    return std::nullopt;
}

bool launchIfNeeded(bool settle) {
    // The service and the runners it starts show windows on this desktop,
    // also when the service already runs (started from elsewhere).
    if (launchd::importSessionEnvironment()) controlPlaneLog("Gave the launch agents this desktop session's display.");
    const auto executable = serviceExecutableURL();
    controlPlaneLog("Launch check: status=" + agentStatus() +
                    ", helper=" + (executable ? executable->string() : std::string("missing")) + ".");
    if (!executable) {
        controlPlaneLog("CorvaneService helper is not bundled in Contents/Helpers.");
        return false;
    }
    // Must come before the kickstart, so that a service started elsewhere keeps its process and
    // the settle pause is skipped.
    if (const auto state = jobState(); state.isRunning()) {
        controlPlaneLog("CorvaneService already running (pid " + std::to_string(state.pid) + "); left it alone.");
        return true;
    }
    // Tried whatever the registration status is; the status is consulted after a failure, to
    // choose between the two log lines.
    if (kickstart(false)) {
        controlPlaneLog("Started CorvaneService via LaunchAgent.");
        if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return true;
    }
    if (!isAgentInstalled())
        controlPlaneLog("CorvaneService LaunchAgent is not enabled; waiting for setup.");
    else
        controlPlaneLog("Could not kickstart CorvaneService LaunchAgent.");
    return false;
}

// With -k, launchctl kills a running instance before starting it again. Without it, a running
// process is not replaced.
bool kickstart(bool kill) {
    std::vector<std::string> arguments{"kickstart"};
    if (kill) arguments.push_back("-k");
    arguments.push_back(launchdTarget());
    try {
        const auto result = launchctl(arguments);
        controlPlaneLog("launchctl kickstart exited with status " + std::to_string(result.exitStatus) + ".");
        return result.exitStatus == 0;
    } catch (const std::exception& error) {
        controlPlaneLog(std::string("launchctl kickstart failed: ") + error.what());
        return false;
    }
}

bool restart() {
    if (!isAgentInstalled()) {
        controlPlaneLog("Restart requested but the LaunchAgent isn't installed.");
        return false;
    }
    controlPlaneLog("Restarting CorvaneService on request.");
    return kickstart(true);
}

// True means the registration is in place or was submitted, not that the agent may run: it can
// still be waiting for approval, and asking again then changes nothing.
bool registerAgent() {
    const auto previous = agentServiceStatus();
    controlPlaneLog("Registering CorvaneService LaunchAgent. Current status=" + agentStatusWord(previous) + ".");
    if (previous == launchd::ServiceStatus::enabled || previous == launchd::ServiceStatus::requiresApproval)
        return true;
    try {
        agent().registerService();
    } catch (const std::exception& error) {
        controlPlaneLog(std::string("Failed to install LaunchAgent: ") + error.what());
        return false;
    }
    // The enabled and requiresApproval cases have already returned, so anything but these two is a
    // status this code has no name for.
    const bool known =
        previous == launchd::ServiceStatus::notRegistered || previous == launchd::ServiceStatus::notFound;
    controlPlaneLog(std::string(known ? "SMAppService registration submitted. New status="
                                      : "SMAppService registration submitted from unknown state. New status=") +
                    agentStatus() + ".");
    return true;
}

// Only notRegistered is taken as already done. With notFound the removal is still attempted, and
// its failure is reported as false.
bool unregisterAgent() {
    const auto status = agentServiceStatus();
    controlPlaneLog("Unregistering CorvaneService LaunchAgent. Current status=" + agentStatusWord(status) + ".");
    if (status == launchd::ServiceStatus::notRegistered) return true;
    try {
        agent().unregisterService();
        return true;
    } catch (const std::exception& error) {
        controlPlaneLog(std::string("Failed to uninstall LaunchAgent: ") + error.what());
        return false;
    }
}

// The order matters: the old registration and the job launchd holds go first, so that the new
// registration isn't met by a job from another copy. Failures of those two steps are tolerated; a
// failed registration ends the method.
bool reregister() {
    if (agentServiceStatus() != launchd::ServiceStatus::notRegistered) {
        try {
            agent().unregisterService();
        } catch (const std::exception& error) {
            controlPlaneLog(std::string("LaunchAgent unregister failed (continuing): ") + error.what());
        }
    }
    try {
        (void)launchctl({"bootout", launchdTarget()});
    } catch (const std::exception&) {
        // launchctl couldn't be started: nothing to forget then.
    }
    try {
        agent().registerService();
    } catch (const std::exception& error) {
        controlPlaneLog(std::string("LaunchAgent re-registration failed: ") + error.what());
        return false;
    }
    const auto bundle = mainBundlePath();
    controlPlaneLog("LaunchAgent re-registered from " + (bundle ? bundle->string() : std::string()) +
                    "; status=" + agentStatus() + ".");
    // A failed kickstart isn't the last word, since the job may be running anyway.
    if (kickstart(false)) return true;
    return jobState().isRunning();
}

}  // namespace ControlServiceLauncher

// The arguments {"--login-item", "/vms/Dev.corvane/", "-x"} give loginItem true and the one bundle
// "/vms/Dev.corvane/", with its trailing slash kept.
LaunchArguments readLaunchArguments(const std::vector<std::string>& arguments) {
    LaunchArguments launch;
    for (const auto& argument : arguments) {
        if (argument == "--login-item") launch.loginItem = true;
        if (argument.ends_with(".corvane") || argument.ends_with(".corvane/")) launch.bundles.push_back(argument);
    }
    return launch;
}

namespace AppLoginItem {

bool openedAsLoginItem = false;

std::string_view stateName(State state) {
    switch (state) {
    case State::on: return "on";
    case State::off: return "off";
    case State::needsApproval: return "needsApproval";
    }
    return "off";
}

// Turning off skips the removal when nothing is registered, so repeating it is harmless.
State setEnabled(bool on) {
    const launchd::MainAppService item(mainBundlePath());
    const char* word = on ? "on" : "off";
    try {
        if (on)
            item.registerService();
        else if (item.status() != launchd::ServiceStatus::notRegistered)
            item.unregisterService();
    } catch (const std::exception& error) {
        // Registration can throw although the item is now merely held for approval; asking for the
        // status tells that case from a real failure.
        if (on && item.status() == launchd::ServiceStatus::requiresApproval) {
            controlPlaneLog(std::string("Open at login: macOS is waiting for approval in Login Items (") +
                            error.what() + ").");
            return State::needsApproval;
        }
        controlPlaneLog(std::string("Open at login: turning it ") + word + " failed: " + error.what());
        throw;
    }
    // The answer comes from the status after the change, not from the request, so a turn-on can
    // still answer off.
    State state = State::off;
    switch (item.status()) {
    case launchd::ServiceStatus::enabled: state = State::on; break;
    case launchd::ServiceStatus::requiresApproval: state = State::needsApproval; break;
    default: break;
    }
    controlPlaneLog(std::string("Open at login turned ") + word + "; the login item is now " +
                    std::string(stateName(state)) + ".");
    return state;
}

// The guard keeps a later call from setting the flag again after the start-up task has cleared it.
void detectLoginLaunch(int argc, const char* const* argv) {
    static bool detected = false;
    if (detected) return;
    detected = true;
    // Without the argc test, an argc of 0 would give a range whose start lies past its end.
    openedAsLoginItem = argc > 1 && readLaunchArguments(std::vector<std::string>(argv + 1, argv + argc)).loginItem;
    if (openedAsLoginItem) controlPlaneLog("Opened as a login item.");
}

}  // namespace AppLoginItem

}  // namespace corvane::app
