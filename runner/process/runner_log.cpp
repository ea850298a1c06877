/*
 * Turns runtime log lines into text and writes them to a descriptor, with a copy to the system log
 * unless that is standard error already. The installed sink goes through writeRunnerLogLine to
 * appendLine, which formats first and then, under one lock, lets applyCap make room before the
 * write. That lock guards the byte count and the flags behind the cap.
 */
#include "runner/process/runner_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/system_log.h"

namespace corvane::runner {

std::string formatRunnerLogLine(Date at, std::string_view level, std::string_view category, std::string_view message) {
    std::string line = formatISO8601Fractional(at);
    line += " [";
    line += level;
    line += "] [";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

namespace {
// Loops because write may take only part of the bytes or be interrupted; any other error drops the
// rest without telling the caller.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

// Needs lock_ held, and sends the notice through writeAll because appendLine would lock again.
void RunnerLogFile::applyCap(std::uint64_t lineBytes) {
    if (!examined_) {
        examined_ = true;
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            capped_ = true;
            count_ = static_cast<std::uint64_t>(info.st_size);
        }
    }
    if (!capped_) return;
    count_ += lineBytes;
    if (count_ <= kRunnerLogCapBytes) return;
    // Emptying leaves the file offset where it was, so without the seek a descriptor not in append
    // mode would leave a gap of zeros.
    if (::ftruncate(fd_, 0) != 0) return;  // the next line tries again
    ::lseek(fd_, 0, SEEK_SET);
    const std::string notice =
        formatRunnerLogLine(Date::now(), "NOTICE", "Log", "This log passed 64 MB and was emptied.");
    writeAll(fd_, notice);
    // Counts the pending line too, since appendLine writes it next.
    count_ = notice.size() + lineBytes;
}

void RunnerLogFile::appendLine(std::string_view level, std::string_view category, std::string_view message) {
    const std::string line = formatRunnerLogLine(Date::now(), level, category, message);
    std::lock_guard guard(lock_);
    applyCap(line.size());
    writeAll(fd_, line);
}

namespace {
// The system log gets warn as error; the file keeps the two names apart.
platform::LogLevel systemLevel(runtime::LogLevel level) {
    switch (level) {
    case runtime::LogLevel::info: return platform::LogLevel::info;
    case runtime::LogLevel::notice: return platform::LogLevel::notice;
    case runtime::LogLevel::warn: return platform::LogLevel::error;
    case runtime::LogLevel::error: return platform::LogLevel::error;
    }
    return platform::LogLevel::info;
}
}  // namespace

void writeRunnerLogLine(RunnerLogFile& file, const runtime::LogLine& line) {
    if (!platform::systemLogIsStandardError())
        platform::systemLog("com.halvorn.Corvane", line.category, systemLevel(line.level), line.text);
    file.appendLine(runtime::logLevelName(line.level), line.category, line.text);
}

void installRunnerLog() {
    static RunnerLogFile* file = new RunnerLogFile(STDERR_FILENO);  // lives as long as the process
    runtime::setRuntimeLogSink([](const runtime::LogLine& line) { writeRunnerLogLine(*file, line); });
}

}  // namespace corvane::runner
