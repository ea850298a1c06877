#include "platform/foundation/file_copy.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// The test hook's budget: bytes the copies may still write (none: no limit).
std::mutex gBudgetMutex;
std::optional<std::uint64_t> gBudget;
std::atomic<std::uint64_t> gBytesWritten{0};
std::atomic<bool> gMovesCrossVolume{false};

bool budgetSet() {
    std::lock_guard lock(gBudgetMutex);
    return gBudget.has_value();
}

// How many of `wanted` bytes a copy may write now; 0 means the hook's
// volume is full.
std::uint64_t grant(std::uint64_t wanted) {
    std::lock_guard lock(gBudgetMutex);
    if (!gBudget) return wanted;
    const std::uint64_t granted = std::min(wanted, *gBudget);
    *gBudget -= granted;
    return granted;
}

// Gives back what was granted but not written.
void refund(std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(gBudgetMutex);
    if (gBudget) *gBudget += bytes;
}

[[noreturn]] void fail(int code, const fs::path& path, std::string_view action) {
    throw FileError::fromErrno(code, path, action);
}

bool pathTaken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Removes a partial copy. Folders copied whole already carry their
// original's mode, which may forbid removing their entries: those get write
// access back first.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored))) {
        ::chmod(path.c_str(), 0700);
        for (fs::recursive_directory_iterator it(path, ignored), end; !ignored && it != end;
             it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
        }
    }
    fs::remove_all(path, ignored);
}

void setTimes(const fs::path& path, const struct stat& info) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies the data extents of `source` into `target` (both open, the target
// empty): holes are skipped and the size set at the end, so they stay holes.
void copyExtents(int source, int target, off_t size, const fs::path& from, const fs::path& to) {
    off_t offset = 0;
    while (offset < size) {
        off_t data = ::lseek(source, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole remains
            data = offset;              // no extent map here: copy the rest whole
        }
        off_t hole = ::lseek(source, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        loff_t in = data;
        loff_t out = data;
        while (in < hole) {
            const std::uint64_t wanted = static_cast<std::uint64_t>(hole - in);
            const std::uint64_t allowed = grant(std::min<std::uint64_t>(wanted, 1u << 30));
            if (allowed == 0) fail(ENOSPC, to, "copy to");
            const ssize_t copied =
                ::copy_file_range(source, &in, target, &out, static_cast<size_t>(allowed), 0);
            if (copied < 0) {
                const int code = errno;
                refund(allowed);
                if (code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS) {
                    // Kernels that refuse this pair of files: read and write.
                    std::vector<char> buffer(1 << 20);
                    const size_t chunk = static_cast<size_t>(
                        std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(hole - in)));
                    const std::uint64_t granted = grant(chunk);
                    if (granted == 0) fail(ENOSPC, to, "copy to");
                    const ssize_t got = ::pread(source, buffer.data(), granted, in);
                    if (got < 0) {
                        const int readCode = errno;
                        refund(granted);
                        fail(readCode, from, "read");
                    }
                    if (got == 0) {
                        refund(granted);
                        break;
                    }
                    refund(granted - static_cast<std::uint64_t>(got));
                    ssize_t done = 0;
                    while (done < got) {
                        const ssize_t put = ::pwrite(target, buffer.data() + done,
                                                     static_cast<size_t>(got - done), out + done);
                        if (put < 0) fail(errno, to, "write");
                        done += put;
                    }
                    gBytesWritten += static_cast<std::uint64_t>(got);
                    in += got;
                    out += got;
                    continue;
                }
                fail(code, code == ENOSPC || code == EDQUOT || code == EFBIG ? to : from, "copy");
            }
            refund(allowed - static_cast<std::uint64_t>(copied));
            gBytesWritten += static_cast<std::uint64_t>(copied);
            if (copied == 0) {
                hole = in;  // the file shrank while we copied
                break;
            }
        }
        offset = hole;
    }
    if (::ftruncate(target, size) != 0) fail(errno, to, "copy to");
}

void copyRegularFile(const fs::path& from, const fs::path& to) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) fail(errno, from, "open");
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) fail(errno, from, "read");
    if (!S_ISREG(info.st_mode)) fail(EINVAL, from, "copy");
    UniqueFd target(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (info.st_mode & 07777) | 0200));
    if (!target) fail(errno, to, "create");
    try {
        const bool cloned = !budgetSet() && ::ioctl(target.get(), FICLONE, source.get()) == 0;
        if (!cloned) copyExtents(source.get(), target.get(), info.st_size, from, to);
        // The mode asked for at creation passed through the umask; the copy
        // has the original's.
        if (::fchmod(target.get(), info.st_mode & 07777) != 0) fail(errno, to, "copy to");
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(target.get(), times);
        if (target.close() != 0) fail(errno, to, "write");
    } catch (...) {
        target.reset();
        ::unlink(to.c_str());
        throw;
    }
}

// Copies `from` to `to`; `created` turns true once `to` is ours, so that a
// failure removes only what this copy made.
void copyTree(const fs::path& from, const fs::path& to, bool& created) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) fail(errno, from, "copy");
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(from, error);
        if (error) fail(error.value(), from, "read");
        if (::symlink(target.c_str(), to.c_str()) != 0) fail(errno, to, "create");
        created = true;
        setTimes(to, info);
    } else if (S_ISDIR(info.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) fail(errno, to, "create the folder");
        created = true;
        std::error_code error;
        fs::directory_iterator entries(from, error);
        if (error) fail(error.value(), from, "list");
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error) fail(error.value(), from, "list");
            bool inner = false;
            copyTree(it->path(), to / it->path().filename(), inner);
        }
        if (error) fail(error.value(), from, "list");
        if (::chmod(to.c_str(), info.st_mode & 07777) != 0) fail(errno, to, "copy to");
        setTimes(to, info);  // last: the entries made above changed its time
    } else if (S_ISREG(info.st_mode)) {
        copyRegularFile(from, to);  // removes its own partial file
    } else {
        fail(ENOTSUP, from, "copy");  // sockets, pipes and devices aren't copied
    }
}

// Whether `inner` lies inside the folder `outer` (or is it), links resolved
// as far as the paths exist.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner, error), error);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer, error), error);
    if (error) return false;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace

void copyItem(const fs::path& from, const fs::path& to) {
    if (pathTaken(to)) fail(EEXIST, to, "copy onto");
    // A folder copied into itself would copy its own copy until the volume is full.
    if (fs::is_directory(fs::symlink_status(from)) && isWithin(to, from)) fail(EINVAL, to, "copy a folder into");
    bool created = false;
    try {
        copyTree(from, to, created);
    } catch (...) {
        // Something that appeared at `to` meanwhile isn't ours to remove.
        if (created) removeQuietly(to);
        throw;
    }
}

void copyFile(const fs::path& from, const fs::path& to) {
    if (pathTaken(to)) fail(EEXIST, to, "copy onto");
    copyRegularFile(from, to);
}

void moveItem(const fs::path& from, const fs::path& to) {
    const int code = gMovesCrossVolume ? (pathTaken(to) ? EEXIST : EXDEV) : renameExclusive(from, to);
    if (code == 0) return;
    if (code != EXDEV) fail(code, code == EEXIST ? to : from, "move");
    copyItem(from, to);
    std::error_code error;
    fs::remove_all(from, error);
    if (error) fail(error.value(), from, "remove the moved original");
}

std::uint64_t allocatedSize(const fs::path& item) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return 0;
    if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_blocks) * 512;
    std::uint64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator items(item, fs::directory_options::skip_permission_denied,
                                           error);
    if (error) return 0;
    for (auto it = items; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (::lstat(it->path().c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            total += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return total;
}

std::optional<std::uint64_t> privateFileSize(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return privateFileSize(fd.get());
}

std::optional<std::uint64_t> privateFileSize(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    constexpr std::size_t kBatch = 256;
    std::vector<char> storage(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
    std::uint64_t total = 0;
    std::uint64_t start = 0;
    for (;;) {
        std::fill(storage.begin(), storage.end(), 0);
        auto* map = reinterpret_cast<struct fiemap*>(storage.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        // No FIEMAP_FLAG_SYNC: extents still waiting for write-back are
        // reported too, and a listing mustn't force a disk's data out.
        map->fm_flags = 0;
        map->fm_extent_count = kBatch;
        if (::ioctl(descriptor, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if (!(extent.fe_flags & FIEMAP_EXTENT_SHARED)) total += extent.fe_length;
            start = extent.fe_logical + extent.fe_length;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last || map->fm_mapped_extents < kBatch) break;
    }
    return total;
}

std::optional<std::uint64_t> privateSize(const fs::path& item) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode)) {
        if (S_ISLNK(info.st_mode)) return 0;
        return privateFileSize(item);
    }
    std::uint64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator items(item, error);
    if (error) return std::nullopt;
    for (auto it = items; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        if (::lstat(it->path().c_str(), &info) != 0) return std::nullopt;
        if (!S_ISREG(info.st_mode)) continue;
        const std::optional<std::uint64_t> size = privateFileSize(it->path());
        if (!size) return std::nullopt;
        total += *size;
    }
    return total;
}

namespace file_copy_testing {

void failCopiesAfterBytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(gBudgetMutex);
    gBudget = bytes;
}

void setMovesCrossVolume(bool crossVolume) { gMovesCrossVolume = crossVolume; }

std::uint64_t bytesWritten() { return gBytesWritten.load(); }

}  // namespace file_copy_testing

}  // namespace corvane::platform
