/*
 * Ties a run folder to the process that made it through a small text record, and later uses that
 * record to decide whether the folder may go. A start sweeps the parent first, then makes its own
 * folder and writes its boot id, pid and start time there. The sweep narrows the entries by name,
 * then by type and user, then parses the record and compares it with the running system; whatever
 * stays in doubt is kept. Nothing is remembered between calls but what lies on disk.
 */
#include "platform/vz/qemu_run_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/system_log.h"

namespace corvane::vz {
namespace fs = std::filesystem;

namespace {

// The kernel's id of this boot; empty when it can't be read.
std::string bootID()
{
    // The trailing newline has to go: written into a record it would leave a blank line, which
    // readOwner refuses, and the folder would never be swept.
    std::string text = platform::tryReadFile("/proc/sys/kernel/random/boot_id", 64).value_or("");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

bool isRunFolderName(std::string_view name)
{
    // The prefix has 13 characters, so a name has exactly 19: "corvane-qemu-Gone2" with its 18 is
    // refused.
    if (name.size() != kRunFolderPrefix.size() + 6 || !name.starts_with(kRunFolderPrefix)) return false;
    for (const char c : name.substr(kRunFolderPrefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

struct Owner {
    std::string boot;
    pid_t pid = 0;
    long long start = 0;
};

// Reads "key value" lines and skips unknown keys. The pid and start must be there; a missing boot
// leaves that field empty, and ownerIsGone then goes by the pid alone.
std::optional<Owner> readOwner(const fs::path& folder)
{
    const auto text = platform::tryReadFile(folder / kRunFolderOwnerFile, 4096);
    if (!text) return std::nullopt;
    Owner owner;
    bool hasPID = false, hasStart = false;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        // A last line without its newline may have lost digits: "start 12" out of "start 1234"
        // would look like another process's start and condemn a live owner's folder.
        if (end == std::string::npos) return std::nullopt;  // cut short
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const std::string value(line.substr(space + 1));
        char* rest = nullptr;
        // strtol and strtoll set errno on overflow but don't clear it on success, so an older
        // value would fail a good number.
        errno = 0;
        if (key == "boot") {
            owner.boot = value;
        } else if (key == "pid") {
            const long pid = std::strtol(value.c_str(), &rest, 10);
            if (errno != 0 || value.empty() || *rest != '\0' || pid <= 0) return std::nullopt;
            owner.pid = static_cast<pid_t>(pid);
            hasPID = true;
        } else if (key == "start") {
            owner.start = std::strtoll(value.c_str(), &rest, 10);
            // The empty test matters here: strtoll turns "" into 0 with nothing left over, which
            // would pass as a start.
            if (errno != 0 || value.empty() || *rest != '\0' || owner.start < 0) return std::nullopt;
            hasStart = true;
        }
    }
    if (!hasPID || !hasStart) return std::nullopt;
    return owner;
}

// Only what proves it: another boot, no such process, or a process of that
// pid that started at another time.
bool ownerIsGone(const Owner& owner, const std::string& boot)
{
    if (!boot.empty() && !owner.boot.empty() && owner.boot != boot) return true;
    struct stat info {};
    const std::string proc = "/proc/" + std::to_string(owner.pid);
    // Only ENOENT says that there is no such process; another failure proves nothing and keeps the
    // folder.
    if (::stat(proc.c_str(), &info) != 0) return errno == ENOENT;
    const auto start = platform::processStartTicks(owner.pid);
    // With a recorded start of 5000, a process of that pid started at 9000 is a later one.
    return start && *start != owner.start;
}

}  // namespace

fs::path runFoldersParent()
{
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return fs::path(tmp && *tmp ? tmp : "/tmp");
}

std::size_t sweepAbandonedQEMURunFolders(const fs::path& parent)
{
    const std::string boot = bootID();
    std::size_t removed = 0;
    std::error_code error;
    // The error_code forms keep a missing or unreadable parent from throwing: the loop ends and
    // the count so far is returned.
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        if (!isRunFolderName(folder.filename().string())) continue;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        const auto owner = readOwner(folder);
        if (!owner || !ownerIsGone(*owner, boot)) continue;
        std::error_code ignored;
        // A folder that can't be removed wholly is neither counted nor logged, and the sweep goes
        // on to the next.
        fs::remove_all(folder, ignored);
        if (!ignored) {
            ++removed;
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::info,
                                fmt::format("Removed the run folder {}, left by process {}, which is gone.", folder.string(), owner->pid));
        }
    }
    return removed;
}

fs::path makeQEMURunFolder()
{
    const fs::path parent = runFoldersParent();
    sweepAbandonedQEMURunFolders(parent);
    std::string pattern = (parent / kRunFolderPrefix).string() + "XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so `pattern` is the folder's real
    // path afterwards.
    if (!::mkdtemp(pattern.data())) throw platform::FileError::fromErrno(errno, pattern, "create");
    const fs::path folder = pattern;
    // Without its record the folder still serves; it is only never swept.
    if (const auto start = platform::processStartTicks(::getpid())) {
        try {
            platform::replaceFileAtomically(folder / kRunFolderOwnerFile,
                                            fmt::format("boot {}\npid {}\nstart {}\n", bootID(), ::getpid(), *start), 0600);
        } catch (const std::exception&) {
        }
    }
    return folder;
}

}  // namespace corvane::vz
