// File operations every component shares: whole-file reads with a size cap,
// atomic replacement, and the attributes the models record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/date.h"
#include "platform/foundation/error.h"

namespace corvane::platform {

// A file-system failure: an error of the POSIX domain whose code is the
// errno value, with the system's own text as failure reason, naming the file.
class FileError : public Error {
public:
    enum class Kind { notFound, permissionDenied, tooLarge, other };
    FileError(Kind kind, int code, std::filesystem::path path, std::string description,
              std::string recoverySuggestion);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    bool isNotFound() const { return kind_ == Kind::notFound; }

    // "Couldn't <action> "<path>": <system text>." with a suggestion fitting
    // the kind of failure.
    static FileError fromErrno(int code, const std::filesystem::path& path, std::string_view action);

private:
    Kind kind_;
    std::filesystem::path path_;
};

// Default cap of readFile: no document the system reads is anywhere near it.
inline constexpr std::uint64_t kDefaultMaxReadBytes = 256ull * 1024 * 1024;

// Reads a whole file; throws FileError (notFound, tooLarge, ...).
std::string readFile(const std::filesystem::path& path,
                     std::uint64_t maxBytes = kDefaultMaxReadBytes);

// The same for files whose absence is an expected outcome: none when the
// file is missing, can't be read, is a folder or is larger than `maxBytes`.
std::optional<std::string> tryReadFile(const std::filesystem::path& path,
                                       std::uint64_t maxBytes = kDefaultMaxReadBytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so a reader sees the old or the new file whole and
// never a part. The file gets `mode` (subject to umask when created).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode = 0644);

// The same replacement without the flushes: a reader still sees the old or
// the new file whole, but a crash may leave the old one. For files that only
// describe this boot (the record of a running process, a log emptied before
// a launch), which a crash makes stale anyway; waiting for the disk there
// only delays what the user waits for.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0644);

// A name no other file has, beside `path` and hidden: "." + its name +
// ".tmp-" + a random UUID. Where a file is written before it takes `path`'s
// name, so the rename stays within one file system.
std::filesystem::path temporaryPathBeside(const std::filesystem::path& path);

// Flushes a folder's entries to disk, so that a rename or a new file in it
// survives a crash. Failures are ignored: the data itself is already safe.
void syncDirectory(const std::filesystem::path& directory);

struct FileAttributes {
    std::uint64_t size = 0;
    Date modificationDate;         // to the millisecond
    double modificationSeconds = 0;  // seconds since 1970 with the file system's precision
    bool isDirectory = false;
    bool isRegularFile = false;
    unsigned mode = 0;
};

// Attributes of the file at `path` (following links); none when it doesn't exist.
std::optional<FileAttributes> fileAttributes(const std::filesystem::path& path);

// The "standardized" form of a path as the platform gives it: absolute,
// "." and ".." components resolved lexically, no trailing slash.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// Whether anything, even a dangling link, is at `path` (false when it can't
// be told).
bool itemExists(const std::filesystem::path& path);

}  // namespace corvane::platform
