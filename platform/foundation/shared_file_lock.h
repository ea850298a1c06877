// The exclusive lock that every read-modify-write of a file shared between
// processes (networks.json, locations.json) holds from its read to its
// write. Readers take no lock: every write replaces the file atomically.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/foundation/lock_file.h"

namespace corvane::platform {

class SharedFileLock {
public:
    enum class Stage { open, acquire };
    // Turns a lock failure into the component's own error; must throw.
    using Failure = std::function<void(Stage stage, int systemErrorNumber)>;

    // Creates the lock file's folder with any missing parents (a failure
    // there throws FileError), opens "<file>.lock" for reading and writing,
    // creating it with mode 0600, and waits for an exclusive flock on it as
    // long as it takes. Open and lock failures go to `fail`.
    //
    // The flock belongs to the open file, so a second lock of the same file
    // on the same thread would wait for ever. That case is refused instead:
    // `fail` gets Stage::acquire with EDEADLK. (A lock taken on another
    // thread of this process is waited for, like one of another process.)
    SharedFileLock(const std::filesystem::path& file, const Failure& fail);
    SharedFileLock(const SharedFileLock&) = delete;
    SharedFileLock& operator=(const SharedFileLock&) = delete;

private:
    std::filesystem::path lockPath_;
    std::optional<LockFile> lock_;
};

}  // namespace corvane::platform
