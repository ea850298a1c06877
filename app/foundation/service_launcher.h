// The background service's launch agent and launchd job, and the
// application's own open-at-login item.
//
// Every operation is synchronous: those that ask launchd run /bin/launchctl
// (through the tool table) and wait for it, so callers on the main queue run
// them through dispatch::runBlocking. Nothing is cached between calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launchd/launchd.h"

namespace corvane::app {

// Child-process output as text: UTF-8, invalid sequences replaced by U+FFFD.
std::string stringFromProcessOutput(std::string_view bytes);

// The pid on the job's own top-level "pid = " line of `launchctl print`
// output: lines inside nested blocks are not read; 0, negative and malformed
// values are skipped.
std::optional<pid_t> launchdJobPID(std::string_view printOutput);

namespace ControlServiceLauncher {

inline constexpr std::string_view kAgentPlistName = "com.halvorn.corvane.service.plist";
inline constexpr std::string_view kLabel = "com.halvorn.corvane.service";
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

// What launchd reports for the job.
struct LaunchdJobState {
    enum class Kind { running, idle, notLoaded };
    Kind kind = Kind::notLoaded;
    pid_t pid = 0;  // running only

    static LaunchdJobState running(pid_t pid) { return {Kind::running, pid}; }
    static LaunchdJobState idle() { return {Kind::idle, 0}; }
    static LaunchdJobState notLoaded() { return {Kind::notLoaded, 0}; }
    bool isRunning() const { return kind == Kind::running; }
    friend bool operator==(const LaunchdJobState&, const LaunchdJobState&) = default;
};

// "gui/<uid>/com.halvorn.corvane.service".
std::string launchdTarget();

// The agent's registration: the facility's status, and as a word
// ("notRegistered", "enabled", "requiresApproval", "notFound", "unknown").
launchd::ServiceStatus agentServiceStatus();
std::string agentStatus();
std::string agentStatusWord(launchd::ServiceStatus status);

// Enabled, or not found while launchd still has the job.
bool isAgentInstalled();
// `launchctl print <target>` exits 0.
bool isJobLoaded();
LaunchdJobState jobState();

// "<bundle>/Contents/Helpers/CorvaneService" when it is executable.
std::optional<std::filesystem::path> serviceExecutableURL();

// True when the service runs or was just started (then, with `settle`, after
// a 0.5 s pause of real time on the calling thread).
bool launchIfNeeded(bool settle);
// `launchctl kickstart [-k] <target>`; true when it exited 0.
bool kickstart(bool kill);
// kickstart(true) when the agent is installed.
bool restart();
bool registerAgent();
bool unregisterAgent();
// Unregister, bootout, register, kickstart (or found running).
bool reregister();

}  // namespace ControlServiceLauncher

namespace AppLoginItem {

enum class State { on, off, needsApproval };
std::string_view stateName(State state);

// Turns the application's open-at-login item on or off and answers its state
// afterwards. Throws platform::Error when the change fails, except that a
// turn-on waiting for approval answers needsApproval.
State setEnabled(bool on);

// Whether this launch came from the login items: set once at
// did-finish-launching from the arguments, read and cleared by the start-up
// task. Main thread only.
extern bool openedAsLoginItem;
// Sets openedAsLoginItem from the launch arguments ("--login-item", which only
// the login-item entry passes); runs once, later calls do nothing.
void detectLoginLaunch(int argc, const char* const* argv);

}  // namespace AppLoginItem

// What the application's command line asks for: whether the login-item entry
// opened it ("--login-item") and the VM bundles to open (the arguments ending
// in ".corvane" or ".corvane/", in order). Anything else is left to Qt and
// the platform.
struct LaunchArguments {
    bool loginItem = false;
    std::vector<std::string> bundles;
};
// The arguments without the program's name.
LaunchArguments readLaunchArguments(const std::vector<std::string>& arguments);

}  // namespace corvane::app
