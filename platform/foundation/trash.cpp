/*
 * Moves a file or folder into a trash folder by rename and leaves a small text record of where it
 * came from and when. trashItem makes the path absolute, then picks the folder: the home trash
 * when the item lies on the home's device, otherwise one at the top of the item's own volume.
 * moveInto does the work for both, reporting its errno through a reference that trashItem either
 * acts on or turns into a thrown Error. A mutex guards the one piece of shared state, the failure
 * set by tests.
 */
#include "platform/foundation/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::optional<int> gFailure;

// Works byte by byte on the UTF-8 path, with slashes kept so that the folders stay readable. The
// loop variable is unsigned so that bytes above 127 index kHex correctly: a space (0x20) gives
// "%20", and "é" (C3 A9) gives "%C3%A9".
std::string percentEncoded(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

Error trashError(int errnoValue, const fs::path& item) {
    return Error::posix(errnoValue, "\"" + item.filename().string() + "\" couldn't be moved to the Trash.",
                        "Check that you may change the folder that holds it, then try again.");
}

// The mount point that holds `path`: the topmost folder above it on the
// same device.
fs::path mountPointOf(const fs::path& path) {
    // Looks at the item itself, then climbs while the parent has the same device number. With a
    // volume mounted at /mnt/usb, /mnt/usb/a/b climbs to /mnt/usb and stops there, because /mnt is
    // on another device.
    struct stat here {};
    if (::lstat(path.c_str(), &here) != 0) return path.root_path();
    fs::path current = path;
    while (current.has_parent_path() && current.parent_path() != current) {
        struct stat above {};
        if (::stat(current.parent_path().c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
        current = current.parent_path();
    }
    return current;
}

// Moves `item` into the trash folder `trash`; answers the new place, or
// none with errno set. The info file is made first, exclusively, so that
// two callers never pick one name.
std::optional<fs::path> moveInto(const fs::path& trash, const fs::path& item, int& failure) {
    // Errors from making the folders are not checked here; a folder that is still absent makes the
    // open below fail, and that errno is reported.
    std::error_code error;
    fs::create_directories(trash / "files", error);
    fs::create_directories(trash / "info", error);
    ::chmod(trash.c_str(), 0700);
    const std::string stem = item.stem().string(), extension = item.extension().string();
    const std::string name = item.filename().string();
    for (int n = 1; n < 10000; ++n) {
        // The number goes before the last extension: a second "Old VM.bundle" becomes "Old VM
        // 2.bundle", and "a.tar.gz" becomes "a.tar 2.gz".
        const std::string candidate =
            n == 1 ? name : (item.has_stem() && !stem.empty() ? stem : name) + " " + std::to_string(n) + extension;
        const fs::path info = trash / "info" / (candidate + ".trashinfo");
        const fs::path destination = trash / "files" / candidate;
        UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            failure = errno;
            return std::nullopt;
        }
        // An entry can lie in "files" without an info record. Rename could replace it, so the new
        // record is withdrawn and the next number tried.
        if (::access(destination.c_str(), F_OK) == 0) {
            fd.reset();
            ::unlink(info.c_str());
            continue;
        }
        const std::string content = "[Trash Info]\nPath=" + percentEncoded(item.string()) +
                                    "\nDeletionDate=" + deletionDate() + "\n";
        if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            failure = errno ? errno : EIO;
            ::unlink(info.c_str());
            return std::nullopt;
        }
        fd.reset();
        // The record is complete before the item moves, so a trashed item has its origin on disk.
        // If the rename fails, the record goes again and the item stays put.
        if (::rename(item.c_str(), destination.c_str()) != 0) {
            failure = errno;
            ::unlink(info.c_str());
            return std::nullopt;
        }
        return destination;
    }
    failure = EEXIST;
    return std::nullopt;
}

}  // namespace

fs::path trashItem(const fs::path& itemGiven) {
    const fs::path item = fs::absolute(itemGiven).lexically_normal();
    {
        std::lock_guard lock(gMutex);
        if (gFailure) throw trashError(*gFailure, item);
    }
    // lstat, so that a symbolic link is trashed itself and not judged by its target's device.
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0) throw trashError(errno, item);

    int failure = 0;
    const fs::path homeTrash = homeDirectory() / ".local" / "share" / "Trash";
    struct stat homeStatus {};
    const bool sameVolumeAsHome = ::stat(homeDirectory().c_str(), &homeStatus) == 0 && homeStatus.st_dev == status.st_dev;
    if (sameVolumeAsHome) {
        if (auto moved = moveInto(homeTrash, item, failure)) return *moved;
        // Rename can report EXDEV although the device numbers match, for instance across two
        // mounts of one file system. That case goes on to the volume's trash; other failures end
        // here.
        if (failure != EXDEV) throw trashError(failure, item);
    }
    const fs::path volumeTrash = mountPointOf(item.parent_path()) / (".Trash-" + std::to_string(::getuid()));
    if (auto moved = moveInto(volumeTrash, item, failure)) return *moved;
    throw trashError(failure, item);
}

namespace trash_testing {
void setTrashFailure(std::optional<int> errnoValue) {
    std::lock_guard lock(gMutex);
    gFailure = errnoValue;
}
}  // namespace trash_testing

}  // namespace corvane::platform
