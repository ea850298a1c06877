/*
 * Takes the lock that belongs to a file, creating its folder first, and reports lock failures
 * through the caller's handler.
 */
#include "models/networks/shared_file_lock.h"

#include <system_error>

#include "platform/foundation/files.h"

namespace corvane {

namespace fs = std::filesystem;

SharedFileLock::SharedFileLock(const fs::path& file, const Failure& fail)
    : lockPath_(platform::lockFilePath(file)) {
    const fs::path folder = lockPath_.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw platform::FileError::fromErrno(ec.value(), folder, "create the folder");
    }
    try {
        lock_.emplace(lockPath_);
    } catch (const platform::LockFileError& error) {
        fail(error.stage() == platform::LockFileError::Stage::open ? Stage::open : Stage::acquire,
             error.code());
        // Reached when `fail` returns instead of throwing: the constructor still fails, so no
        // object exists without its lock.
        throw;
    }
}

}  // namespace corvane
