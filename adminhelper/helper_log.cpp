/*
 * Appends timestamped lines to a size-capped log and runs system tools, turning a failed start
 * into a result instead of an exception. Each log call opens, checks, writes and closes the file
 * under one process-wide lock, so no descriptor is kept between calls. Tool output is repaired to
 * valid UTF-8 before it is stored, then trimmed and joined when a caller wants one text.
 */
#include "adminhelper/helper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/date.h"
#include "base/utf8.h"
#include "platform/foundation/error.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

namespace corvane::adminhelper {

namespace fs = std::filesystem;

fs::path helperLogPath() { return platform::systemPath("/var/log/corvane-adminhelper.log"); }

void helperLog(std::string_view message) {
    std::string line = formatISO8601Plain(Date::now());
    line += ' ';
    line += message;
    line += '\n';
    static std::mutex lock;
    std::lock_guard guard(lock);
    const fs::path path = helperLogPath();
    // Created readable by everyone whatever the umask; an existing file keeps
    // the mode it has.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // O_EXCL makes the first open succeed only when it creates the file, so just a new file gets
    // this mode. A umask of 077 would otherwise leave 0600.
    if (fd >= 0) ::fchmod(fd, 0644);
    else fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    off_t end = ::lseek(fd, 0, SEEK_END);
    // Checked before writing, so the line itself may carry the file past the cap: 524288 bytes
    // still grow, 524289 are emptied. If truncating fails, the offset stays at the end and the
    // line is appended.
    if (end > static_cast<off_t>(kHelperLogCapBytes)) {
        if (::ftruncate(fd, 0) == 0) ::lseek(fd, 0, SEEK_SET);
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}


std::string trimmedLines(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

ProcessResult runProcess(const fs::path& executable, const std::vector<std::string>& arguments) {
    ProcessResult result;
    try {
        const auto run = platform::runProcess(executable, arguments);
        result.status = run.exitStatus;
        result.standardOutput = repairedUTF8(run.standardOutput);
        result.standardError = repairedUTF8(run.standardError);
    } catch (const std::exception& error) {
        // Output may already have been stored when decoding throws, so every field is set again.
        result.status = -1;
        result.standardOutput.clear();
        result.standardError = error.what();
    }
    return result;
}

std::string combinedOutput(const ProcessResult& result) {
    const std::string out = trimmedLines(result.standardOutput);
    const std::string err = trimmedLines(result.standardError);
    if (out.empty()) return err;
    if (err.empty()) return out;
    return out + "\n" + err;
}

}  // namespace corvane::adminhelper
