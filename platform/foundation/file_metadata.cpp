/*
 * Asks the kernel directly for facts about a file and answers a failed query with an empty
 * optional; the attribute write instead hands back the raw result, with errno left for the caller.
 * The volume lookup climbs from the standardized path towards the root until something exists. It
 * also consults a process-wide override folder, which the testing hook sets and one mutex guards.
 */
#include "platform/foundation/file_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/foundation/files.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::string userAttributeName(std::string_view name) { return "user." + std::string(name); }

std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}

std::optional<fs::path>& separateVolumeFolder() {
    static std::optional<fs::path> folder;
    return folder;
}

// Compares whole components, so "/a/bc" does not lie within "/a/b", while a folder lies within
// itself.
bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

}  // namespace

int setExtendedAttribute(const fs::path& file, std::string_view name, std::string_view value) {
    return ::setxattr(file.c_str(), userAttributeName(name).c_str(), value.data(), value.size(), 0);
}

std::optional<std::size_t> extendedAttributeSize(const fs::path& file, std::string_view name) {
    // A null buffer of size 0 asks for the length alone. An empty value therefore gives 0, which
    // differs from none.
    const ssize_t size = ::getxattr(file.c_str(), userAttributeName(name).c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    return static_cast<std::size_t>(size);
}

std::optional<Date> creationDate(const fs::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &info) != 0) return std::nullopt;
    // statx can succeed without a birth time; the returned mask tells whether the field was
    // filled.
    if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    const double seconds = static_cast<double>(info.stx_btime.tv_sec) + info.stx_btime.tv_nsec / 1e9;
    return Date::fromSecondsSince1970(seconds);
}

std::optional<std::uint64_t> volumeIdentifier(const fs::path& path) {
    fs::path current = standardizedPath(path);
    for (;;) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) {
            const std::lock_guard guard(overrideLock());
            const auto& separate = separateVolumeFolder();
            // Far above any device number, so it never names a real volume.
            if (separate && isWithin(current, *separate)) return 0xC0A1'0000'0000'0001ull;
            return static_cast<std::uint64_t>(info.st_dev);
        }
        // A permission or I/O error ends the search, since climbing on could name the wrong
        // volume.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        const fs::path parent = current.parent_path();
        // The root is its own parent.
        if (parent == current) return std::nullopt;
        current = parent;
    }
}

namespace volume_identity_testing {
void setSeparateVolume(std::optional<fs::path> folder) {
    const std::lock_guard guard(overrideLock());
    // Standardized like the paths it is compared with.
    separateVolumeFolder() = folder ? std::optional<fs::path>(standardizedPath(*folder)) : std::nullopt;
}
}  // namespace volume_identity_testing

}  // namespace corvane::platform
