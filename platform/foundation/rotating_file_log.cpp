#include "platform/foundation/rotating_file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/date.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {

RotatingFileLog::RotatingFileLog(std::string fileName) : fileName_(std::move(fileName)) {}

RotatingFileLog::~RotatingFileLog() {
    const std::lock_guard guard(lock_);
    closeHandle();
}

std::filesystem::path RotatingFileLog::fileURL() const {
    return platform::corvaneSupportDirectory() / "logs" / fileName_;
}

void RotatingFileLog::write(std::string_view tag, std::string_view message) {
    std::string line = formatISO8601Fractional(Date::now());
    line.reserve(line.size() + tag.size() + message.size() + 3);
    line += ' ';
    line += tag;
    line += ' ';
    line += message;
    line += '\n';

    const std::lock_guard guard(lock_);
    const int fd = openHandle();
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeHandle();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    bytesWritten_ += done;
    if (bytesWritten_ >= kMaxLogBytes) rotate();
}

int RotatingFileLog::openHandle() {
    // The home folder decides the place; a process whose HOME changed (tests
    // run one after another in fresh ones) writes to the new place. The path
    // is built again only then: a line costs its write and one fstat. A file
    // removed or replaced under the handle (the user cleared the logs, another
    // writer put a new file in its place) has no link left, and is opened
    // anew, so no line goes to a file nobody can read.
    const char* home = std::getenv("HOME");
    const std::string_view currentHome = home ? home : "";
    if (handle_ >= 0 && currentHome == openedHome_) {
        struct stat current {};
        if (::fstat(handle_, &current) == 0 && current.st_nlink > 0) return handle_;
    }
    closeHandle();
    const auto path = fileURL();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return -1;
    }
    bytesWritten_ = static_cast<std::uint64_t>(opened.st_size);
    handle_ = fd;
    openedPath_ = path;
    openedHome_ = currentHome;
    return fd;
}

void RotatingFileLog::closeHandle() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
    bytesWritten_ = 0;
}

void RotatingFileLog::rotate() {
    const auto path = openedPath_;
    closeHandle();
    auto rotated = path;
    rotated += ".1";
    std::error_code ignored;
    std::filesystem::remove(rotated, ignored);
    std::filesystem::rename(path, rotated, ignored);
}

}  // namespace corvane::platform
