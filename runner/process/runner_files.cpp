#include "runner/process/runner_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "protocol/requests/protocol_coder.h"
#include "platform/foundation/run_socket_directory.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::runner {
namespace fs = std::filesystem;

namespace {

std::string upper(const std::string& vmID) {
    if (const auto id = UUID::parse(vmID)) return id->string();
    std::string text = vmID;
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower(const std::string& vmID) {
    std::string text = upper(vmID);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

fs::path RunnerRegistry::runnersFolder() { return platform::corvaneSupportDirectory() / "runners"; }

fs::path RunnerRegistry::controlSocketPath(const std::string& vmID) {
    return platform::runSocketDirectory() / (lower(vmID) + ".ctl");
}

platform::LockFile RunnerRegistry::lockRegistration() {
    fs::create_directories(platform::corvaneSupportDirectory());
    return platform::LockFile(platform::lockFilePath(runnersFolder()));
}

void RunnerRegistry::registerRunner(const std::string& vmID, std::int32_t pid, const std::string& socketPath) {
    const fs::path folder = runnersFolder();
    fs::create_directories(folder);
    RunnerRecord record;
    record.vmID = upper(vmID);
    record.pid = pid;
    record.socketPath = socketPath;
    record.startedAt = Date::now();
    record.version = CorvaneProtocolCoder::currentBuild();
    // The record names this process and its socket: after a crash it is
    // stale whatever the disk holds, so the start doesn't wait for the disk.
    platform::replaceFileAtomically(folder / (record.vmID + ".json"), encodeJSON(record, JSONStyle::pretty));
}

void RunnerRegistry::noteNetwork(const std::string& vmID, const std::string& note) {
    const fs::path file = runnersFolder() / (upper(vmID) + ".json");
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return;
    RunnerRecord record = decodeJSON<RunnerRecord>(*bytes);
    if (record.pid != ::getpid()) return;
    record.networkNote = note;
    platform::replaceFileAtomically(file, encodeJSON(record, JSONStyle::pretty));
}

bool RunnerRegistry::noteBoot(const std::string& vmID, const std::optional<std::string>& note) {
    const fs::path file = runnersFolder() / (upper(vmID) + ".json");
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return false;
    RunnerRecord record = decodeJSON<RunnerRecord>(*bytes);
    if (record.pid != ::getpid() || record.bootNote == note) return false;
    record.bootNote = note;
    platform::replaceFileAtomically(file, encodeJSON(record, JSONStyle::pretty));
    return true;
}

bool RunnerRegistry::noteBootPending(const std::string& vmID, bool pending) {
    const fs::path file = runnersFolder() / (upper(vmID) + ".json");
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return false;
    RunnerRecord record = decodeJSON<RunnerRecord>(*bytes);
    if (record.pid != ::getpid() || record.bootPending.value_or(false) == pending) return false;
    record.bootPending = pending ? std::optional<bool>(true) : std::nullopt;
    platform::replaceFileAtomically(file, encodeJSON(record, JSONStyle::pretty));
    return true;
}

void RunnerRegistry::unregisterRunner(const std::string& vmID) {
    const fs::path record = runnersFolder() / (upper(vmID) + ".json");
    std::optional<platform::LockFile> lock;
    try {
        lock.emplace(lockRegistration());
    } catch (const std::exception&) {
        // Our files still go: the record's pid below keeps a next runner's.
    }
    // Only the owner's pid is read back; any other content means the file is
    // ours to clean up (a damaged record names nobody).
    if (const auto bytes = platform::tryReadFile(record)) {
        try {
            const Json json = parseJSON(*bytes);
            if (json.is_object()) {
                const auto it = json.find("pid");
                if (it != json.end() && it->is_number_integer() && it->get<long long>() != ::getpid()) return;
            }
        } catch (const std::exception&) {
        }
    }
    // The record goes last: the service takes its absence as this runner
    // gone and may start the VM's next runner at once (a warm move's resume),
    // whose sockets have these same paths. Removed after the record, a
    // socket a next runner had bound meanwhile went with ours, and the
    // service never reached that runner.
    std::error_code ignored;
    fs::remove(controlSocketPath(vmID), ignored);
    fs::remove(runnersFolder() / (upper(vmID) + ".sock"), ignored);
    fs::remove(record, ignored);
}

fs::path startFailureFolder() { return platform::corvaneSupportDirectory() / "logs"; }

void removeRunSocketLeftovers(const std::string& vmID, const fs::path& folder, RunSocketLeftovers when) {
    if (!UUID::parse(vmID)) return;
    const std::string id = lower(vmID);
    std::error_code ignored;
    fs::remove(folder / (id + ".tty"), ignored);
    // The endpoints are the machine's sockets in a folder of the VM's own;
    // a link there is removed, never followed.
    if (when == RunSocketLeftovers::atEnd) fs::remove_all(folder / "vsock" / id, ignored);
}

void writeStartFailure(const std::string& message, const std::string& vmID, const fs::path& folder) {
    try {
        RunnerStartFailureRecord record;
        record.at = Date::now();
        record.message = message;
        const std::string bytes = encodeJSON(record);
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        platform::writeFileAtomically(folder / (upper(vmID) + "-start-error.json"), bytes);
    } catch (const std::exception&) {
        // The failure still reaches standard error and the runner log.
    }
}

BundleLockHeld::BundleLockHeld(std::optional<std::int32_t> holder)
    : std::runtime_error("The VM bundle is locked by another runner."), pid(holder) {}

std::optional<std::int32_t> parseLockHolder(const std::string& text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    if (begin == end) return std::nullopt;
    std::size_t digits = begin;
    bool negative = false;
    if (text[digits] == '+' || text[digits] == '-') {
        negative = text[digits] == '-';
        ++digits;
    }
    if (digits == end) return std::nullopt;
    std::int64_t value = 0;
    const auto [next, error] = std::from_chars(text.data() + digits, text.data() + end, value);
    if (error != std::errc() || next != text.data() + end) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<int> acquireBundleLock(const fs::path& bundle) {
    const fs::path path = bundle / ".runner.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Written over the last holder's pid, then cut to length only when
        // that was longer: emptying a file that holds data frees its block
        // through the file system's journal, which a start waited on for
        // milliseconds while other programs wrote. A reader that comes
        // between the two calls reads no holder, as it did before.
        const std::string text = std::to_string(::getpid()) + "\n";
        struct stat before {};
        const bool known = ::fstat(fd, &before) == 0;
        if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
            (!known || before.st_size > static_cast<off_t>(text.size())))
            (void)!::ftruncate(fd, static_cast<off_t>(text.size()));
        return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        const auto bytes = platform::tryReadFile(path, 4096);
        throw BundleLockHeld(bytes ? parseLockHolder(*bytes) : std::nullopt);
    }
    return std::nullopt;
}

}  // namespace corvane::runner
