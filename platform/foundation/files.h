// File operations every component shares: whole-file reads with a size cap,
// atomic replacement, and the attributes the models record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/date.h"

namespace corvane::platform {

// A file-system failure with the system's own text; `code` is the errno.
class FileError : public std::runtime_error {
public:
    enum class Kind { notFound, permissionDenied, tooLarge, other };
    FileError(Kind kind, int code, std::filesystem::path path, const std::string& message);

    Kind kind() const { return kind_; }
    int code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }
    bool isNotFound() const { return kind_ == Kind::notFound; }

    static FileError fromErrno(int code, const std::filesystem::path& path, std::string_view action);

private:
    Kind kind_;
    int code_;
    std::filesystem::path path_;
};

// Default cap of readFile: no document the system reads is anywhere near it.
inline constexpr std::uint64_t kDefaultMaxReadBytes = 256ull * 1024 * 1024;

// Reads a whole file; throws FileError (notFound, tooLarge, ...).
std::string readFile(const std::filesystem::path& path,
                     std::uint64_t maxBytes = kDefaultMaxReadBytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so a reader sees the old or the new file whole and
// never a part. The file gets `mode` (subject to umask when created).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode = 0644);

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

}  // namespace corvane::platform
