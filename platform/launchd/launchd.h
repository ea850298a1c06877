// Launch agents and daemons, the service-management facility, and the
// on-demand start of registered services.
//
// A job is a property list (label, program arguments, the Mach services it
// advertises, whether it is kept alive). The build ships the service's agent
// inside the application bundle
// ("Corvane.app/Contents/Library/LaunchAgents/com.halvorn.corvane.service.plist",
// its program given relative to the bundle as `BundleProgram`); registering
// it writes the user's copy, with the program's absolute path, to the
// stand-in's state (login_items.h). Daemons live in
// "<system root>/Library/LaunchDaemons".
//
// A supervisor of ours (the `launchd` program in
// Contents/Resources/platform-tools) starts registered services on demand,
// restarts a service that exits with 75, never one that exits with 0 or is
// ended by a signal, and ends when it supervises nothing. Its pid and the
// services it runs are kept in "$HOME/.corvane/launchd/state.json".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::launchd {

// The service-management facility's errors.
inline constexpr std::string_view kServiceManagementErrorDomain = "SMAppServiceErrorDomain";
enum class ServiceManagementErrorCode : long {
    launchDeniedByUser = 1,   // the user hasn't approved the item (EPERM)
    invalidPlist = 108,       // the bundled property list is missing or doesn't read
    jobNotFound = 113,        // launchd knows no such job
    serviceUnavailable = 5,   // the supervisor can't be reached or started
};
constexpr std::string_view errorDomain(ServiceManagementErrorCode) { return kServiceManagementErrorDomain; }

// ----- Jobs -----------------------------------------------------------------------

struct JobDescription {
    std::string label;
    // Absolute program and arguments (ProgramArguments); empty in a bundled
    // list, which names `bundleProgram` instead.
    std::vector<std::string> programArguments;
    // The program relative to the application bundle (BundleProgram).
    std::optional<std::string> bundleProgram;
    std::vector<std::string> machServices;
    // KeepAlive {SuccessfulExit: false}: restarted after a failing exit.
    bool keepAliveAfterFailure = false;
    bool runAtLoad = false;
    std::optional<std::string> standardOutPath, standardErrorPath;
    std::vector<std::string> associatedBundleIdentifiers;

    // Reads a job's property list (XML or binary). Throws platform::Error
    // (invalidPlist) when it is missing, unreadable or has no label.
    static JobDescription read(const std::filesystem::path& file);
    // Writes it as an XML property list, replacing the file atomically.
    void write(const std::filesystem::path& file) const;
};

// "$HOME/Library/LaunchAgents".
std::filesystem::path userLaunchAgentsDirectory();
// "<system root>/Library/LaunchDaemons".
std::filesystem::path launchDaemonsDirectory();

// The user's registered job with that label, or that advertises that Mach
// service; none when no readable list in the user's agents folder does. A
// registration awaiting the user's approval is held: it isn't found.
std::optional<JobDescription> registeredJob(std::string_view label);
std::optional<JobDescription> registeredJobForMachService(std::string_view serviceName);

// ----- The service-management facility ----------------------------------------------

// The facility's statuses, by their values.
enum class ServiceStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// An agent of the application bundle, by the name of its bundled property
// list (SMAppService.agent(plistName:)).
class AgentService {
public:
    // `appBundle`: the application bundle (default: locateAppBundle()).
    explicit AgentService(std::string plistName,
                          std::optional<std::filesystem::path> appBundle = std::nullopt);

    // notFound when the bundle or its list is missing; notRegistered while
    // the user's copy doesn't exist; then requiresApproval while the user's
    // choice (or the test hook) asks for approval, else enabled. Read afresh
    // at every call.
    ServiceStatus status() const;
    // Writes the user's copy (programs made absolute), also while approval
    // is awaited. Throws platform::Error: invalidPlist when the bundled list
    // is missing or doesn't read, POSIX EPERM when the user switched the item
    // off, serviceUnavailable with the text of a refusal.
    void registerService() const;
    // Stops the job if the supervisor runs it and waits (at most 10 s) for
    // its process to end, so nothing it writes while it shuts down comes
    // after the return; removes the user's copy. Throws platform::Error
    // (jobNotFound) when nothing was registered.
    void unregisterService() const;

    std::filesystem::path bundledPlistPath() const;
    std::filesystem::path userPlistPath() const;

private:
    std::string plistName_;
    std::optional<std::filesystem::path> appBundle_;
};

// The application's own open-at-login item (SMAppService.mainApp): the
// desktop's autostart entry "$HOME/.config/autostart/com.halvorn.corvane.desktop",
// which starts the bundle's executable with "--login-item".
class MainAppService {
public:
    // The plist name the approval test hook knows this item by.
    static constexpr std::string_view kApprovalName = "com.halvorn.corvane.mainapp";

    // `appBundle`: the application bundle (default: locateAppBundle()).
    explicit MainAppService(std::optional<std::filesystem::path> appBundle = std::nullopt);

    // requiresApproval by the test hook; enabled when the entry names this
    // bundle's executable; else notRegistered (notFound outside a bundle).
    ServiceStatus status() const;
    // Writes the entry. Throws platform::Error: invalidPlist outside a bundle,
    // launchDeniedByUser while approval is required.
    void registerService() const;
    // Removes the entry. Throws platform::Error (jobNotFound) when there is none.
    void unregisterService() const;

    std::filesystem::path autostartEntryPath() const;
    // "<bundle>/Contents/MacOS/Corvane".
    std::optional<std::filesystem::path> executablePath() const;

private:
    std::optional<std::filesystem::path> appBundle_;
};

// ----- The supervisor ------------------------------------------------------------------

// "$HOME/.corvane/launchd": the supervisor's state file and log.
std::filesystem::path supervisorStateDirectory();
// The supervisor's control socket: "$HOME/.corvane/launchd/supervisor.sock",
// or "<system root>/private/tmp/corvane-<uid>/launchd/supervisor.sock" when
// that path is too long for a socket.
std::filesystem::path supervisorSocketPath();

// Starts the registered job `label` unless it runs, starting the supervisor
// first when none runs. Answers the job's pid. Throws platform::Error:
// jobNotFound when no such job is registered, serviceUnavailable when the
// supervisor can't be started or reached.
pid_t startJob(std::string_view label);
// The same, the running job killed first (launchctl kickstart -k).
pid_t restartJob(std::string_view label);
// Stops the job (SIGTERM) and keeps it stopped until it is started again.
// False when the supervisor doesn't run it. Never starts a supervisor.
bool stopJob(std::string_view label);
// The pid of the job when the supervisor runs it. Never starts a supervisor.
std::optional<pid_t> runningJobPid(std::string_view label);

namespace launchd_testing {

// Makes the agent with that plist name report requiresApproval (its
// registration held) until cleared. Process-wide; other processes of a test
// read the user's choices from login-items.json (login_items.h).
void setRequiresApproval(std::string plistName, bool required);

}  // namespace launchd_testing

}  // namespace corvane::launchd
