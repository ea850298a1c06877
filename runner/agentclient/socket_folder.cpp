/*
 * Picks a per-user folder short enough for socket paths, then creates it and proves it private
 * before handing it out. The path choice touches no folder; the second function builds on it and
 * either returns a checked folder or throws.
 */
#include "runner/agentclient/socket_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::agent {

namespace fs = std::filesystem;

fs::path runSocketDirectory()
{
    const fs::path home = platform::homeDirectory() / ".corvane" / "run";
    // With the limit of 103, a 54-byte folder path stays (54 + 49 = 103), while one of 55 bytes
    // moves to the short path.
    if (home.string().size() + 49 > kMaxSocketPathBytes)
        return platform::systemPath("/private/tmp/corvane-" + std::to_string(::getuid()));
    return home;
}

fs::path privateSocketDirectory()
{
    const fs::path folder = runSocketDirectory();
    std::error_code error;
    // Only the parents are made here; the last folder is left to mkdir, which gives it mode 0700
    // from the start.
    fs::create_directories(folder.parent_path(), error);
    if (error) throw platform::FileError::fromErrno(error.value(), folder, "create the folder");
    if (::mkdir(folder.c_str(), 0700) != 0) {
        // Something other than a folder or a link standing there means the
        // folder can't be created; a link is refused by the check below.
        struct stat existing {};
        if (errno != EEXIST || (::lstat(folder.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode) &&
                                !S_ISLNK(existing.st_mode)))
            throw platform::FileError::fromErrno(errno, folder, "create the folder");
    }

    bool isPrivate = false;
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    // Ownership is tested before the mode is changed. For example, 0755 & 077 leaves 055, so
    // fchmod must succeed in tightening it to 0700.
    if (fd && ::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
        isPrivate = (info.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
    if (!isPrivate)
        throw platform::Error::posix(EACCES, folder.string() +
                                                 " isn't a private folder owned by you, so Corvane won't put its "
                                                 "sockets there. Remove it and try again.");
    return folder;
}

}  // namespace corvane::agent
