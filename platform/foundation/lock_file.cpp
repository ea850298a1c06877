#include "platform/foundation/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/foundation/files.h"

namespace corvane::platform {

namespace {
int openLockFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError::fromErrno(errno, path, "open the lock file");
    return fd;
}
}  // namespace

LockFile::LockFile(const std::filesystem::path& path) : path_(path) {
    fd_ = openLockFile(path);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd_);
        fd_ = -1;
        throw FileError::fromErrno(code, path, "lock");
    }
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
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
        throw FileError::fromErrno(code, path, "lock");
    }
    std::unique_ptr<LockFile> lock(new LockFile());
    lock->path_ = path;
    lock->fd_ = fd;
    return lock;
}

std::filesystem::path lockFilePath(const std::filesystem::path& file) {
    return std::filesystem::path(file.string() + ".lock");
}

}  // namespace corvane::platform
