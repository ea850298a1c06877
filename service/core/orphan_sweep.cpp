/*
 * Finds what dead or forgotten VM runners left and clears it away, in two sweeps that do not
 * depend on each other. One reads pgrep's list of processes and passes each line through a chain
 * of checks, signalling only a process that meets them all; the other tries to connect to each
 * socket file and deletes those that refuse. In both, doubt means leaving the thing alone: a
 * failed lookup, an odd line or an unexpected error skips the entry or ends the sweep. The
 * coroutine at the end is separate and polls until a given process is gone.
 */
#include "service/core/orphan_sweep.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/tools.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Drops empty pieces, so repeated separators and a final line feed add nothing: "12  run" split on
// a space gives "12" and "run".
std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string lowerCased(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

double processAge(pid_t pid, std::chrono::system_clock::time_point now) {
    const auto started = platform::processStartTime(pid);
    // An unknown start time gives age 0, which the sweep takes as too young, so such a process is
    // not signalled.
    if (!started) return 0;
    return std::chrono::duration<double>(now - *started).count();
}

void powerOffOrphanRunners(const std::set<std::string>& knownVMIDs,
                           std::chrono::system_clock::time_point now) {
    platform::ProcessResult result;
    try {
        // The exit status is not looked at: when nothing matches, the output is empty and the loop
        // below has no lines.
        result = platform::runProcess(platform::toolPath("/usr/bin/pgrep"),
                                      {"-fl", std::string(kRunnerProcessPattern)});
    } catch (const std::exception&) {
        return;
    }
    for (const auto& line : splitOn(result.standardOutput, '\n')) {
        const auto words = splitOn(line, ' ');
        if (words.empty()) continue;
        std::int32_t pid = 0;
        const auto& first = words.front();
        const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), pid);
        // The whole word must be a number: for "12x" the parse stops at the x, end is short of the
        // word's end, and the line is skipped.
        if (error != std::errc() || end != first.data() + first.size()) continue;
        auto flag = std::find(words.begin(), words.end(), "--vm-id");
        // The flag may be the last word of the line; without a value there is no id to look up.
        if (flag == words.end() || std::next(flag) == words.end()) continue;
        const auto vmID = lowerCased(*std::next(flag));
        if (knownVMIDs.contains(vmID)) continue;
        // An age of exactly 60 s is still spared.
        if (processAge(pid, now) <= double(kOrphanMinimumAge.count())) continue;
        if (!RunnerRegistry::isVerifiedRunnerProcess(pid)) continue;
        logService("Runner pid " + std::to_string(pid) + " for VM " + vmID +
                   " has no registry record; powering it off.");
        ::kill(pid, SIGUSR1);
    }
}

void removeStaleRunnerSockets(const std::optional<fs::path>& networkHostSocket) {
    const auto folder = platform::runSocketDirectory();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    // Both sides are standardized before they are compared, so two spellings of one path still
    // match.
    const auto hostSocket =
        networkHostSocket ? std::optional(platform::standardizedPath(*networkHostSocket))
                          : std::nullopt;
    int removed = 0;
    for (const auto& entry : entries) {
        const auto& path = entry.path();
        const auto extension = path.extension().string();
        if (extension != ".sock" && extension != ".ctl" && extension != ".tty") continue;
        if (hostSocket && platform::standardizedPath(path) == *hostSocket) continue;
        const auto text = path.string();
        // One byte of sun_path is needed for the closing null that the memcpy below copies, so a
        // path as long as the array is already too long. Such files are kept.
        if (text.size() >= sizeof(sockaddr_un::sun_path) ||
            text.size() > platform::kMaxUnixSocketPathBytes)
            continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        const int connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        // Saved before close, which may change errno.
        const int connectError = errno;
        ::close(fd);
        // A refused connection means that the socket file exists but nobody listens. A success, or
        // another error such as missing permission, leaves the file in place.
        if (connected == 0 || connectError != ECONNREFUSED) continue;
        std::error_code removeError;
        // Remove returns false when the file has gone in the meantime, so the count covers only
        // files deleted here.
        if (fs::remove(path, removeError)) ++removed;
    }
    if (removed > 0)
        logService("Removed " + std::to_string(removed) + " stale runner socket(s) from " +
                   folder.string() + ".");
}

asio::awaitable<bool> waitForProcessExit(pid_t pid, double seconds) {
    // Negative times count as 0, which leaves just the final check. For 0.5 s the checks come at
    // 0, 200 and 400 ms, and the wait ends at 600 ms.
    const auto deadline =
        dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(
                              std::chrono::duration<double>(std::max(seconds, 0.0)));
    // A runner that has exited but is not reaped yet is a zombie: kill(pid, 0)
    // still succeeds for it, though nothing of it runs any more.
    while (dispatch::now() < deadline && platform::processIsRunning(pid)) {
        try {
            co_await dispatch::sleepFor(std::chrono::milliseconds(200));
        } catch (const std::system_error&) {
            // A cancelled sleep does not end the wait; the check comes again
            // after the same pause, which a cancelled task can only take by blocking.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    // Asked once more, so an exit during the last pause still counts.
    co_return !platform::processIsRunning(pid);
}

}  // namespace corvane::service
