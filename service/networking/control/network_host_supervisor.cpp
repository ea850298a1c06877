/*
 * Decides at each call whether the network host may stay, is asked to retire or has to be started,
 * and reaches the outside only through the seams. Both entry points ping first: an answer leads to
 * remember, retireStaleHost and a reconcile request, silence leads towards launchHost, which
 * checkHealth holds back by a spacing between launches and a count of failed checks. ensureRunning
 * lets errors reach its caller, while checkHealth logs a failed launch. The private helpers use
 * the remembered process without locking, so their callers must hold lock_.
 */
#include "service/networking/control/network_host_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kPingTimeout = 1.0;
constexpr double kReconcileTimeout = 20.0;
constexpr double kRetireTimeout = 5.0;
constexpr auto kReadinessWindow = 12s;
constexpr auto kReadinessPause = 200ms;
constexpr auto kRespawnSpacing = 15s;
// The count of failed checks must exceed this, so checks 1 and 2 leave a live host alone and the
// third kills it.
constexpr int kSilentChecksBeforeKill = 2;
constexpr double kModifiedTolerance = 1.0;

fs::path hostExecutable(const fs::path& folder) {
    return folder / kNetworkHostAppName / "Contents" / "MacOS" / "CorvaneNetworkHost";
}

std::string errorText(const std::exception& error) { return error.what(); }

}  // namespace

std::optional<ProcessIdentity> processIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    // The link can't be read once the process is gone, and then there is no identity to compare.
    const fs::path executable = fs::read_symlink(proc + "/exe", error);
    if (error) return std::nullopt;
    const std::string stat = platform::tryReadFile(proc + "/stat").value_or("");
    // The command name may hold blanks and parentheses: the fields follow the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 22 (start time) is the 20th after the name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    // A stat text that is empty or too short runs out before the 20th field and leaves the stream
    // failed.
    if (!fields) return std::nullopt;
    ProcessIdentity identity;
    identity.executable = executable.string();
    try {
        identity.startTime = std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return identity;
}

NetworkHostSupervisorSeams NetworkHostSupervisorSeams::standard() {
    NetworkHostSupervisorSeams seams;
    seams.ping = [](double timeout) { return networking::NetworkHostSession::ping(timeout); };
    seams.request = [](const std::string& command, double timeout) {
        networking::NetworkHostSession::request(command, {}, timeout);
    };
    seams.runOpen = [](const std::vector<std::string>& arguments) {
        platform::runProcess(platform::toolPath("/usr/bin/open"), arguments);
    };
    seams.sleep = [](dispatch::Duration delay) { std::this_thread::sleep_for(delay); };
    seams.identity = [](pid_t pid) { return processIdentity(pid); };
    seams.killProcess = [](pid_t pid) { ::kill(pid, SIGKILL); };
    seams.log = [](std::string_view message) { logService(message); };
    seams.applicationSupport = [] { return platform::applicationSupportDirectory(); };
    return seams;
}

NetworkHostSupervisor::NetworkHostSupervisor(NetworkHostSupervisorSeams seams) : seams_(std::move(seams)) {}

std::optional<pid_t> NetworkHostSupervisor::lastKnownPID() const {
    std::lock_guard guard(lock_);
    return lastKnownPID_;
}

int NetworkHostSupervisor::consecutivePingFailures() const {
    std::lock_guard guard(lock_);
    return consecutivePingFailures_;
}

void NetworkHostSupervisor::remember(pid_t pid) {
    lastKnownPID_ = pid;
    // Read right after the host answered, while the pid is still known to be its own. When nothing
    // can be read, none is stored, and rememberedHostAlive then reports false, so that pid is
    // never killed.
    lastKnownIdentity_ = seams_.identity(pid);
    consecutivePingFailures_ = 0;
}

// A pid counts as the host only while its executable and start time are
// those of the process that answered: after the host ends, its pid may
// belong to an unrelated process of the user.
bool NetworkHostSupervisor::rememberedHostAlive() const {
    if (!lastKnownPID_ || !lastKnownIdentity_) return false;
    const auto now = seams_.identity(*lastKnownPID_);
    return now && *now == *lastKnownIdentity_;
}

void NetworkHostSupervisor::ensureRunning(const fs::path& folder) {
    std::lock_guard guard(lock_);
    networking::PingResult ping;
    try {
        ping = seams_.ping(kPingTimeout);
    } catch (const std::exception&) {
        // Only a failed ping leads to a launch. What the steps after this block throw goes to the
        // caller, because a host that answers must not get a second one beside it.
        launchHost(folder);
        return;
    }
    remember(ping.pid);
    retireStaleHost(ping.pid, ping.executableInode, folder, ping.executableModified);
    seams_.request("reconcile", kReconcileTimeout);
}

void NetworkHostSupervisor::checkHealth(const fs::path& folder) {
    std::lock_guard guard(lock_);
    try {
        const auto ping = seams_.ping(kPingTimeout);
        remember(ping.pid);
        retireStaleHost(ping.pid, ping.executableInode, folder, ping.executableModified);
        // Needs its own try: in the outer one, a failed reconcile of a host that answers would
        // count as a failed check and could end in its being killed.
        try {
            seams_.request("reconcile", kReconcileTimeout);
        } catch (const std::exception&) {
        }
        return;
    } catch (const std::exception&) {
    }
    ++consecutivePingFailures_;
    // The failure is counted before this return, so checks made during the spacing still bring a
    // silent host closer to the kill.
    if (lastRespawnAttempt_ && dispatch::now() - *lastRespawnAttempt_ < kRespawnSpacing) return;
    if (lastKnownPID_ && rememberedHostAlive()) {
        if (consecutivePingFailures_ <= kSilentChecksBeforeKill) return;
        seams_.log("CorvaneNetworkHost pid=" + std::to_string(*lastKnownPID_) + " unresponsive for " +
                   std::to_string(consecutivePingFailures_) + " checks; terminating and respawning.");
        seams_.killProcess(*lastKnownPID_);
        // Forgotten at once, so that if the launch below fails, later checks go straight to
        // another launch, limited only by the spacing.
        lastKnownPID_.reset();
        lastKnownIdentity_.reset();
    }
    try {
        launchHost(folder);
    } catch (const std::exception& error) {
        seams_.log("CorvaneNetworkHost recovery failed: " + errorText(error));
    }
}

void NetworkHostSupervisor::retireStaleHost(pid_t pid, std::uint64_t executableInode, const fs::path& folder,
                                            double executableModified) {
    // A ping that reports no modification time gives nothing to compare, and such a host is left
    // alone. The negated form also catches a NaN.
    if (!(executableModified > 0)) return;
    if (retireRequested_.contains(pid)) return;
    struct stat status{};
    if (::stat(hostExecutable(folder).c_str(), &status) != 0) return;
    const double modified =
        static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    // An inode of 0 means the host didn't report one, and then the time alone decides: 1.0 s apart
    // still counts as the same file, 1.5 s as another.
    const bool otherFile = executableInode != 0 && executableInode != static_cast<std::uint64_t>(status.st_ino);
    const bool otherTime = std::fabs(modified - executableModified) > kModifiedTolerance;
    if (!otherFile && !otherTime) return;
    // Noted before the request is sent, so a request that fails isn't repeated for this pid at
    // every check.
    retireRequested_.insert(pid);
    seams_.log("CorvaneNetworkHost pid=" + std::to_string(pid) +
               " is from an earlier install; asking it to retire (now if idle, else once its VMs leave).");
    try {
        seams_.request("retire", kRetireTimeout);
    } catch (const std::exception&) {
    }
}

void NetworkHostSupervisor::launchHost(const fs::path& folder) {
    const fs::path executable = hostExecutable(folder);
    // Checked before lastRespawnAttempt_ is set: a missing application doesn't start the spacing,
    // and each health check tries again and logs the reason.
    if (::access(executable.c_str(), X_OK) != 0 || !fs::is_regular_file(executable))
        throw ServiceError::notFound("CorvaneNetworkHost is not bundled in " + folder.string());
    const fs::path log = launchLogURL();
    // The service doesn't rotate the launch log; one that grew past its
    // limit starts over at the next launch.
    std::error_code error;
    // On failure file_size returns the largest value, which passes the comparison, so the error
    // has to be tested as well, and after the call.
    if (fs::file_size(log, error) > kLaunchLogLimitBytes && !error) fs::resize_file(log, 0, error);
    // Set before the wait below, so the spacing runs from the start of the launch: after a full 12
    // s of failed waiting, about 3 s of it remain.
    lastRespawnAttempt_ = dispatch::now();
    seams_.runOpen({"-n", "-g", "--stdout", log.string(), "--stderr", log.string(),
                    (folder / kNetworkHostAppName).string()});

    const auto deadline = dispatch::now() + kReadinessWindow;
    std::optional<std::string> lastError;
    // Ready means that a ping and a reconcile succeed in the same round; a failure of either is
    // kept as the text for the final error. The deadline is tested between rounds, so a round
    // begun in time may finish after it.
    while (dispatch::now() < deadline) {
        try {
            const auto ping = seams_.ping(kPingTimeout);
            seams_.request("reconcile", kReconcileTimeout);
            remember(ping.pid);
            seams_.log("CorvaneNetworkHost ready. pid=" + std::to_string(ping.pid));
            return;
        } catch (const std::exception& failure) {
            lastError = errorText(failure);
        }
        seams_.sleep(kReadinessPause);
    }
    throw ServiceError::socket("CorvaneNetworkHost failed to become ready: " + lastError.value_or("timed out") +
                               ". Log: " + log.string());
}

// Takes no lock, because launchHost calls it while holding lock_, and locking a std::mutex twice
// on one thread is undefined.
fs::path NetworkHostSupervisor::launchLogURL() const {
    const fs::path log = seams_.applicationSupport() / "Corvane" / "logs" / kNetworkHostLaunchLogName;
    fs::create_directories(log.parent_path());
    if (!fs::exists(log)) {
        // Creates the file without touching one that another process made since the check, as
        // O_TRUNC isn't given. A failed open is passed over and the path returned all the same.
        const int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (descriptor >= 0) ::close(descriptor);
    }
    return log;
}

}  // namespace corvane::service
