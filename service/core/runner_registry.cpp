/*
 * Finds out from the files on disk whether a live runner stands behind a VM, and removes what a
 * dead one left. A lookup first reads the record without a lock and returns it if its pid passes
 * the process test. Otherwise removeStaleRunnerFiles takes the registration lock, reads the record
 * again and only then deletes. No state is kept between calls: the folders and the process table
 * are all they share, and failures come back as empty results or false.
 */
#include "service/core/runner_registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/field_table.h"
#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/run_socket_directory.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunnerExecutableMark = "CorvaneVMRunner";
constexpr std::string_view kRecordExtension = ".json";

// toupper is defined only for values of unsigned char and EOF, hence the cast before a char that
// may be negative.
std::string upperCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

fs::path RunnerRegistry::runnersFolder() { return platform::corvaneSupportDirectory() / "runners"; }

fs::path RunnerRegistry::recordPath(const std::string& vmID) {
    return runnersFolder() / (vmID + std::string(kRecordExtension));
}

// Joining an empty name adds the trailing separator, so a call can append the ID and ".json"
// directly.
RunnerRegistry::RecordPresence::RecordPresence() : folder_((runnersFolder() / "").string()) {}

bool RunnerRegistry::RecordPresence::operator()(const std::string& vmID) const {
    // Each thread's path text keeps its storage from one call to the next.
    thread_local std::string path;
    path.assign(folder_).append(vmID).append(kRecordExtension);
    struct stat info {};
    // Any failure of stat, not just a missing file, counts as no record.
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<RunnerRecord> RunnerRegistry::readRecord(const fs::path& path) {
    const auto bytes = platform::tryReadFile(path, 1024 * 1024);
    if (!bytes) return std::nullopt;
    // A record that doesn't decode looks the same to callers as a missing one, so
    // removeStaleRunnerFiles has to ask for the file itself to tell them apart.
    try {
        return decodeJSON<RunnerRecord>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path RunnerRegistry::registrationLockPath() { return platform::lockFilePath(runnersFolder()); }

std::optional<RunnerRecord> RunnerRegistry::record(const std::string& vmID) const {
    auto record = readRecord(recordPath(vmID));
    if (!record) return std::nullopt;
    if (isRunnerProcess(record->pid)) return record;
    // The answer may still be a record: the next runner can have registered since the read above,
    // and the second look under the lock then finds it.
    return removeStaleRunnerFiles(vmID, false);
}

std::vector<RunnerRecord> RunnerRegistry::liveRecords() const {
    std::vector<RunnerRecord> live;
    std::error_code error;
    fs::directory_iterator entries(runnersFolder(), error);
    if (error) return live;
    // The whole folder is read before anything is removed, so the removals don't change it under
    // the iterator.
    std::vector<std::pair<std::string, RunnerRecord>> decoded;
    for (const auto& entry : entries) {
        auto record = readRecord(entry.path());
        if (record) decoded.emplace_back(entry.path().filename().string(), std::move(*record));
    }
    for (auto& [fileName, record] : decoded) {
        const auto id = UUID::parse(record.vmID);
        // The record must be the one its file name announces before its
        // content names anything to remove.
        if (!id || fileName != id->string() + ".json") continue;
        if (isRunnerProcess(record.pid))
            live.push_back(std::move(record));
        else
            (void)removeStaleRunnerFiles(id->string(), false);
    }
    return live;
}

void RunnerRegistry::pruneIfStale(const std::string& vmID) const {
    // A missing or unreadable record doesn't end the call, and the true passed below lets the
    // removal go on without one, so sockets left alone are cleared too.
    const auto record = readRecord(recordPath(vmID));
    if (record && isRunnerProcess(record->pid)) return;
    (void)removeStaleRunnerFiles(vmID, true);
}

std::optional<RunnerRecord> RunnerRegistry::removeStaleRunnerFiles(const std::string& vmID, bool withoutRecord) {
    // A VM's next runner binds its control socket at the path a dead one
    // left and writes its record after, both under this lock. Taken here
    // too, the files found stale are looked at again: without it a runner
    // whose socket is bound but whose record isn't written yet lost the
    // socket, and nobody could reach it.
    std::optional<platform::LockFile> lock;
    try {
        lock.emplace(registrationLockPath());
    } catch (const std::exception&) {
        // No support folder, so no runner registers either.
    }
    auto record = readRecord(recordPath(vmID));
    if (record && isRunnerProcess(record->pid)) return record;
    // A record that can't be read is record()'s to leave alone.
    if (!record && !withoutRecord) {
        // Only a file that is still there stops the removal. If the record has gone altogether,
        // the sockets left behind are removed.
        std::error_code error;
        if (fs::exists(recordPath(vmID), error)) return std::nullopt;
    }
    removeRunnerFiles(vmID);
    return std::nullopt;
}

void RunnerRegistry::removeRunnerFiles(const std::string& vmID) {
    // A file that is missing or can't be removed doesn't keep the others from being tried.
    std::error_code ignored;
    fs::remove(runnersFolder() / (vmID + ".json"), ignored);
    fs::remove(runnersFolder() / (vmID + ".sock"), ignored);
    // The control socket's name is built from the parsed UUID, so an ID that is none removes
    // nothing in that folder.
    if (const auto id = UUID::parse(vmID))
        fs::remove(platform::runSocketDirectory() / (id->lowercaseString() + ".ctl"), ignored);
}

bool RunnerRegistry::isRunnerProcess(pid_t pid) {
    if (pid < 1) return false;
    // An exited runner its parent has not reaped yet (a zombie) runs nothing.
    if (!platform::processIsRunning(pid)) return false;
    const auto path = platform::processExecutablePath(pid);
    // In doubt the process counts as a runner, which keeps its files.
    if (!path) return true;
    return path->string().find(kRunnerExecutableMark) != std::string::npos;
}

// Here an unreadable path counts against the process: its pid may by now belong to another
// program, which must not get the signal. Pids below 1 are refused because kill() takes them for
// groups of processes.
bool RunnerRegistry::isVerifiedRunnerProcess(pid_t pid) {
    if (pid < 1) return false;
    if (!platform::processIsRunning(pid)) return false;
    const auto path = platform::processExecutablePath(pid);
    return path && path->string().find(kRunnerExecutableMark) != std::string::npos;
}

bool RunnerRegistry::isBundleLocked(const fs::path& bundle) {
    // Without O_CREAT the probe leaves no lock file in a bundle that had none; such a bundle
    // counts as not locked.
    const int fd = ::open((bundle / ".runner.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = false;
    // A shared lock is refused while someone holds the exclusive one, and two probes at once don't
    // refuse each other. Only EWOULDBLOCK means held; errno is read before close() can change it.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        ::flock(fd, LOCK_UN);
    else
        locked = errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

std::optional<std::int32_t> RunnerRegistry::bundleLockHolder(const fs::path& bundle) {
    const auto text = platform::tryReadFile(bundle / ".runner.lock", 4096);
    if (!text) return std::nullopt;
    std::string_view view(*text);
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!view.empty() && isSpace(view.front())) view.remove_prefix(1);
    while (!view.empty() && isSpace(view.back())) view.remove_suffix(1);
    if (view.empty()) return std::nullopt;
    bool negative = false;
    // from_chars takes no plus sign, so the sign is read here. A second one is refused below, or
    // "+-3" would pass as -3.
    if (view.front() == '+' || view.front() == '-') {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    if (view.empty() || view.front() == '+' || view.front() == '-') return std::nullopt;
    // 64 bits wide, so 4294967296 is parsed and then refused by the range check, while -2147483648
    // still passes.
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The number must reach the end of the text: "12 34" stops at the space and is refused.
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void RunnerRegistry::clearStartFailure(const std::string& vmID, const fs::path& folder) {
    std::error_code ignored;
    // The file carries the upper-case ID, so either spelling from the caller finds it. A missing
    // file is no error.
    fs::remove(folder / (upperCased(vmID) + "-start-error.json"), ignored);
}

std::string runnerStartFailureMessage(const std::string& vmName, bool wasResume,
                                      const fs::path& runnerLog,
                                      const RunnerStartFailure& failure) {
    return std::string("Couldn't ") + (wasResume ? "resume" : "start") + " \u201C" + vmName +
           "\u201D: " + failure.message + "\nRunner log: " + runnerLog.string();
}

}  // namespace corvane::service
