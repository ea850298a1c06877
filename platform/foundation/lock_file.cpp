#include "platform/foundation/lock_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <vector>
#include <sys/file.h>
#include <unistd.h>

#include "platform/foundation/files.h"

namespace corvane::platform {

LockFileError::LockFileError(Stage stage, int code, const std::filesystem::path& path)
    : FileError(FileError::fromErrno(code, path, stage == Stage::open ? "open the lock file" : "lock")),
      stage_(stage) {}

namespace {

// The lock files this thread holds.
thread_local std::vector<std::filesystem::path> tHeld;

int openLockFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw LockFileError(LockFileError::Stage::open, errno, path);
    return fd;
}

void forget(const std::filesystem::path& path) {
    if (auto it = std::find(tHeld.begin(), tHeld.end(), path); it != tHeld.end()) tHeld.erase(it);
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path) : path_(path) {
    if (std::find(tHeld.begin(), tHeld.end(), path) != tHeld.end())
        throw LockFileError(LockFileError::Stage::lock, EDEADLK, path);
    fd_ = openLockFile(path);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd_);
        fd_ = -1;
        throw LockFileError(LockFileError::Stage::lock, code, path);
    }
    tHeld.push_back(path_);
}

LockFile::~LockFile() {
    if (fd_ < 0) return;
    forget(path_);
    ::close(fd_);  // closing the file releases the lock
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

std::unique_ptr<LockFile> LockFile::tryLock(const std::filesystem::path& path) {
    const int fd = openLockFile(path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return nullptr;
        throw LockFileError(LockFileError::Stage::lock, code, path);
    }
    std::unique_ptr<LockFile> lock(new LockFile());
    lock->path_ = path;
    lock->fd_ = fd;
    tHeld.push_back(path);
    return lock;
}

std::filesystem::path lockFilePath(const std::filesystem::path& file) {
    return std::filesystem::path(file.string() + ".lock");
}

}  // namespace corvane::platform
