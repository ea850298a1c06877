// Launch daemons: the service-management facility's register, unregister
// and status of a daemon the application bundle ships, and the on-demand
// start of an approved daemon for a client that runs as root.
//
// A daemon's list ships in "Contents/Library/LaunchDaemons/<label>.plist"
// (its program relative to the bundle); registering it writes the machine's
// copy, with the absolute program, to "<system root>/Library/LaunchDaemons".
// The administrator approves it once: the daemon counts as approved when
// "<system root>/var/db/corvane-launchd/approved/<label>" exists.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launchd/launchd.h"

namespace corvane::launchd {

// SMAppService.daemon(plistName:).
class DaemonService {
public:
    explicit DaemonService(std::string plistName, std::optional<std::filesystem::path> appBundle = std::nullopt);

    // notFound without the bundled list; notRegistered without the machine's
    // copy; requiresApproval until the administrator approved it; else enabled.
    ServiceStatus status() const;
    // Writes the machine's copy (program made absolute). Throws
    // platform::Error (invalidPlist) when the bundled list is missing or
    // doesn't read.
    void registerService() const;
    // Removes the machine's copy. Throws platform::Error (jobNotFound) when
    // nothing was registered.
    void unregisterService() const;

    std::filesystem::path bundledPlistPath() const;
    std::filesystem::path installedPlistPath() const;

private:
    std::string plistName_;
    std::optional<std::filesystem::path> appBundle_;
};

// "<system root>/var/db/corvane-launchd/approved/<label>".
std::filesystem::path daemonApprovalPath(std::string_view label);
bool daemonIsApproved(std::string_view label);

// The registered daemon whose list advertises `serviceName`.
std::optional<JobDescription> registeredDaemonForMachService(std::string_view serviceName);

// Starts the registered, approved daemon `label` detached from the caller
// (its own session, output to its list's paths or nowhere). Throws
// platform::Error: jobNotFound when it isn't registered, launchDeniedByUser
// when it isn't approved or the caller isn't root, serviceUnavailable when
// it can't be started. Gives the daemon's pid, so a caller waiting for it to
// be ready can tell when it ended instead.
pid_t startDaemon(std::string_view label);

// ----- Where systemd is PID 1 ----------------------------------------------
// The package installs the daemons as root services started by their
// sockets, on the very paths clients connect to. There the administrator's
// approval is the socket unit's being enabled, and a DaemonService reports
// and changes that instead of the stand-in's lists.

// Whether the daemons are systemd's units here: systemd runs as PID 1 (it
// makes /run/systemd/system at boot) and the system root is the machine's
// own (a test's system root never is).
bool systemdManagesDaemons();
// The root the daemons' unit files are read under where systemd manages
// them ("/"); none where the stand-in's lists hold them.
std::optional<std::filesystem::path> daemonUnitRoot();

// The socket unit the package ships for daemon `label`
// ("corvane-adminhelper.socket", "corvane-vmnetd.socket"); none for others.
std::optional<std::string> daemonSocketUnit(std::string_view label);

// What the unit files under `root` say of `unit`: notRegistered without its
// file, requiresApproval while it is installed but not enabled (or masked),
// enabled once a target wants it.
ServiceStatus systemdUnitStatus(const std::filesystem::path& root, std::string_view unit);

// Where the program the administrator's password is asked for lives (run
// through pkexec, whose policy says what it does): it enables or disables
// one of the package's socket units.
inline constexpr std::string_view kUnitSwitchProgram = "/usr/libexec/corvane/corvane-helper-units";

// Enables (or disables) the socket unit `unit`, now and at boot: through
// systemctl for root, else through pkexec, so the desktop's polkit agent asks
// for an administrator's password. Throws platform::Error:
// launchDeniedByUser when the password was refused or the request
// dismissed, serviceUnavailable when the switch failed otherwise.
void switchDaemonUnit(const std::string& unit, bool on);

namespace launchd_testing {

// Where a test stands in for systemd's daemons: their unit files under
// `root`, switched by running `pkexec` (the test's stand-in) with the unit
// program's arguments, whatever user the test runs as.
struct SystemdUnits {
    std::filesystem::path root;
    std::filesystem::path pkexec;
};
// Makes this process take the daemons for systemd's socket units as
// `units` says (never the machine's own systemctl or pkexec); none: as the
// machine is.
void setSystemdUnits(std::optional<SystemdUnits> units);

}  // namespace launchd_testing

}  // namespace corvane::launchd
