// Exclusive advisory locks on companion lock files.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

// A lock that could not be had, and at which step.
class LockFileError : public FileError {
public:
    enum class Stage { open, lock };
    LockFileError(Stage stage, int code, const std::filesystem::path& path);
    Stage stage() const { return stage_; }

private:
    Stage stage_;
};

// Holds an exclusive flock on a lock file for its lifetime. The file is
// created with mode 0600 when missing, never written and never removed, so
// every process agrees on the same inode.
//
// flock belongs to the open file, not the process, so a second LockFile on
// the same path on the same thread could only wait for ever: that is refused
// at once with EDEADLK. A lock held by another thread of this process is
// waited for, like one of another process.
//
// A lock counts as the thread's that took it, wherever it is moved: its
// release, on any thread, ends that, so the thread may lock the path again.
class LockFile {
public:
    // Opens the file for reading and writing and blocks until the lock is
    // held. Throws LockFileError when the file can't be opened or locked.
    explicit LockFile(const std::filesystem::path& path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&&) = delete;

    // Takes the lock without waiting; null when another open file holds it.
    static std::unique_ptr<LockFile> tryLock(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

private:
    LockFile() = default;
    void markHeld();

    std::filesystem::path path_;
    UniqueFd fd_;
    std::thread::id holder_;  // the thread that took the lock
};

// "<path>.lock": the companion lock file of a shared file.
std::filesystem::path lockFilePath(const std::filesystem::path& file);

}  // namespace corvane::platform
