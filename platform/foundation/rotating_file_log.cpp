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

RotatingFileLog::~RotatingFileLog() = default;

RotatingFileLog::OpenFile::~OpenFile() {
    if (fd >= 0) ::close(fd);
}

std::filesystem::path RotatingFileLog::fileURL() const {
    return platform::corvaneSupportDirectory() / "logs" / fileName_;
}

void RotatingFileLog::stop() {
    stopped_ = true;
    const std::lock_guard guard(lock_);
    file_.reset();
}

void RotatingFileLog::write(std::string_view tag, std::string_view message) {
    if (stopped_) return;
    std::string line = formatISO8601Fractional(Date::now());
    line.reserve(line.size() + tag.size() + message.size() + 3);
    line += ' ';
    line += tag;
    line += ' ';
    line += message;
    line += '\n';

    std::shared_ptr<OpenFile> file = currentFile();
    if (!file) return;
    // A file removed or replaced under the handle (the user cleared the
    // logs, another writer put a new file in its place) has no link left,
    // and is opened anew, so no line goes to a file nobody can read.
    struct stat status {};
    if (::fstat(file->fd, &status) != 0 || status.st_nlink == 0) {
        dropFile(file);
        file = currentFile();
        if (!file) return;
    }
    // The file is opened for appending: each write lands whole at its end,
    // whichever thread writes at the same time.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(file->fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            dropFile(file);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    if (file->size.fetch_add(done) + done >= kMaxLogBytes) rotate(file);
}

std::shared_ptr<RotatingFileLog::OpenFile> RotatingFileLog::currentFile() {
    // The home folder decides the place; a process whose HOME changed (tests
    // run one after another in fresh ones) writes to the new place. The path
    // is built again only then: a line costs its write and one fstat.
    const char* home = std::getenv("HOME");
    const std::string_view currentHome = home ? home : "";
    const std::lock_guard guard(lock_);
    if (stopped_) return nullptr;
    if (file_ && file_->home == currentHome) return file_;
    file_ = openFile(currentHome);
    return file_;
}

// Under lock_.
std::shared_ptr<RotatingFileLog::OpenFile> RotatingFileLog::openFile(std::string_view home) {
    const auto path = fileURL();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return nullptr;
    file->size = static_cast<std::uint64_t>(opened.st_size);
    file->path = path;
    file->home = std::string(home);
    return file;
}

// The next line opens the file anew, unless another thread did already.
void RotatingFileLog::dropFile(const std::shared_ptr<OpenFile>& file) {
    const std::lock_guard guard(lock_);
    if (file_ == file) file_.reset();
}

void RotatingFileLog::rotate(const std::shared_ptr<OpenFile>& file) {
    const std::lock_guard guard(lock_);
    // Rotated (or replaced) by another thread meanwhile.
    if (file_ != file) return;
    file_.reset();
    auto rotated = file->path;
    rotated += ".1";
    std::error_code ignored;
    std::filesystem::remove(rotated, ignored);
    std::filesystem::rename(file->path, rotated, ignored);
}

}  // namespace corvane::platform
