/*
 * Takes exclusive flock locks and keeps a process-wide list of which thread took which path. The
 * blocking constructor asks that list first, then opens, locks and registers; tryLock leaves the
 * decision to flock and registers only on success. A move carries path and holder along, so the
 * destructor still finds the entry to remove.
 */
#include "platform/foundation/lock_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <utility>
#include <vector>

namespace corvane::platform {

LockFileError::LockFileError(Stage stage, int code, const std::filesystem::path& path)
    : FileError(FileError::fromErrno(code, path, stage == Stage::open ? "open the lock file" : "lock")),
      stage_(stage) {}

namespace {

// The lock files held in this process, each with the thread that took it.
// Kept for the whole process rather than per thread, so that a lock released
// on another thread than the one that took it is forgotten by its taker.
struct HeldLock {
    std::filesystem::path path;
    std::thread::id holder;
    friend bool operator==(const HeldLock&, const HeldLock&) = default;
};

std::mutex gHeldMutex;
std::vector<HeldLock> gHeld;

bool heldByThisThread(const std::filesystem::path& path) {
    const HeldLock wanted{path, std::this_thread::get_id()};
    std::lock_guard lock(gHeldMutex);
    return std::find(gHeld.begin(), gHeld.end(), wanted) != gHeld.end();
}

void forget(const HeldLock& held) {
    std::lock_guard lock(gHeldMutex);
    if (auto it = std::find(gHeld.begin(), gHeld.end(), held); it != gHeld.end()) gHeld.erase(it);
}

UniqueFd openLockFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) throw LockFileError(LockFileError::Stage::open, errno, path);
    return fd;
}

}  // namespace

void LockFile::markHeld() {
    holder_ = std::this_thread::get_id();
    std::lock_guard lock(gHeldMutex);
    gHeld.push_back(HeldLock{path_, holder_});
}

LockFile::LockFile(const std::filesystem::path& path) : path_(path) {
    // Has to come before the flock below, which would wait for a lock this same thread holds and
    // never return.
    if (heldByThisThread(path)) throw LockFileError(LockFileError::Stage::lock, EDEADLK, path);
    fd_ = openLockFile(path);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, since closing the file may change errno.
        const int code = errno;
        fd_.reset();
        throw LockFileError(LockFileError::Stage::lock, code, path);
    }
    markHeld();
}

LockFile::~LockFile() {
    // A lock that was moved from has no file left, and must not remove the entry that now belongs
    // to its new owner.
    if (!fd_) return;
    // Forgotten before the close. In the other order, with the release on another thread, the
    // taker could find the lock free and still be refused with EDEADLK because of the stale entry.
    forget(HeldLock{path_, holder_});
    fd_.reset();  // closing the file releases the lock
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), holder_(other.holder_) {}

std::unique_ptr<LockFile> LockFile::tryLock(const std::filesystem::path& path) {
    UniqueFd fd = openLockFile(path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        // Also the answer when this very thread holds the path, since gHeld isn't asked here.
        if (code == EWOULDBLOCK) return nullptr;
        throw LockFileError(LockFileError::Stage::lock, code, path);
    }
    std::unique_ptr<LockFile> lock(new LockFile());
    lock->path_ = path;
    lock->fd_ = std::move(fd);
    lock->markHeld();
    return lock;
}

std::filesystem::path lockFilePath(const std::filesystem::path& file) {
    // Appends rather than replacing the extension: "disk.img" gives "disk.img.lock", so it doesn't
    // share a lock with "disk.json".
    return std::filesystem::path(file.string() + ".lock");
}

}  // namespace corvane::platform
