#include "platform/launchd/daemons.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

extern char** environ;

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

}  // namespace

DaemonService::DaemonService(std::string plistName, std::optional<fs::path> appBundle)
    : plistName_(std::move(plistName)), appBundle_(appBundle ? std::move(appBundle) : platform::locateAppBundle()) {}

fs::path DaemonService::bundledPlistPath() const {
    const fs::path bundle = appBundle_ ? *appBundle_ : fs::path();
    return bundle / "Contents" / "Library" / "LaunchDaemons" / plistName_;
}

fs::path DaemonService::installedPlistPath() const { return launchDaemonsDirectory() / plistName_; }

ServiceStatus DaemonService::status() const {
    if (!appBundle_ || !fs::exists(bundledPlistPath())) return ServiceStatus::notFound;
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

void startDaemon(std::string_view label) {
    auto job = findDaemon(label, {});
    if (!job || job->programArguments.empty())
        throw daemonError(ServiceManagementErrorCode::jobNotFound,
                          "The launch daemon \"" + std::string(label) + "\" isn't registered.",
                          "Register it first, then try again.");
    if (::geteuid() != 0 || !daemonIsApproved(label))
        throw daemonError(ServiceManagementErrorCode::launchDeniedByUser, "Operation not permitted",
                          "Allow Corvane in the Login Items of System Settings, then try again.");

    std::vector<std::string> storage = job->programArguments;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = job->standardOutPath.value_or("/dev/null");
    const std::string err = job->standardErrorPath.value_or("/dev/null");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attributes;
    platform::initChildSpawnAttributes(&attributes, POSIX_SPAWN_SETSID);
    // The daemon outlives its starter: an intermediate child starts it and
    // ends at once, so it is nobody's child to wait for.
    const pid_t middle = ::fork();
    if (middle == 0) {
        pid_t daemon = -1;
        const int failure = ::posix_spawn(&daemon, argv[0], &actions, &attributes, argv.data(), environ);
        ::_exit(failure == 0 ? 0 : 1);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (middle < 0)
        throw daemonError(ServiceManagementErrorCode::serviceUnavailable,
                          "The launch daemon \"" + std::string(label) + "\" couldn't be started.", "Try again.");
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw daemonError(ServiceManagementErrorCode::serviceUnavailable,
                          "The launch daemon \"" + std::string(label) + "\" couldn't be started.",
                          "Check that its program exists, then try again.");
}

}  // namespace corvane::launchd
