/*
 * Reads whole files through one descriptor and replaces files by way of a temporary neighbour.
 * Both readers share the loop that enforces the size cap and differ in how they report failure:
 * one throws, the other answers none. Both writers share one sequence of create, write, close and
 * rename, and the durable one adds a flush before and after the rename. A failed system call in
 * these paths becomes a FileError built from errno, which has to be captured before another call
 * overwrites it.
 */
#include "platform/foundation/files.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/uuid.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace fs = std::filesystem;

FileError::FileError(Kind kind, int code, fs::path path, std::string description,
                     std::string recoverySuggestion)
    : Error(std::string(kPOSIXErrorDomain), code, std::move(description),
            Details{std::strerror(code), std::move(recoverySuggestion), {}}),
      kind_(kind),
      path_(std::move(path)) {}

FileError FileError::fromErrno(int code, const fs::path& path, std::string_view action) {
    // ENOTDIR counts as not found, because a path that leads through a plain file names nothing. A
    // code outside the two groups keeps the kind other and gets the general advice.
    Kind kind = Kind::other;
    if (code == ENOENT || code == ENOTDIR) kind = Kind::notFound;
    else if (code == EACCES || code == EPERM) kind = Kind::permissionDenied;
    std::string advice;
    switch (kind) {
    case Kind::notFound: advice = "Check that the file exists and try again."; break;
    case Kind::permissionDenied: advice = "Check the file's permissions and try again."; break;
    default: advice = "Try again, and check the disk if it keeps failing."; break;
    }
    return FileError(kind, code, path,
                     fmt::format("Couldn't {} \"{}\": {}.", action, path.string(), std::strerror(code)),
                     std::move(advice));
}

namespace {

// The rest of a read once the file is open.
std::string readOpenFile(const UniqueFd& file, const fs::path& path, std::uint64_t maxBytes) {
    struct stat info {};
    // Asks the open descriptor and not the path, so the checks concern the very file being read
    // even if the path is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) throw FileError::fromErrno(errno, path, "read");
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) throw FileError::fromErrno(EISDIR, path, "read");
    // Checked before the string is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes)
        throw FileError(FileError::Kind::tooLarge, EFBIG, path,
                        fmt::format("\"{}\" is {} bytes, more than the {} bytes this file may hold.",
                                    path.string(), info.st_size, maxBytes),
                        "Remove or replace the file and try again.");
    // Read straight into the string at the size the file has, one read for
    // a whole regular file (a large picture took a hundred reads through a
    // buffer), then in pieces for whatever more there is.
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    // Counts the bytes really read. Suppose fstat said 10 and the file has grown to 15: the first
    // read fills 10 in place, the next one brings 5 through the buffer, `done` becomes 15, and a
    // read of 0 ends the loop.
    std::size_t done = 0;
    char buffer[65536];
    for (;;) {
        const bool inPlace = done < bytes.size();
        const ssize_t n = inPlace ? ::read(file.get(), bytes.data() + done, bytes.size() - done)
                                  : ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived; nothing is lost by asking
            // again.
            if (errno == EINTR) continue;
            throw FileError::fromErrno(errno, path, "read");
        }
        if (n == 0) break;
        if (inPlace) {
            done += static_cast<std::size_t>(n);
        } else {
            bytes.append(buffer, static_cast<std::size_t>(n));
            done = bytes.size();
        }
        // The file may grow while we read it; the cap holds for what we keep.
        if (bytes.size() > maxBytes)
            throw FileError(FileError::Kind::tooLarge, EFBIG, path,
                            fmt::format("\"{}\" is larger than the {} bytes this file may hold.",
                                        path.string(), maxBytes),
                            "Remove or replace the file and try again.");
    }
    // Cuts the zero bytes left at the end when the file shrank after fstat.
    bytes.resize(done);
    return bytes;
}

}  // namespace

std::string readFile(const fs::path& path, std::uint64_t maxBytes) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw FileError::fromErrno(errno, path, "read");
    return readOpenFile(file, path, maxBytes);
}

void syncDirectory(const fs::path& directory) {
    const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder's descriptor is what makes its entries durable; the file's own fsync does
    // not cover its name.
    if (dir) ::fsync(dir.get());
}

std::optional<std::string> tryReadFile(const fs::path& path, std::uint64_t maxBytes) {
    // A file that isn't there is the common answer: no error is made for it.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    try {
        // Only FileError turns into none. Other exceptions, such as running out of memory, still
        // reach the caller.
        return readOpenFile(file, path, maxBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

fs::path temporaryPathBeside(const fs::path& path) {
    // A bare name such as "a.json" has no parent, so the temporary goes to the current folder,
    // where the rename will also happen.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Appended piece by piece: GCC 12 at -O3 misreads `"." + std::string&&`
    // (an insert at the front) as a copy of unbounded size.
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-";
    name += UUID::random().lowercaseString();
    return directory / name;
}

namespace {

void replaceFile(const fs::path& path, std::string_view bytes, unsigned mode, bool flush) {
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temporary = temporaryPathBeside(path);
    // O_EXCL makes the open fail if the name is taken, so an existing file or link is never
    // written through.
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!file) throw FileError::fromErrno(errno, path, "write");
    // Takes the code by value because unlink may overwrite errno. The error names the destination,
    // as the caller never sees the temporary's name.
    const auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return FileError::fromErrno(code, path, "write");
    };
    // Replacing an existing file keeps its permissions.
    if (struct stat existing {}; ::stat(path.c_str(), &existing) == 0)
        ::fchmod(file.get(), existing.st_mode & 07777);
    std::size_t written = 0;
    // write may accept fewer bytes than offered, so the loop goes on from where it stopped. Empty
    // input skips it and leaves an empty file.
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Must come before the rename; otherwise a crash could leave the new name on data that never
    // reached the disk.
    if (flush && ::fsync(file.get()) != 0) throw fail(errno);
    // Some file systems report a failed write only at close, so it is checked while the old file
    // is still in place.
    if (file.close() != 0) throw fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw fail(errno);
    // Follows the rename because the changed folder entry is what has to be flushed.
    if (flush) syncDirectory(directory);
}

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    replaceFile(path, bytes, mode, true);
}

void replaceFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    replaceFile(path, bytes, mode, false);
}

std::optional<FileAttributes> fileAttributes(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    FileAttributes attributes;
    attributes.size = static_cast<std::uint64_t>(info.st_size);
    attributes.modificationSeconds =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    // Integer arithmetic drops what lies below a millisecond: 1 s and 999,999,999 ns give 1999,
    // not 2000.
    attributes.modificationDate = Date::fromMillisecondsSince1970(
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000);
    attributes.isDirectory = S_ISDIR(info.st_mode);
    attributes.isRegularFile = S_ISREG(info.st_mode);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    attributes.mode = info.st_mode & 07777;
    return attributes;
}

fs::path standardizedPath(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    // Works on the text alone, so "/a/link/.." becomes "/a" wherever the link leads, and the path
    // need not exist.
    fs::path normal = absolute.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the link itself and not its target, which is why a dangling link
    // counts as present.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace corvane::platform
