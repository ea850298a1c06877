// Keeps the user's CorvaneNetworkHost running and current: launches the host
// application that lies beside the service, waits until it answers and has
// reconciled, asks a host of an earlier installation to retire, and replaces
// a host that stopped answering. One lock covers every public operation, so
// there is never more than one launch in flight.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/clock.h"
#include "service/networking/network_host_client.h"

namespace corvane::service {

inline constexpr std::string_view kNetworkHostAppName = "CorvaneNetworkHost.app";
inline constexpr std::string_view kNetworkHostLaunchLogName = "CorvaneNetworkHost-launch.log";
// A launch log past this size is emptied at the next launch.
inline constexpr std::uintmax_t kLaunchLogLimitBytes = 8u * 1024u * 1024u;

// What identifies one process over its life: its executable and its start
// time, which a reused pid doesn't share.
struct ProcessIdentity {
    std::string executable;
    std::uint64_t startTime = 0;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of a live process, none when it is gone or can't be read.
std::optional<ProcessIdentity> processIdentity(pid_t pid);

// What the supervisor reaches; standard() is the real world.
struct NetworkHostSupervisorSeams {
    std::function<networking::PingResult(double timeoutSeconds)> ping;
    // A request without arguments ("reconcile", "retire"); throws its failure.
    std::function<void(const std::string& command, double timeoutSeconds)> request;
    // Runs "/usr/bin/open" with the arguments and waits for it to exit.
    std::function<void(const std::vector<std::string>& arguments)> runOpen;
    std::function<void(dispatch::Duration)> sleep;
    std::function<std::optional<ProcessIdentity>(pid_t)> identity;
    std::function<void(pid_t)> killProcess;
    std::function<void(std::string_view)> log;
    std::function<std::filesystem::path()> applicationSupport;

    static NetworkHostSupervisorSeams standard();
};

class NetworkHostSupervisor {
public:
    explicit NetworkHostSupervisor(NetworkHostSupervisorSeams seams = NetworkHostSupervisorSeams::standard());

    // Makes sure a current host runs and has reconciled; throws the launch's
    // error, or the reconcile's when a running host answered the ping.
    void ensureRunning(const std::filesystem::path& folder);
    // One health tick; never throws.
    void checkHealth(const std::filesystem::path& folder);
    // The launch log, its folder made (throws when that fails).
    std::filesystem::path launchLogURL() const;

    // For tests.
    std::optional<pid_t> lastKnownPID() const;
    int consecutivePingFailures() const;

private:
    void launchHost(const std::filesystem::path& folder);
    void retireStaleHost(pid_t pid, std::uint64_t executableInode, const std::filesystem::path& folder,
                         double executableModified);
    void remember(pid_t pid);
    // Whether the remembered host is still the process with that pid.
    bool rememberedHostAlive() const;

    NetworkHostSupervisorSeams seams_;
    mutable std::mutex lock_;
    std::optional<dispatch::TimePoint> lastRespawnAttempt_;
    std::optional<pid_t> lastKnownPID_;
    std::optional<ProcessIdentity> lastKnownIdentity_;
    int consecutivePingFailures_ = 0;
    std::set<pid_t> retireRequested_;
};

}  // namespace corvane::service
