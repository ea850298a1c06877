/*
 * Creates the lock file's folder, then takes the lock in the constructor, passing an open or lock
 * error to the caller's callback as a stage and an errno.
 */
#include "platform/foundation/shared_file_lock.h"

#include <system_error>

#include "platform/foundation/files.h"

namespace corvane::platform {

namespace fs = std::filesystem;

SharedFileLock::SharedFileLock(const fs::path& file, const Failure& fail)
    : lockPath_(lockFilePath(file)) {
    const fs::path folder = lockPath_.parent_path();
    // A bare file name has an empty parent, which leaves nothing to create.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw FileError::fromErrno(ec.value(), folder, "create the folder");
    }
    try {
        lock_.emplace(lockPath_);
    } catch (const LockFileError& error) {
        fail(error.stage() == LockFileError::Stage::open ? Stage::open : Stage::acquire,
             static_cast<int>(error.code()));
        // Reached only if `fail` returns; rethrowing keeps an object without a held lock from ever
        // existing.
        throw;
    }
}

}  // namespace corvane::platform
