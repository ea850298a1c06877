#include "platform/launchd/daemons.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/spawn.h"

namespace corvane::launchd {

namespace fs = std::filesystem;
using platform::Error;

namespace {

Error daemonError(ServiceManagementErrorCode code, std::string description, std::string suggestion) {
    return Error(std::string(kServiceManagementErrorDomain), static_cast<long>(code), std::move(description),
                 {.recoverySuggestion = std::move(suggestion)});
}

std::optional<JobDescription> findDaemon(std::string_view label, std::string_view serviceName) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(launchDaemonsDirectory(), error)) {
        if (entry.path().extension() != ".plist") continue;
        try {
            auto job = JobDescription::read(entry.path());
            if (!label.empty() && job.label == label) return job;
            for (const auto& name : job.machServices)
                if (!serviceName.empty() && name == serviceName) return job;
        } catch (const Error&) {
        }
    }
    return std::nullopt;
}

std::string labelOf(std::string_view plistName) {
    std::string label(plistName);
    if (label.ends_with(".plist")) label.resize(label.size() - 6);
    return label;
}

std::mutex gTestUnitsMutex;
std::optional<launchd_testing::SystemdUnits>& testUnits() {
    static std::optional<launchd_testing::SystemdUnits> units;
    return units;
}
std::optional<launchd_testing::SystemdUnits> currentTestUnits() {
    std::lock_guard guard(gTestUnitsMutex);
    return testUnits();
}

// The socket unit systemd serves this daemon by, where it does.
std::optional<std::string> managedUnit(std::string_view plistName) {
    if (!systemdManagesDaemons()) return std::nullopt;
    return daemonSocketUnit(labelOf(plistName));
}

// The root the unit files are read under (systemdManagesDaemons() holds).
fs::path unitRoot() { return daemonUnitRoot().value_or(fs::path("/")); }

}  // namespace

// Directly for root, else through pkexec, which asks for an administrator's
// password saying what the program does.
void switchDaemonUnit(const std::string& unit, bool on) {
    platform::ProcessOptions options;
    options.errorOutput = platform::ProcessOptions::ErrorOutput::joined;
    platform::ProcessOutcome outcome;
    const auto test = currentTestUnits();
    const bool asRoot = ::geteuid() == 0 && !test;
    try {
        if (asRoot)
            outcome = platform::runProcess("/usr/bin/systemctl", {on ? "enable" : "disable", "--now", unit}, options);
        else
            // The desktop's polkit agent asks, never a text prompt on a
            // terminal the application happened to be started from.
            outcome = platform::runProcess(
                test ? test->pkexec.string() : std::string("/usr/bin/pkexec"),
                {"--disable-internal-agent", std::string(kUnitSwitchProgram), on ? "enable" : "disable", unit}, options);
    } catch (const std::exception&) {
        outcome.exitStatus = 127;
    }
    if (outcome.exitStatus == 0) return;
    // pkexec: 126 when the dialog was dismissed, 127 when not authorised
    // (or no agent asked at all).
    if (!asRoot && (outcome.exitStatus == 126 || outcome.exitStatus == 127))
        throw daemonError(ServiceManagementErrorCode::launchDeniedByUser,
                          "Switching the system service \"" + unit + "\" " + (on ? "on" : "off") +
                              " needs an administrator's approval, which wasn't given.",
                          std::string("Enter the password of an administrator of this computer when asked, or have one run "
                                      "\"sudo systemctl ") + (on ? "enable" : "disable") + " --now " + unit + "\".");
    throw daemonError(ServiceManagementErrorCode::serviceUnavailable,
                      "The system service \"" + unit + "\" couldn't be " + (on ? "enabled" : "disabled") + ".",
                      "Check \"systemctl status " + unit + "\", then try again.");
}

bool systemdManagesDaemons() {
    if (currentTestUnits()) return true;
    std::error_code error;
    return platform::systemRoot() == fs::path("/") && fs::is_directory("/run/systemd/system", error);
}

std::optional<fs::path> daemonUnitRoot() {
    if (auto test = currentTestUnits()) return test->root;
    if (!systemdManagesDaemons()) return std::nullopt;
    return fs::path("/");
}

std::optional<std::string> daemonSocketUnit(std::string_view label) {
    if (label == "com.halvorn.corvane.adminhelper") return "corvane-adminhelper.socket";
    if (label == "com.halvorn.corvane.vmnetd") return "corvane-vmnetd.socket";
    return std::nullopt;
}

ServiceStatus systemdUnitStatus(const fs::path& root, std::string_view unit) {
    std::error_code error;
    const std::string name(unit);
    // A unit the administrator masked: there, but held back.
    for (const char* folder : {"etc/systemd/system", "run/systemd/system"}) {
        const fs::path at = root / folder / name;
        if (fs::is_symlink(at, error) && fs::read_symlink(at, error) == "/dev/null") return ServiceStatus::requiresApproval;
    }
    bool installed = false;
    for (const char* folder : {"etc/systemd/system", "run/systemd/system", "usr/local/lib/systemd/system",
                               "usr/lib/systemd/system", "lib/systemd/system"})
        installed = installed || fs::exists(root / folder / name, error);
    if (!installed) return ServiceStatus::notRegistered;
    for (const char* folder : {"etc/systemd/system", "run/systemd/system"}) {
        for (const auto& entry : fs::directory_iterator(root / folder, error)) {
            const std::string wants = entry.path().filename().string();
            if (!wants.ends_with(".wants") && !wants.ends_with(".requires")) continue;
            if (fs::exists(fs::symlink_status(entry.path() / name, error))) return ServiceStatus::enabled;
        }
    }
    return ServiceStatus::requiresApproval;
}

DaemonService::DaemonService(std::string plistName, std::optional<fs::path> appBundle)
    : plistName_(std::move(plistName)), appBundle_(appBundle ? std::move(appBundle) : platform::locateAppBundle()) {}

fs::path DaemonService::bundledPlistPath() const {
    const fs::path bundle = appBundle_ ? *appBundle_ : fs::path();
    return bundle / "Contents" / "Library" / "LaunchDaemons" / plistName_;
}

fs::path DaemonService::installedPlistPath() const { return launchDaemonsDirectory() / plistName_; }

ServiceStatus DaemonService::status() const {
    if (!appBundle_ || !fs::exists(bundledPlistPath())) return ServiceStatus::notFound;
    if (auto unit = managedUnit(plistName_)) return systemdUnitStatus(unitRoot(), *unit);
    if (!fs::exists(installedPlistPath())) return ServiceStatus::notRegistered;
    try {
        if (!daemonIsApproved(JobDescription::read(installedPlistPath()).label)) return ServiceStatus::requiresApproval;
    } catch (const Error&) {
        return ServiceStatus::notRegistered;
    }
    return ServiceStatus::enabled;
}

void DaemonService::registerService() const {
    if (!appBundle_ || !fs::exists(bundledPlistPath()))
        throw daemonError(ServiceManagementErrorCode::invalidPlist,
                          "The launch daemon \"" + plistName_ + "\" isn't part of this copy of Corvane.",
                          "Reinstall Corvane, then try again.");
    if (auto unit = managedUnit(plistName_)) {
        if (systemdUnitStatus(unitRoot(), *unit) == ServiceStatus::notRegistered)
            throw daemonError(ServiceManagementErrorCode::invalidPlist,
                              "The system service \"" + *unit + "\" isn't installed.",
                              "Install Corvane's package again, then try again.");
        if (systemdUnitStatus(unitRoot(), *unit) != ServiceStatus::enabled) switchDaemonUnit(*unit, true);
        return;
    }
    JobDescription job = JobDescription::read(bundledPlistPath());
    if (job.bundleProgram) {
        const std::string program = (*appBundle_ / *job.bundleProgram).string();
        if (job.programArguments.empty()) job.programArguments = {program};
        else job.programArguments[0] = program;
    }
    job.bundleProgram.reset();
    fs::create_directories(launchDaemonsDirectory());
    job.write(installedPlistPath());
}

void DaemonService::unregisterService() const {
    if (auto unit = managedUnit(plistName_)) {
        if (systemdUnitStatus(unitRoot(), *unit) != ServiceStatus::enabled)
            throw daemonError(ServiceManagementErrorCode::jobNotFound,
                              "The launch daemon \"" + plistName_ + "\" isn't registered.",
                              "Register it first, or leave it as it is.");
        switchDaemonUnit(*unit, false);
        return;
    }
    std::error_code error;
    if (!fs::exists(installedPlistPath()))
        throw daemonError(ServiceManagementErrorCode::jobNotFound,
                          "The launch daemon \"" + plistName_ + "\" isn't registered.",
                          "Register it first, or leave it as it is.");
    fs::remove(installedPlistPath(), error);
    if (error)
        throw Error::posix(error.value(), "The launch daemon \"" + plistName_ + "\" couldn't be removed.",
                           "Check the permissions of /Library/LaunchDaemons, then try again.");
}

fs::path daemonApprovalPath(std::string_view label) {
    return platform::systemPath("/var/db/corvane-launchd/approved") / std::string(label);
}

bool daemonIsApproved(std::string_view label) {
    std::error_code error;
    return !label.empty() && label.find('/') == std::string_view::npos && fs::exists(daemonApprovalPath(label), error);
}

std::optional<JobDescription> registeredDaemonForMachService(std::string_view serviceName) {
    return findDaemon({}, serviceName);
}

pid_t startDaemon(std::string_view label) {
    auto job = findDaemon(label, {});
    if (!job || job->programArguments.empty())
        throw daemonError(ServiceManagementErrorCode::jobNotFound,
                          "The launch daemon \"" + std::string(label) + "\" isn't registered.",
                          "Register it first, then try again.");
    if (::geteuid() != 0 || !daemonIsApproved(label))
        throw daemonError(ServiceManagementErrorCode::launchDeniedByUser, "Operation not permitted",
                          "Allow Corvane in the Login Items of System Settings, then try again.");

    platform::SpawnOptions options;
    options.descriptors = {
        platform::ChildDescriptor::nullDevice(STDIN_FILENO),
        platform::ChildDescriptor::opened(STDOUT_FILENO, job->standardOutPath.value_or("/dev/null"), O_WRONLY | O_CREAT | O_APPEND),
        platform::ChildDescriptor::opened(STDERR_FILENO, job->standardErrorPath.value_or("/dev/null"), O_WRONLY | O_CREAT | O_APPEND)};
    options.group = platform::SpawnOptions::Group::newSession;
    // The daemon outlives its starter: nobody's child to wait for.
    options.detached = true;
    const platform::SpawnResult started = platform::spawnChild(job->programArguments.front(), job->programArguments, options);
    if (!started)
        throw daemonError(ServiceManagementErrorCode::serviceUnavailable,
                          "The launch daemon \"" + std::string(label) + "\" couldn't be started.",
                          started.error == EAGAIN || started.error == ENOMEM
                              ? "Try again."
                              : "Check that its program exists, then try again.");
    return started.pid;
}

namespace launchd_testing {
void setSystemdUnits(std::optional<SystemdUnits> units) {
    std::lock_guard guard(gTestUnitsMutex);
    testUnits() = std::move(units);
}
}  // namespace launchd_testing

}  // namespace corvane::launchd
