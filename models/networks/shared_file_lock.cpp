#include "models/networks/shared_file_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/foundation/files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {
// The lock files this thread holds, to refuse a nested lock that could only
// deadlock.
thread_local std::vector<fs::path> tHeldLocks;
}  // namespace

SharedFileLock::SharedFileLock(const fs::path& file, const Failure& fail)
    : lockPath_(platform::lockFilePath(file)) {
    const fs::path folder = lockPath_.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw platform::FileError::fromErrno(ec.value(), folder, "create the folder");
    }

    if (std::find(tHeldLocks.begin(), tHeldLocks.end(), lockPath_) != tHeldLocks.end()) {
        fail(Stage::acquire, EDEADLK);
        throw std::logic_error("lock failure handler returned");
    }

    // Opened here for reading and writing so that an unusable lock file is
    // reported as an open failure; the lock itself is held through LockFile.
    const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(Stage::open, errno);
        throw std::logic_error("lock failure handler returned");
    }
    ::close(fd);

    try {
        lock_.emplace(lockPath_);
    } catch (const platform::FileError& error) {
        fail(Stage::acquire, error.code());
        throw;
    }
    tHeldLocks.push_back(lockPath_);
}

SharedFileLock::~SharedFileLock() {
    if (!lock_) return;
    if (auto it = std::find(tHeldLocks.begin(), tHeldLocks.end(), lockPath_); it != tHeldLocks.end())
        tHeldLocks.erase(it);
    lock_.reset();
}

}  // namespace corvane
