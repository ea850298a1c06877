/*
 * Locates the application that encloses the running executable and, through it, registers,
 * unregisters and reports the launch agent. Each request builds a new facility handle: the
 * executable's path yields the Contents folder, whose parent goes to the handle. The one piece of
 * shared state is the program argument, guarded by a mutex and needed before a path lookup falls
 * back to it. A notFound answer from the facility is checked against launchctl before the agent
 * counts as absent.
 */
#include "service/core/launch_agent.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"


namespace corvane::service {

namespace fs = std::filesystem;

namespace {

std::mutex gArgumentLock;
std::string gProgramArgument;

// The agent service of the application that holds this executable.
launchd::AgentService agentService() {
    return launchd::AgentService(std::string(kLaunchAgentPlistName), appContentsURL().parent_path());
}

}  // namespace

void setProgramArgument(std::string argv0) {
    std::lock_guard lock(gArgumentLock);
    gProgramArgument = std::move(argv0);
}

fs::path executablePathOfService() {
    std::error_code error;
    const fs::path own = fs::read_symlink("/proc/self/exe", error);
    if (!error && !own.empty()) return own;
    if (const auto& main = platform::Bundle::main().executablePath()) return *main;
    std::lock_guard lock(gArgumentLock);
    // The path is built before the lock is released; it is empty if no argument was ever set.
    return gProgramArgument;
}

fs::path appContentsURL(const fs::path& executable) {
    // A path that can't be resolved is used as given. For example,
    // /Apps/A.app/Contents/Helpers/tool gives /Apps/A.app/Contents, even when started through a
    // link elsewhere.
    const fs::path resolved = platform::resolvingSymlinks(executable).value_or(executable);
    const fs::path folder = resolved.parent_path();
    if (folder.filename() == "Helpers" && folder.parent_path().filename() == "Contents")
        return folder.parent_path();
    return platform::Bundle::main().location() / "Contents";
}

fs::path appContentsURL() { return appContentsURL(executablePathOfService()); }

fs::path launchAgentPlistPath() {
    return appContentsURL() / "Library" / "LaunchAgents" / std::string(kLaunchAgentPlistName);
}

launchd::ServiceStatus launchAgentStatus() { return agentService().status(); }

void registerLaunchAgent() {
    const launchd::AgentService agent = agentService();
    // requiresApproval and notFound also lead to a registration attempt.
    if (agent.status() != launchd::ServiceStatus::enabled) agent.registerService();
}

void unregisterLaunchAgent() {
    const launchd::AgentService agent = agentService();
    if (agent.status() != launchd::ServiceStatus::notRegistered) agent.unregisterService();
}

bool launchdKnowsService() {
    const std::string program = platform::toolPath("/bin/launchctl").string();
    // The real user id picks the login domain, so user 501 gives a target starting with
    // "gui/501/".
    const std::string target = "gui/" + std::to_string(::getuid()) + "/" + std::string(kLaunchAgentLabel);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO),
                           platform::ChildDescriptor::nullDevice(STDERR_FILENO)};
    const platform::SpawnResult started = platform::spawnChild(program, {program, "print", target}, options);
    if (!started) return false;
    const pid_t child = started.pid;
    int status = 0;
    // Waiting reaps the child and blocks until it ends; a signal that interrupts the wait only
    // restarts it.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    // The exit code has meaning only after a normal exit, so a child killed by a signal counts as
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool launchAgentIsInstalled() {
    switch (launchAgentStatus()) {
    case launchd::ServiceStatus::enabled:
        return true;
    case launchd::ServiceStatus::notFound:
        return launchdKnowsService();
    default:
        return false;
    }
}

std::string launchAgentStatusText(int facilityStatus, bool launchdKnows) {
    switch (facilityStatus) {
    case static_cast<int>(launchd::ServiceStatus::notRegistered):
        return "notRegistered";
    case static_cast<int>(launchd::ServiceStatus::enabled):
        return "enabled";
    case static_cast<int>(launchd::ServiceStatus::requiresApproval):
        return "requiresApproval";
    case static_cast<int>(launchd::ServiceStatus::notFound):
        return launchdKnows ? "enabled" : "notFound";
    default:
        return "unknown";
    }
}

std::string launchAgentStatusText() {
    const launchd::ServiceStatus status = launchAgentStatus();
    // The short circuit spares starting a process unless the status is notFound.
    const bool knows = status == launchd::ServiceStatus::notFound && launchdKnowsService();
    return launchAgentStatusText(static_cast<int>(status), knows);
}

}  // namespace corvane::service
